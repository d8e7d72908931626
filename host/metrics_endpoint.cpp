/*
 * Serves the text from metrics_text() over HTTP/1.1 from one background thread. start opens or
 * adopts a listening socket, records its port, creates a wake pipe and runs serve on a new thread.
 * stop writes one byte to the pipe and joins the thread. serve polls the listener, the pipe and
 * every Scrape. Each connection is read with POLLIN until read_head builds its answer through
 * answer_for, then written with POLLOUT by write_answer until done. Every connection carries a
 * deadline, and the poll timeout follows the earliest one, so idle connections are still closed on
 * time.
 */
#include "host/metrics_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "host/metrics.h"

namespace {

using Clock = std::chrono::steady_clock;

// Prometheus gives up on a scrape after 10 s by default: a head that takes
// longer than this is not a scraper's, and an answer of a few dozen
// kilobytes that is not taken in this time will not be.
constexpr auto SCRAPE_HEAD_TIME = std::chrono::seconds(2);
// The send deadline replaces the head deadline once the answer is built, so a connection lives at
// most about 2 s plus 10 s.
constexpr auto SCRAPE_SEND_TIME = std::chrono::seconds(10);
// Enforced only in accept_scrapes, by evicting a connection or refusing the new one.
constexpr size_t SCRAPE_CONNECTION_LIMIT = 64;
// A head reaching this size without a blank line is answered as it stands, which in practice means
// a 404 or 405.
constexpr size_t SCRAPE_HEAD_LIMIT = 8192;

// One scrape connection: reading its head, then writing its answer.
struct Scrape {
    int fd = -1;
    // Means the head deadline while answer is empty and the send deadline afterwards.
    Clock::time_point deadline;
    std::string head;
    std::string answer;  // empty while the head is read
    // Bytes of answer already written, so a partial send resumes where it stopped.
    size_t sent = 0;
};

// Builds the whole response up front. For example, "GET /metrics?x=1 HTTP/1.1" gives the target
// "/metrics?x=1", which is known, so the answer is 200 with the metrics. "POST /metrics" gives
// 405, and "GET /" gives 404.
std::string answer_for(const std::string& head) {
    const bool get = head.rfind("GET ", 0) == 0;
    const bool head_only = head.rfind("HEAD ", 0) == 0;
    // The target is the text between the first and second spaces of the head.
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
        // Runs on the serving thread, once per scrape, while every other connection waits for this
        // pass.
        body = metrics_text();
    }
    std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    // HEAD gets the same status and Content-Length as GET, but no body.
    if (!head_only) response += body;
    return response;
}

// Reads what has arrived; once the head is whole (or over its limit) the
// answer is made. Returns false when the connection is done with.
bool read_head(Scrape& scrape) {
    // Drains the socket until recv would block. EAGAIN and EINTR return true, which keeps the
    // connection open to wait for the next poll.
    char buffer[2048];
    for (;;) {
        const ssize_t n = ::recv(scrape.fd, buffer, sizeof buffer, 0);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        scrape.head.append(buffer, static_cast<size_t>(n));
        // Searching the whole accumulated head finds a terminator even when it is split across two
        // recv calls.
        if (scrape.head.find("\r\n\r\n") != std::string::npos || scrape.head.size() >= SCRAPE_HEAD_LIMIT) {
            scrape.answer = answer_for(scrape.head);
            // The send window starts now, however long the head took.
            scrape.deadline = Clock::now() + SCRAPE_SEND_TIME;
            return true;
        }
    }
}

// Sends what the socket takes. Returns false when the connection is done
// with: the whole answer is sent, or the client is gone.
bool write_answer(Scrape& scrape) {
    while (scrape.sent < scrape.answer.size()) {
        const ssize_t n = ::send(scrape.fd, scrape.answer.data() + scrape.sent, scrape.answer.size() - scrape.sent,
                                 MSG_NOSIGNAL);
        // A full send buffer keeps the connection open, and POLLOUT brings it back here with sent
        // unchanged.
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        scrape.sent += static_cast<size_t>(n);
    }
    // Completion closes the connection, as the Connection: close header announced.
    return false;
}

// Takes every connection waiting on the listener. When the table is full,
// the oldest connection still reading its head gives way (its deadline is
// the earliest), or the new one is closed when all are being answered.
void accept_scrapes(int listener, std::vector<Scrape>& scrapes) {
    for (;;) {
        // The loop ends at the first failure, normally EAGAIN once the queue is drained. This
        // needs the listener to be non-blocking.
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        if (scrapes.size() >= SCRAPE_CONNECTION_LIMIT) {
            auto oldest = scrapes.end();
            for (auto it = scrapes.begin(); it != scrapes.end(); ++it) {
                if (it->answer.empty() && (oldest == scrapes.end() || it->deadline < oldest->deadline)) oldest = it;
            }
            if (oldest == scrapes.end()) {
                ::close(fd);
                continue;
            }
            ::close(oldest->fd);
            // Eviction happens only when the table is full. The head-phase connection with the
            // earliest deadline goes first.
            scrapes.erase(oldest);
        }
        Scrape scrape;
        scrape.fd = fd;
        // A new connection gets SCRAPE_HEAD_TIME to send its head.
        scrape.deadline = Clock::now() + SCRAPE_HEAD_TIME;
        scrapes.push_back(std::move(scrape));
    }
}

