#include "host/connection.h"

#include "host/host_limits.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "host/access_log.h"
#include "host/body_pump.h"
#include "host/connection_body.h"
#include "host/connection_output.h"
#include "host/connection_request.h"
#include "host/extension_call.h"
#include "host/https_redirect.h"
#include "host/metrics.h"
#include "host/request_target.h"
#include "host/static_site.h"
#include "host/worker_pool.h"
#include "module_host/filter_session.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

template <class Socket>
ConnectionInfo describe(Socket& socket) {
    ConnectionInfo info;
    boost::system::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (!ec) {
        info.remote_addr = remote.address().to_string();
        info.remote_port = std::to_string(remote.port());
    }
    auto local = socket.local_endpoint(ec);
    if (!ec) {
        info.local_addr = local.address().to_string();
        info.local_port = std::to_string(local.port());
    }
    return info;
}

// The client went away, or its TLS records cannot be read: there is no one
// to answer.
bool is_quiet_end(const boost::system::error_code& ec) {
    return ec == http::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::error::timed_out || ec == asio::error::operation_aborted ||
           ec == asio::error::connection_reset || ec == asio::error::bad_descriptor ||
           ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated;
}

// The client left before its handshake was done (a TCP health check or a
// port scan, mostly).
bool is_client_gone(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::ssl::error::stream_truncated || ec == asio::error::broken_pipe;
}

template <class Stream>
constexpr bool is_tls = std::is_same_v<Stream, TlsStream>;

// Writes go on until the whole response has left or the socket fails. Asio's
// own rule stops each write call at 64 KB, which sends a page just over that
// in two calls, waking the client twice.
std::size_t until_all_written(const boost::system::error_code& ec, std::size_t) {
    return ec ? 0 : std::size_t{1} << 30;
}

// The request as the modules see it, or the status that refuses it before
// any module does (0: none).
// `fields`: how many header fields the message has.
unsigned fill_request(const http::request_parser<RequestBody>& parser, size_t fields, RequestState& request) {
    const auto& message = parser.get();
    request.method = std::string(message.method_string());
    request.version = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    request.headers.clear();
    request.headers.reserve(fields);
    for (const auto& field : message)
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body.clear();
    request.physical_path.clear();
    auto encoding = header_value(request.headers, "Transfer-Encoding");
    if (unsigned refusal = transfer_encoding_refusal(encoding, parser.chunked())) return refusal;
    if (unsigned refusal = host_field_refusal(request.headers, message.version() >= 11)) return refusal;
    return canonical_target(std::string_view(message.target().data(), message.target().size()),
                            request.target);
}

// Every time limit of a connection, kept by one timer (see arm).
struct Deadlines {
    Clock::time_point phase_start;  // when the current phase began
    Clock::time_point at;  // the next limit; none while unset
    Clock::time_point timer_at;  // when the timer fires, while it waits
    bool timer_waiting = false;
    Clock::time_point head;  // the whole head must have come by then
    bool head_started = false;  // part of a head was there at the last check
    std::chrono::seconds window{BODY_RATE_WINDOW_SECONDS};  // of the body's rate check
    unsigned long long window_bytes = 0;  // body bytes in the current window
};

template <class Stream>
class Connection final : public ConnectionBase, public std::enable_shared_from_this<Connection<Stream>> {
public:
    Connection(Stream stream, ServerState& server, EventLoop& loop, bool redirect_https, NamedClient client)
        : redirect_https_(redirect_https),
          named_client_(std::move(client)),
          stream_(std::move(stream)),
          server_(server),
          options_(*server.options),
          loop_(loop),
          timer_(loop.context),
          buffer_(read_buffer_limit(options_)) {}

