// The bytes of the response being served, on their way from the request's
// handler to the connection's socket. A handler running on the event loop
// only queues them (the loop writes them once it returns); a handler on a
// worker thread wakes the loop to write them and waits while more than
// OUTPUT_HIGH_WATER bytes are queued, so a slow client holds back its own
// download without holding much memory.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "response_sink.h"

constexpr size_t OUTPUT_HIGH_WATER = 64 * 1024;

class OutputChannel final : public ResponseSink {
public:
    // `wake` asks the loop to write what is queued; called from worker threads.
    void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }

    // For the next handler: whether it runs on a worker, and how long a write
    // may wait for room before the client counts as gone.
    void begin(bool blocking, std::chrono::milliseconds patience) {
        std::lock_guard<std::mutex> hold(lock_);
        blocking_ = blocking;
        patience_ = patience;
    }

    bool write(const char* data, size_t size) override {
        std::unique_lock<std::mutex> hold(lock_);
        if (failed_) return false;
        pending_.append(data, size);
        if (!blocking_) return true;
        if (!wake_requested_) {
            wake_requested_ = true;
            hold.unlock();
            wake_();
            hold.lock();
        }
        auto deadline = std::chrono::steady_clock::now() + patience_;
        while (!failed_ && pending_.size() > OUTPUT_HIGH_WATER) {
            if (room_.wait_until(hold, deadline) == std::cv_status::timeout &&
                pending_.size() > OUTPUT_HIGH_WATER) {
                failed_ = true;
            }
        }
        return !failed_;
    }

    void reserve(size_t size) override {
        std::lock_guard<std::mutex> hold(lock_);
        pending_.reserve(pending_.size() + size);
    }

    // Worker side: waits until everything queued has been written (or the
    // client is gone). Returns false in the latter case.
    bool drain() {
        std::unique_lock<std::mutex> hold(lock_);
        auto deadline = std::chrono::steady_clock::now() + patience_;
        while (!failed_ && (!pending_.empty() || in_flight_)) {
            if (!wake_requested_ && !pending_.empty()) {
                wake_requested_ = true;
                hold.unlock();
                wake_();
                hold.lock();
                continue;
            }
            if (room_.wait_until(hold, deadline) == std::cv_status::timeout) failed_ = true;
        }
        return !failed_;
    }

    // Loop side: moves what is queued into `out` (emptied first); false when
    // nothing is queued. The bytes count as in flight until written().
    bool take(std::string& out) {
        std::lock_guard<std::mutex> hold(lock_);
        wake_requested_ = false;
        out.clear();
        if (pending_.empty()) return false;
        out.swap(pending_);
        in_flight_ = true;
        room_.notify_all();
        return true;
    }
    void written() {
        std::lock_guard<std::mutex> hold(lock_);
        in_flight_ = false;
        room_.notify_all();
    }
    // The client cannot be reached any more: writers stop at once.
    void fail() {
        std::lock_guard<std::mutex> hold(lock_);
        failed_ = true;
        in_flight_ = false;
        pending_.clear();
        room_.notify_all();
    }
    bool failed() {
        std::lock_guard<std::mutex> hold(lock_);
        return failed_;
    }
    // Frees the queue's memory while the connection waits for its next
    // request: thousands of idle keep-alive connections hold none.
    void release_memory() {
        std::lock_guard<std::mutex> hold(lock_);
        std::string().swap(pending_);
    }

private:
    std::mutex lock_;
    std::condition_variable room_;
    std::function<void()> wake_;
    std::string pending_;
    bool blocking_ = false;
    bool wake_requested_ = false;
    bool in_flight_ = false;
    bool failed_ = false;
    std::chrono::milliseconds patience_{30000};
};
