#include "lib/status.hpp"

#include "json/writer.hpp"

namespace dovra::lib {

UpdateStatus compare_versions(const std::optional<manifest::LocalVersion>& local, const manifest::Manifest& remote) {
    UpdateStatus s;
    s.local_version = local ? local->version : "none";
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

}  // namespace dovra::lib