    void start() {
        guarded([&] {
            loop_.connections.push_front(this);
            place = loop_.connections.begin();
            listed_ = true;
            info_ = describe(beast::get_lowest_layer(stream_));
            if (!named_client_.address.empty()) {
                info_.remote_addr = named_client_.address;
                info_.remote_port = named_client_.port;
            }
            info_.secure = is_tls<Stream>;
            filter_session_open(filter_, *server_.modules, info_);
            if (!address_slot_.take(server_.address_connections, *server_.client_rules, info_.remote_addr)) {
                close_now();
                return maybe_finish();
            }
            if constexpr (!is_tls<Stream>) {
                // The loop writes to the socket itself (see write_plain).
                boost::system::error_code ignored;
                stream_.native_non_blocking(true, ignored);
                output_.set_takes_files(true);
            }
            std::weak_ptr<Connection> weak = this->shared_from_this();
            asio::any_io_executor executor = loop_.context.get_executor();
            output_.set_wake([weak, executor] {
                asio::post(executor, [weak] {
                    if (auto self = weak.lock()) self->guarded([&] { self->flush(); });
                });
            });
            if constexpr (is_tls<Stream>)
                handshake();
            else
                read_head();
        });
    }

    void sweep(Clock::time_point now, const ServerState& server) override {
        if (closing()) return;
        if (server.grace_over.load()) {
            close_now();
            return;
        }
        if (phase_ != Phase::head) return;
        if (server.stopping.load() && !server.handing_over.load() && !head_begun()) {
            close_now();
            return;
        }
        if (server.crowded.load() && now - deadlines_.phase_start >= std::chrono::seconds(CROWDED_HEAD_SECONDS)) {
            metrics_connection_shed(ConnectionShed::crowded);
            close_now();
        }
    }

    bool waiting_for_head(Clock::time_point& since, bool& begun) const override {
        if (closing() || phase_ != Phase::head) return false;
        since = deadlines_.phase_start;
        begun = head_begun();
        return true;
    }

    void evict() override { close_now(); }

private:
    enum class Phase { head, body, handling, writing };
    // Who serves the request being handled: nobody, the loop itself, a
    // worker, or the upstream relay (on the loop, until it reports done).
    enum class Handler { none, loop, worker, relay, pump };
    // open; closing: the socket is closed and operations still under way
    // end; finished: every one has, and the connection is uncounted.
    enum class Life { open, closing, finished };
    bool closing() const { return life_ != Life::open; }

    // Some of the next request has come: the parser has taken part of its
    // head, or bytes wait in the buffer.
    bool head_begun() const { return buffer_.size() != 0 || (current_ && current_->parser && current_->parser->got_some()); }

    void set_waiting(bool waiting) {
        if (waiting == waiting_) return;
        waiting_ = waiting;
        loop_.waiting.fetch_add(waiting ? 1 : -1, std::memory_order_relaxed);
    }

    // ---- reading ---------------------------------------------------------

    // The handshake is the first part of waiting for a request: the crowded
    // and stopping rules treat it so, and a client may take no longer than
    // HANDSHAKE_SECONDS over it. A failed handshake ends the connection
    // without an answer, since none could be read (plain HTTP excepted).
    void handshake() {
        phase_ = Phase::head;
        deadlines_.phase_start = Clock::now();
        // One deadline, with no head checks before it.
        deadlines_.head = deadlines_.phase_start + std::chrono::seconds(std::min(HANDSHAKE_SECONDS, options_.timeout_seconds));
        arm(deadlines_.head);
        stream_.async_handshake(asio::ssl::stream_base::server,
                                [self = this->shared_from_this()](boost::system::error_code ec) {
                                    self->guarded([&] { self->on_handshake(ec); });
                                });
        reading_ = true;
        set_waiting(true);
    }

    void on_handshake(boost::system::error_code ec) {
        reading_ = false;
        set_waiting(false);
        if (!closing() && ec.category() == asio::error::get_ssl_category() &&
            ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_HTTP_REQUEST) {
            metrics_tls_handshake_failed(TlsFailure::plain_http);
            return answer_plain_http();
        }
        if (closing() || ec) {
            metrics_tls_handshake_failed(closing() ? TlsFailure::ended
                                         : is_client_gone(ec) ? TlsFailure::closed
                                                              : TlsFailure::error);
            close_now();
            return maybe_finish();
        }
        read_head();
    }

