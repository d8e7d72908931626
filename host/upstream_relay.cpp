#include "host/upstream_relay.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <cstring>
#include <limits>

#include "host/upstream.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::optional<tcp::socket> UpstreamPool::take() {
    while (!idle_.empty()) {
        tcp::socket socket = std::move(idle_.back());
        idle_.pop_back();
        // The application may have closed it meanwhile, or sent what no
        // request asked for: either way it is not used again.
        char byte;
        ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return socket;
        boost::system::error_code ignored;
        socket.close(ignored);
    }
    return std::nullopt;
}

void UpstreamPool::give(tcp::socket socket) {
    if (idle_.size() >= UPSTREAM_IDLE_PER_LOOP) {
        boost::system::error_code ignored;
        idle_.front().close(ignored);
        idle_.erase(idle_.begin());
    }
    idle_.push_back(std::move(socket));
}

UpstreamRelay::UpstreamRelay(asio::io_context& loop, UpstreamPool& pool, const Exchange& exchange,
                             UpstreamCall call, Client client)
    : loop_(loop),
      pool_(pool),
      exchange_(exchange),
      call_(std::move(call)),
      client_(std::move(client)),
      socket_(loop),
      resolver_(loop),
      timer_(loop),
      // A header block, then the application's body in reads of about a block.
      buffer_(exchange.options.header_limit + SEND_BLOCK_SIZE) {}

// Every step runs through here: memory that runs out ends this answer, never
// the loop.
template <class Handler>
void UpstreamRelay::guarded(Handler&& handler) {
    try {
        handler();
    } catch (const std::exception&) {
        exchange_.ends_connection = true;
        finish();
    }
}

void UpstreamRelay::start() {
    guarded([&] {
        request_head_ = upstream_request_head(exchange_, call_.method, call_.target, call_.body.size(), true);
        if (auto kept = pool_.take()) {
            socket_ = std::move(*kept);
            reused_ = true;
            return write_request();
        }
        connect();
    });
}

void UpstreamRelay::arm(int seconds) {
    timer_.expires_after(std::chrono::seconds(seconds));
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->done_) return;
        // The pending operation ends with operation_aborted and sees why.
        self->timed_out_ = true;
        boost::system::error_code ignored;
        self->resolver_.cancel();
        self->socket_.close(ignored);
    });
}

void UpstreamRelay::connect() {
    step_ = Step::connecting;
    reused_ = false;
    arm(std::min(UPSTREAM_CONNECT_SECONDS, exchange_.options.timeout_seconds));
    const HostOptions& options = exchange_.options;
    resolver_.async_resolve(
        options.upstream_host, options.upstream_port,
        [self = shared_from_this()](boost::system::error_code ec, tcp::resolver::results_type endpoints) {
            self->guarded([&] {
                if (ec || self->cancelled_) return self->fail(self->timed_out_);
                asio::async_connect(self->socket_, endpoints,
                                    [self](boost::system::error_code ec, const tcp::endpoint&) {
                                        self->guarded([&] { self->on_connected(ec); });
                                    });
            });
        });
}

void UpstreamRelay::on_connected(boost::system::error_code ec) {
    if (ec || cancelled_) return fail(timed_out_);
    socket_.set_option(tcp::no_delay(true), ec);
    write_request();
}

void UpstreamRelay::write_request() {
    step_ = Step::writing;
    arm(exchange_.options.timeout_seconds);
    std::array<asio::const_buffer, 2> request{asio::buffer(request_head_), asio::buffer(call_.body)};
    asio::async_write(socket_, request, [self = shared_from_this()](boost::system::error_code ec, size_t) {
        self->guarded([&] { self->on_written(ec); });
    });
}

void UpstreamRelay::on_written(boost::system::error_code ec) {
    if (cancelled_) return fail(false);
    if (ec) {
        // A kept-alive connection the application closed meanwhile: once
        // more on a new one.
        if (reused_ && !timed_out_) {
            socket_ = tcp::socket(loop_);
            return connect();
        }
        return fail(timed_out_);
    }
    read_head();
}

void UpstreamRelay::read_head() {
    step_ = Step::head;
    parser_.emplace();
    parser_->header_limit(exchange_.options.header_limit);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // streamed, not held
    if (call_.method == "HEAD") parser_->skip(true);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](boost::system::error_code ec, size_t) {
                                self->guarded([&] { self->on_head(ec); });
                            });
}

void UpstreamRelay::on_head(boost::system::error_code ec) {
    if (cancelled_) return fail(false);
    if (ec) {
        bool nothing_came = buffer_.size() == 0 && interim_answers_ == 0 && !parser_->got_some();
        if (reused_ && nothing_came && !timed_out_ &&
            (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset)) {
            buffer_.consume(buffer_.size());
            socket_ = tcp::socket(loop_);
            return connect();
        }
        return fail(timed_out_);
    }
    unsigned status = parser_->get().result_int();
    bool interim = status >= 100 && status < 200;
    if (!upstream_status_valid(status) || status == 101 || (interim && interim_answers_ == MAX_INTERIM_ANSWERS))
        return fail(false);
    if (interim) {
        ++interim_answers_;
        return read_head();
    }
    answer();
}

