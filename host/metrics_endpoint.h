// The --metrics endpoint: GET /metrics answered with metrics_text().
//
// One thread serves every scrape connection at once from a poll loop, so a
// client that connects and says nothing delays no one: each connection has
// SCRAPE_HEAD_TIME to send its request head and SCRAPE_SEND_TIME to take the
// answer, and past SCRAPE_CONNECTION_LIMIT connections the one that has
// waited longest for its head is closed to make room.
#pragma once
#include <memory>
#include <string>

class MetricsServer {
public:
    MetricsServer();
    ~MetricsServer();  // stops
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Listens on host:port (port 0: any free one), or on `inherited`, a
    // listening socket a reload handed over, and starts answering; prints why
    // not and returns false.
    bool start(const std::string& host, const std::string& port, int inherited = -1);
    unsigned short port() const;
    int listener() const;  // the listening socket; -1 when not started
    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};
