/*
 * Keeps quillhost's counters in one process-wide struct of atomics that connection threads bump
 * with relaxed adds, and renders them with the gauges as Prometheus text on each scrape. The gauge
 * sources (the open-connection count, the worker pool and the filter's count function) are
 * pointers set through metrics_watch and metrics_watch_filter under watch_lock. metrics_text reads
 * them under the same lock. Latency is kept as per-bucket counts and made cumulative only while
 * rendering. Each counter is read on its own, so one scrape may show a request in one series and
 * not yet in another.
 */
#include "host/metrics.h"

#include <openssl/opensslv.h>

#include <algorithm>
#include <array>
#include <boost/version.hpp>
#include <cstdio>
#include <mutex>

#include "common/version.h"
#include "host/process_stats.h"
#include "host/worker_pool.h"

namespace {

using Clock = std::chrono::steady_clock;

// The order must follow RequestOutcome, whose values index both these names and the per-outcome
// counters.
constexpr int OUTCOME_COUNT = 4;
const char* const OUTCOME_NAMES[OUTCOME_COUNT] = {"served", "rewritten", "ended", "refused"};

constexpr int PROXY_OUTCOME_COUNT = 4;
// Indexed by the ProxyOutcome value passed to metrics_proxy_header, so this order names those
// values.
const char* const PROXY_OUTCOME_NAMES[PROXY_OUTCOME_COUNT] = {"taken", "untrusted_peer", "bad_header",
                                                              "timed_out"};

constexpr int TLS_FAILURE_COUNT = 4;
// Same order as TlsFailure, whose values index this array.
const char* const TLS_FAILURE_NAMES[TLS_FAILURE_COUNT] = {"plain_http", "closed", "ended", "error"};

// Same order as ConnectionShed; CONNECTION_SHED_REASONS sizes both this array and the counters.
const char* const SHED_NAMES[CONNECTION_SHED_REASONS] = {"silent", "slow_head", "crowded", "full",
                                                         "address_cap"};

// Statuses 100 to 599 are counted one by one; 0 stands for "no response".
constexpr unsigned STATUS_LIMIT = 600;

// Upper bounds of the latency buckets, in seconds (Prometheus' defaults).
constexpr std::array<double, 11> LATENCY_BOUNDS = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                   0.5,   1.0,  2.5,   5.0,  10.0};

struct Counters {
    std::atomic<unsigned long long> outcomes[OUTCOME_COUNT]{};
    // 600 slots per outcome, indexed by status. Status 600 and above shares slot 0 with "no
    // response". In all this is 4 × 600 eight-byte atomics, about 19 KB.
    std::atomic<unsigned long long> statuses[OUTCOME_COUNT][STATUS_LIMIT]{};
    std::atomic<unsigned long long> tls_failures[TLS_FAILURE_COUNT]{};
    std::atomic<unsigned long long> bytes_in{0};
    std::atomic<unsigned long long> bytes_out{0};
    // One count per bucket, not cumulative. A request slower than 10 s lands in none of them and
    // shows only in +Inf, through latency_count.
    std::atomic<unsigned long long> latency_buckets[LATENCY_BOUNDS.size()]{};
    std::atomic<unsigned long long> latency_count{0};
    // Whole microseconds, so the sum can be an integer atomic advanced with fetch_add.
    std::atomic<unsigned long long> latency_micros{0};  // sum, in microseconds
    // Overwritten by each metrics_module_load_time call; only the last time is shown.
    std::atomic<long long> module_load_micros{0};
    std::atomic<unsigned long long> proxy_headers[PROXY_OUTCOME_COUNT]{};
    std::atomic<unsigned long long> shed[CONNECTION_SHED_REASONS]{};
};

Counters counters;

// The gauges' sources, under watch_lock while a scrape reads them.
std::mutex watch_lock;
// A null pointer, a zero worker count or a null function reads as zero, or as no series at all, in
// a scrape.
const std::atomic<int>* watched_connections = nullptr;
const WorkerPool* watched_pool = nullptr;
int watched_workers = 0;
QuillgateCountsFn watched_filter_counts = nullptr;

// Relaxed ordering is enough: each counter is a total of its own, and nothing else is published
// through it.
void add(std::atomic<unsigned long long>& counter, unsigned long long n) {
    counter.fetch_add(n, std::memory_order_relaxed);
}

unsigned long long read(const std::atomic<unsigned long long>& counter) {
    return counter.load(std::memory_order_relaxed);
}

