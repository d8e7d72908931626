// The bytes of the response being served, on their way from the request's
// handler to the connection's socket. A handler running on the event loop
// only queues them (the loop writes them once it returns); a handler on a
// worker thread wakes the loop to write them and waits while more than
// OUTPUT_HIGH_WATER bytes are queued, so a slow client holds back its own
// download without holding much memory. On a plain connection a stretch of
// a file may be queued too: the loop sends it from the file itself, as the
// socket drains, and it holds no memory while it waits.
#pragma once
#include "host/host_limits.h"
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "host/response_sink.h"

// What the loop writes in one go: bytes, then (when `file.length` is not 0)
// a stretch of a file.
struct OutputPiece {
    std::string bytes;
    FileRange file;
};

inline std::vector<std::string>& spare_buffers() {
    thread_local std::vector<std::string> spares;
    return spares;
}

// An empty string with the capacity of a spare buffer when one is left: the
// last one given back that holds `wanted` bytes, else the last one.
inline void take_spare_buffer(std::string& out, size_t wanted = 0) {
    auto& spares = spare_buffers();
    if (spares.empty()) return;
    auto found = spares.end() - 1;
    for (auto at = spares.rbegin(); at != spares.rend(); ++at) {
        if (at->capacity() >= wanted) {
            found = std::prev(at.base());
            break;
        }
    }
    out.swap(*found);
    spares.erase(found);
    out.clear();
}

// Gives `buffer`'s memory to the thread's spares, or back to the heap.
inline void give_back_buffer(std::string& buffer) {
    auto& spares = spare_buffers();
    // A buffer under 1 KB is small enough that keeping it saves nothing.
    if (buffer.capacity() > SPARE_BUFFER_SIZE || buffer.capacity() < 1024 || spares.size() >= SPARE_BUFFERS) {
        std::string().swap(buffer);
        return;
    }
    buffer.clear();
    spares.emplace_back();
    spares.back().swap(buffer);
}

class OutputChannel final : public ResponseSink {
public:
    // `wake` asks the loop to write what is queued; called from worker threads.
    void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }

    // Whether the loop sends file stretches itself (a plain connection).
    void set_takes_files(bool takes) { takes_files_ = takes; }

    // For the next handler: whether it runs on a worker, and how long a write
    // may wait for room before the client counts as gone.
    void begin(bool blocking, std::chrono::milliseconds patience) {
        std::lock_guard<std::mutex> hold(lock_);
        blocking_ = blocking;
        patience_ = patience;
    }

    bool takes_files() const override { return takes_files_; }

    bool write(const char* data, size_t size) override {
        std::unique_lock<std::mutex> hold(lock_);
        if (failed_) return false;
        if (!queue_.empty()) {
            // After a file stretch: the bytes follow it.
            if (queue_.back().file.length) queue_.emplace_back();
            queue_.back().bytes.append(data, size);
        } else {
            if (pending_.capacity() == 0) take_spare_buffer(pending_);
            pending_.append(data, size);
        }
        queued_bytes_ += size;
        return wait_for_room(hold);
    }

    bool write_file(FileRange range) override {
        std::unique_lock<std::mutex> hold(lock_);
        if (failed_ || !takes_files_) return false;
        if (range.length == 0) return true;
        if (queue_.empty() || queue_.back().file.length) {
            queue_.emplace_back();
            queue_.back().bytes.swap(pending_);
        }
        queue_.back().file = std::move(range);
        return wait_for_room(hold);
    }

    void reserve(size_t size) override {
        std::lock_guard<std::mutex> hold(lock_);
        if (!queue_.empty()) return;
        if (pending_.capacity() == 0) take_spare_buffer(pending_, size);
        pending_.reserve(pending_.size() + size);
    }

    // Worker side: waits until everything queued has been written (or the
    // client is gone). Returns false in the latter case.
    bool drain() {
        std::unique_lock<std::mutex> hold(lock_);
        auto deadline = std::chrono::steady_clock::now() + patience_;
        while (!failed_ && (!empty() || in_flight_)) {
            if (!wake_requested_ && !empty()) {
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

    // Loop side: moves the next piece into `out` (its bytes emptied first);
    // false when nothing is queued. The piece counts as in flight until
    // written().
    bool take(OutputPiece& out) {
        std::lock_guard<std::mutex> hold(lock_);
        wake_requested_ = false;
        out.bytes.clear();
        out.file = FileRange();
        if (!queue_.empty()) {
            out.bytes.swap(queue_.front().bytes);
            out.file = std::move(queue_.front().file);
            queue_.erase(queue_.begin());
        } else if (!pending_.empty()) {
            out.bytes.swap(pending_);
        } else {
            return false;
        }
        queued_bytes_ -= std::min(queued_bytes_, out.bytes.size());
        in_flight_ = true;
        in_flight_bytes_ = out.bytes.size();
        room_.notify_all();
        return true;
    }
    void written() {
        std::lock_guard<std::mutex> hold(lock_);
        in_flight_ = false;
        in_flight_bytes_ = 0;
        room_.notify_all();
    }
    // The client cannot be reached any more: writers stop at once.
    void fail() {
        std::lock_guard<std::mutex> hold(lock_);
        failed_ = true;
        in_flight_ = false;
        in_flight_bytes_ = 0;
        pending_.clear();
        queue_.clear();
        queued_bytes_ = 0;
        room_.notify_all();
    }
    // Bytes queued or being written, not yet taken by the socket.
    size_t waiting() {
        std::lock_guard<std::mutex> hold(lock_);
        return queued_bytes_ + in_flight_bytes_;
    }
    bool failed() {
        std::lock_guard<std::mutex> hold(lock_);
        return failed_;
    }
    // Gives the queue's memory back while the connection waits for its next
    // request: thousands of idle keep-alive connections hold none.
    void release_memory() {
        std::lock_guard<std::mutex> hold(lock_);
        give_back_buffer(pending_);
        queue_.clear();  // keeps room for a piece or two: a few dozen bytes
    }

private:
    bool empty() const { return pending_.empty() && queue_.empty(); }

    // A handler on a worker wakes the loop and waits while too much is queued.
    bool wait_for_room(std::unique_lock<std::mutex>& hold) {
        if (!blocking_) return true;
        if (!wake_requested_) {
            wake_requested_ = true;
            hold.unlock();
            wake_();
            hold.lock();
        }
        auto deadline = std::chrono::steady_clock::now() + patience_;
        while (!failed_ && queued_bytes_ > OUTPUT_HIGH_WATER) {
            if (room_.wait_until(hold, deadline) == std::cv_status::timeout && queued_bytes_ > OUTPUT_HIGH_WATER)
                failed_ = true;
        }
        return !failed_;
    }

    std::mutex lock_;
    std::condition_variable room_;
    std::function<void()> wake_;
    std::string pending_;  // bytes written since the last file stretch
    // Pieces that end with a file stretch, and what follows them; a vector,
    // which holds no memory while empty (a response has one or two).
    std::vector<OutputPiece> queue_;
    size_t queued_bytes_ = 0;  // bytes held in pending_ and queue_
    size_t in_flight_bytes_ = 0;  // bytes of the piece taken and not yet written
    bool takes_files_ = false;
    bool blocking_ = false;
    bool wake_requested_ = false;
    bool in_flight_ = false;
    bool failed_ = false;
    std::chrono::milliseconds patience_{30000};
};
