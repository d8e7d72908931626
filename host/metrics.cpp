#include "metrics.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "worker_pool.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int OUTCOME_COUNT = 4;
const char* const OUTCOME_NAMES[OUTCOME_COUNT] = {"served", "rewritten", "ended", "refused"};

// Statuses 100 to 599 are counted one by one; 0 stands for "no response".
constexpr unsigned STATUS_LIMIT = 600;

// Upper bounds of the latency buckets, in seconds (Prometheus' defaults).
constexpr std::array<double, 11> LATENCY_BOUNDS = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                   0.5,   1.0,  2.5,   5.0,  10.0};

// A scrape must come whole within this; a request line longer than this is cut.
constexpr int SCRAPE_READ_MS = 5000;
constexpr size_t SCRAPE_HEAD_LIMIT = 8192;

struct Counters {
    std::atomic<unsigned long long> outcomes[OUTCOME_COUNT]{};
    std::atomic<unsigned long long> statuses[STATUS_LIMIT]{};
    std::atomic<unsigned long long> bytes_in{0};
    std::atomic<unsigned long long> bytes_out{0};
    std::atomic<unsigned long long> latency_buckets[LATENCY_BOUNDS.size()]{};
    std::atomic<unsigned long long> latency_count{0};
    std::atomic<unsigned long long> latency_micros{0};  // sum, in microseconds
    std::atomic<long long> module_load_micros{0};
};

Counters counters;

// The gauges' sources, under watch_lock while a scrape reads them.
std::mutex watch_lock;
const std::atomic<int>* watched_connections = nullptr;
const WorkerPool* watched_pool = nullptr;
int watched_workers = 0;

void add(std::atomic<unsigned long long>& counter, unsigned long long n) {
    counter.fetch_add(n, std::memory_order_relaxed);
}

unsigned long long read(const std::atomic<unsigned long long>& counter) {
    return counter.load(std::memory_order_relaxed);
}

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

void sample(std::string& out, const char* name, const std::string& labels, const std::string& value) {
    out += name;
    if (!labels.empty()) out += "{" + labels + "}";
    out += ' ';
    out += value;
    out += '\n';
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", seconds);
    return text;
}

std::string bound_text(double bound) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", bound);
    return text;
}

}  // namespace

void metrics_request_begin(RequestMeter& meter) {
    meter.start = Clock::now();
    meter.open = true;
}

void metrics_request_end(RequestMeter& meter, RequestOutcome outcome, unsigned status) {
    if (!meter.open) return;
    meter.open = false;
    add(counters.outcomes[static_cast<int>(outcome)], 1);
    add(counters.statuses[status < STATUS_LIMIT ? status : 0], 1);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - meter.start).count();
    if (micros < 0) micros = 0;
    const double seconds = static_cast<double>(micros) / 1e6;
    for (size_t i = 0; i < LATENCY_BOUNDS.size(); ++i) {
        if (seconds <= LATENCY_BOUNDS[i]) {
            add(counters.latency_buckets[i], 1);
            break;
        }
    }
    add(counters.latency_count, 1);
    add(counters.latency_micros, static_cast<unsigned long long>(micros));
}

void metrics_bytes_in(unsigned long long bytes) { add(counters.bytes_in, bytes); }
void metrics_bytes_out(unsigned long long bytes) { add(counters.bytes_out, bytes); }

