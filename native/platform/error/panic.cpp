#include "error/panic.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace dovra {
namespace {

void default_hook(std::string_view message) {
    std::string line = "dovra: panicked: ";
    line.append(message);
    line.push_back('\n');
    // write(2) rather than stdio: the hook may run while stdio is in any state. In bounded pieces,
    // since Windows takes the count as an unsigned int.
    const char* rest = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const auto piece = static_cast<unsigned>(std::min<std::size_t>(left, std::size_t{1} << 20));
        const auto n = ::write(STDERR_FILENO, rest, piece);
        if (n <= 0) {
            break;
        }
        rest += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}
PanicHook& hook_slot() {
    static PanicHook h = default_hook;
    return h;
}
std::atomic<int> g_panicking{0};

}  // namespace

PanicHook panic_hook_take() {
    std::lock_guard lock(hook_mutex());
    PanicHook h = std::move(hook_slot());
    hook_slot() = default_hook;
    return h ? h : PanicHook(default_hook);
}

void panic_hook_set(PanicHook hook) {
    std::lock_guard lock(hook_mutex());
    hook_slot() = hook ? std::move(hook) : PanicHook(default_hook);
}

void panic(std::string_view message) {
    // A panic inside the hook, or on a second thread while the first one reports, ends at once.
    if (g_panicking.fetch_add(1) == 0) {
        PanicHook hook;
        {
            std::lock_guard lock(hook_mutex());
            hook = hook_slot();
        }
        hook(message);
    } else {
        default_hook(message);
    }
    std::fflush(nullptr);
    ::_exit(101);
}

}  // namespace dovra