// The help text is written as it is, so it must not hold newlines or backslashes, which this
// format would need escaped.
void family(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// labels is an already formatted list of name="value" pairs. When it is empty, the braces are left
// out.
void sample(std::string& out, const char* name, const std::string& labels, const std::string& value) {
    out += name;
    if (!labels.empty()) out += "{" + labels + "}";
    out += ' ';
    out += value;
    out += '\n';
}

// Six decimals keeps the full microsecond resolution of the stored sums.
std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", seconds);
    return text;
}

// %g drops trailing zeros, so bounds print as "0.005", "1", "10".
std::string bound_text(double bound) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", bound);
    return text;
}

std::string number_text(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

// The filter's counts, when the loaded Quillgate.so gives them.
void append_filter_counts(std::string& out) {
    // The pointer is copied under the lock and called after the lock is released, so the module's
    // read does not hold watch_lock.
    QuillgateCountsFn read_counts = nullptr;
    {
        std::lock_guard<std::mutex> hold(watch_lock);
        read_counts = watched_filter_counts;
    }
    FilterCounts counts{};
    // The function is given the size of this build's FilterCounts in counts.size.
    counts.size = sizeof counts;
    // With no function, or when it returns false, no quillgate_ series are written at all.
    if (!read_counts || !read_counts(&counts)) return;
    // Clamped so that FILTER_RULE_NAMES, refusals and detected are never indexed past
    // FILTER_RULE_COUNT, whatever count the module reports.
    const uint32_t rules = std::min(counts.rules, FILTER_RULE_COUNT);
    family(out, "quillgate_refusals_total", "counter",
           "Requests the filter refused, by rule (the rule names of quilllog).");
    for (uint32_t rule = 0; rule < rules; ++rule) {
        sample(out, "quillgate_refusals_total", std::string("rule=\"") + FILTER_RULE_NAMES[rule] + "\"",
               std::to_string(counts.refusals[rule]));
    }
    family(out, "quillgate_detected_refusals_total", "counter",
           "Refusals the filter only logged under $detect_only, by rule.");
    for (uint32_t rule = 0; rule < rules; ++rule) {
        sample(out, "quillgate_detected_refusals_total", std::string("rule=\"") + FILTER_RULE_NAMES[rule] + "\"",
               std::to_string(counts.detected[rule]));
    }
    const struct {
        const char* name;
        const char* type;
        const char* help;
        int64_t value;
    } figures[] = {
        {"quillgate_clients_blocked", "gauge",
         "Clients a request from now would find blocked by the flood rules.", counts.clients_blocked},
        {"quillgate_client_table_capacity", "gauge", "Client addresses the table holds at most.",
         counts.table_capacity},
        {"quillgate_client_table_entries", "gauge",
         "Client table entries in use (given to an address since start; an entry stays in use).",
         counts.table_entries_used},
        {"quillgate_client_table_recycled_total", "counter",
         "Client table entries given from an earlier address to a new one.", counts.table_entries_recycled},
        {"quillgate_download_slots_used", "gauge",
         "Downloads held now against $download_count_per_ip, all clients together.", counts.download_slots_used},
    };
    for (const auto& figure : figures) {
        // A negative value leaves out the whole family, its HELP and TYPE lines as well as its
        // sample.
        if (figure.value < 0) continue;  // not known to this module or not in use
        family(out, figure.name, figure.type, figure.help);
        sample(out, figure.name, "", std::to_string(figure.value));
    }
}

void append_process_stats(std::string& out) {
    ProcessStats stats;
    // If the process figures cannot be read, every process_ series is left out of this scrape.
    if (!read_process_stats(stats)) return;
    const struct {
        const char* name;
        const char* type;
        const char* help;
        double value;
    } figures[] = {
        {"process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
         stats.cpu_seconds},
        {"process_open_fds", "gauge", "Number of open file descriptors.", stats.open_fds},
        {"process_max_fds", "gauge", "Maximum number of open file descriptors.", stats.max_fds},
        {"process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", stats.virtual_bytes},
        {"process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", stats.resident_bytes},
        {"process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
         stats.start_time_seconds},
        {"process_threads", "gauge", "Number of OS threads in the process.", stats.threads},
    };
    for (const auto& figure : figures) {
        family(out, figure.name, figure.type, figure.help);
        sample(out, figure.name, "", number_text(figure.value));
    }
}

}  // namespace

void metrics_watch_filter(QuillgateCountsFn read_counts) {
    std::lock_guard<std::mutex> hold(watch_lock);
    watched_filter_counts = read_counts;
}

// Calling this again before metrics_request_end restarts the timing.
void metrics_request_begin(RequestMeter& meter) {
    meter.start = Clock::now();
    meter.open = true;
}

