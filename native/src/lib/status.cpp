/*
 * Answers the page's version questions. local_info reads the local version record and checks that
 * the executable exists. check_for_updates fetches the remote manifest, compares versions and
 * stores the manifest in the cache for a later download. Both serializers write compact JSON
 * objects with fixed key names.
 */
#include "lib/status.hpp"

#include "json/writer.hpp"
#include "lib/install.hpp"
#include "manifest/json_io.hpp"
#include "updater/fetch.hpp"

namespace dovra::lib {

UpdateStatus compare_versions(const std::optional<manifest::LocalVersion>& local, const manifest::Manifest& remote) {
    UpdateStatus s;
    // No local record reads as "none" and is never up to date; for example, local "1.2" against
    // remote "1.3" gives false.
    s.local_version = local ? local->version : "none";
    // Exact string equality, so "1.2" and "1.2.0" count as different.
    s.up_to_date = local && local->version == remote.version;
    s.remote_version = remote.version;
    return s;
}

std::string serialize_update_status(const UpdateStatus& s) {
    platform::json::Writer w(false);
    w.begin_object()
        .field("up_to_date", s.up_to_date)
        .field("local_version", s.local_version)
        .field("remote_version", s.remote_version)
        .end_object();
    return std::move(w).take();
}

std::string serialize_local_info(const LocalInfo& info) {
    platform::json::Writer w(false);
    w.begin_object().field("installed", info.installed).field("version", info.version).end_object();
    return std::move(w).take();
}

LocalInfo local_info() {
    auto root = install_root();
    // Either failure answers a default-constructed LocalInfo.
    if (!root) return {};
    auto local = manifest::read_local_version(*root);
    if (!local) return {};
    LocalInfo info;
    info.version = std::move(local->version);
    // An empty version is no installation: the executable is not even looked for.
    info.installed = !info.version.empty() && game_exe_path(*root).ok();
    return info;
}

platform::runtime::Task<Result<UpdateStatus, std::string>> check_for_updates(CachedManifest& cache,
                                                                             updater::ReportErr report_err,
                                                                             updater::ServerUrls urls) {
    auto root = install_root();
    if (!root) co_return fail(report_err(std::move(root).error()));
    // A missing local version does not stop the check; compare_versions treats it as none.
    const auto local = manifest::read_local_version(*root);
    auto fetched = co_await updater::fetch_manifest_from(std::move(urls.manifest_url));
    // The fetch error is flattened to text before reporting.
    if (!fetched) co_return fail(report_err(chain_text(fetched.error())));
    UpdateStatus status = compare_versions(local, *fetched);
    // Stored only after a successful fetch, replacing any earlier manifest; a failed check leaves
    // the cache as it was.
    cache.store(std::move(fetched).value());
    co_return status;
}

}  // namespace dovra::lib
