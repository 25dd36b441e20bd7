#pragma once
// The task runtime: an io_context run by a few worker threads for coroutine tasks, and a separate
// thread pool for blocking calls, so that a slow disk or a long system call never holds a worker.
//
// One process-wide runtime is created on first use (`current_runtime()`); tests and tools may make
// their own and pass it explicitly. Inside a task, `current_runtime()` is the runtime running it.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "error/panic.hpp"
#include "runtime/blocking_pool.hpp"

namespace dovra::platform::runtime {

template <class T>
using Task = asio::awaitable<T>;

struct RuntimeOptions {
    // One worker by default: the engine's work is one task after another, and every hand-over
    // between two workers costs a thread wake-up per network or disk wait (the dominant cost of a
    // small file). Tasks still overlap at their awaits; blocking calls go to the pool.
    std::size_t worker_threads = 1;
    std::size_t blocking_threads = 4;
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor();
    asio::io_context& io_context() { return io_; }

    // True on one of this runtime's worker threads.
    bool in_worker_thread() const;
    // True once shutdown() has begun.
    bool is_shut_down();

    // Stops the blocking pool: calls already running finish, queued ones are dropped (their
    // awaiting tasks get "background task failed"), and later calls fail at once the same way.
    // Worker threads keep running.
    void stop_blocking_pool();
    // False from the moment stop_blocking_pool() has stopped the pool.
    bool blocking_pool_running();

    // Stops the blocking pool, then the worker threads, and joins them all. Tasks that have not
    // finished are destroyed with the runtime. Idempotent; the destructor calls it.
    void shutdown();

    // Posts f to the blocking pool; false when the pool is stopped (f is then dropped).
    template <class F>
    bool post_blocking(F&& f) {
        std::lock_guard lock(pool_mutex_);
        if (!pool_) return false;
        blocking_jobs_.fetch_add(1, std::memory_order_relaxed);
        return pool_->post(BlockingPool::Job(std::forward<F>(f)));
    }

    // Jobs posted to the blocking pool so far: what a piece of work costs in trips to the pool,
    // for tests that keep that cost from growing.
    std::uint64_t blocking_jobs_posted() const { return blocking_jobs_.load(std::memory_order_relaxed); }

private:
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> workers_;
    std::mutex pool_mutex_;
    std::unique_ptr<BlockingPool> pool_;
    std::mutex shutdown_mutex_;
    std::atomic<bool> shut_down_{false};
    std::atomic<std::uint64_t> blocking_jobs_{0};
};

// The runtime of the calling worker thread, else the process-wide one (created on first use).
Runtime& current_runtime();
// Shuts the process-wide runtime down; the next current_runtime() from outside a worker makes a
// fresh one. Only for the end of a tool's main() and for tests: nothing may still use it.
void shutdown_current_runtime();

// The runtime that owns an executor's io_context; panics when the executor belongs to none.
Runtime& runtime_of(const asio::any_io_executor& ex);

// ---------------------------------------------------------------------------------------------
// Spawned tasks

namespace detail {

[[noreturn]] void panic_with_exception(std::exception_ptr e);

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() && = 0;
};

template <class Handler>
struct WaiterFor final : Waiter {
    explicit WaiterFor(Handler h) : handler(std::move(h)) {}
    void resume() && override {
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, std::move(handler));
    }
    Handler handler;
};

// Shared between a spawned task and its handle. The task stores its value exactly once; a task
// destroyed unfinished (its runtime was shut down) marks the state abandoned instead.
template <class T>
class TaskState {
public:
    void complete(Stored<T> v) {
        std::unique_ptr<Waiter> w;
        {
            std::lock_guard lock(m_);
            value_.emplace(std::move(v));
            finished_ = true;
            w = std::move(waiter_);
        }
        cv_.notify_all();
        if (w) std::move(*w).resume();
    }

    void abandon() {
        std::unique_ptr<Waiter> w;
        {
            std::lock_guard lock(m_);
            if (finished_) return;
            abandoned_ = true;
            w = std::move(waiter_);
        }
        cv_.notify_all();
        // Dropping the waiter destroys the awaiting coroutine, which never could resume.
    }

    bool finished() const {
        std::lock_guard lock(m_);
        return finished_;
    }

    // Installs the waiter, or resumes it at once when the value is already there.
    template <class Handler>
    void await_with(Handler h) {
        std::unique_lock lock(m_);
        if (waiter_ || taken_) panic("a task handle was awaited twice");
        if (finished_) {
            lock.unlock();
            WaiterFor<Handler>(std::move(h)).resume();
            return;
        }
        waiter_ = std::make_unique<WaiterFor<Handler>>(std::move(h));
    }

    Stored<T> take() {
        std::lock_guard lock(m_);
        if (!value_ || taken_) panic("a task result was taken twice or before the task finished");
        taken_ = true;
        return std::move(*value_);
    }

