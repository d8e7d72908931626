/*
 * Runs queued jobs on a fixed set of threads. submit appends a job under lock_ and wakes one
 * thread; each thread in run waits for work, takes the oldest job, runs it with the lock released,
 * then lowers busy_ and its owner's count. An owner's count rises in submit and falls when its job
 * ends, so it covers both waiting and running jobs. The destructor sets stopping_, wakes every
 * thread and joins them, and the threads empty the queue before they leave.
 */
#include "host/worker_pool.h"

WorkerPool::WorkerPool(int threads, size_t queue_limit, size_t owner_limit)
    : queue_limit_(queue_limit), owner_limit_(owner_limit) {
    threads_.reserve(static_cast<size_t>(threads));
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
}

bool WorkerPool::submit(std::function<void()> job, const std::string& owner, bool admitted) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (stopping_ || (!admitted && jobs_.size() >= queue_limit_)) return false;
        if (owner_limit_ != 0) {
            // operator[] creates a zero count for a new owner; it stays only while that owner has
            // a job.
            size_t& owned = owned_[owner];
            if (!admitted && owned >= owner_limit_) return false;
            ++owned;
        }
        jobs_.push_back(Job{std::move(job), owner});
    }
    ready_.notify_one();
    return true;
}

void WorkerPool::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> hold(lock_);
            // A thread leaves only when stopping_ is set and nothing is queued, so jobs queued
            // before the destructor still run.
            ready_.wait(hold, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            ++busy_;
        }
        // Without the lock, so other threads can submit and take jobs meanwhile.
        job.run();
        std::lock_guard<std::mutex> hold(lock_);
        --busy_;
        if (owner_limit_ != 0) {
            // Entries at zero are erased, so owned_ holds only owners with jobs.
            auto owned = owned_.find(job.owner);
            if (owned != owned_.end() && --owned->second == 0) owned_.erase(owned);
        }
    }
}

void WorkerPool::usage(int* busy, size_t* queued) const {
    std::lock_guard<std::mutex> hold(lock_);
    *busy = busy_;
    *queued = jobs_.size();
}
