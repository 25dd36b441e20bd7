/*
 * Resolves the launcher's install folder under local app data and builds the game executable path
 * from its '/'-separated relative form. It also keeps an anonymous install id in a small JSON
 * file: the id is read when the file is valid, and otherwise a fresh random id is created and
 * written. get_install_id ties these together, resolving the root first and then loading or
 * creating the id file inside it.
 */
#include "lib/install.hpp"

#include <array>

#include "crypto/uuid.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "os/files.hpp"
#include "os/folders.hpp"
#include "os/paths.hpp"

namespace dovra::lib {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace os = platform::os;

Result<fs::path, std::string> install_root() {
    auto base = os::known_folder_local_app_data();
    if (!base) return fail(std::string(ERR_NO_LOCAL_APP_DATA));
    return os::path_join(*base, std::string(INSTALL_FOLDER_NAME));
}

Result<fs::path, std::string> game_exe_path(const fs::path& root) {
    fs::path exe = root;
    std::string_view rest = GAME_EXE_RELATIVE_PATH;
    // Joins one piece per turn so each '/' becomes a path join; for "a/b/c" it appends a, then b,
    // then c, and on the last piece find gives npos, substr takes the rest and the loop ends.
    for (;;) {
        const auto slash = rest.find('/');
        exe = os::path_join(exe, std::string(rest.substr(0, slash)));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (os::file_metadata(exe)) return exe;
    return fail("Game executable not found: " + os::path_display(exe));
}

json::JsonResult<InstallId> parse_install_id(std::string_view text) {
    static constexpr std::array<std::string_view, 1> keys = {"id"};
    return json::from_str<InstallId>(text, [](json::Reader& r, InstallId& out) {
        // The record index is ignored because "id" is the only key.
        return json::read_record(r, {"InstallId", keys}, [&](json::Reader& rd, std::size_t) { return rd.read_string(out.id); });
    });
}

std::string serialize_install_id(const InstallId& id) {
    json::Writer w(false);
    w.begin_object().field("id", id.id).end_object();
    return std::move(w).take();
}

Result<std::string, IoError> load_or_create_install_id(const fs::path& folder) {
    const fs::path file = os::path_join(folder, std::string(INSTALL_ID_FILE_NAME));
    if (auto text = os::read_to_string(file)) {
        // A parse failure or an empty id falls through to making a new id, just as a missing or
        // unreadable file does.
        if (auto parsed = parse_install_id(*text); parsed && !parsed->id.empty()) return std::move(parsed->id);
    }
    InstallId fresh{platform::crypto::uuid_to_hyphenated(platform::crypto::uuid_new_v4())};
    // The folder is created only on this path, just before the write that needs it.
    if (auto made = os::create_dir_all(folder); !made) return fail(std::move(made).error());
    // In place, not through a temporary: a write cut short leaves a file the next read refuses,
    // and that read makes a new id.
    if (auto written = os::write_file(file, serialize_install_id(fresh)); !written) return fail(std::move(written).error());
    return std::move(fresh.id);
}

Result<std::string, std::string> get_install_id() {
    auto root = install_root();
    if (!root) return fail(std::move(root).error());
    auto id = load_or_create_install_id(*root);
    // The IoError is turned into text because the command answers with strings.
    if (!id) return fail(io_error_to_string(id.error()));
    return std::move(id).value();
}

}  // namespace dovra::lib