    // Plain HTTP came to the https address: one plain answer that says so
    // (within what is left of the handshake's time), then the connection ends.
    void answer_plain_http() {
        static const char response[] =
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 50\r\n"
            "Connection: close\r\n\r\nThis address speaks https: ask for https:// URLs.\n";
        writing_ = true;
        asio::async_write(beast::get_lowest_layer(stream_), asio::buffer(response, sizeof response - 1),
                          [self = this->shared_from_this()](boost::system::error_code, size_t) {
                              self->writing_ = false;
                              self->close_now();
                              self->maybe_finish();
                          });
    }

    void read_head() {
        phase_ = Phase::head;
        deadlines_.phase_start = Clock::now();
        if (server_.stopping.load() && !server_.handing_over.load() && buffer_.size() == 0) {
            close_now();
            maybe_finish();
            return;
        }
        output_.release_memory();
        give_back_buffer(sending_.bytes);
        sending_.file = FileRange();
        deadlines_.head = deadlines_.phase_start + std::chrono::seconds(options_.timeout_seconds);
        deadlines_.head_started = false;
        arm(std::min(deadlines_.head, deadlines_.phase_start + head_check()));
        set_waiting(true);
        if (buffer_.size() == 0) {
            release_idle_memory();
            if constexpr (!is_tls<Stream>) {
                // Nothing of the next request has come: the connection waits
                // for the socket to have bytes before it takes a parser and
                // a read buffer. (A TLS stream may hold decrypted bytes the
                // socket no longer shows, so it reads at once.)
                beast::get_lowest_layer(stream_).async_wait(
                    tcp::socket::wait_read, [self = this->shared_from_this()](boost::system::error_code ec) {
                        self->guarded([&] { self->on_readable(ec); });
                    });
                reading_ = true;
                return;
            }
        }
        start_head_read();
    }

    void on_readable(boost::system::error_code ec) {
        reading_ = false;
        if (closing() || ec) {
            set_waiting(false);
            close_now();
            return maybe_finish();
        }
        start_head_read();
    }

    void start_head_read() {
        if (!current_) current_ = std::make_unique<ServedRequest>();
        current_->parser.emplace();
        current_->parser->header_limit(options_.header_limit);
        current_->parser->body_limit(options_.body_limit);
        http::async_read_header(stream_, buffer_, *current_->parser,
                                [self = this->shared_from_this()](boost::system::error_code ec, size_t n) {
                                    self->guarded([&] { self->on_head(ec, n); });
                                });
        reading_ = true;
    }

    // What a connection between requests does not need: the parser, the read
    // buffer (empty here), the last request's fields and the filter's
    // AllocMem blocks. Thousands of idle keep-alive connections hold none of
    // it; the next request takes it afresh.
    void release_idle_memory() {
        current_.reset();
        buffer_.shrink_to_fit();
        filter_arena_release(filter_);
    }

    std::chrono::seconds head_check() const {
        return std::chrono::seconds(std::min(HEAD_CHECK_SECONDS, options_.timeout_seconds));
    }

    void on_head(boost::system::error_code ec, size_t n) {
        // A head that cannot be read leaves its bytes in the buffer.
        metrics_bytes_in(ec ? buffer_.size() : n);
        reading_ = false;
        set_waiting(false);
        if (closing()) return maybe_finish();
        if (ec) {
            // A request that cannot be read is answered without the filter:
            // the web server does the same before any module sees it.
            if (ec == http::error::header_limit) return refuse(431);
            if (ec == http::error::body_limit) return refuse(413);
            if (ec == boost::system::errc::not_enough_memory) return refuse(503);
            if (!is_quiet_end(ec)) return refuse(400);
            close_now();
            return maybe_finish();
        }
        size_t fields = 0;
        for (auto it = current_->parser->get().begin(); it != current_->parser->get().end(); ++it) ++fields;
        if (fields > options_.header_count_limit) return refuse(431);
        if (unsigned refusal = fill_request(*current_->parser, fields, current_->state)) return refuse(refusal);
        if (redirect_https_) return redirect_to_https();
        begin_request();
    }

