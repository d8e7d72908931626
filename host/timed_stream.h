// A TCP socket with a time limit on every read and write, usable as a
// synchronous stream by Asio and Beast: the upstream back end, which runs on
// a worker thread, talks to the upstream server through it. poll() adds the
// limit that blocking calls lack. The socket is switched to non-blocking so
// that a write goes straight out when the send buffer has room (the usual
// case) and polls only when it is full.
#pragma once
#include <poll.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

class TimedStream {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;

    // `stopping` is the server's shut-down flag: while the stream is idle
    // (waiting for a new request) a set flag ends the wait.
    TimedStream(boost::asio::ip::tcp::socket& socket, int timeout_ms,
                const std::atomic<bool>* stopping = nullptr)
        : socket_(socket), timeout_ms_(timeout_ms), stopping_(stopping) {
        boost::system::error_code ec;
        socket_.non_blocking(true, ec);
        non_blocking_ = !ec;
    }

    executor_type get_executor() { return socket_.get_executor(); }
    boost::asio::ip::tcp::socket& socket() { return socket_; }

    // Marks the wait for the first byte of a new request, which shut-down may cut.
    void set_idle(bool idle) { idle_ = idle; }

    // A limit for a whole exchange (such as reading one header block), on top
    // of the limit per call, so that a client trickling a byte now and then
    // cannot hold its thread for ever. A default time_point clears it.
    void set_deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

    // A shorter deadline that counts only while `*crowded` is set (the server
    // short of connections); a null flag clears it.
    void set_crowded_deadline(const std::atomic<bool>* crowded,
                              std::chrono::steady_clock::time_point deadline) {
        crowded_ = crowded;
        crowded_deadline_ = deadline;
    }

    // From now on the bytes read must keep up an average of `bytes_per_second`
    // after a grace of one time-out, so that a request body trickled a byte
    // now and then ends instead of holding its thread for ever. 0 ends the rule.
    void set_min_read_rate(unsigned bytes_per_second) {
        min_rate_ = bytes_per_second;
        rate_start_ = std::chrono::steady_clock::now();
        rate_bytes_ = 0;
    }

    template <class MutableBuffers>
    size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        size_t n = 0;
        do {
            if (!wait(POLLIN, ec)) return 0;
            n = socket_.read_some(buffers, ec);
        } while (ec == boost::asio::error::would_block);
        if (n > 0) idle_ = false;  // a request has begun; shut-down lets it finish
        rate_bytes_ += n;
        return n;
    }
    template <class MutableBuffers>
    size_t read_some(const MutableBuffers& buffers) {
        boost::system::error_code ec;
        size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class ConstBuffers>
    size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
        // A socket left blocking would wait without limit for room.
        if (!non_blocking_ && !wait(POLLOUT, ec)) return 0;
        size_t n = socket_.write_some(buffers, ec);
        while (ec == boost::asio::error::would_block) {
            if (!wait(POLLOUT, ec)) return 0;
            n = socket_.write_some(buffers, ec);
        }
        return n;
    }
    template <class ConstBuffers>
    size_t write_some(const ConstBuffers& buffers) {
        boost::system::error_code ec;
        size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    // Waits in short slices so that shut-down is noticed while idle.
    bool wait(short events, boost::system::error_code& ec) {
        constexpr int slice_ms = 200;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
        if (deadline_ != std::chrono::steady_clock::time_point() && deadline_ < deadline)
            deadline = deadline_;
        if (min_rate_ != 0) {
            auto earned = std::chrono::milliseconds(timeout_ms_) +
                          std::chrono::milliseconds(rate_bytes_ * 1000 / min_rate_);
            if (rate_start_ + earned < deadline) deadline = rate_start_ + earned;
        }
        // Checked before waiting too: a client that sends a byte every few
        // milliseconds never lets a wait run out.
        for (;;) {
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline || (crowded_ && crowded_->load() && now >= crowded_deadline_)) {
                ec = boost::asio::error::timed_out;
                return false;
            }
            pollfd fd{socket_.native_handle(), events, 0};
            int ready = ::poll(&fd, 1, slice_ms);
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) {
                ec = boost::system::error_code(errno, boost::system::system_category());
                return false;
            }
            if (idle_ && stopping_ && stopping_->load()) {
                ec = boost::asio::error::operation_aborted;
                return false;
            }
        }
    }

    boost::asio::ip::tcp::socket& socket_;
    int timeout_ms_;
    const std::atomic<bool>* stopping_;
    bool non_blocking_ = false;
    bool idle_ = false;
    std::chrono::steady_clock::time_point deadline_;
    const std::atomic<bool>* crowded_ = nullptr;
    std::chrono::steady_clock::time_point crowded_deadline_;
    unsigned min_rate_ = 0;
    std::chrono::steady_clock::time_point rate_start_;
    unsigned long long rate_bytes_ = 0;
};
