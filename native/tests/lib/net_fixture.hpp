#pragma once
// The update server for the command tests: the fault server on loopback answering the manifest
// and game files from a table, optionally holding the manifest back until the test lets it go.
// The fixture runs the commands on a runtime of its own with pauses and time limits shortened.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/sha256.hpp"
#include "lib_fixture.hpp"
#include "manifest/records.hpp"
#include "manifest/urls.hpp"
#include "runtime/runtime.hpp"
#include "support/engine_fixtures.hpp"
#include "support/env.hpp"
#include "support/fault_server.hpp"
#include "updater/timeouts.hpp"

namespace dovra::lib_test {

namespace rt = platform::runtime;
using manifest::Manifest;
using manifest::ManifestFile;

inline constexpr std::string_view kManifestPath = "/client/windows/manifest.json";

using test_support::manifest_json;

// A release of one small file in the base set.
struct Release {
    Manifest manifest;
    std::string file_path;
    std::string file_body;
};

inline Release small_release(std::string version) {
    Release r;
    r.file_path = "Dovra/Content/data.pak";
    r.file_body = "content of " + version;
    r.manifest.version = version;
    r.manifest.base_version = version;
    r.manifest.base.files = {ManifestFile{r.file_path, platform::crypto::sha256_hex(r.file_body), r.file_body.size()}};
    r.manifest.patch.from_base = "none";
    return r;
}

inline std::string version_json(std::string_view version, std::string_view base) {
    return "{\n  \"version\": \"" + std::string(version) + "\",\n  \"base_version\": \"" + std::string(base) + "\"\n}";
}

// Answers the manifest with manifest_status and manifest_body (or holds it while held is set) and
// each game file from `files`, keyed by its URL path; 404 for anything else.
class UpdateServer {
public:
    UpdateServer()
        : server_([this](const test::ServerRequest& req, test::ServerConnection& c) { handle(req, c); }) {}

    void set_manifest(const Manifest& m) {
        std::lock_guard lock(m_);
        manifest_status_ = 200;
        manifest_body_ = manifest_json(m);
    }
    void set_manifest_status(int status) {
        std::lock_guard lock(m_);
        manifest_status_ = status;
        manifest_body_ = "gone";
    }
    void add_release_files(const Release& r) {
        std::lock_guard lock(m_);
        const std::string url = manifest::cdn_url_with_base(server_.origin(), r.file_path, "base", r.manifest.version);
        files_[url.substr(server_.origin().size())] = r.file_body;
    }
    // Manifest requests wait until release() while held.
    void hold() { held_ = true; }
    void release() { held_ = false; }

    updater::ServerUrls urls() const { return updater::server_urls_for(server_.origin()); }
    std::size_t manifest_requests() const {
        std::size_t n = 0;
        for (const auto& r : server_.requests()) n += r.target == kManifestPath;
        return n;
    }
    std::vector<test::ServerRequest> requests() const { return server_.requests(); }

private:
    void handle(const test::ServerRequest& req, test::ServerConnection& c) {
        if (req.target == kManifestPath) {
            // Polled, so that a release just before the wait is not missed; a stop ends the wait.
            while (held_) {
                if (!c.sleep_for(5ms) && held_) return;
            }
            int status;
            std::string body;
            {
                std::lock_guard lock(m_);
                status = manifest_status_;
                body = manifest_body_;
            }
            test::respond(c, status, body);
            return;
        }
        std::string body;
        {
            std::lock_guard lock(m_);
            auto it = files_.find(req.target);
            if (it == files_.end()) {
                test::respond(c, 404, "not found");
                return;
            }
            body = it->second;
        }
        test::serve_bytes(req, c, std::as_bytes(std::span(body.data(), body.size())));
    }

    std::mutex m_;
    int manifest_status_ = 404;
    std::string manifest_body_ = "no manifest";
    std::map<std::string, std::string> files_;
    std::atomic<bool> held_{false};
    test::FaultServer server_;  // last: stopped first, while the table is still there
};

class NetTest : public HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        test::clear_proxy_variables();
        rt::set_sleep_scale(0.001);
        updater::set_network_timeout_scale(0.2);
    }
    void TearDown() override {
        server_.reset();
        runtime_.shutdown();
        rt::set_sleep_scale(1.0);
        updater::set_network_timeout_scale(1.0);
        HomeTest::TearDown();
    }

    template <class T>
    T run(rt::Task<T> task) {
        return rt::block_on(runtime_, std::move(task));
    }

    UpdateServer& server() {
        if (!server_) server_ = std::make_unique<UpdateServer>();
        return *server_;
    }

    std::unique_ptr<UpdateServer> server_;
    rt::Runtime runtime_;
    RecordingReporter reporter_;
};

}  // namespace dovra::lib_test
