/*
 * Starts named threads with _beginthreadex. The name and body travel in a heap Start record, which
 * the new thread takes ownership of and frees once the body returns. NamedThread keeps the
 * returned handle and waits on it in join, and also when it is destroyed.
 */
#include "os/windows/handle.hpp"

#include <process.h>

#include <memory>

#include "os/thread.hpp"
#include "os/windows/wide.hpp"

namespace dovra::platform::os {
namespace {

struct Start {
    std::string name;
    std::function<void()> body;
};

// Thread names exist from Windows 10 1607 on; looked up so that older systems still start.
void set_name(const std::string& name) {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto fn = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (fn) (void)fn(GetCurrentThread(), win::utf8_to_wide(name).c_str());
}

unsigned __stdcall thread_main(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    set_name(start->name);
    start->body();
    return 0;
}

}  // namespace

Result<NamedThread, IoError> thread_spawn_named(std::string name, std::size_t stack_bytes, std::function<void()> body) {
    auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
    // The size is capped at 0x7FFFFFFF to fit the unsigned parameter. The flag makes it the
    // reserved size, not the committed one.
    const unsigned stack = static_cast<unsigned>(std::min<std::size_t>(stack_bytes, 0x7FFFFFFF));
    const std::uintptr_t h = _beginthreadex(nullptr, stack, &thread_main, start.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (h == 0) return fail(IoError::last_os_error());
    start.release();  // the thread owns it now
    return NamedThread(h);
}

void NamedThread::join() {
    if (!joinable_) return;
    // Wrapping the handle closes it after the wait, and joinable_ turns false, so a later join
    // does nothing.
    win::Handle h(reinterpret_cast<HANDLE>(handle_));
    WaitForSingleObject(h.get(), INFINITE);
    joinable_ = false;
}

NamedThread::~NamedThread() { join(); }

}  // namespace dovra::platform::os