    void begin_request() {
        filter_.request = &current_->state;
        filter_arena_reset(filter_);
        current_->open = true;
        current_->close_after = !current_->parser->get().keep_alive() || server_.stopping.load();
        metrics_request_begin(meter_);
        const std::string asked = current_->state.target;

        DWORD status = notify_preproc_headers(filter_);
        current_->outcome = current_->state.target == asked ? RequestOutcome::served : RequestOutcome::rewritten;
        current_->status = 0;
        if (ends_request(status)) {
            current_->outcome = RequestOutcome::ended;
            request_over();
            end_request();
            close_now();
            return maybe_finish();
        }
        if (current_->parser->is_done()) return dispatch();

        // The body's memory is charged to the budget as it arrives, the
        // first step before any of it is read.
        unsigned long long announced = current_->parser->content_length().value_or(0);
        if (announced > options_.body_limit) return refuse_request(413);
        body_hold_.address = request_client_key(*server_.client_rules, info_.remote_addr, current_->state.headers);
        if (hold_body_bytes(server_.body_budget, body_hold_, 1, announced) != BodyBudget::Refusal::none)
            return refuse_request(503);

        auto expect = header_value(current_->state.headers, "Expect");
        if (expect && iequals(*expect, "100-continue")) {
            static const char continue_line[] = "HTTP/1.1 100 Continue\r\n\r\n";
            output_.write(continue_line, sizeof continue_line - 1);
            flush();
        }
        phase_ = Phase::body;
        deadlines_.window_bytes = 0;
        deadlines_.window = std::chrono::seconds(std::min(BODY_RATE_WINDOW_SECONDS, options_.timeout_seconds));
        deadlines_.phase_start = Clock::now();
        arm(deadlines_.phase_start + deadlines_.window);
        read_body();
    }

    void read_body() {
        http::async_read_some(stream_, buffer_, *current_->parser,
                              [self = this->shared_from_this()](boost::system::error_code ec, size_t n) {
                                  self->guarded([&] { self->on_body(ec, n); });
                              });
        reading_ = true;
    }

    void on_body(boost::system::error_code ec, size_t n) {
        reading_ = false;
        metrics_bytes_in(n);
        if (closing()) return maybe_finish();
        deadlines_.window_bytes += n;
        if (ec) {
            if (ec == http::error::body_limit) return refuse_request(413);
            if (ec == boost::system::errc::not_enough_memory) return refuse_request(503);
            if (!is_quiet_end(ec)) return refuse_request(400);
            end_request();
            close_now();
            return maybe_finish();
        }
        if (hold_body_bytes(server_.body_budget, body_hold_, current_->parser->get().body().size(),
                            current_->parser->content_length().value_or(0)) != BodyBudget::Refusal::none)
            return refuse_request(503);
        if (current_->parser->is_done()) return dispatch();
        read_body();
    }

    // ---- serving ---------------------------------------------------------

    void dispatch() {
        disarm();
        current_->state.body = std::move(current_->parser->get().body());
        phase_ = Phase::handling;
        premap();
        current_->route = choose_body_route(server_.modules, server_.blocking, target_path(current_->state.target),
                                   !is_tls<Stream>, mapped_file());
        // A controlled download from the upstream is read on a worker whose
        // writes wait for the client; a site file's body is pumped instead.
        const bool site = options_.upstream_host.empty();
        worker_waits_ = current_->route.on_worker && !site;
        output_.begin(worker_waits_, std::chrono::seconds(options_.timeout_seconds));
        if (current_->route.on_worker) {
            handler_ = Handler::worker;
            // The worker is given the request's work and nothing else of the
            // connection; `self` only keeps the connection alive until the
            // loop takes the request back.
            bool taken = server_.pool->submit(
                [work = work(), site, waits = worker_waits_, &context = loop_.context,
                 self = this->shared_from_this()] {
                    bool pumping = serve_on_worker(work, site, waits);
                    asio::post(context, [self, pumping] {
                        self->guarded([&] {
                            if (pumping)
                                self->start_pump(request_exchange(self->work()), true);
                            else
                                self->on_handled();
                        });
                    });
                },
                info_.remote_addr);
            if (taken) return;
            // Every worker is busy and the queue is full, or this client's
            // address holds its share of the workers: answered at once.
            handler_ = Handler::none;
            return refuse_request(503);
        }
        handler_ = Handler::loop;
        Exchange exchange = request_exchange(work());
        exchange.upstream_call = &current_->upstream_call;
        if (current_->route.pumped) exchange.pending_body = &current_->pending_body;
        serve_request(work(), exchange);
        if (current_->upstream_call.pending) return start_relay(exchange);
        if (current_->pending_body.pending) return start_pump(exchange, false);
        end_request();
        // The answer is written after the other requests that this turn of
        // the loop found ready have been handled, not at once: the answers
        // of one turn then reach their clients together, and a client
        // process waiting on many connections is woken once for them
        // instead of once per answer (each wake-up of an idle client costs
        // this process an interrupt to another core).
        if (loop_.deferred_answers >= DEFERRED_ANSWERS_MAX) return on_handled();
        ++loop_.deferred_answers;
        asio::post(loop_.context, [self = this->shared_from_this()] {
            --self->loop_.deferred_answers;
            self->guarded([&] { self->on_handled(); });
        });
    }