void metrics_request_end(RequestMeter& meter, RequestOutcome outcome, unsigned status) {
    // open makes each request count once. A second end, or an end with no begin, does nothing.
    if (!meter.open) return;
    meter.open = false;
    add(counters.outcomes[static_cast<int>(outcome)], 1);
    // Status 404 goes to slot 404. Status 700 goes to slot 0, as if nothing had been answered.
    add(counters.statuses[static_cast<int>(outcome)][status < STATUS_LIMIT ? status : 0], 1);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - meter.start).count();
    // Clamped so that the unsigned add below never receives a negative value.
    if (micros < 0) micros = 0;
    const double seconds = static_cast<double>(micros) / 1e6;
    // The first bucket whose bound is at least the time gets the count: 0.03 s lands in the 0.05
    // bucket (index 3).
    for (size_t i = 0; i < LATENCY_BOUNDS.size(); ++i) {
        if (seconds <= LATENCY_BOUNDS[i]) {
            add(counters.latency_buckets[i], 1);
            break;
        }
    }
    add(counters.latency_count, 1);
    add(counters.latency_micros, static_cast<unsigned long long>(micros));
}

void metrics_tls_handshake_failed(TlsFailure failure) { add(counters.tls_failures[static_cast<int>(failure)], 1); }

void metrics_proxy_header(ProxyOutcome outcome) { add(counters.proxy_headers[static_cast<int>(outcome)], 1); }

void metrics_connection_shed(ConnectionShed reason) { add(counters.shed[static_cast<int>(reason)], 1); }

unsigned long long metrics_connections_shed(ConnectionShed reason) {
    return read(counters.shed[static_cast<int>(reason)]);
}

void metrics_bytes_in(unsigned long long bytes) { add(counters.bytes_in, bytes); }
void metrics_bytes_out(unsigned long long bytes) { add(counters.bytes_out, bytes); }

void metrics_module_load_time(double seconds) {
    // Truncated to whole microseconds: 0.0123456789 s is stored as 12345.
    counters.module_load_micros.store(static_cast<long long>(seconds * 1e6), std::memory_order_relaxed);
}

// All three pointers change together under the lock, so a scrape sees either the old set or the
// new one, never a mix.
void metrics_watch(const std::atomic<int>* connections, const WorkerPool* pool, int workers) {
    std::lock_guard<std::mutex> hold(watch_lock);
    watched_connections = connections;
    watched_pool = pool;
    watched_workers = workers;
}