void serve(int listener, int wake) {
    std::vector<Scrape> scrapes;
    std::vector<pollfd> ready;
    for (;;) {
        // Slots 0 and 1 are always the listener and the wake pipe, so Scrape i sits in slot i + 2;
        // the loop at 143 relies on this.
        ready.assign({{listener, POLLIN, 0}, {wake, POLLIN, 0}});
        auto next = Clock::time_point::max();
        for (const Scrape& scrape : scrapes) {
            // The poll direction follows the phase: POLLIN while no answer exists, POLLOUT after.
            ready.push_back({scrape.fd, static_cast<short>(scrape.answer.empty() ? POLLIN : POLLOUT), 0});
            next = std::min(next, scrape.deadline);
        }
        int wait_ms = -1;
        if (next != Clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
            // The +1 rounds the truncated milliseconds up so poll does not wake just before the
            // deadline and spin. For example, 1499.7 ms left truncates to 1499 and waits 1500. A
            // past deadline gives 0, and waits are capped at 60 s.
            wait_ms = static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
        }
        if (::poll(ready.data(), ready.size(), wait_ms) < 0 && errno != EINTR) break;
        // Any event on the pipe, including a hang-up, ends the loop.
        if (ready[1].revents) break;

        // One time for the whole pass, so every deadline is compared against the same instant.
        const auto now = Clock::now();
        // Survivors are rebuilt into a new vector so slot indices stay aligned with scrapes for
        // this pass.
        std::vector<Scrape> kept;
        kept.reserve(scrapes.size());
        for (size_t i = 0; i < scrapes.size(); ++i) {
            Scrape& scrape = scrapes[i];
            bool open = true;
            if (ready[i + 2].revents) {
                if (scrape.answer.empty()) open = read_head(scrape);
                // A head completed just now is written at once, without waiting for a POLLOUT
                // round.
                if (open && !scrape.answer.empty()) open = write_answer(scrape);
            }
            // This check also covers connections that had no event, which is how silent clients
            // are dropped.
            if (open && now >= scrape.deadline) open = false;
            if (open) {
                kept.push_back(std::move(scrape));
            } else {
                ::close(scrape.fd);
            }
        }
        scrapes.swap(kept);
        // New connections are accepted after the swap, so they first appear in the next poll set.
        if (ready[0].revents & POLLIN) accept_scrapes(listener, scrapes);
    }
    // Only scrape sockets are closed here; the listener and pipe belong to stop.
    for (const Scrape& scrape : scrapes) ::close(scrape.fd);
}

}  // namespace

// The thread receives only copies of listener and wake[0], so State itself is touched only by the
// owning thread.
struct MetricsServer::State {
    int listener = -1;
    int wake[2] = {-1, -1};  // written to stop the thread
    unsigned short port = 0;
    std::thread thread;
};

MetricsServer::MetricsServer() : state_(std::make_unique<State>()) {}

MetricsServer::~MetricsServer() { stop(); }

namespace {

// A listening socket on host:port; -1 after a message.
int listen_for_metrics(const std::string& host, const std::string& port) {
    // AI_NUMERICSERV makes a service name fail instead of being looked up. Only the first address
    // returned is tried.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
        std::fprintf(stderr, "quillhost: --metrics %s:%s is no address to listen on\n", host.c_str(), port.c_str());
        return -1;
    }
    int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol);
    int on = 1;
    // Lets a restarted process bind the port while old connections are still in TIME_WAIT.
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
        std::fprintf(stderr, "quillhost: cannot listen for metrics on %s:%s: %s\n", host.c_str(), port.c_str(),
                     std::strerror(errno));
        if (fd >= 0) ::close(fd);
        ::freeaddrinfo(found);
        return -1;
    }
    ::freeaddrinfo(found);
    return fd;
}

}  // namespace

// On any failure the listening socket is closed, an inherited one included.
bool MetricsServer::start(const std::string& host, const std::string& port, int inherited) {
    int fd = inherited >= 0 ? inherited : listen_for_metrics(host, port);
    if (fd < 0) return false;
    // An inherited socket may be blocking; accept_scrapes would then block the serving thread on
    // its final accept.
    if (inherited >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    // The port is read back from the socket, so port 0 or an inherited socket reports the real
    // one.
    state_->port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                     : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    if (::pipe2(state_->wake, O_CLOEXEC) != 0) {
        ::close(fd);
        return false;
    }
    state_->listener = fd;
    // The thread starts only after the listener and pipe both exist, so stop can rely on
    // joinable() meaning both are open.
    state_->thread = std::thread(serve, state_->listener, state_->wake[0]);
    std::fprintf(stderr, "quillhost: metrics on http://%s:%u/metrics\n", host.c_str(), state_->port);
    return true;
}

unsigned short MetricsServer::port() const { return state_->port; }

int MetricsServer::listener() const { return state_->listener; }

void MetricsServer::stop() {
    // Makes stop idempotent: the destructor's call after an explicit stop, or a server never
    // started, returns here.
    if (!state_->thread.joinable()) return;
    const char stop_byte = 0;
    // The byte wakes poll through slot 1. Joining first guarantees the thread has stopped using
    // the listener before it is closed.
    if (::write(state_->wake[1], &stop_byte, 1) < 0) std::perror("quillhost: stopping the metrics endpoint");
    state_->thread.join();
    ::close(state_->listener);
    ::close(state_->wake[0]);
    ::close(state_->wake[1]);
    // listener() reports -1 again after a stop.
    state_->listener = -1;
}
