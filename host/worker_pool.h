// A fixed set of threads for requests that may block (a throttled download
// pauses inside the filter), so that such a request never stalls the other
// connections of its event loop. A throttled site file takes a worker for
// one block at a time (see body_pump.h).
#pragma once
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// Of the workers (running or queued jobs), one client address may hold at
// most a quarter, and never fewer than two: a few clients that read slowly
// cannot take every worker.
inline size_t workers_per_address(int workers) {
    return std::max<size_t>(2, static_cast<size_t>(workers) / 4);
}

class WorkerPool {
public:
    // `threads` workers; at most `queue_limit` jobs wait for one, and at
    // most `owner_limit` jobs (running or waiting) have one owner (0: no
    // such limit).
    WorkerPool(int threads, size_t queue_limit, size_t owner_limit = 0);
    ~WorkerPool();  // runs the jobs already queued, then joins
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // False when the queue is full, `owner` holds its share already, or the
    // pool is stopping: the job was not taken. `admitted`: a later step of
    // a request the pool took before (the next block of a throttled
    // download), which the queue's limit and the owner's share do not
    // refuse (it counts in both); it waits behind the jobs queued before it,
    // so that steps of many requests take turns on the workers.
    bool submit(std::function<void()> job, const std::string& owner = std::string(), bool admitted = false);

    // Threads running a job now, and jobs waiting for one.
    void usage(int* busy, size_t* queued) const;

private:
    void run();

    mutable std::mutex lock_;
    std::condition_variable ready_;
    struct Job {
        std::function<void()> run;
        std::string owner;
    };
    std::deque<Job> jobs_;
    std::unordered_map<std::string, size_t> owned_;  // jobs per owner, under lock_
    size_t queue_limit_;
    size_t owner_limit_;
    bool stopping_ = false;
    int busy_ = 0;  // under lock_
    std::vector<std::thread> threads_;
};