void UpstreamRelay::answer() {
    timer_.cancel();
    head_ = client_head(*parser_);
    if (call_.method == "HEAD") {
        // The length the upstream declares for the body it does not send.
        std::optional<unsigned long long> length = declared_length(*parser_);
        head_.content_length = length.value_or(0);
        head_.length_known = length.has_value();
        send_response(exchange_, head_, [](char*, size_t) { return 0L; }, false);
        return finish();
    }
    if (!has_body_fields(head_.status)) {
        // Whatever length a 304 names is that of a body it does not send.
        send_response(exchange_, head_, std::string(), true);
        return finish();
    }
    if (auto length = parser_->content_length()) {
        head_.content_length = *length;
        HeaderList headers;
        if (!run_send_response(exchange_, head_, headers) || !blocks_.start(exchange_, head_, headers, true))
            return finish();
        client_.flush();
        if (parser_->is_done()) return finish();  // an empty body
        return next_read();
    }
    step_ = Step::gathering;
    read_gathered();
}

// Chunked or close-delimited: a body up to UNKNOWN_LENGTH_GATHER is
// gathered, so that the client gets a Content-Length (which the filter raises
// when it adds its block); a longer one is passed on as it comes and ends
// with the connection.
void UpstreamRelay::read_gathered() {
    if (parser_->is_done()) {
        send_response(exchange_, head_, gathered_, true);
        return finish();
    }
    if (gathered_.size() >= UNKNOWN_LENGTH_GATHER) return stream_gathered();
    size_t had = gathered_.size();
    gathered_.resize(had + SEND_BLOCK_SIZE);
    parser_->get().body().data = gathered_.data() + had;
    parser_->get().body().size = SEND_BLOCK_SIZE;
    parser_->get().body().more = true;
    arm(exchange_.options.timeout_seconds);
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = shared_from_this(), had](boost::system::error_code ec, size_t) {
                              self->guarded([&] {
                                  size_t got = SEND_BLOCK_SIZE - self->parser_->get().body().size;
                                  self->gathered_.resize(had + got);
                                  self->on_gathered(ec);
                              });
                          });
}

void UpstreamRelay::on_gathered(boost::system::error_code ec) {
    if (ec == http::error::need_buffer) ec = {};
    if (cancelled_) return fail(false);
    if (ec) return fail(timed_out_);
    read_gathered();
}

// What was gathered goes out in blocks (the last one as long as it came),
// then the rest of the body as it arrives.
void UpstreamRelay::stream_gathered() {
    head_.length_known = false;
    HeaderList headers;
    if (!run_send_response(exchange_, head_, headers) || !blocks_.start(exchange_, head_, headers, true))
        return finish();
    for (size_t at = 0; at < gathered_.size(); at += SEND_BLOCK_SIZE) {
        size_t n = std::min(SEND_BLOCK_SIZE, gathered_.size() - at);
        std::memcpy(blocks_.space(), gathered_.data() + at, n);
        if (!blocks_.send(exchange_, n)) return finish();
    }
    std::string().swap(gathered_);
    client_.flush();
    next_read();
}

void UpstreamRelay::next_read() {
    if (client_.waiting() > RELAY_OUTPUT_LIMIT) {
        // The client is behind: no read, and no time limit on the
        // application, until it has taken what waits (the connection's own
        // write limit runs meanwhile).
        step_ = Step::paused;
        timer_.cancel();
        return;
    }
    read_body();
}

void UpstreamRelay::resume() {
    if (step_ != Step::paused || done_) return;
    guarded([&] {
        if (cancelled_) return fail(false);
        next_read();
    });
}

void UpstreamRelay::read_body() {
    step_ = Step::body;
    parser_->get().body().data = blocks_.space() + block_used_;
    parser_->get().body().size = SEND_BLOCK_SIZE - block_used_;
    parser_->get().body().more = true;
    arm(exchange_.options.timeout_seconds);
    http::async_read_some(socket_, buffer_, *parser_, [self = shared_from_this()](boost::system::error_code ec, size_t) {
        self->guarded([&] {
            self->block_used_ = SEND_BLOCK_SIZE - self->parser_->get().body().size;
            self->on_body(ec);
        });
    });
}

void UpstreamRelay::on_body(boost::system::error_code ec) {
    if (ec == http::error::need_buffer) ec = {};
    if (cancelled_) return fail(false);
    if (ec) {
        // The application failed mid-answer: the client has part of it and
        // must not wait for the rest on this connection.
        exchange_.ends_connection = true;
        return finish();
    }
    bool done = parser_->is_done();
    if (block_used_ == SEND_BLOCK_SIZE || (done && block_used_ != 0)) {
        size_t n = block_used_;
        block_used_ = 0;
        if (!blocks_.send(exchange_, n)) return finish();
        client_.flush();
    }
    if (done) {
        blocks_.finish(exchange_);
        return finish();
    }
    next_read();
}

void UpstreamRelay::fail(bool timed_out) {
    // Nothing has reached the client yet: it is told what went wrong.
    if (!exchange_.bytes_sent && !cancelled_) send_error_page(exchange_, timed_out ? 504 : 502);
    exchange_.ends_connection = exchange_.ends_connection || exchange_.bytes_sent;
    socket_ = tcp::socket(loop_);
    finish();
}

void UpstreamRelay::cancel() {
    if (done_ || cancelled_) return;
    cancelled_ = true;
    boost::system::error_code ignored;
    resolver_.cancel();
    socket_.close(ignored);
    timer_.cancel();
    // A paused relay has no operation to end: it reports at once.
    if (step_ == Step::paused)
        asio::post(loop_, [self = shared_from_this()] { self->finish(); });
}

void UpstreamRelay::finish() {
    if (done_) return;
    done_ = true;
    step_ = Step::over;
    timer_.cancel();
    // A connection whose answer was read whole, with nothing after it, is
    // kept for the next request.
    if (!cancelled_ && !timed_out_ && parser_ && parser_->is_done() && parser_->keep_alive() &&
        buffer_.size() == 0 && socket_.is_open())
        pool_.give(std::move(socket_));
    client_.flush();
    client_.done(exchange_);
}
