/*
 * Carries one DevTools session's traffic between a reader thread and the thread that owns the
 * dispatcher. start() runs read_loop on a thread of its own. An answer whose id has a Waiter wakes
 * a blocked call() through cv_. An answer whose id has a Reply is posted with that reply to the
 * dispatcher's message-only window, and every event is posted there to on_event. send() and call()
 * share next_id_ and both maps under mutex_, so ids are unique across the two. When the socket
 * stops receiving, ended_ is set and every waiting or later call() fails at once.
 */
#include "cdp.hpp"

#include <process.h>

#include <cstdint>

namespace standin {

namespace {
// A private message for the dispatcher's window. Its LPARAM carries a heap-allocated function,
// which proc runs and then deletes.
constexpr UINT WM_RUN = WM_APP + 0x57;
constexpr wchar_t CLASS[] = L"webview2-standin-dispatcher";

unsigned __stdcall thread_main(void* arg) {
    // Takes ownership of the function start_thread allocated, so it is freed when the work
    // returns.
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    (*fn)();
    return 0;
}
}  // namespace

bool start_thread(std::function<void()> fn) {
    // Kept on the heap because it must outlive this call; only thread_main frees it once the
    // thread runs.
    auto* job = new std::function<void()>(std::move(fn));
    const std::uintptr_t h = _beginthreadex(nullptr, 0, &thread_main, job, 0, nullptr);
    // No thread started, so thread_main will never free the job; it is freed here instead.
    if (h == 0) {
        delete job;
        return false;
    }
    // Nothing ever joins the thread, so its handle is closed at once. The thread keeps running,
    // and its function frees itself.
    CloseHandle(reinterpret_cast<HANDLE>(h));
    return true;
}

// There is one dispatcher per thread id, kept for the life of the process. The static mutex lets
// two threads ask at once and each get their own. A second call on the same thread returns the
// dispatcher made by the first.
std::shared_ptr<Dispatcher> Dispatcher::of_this_thread() {
    static std::mutex m;
    static std::map<DWORD, std::shared_ptr<Dispatcher>> all;
    std::lock_guard<std::mutex> lock(m);
    const DWORD id = GetCurrentThreadId();
    auto& d = all[id];
    if (d) return d;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = CLASS;
    // The registration result is ignored, so a class already registered by an earlier thread's
    // call is used as it is.
    RegisterClassExW(&wc);  // already registered by another thread is fine
    d = std::make_shared<Dispatcher>();
    d->thread_ = id;
    // A HWND_MESSAGE parent makes a window that only receives messages. Its procedure runs when
    // this thread's message loop dispatches, which is what ties posted work to this thread.
    d->window_ = CreateWindowExW(0, CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    return d;
}

void Dispatcher::post(std::function<void()> f) {
    auto* job = new std::function<void()>(std::move(f));
    // The message takes ownership only when PostMessageW succeeds. Without a window, or when
    // posting fails, the function is deleted without running.
    if (!window_ || !PostMessageW(window_, WM_RUN, 0, reinterpret_cast<LPARAM>(job))) delete job;
}

LRESULT CALLBACK Dispatcher::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_RUN) {
        auto* job = reinterpret_cast<std::function<void()>*>(lp);
        (*job)();
        // Deleted after it runs, on the dispatcher's thread; each WM_RUN message owns exactly one
        // function.
        delete job;
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

bool Cdp::connect(const std::string& host, int port, const std::string& path, std::string& error) {
    // Only opens the WebSocket; nothing is read until start() runs the reader.
    return socket_.connect(host, port, path, error);
}

bool Cdp::start(Event on_event) {
    // The reader keeps the session alive as long as it reads.
    return start_thread([self = shared_from_this(), on_event = std::move(on_event)] { self->read_loop(on_event); });
}

// Every received text is one JSON message; text that does not parse, or is not an object, is
// skipped. For example, {"id":7,"result":{}} finds call 7's waiter or send 7's reply.
// {"method":"Page.frameNavigated","params":{...}} is posted to on_event.
void Cdp::read_loop(Event on_event) {
    std::string text;
    while (socket_.receive(text)) {
        auto msg = parse_json(text);
        if (!msg || msg->kind != Value::object) continue;
        if (msg->has("id")) {
            const long long id = (*msg)["id"].integer();
            std::string error;
            // The error text is its message followed by the whole error object as JSON, so the
            // caller also sees the code and data.
            if (msg->has("error")) error = (*msg)["error"]["message"].str() + " " + to_json((*msg)["error"]);
            std::unique_lock<std::mutex> lock(mutex_);
            if (auto w = waiters_.find(id); w != waiters_.end()) {
                w->second->done = true;
                w->second->result = (*msg)["result"];
                w->second->error = error;
                waiters_.erase(w);
                cv_.notify_all();
            } else if (auto r = replies_.find(id); r != replies_.end()) {
                Reply reply = std::move(r->second);
                replies_.erase(r);
                // The reply has been moved out of the map, so the lock is not needed while
                // posting.
                lock.unlock();
                ui_->post([reply = std::move(reply), result = (*msg)["result"], error] { reply(result, error); });
            }
            continue;
        }
        ui_->post([on_event, method = (*msg)["method"].str(), params = (*msg)["params"]] { on_event(method, params); });
    }
    // The connection has ended. Pending calls are marked done with an error and woken, and ended_
    // makes every later call() fail without sending.
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    for (auto& [id, w] : waiters_) {
        w->done = true;
        w->error = "the DevTools connection ended";
    }
    waiters_.clear();
    cv_.notify_all();
}

void Cdp::send(const std::string& method, const std::string& params, Reply reply) {
    long long id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Ids start at 1 and are shared with call(), so an answer is matched to exactly one
        // request.
        id = next_id_++;
        if (reply) replies_[id] = std::move(reply);
    }
    // Sent outside the lock. Without a reply nothing is stored, and the answer to this id is
    // dropped when it comes.
    socket_.send_text("{\"id\":" + std::to_string(id) + ",\"method\":" + quote(method) + ",\"params\":" + params + "}");
}

bool Cdp::call(const std::string& method, const std::string& params, Value& result, std::string& error) {
    auto w = std::make_shared<Waiter>();
    long long id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // After the reader has ended nothing could ever wake the waiter, so the call fails before
        // sending.
        if (ended_) {
            error = "the DevTools connection ended";
            return false;
        }
        id = next_id_++;
        waiters_[id] = w;
    }
    // The waiter is registered before the text goes out, so an answer that arrives at once still
    // finds it.
    if (!socket_.send_text("{\"id\":" + std::to_string(id) + ",\"method\":" + quote(method) + ",\"params\":" + params + "}")) {
        std::lock_guard<std::mutex> lock(mutex_);
        waiters_.erase(id);
        error = method + ": cannot send";
        return false;
    }
    // wait_for checks w->done under mutex_, and the reader sets it under the same lock, so an
    // answer that arrives before the wait starts is not missed.
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return w->done; })) {
        // After the timeout the waiter is removed, so a late answer matches nothing and is
        // dropped.
        waiters_.erase(id);
        error = method + ": no answer in 30 s";
        return false;
    }
    if (!w->error.empty()) {
        error = method + ": " + w->error;
        return false;
    }
    result = w->result;
    return true;
}

// Closing the socket ends receive() in read_loop, which then fails every pending call.
void Cdp::close() { socket_.close(); }

}  // namespace standin
