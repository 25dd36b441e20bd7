/*
 * Implements the Runtime and its free functions. The constructor registers a RuntimeLink service
 * so runtime_of can map any executor back to its owner, holds the io_context open with a work
 * guard, creates the blocking pool and starts workers that mark themselves in a thread-local
 * before running io_.run(). shutdown tears down in a fixed order: pool, work guard, context, then
 * the threads. current_runtime prefers the calling worker's runtime and otherwise creates a
 * process-wide one on first use. Pauses scale timer durations by a global factor and report each
 * requested duration to the one live SleepLog.
 */
#include "runtime/runtime.hpp"

#include "runtime/contain.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace dovra::platform::runtime {
namespace {

// Set only for the lifetime of a worker's io_.run() call, so it tells which runtime, if any, the
// current thread serves.
thread_local Runtime* tls_worker_runtime = nullptr;

// Ties an io_context to the Runtime that owns it, so a task can find its blocking pool from its
// own executor.
class RuntimeLink final : public asio::execution_context::service {
public:
    using key_type = RuntimeLink;
    // asio finds a service type by this static id when has_service or use_service looks it up in a
    // context.
    static asio::execution_context::id id;

    explicit RuntimeLink(asio::execution_context& ctx, Runtime* rt = nullptr) : service(ctx), runtime(rt) {}
    void shutdown() override {}

    Runtime* runtime;
};
asio::execution_context::id RuntimeLink::id;

// Function-local statics are built on first call, so the lock and the pointer exist whenever
// current_runtime first runs.
std::mutex& global_mutex() {
    static std::mutex m;
    return m;
}
Runtime*& global_runtime() {
    static Runtime* rt = nullptr;
    return rt;
}

}  // namespace

Runtime::Runtime(RuntimeOptions options) {
    // Registered before any worker starts, so runtime_of already works for the very first task on
    // this context.
    asio::make_service<RuntimeLink>(io_, this);
    // Without the guard, io_.run() would return as soon as the queue empties and the workers would
    // exit; shutdown resets it.
    work_.emplace(io_.get_executor());
    // A count of zero is raised to one, here and for the workers below.
    std::size_t blocking = options.blocking_threads == 0 ? 1 : options.blocking_threads;
    pool_ = std::make_unique<BlockingPool>(blocking);
    std::size_t workers = options.worker_threads == 0 ? 1 : options.worker_threads;
    try {
        for (std::size_t i = 0; i < workers; ++i) {
            workers_.emplace_back([this] {
                tls_worker_runtime = this;
                io_.run();
                tls_worker_runtime = nullptr;
            });
        }
    } catch (const std::system_error& e) {
        panic(std::string("failed to start a runtime worker thread: ") + e.what());
    }
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() { return io_.get_executor(); }

// Compares with this, so a worker of a different Runtime gets false.
bool Runtime::in_worker_thread() const { return tls_worker_runtime == this; }

bool Runtime::is_shut_down() { return shut_down_.load(); }

bool Runtime::blocking_pool_running() {
    std::lock_guard lock(pool_mutex_);
    return pool_ != nullptr;
}

void Runtime::stop_blocking_pool() {
    std::unique_ptr<BlockingPool> pool;
    {
        std::lock_guard lock(pool_mutex_);
        if (!pool_) return;
        pool_->stop();
        pool = std::move(pool_);
    }
    pool->join();
    // Destroying the pool destroys the jobs it never ran, and so resumes their tasks with the
    // failure while the workers still run.
    pool.reset();
}

void Runtime::shutdown() {
    std::lock_guard lock(shutdown_mutex_);
    if (shut_down_) return;
    // The join loop below would have to join the calling thread itself.
    if (in_worker_thread()) panic("a runtime was shut down from one of its own worker threads");
    shut_down_ = true;
    // The pool goes first: jobs destroyed there post their failures to workers that are still
    // running.
    stop_blocking_pool();
    work_.reset();
    // stop() makes every run() return even while handlers are still queued.
    io_.stop();
    for (auto& t : workers_) t.join();
    workers_.clear();
}

Runtime& current_runtime() {
    // Worker threads take this path without touching the global lock.
    if (tls_worker_runtime) return *tls_worker_runtime;
    std::lock_guard lock(global_mutex());
    Runtime*& rt = global_runtime();
    // Kept alive to the end of the process unless shut down explicitly: tasks still running at
    // exit must not find their runtime destroyed under them.
    if (!rt) rt = new Runtime();
    return *rt;
}

void shutdown_current_runtime() {
    Runtime* rt = nullptr;
    {
        std::lock_guard lock(global_mutex());
        rt = global_runtime();
        global_runtime() = nullptr;
    }
    // Deleted outside the lock, so the whole shutdown does not hold global_mutex(); a null rt
    // makes delete do nothing.
    delete rt;
}

Runtime& runtime_of(const asio::any_io_executor& ex) {
    auto& ctx = asio::query(ex, asio::execution::context);
    // Checking first keeps use_service from adding a RuntimeLink with a null runtime to a context
    // that no Runtime registered.
    Runtime* rt = asio::has_service<RuntimeLink>(ctx) ? asio::use_service<RuntimeLink>(ctx).runtime : nullptr;
    if (!rt) panic("a task ran on an executor that belongs to no runtime");
    return *rt;
}

namespace detail {

void panic_with_exception(std::exception_ptr e) { panic("a task ended with an exception: " + exception_text(e)); }

}  // namespace detail

IoError background_task_failed() { return IoError::with_kind(IoKind::other, "background task failed"); }

// ---------------------------------------------------------------------------------------------
// Pauses

namespace {

std::atomic<double> g_sleep_scale{1.0};
std::mutex g_log_mutex;
SleepLog* g_log = nullptr;

// Example: 1500 ns at scale 0.01 gives 15 ns; at scale 0.0 it gives 0 ns. Scale 1.0 returns d
// untouched.
std::chrono::nanoseconds scaled(std::chrono::nanoseconds d) {
    double scale = g_sleep_scale.load();
    if (scale == 1.0) return d;
    double ns = static_cast<double>(d.count()) * scale;
    // The negated test also catches NaN, along with zero and negative products.
    if (!(ns > 0.0)) return std::chrono::nanoseconds(0);
    // Products above half of the int64 maximum are clamped there before the rounding conversion.
    constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2);
    if (ns > kMax) ns = kMax;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(ns)));
}

}  // namespace

