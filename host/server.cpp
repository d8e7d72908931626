#include "host/server.h"

#include <signal.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "host/filter_settings.h"
#include "host/metrics.h"
#include "host/service_notify.h"
#include "host/worker_pool.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// How often each loop looks for connections to end (crowded or stopping).
constexpr auto TICK = std::chrono::milliseconds(250);

// Requests waiting for a worker beyond one per worker are refused with 503
// at once rather than held while every worker is busy.
constexpr size_t QUEUED_PER_WORKER = 1;

}  // namespace

int event_loop_count(const HostOptions& options) {
    if (options.io_threads > 0) return options.io_threads;
    unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(cores);
}

Server::Server(const HostOptions& options, int descriptor_room)
    : options_(options), connection_room_(std::min(options.max_connections, descriptor_room)) {
    state_.options = &options_;
    int loops = event_loop_count(options);
    for (int i = 0; i < loops; ++i) loops_.push_back(std::make_unique<EventLoop>());
    for (const ListenAddress& address : options.listens) {
        Listener listener;
        listener.address = &address;
        listener.acceptor = std::make_unique<tcp::acceptor>(loops_[0]->context);
        if (address.tls()) listener.tls = std::make_unique<TlsContext>(address.tls_cert, address.tls_key);
        listeners_.push_back(std::move(listener));
    }
}

Server::~Server() = default;

