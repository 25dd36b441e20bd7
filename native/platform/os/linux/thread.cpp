/*
 * Runs a caller's function on a pthread with a chosen stack size and name. thread_spawn_named puts
 * the name and body on the heap and hands them to thread_main, which takes ownership. NamedThread
 * joins in its destructor.
 */
#include <pthread.h>

#include <memory>

#include "os/thread.hpp"

namespace dovra::platform::os {
namespace {

struct Start {
    std::string name;
    std::function<void()> body;
};

void* thread_main(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    // The kernel keeps 15 bytes of a thread's name.
    (void)pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
    start->body();
    return nullptr;
}

}  // namespace

Result<NamedThread, IoError> thread_spawn_named(std::string name, std::size_t stack_bytes, std::function<void()> body) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return fail(IoError::from_os(rc));
    // A failed stack-size setting skips pthread_create, but attr is still destroyed.
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
    pthread_t handle{};
    if (rc == 0) rc = pthread_create(&handle, &attr, &thread_main, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return fail(IoError::from_os(rc));
    // Ownership passes to the thread only after pthread_create succeeds; on failure, start still
    // frees the Start.
    start.release();  // the thread owns it now
    return NamedThread(handle);
}

void NamedThread::join() {
    if (!joinable_) return;
    pthread_join(static_cast<pthread_t>(handle_), nullptr);
    // Clearing the flag stops the destructor or a second call from joining again.
    joinable_ = false;
}

NamedThread::~NamedThread() { join(); }

}  // namespace dovra::platform::os