void record_sleep(std::chrono::nanoseconds d) {
    std::lock_guard lock(g_log_mutex);  // held through the hook: the log outlives the call
    if (!g_log) return;
    std::function<void(std::chrono::nanoseconds)> hook;
    {
        std::lock_guard inner(g_log->m_);
        g_log->durations_.push_back(d);
        hook = g_log->on_pause_;
    }
    if (hook) hook(d);
}

Task<void> sleep(std::chrono::nanoseconds duration) {
    // Recorded unscaled and before the first await, so the hook runs on the pausing task's thread.
    record_sleep(duration);
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    timer.expires_after(scaled(duration));
    // The wait's error goes into ec and is ignored, so a cancelled timer simply ends the pause
    // instead of throwing.
    std::error_code ec;
    // A cancelled wait only happens while the runtime is torn down; it ends the pause.
    auto wait = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(wait);
}

// Negative scales are clamped to 0.0, which makes every pause zero-length.
void set_sleep_scale(double scale) { g_sleep_scale.store(scale < 0.0 ? 0.0 : scale); }
double sleep_scale() { return g_sleep_scale.load(); }

SleepLog::SleepLog() {
    std::lock_guard lock(g_log_mutex);
    // g_log is a single slot, so a second live SleepLog is refused.
    if (g_log) panic("only one SleepLog may record at a time");
    g_log = this;
}

SleepLog::~SleepLog() {
    std::lock_guard lock(g_log_mutex);
    g_log = nullptr;
}

std::vector<std::chrono::nanoseconds> SleepLog::durations() const {
    std::lock_guard lock(m_);
    return durations_;
}

void SleepLog::clear() {
    std::lock_guard lock(m_);
    durations_.clear();
}

void SleepLog::on_pause(std::function<void(std::chrono::nanoseconds)> hook) {
    std::lock_guard lock(m_);
    on_pause_ = std::move(hook);
}

}  // namespace dovra::platform::runtime
