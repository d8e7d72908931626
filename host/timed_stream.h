// A TCP socket with a time limit on every read and write, usable as a
// synchronous stream by Asio and Beast: the upstream back end of a request
// that runs on a worker thread (a controlled download) talks to the upstream
// server through it. poll() adds the limit that blocking calls lack. The
// socket is switched to non-blocking so that a write goes straight out when
// the send buffer has room (the usual case) and polls only when it is full.
#pragma once
#include <poll.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>

class TimedStream {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;

    TimedStream(boost::asio::ip::tcp::socket& socket, int timeout_ms) : socket_(socket), timeout_ms_(timeout_ms) {
        boost::system::error_code ec;
        socket_.non_blocking(true, ec);
        non_blocking_ = !ec;
    }

    executor_type get_executor() { return socket_.get_executor(); }

    template <class MutableBuffers>
    size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        size_t n = 0;
        do {
            if (!wait(POLLIN, ec)) return 0;
            n = socket_.read_some(buffers, ec);
        } while (ec == boost::asio::error::would_block);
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
    // Waits until the socket is ready for `events`, at most the time limit.
    bool wait(short events, boost::system::error_code& ec) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ec = boost::asio::error::timed_out;
                return false;
            }
            pollfd fd{socket_.native_handle(), events, 0};
            int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) {
                ec = boost::system::error_code(errno, boost::system::system_category());
                return false;
            }
        }
    }

    boost::asio::ip::tcp::socket& socket_;
    int timeout_ms_;
    bool non_blocking_ = false;
};