    Stored<T> wait_and_take() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return finished_ || abandoned_; });
        if (!finished_) panic("a task was destroyed before it finished (its runtime was shut down)");
        if (taken_) panic("a task result was taken twice");
        taken_ = true;
        return std::move(*value_);
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::optional<Stored<T>> value_;
    std::unique_ptr<Waiter> waiter_;
    bool finished_ = false;
    bool abandoned_ = false;
    bool taken_ = false;
};

template <class T>
struct AbandonGuard {
    std::shared_ptr<TaskState<T>> state;
    ~AbandonGuard() { state->abandon(); }
};

template <class T>
Task<void> run_into(std::shared_ptr<TaskState<T>> state, Task<T> task) {
    AbandonGuard<T> guard{state};
    // Panic here, while the state is still pending, so that nobody sees an abandoned task first.
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->complete(Unit{});
        } else {
            T value = co_await std::move(task);
            state->complete(std::move(value));
        }
    } catch (...) {
        panic_with_exception(std::current_exception());
    }
}

}  // namespace detail

// The handle of a spawned task. Dropping it detaches the task, which runs on to its end.
template <class T>
class TaskHandle {
public:
    TaskHandle() = default;
    bool valid() const { return state_ != nullptr; }
    bool is_finished() const { return state_ && state_->finished(); }

private:
    explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::TaskState<T>> state_;

    template <class U>
    friend TaskHandle<U> spawn_task(Runtime& rt, Task<U> task);
    template <class U>
    friend Task<U> await_task(TaskHandle<U>& handle);
    template <class U>
    friend U block_on(Runtime& rt, Task<U> task);
};

// Starts a task on the runtime's worker threads. An exception escaping it panics with its text.
template <class T>
TaskHandle<T> spawn_task(Runtime& rt, Task<T> task) {
    auto state = std::make_shared<detail::TaskState<T>>();
    asio::co_spawn(rt.executor(), detail::run_into<T>(state, std::move(task)), [](std::exception_ptr e) {
        if (e) detail::panic_with_exception(e);
    });
    return TaskHandle<T>(std::move(state));
}

template <class T>
TaskHandle<T> spawn_task(Task<T> task) {
    return spawn_task(current_runtime(), std::move(task));
}

// Waits, without holding a thread, for a spawned task's value. A handle can be awaited once.
template <class T>
Task<T> await_task(TaskHandle<T>& handle) {
    if (!handle.state_) panic("await_task on an empty task handle");
    auto state = handle.state_;
    // GCC 12 may destroy temporaries of a co_await expression twice: the operation is kept in a
    // local and captures only a plain pointer (the state lives in `state` meanwhile).
    auto* raw = state.get();
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [raw](auto h) { raw->await_with(std::move(h)); }, asio::use_awaitable);
    co_await std::move(op);
    if constexpr (std::is_void_v<T>) {
        state->take();
    } else {
        co_return state->take();
    }
}

// Runs a task to its end from a thread outside the runtime (a tool's main(), a test) and returns
// its value. Calling it on a worker thread would deadlock that worker, so it panics there.
template <class T>
T block_on(Runtime& rt, Task<T> task) {
    if (rt.in_worker_thread()) panic("block_on called on a runtime worker thread");
    // Its task would never run, and the caller would wait for ever.
    if (rt.is_shut_down()) panic("block_on called on a runtime that was shut down");
    auto handle = spawn_task(rt, std::move(task));
    if constexpr (std::is_void_v<T>) {
        handle.state_->wait_and_take();
    } else {
        return handle.state_->wait_and_take();
    }
}

template <class T>
T block_on(Task<T> task) {
    return block_on(current_runtime(), std::move(task));
}

// ---------------------------------------------------------------------------------------------
// Blocking calls

// The error of a blocking call that threw or was dropped before it ran: kind other, no OS code.
IoError background_task_failed();

namespace detail {

template <class R>
struct FlattenedResult;
template <class U, class E>
struct FlattenedResult<Result<U, E>> {
    using type = Result<U, E>;
};

// One blocking call and the handler of the task awaiting it. It resumes the task exactly once:
// with the call's result, or with "background task failed" when the call threw or the job was
// destroyed without running.
template <class F, class R, class Handler>
class BlockingJob {
public:
    BlockingJob(F f, Handler h) : f_(std::move(f)), handler_(std::move(h)) {}
    BlockingJob(BlockingJob&& o) noexcept : f_(std::move(o.f_)), handler_(std::move(o.handler_)) {
        o.f_.reset();
        o.handler_.reset();
    }
    BlockingJob(const BlockingJob&) = delete;
    BlockingJob& operator=(const BlockingJob&) = delete;
    BlockingJob& operator=(BlockingJob&&) = delete;
    ~BlockingJob() {
        if (handler_) deliver(R(fail(background_task_failed())));
    }