    // A GET of the site folder is mapped here, once: the choice below needs
    // the file, and URL_MAP takes the same mapping.
    void premap() {
        current_->mapped_path.clear();
        current_->mapped = SiteMapping();
        if (current_->state.method != "GET" || !options_.upstream_host.empty()) return;
        current_->mapped_path = target_path(current_->state.target);
        current_->mapped = map_url_to_site(server_.site.root, current_->mapped_path);
    }

    // The site file premap found, if any.
    const SiteFile* mapped_file() const {
        return !current_->mapped_path.empty() && current_->mapped.status == 200 ? current_->mapped.file.get() : nullptr;
    }

    // What the request's handler may touch.
    RequestWork work() { return RequestWork{*current_, filter_, output_, server_}; }

    // The upstream call the request's module calls left is made on the loop;
    // the request ends when the relay reports its answer over.
    void start_relay(const Exchange& exchange) {
        UpstreamCall call = std::move(current_->upstream_call);
        current_->upstream_call = UpstreamCall();
        // While the application answers, the server variables describe the
        // request it was sent (the extension's child request, when it made one).
        current_->parent_method = current_->state.method;
        current_->parent_target = current_->state.target;
        current_->state.method = call.method;
        current_->state.target = call.target;
        UpstreamRelay::Client client;
        auto self = this->shared_from_this();
        client.waiting = [this] { return output_.waiting(); };
        client.flush = [this] { guarded([&] { flush(); }); };
        client.done = [self](const Exchange& done) { self->guarded([&] { self->on_relay_done(done); }); };
        handler_ = Handler::relay;
        relay_ = std::make_shared<UpstreamRelay>(loop_.context, loop_.upstreams, exchange, std::move(call),
                                                 std::move(client));
        auto relay = relay_;
        relay->start();
    }

    // The body the request's module calls left is sent a block at a time:
    // on a worker per block for a controlled download, else on the loop.
    void start_pump(const Exchange& exchange, bool on_workers) {
        handler_ = Handler::pump;
        BodyPump::Client client;
        auto self = this->shared_from_this();
        client.waiting = [this] { return output_.waiting(); };
        client.flush = [this] { guarded([&] { flush(); }); };
        client.done = [self](const Exchange& done) { self->guarded([&] { self->on_pump_done(done); }); };
        pump_ = std::make_shared<BodyPump>(loop_.context, on_workers ? server_.pool : nullptr, info_.remote_addr,
                                           exchange, std::move(current_->pending_body), std::move(client));
        current_->pending_body = PendingBody();
        auto pump = pump_;
        if (closing())
            pump->cancel();
        else
            pump->resume();
    }

    void on_pump_done(const Exchange& exchange) {
        take_outcome(work(), exchange);
        pump_.reset();
        end_request();
        on_handled();
    }

    void on_relay_done(const Exchange& exchange) {
        current_->state.method.swap(current_->parent_method);
        current_->state.target.swap(current_->parent_target);
        take_outcome(work(), exchange);
        relay_.reset();
        end_request();
        on_handled();
    }

