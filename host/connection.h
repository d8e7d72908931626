// One client connection, served on the event loop that accepted it: request
// heads and bodies are read asynchronously, the filter's PREPROC_HEADERS
// runs once the head is in, then the extension or the back end, END_OF_REQUEST,
// and END_OF_NET_SESSION when the connection ends. Keep-alive and pipelined
// requests follow one another on the same connection.
//
// The module calls of a request run on the loop's own thread when they
// cannot block; a request that may (a throttled download) is handed to the
// worker pool and writes through the connection's output channel, which the
// loop drains onto the socket; the blocks of a throttled site file are then
// made one worker job at a time as the client takes them (body_pump.h). Only the loop's thread
// touches the socket, so the stream may be any Asio stream (TCP or TLS).
#pragma once
#include "host/host_limits.h"
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <list>
#include <memory>

#include "host/blocking_requests.h"
#include "host/body_budget.h"
#include "host/client_address.h"
#include "host/command_line.h"
#include "host/connection_limits.h"
#include "host/request_execution.h"
#include "host/upstream_relay.h"
#include "module_host/module_loader.h"

class WorkerPool;
class ConnectionBase;

// What every connection of the server shares.
struct ServerState {
    const HostOptions* options = nullptr;
    const LoadedModules* modules = nullptr;
    SiteContext site;
    BlockingRules blocking;
    WorkerPool* pool = nullptr;
    std::atomic<bool> stopping{false};  // no new requests; idle connections end
    // With stopping: a new process took the addresses over, so an idle
    // connection is not ended under a client that may be sending its next
    // request; that request is answered and closes it.
    std::atomic<bool> handing_over{false};
    std::atomic<bool> grace_over{false};  // the stop's grace period is over: every connection ends
    std::atomic<bool> crowded{false};  // most connections taken: silent ones end sooner
    std::atomic<int> connections{0};
    BodyBudget body_budget;  // request bodies held, as their bytes arrive
    AddressConnections address_connections;  // connections held per client address
    // Whose address a per-address limit counts; none trusted until the server reads system.ini.
    std::unique_ptr<ClientAddressRules> client_rules = std::make_unique<ClientAddressRules>();
    std::string https_port;  // of the first https address, for --redirect-https
};

// An event loop: one thread runs its context. The connections it serves are
// listed so that its tick can end the silent ones while the server is
// crowded or stopping.
struct EventLoop {
    boost::asio::io_context context{1};
    std::list<ConnectionBase*> connections;  // newest first
    // Connections waiting for a request head; read by the acceptor.
    std::atomic<int> waiting{0};
    // Answers handled on the loop and waiting to be written at the end of
    // its turn (see DEFERRED_ANSWERS_MAX); the loop's thread only.
    int deferred_answers = 0;
    UpstreamPool upstreams;  // kept-alive connections to --upstream
};

class ConnectionBase {
public:
    virtual ~ConnectionBase() = default;
    // Called on the loop's thread by its tick.
    virtual void sweep(std::chrono::steady_clock::time_point now, const ServerState& server) = 0;
    // True when the connection waits for a request head (or its TLS
    // handshake), with `since` set to when it began to wait and `begun` to
    // whether some of the head has come.
    virtual bool waiting_for_head(std::chrono::steady_clock::time_point& since, bool& begun) const = 0;
    // Ends the connection at once, to make room for another client.
    virtual void evict() = 0;
    std::list<ConnectionBase*>::iterator place;
};

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// The client a balancer named for a connection (PROXY protocol), which the
// modules see as REMOTE_ADDR and REMOTE_PORT; empty: the socket's peer.
struct NamedClient {
    std::string address;
    std::string port;
};

// Starts serving `stream` (already accepted and counted in
// server.connections) on `loop`; must be called on the loop's thread. A TLS
// stream begins with its handshake. `redirect_https`: every request is
// answered with a redirect to the https address.
template <class Stream>
void start_connection(Stream stream, ServerState& server, EventLoop& loop, bool redirect_https,
                      NamedClient client = {});

extern template void start_connection<boost::asio::ip::tcp::socket>(boost::asio::ip::tcp::socket,
                                                                     ServerState&, EventLoop&, bool, NamedClient);
extern template void start_connection<TlsStream>(TlsStream, ServerState&, EventLoop&, bool, NamedClient);
