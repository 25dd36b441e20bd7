#pragma once
// Shared pieces of the update engine's network tests: a fixture that runs the real engine on its
// own runtime with pauses and network time limits shortened, records every pause it asks for, and
// gives each test a fresh temporary folder; scripted fault-server replies; generated file bodies.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/sha256.hpp"
#include "manifest/records.hpp"
#include "runtime/runtime.hpp"
#include "support/engine_fixtures.hpp"
#include "support/env.hpp"
#include "support/fault_server.hpp"
#include "updater/timeouts.hpp"

namespace dovra::engine_net {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using namespace std::chrono_literals;
using Bytes = std::vector<std::byte>;

// Pauses of 2 s become 2 ms; the order and the requested lengths are still logged unscaled.
inline constexpr double kSleepScale = 0.001;
// Limits of 10 s / 15 s (manifest) and 30 s / 60 s (downloads) become 2 s / 3 s and 6 s / 12 s:
// far above what loopback needs even on a loaded machine. Tests that wait for a limit on purpose
// lower it further.
inline constexpr double kTimeoutScale = 0.2;

inline std::string text_of(std::span<const std::byte> b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

inline Bytes bytes_of(std::string_view s) {
    const auto* p = reinterpret_cast<const std::byte*>(s.data());
    return Bytes(p, p + s.size());
}

// Reproducible content that no two offsets share by accident (so a misplaced byte changes the digest).
inline Bytes pattern_bytes(std::size_t n, std::uint64_t seed = 1) {
    Bytes out(n);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    std::size_t i = 0;
    while (i < n) {
        x += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        for (int k = 0; k < 8 && i < n; ++k, ++i) out[i] = static_cast<std::byte>(z >> (8 * k));
    }
    return out;
}

inline std::string sha_of(std::span<const std::byte> b) { return platform::crypto::sha256_hex(b); }

inline manifest::ManifestFile entry_for(std::string path, std::span<const std::byte> data) {
    return manifest::ManifestFile{std::move(path), sha_of(data), data.size()};
}

inline void write_file(const fs::path& p, std::span<const std::byte> data) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << p;
}

inline Bytes read_file(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    if (ec) return {};
    Bytes out(static_cast<std::size_t>(size));
    std::ifstream in(p, std::ios::binary);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

// What an install may leave at a final path: nothing, or exactly the file the manifest describes.
inline void expect_absent_or_verified(const fs::path& final_path, const manifest::ManifestFile& file) {
    if (!fs::exists(final_path)) return;
    const Bytes on_disk = read_file(final_path);
    EXPECT_EQ(on_disk.size(), file.size_bytes) << final_path << " holds unverified bytes";
    EXPECT_EQ(sha_of(on_disk), file.sha256) << final_path << " holds unverified bytes";
}

inline std::vector<std::chrono::nanoseconds> pauses_of(std::size_t n, std::chrono::nanoseconds each) {
    return std::vector<std::chrono::nanoseconds>(n, each);
}

// One scripted answer; the request's serial number picks it, and the last one answers every
// further request. Replies run on the server's connection threads.
using Reply = std::function<void(const test::ServerRequest&, test::ServerConnection&)>;

inline test::Handler scripted(std::vector<Reply> replies) {
    return [replies = std::move(replies)](const test::ServerRequest& req, test::ServerConnection& c) {
        const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(req.serial) - 1, replies.size() - 1);
        replies[i](req, c);
    };
}

inline Reply status_reply(int status, std::string body = {}) {
    return [status, body = std::move(body)](const test::ServerRequest&, test::ServerConnection& c) {
        test::respond(c, status, body);
    };
}

// The head arrives, the body never does.
inline Reply head_then_stall(std::uint64_t announced, int status = 200) {
    return [announced, status](const test::ServerRequest&, test::ServerConnection& c) {
        c.write(test::response_head(status, {{"Content-Length", std::to_string(announced)}}));
        c.stall();
    };
}

// Nothing at all arrives, not even the head.
inline Reply stall_before_head() {
    return [](const test::ServerRequest&, test::ServerConnection& c) { c.stall(); };
}

// The head announces `announced` bytes, `sent` of them arrive, then the connection ends: with a
// FIN, or with a RST after a moment in which the client has taken what was sent.
enum class CutBy { close, reset };
inline void cut_body(test::ServerConnection& c, int status, const test::Headers& head,
                     std::span<const std::byte> sent, CutBy how) {
    c.write(test::response_head(status, head));
    c.write(sent);
    if (how == CutBy::close) {
        c.close();
    } else {
        c.sleep_for(200ms);
        c.reset();
    }
}

class EngineNetTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A proxy set on the machine must not divert loopback traffic.
        test::clear_proxy_variables();
        rt::set_sleep_scale(kSleepScale);
        updater::set_network_timeout_scale(kTimeoutScale);
        dir_ = test::make_temp_dir("dovra-engine-net-");
    }

    void TearDown() override {
        rt::set_sleep_scale(1.0);
        updater::set_network_timeout_scale(1.0);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    template <class T>
    T run(rt::Task<T> task) {
        return rt::block_on(runtime_, std::move(task));
    }

    std::vector<std::chrono::nanoseconds> pauses() const { return sleeps_.durations(); }

    fs::path dir_;
    rt::Runtime runtime_;
    rt::SleepLog sleeps_;
};

}  // namespace dovra::engine_net