    // END_OF_REQUEST; the request's memory is given back by
    // release_request_memory once its answer is written.
    void end_request() {
        if (current_) ::end_request(work());
    }

    void on_handled() {
        handler_ = Handler::none;
        release_request_memory();
        if (closing()) return maybe_finish();
        phase_ = Phase::writing;
        flush();
    }

    void release_request_memory() {
        release_body_hold(server_.body_budget, body_hold_);
        if (!current_) return;
        std::string().swap(current_->state.body);
        // An idle connection keeps no file open and no path.
        current_->mapped = SiteMapping();
        std::string().swap(current_->mapped_path);
    }

    // A plain address that only redirects: the modules see the request when
    // it comes again over https. A body that was announced is not read, so
    // the connection ends after the answer.
    void redirect_to_https() {
        disarm();
        const auto& message = current_->parser->get();
        auto location = https_location(header_value(current_->state.headers, "Host"), info_.local_addr,
                                       server_.https_port,
                                       std::string_view(message.target().data(), message.target().size()));
        if (!location) return refuse(400);
        metrics_request_begin(meter_);
        current_->outcome = RequestOutcome::served;
        current_->status = https_redirect_status(current_->state.method);
        current_->close_after = !message.keep_alive() || !current_->parser->is_done() || server_.stopping.load();
        std::string response = https_redirect_response(current_->state.method, *location, current_->close_after);
        output_.write(response.data(), response.size());
        phase_ = Phase::writing;
        flush();
    }

    // An answer of the host's own before the filter saw the request.
    void refuse(unsigned status) {
        if (!meter_.open) metrics_request_begin(meter_);
        current_->outcome = RequestOutcome::refused;
        current_->status = status;
        disarm();
        send_plain_error(output_, status);
        current_->close_after = true;
        phase_ = Phase::writing;
        flush();
    }

    // The same once PREPROC_HEADERS has run.
    void refuse_request(unsigned status) {
        end_request();
        release_request_memory();
        refuse(status);
    }

    // ---- writing ---------------------------------------------------------

    void flush() {
        if (writing_ || closing()) return;
        if (relay_ && output_.waiting() <= RELAY_OUTPUT_LIMIT) {
            // Posted: the relay may be the caller.
            asio::post(loop_.context, [relay = relay_] { relay->resume(); });
        }
        if (pump_ && output_.waiting() <= PUMP_OUTPUT_LIMIT)
            asio::post(loop_.context, [pump = pump_] { pump->resume(); });
        if (!output_.take(sending_)) {
            if (phase_ == Phase::writing) after_response();
            return;
        }
        renew_write_limit();
        if constexpr (!is_tls<Stream>) {
            sent_bytes_ = 0;
            sent_file_ = 0;
            return write_plain();
        }
        asio::async_write(stream_, asio::buffer(sending_.bytes), until_all_written,
                          [self = this->shared_from_this()](boost::system::error_code ec, size_t n) {
                              metrics_bytes_out(n);
                              self->response_bytes_ += n;
                              self->guarded([&] { self->on_written(ec); });
                          });
        writing_ = true;
    }

    void on_written(boost::system::error_code ec) {
        writing_ = false;
        output_.written();
        if (ec) output_.fail();
        if (closing() || ec) {
            close_now();
            return maybe_finish();
        }
        flush();
    }

