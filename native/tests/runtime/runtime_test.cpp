/*
 * Tests for the coroutine runtime: task values reached through block_on and spawned TaskHandles,
 * and which runtime current_runtime names inside and outside tasks. They also cover the panic
 * path, which exits with code 101 and the panic's text, for escaping exceptions and misused
 * block_on, along with contain_panic and the panic hook. spawn_blocking and spawn_blocking_io are
 * checked for their results and for failures when the call throws or the blocking pool stops. The
 * sleep seam is checked through its scale, SleepLog and pause hook. Most tests build their own
 * Runtime and drive one coroutine to its end with block_on.
 */
#include "runtime/runtime.hpp"
#include "support/os_codes.hpp"
#include "support/sync.hpp"

#include "runtime/contain.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dovra::platform::runtime {
namespace {

using namespace std::chrono_literals;

// The 1 ms sleep makes the sum come only after the task has suspended and been resumed by the
// runtime, not synchronously inside block_on.
Task<int> add_later(int a, int b) {
    co_await sleep(1ms);
    co_return a + b;
}

// spawn_task is given no runtime here; the child is spawned from inside a task that a runtime is
// already running.
Task<int> spawn_and_await(int n) {
    auto handle = spawn_task(add_later(n, 1));
    co_return co_await await_task(handle);
}

TEST(Tasks, ReturnValuesThroughHandlesAndBlockOn) {
    Runtime rt;
    EXPECT_EQ(block_on(rt, add_later(2, 3)), 5);
    // 41 goes through the spawned child add_later(41, 1), so the awaited handle yields 42.
    EXPECT_EQ(block_on(rt, spawn_and_await(41)), 42);

    std::atomic<int> ran{0};
    auto void_task = [](std::atomic<int>& counter) -> Task<void> {
        counter.fetch_add(1);
        co_return;
    };
    block_on(rt, void_task(ran));
    EXPECT_EQ(ran.load(), 1);
}

// Polling every millisecond until is_finished holds means await_task only ever meets a task that
// has already completed.
Task<std::string> await_finished(TaskHandle<std::string> handle) {
    // The task has finished long before it is awaited: the value must still be there.
    while (!handle.is_finished()) co_await sleep(1ms);
    co_return co_await await_task(handle);
}

Task<std::string> hello() { co_return std::string("hello"); }

TEST(Tasks, AwaitingAFinishedTaskGivesItsValue) {
    Runtime rt;
    auto handle = spawn_task(rt, hello());
    EXPECT_EQ(block_on(rt, await_finished(std::move(handle))), "hello");
}

Task<void> bump(std::atomic<int>& counter, test::Latch& done) {
    co_await sleep(1ms);
    counter.fetch_add(1);
    done.count_down();
}

TEST(Tasks, DroppedHandleLeavesTheTaskRunning) {
    Runtime rt;
    std::atomic<int> counter{0};
    test::Latch done(1);
    { auto dropped = spawn_task(rt, bump(counter, done)); }
    done.wait();
    EXPECT_EQ(counter.load(), 1);
}

// Returns 2 * i computed on the blocking pool, or -1,000,000 if that call failed, which would
// throw the total off. The sleep of i % 7 microseconds staggers when the tasks resume.
Task<long> worker(int i) {
    auto r = co_await spawn_blocking([i] { return static_cast<long>(i) * 2; });
    co_await sleep(std::chrono::microseconds(i % 7));
    co_return r.ok() ? r.value() : -1'000'000;
}

Task<long> many(int n) {
    std::vector<TaskHandle<long>> handles;
    for (int i = 0; i < n; ++i) handles.push_back(spawn_task(worker(i)));
    long sum = 0;
    for (auto& h : handles) sum += co_await await_task(h);
    co_return sum;
}

TEST(Tasks, ManyConcurrentTasksAllFinish) {
    Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_threads = 3});
    constexpr int n = 2000;
    // The sum of 2 * i for i from 0 to n - 1 is n * (n - 1); for n = 2000 that is 3,998,000, with
    // 2000 tasks sharing two workers and three blocking threads.
    EXPECT_EQ(block_on(rt, many(n)), static_cast<long>(n) * (n - 1));
}

