// quillhost's numbers for monitoring, served in the Prometheus text format on
// --metrics HOST:PORT (GET /metrics). Counters are process-wide atomics that
// the connections bump at a few places; gauges (connections, worker pool) are
// read from the server when a scrape comes. docs/metrics.md explains every
// series.
#pragma once
#include <atomic>
#include <chrono>
#include <string>

#include "host/proxy_protocol.h"
#include "platform/filter_counts.h"

class WorkerPool;

// How a request ended, as counted in quillhost_requests_total.
enum class RequestOutcome {
    served,     // answered as asked
    rewritten,  // the filter sent it to another URL (an error or dummy page)
    ended,      // the filter ended it unanswered
    refused,    // quillhost answered it with an error of its own
};

// One request on its way, kept by the connection.
struct RequestMeter {
    std::chrono::steady_clock::time_point start;
    bool open = false;
};

// The request's head is in: its time starts.
void metrics_request_begin(RequestMeter& meter);
// The request is over (its response written, or ended): counted once, with
// the response status (0 when nothing was answered) and its time.
void metrics_request_end(RequestMeter& meter, RequestOutcome outcome, unsigned status);

// Why a TLS handshake did not complete, as counted in
// quillhost_tls_handshake_failures_total.
enum class TlsFailure {
    plain_http,  // plain HTTP came to the https address
    closed,      // the client closed the connection first
    ended,       // quillhost ended it: too slow, crowded or stopping
    error,       // nothing in common (protocol, cipher, ALPN) or unreadable records
};
void metrics_tls_handshake_failed(TlsFailure failure);

// Why a connection was ended or turned away to keep room for other clients,
// as counted in quillhost_connections_shed_total (connection_limits.h).
enum class ConnectionShed {
    silent,       // --max-connections reached: one that had sent nothing made room
    slow_head,    // --max-connections reached: the one sending its head longest made room
    crowded,      // crowded: its head was not whole within CROWDED_HEAD_SECONDS
    full,         // refused: --max-connections reached and no room could be made
    address_cap,  // refused: its address held --connections-per-address already
};
constexpr int CONNECTION_SHED_REASONS = 5;
void metrics_connection_shed(ConnectionShed reason);
unsigned long long metrics_connections_shed(ConnectionShed reason);

// The loaded filter's counts (refusals by rule, client table, downloads),
// read at each scrape; null: none.
void metrics_watch_filter(QuillgateCountsFn read_counts);

// A PROXY protocol header taken, or why its connection was closed.
void metrics_proxy_header(ProxyOutcome outcome);

void metrics_bytes_in(unsigned long long bytes);
void metrics_bytes_out(unsigned long long bytes);
void metrics_module_load_time(double seconds);

// What the gauges read; null (the default) reads as 0. The server sets them
// while it runs and clears them before they go away.
void metrics_watch(const std::atomic<int>* connections, const WorkerPool* pool, int workers);

// The whole exposition text (for the endpoint and the tests).
std::string metrics_text();