    // A plain connection writes the piece itself: its bytes with send (held
    // back by MSG_MORE when a file stretch follows, so that both leave in
    // the same segments), then the stretch with sendfile from the open file.
    // When the socket is full it waits until it drains; after
    // PLAIN_WRITE_TURN bytes it lets the loop's other connections run.
    void write_plain() {
        int fd = beast::get_lowest_layer(stream_).native_handle();
        size_t turn = 0;
        while (turn < PLAIN_WRITE_TURN) {
            long n = 0;
            if (sent_bytes_ < sending_.bytes.size()) {
                int flags = MSG_NOSIGNAL | (sending_.file.length ? MSG_MORE : 0);
                n = ::send(fd, sending_.bytes.data() + sent_bytes_, sending_.bytes.size() - sent_bytes_, flags);
                if (n > 0) sent_bytes_ += static_cast<size_t>(n);
            } else if (sent_file_ < sending_.file.length) {
                off_t offset = static_cast<off_t>(sending_.file.offset + sent_file_);
                size_t wanted = static_cast<size_t>(
                    std::min<unsigned long long>(sending_.file.length - sent_file_, PLAIN_WRITE_TURN - turn));
                n = ::sendfile(fd, sending_.file.fd, &offset, wanted);
                // The file ended before the length announced for it (it was
                // cut short meanwhile): the client must not wait for the rest.
                if (n == 0) return on_written(asio::error::eof);
                if (n > 0) sent_file_ += static_cast<unsigned long long>(n);
            } else {
                sending_.file = FileRange();
                return on_written({});
            }
            if (n > 0) {
                turn += static_cast<size_t>(n);
                metrics_bytes_out(static_cast<unsigned long long>(n));
                response_bytes_ += static_cast<unsigned long long>(n);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return on_written(boost::system::error_code(errno, boost::system::system_category()));
            // The socket is full: on when it has room again, with the time
            // limit counted from the last progress.
            if (turn) renew_write_limit();
            writing_ = true;
            beast::get_lowest_layer(stream_).async_wait(
                tcp::socket::wait_write, [self = this->shared_from_this()](boost::system::error_code ec) {
                    self->guarded([&] { self->on_writable(ec); });
                });
            return;
        }
        renew_write_limit();
        writing_ = true;
        asio::post(loop_.context, [self = this->shared_from_this()] {
            self->guarded([&] { self->on_writable({}); });
        });
    }

    // A response being written gets --timeout from its last progress (the
    // head's limits stay while the connection waits for a request).
    void renew_write_limit() {
        if (phase_ == Phase::writing || phase_ == Phase::handling)
            arm(Clock::now() + std::chrono::seconds(options_.timeout_seconds));
    }

    void on_writable(boost::system::error_code ec) {
        writing_ = false;
        if (closing() || ec) {
            output_.written();
            output_.fail();
            close_now();
            return maybe_finish();
        }
        write_plain();
    }

    // The request is over (answered, ended, or its answer cut short):
    // counted once, and logged.
    void request_over() {
        if (!meter_.open || !current_) {
            response_bytes_ = 0;
            return;
        }
        if (access_log_on())
            access_log_write({info_.remote_addr, current_ && current_->parser ? &current_->parser->get() : nullptr, current_->status, current_->outcome,
                              response_bytes_, meter_.start});
        metrics_request_end(meter_, current_->outcome, current_->status);
        response_bytes_ = 0;
    }

    void after_response() {
        request_over();
        disarm();
        if (current_->close_after || output_.failed()) {
            if constexpr (is_tls<Stream>) {
                if (!output_.failed()) return close_tls();
            }
            boost::system::error_code ignored;
            beast::get_lowest_layer(stream_).shutdown(tcp::socket::shutdown_send, ignored);
            close_now();
            return maybe_finish();
        }
        read_head();
    }

    // TLS ends with close_notify, so that the client can tell a whole
    // response from one cut short; the client's own close_notify is waited
    // for TLS_CLOSE_SECONDS at most.
    void close_tls() {
        arm(Clock::now() + std::chrono::seconds(TLS_CLOSE_SECONDS));
        stream_.async_shutdown([self = this->shared_from_this()](boost::system::error_code) {
            self->guarded([&] {
                self->writing_ = false;
                self->close_now();
                self->maybe_finish();
            });
        });
        writing_ = true;
    }

    // ---- time limits -----------------------------------------------------

    // One timer serves every limit: the deadline moves freely, and the timer
    // is set again only when the new deadline comes before its expiry.
    void arm(Clock::time_point deadline) {
        deadlines_.at = deadline;
        if (deadlines_.timer_waiting && deadlines_.timer_at <= deadline) return;
        deadlines_.timer_at = deadline;
        deadlines_.timer_waiting = true;
        timer_.expires_at(deadline);
        timer_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
            if (ec == asio::error::operation_aborted) return;  // set again, or closing
            self->on_timer();
        });
    }
    void disarm() { deadlines_.at = Clock::time_point(); }

    void on_timer() {
        deadlines_.timer_waiting = false;
        if (closing() || deadlines_.at == Clock::time_point()) return;
        auto now = Clock::now();
        if (now < deadlines_.at) return arm(deadlines_.at);
        if (phase_ == Phase::head && now < deadlines_.head) {
            // A head that had begun at the last check and is still not whole
            // is too slow; a connection that has sent nothing may wait on.
            if (head_begun()) {
                if (deadlines_.head_started) return close_now();
                deadlines_.head_started = true;
            }
            return arm(std::min(deadlines_.head, now + head_check()));
        }
        if (phase_ == Phase::body) {
            // A window ended: it must have brought enough of the body.
            auto seconds = static_cast<unsigned long long>(deadlines_.window.count());
            if (deadlines_.window_bytes >= MIN_BODY_BYTES_PER_SECOND * seconds) {
                deadlines_.window_bytes = 0;
                return arm(now + deadlines_.window);
            }
        }
        close_now();
    }

    // ---- ending ----------------------------------------------------------

    // Runs a step of the connection; memory that runs out in it ends this
    // connection, never the server.
    template <class Step>
    void guarded(Step&& step) {
        try {
            step();
        } catch (const std::exception&) {
            // A relay or a pump reports its end itself once cancelled.
            if (handler_ == Handler::loop) handler_ = Handler::none;
            if (handler_ != Handler::pump) end_request();
            close_now();
            maybe_finish();
        }
    }

    void close_now() {
        if (closing()) return;
        life_ = Life::closing;
        output_.fail();
        if (relay_) relay_->cancel();
        if (pump_) pump_->cancel();
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream_).close(ignored);
        timer_.cancel();
    }

    void maybe_finish() {
        if (!closing()) close_now();
        if (life_ == Life::finished || reading_ || writing_ || handler_ != Handler::none) return;
        life_ = Life::finished;
        request_over();  // a response cut short
        end_request();
        release_request_memory();
        filter_session_close(filter_);
        set_waiting(false);
        address_slot_.give_back();
        if (listed_) {
            loop_.connections.erase(place);
            listed_ = false;
        }
        server_.connections.fetch_sub(1);
    }

    const bool redirect_https_;
    const NamedClient named_client_;
    Stream stream_;
    ServerState& server_;
    const HostOptions& options_;
    EventLoop& loop_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    ConnectionInfo info_;
    FilterSession filter_;
    OutputChannel output_;
    std::unique_ptr<ServedRequest> current_;  // from a head's first bytes to its answer's end
    std::shared_ptr<UpstreamRelay> relay_;  // the upstream call being made
    std::shared_ptr<BodyPump> pump_;  // sending the request's pending_body
    bool worker_waits_ = false;  // the worker's writes wait for the client (an upstream download)
    OutputPiece sending_;  // being written
    size_t sent_bytes_ = 0;  // of sending_.bytes, on a plain connection
    unsigned long long sent_file_ = 0;  // of sending_.file
    RequestMeter meter_;
    unsigned long long response_bytes_ = 0;  // sent for the request being served

    Phase phase_ = Phase::head;
    Deadlines deadlines_;
    BodyHold body_hold_;  // of the request body being read or served
    AddressSlot address_slot_;  // the connection's place among its address's
    bool listed_ = false;
    bool waiting_ = false;
    bool reading_ = false;
    bool writing_ = false;
    Handler handler_ = Handler::none;
    Life life_ = Life::open;
};

}  // namespace

template <class Stream>
void start_connection(Stream stream, ServerState& server, EventLoop& loop, bool redirect_https, NamedClient client) {
    std::make_shared<Connection<Stream>>(std::move(stream), server, loop, redirect_https, std::move(client))->start();
}

template void start_connection<tcp::socket>(tcp::socket, ServerState&, EventLoop&, bool, NamedClient);
template void start_connection<TlsStream>(TlsStream, ServerState&, EventLoop&, bool, NamedClient);