Task<Runtime*> runtime_seen_inside() { co_return &current_runtime(); }

// With two runtimes alive at once, current_runtime inside a task names the runtime that block_on
// was given.
TEST(Tasks, CurrentRuntimeInsideATaskIsTheOneRunningIt) {
    Runtime a;
    Runtime b;
    EXPECT_EQ(block_on(a, runtime_seen_inside()), &a);
    EXPECT_EQ(block_on(b, runtime_seen_inside()), &b);
}

// Outside any task, current_runtime returns the same process-wide runtime on every call, and the
// one-argument block_on runs tasks on that runtime.
TEST(Tasks, ProcessWideRuntimeCanBeShutDownAndMadeAgain) {
    Runtime* first = &current_runtime();
    EXPECT_EQ(&current_runtime(), first);
    EXPECT_EQ(block_on(add_later(20, 22)), 42);
    EXPECT_EQ(block_on(runtime_seen_inside()), first);
    shutdown_current_runtime();
    // A fresh one serves the next caller (it may reuse the old address, so only check it works).
    EXPECT_EQ(block_on(spawn_and_await(1)), 2);
    shutdown_current_runtime();
}

Task<int> throws_inside() {
    co_await sleep(0ms);
    throw std::runtime_error("boom in task");
}

// The threadsafe style runs the death-test child by re-executing the test binary instead of
// forking a process whose runtime threads are already running.
TEST(TasksDeathTest, ExceptionEscapingATaskPanicsWithItsText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Runtime rt;
            (void)block_on(rt, throws_inside());
        },
        testing::ExitedWithCode(101), "boom in task");
}

// This runs on a worker of rt and calls block_on on rt itself, which must end the process with a
// panic rather than block one of that runtime's own workers.
Task<int> calls_block_on(Runtime& rt) { co_return block_on(rt, add_later(1, 1)); }

TEST(TasksDeathTest, BlockOnFromAWorkerPanics) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Runtime rt;
            (void)block_on(rt, calls_block_on(rt));
        },
        testing::ExitedWithCode(101), "block_on called on a runtime worker thread");
}

// A runtime that was shut down would never run the task, so block_on has to end the process with
// its message instead of waiting forever.
TEST(TasksDeathTest, BlockOnAfterShutdownPanicsRatherThanHangs) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Runtime rt;
            rt.shutdown();
            (void)block_on(rt, add_later(1, 1));
        },
        testing::ExitedWithCode(101), "block_on called on a runtime that was shut down");
}

Task<void> throws_from_void() {
    co_await sleep(0ms);
    throw std::logic_error("boom in a void task");
}

// The panic hook's messages, in order; the default hook again afterwards.
class HookRecorder {
public:
    // The hook captures this, so the recorder must outlive every panic reported while it is
    // installed. seen_ is guarded by the mutex, and seen() returns a copy taken under that mutex.
    HookRecorder() {
        panic_hook_set([this](std::string_view m) {
            std::lock_guard lock(m_);
            seen_.emplace_back(m);
        });
    }
    ~HookRecorder() { panic_hook_set({}); }
    std::vector<std::string> seen() {
        std::lock_guard lock(m_);
        return seen_;
    }

private:
    std::mutex m_;
    std::vector<std::string> seen_;
};

