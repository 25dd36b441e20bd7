/*
 * Tests for BlockingPool with four threads or one. A job posted alone goes to the thread that went
 * idle last. Jobs posted together spread over every thread. On stop, a running job finishes, while
 * queued and refused jobs are destroyed without running. wait_until_idle polls idle_threads every
 * millisecond, for up to 30 seconds, so each step starts from a pool at rest. run_one posts a
 * single job and blocks until it has run, then returns the id of the thread that ran it.
 */
#include "runtime/blocking_pool.hpp"
#include "support/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace dovra::platform::runtime {
namespace {

using namespace std::chrono_literals;

// A failed ASSERT_LT here returns only from this helper, not from the test, so a pool that never
// comes to rest shows up as a failure message and the calling test goes on.
void wait_until_idle(BlockingPool& pool, std::size_t threads) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (pool.idle_threads() != threads) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the pool did not come to rest";
        std::this_thread::sleep_for(1ms);
    }
}

// The job captures id and the latch by reference, so waiting on the latch before returning keeps
// both alive until the job has set id.
std::thread::id run_one(BlockingPool& pool) {
    test::Latch ran(1);
    std::thread::id id;
    EXPECT_TRUE(pool.post([&] {
        id = std::this_thread::get_id();
        ran.count_down();
    }));
    ran.wait();
    return id;
}

// Jobs one after another are what a file loop makes: each must find the thread that ran the one
// before, not the one that has waited longest.
TEST(BlockingPool, EachJobOfASequenceRunsOnTheThreadThatWentIdleLast) {
    // The first job's thread becomes the reference. Before each later job all four threads are
    // idle again, so a pool that chose the longest-waiting thread would rotate to other ids here.
    BlockingPool pool(4);
    wait_until_idle(pool, 4);
    const std::thread::id first = run_one(pool);
    for (int i = 0; i < 20; ++i) {
        wait_until_idle(pool, 4);
        EXPECT_EQ(run_one(pool), first) << "job " << i;
    }
}

// Each job waits on a latch of four, so no job can finish until four run at the same time. On
// fewer than four threads the test would hang instead of passing, and the set of thread ids has to
// reach four.
TEST(BlockingPool, JobsAtOnceRunOnEveryThread) {
    BlockingPool pool(4);
    test::Latch all_running(4);
    std::mutex m;
    std::set<std::thread::id> threads;
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(pool.post([&] {
            {
                std::lock_guard lock(m);
                threads.insert(std::this_thread::get_id());
            }
            all_running.count_down();
            all_running.wait();  // only returns once four jobs run side by side
            done.fetch_add(1);
        }));
    }
    // The test thread waits on the same latch, so stop is called only once all four jobs are in
    // flight.
    all_running.wait();
    pool.stop();
    pool.join();  // the four jobs end after their wait
    EXPECT_EQ(done.load(), 4);
    EXPECT_EQ(threads.size(), 4u);
}

// The single thread is held on `go`, so the Counted job can only stay queued. Counted counts a
// destruction only for the object still marked live, so the moves on its way into the pool add
// nothing.
TEST(BlockingPool, StopFinishesRunningJobsAndDropsQueuedOnesUnrun) {
    std::atomic<int> ran{0};
    std::atomic<int> destroyed{0};
    struct Counted {
        std::atomic<int>* ran;
        std::atomic<int>* destroyed;
        bool live = true;
        Counted(std::atomic<int>* r, std::atomic<int>* d) : ran(r), destroyed(d) {}
        Counted(Counted&& o) noexcept : ran(o.ran), destroyed(o.destroyed), live(o.live) { o.live = false; }
        ~Counted() {
            if (live) destroyed->fetch_add(1);
        }
        void operator()() { ran->fetch_add(1); }
    };
    test::Latch started(1), go(1);
    {
        BlockingPool pool(1);
        ASSERT_TRUE(pool.post([&] {
            started.count_down();
            go.wait();
        }));
        started.wait();
        ASSERT_TRUE(pool.post(Counted(&ran, &destroyed)));
        pool.stop();
        EXPECT_FALSE(pool.post(Counted(&ran, &destroyed)));
        EXPECT_EQ(destroyed.load(), 1);  // refused, and destroyed at once
        go.count_down();
    }
    // When the pool's scope ended, the queued job was destroyed without running as well: two
    // destructions, no runs.
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(destroyed.load(), 2);
}

}  // namespace
}  // namespace dovra::platform::runtime
