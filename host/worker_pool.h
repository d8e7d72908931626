// A fixed set of threads for requests that may block (a throttled download
// pauses inside the filter, an upstream call waits on another server), so
// that such a request never stalls the other connections of its event loop.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class WorkerPool {
public:
    // `threads` workers; at most `queue_limit` jobs wait for one.
    WorkerPool(int threads, size_t queue_limit);
    ~WorkerPool();  // runs the jobs already queued, then joins
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // False when the queue is full or the pool is stopping: the job was not taken.
    bool submit(std::function<void()> job);

    // Threads running a job now, and jobs waiting for one.
    void usage(int* busy, size_t* queued) const;

private:
    void run();

    mutable std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    size_t queue_limit_;
    bool stopping_ = false;
    int busy_ = 0;  // under lock_
    std::vector<std::thread> threads_;
};