// contain_panic turns an escaped exception into an error Result prefixed with the given name, and
// passes the same text to the hook. A task that ends normally comes through with its value and
// gives the hook nothing, so exactly two messages are recorded, all on the same Runtime.
TEST(ContainPanic, AnEscapeGoesThroughThePanicHookAndTheRuntimeGoesOn) {
    HookRecorder hook;
    Runtime rt;
    auto r = block_on(rt, contain_panic(throws_inside(), "the probe"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the probe ended with an exception: boom in task");
    auto v = block_on(rt, contain_panic(throws_from_void(), "the void probe"));
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), "the void probe ended with an exception: boom in a void task");
    auto fine = block_on(rt, contain_panic(add_later(2, 3), "a sound task"));
    ASSERT_TRUE(fine.ok());
    EXPECT_EQ(fine.value(), 5);
    EXPECT_EQ(hook.seen(), (std::vector<std::string>{"the probe ended with an exception: boom in task",
                                                     "the void probe ended with an exception: boom in a void task"}));
}

// The hook calls report_panic again; the nested report must not reach the hook a second time, so
// runs stays at 1 instead of recursing without end.
TEST(ContainPanic, AReportFromInsideTheHookDoesNotRunItAgain) {
    int runs = 0;
    panic_hook_set([&](std::string_view m) {
        ++runs;
        report_panic(m);
    });
    report_panic("once");
    EXPECT_EQ(runs, 1);
    panic_hook_set({});
}

// A panic raised by the hook itself is not contained: the child still exits with 101 and the
// hook's own text.
TEST(ContainPanicDeathTest, APanicInsideAReportsHookStillEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            panic_hook_set([](std::string_view) { panic("the hook itself broke"); });
            report_panic("contained");
        },
        testing::ExitedWithCode(101), "the hook itself broke");
}

// The scale is 1.0 here, so the hour-long sleep keeps these tasks pending until the runtime is
// shut down.
Task<int> sleeps_forever_then(int v) {
    co_await sleep(std::chrono::hours(1));
    co_return v;
}

Task<int> awaits_sleeper() {
    auto h = spawn_task(sleeps_forever_then(1));
    co_return co_await await_task(h);
}

TEST(Tasks, ShutdownWithPendingTasksIsClean) {
    // Unfinished tasks, their timers and a task awaiting one of them are destroyed with the
    // runtime; the leak checker would report a cycle left behind.
    Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    // b awaits a child that it spawns itself, so shutdown must tear down a task that is waiting on
    // another pending task.
    auto a = spawn_task(rt, sleeps_forever_then(7));
    auto b = spawn_task(rt, awaits_sleeper());
    EXPECT_EQ(block_on(rt, add_later(1, 2)), 3);  // the lone worker is not held by the sleepers
    rt.shutdown();
    EXPECT_FALSE(a.is_finished());
    EXPECT_FALSE(b.is_finished());
}

// ---------------------------------------------------------------------------------------------

Task<bool> blocking_runs_off_the_workers(Runtime& rt) {
    // The call reports whether it ran on a worker. It must report false, and once the await is
    // over the task must be running on a worker again.
    auto on_pool = co_await spawn_blocking([&rt] { return rt.in_worker_thread(); });
    bool resumed_on_worker = rt.in_worker_thread();
    co_return on_pool.ok() && !on_pool.value() && resumed_on_worker;
}

TEST(SpawnBlocking, RunsOnThePoolAndResumesOnAWorker) {
    Runtime rt;
    EXPECT_TRUE(block_on(rt, blocking_runs_off_the_workers(rt)));
}

// The throwing call, the stopped pool and the dropped queued call are all checked against this one
// shape: a fixed text, kind other and no OS code.
void expect_background_failure(const IoError& e) {
    EXPECT_EQ(e.to_string(), "background task failed");
    EXPECT_EQ(e.kind(), IoKind::other);
    EXPECT_FALSE(e.os_code().has_value());
}

Task<Result<int, IoError>> throwing_call() {
    // The exception's own text does not appear in the error; only the fixed background-failure
    // error reaches the task.
    co_return co_await spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
}

TEST(SpawnBlocking, ThrowingCallIsBackgroundTaskFailed) {
    Runtime rt;
    auto r = block_on(rt, throwing_call());
    ASSERT_FALSE(r.ok());
    expect_background_failure(r.error());
}