bool Server::listen(Handover* handover) {
    for (const Listener& listener : listeners_) {
        if (!listener.address->proxy_protocol || trusted_proxies_) continue;
        trusted_proxies_ = std::make_unique<AddressList>();
        if (!read_trusted_proxies(options_.modules_dir, *trusted_proxies_) || trusted_proxies_->count == 0) {
            std::fprintf(stderr,
                         "quillhost: --proxy-protocol on %s:%s takes the header only from the balancers named in "
                         "$trusted_proxy_list, and %s/system.ini names none\n",
                         listener.address->host.c_str(), listener.address->port.c_str(), options_.modules_dir.c_str());
            return false;
        }
    }
    for (size_t index = 0; index < listeners_.size(); ++index) {
        Listener& listener = listeners_[index];
        const ListenAddress& address = *listener.address;
        std::string error;
        if (listener.tls && !listener.tls->load(error)) {
            std::fprintf(stderr, "quillhost: --listen %s:%s: %s\n", address.host.c_str(), address.port.c_str(),
                         error.c_str());
            return false;
        }
        boost::system::error_code ec;
        if (handover && handover->present) {
            // The socket the process before this one listened on.
            int fd = handover->listeners[index];
            sockaddr_storage bound{};
            socklen_t length = sizeof bound;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
            listener.acceptor->assign(bound.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
            if (!ec) listener.port = listener.acceptor->local_endpoint(ec).port();
            if (ec) {
                std::fprintf(stderr, "quillhost: cannot take over the socket of %s:%s: %s\n", address.host.c_str(),
                             address.port.c_str(), ec.message().c_str());
                return false;
            }
            if (listener.tls && state_.https_port.empty()) state_.https_port = std::to_string(listener.port);
            continue;
        }
        tcp::resolver resolver(loops_[0]->context);
        auto endpoints = resolver.resolve(address.host, address.port, ec);
        tcp::acceptor& acceptor = *listener.acceptor;
        if (!ec) {
            tcp::endpoint endpoint = *endpoints.begin();
            acceptor.open(endpoint.protocol(), ec);
            if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
            if (!ec && options_.reuse_port) {
                // Every process that binds the address with this option
                // joins one group, and the kernel hands each new connection
                // to one of them.
                int on = 1;
                if (setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
                    ec.assign(errno, boost::system::system_category());
            }
            if (!ec) acceptor.bind(endpoint, ec);
            if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
            if (!ec) listener.port = acceptor.local_endpoint(ec).port();
        }
        if (ec) {
            std::fprintf(stderr, "quillhost: cannot listen on %s:%s: %s%s\n", address.host.c_str(),
                         address.port.c_str(), ec.message().c_str(),
                         ec == asio::error::address_in_use
                             ? (options_.reuse_port ? " (another process holds it without --reuse-port, or as another user)"
                                                    : " (another process holds it; processes meant to share it all need --reuse-port)")
                             : "");
            return false;
        }
        if (listener.tls && state_.https_port.empty()) state_.https_port = std::to_string(listener.port);
    }
    if (handover && handover->present) {
        // The ticket keys of the process before, so that its clients resume.
        for (Listener& listener : listeners_) {
            if (!listener.tls) continue;
            std::string keys(TICKET_KEYS_SIZE, '\0');
            size_t got = 0;
            while (got < keys.size()) {
                ssize_t piece = ::read(handover->tickets, keys.data() + got, keys.size() - got);
                if (piece <= 0) break;
                got += static_cast<size_t>(piece);
            }
            if (got == keys.size()) listener.tls->use_ticket_keys(keys);
            OPENSSL_cleanse(keys.data(), keys.size());
        }
        ::close(handover->tickets);
        handover->tickets = -1;
    }
    warn_of_ipv6_clients_without_prefix();
    return true;
}

// Over IPv6 a client holds a whole /64 or more: counted address by address,
// it escapes the flood, repeat and download rules by moving to the next one.
void Server::warn_of_ipv6_clients_without_prefix() const {
    for (const Listener& listener : listeners_) {
        boost::system::error_code ec;
        const tcp::endpoint local = listener.acceptor->local_endpoint(ec);
        if (ec || !local.address().is_v6()) continue;
        if (ipv6_clients_counted_by_prefix(options_.modules_dir)) return;
        const std::string& host = listener.address->host;
        const bool bracket = host.find(':') != std::string::npos;
        std::fprintf(stderr,
                     "quillhost: warning: --listen %s%s%s:%s takes IPv6 clients and %s/system.ini sets no "
                     "$ipv6_client_prefix: each IPv6 address is counted by itself, so a client that moves "
                     "through the addresses of its /64 is never blocked (set $ipv6_client_prefix=\"64\")\n",
                     bracket ? "[" : "", host.c_str(), bracket ? "]" : "", listener.address->port.c_str(),
                     options_.modules_dir.c_str());
        return;
    }
}

std::vector<int> Server::listening_sockets() const {
    std::vector<int> sockets;
    for (const Listener& listener : listeners_) sockets.push_back(listener.acceptor->native_handle());
    return sockets;
}

std::string Server::ticket_keys() const {
    std::string keys;
    for (const Listener& listener : listeners_) {
        if (!listener.tls) continue;
        std::string own = listener.tls->ticket_keys();
        own.resize(TICKET_KEYS_SIZE, '\0');
        keys += own;
    }
    return keys;
}

// Three quarters of the connections taken: clients that have not yet sent a
// whole request head get a short wait only, so idle or silent connections
// cannot keep everyone else out for a whole time-out.
void Server::update_crowded() {
    state_.crowded.store(state_.connections.load() * 4 >= connection_room_ * 3);
}

void Server::accept_next(Listener& listener) {
    if (state_.stopping.load()) return;
    if (state_.connections.load() >= connection_room_ && connection_room_ < options_.max_connections) {
        // Out of descriptors for more: the client waits in the listen queue.
        auto timer = std::make_shared<asio::steady_timer>(loops_[0]->context, std::chrono::milliseconds(20));
        timer->async_wait([this, &listener, timer](boost::system::error_code) { accept_next(listener); });
        return;
    }
    EventLoop& loop = *loops_[next_loop_];
    next_loop_ = (next_loop_ + 1) % loops_.size();
    listener.acceptor->async_accept(loop.context, [this, &listener, &loop](boost::system::error_code ec,
                                                                            tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        // A client taken from the queue just as a hand-over began has sent,
        // or is sending, its request: it is served (and the connection then
        // closed), since the new process will never see it.
        if (state_.stopping.load() && (ec || !state_.handing_over.load())) return;
        if (ec) {
            // Out of descriptors or memory for now: the listening socket stays
            // readable, so wait before trying again rather than spin.
            auto timer = std::make_shared<asio::steady_timer>(loops_[0]->context, std::chrono::milliseconds(50));
            timer->async_wait([this, &listener, timer](boost::system::error_code) { accept_next(listener); });
            return;
        }
        // Responses go out in few, whole writes; without this, a write that
        // follows an unacknowledged one waits for the client's delayed ACK.
        boost::system::error_code ignored;  // a client already gone shows up later
        socket.set_option(tcp::no_delay(true), ignored);
        bool full = state_.connections.load() >= options_.max_connections;
        EventLoop* silent = nullptr;
        if (full) {
            for (auto& candidate : loops_)
                if (candidate->waiting.load(std::memory_order_relaxed) > 0) silent = candidate.get();
            if (!silent) {
                // Refused at once rather than queued behind the others.
                metrics_connection_shed(ConnectionShed::full);
                socket.close(ignored);
                accept_next(listener);
                return;
            }
        }
        state_.connections.fetch_add(1);
        update_crowded();
        if (!full) {
            start(listener, loop, std::move(socket));
        } else {
            // Full: the connection that has waited longest for a request
            // head makes room, silent or sending it, as a full server reuses
            // its idle keep-alive connections (connection_limits.h). Without
            // one the client is refused.
            asio::post(silent->context, [this, &listener, &loop, silent, s = std::move(socket)]() mutable {
                if (make_room(*silent)) {
                    start(listener, loop, std::move(s));
                } else {
                    // The socket closes with this handler.
                    metrics_connection_shed(ConnectionShed::full);
                    state_.connections.fetch_sub(1);
                }
            });
        }
        accept_next(listener);
    });
}

void Server::start(Listener& listener, EventLoop& loop, tcp::socket socket) {
    if (listener.address->proxy_protocol) {
        // The header first, on the loop; the connection starts with the
        // client it names, or ends here.
        asio::post(loop.context, [this, &listener, &loop, s = std::move(socket)]() mutable {
            read_proxy_header(std::move(s), *trusted_proxies_,
                              [this, &listener, &loop](tcp::socket taken, ProxyOutcome outcome,
                                                       const ProxyHeader& header) {
                                  metrics_proxy_header(outcome);
                                  if (outcome != ProxyOutcome::taken) {
                                      state_.connections.fetch_sub(1);
                                      return;
                                  }
                                  NamedClient client;
                                  if (!header.local) client = {header.address, header.port};
                                  start_named(listener, loop, std::move(taken), std::move(client));
                              });
        });
        return;
    }
    asio::post(loop.context, [this, &listener, &loop, s = std::move(socket)]() mutable {
        start_named(listener, loop, std::move(s), NamedClient());
    });
}

// On the loop's thread.
void Server::start_named(Listener& listener, EventLoop& loop, tcp::socket socket, NamedClient client) {
    if (!listener.tls) {
        start_connection(std::move(socket), state_, loop, listener.address->redirect_https, std::move(client));
        return;
    }
    // The context in use when the client came; a reload later does not
    // touch this connection.
    std::shared_ptr<asio::ssl::context> context = listener.tls->current();
    start_connection(TlsStream(std::move(socket), *context), state_, loop, false, std::move(client));
}

void Server::tick(EventLoop& loop) {
    auto timer = std::make_shared<asio::steady_timer>(loop.context, TICK);
    timer->async_wait([this, &loop, timer](boost::system::error_code ec) {
        if (ec) return;
        if (&loop == loops_[0].get()) {
            update_crowded();
            shed_report_.tick(Clock::now(), state_.address_connections);
        }
        if (state_.crowded.load() || state_.stopping.load()) {
            auto now = Clock::now();
            for (auto it = loop.connections.begin(); it != loop.connections.end();) {
                ConnectionBase* connection = *it++;  // a connection may unlist itself
                connection->sweep(now, state_);
            }
        }
        tick(loop);
    });
}

Server::End Server::run(const LoadedModules& modules, const std::filesystem::path& root, Reloader* reloader,
                        Handover* handover) {
    auto pool = std::make_unique<WorkerPool>(options_.workers,
                                             static_cast<size_t>(options_.workers) * QUEUED_PER_WORKER,
                                             workers_per_address(options_.workers));
    state_.modules = &modules;
    state_.site.root = root;
    state_.blocking = load_blocking_rules(options_.modules_dir);
    state_.client_rules = read_client_address_rules(options_.modules_dir);
    state_.body_budget.set_limits(body_memory_limit(options_), body_memory_per_address_limit(options_));
    state_.address_connections.set_limit(connections_per_address_limit(options_));
    state_.pool = pool.get();
    metrics_watch(&state_.connections, pool.get(), options_.workers);

    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (auto& loop : loops_) {
        guards.push_back(asio::make_work_guard(loop->context));
        tick(*loop);
    }
    for (Listener& listener : listeners_) accept_next(listener);
    std::vector<std::thread> threads;
    for (auto& loop : loops_)
        threads.emplace_back([&loop] {
            // A connection ends itself when its memory runs out; anything
            // else thrown by a handler must not take the loop down either.
            for (;;) {
                try {
                    loop->context.run();
                    return;
                } catch (const std::exception& error) {
                    std::fprintf(stderr, "quillhost: %s\n", error.what());
                }
            }
        });

    for (const Listener& listener : listeners_)
        std::fprintf(stderr, "quillhost: serving %s on %s%s%s\n", root.c_str(), listener.tls ? "https://" : "",
                     host_port_text(listener.address->host, std::to_string(listener.port)).c_str(),
                     listener.address->redirect_https ? " (redirecting to https)"
                     : listener.address->proxy_protocol ? " (PROXY protocol from $trusted_proxy_list)"
                                                         : "");
    std::fflush(stderr);
    if (handover && handover->present)
        announce_serving(*handover);
    else
        notify_service("READY=1");

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigset_t awaited = stop_signals;
    sigaddset(&awaited, SIGHUP);
    sigaddset(&awaited, SIGUSR2);
    End end;
    for (;;) {
        int signal_number = 0;
        if (sigwait(&awaited, &signal_number) != 0) continue;
        if (signal_number == SIGINT || signal_number == SIGTERM) {
            end.stop_requested = true;
            break;
        }
        if (signal_number == SIGUSR2) {
            // A newer process serves: only one started by a reload hears it.
            if (handover && handover->present && ::getppid() == handover->parent) {
                end.handed_over = true;
                break;
            }
            continue;
        }
        if (reloader) {
            if (reloader->replace()) {
                end.handed_over = true;
                break;
            }
        } else if (handover && handover->present && ::getppid() == handover->parent) {
            ::kill(handover->parent, SIGHUP);
        }
    }

    std::fprintf(stderr, end.handed_over ? "quillhost: finishing the requests held, the new process serves\n"
                                         : "quillhost: stopping\n");
    std::fflush(stderr);
    state_.handing_over.store(end.handed_over);
    state_.stopping.store(true);
    asio::post(loops_[0]->context, [this] {
        boost::system::error_code ignored;
        for (Listener& listener : listeners_) listener.acceptor->close(ignored);
    });
    // Requests in flight finish within the grace period; idle connections
    // are ended by their loop's next tick, or after their next request on a
    // hand-over. A stop signal cuts it short; a reload meanwhile replaces the
    // new process in turn.
    auto deadline = Clock::now() + std::chrono::seconds(options_.grace_seconds);
    timespec slice{0, 100 * 1000 * 1000};
    sigset_t drain_signals = stop_signals;
    if (reloader && end.handed_over) sigaddset(&drain_signals, SIGHUP);
    while (state_.connections.load() > 0 && Clock::now() < deadline) {
        int signal_number = sigtimedwait(&drain_signals, nullptr, &slice);
        if (signal_number == SIGHUP) {
            reloader->replace();
        } else if (signal_number > 0) {
            end.stop_requested = true;
            break;
        }
    }
    // Writes then fail at once; a worker pausing inside a module finishes its
    // pause and leaves.
    state_.grace_over.store(true);
    while (state_.connections.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));

    guards.clear();
    for (auto& loop : loops_) loop->context.stop();
    for (auto& thread : threads) thread.join();
    // The workers first: a finished job may still hold its connection.
    metrics_watch(nullptr, nullptr, 0);
    pool.reset();
    // Handlers still queued hold connections; they go with the loops, before
    // the modules are unloaded.
    listeners_.clear();
    loops_.clear();
    return end;
}