std::string metrics_text() {
    std::string out;
    family(out, "quillhost_requests_total", "counter",
           "Requests by how they ended: served, rewritten by the filter to another URL, ended by the "
           "filter unanswered, refused by quillhost.");
    for (int i = 0; i < OUTCOME_COUNT; ++i) {
        sample(out, "quillhost_requests_total", std::string("outcome=\"") + OUTCOME_NAMES[i] + "\"",
               std::to_string(read(counters.outcomes[i])));
    }
    family(out, "quillhost_responses_total", "counter",
           "Responses by status code and by how the request ended (as in quillhost_requests_total): a "
           "refusal answered with an error page is status 200 with outcome rewritten; status 0 counts "
           "requests that got no response.");
    for (int i = 0; i < OUTCOME_COUNT; ++i) {
        // Only statuses counted at least once are written. This loop still reads all 2400 slots on
        // every scrape.
        for (unsigned status = 0; status < STATUS_LIMIT; ++status) {
            const unsigned long long n = read(counters.statuses[i][status]);
            if (n) {
                sample(out, "quillhost_responses_total",
                       "status=\"" + std::to_string(status) + "\",outcome=\"" + OUTCOME_NAMES[i] + "\"",
                       std::to_string(n));
            }
        }
    }
    family(out, "quillhost_received_bytes_total", "counter", "Bytes read from clients.");
    sample(out, "quillhost_received_bytes_total", "", std::to_string(read(counters.bytes_in)));
    family(out, "quillhost_sent_bytes_total", "counter", "Bytes written to clients.");
    sample(out, "quillhost_sent_bytes_total", "", std::to_string(read(counters.bytes_out)));

    // These stay 0 when metrics_watch has set no source.
    int connections = 0, workers = 0, busy = 0;
    size_t queued = 0;
    {
        std::lock_guard<std::mutex> hold(watch_lock);
        if (watched_connections) connections = watched_connections->load(std::memory_order_relaxed);
        // Read while watch_lock is held, so a metrics_watch call that clears the pool waits until
        // this read is over.
        if (watched_pool) watched_pool->usage(&busy, &queued);
        workers = watched_workers;
    }
    family(out, "quillhost_open_connections", "gauge", "Client connections open now.");
    sample(out, "quillhost_open_connections", "", std::to_string(connections));
    family(out, "quillhost_connections_shed_total", "counter",
           "Connections ended or turned away to keep room for other clients: silent and slow_head (a "
           "new client took the place of one that had sent nothing, or of the one sending its request "
           "head longest, at --max-connections), crowded (a head not whole in time while most "
           "connections are taken), full (refused at --max-connections), address_cap (refused: its "
           "address held --connections-per-address).");
    for (int i = 0; i < CONNECTION_SHED_REASONS; ++i) {
        sample(out, "quillhost_connections_shed_total", std::string("reason=\"") + SHED_NAMES[i] + "\"",
               std::to_string(read(counters.shed[i])));
    }
    family(out, "quillhost_workers", "gauge", "Threads of the pool for requests that may block (--workers).");
    sample(out, "quillhost_workers", "", std::to_string(workers));
    family(out, "quillhost_workers_busy", "gauge", "Pool threads running a request now.");
    sample(out, "quillhost_workers_busy", "", std::to_string(busy));
    family(out, "quillhost_worker_queue", "gauge", "Requests waiting for a pool thread.");
    sample(out, "quillhost_worker_queue", "", std::to_string(queued));

    family(out, "quillhost_request_duration_seconds", "histogram",
           "Time from a request's complete head to the end of its response.");
    // Per-bucket counts are summed as they are written: counts 3 and 2 give le="0.005" 3 and
    // le="0.01" 5.
    unsigned long long cumulative = 0;
    for (size_t i = 0; i < LATENCY_BOUNDS.size(); ++i) {
        cumulative += read(counters.latency_buckets[i]);
        sample(out, "quillhost_request_duration_seconds_bucket", "le=\"" + bound_text(LATENCY_BOUNDS[i]) + "\"",
               std::to_string(cumulative));
    }
    // +Inf uses the total count, which also holds requests slower than the last bound.
    const unsigned long long count = read(counters.latency_count);
    sample(out, "quillhost_request_duration_seconds_bucket", "le=\"+Inf\"", std::to_string(count));
    sample(out, "quillhost_request_duration_seconds_sum", "",
           seconds_text(static_cast<double>(read(counters.latency_micros)) / 1e6));
    sample(out, "quillhost_request_duration_seconds_count", "", std::to_string(count));

    family(out, "quillhost_proxy_headers_total", "counter",
           "Connections on --proxy-protocol addresses by what became of their PROXY header: taken, "
           "untrusted_peer (the peer is not in $trusted_proxy_list), bad_header, timed_out.");
    for (int i = 0; i < PROXY_OUTCOME_COUNT; ++i) {
        sample(out, "quillhost_proxy_headers_total", std::string("outcome=\"") + PROXY_OUTCOME_NAMES[i] + "\"",
               std::to_string(read(counters.proxy_headers[i])));
    }

    family(out, "quillhost_tls_handshake_failures_total", "counter",
           "TLS handshakes that did not complete, by reason: plain_http (plain HTTP sent to an https "
           "address), closed (the client left first), ended (quillhost ended it: too slow, crowded or "
           "stopping), error (no protocol, cipher or ALPN in common, or records that cannot be read).");
    for (int i = 0; i < TLS_FAILURE_COUNT; ++i) {
        sample(out, "quillhost_tls_handshake_failures_total", std::string("reason=\"") + TLS_FAILURE_NAMES[i] + "\"",
               std::to_string(read(counters.tls_failures[i])));
    }

    family(out, "quillhost_module_load_seconds", "gauge",
           "Time taken to load and start Quillgate and Quillpost.");
    sample(out, "quillhost_module_load_seconds", "",
           seconds_text(static_cast<double>(counters.module_load_micros.load(std::memory_order_relaxed)) / 1e6));
    // These families come after quillhost's own and are left out when their source is missing.
    append_filter_counts(out);
    append_process_stats(out);
    family(out, "quillhost_build_info", "gauge",
           "Always 1; the labels name the release and the libraries quillhost was built with.");
    // BOOST_VERSION is major × 100000 + minor × 100 + patch; the three parts are split back out
    // into dotted form here.
    sample(out, "quillhost_build_info",
           std::string("version=\"") + QUILL_VERSION + "\",openssl=\"" + OPENSSL_VERSION_TEXT +
               "\",boost=\"" + std::to_string(BOOST_VERSION / 100000) + "." +
               std::to_string(BOOST_VERSION / 100 % 1000) + "." + std::to_string(BOOST_VERSION % 100) + "\"",
           "1");
    return out;
}
