#pragma once
// One DevTools protocol session on a page target, and the hand-over of everything that comes back
// to the thread that created the environment: WebView2 calls every handler there, through that
// thread's message loop, so the reader thread only posts.
#include <winsock2.h>
#include <windows.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "json_value.hpp"
#include "websocket.hpp"

namespace standin {

// Runs FN on a thread of its own, let go at once; false when no thread could start. A Win32 thread,
// not a detached std::thread: MinGW's winpthreads hands a finished thread's record to the next
// thread it starts, and a thread that ended before its detach() still clears that record on its
// way out, so the next thread's function would never run (a controller whose completion never came).
bool start_thread(std::function<void()> fn);

// A message-only window on the creating thread; post() runs a function there, in order.
class Dispatcher {
public:
    // The dispatcher of the calling thread, made on first use.
    static std::shared_ptr<Dispatcher> of_this_thread();
    void post(std::function<void()> f);
    DWORD thread() const { return thread_; }

private:
    static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    HWND window_ = nullptr;
    DWORD thread_ = 0;
};

class Cdp : public std::enable_shared_from_this<Cdp> {
public:
    // A command's answer: its result, or its error text when error is not empty.
    using Reply = std::function<void(const Value& result, const std::string& error)>;
    using Event = std::function<void(const std::string& method, const Value& params)>;

    explicit Cdp(std::shared_ptr<Dispatcher> ui) : ui_(std::move(ui)) {}

    bool connect(const std::string& host, int port, const std::string& path, std::string& error);
    // Starts the reader; events and replies go to the dispatcher's thread in the order they came.
    // False when its thread could not start.
    bool start(Event on_event);
    // Sends a command (PARAMS is a JSON object's text); REPLY, if given, runs on the dispatcher's thread.
    void send(const std::string& method, const std::string& params, Reply reply = {});
    // Sends and waits for the answer: only for threads that are neither the reader nor the dispatcher's.
    bool call(const std::string& method, const std::string& params, Value& result, std::string& error);
    void close();

private:
    struct Waiter {
        bool done = false;
        Value result;
        std::string error;
    };
    void read_loop(Event on_event);

    std::shared_ptr<Dispatcher> ui_;
    WebSocket socket_;
    std::mutex mutex_;
    std::condition_variable cv_;
    long long next_id_ = 1;
    std::map<long long, Reply> replies_;
    std::map<long long, std::shared_ptr<Waiter>> waiters_;
    bool ended_ = false;
};

}  // namespace standin
