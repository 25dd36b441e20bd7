// SHA-256 of one large file: Sha256State fed by 1 MiB reads, the way a verify pass reads game
// files, against `openssl dgst -sha256` on the same file, best of a few runs each.
//
//   bench_hash FILE [--size BYTES] [--runs N]
//
// FILE is made (pseudo-random content, --size bytes, 1 GiB by default) when it does not exist.
// The first pass of each side also warms the page cache, so the runs compare hashing, not the disk.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "crypto/sha256.hpp"
#include "os/files.hpp"

namespace {

using dovra::platform::crypto::Sha256State;
using dovra::platform::crypto::to_hex_lower;
namespace os = dovra::platform::os;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlock = 1 << 20;

[[noreturn]] void die(const std::string& msg) {
    std::fprintf(stderr, "bench_hash: %s\n", msg.c_str());
    std::exit(1);
}

void make_file(const std::string& path, std::uint64_t size) {
    auto f = os::file_create(path);
    if (!f) die("create " + path + ": " + f.error().to_string());
    std::mt19937_64 rng(20240611);
    std::vector<std::uint64_t> block(kBlock / sizeof(std::uint64_t));
    for (std::uint64_t done = 0; done < size;) {
        for (auto& w : block) w = rng();
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - done));
        auto bytes = std::as_bytes(std::span(block)).first(n);
        if (auto r = f->write_all(bytes); !r) die("write " + path + ": " + r.error().to_string());
        done += n;
    }
}

std::string hash_with_state(const std::string& path, std::uint64_t& bytes) {
    auto f = os::file_open_read(path);
    if (!f) die("open " + path + ": " + f.error().to_string());
    Sha256State state;
    std::vector<std::byte> buf(kBlock);
    bytes = 0;
    for (;;) {
        auto n = f->read(std::span(buf));
        if (!n) die("read " + path + ": " + n.error().to_string());
        if (*n == 0) break;
        state.update(std::span<const std::byte>(buf.data(), *n));
        bytes += *n;
    }
    return to_hex_lower(state.finish());
}

std::string hash_with_openssl(const std::string& path) {
    std::string cmd = "openssl dgst -sha256 -r '" + path + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) die("cannot run openssl");
    char line[512] = {};
    std::string out = std::fgets(line, sizeof line, p) ? line : "";
    if (::pclose(p) != 0) die("openssl dgst failed");
    return out.substr(0, out.find(' '));
}

template <class F>
double best_seconds(int runs, F&& f) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        f();
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (s < best) best = s;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) die("usage: bench_hash FILE [--size BYTES] [--runs N]");
    std::string path = argv[1];
    std::uint64_t size = 1ull << 30;
    int runs = 3;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--size") {
            size = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (opt == "--runs") {
            runs = std::atoi(argv[i + 1]);
        } else {
            die("unknown option " + opt);
        }
    }
    if (runs < 1) runs = 1;

    auto meta = os::file_metadata(path);
    if (!meta) {
        std::printf("making %s (%llu bytes)\n", path.c_str(), static_cast<unsigned long long>(size));
        make_file(path, size);
        meta = os::file_metadata(path);
        if (!meta) die("stat " + path + ": " + meta.error().to_string());
    }
    const double mb = static_cast<double>(meta->len) / 1e6;

    std::uint64_t bytes = 0;
    std::string ours, theirs;
    // One untimed pass each: page cache and the binaries' own start-up.
    ours = hash_with_state(path, bytes);
    theirs = hash_with_openssl(path);
    double ours_s = best_seconds(runs, [&] { ours = hash_with_state(path, bytes); });
    double theirs_s = best_seconds(runs, [&] { theirs = hash_with_openssl(path); });

    std::printf("file: %s, %.0f MB, best of %d runs\n", path.c_str(), mb, runs);
    std::printf("  Sha256State, 1 MiB reads  %8.3f s  %7.0f MB/s  %s\n", ours_s, mb / ours_s, ours.c_str());
    std::printf("  openssl dgst -sha256      %8.3f s  %7.0f MB/s  %s\n", theirs_s, mb / theirs_s, theirs.c_str());
    std::printf("  ratio (Sha256State time / openssl time): %.3f  (aim: <= 1.05)\n", ours_s / theirs_s);
    if (ours != theirs) die("digests differ");
    return 0;
}