Task<Result<void, IoError>> void_call(std::atomic<int>& n) {
    co_return co_await spawn_blocking([&n] { n.fetch_add(1); });
}

// After stop_blocking_pool the second call's body never runs, so n stays at the 1 left by the
// first call.
TEST(SpawnBlocking, StoppedPoolFailsAtOnce) {
    Runtime rt;
    std::atomic<int> n{0};
    ASSERT_TRUE(block_on(rt, void_call(n)).ok());
    rt.stop_blocking_pool();
    auto r = block_on(rt, void_call(n));
    ASSERT_FALSE(r.ok());
    expect_background_failure(r.error());
    EXPECT_EQ(n.load(), 1);
}

// Null latches are skipped. `posted` counts down in the task just before the call is handed to the
// pool, and `started`/`go` let the test hold the pool's thread inside the call.
Task<Result<int, IoError>> blocking_value(test::Latch* posted, int v, test::Latch* started, test::Latch* go) {
    if (posted) posted->count_down();
    co_return co_await spawn_blocking([=] {
        if (started) started->count_down();
        if (go) go->wait();
        return v;
    });
}

// With the pool's only thread held on `go`, the second call can only be queued, and stopping the
// pool then drops it.
TEST(SpawnBlocking, QueuedCallDroppedByAStoppingPoolIsBackgroundTaskFailed) {
    Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
    test::Latch started(1), go(1), posted(1);
    auto running = spawn_task(rt, blocking_value(nullptr, 1, &started, &go));
    started.wait();  // the pool's only thread is now busy
    auto queued = spawn_task(rt, blocking_value(&posted, 2, nullptr, nullptr));
    posted.wait();
    std::thread stopper([&] { rt.stop_blocking_pool(); });  // waits for the running call
    while (rt.blocking_pool_running()) std::this_thread::yield();
    go.count_down();
    stopper.join();

    // The call that was already running finishes normally with 1, even though the pool was stopped
    // underneath it.
    auto first = block_on(rt, await_task(running));
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value(), 1);
    auto second = block_on(rt, await_task(queued));
    ASSERT_FALSE(second.ok());
    expect_background_failure(second.error());
}

Task<Result<int, IoError>> io_call_with_os_error() {
    // spawn_blocking_io flattens a call that returns a Result: the call's own OS error becomes the
    // task's error, carrying the OS text.
    co_return co_await spawn_blocking_io(
        []() -> Result<int, IoError> { return fail(IoError::from_os(test::not_found_code)); });
}

// A throw inside a call returning Res becomes a Res error whose chain text is the background
// failure, with an IoError without an OS code as its cause.
Task<Res<int>> res_call_that_throws() {
    co_return co_await spawn_blocking_io([]() -> Res<int> { throw std::logic_error("x"); });
}

Task<Result<Result<int, std::string>, IoError>> nested_call() {
    co_return co_await spawn_blocking([]() -> Result<int, std::string> { return fail(std::string("own error")); });
}

// The call captures a 200-character string and a shared 5-character string, so it returns 205.
Task<std::size_t> named_callable_with_owned_captures() {
    std::string text(200, 'x');
    auto owned = std::make_shared<std::string>("owned");
    auto call = [text, owned] { return text.size() + owned->size(); };
    auto r = co_await spawn_blocking(call);
    // `call` is still in scope, so a use_count of 1 means spawn_blocking moved out of it and the
    // pool has released the moved copy; a copied callable would leave 2 or more, giving at least
    // 207.
    co_return r.ok() ? r.value() + static_cast<std::size_t>(owned.use_count()) : 0;
}

TEST(SpawnBlocking, NamedCallableIsMovedIntoThePool) {
    Runtime rt;
    // 205 from the call; the call has released its share of `owned` by the time the task resumes.
    EXPECT_EQ(block_on(rt, named_callable_with_owned_captures()), 206u);
}

