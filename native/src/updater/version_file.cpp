/*
 * Writes the installed version record by creating a temporary file beside version.json, writing,
 * flushing and syncing it, then renaming it over the record. Links along both paths are checked
 * before the write, and links along the temporary path are checked again after it. Each failing
 * step returns its error tagged with its own context label.
 */
#include "updater/version_file.hpp"

#include "manifest/json_io.hpp"
#include "os/async_file.hpp"
#include "updater/link_safety.hpp"
#include "updater/net_errors.hpp"

namespace dovra::updater {

namespace os = platform::os;
namespace rt = platform::runtime;

rt::Task<Res<void>> replace_version_file(std::filesystem::path root, manifest::LocalVersion version) {
    const auto version_path = root / "version.json";
    const auto temp_path = root / "version.json.dovra_tmp";
    // Both paths are checked before anything is created, so a link at either ends the call with
    // nothing written.
    if (auto r = co_await ensure_no_link_in_path(root, version_path); !r) co_return r;
    if (auto r = co_await ensure_no_link_in_path(root, temp_path); !r) co_return r;

    const std::string text = manifest::write_local_version(version);
    {
        auto created = co_await os::async_file_create(temp_path);
        if (!created) co_return error_with_context(Result<void, IoError>(fail(std::move(created).error())), CTX_CREATE_TEMP_VERSION_FILE);
        os::AsyncFile f = std::move(created).value();
        if (auto r = co_await f.write_all(text); !r) co_return error_with_context(std::move(r), CTX_WRITE_TEMP_VERSION_FILE);
        if (auto r = co_await f.flush(); !r) co_return error_with_context(std::move(r), CTX_FLUSH_TEMP_VERSION_FILE);
        if (auto r = co_await f.sync_all(); !r) co_return error_with_context(std::move(r), CTX_SYNC_TEMP_VERSION_FILE);
    }
    // A link made at the temporary path while it was written is caught before the rename.
    if (auto r = co_await ensure_no_link_in_path(root, temp_path); !r) co_return r;
    // Only this rename touches version.json; a failure at any step before it leaves the old record
    // as it was.
    co_return error_with_context(co_await os::async_rename(temp_path, version_path), CTX_REPLACE_VERSION_JSON);
}

}  // namespace dovra::updater