void metrics_module_load_time(double seconds) {
    counters.module_load_micros.store(static_cast<long long>(seconds * 1e6), std::memory_order_relaxed);
}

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
           "Responses by status code; status 0 counts requests that got no response.");
    for (unsigned status = 0; status < STATUS_LIMIT; ++status) {
        const unsigned long long n = read(counters.statuses[status]);
        if (n) sample(out, "quillhost_responses_total", "status=\"" + std::to_string(status) + "\"", std::to_string(n));
    }
    family(out, "quillhost_received_bytes_total", "counter", "Bytes read from clients.");
    sample(out, "quillhost_received_bytes_total", "", std::to_string(read(counters.bytes_in)));
    family(out, "quillhost_sent_bytes_total", "counter", "Bytes written to clients.");
    sample(out, "quillhost_sent_bytes_total", "", std::to_string(read(counters.bytes_out)));

    int connections = 0, workers = 0, busy = 0;
    size_t queued = 0;
    {
        std::lock_guard<std::mutex> hold(watch_lock);
        if (watched_connections) connections = watched_connections->load(std::memory_order_relaxed);
        if (watched_pool) watched_pool->usage(&busy, &queued);
        workers = watched_workers;
    }
    family(out, "quillhost_open_connections", "gauge", "Client connections open now.");
    sample(out, "quillhost_open_connections", "", std::to_string(connections));
    family(out, "quillhost_workers", "gauge", "Threads of the pool for requests that may block (--workers).");
    sample(out, "quillhost_workers", "", std::to_string(workers));
    family(out, "quillhost_workers_busy", "gauge", "Pool threads running a request now.");
    sample(out, "quillhost_workers_busy", "", std::to_string(busy));
    family(out, "quillhost_worker_queue", "gauge", "Requests waiting for a pool thread.");
    sample(out, "quillhost_worker_queue", "", std::to_string(queued));

    family(out, "quillhost_request_duration_seconds", "histogram",
           "Time from a request's complete head to the end of its response.");
    unsigned long long cumulative = 0;
    for (size_t i = 0; i < LATENCY_BOUNDS.size(); ++i) {
        cumulative += read(counters.latency_buckets[i]);
        sample(out, "quillhost_request_duration_seconds_bucket", "le=\"" + bound_text(LATENCY_BOUNDS[i]) + "\"",
               std::to_string(cumulative));
    }
    const unsigned long long count = read(counters.latency_count);
    sample(out, "quillhost_request_duration_seconds_bucket", "le=\"+Inf\"", std::to_string(count));
    sample(out, "quillhost_request_duration_seconds_sum", "",
           seconds_text(static_cast<double>(read(counters.latency_micros)) / 1e6));
    sample(out, "quillhost_request_duration_seconds_count", "", std::to_string(count));

    family(out, "quillhost_module_load_seconds", "gauge",
           "Time taken to load and start Quillgate and Quillpost.");
    sample(out, "quillhost_module_load_seconds", "",
           seconds_text(static_cast<double>(counters.module_load_micros.load(std::memory_order_relaxed)) / 1e6));
    return out;
}

// ---- the endpoint ----------------------------------------------------------

struct MetricsServer::State {
    int listener = -1;
    int wake[2] = {-1, -1};  // written to stop the thread
    unsigned short port = 0;
    std::thread thread;
};

namespace {

bool send_all(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads one request head (bounded in size and time) and answers it.
void answer(int client) {
    std::string head;
    char buffer[1024];
    const auto deadline = Clock::now() + std::chrono::milliseconds(SCRAPE_READ_MS);
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < SCRAPE_HEAD_LIMIT) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return;
        pollfd ready{client, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left)) <= 0) return;
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        head.append(buffer, static_cast<size_t>(n));
    }
    const bool get = head.rfind("GET ", 0) == 0;
    const bool head_only = head.rfind("HEAD ", 0) == 0;
    const size_t target_start = head.find(' ') + 1;
    const std::string target = head.substr(target_start, head.find(' ', target_start) - target_start);
    const bool known = target == "/metrics" || target.rfind("/metrics?", 0) == 0;
    std::string body, status = "200 OK", type = "text/plain; version=0.0.4; charset=utf-8";
    if (!get && !head_only) {
        status = "405 Method Not Allowed";
        body = "GET /metrics\n";
    } else if (!known) {
        status = "404 Not Found";
        body = "GET /metrics\n";
    } else {
        body = metrics_text();
    }
    std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!head_only) response += body;
    send_all(client, response);
}

}  // namespace

MetricsServer::MetricsServer() : state_(std::make_unique<State>()) {}

MetricsServer::~MetricsServer() { stop(); }

bool MetricsServer::start(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
        std::fprintf(stderr, "quillhost: --metrics %s:%s is no address to listen on\n", host.c_str(), port.c_str());
        return false;
    }
    int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    int on = 1;
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
        std::fprintf(stderr, "quillhost: cannot listen for metrics on %s:%s: %s\n", host.c_str(), port.c_str(),
                     std::strerror(errno));
        if (fd >= 0) ::close(fd);
        ::freeaddrinfo(found);
        return false;
    }
    ::freeaddrinfo(found);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    state_->port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                     : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    if (::pipe2(state_->wake, O_CLOEXEC) != 0) {
        ::close(fd);
        return false;
    }
    state_->listener = fd;
    State* state = state_.get();
    state_->thread = std::thread([state] {
        for (;;) {
            pollfd ready[2] = {{state->listener, POLLIN, 0}, {state->wake[0], POLLIN, 0}};
            if (::poll(ready, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (ready[1].revents) return;
            if (!(ready[0].revents & POLLIN)) continue;
            const int client = ::accept4(state->listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            answer(client);
            ::close(client);
        }
    });
    std::fprintf(stderr, "quillhost: metrics on http://%s:%u/metrics\n", host.c_str(), state_->port);
    return true;
}

unsigned short MetricsServer::port() const { return state_->port; }

void MetricsServer::stop() {
    if (!state_->thread.joinable()) return;
    const char stop_byte = 0;
    if (::write(state_->wake[1], &stop_byte, 1) < 0) std::perror("quillhost: stopping the metrics endpoint");
    state_->thread.join();
    ::close(state_->listener);
    ::close(state_->wake[0]);
    ::close(state_->wake[1]);
    state_->listener = -1;
}
