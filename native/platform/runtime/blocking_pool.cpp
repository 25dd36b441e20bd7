/*
 * Runs jobs on a fixed set of threads that share one queue under m_. post appends a job and wakes
 * at most one idle worker, taken from the idle_ stack. A worker that finds the queue empty pushes
 * itself onto idle_ and sleeps on its own condition variable until post marks it woken or stop is
 * set. Destruction stops the workers, joins them, then drops the queued jobs that never ran.
 */
#include "runtime/blocking_pool.hpp"

#include <string>
#include <system_error>

#include "error/panic.hpp"

namespace dovra::platform::runtime {

BlockingPool::BlockingPool(std::size_t threads) {
    if (threads == 0) threads = 1;
    workers_.reserve(threads);
    try {
        for (std::size_t i = 0; i < threads; ++i) {
            auto w = std::make_unique<Worker>();
            Worker* self = w.get();
            workers_.push_back(std::move(w));
            // The worker sits in workers_ before its thread starts, and the unique_ptr keeps its
            // address fixed, so the captured pointer stays valid.
            self->thread = std::thread([this, self] { run(*self); });
        }
    } catch (const std::system_error& e) {
        panic(std::string("failed to start a blocking pool thread: ") + e.what());
    }
}

BlockingPool::~BlockingPool() {
    stop();
    join();
    // The jobs never run go here, after the threads: their destructors may post to a runtime.
    std::deque<Job> dropped;
    {
        std::lock_guard lock(m_);
        dropped.swap(queue_);
    }
}

bool BlockingPool::post(Job job) {
    Worker* wake = nullptr;
    {
        std::lock_guard lock(m_);
        if (stopped_) return false;  // the job goes with this frame, outside the lock
        queue_.push_back(std::move(job));
        if (!idle_.empty()) {
            wake = idle_.back();
            idle_.pop_back();
            wake->woken = true;
        }
    }
    if (wake) wake->wake.notify_one();
    return true;
}

void BlockingPool::stop() {
    {
        std::lock_guard lock(m_);
        if (stopped_) return;
        stopped_ = true;
        idle_.clear();
    }
    for (auto& w : workers_) w->wake.notify_one();
}

void BlockingPool::join() {
    for (auto& w : workers_) {
        // A thread cannot join itself, so when join runs inside a job, that worker is skipped.
        if (w->thread.joinable() && w->thread.get_id() != std::this_thread::get_id()) w->thread.join();
    }
}

std::size_t BlockingPool::idle_threads() {
    std::lock_guard lock(m_);
    return idle_.size();
}

void BlockingPool::run(Worker& self) {
    std::unique_lock lock(m_);
    for (;;) {
        if (stopped_) return;
        if (queue_.empty()) {
            self.woken = false;
            idle_.push_back(&self);
            // The predicate makes a spurious wakeup go back to sleep while the worker is still
            // listed in idle_.
            self.wake.wait(lock, [&] { return self.woken || stopped_; });
            continue;
        }
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what the job holds goes before the lock is taken again
        lock.lock();
    }
}

}  // namespace dovra::platform::runtime
