// How connections are kept for the many when a few clients try to hold them
// all: each client address holds at most --connections-per-address of them
// (client_address.h says which address that is; a trusted balancer is not
// capped), and once --max-connections is reached a new client takes the
// place of the connection that has waited for (or been sending) its request
// head longest. Every connection ended or turned
// away so is counted (quillhost_connections_shed_total) and reported on
// standard error at most once a minute.
#pragma once
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "host/client_address.h"
#include "host/command_line.h"
#include "host/metrics.h"

struct EventLoop;

// How often at most the line about shed connections is written.
constexpr int SHED_REPORT_SECONDS = 60;

// --connections-per-address: by default an eighth of --max-connections, at
// least 16 (and never above it); 0 when the option switched the cap off.
int connections_per_address_limit(const HostOptions& options);

// Connections held per client address, for every loop of the server.
class AddressConnections {
public:
    AddressConnections() = default;
    AddressConnections(const AddressConnections&) = delete;
    AddressConnections& operator=(const AddressConnections&) = delete;

    // 0: no cap. Set before the first connection.
    void set_limit(int limit);

    // Counts a connection of `key`; false, counting nothing, when `key`
    // holds its cap already. An empty key (a trusted balancer) is never capped.
    bool admit(const std::string& key);
    void leave(const std::string& key);

    int held_by(const std::string& key) const;
    // The key refused last (for the report); empty when none was.
    std::string last_refused() const;

private:
    mutable std::mutex lock_;
    int limit_ = 0;
    std::unordered_map<std::string, int> held_;  // under lock_, as last_refused_
    std::string last_refused_;
};

// A connection's place in AddressConnections, given back once.
class AddressSlot {
public:
    AddressSlot() = default;
    AddressSlot(const AddressSlot&) = delete;
    AddressSlot& operator=(const AddressSlot&) = delete;
    ~AddressSlot() { give_back(); }

    // Takes a place for the client `peer` (REMOTE_ADDR); false when its
    // address holds its cap (the refusal is counted).
    bool take(AddressConnections& connections, const ClientAddressRules& rules, const std::string& peer);
    void give_back();

private:
    AddressConnections* connections_ = nullptr;  // null: no place held
    std::string key_;
};

// --max-connections is reached and a new client came: ends the connection of
// `loop` that has waited longest for a request head, silent or sending it
// (an idle keep-alive connection, a stalled handshake, a trickled head), to
// make room for it; a connection that has just come, whose head may already
// wait in the socket, goes last. Counts what it ended. Runs on the loop's
// thread; false when it ended none (every connection is being served).
bool make_room(EventLoop& loop);

// The line on standard error about shed connections: written when some were
// shed since the last one, at most once every SHED_REPORT_SECONDS. Called
// by one thread.
class ShedReport {
public:
    void tick(std::chrono::steady_clock::time_point now, const AddressConnections& connections);

private:
    std::chrono::steady_clock::time_point next_{};
    unsigned long long reported_[CONNECTION_SHED_REASONS]{};  // per ConnectionShed, at the last line
};
