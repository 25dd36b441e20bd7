// What one trip to the blocking pool and back costs a task: the engine makes one such trip per
// small file (its disk work between two network waits), so with thousands of small files the
// trips are a part of the install's pace. Times N awaited lstat calls on the pool against N direct
// calls on one thread. The trips follow one another, as a file loop's do, so the pool's warm thread
// takes each; on a machine whose idle CPUs are slow to wake, a real loop pays more per trip.
//
//   bench_pool_hop PATH [--calls N]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "os/async_file.hpp"
#include "os/files.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace os = dovra::platform::os;
namespace rt = dovra::platform::runtime;
using Clock = std::chrono::steady_clock;

rt::Task<double> awaited(std::filesystem::path path, int calls) {
    const auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) {
        auto meta = co_await os::async_symlink_metadata(path);
        if (!meta) std::abort();
    }
    co_return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_pool_hop PATH [--calls N]\n");
        return 2;
    }
    const std::filesystem::path path = argv[1];
    int calls = 20000;
    if (argc == 4 && std::string(argv[2]) == "--calls") calls = std::atoi(argv[3]);

    const auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) {
        if (!os::file_symlink_metadata(path)) return 1;
    }
    const double direct = std::chrono::duration<double>(Clock::now() - t0).count();
    const double pool = rt::block_on(awaited(path, calls));
    rt::shutdown_current_runtime();
    std::printf("lstat direct   %8.2f us per call\n", direct / calls * 1e6);
    std::printf("lstat on pool  %8.2f us per call (a trip to the blocking pool and back: %.2f us)\n",
                pool / calls * 1e6, (pool - direct) / calls * 1e6);
    return 0;
}