TEST(SpawnBlocking, FlattenedAndNestedResults) {
    Runtime rt;
    auto io = block_on(rt, io_call_with_os_error());
    ASSERT_FALSE(io.ok());
    EXPECT_EQ(io.error().to_string(), test::os_error_text(test::not_found_code, "No such file or directory (os error 2)"));

    auto res = block_on(rt, res_call_that_throws());
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(chain_text(res.error()), "background task failed");
    const IoError* cause = res.error().cause_as<IoError>();
    ASSERT_NE(cause, nullptr);
    EXPECT_FALSE(cause && cause->os_code().has_value());

    // spawn_blocking keeps the call's own error apart from the pool's.
    auto nested = block_on(rt, nested_call());
    ASSERT_TRUE(nested.ok());
    ASSERT_FALSE(nested.value().ok());
    EXPECT_EQ(nested.value().error(), "own error");
}

// ---------------------------------------------------------------------------------------------

class SleepTest : public testing::Test {
protected:
    // Each test's scale change is undone here, so later tests sleep at full length. rt is built
    // before each test and destroyed after this.
    void TearDown() override { set_sleep_scale(1.0); }
    Runtime rt;
};

Task<void> retry_pauses() {
    co_await sleep(1s);
    co_await sleep(2s);
}

// At scale 0.001 the 1 s and 2 s pauses really take milliseconds, while the log keeps the
// requested, unscaled durations.
TEST_F(SleepTest, LogRecordsRequestedDurationsAndScaleShortensThem) {
    set_sleep_scale(0.001);
    SleepLog log;
    auto start = std::chrono::steady_clock::now();
    block_on(rt, retry_pauses());
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(log.durations(), (std::vector<std::chrono::nanoseconds>{1s, 2s}));
    // Scaled 3 s is 3 ms; the bound only has to tell it from the unscaled pauses.
    EXPECT_LT(waited, 2s);
    EXPECT_GE(waited, 2ms);
    // clear empties the log while it stays alive.
    log.clear();
    EXPECT_TRUE(log.durations().empty());
}

Task<void> steps_with_pauses(int* step) {
    *step = 1;
    co_await sleep(1s);
    *step = 2;
    co_await sleep(2s);
    *step = 3;
}

// The hook sees each pause before it begins, in the state the task paused in.
TEST_F(SleepTest, PauseHookRunsAsEachPauseBegins) {
    // Scale 0 removes the waiting. The hook still sees step 1 with the 1 s pause and step 2 with
    // the 2 s pause, so it runs after the step is set and before the task resumes.
    set_sleep_scale(0.0);
    SleepLog log;
    int step = 0;
    std::vector<std::pair<int, std::chrono::nanoseconds>> seen;
    log.on_pause([&](std::chrono::nanoseconds d) { seen.emplace_back(step, d); });
    block_on(rt, steps_with_pauses(&step));
    log.on_pause({});
    EXPECT_EQ(step, 3);
    EXPECT_EQ(seen, (std::vector<std::pair<int, std::chrono::nanoseconds>>{{1, 1s}, {2, 2s}}));
    EXPECT_EQ(log.durations(), (std::vector<std::chrono::nanoseconds>{1s, 2s}));
}

// Even at scale 0 the sleep inside add_later is logged at its requested 1 ms.
TEST_F(SleepTest, ZeroScaleStillYieldsAndLogs) {
    set_sleep_scale(0.0);
    SleepLog log;
    EXPECT_EQ(block_on(rt, add_later(1, 1)), 2);
    EXPECT_EQ(log.durations(), (std::vector<std::chrono::nanoseconds>{1ms}));
}

// The sleep ends before the log exists, so a SleepLog sees only pauses made while it is alive.
TEST_F(SleepTest, NothingIsRecordedWithoutALog) {
    block_on(rt, add_later(0, 0));
    SleepLog log;
    EXPECT_TRUE(log.durations().empty());
}

}  // namespace
}  // namespace dovra::platform::runtime
