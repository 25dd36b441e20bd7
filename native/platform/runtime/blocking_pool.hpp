#pragma once
// The threads that run blocking calls. A job goes to the thread that went idle last: when jobs come
// one after another (a file's disk work between two network waits) the same warm thread takes
// each of them, instead of the one that has slept longest, whose CPU may have to be woken first.
// Several jobs at once still spread over every thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dovra::platform::runtime {

class BlockingPool {
public:
    using Job = std::move_only_function<void()>;

    explicit BlockingPool(std::size_t threads);
    // Stops and joins; jobs never run are destroyed.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues a job; false (the job destroyed here) once stopped.
    bool post(Job job);
    // No job starts after this; jobs already running finish.
    void stop();
    // Waits for every thread to end (after stop()).
    void join();

    // Threads waiting for a job now: for tests that need the pool at rest.
    std::size_t idle_threads();

private:
    struct Worker {
        std::condition_variable wake;
        bool woken = false;
        std::thread thread;
    };
    void run(Worker& self);

    std::mutex m_;
    std::deque<Job> queue_;
    std::vector<Worker*> idle_;  // the thread that went idle last at the back
    bool stopped_ = false;
    std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace dovra::platform::runtime