    void operator()() {
        std::optional<R> out;
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                std::move(*f_)();
                out.emplace();
            } else {
                out.emplace(std::move(*f_)());
            }
        } catch (...) {
            out.emplace(fail(background_task_failed()));
        }
        f_.reset();
        deliver(std::move(*out));
    }

private:
    void deliver(R r) {
        Handler h = std::move(*handler_);
        handler_.reset();
        auto ex = asio::get_associated_executor(h);
        asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    }

    std::optional<F> f_;
    std::optional<Handler> handler_;
};

template <class R, class F>
Task<R> run_on_blocking_pool(F f) {
    auto ex = co_await asio::this_coro::executor;
    Runtime* rt = &runtime_of(ex);
    F* fn = &f;  // f lives in this frame until the job has taken it
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
        [rt, fn](auto handler) {
            using Job = BlockingJob<F, R, decltype(handler)>;
            // A stopped pool drops the job; its destructor resumes the task with the failure.
            rt->post_blocking(Job(std::move(*fn), std::move(handler)));
        },
        asio::use_awaitable);
    R result = co_await std::move(op);
    co_return result;
}

}  // namespace detail

// The callable of spawn_blocking and spawn_blocking_io: either one without anything to destroy
// (captures of pointers, references, numbers), passed in any way, or a named variable, which is
// moved from. GCC 12 destroys a temporary lambda (or any aggregate) with non-trivial captures
// twice when it is written inside a co_await expression, so such a temporary is refused:
//
//     auto call = [path] { return file_metadata(path); };
//     auto meta = co_await spawn_blocking_io(call);
template <class F>
concept BlockingCallable = std::is_trivially_destructible_v<std::remove_cvref_t<F>> ||
                           (std::is_lvalue_reference_v<F> && !std::is_const_v<std::remove_reference_t<F>>);

template <class F>
using BlockingResult = std::invoke_result_t<std::remove_cvref_t<F>&>;

// Runs f() on the blocking pool and resumes the awaiting task on a worker with its value, as a
// Result<T, IoError>; the error is "background task failed" when f throws or is dropped.
template <class F>
auto spawn_blocking(F&& f) -> Task<Result<BlockingResult<F>, IoError>> {
    static_assert(BlockingCallable<F>,
                  "a callable with captures that need destroying must be a named variable (GCC 12 "
                  "destroys such temporaries in a co_await expression twice)");
    using Fn = std::remove_cvref_t<F>;
    return detail::run_on_blocking_pool<Result<BlockingResult<F>, IoError>>(Fn(std::move(f)));
}

// For f returning Result<U, E> with E constructible from an IoError (IoError itself, or the
// ContextError of Res<U>): the pool's own failure comes back as that same error type, so the
// caller gets Task<Result<U, E>> rather than a result nested in another.
template <class F>
auto spawn_blocking_io(F&& f) -> Task<typename detail::FlattenedResult<BlockingResult<F>>::type> {
    static_assert(BlockingCallable<F>,
                  "a callable with captures that need destroying must be a named variable (GCC 12 "
                  "destroys such temporaries in a co_await expression twice)");
    using R = typename detail::FlattenedResult<BlockingResult<F>>::type;
    static_assert(std::is_constructible_v<typename R::error_type, IoError>,
                  "spawn_blocking_io needs an error type that can hold an IoError");
    using Fn = std::remove_cvref_t<F>;
    return detail::run_on_blocking_pool<R>(Fn(std::move(f)));
}

// ---------------------------------------------------------------------------------------------
// Pauses

// Pauses the task on a timer, holding no thread. The duration is multiplied by the sleep scale.
Task<void> sleep(std::chrono::nanoseconds duration);

// Process-wide factor applied to every pause; 1.0 by default. Tests set a small one.
void set_sleep_scale(double scale);
double sleep_scale();

// While one exists, records every duration passed to sleep() (before scaling), in order.
class SleepLog {
public:
    SleepLog();
    ~SleepLog();
    SleepLog(const SleepLog&) = delete;
    SleepLog& operator=(const SleepLog&) = delete;

    std::vector<std::chrono::nanoseconds> durations() const;
    void clear();

    // Runs with every pause as it is recorded, on the pausing task's thread before the pause
    // begins: a test sees the state the task pauses in, with no race against it. It must not
    // pause itself.
    void on_pause(std::function<void(std::chrono::nanoseconds)> hook);

private:
    friend void record_sleep(std::chrono::nanoseconds d);
    mutable std::mutex m_;
    std::vector<std::chrono::nanoseconds> durations_;
    std::function<void(std::chrono::nanoseconds)> on_pause_;
};

}  // namespace dovra::platform::runtime
