/*
 * Caps connections per client address, frees room on a loop and reports shed connections.
 * AddressConnections counts admitted connections per client key under a mutex. AddressSlot holds
 * one connection's admitted key until it gives it back, and the count falls with it. make_room
 * evicts the connection on a loop that has waited longest for a request head. ShedReport prints
 * the shed totals that are new since its last report, at most once per SHED_REPORT_SECONDS.
 */
#include "host/connection_limits.h"

#include <algorithm>
#include <cstdio>

#include "host/connection.h"

using Clock = std::chrono::steady_clock;

int connections_per_address_limit(const HostOptions& options) {
    if (options.connections_per_address >= 0) return options.connections_per_address;
    // With a negative option the cap is an eighth of max_connections, at least 16 but never above
    // max_connections: 400 gives 50, 40 gives 16, 10 gives 10.
    return std::min(options.max_connections, std::max(16, options.max_connections / 8));
}

void AddressConnections::set_limit(int limit) {
    std::lock_guard<std::mutex> hold(lock_);
    limit_ = limit;
}

bool AddressConnections::admit(const std::string& key) {
    // An empty key is never counted, and leave ignores it too, so the counts stay balanced.
    if (key.empty()) return true;
    std::lock_guard<std::mutex> hold(lock_);
    // A limit of 0 admits every key without counting it.
    if (limit_ == 0) return true;
    int& held = held_[key];
    if (held >= limit_) {
        last_refused_ = key;
        return false;
    }
    ++held;
    return true;
}

void AddressConnections::leave(const std::string& key) {
    if (key.empty()) return;
    std::lock_guard<std::mutex> hold(lock_);
    auto found = held_.find(key);
    if (found == held_.end()) return;
    // An entry is erased when its count reaches zero, so the map holds only addresses that still
    // have connections.
    if (--found->second <= 0) held_.erase(found);
}

int AddressConnections::held_by(const std::string& key) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = held_.find(key);
    return found == held_.end() ? 0 : found->second;
}

std::string AddressConnections::last_refused() const {
    std::lock_guard<std::mutex> hold(lock_);
    return last_refused_;
}

bool AddressSlot::take(AddressConnections& connections, const ClientAddressRules& rules, const std::string& peer) {
    // A slot that already holds a key releases it first, so taking again cannot leave a count
    // behind.
    give_back();
    std::string key = connection_client_key(rules, peer);
    if (!connections.admit(key)) {
        metrics_connection_shed(ConnectionShed::address_cap);
        return false;
    }
    connections_ = &connections;
    key_ = std::move(key);
    return true;
}

void AddressSlot::give_back() {
    if (!connections_) return;
    connections_->leave(key_);
    connections_ = nullptr;
    // Swapping with an empty string frees the key's memory, not just its length.
    std::string().swap(key_);
}

bool make_room(EventLoop& loop) {
    ConnectionBase* longest = nullptr;
    Clock::time_point oldest = Clock::time_point::max();
    bool longest_begun = false;
    for (ConnectionBase* connection : loop.connections) {
        Clock::time_point since;
        bool begun = false;
        // Only connections waiting for a head are candidates, so one serving a request is never
        // evicted here.
        if (connection->waiting_for_head(since, begun) && since < oldest) {
            oldest = since;
            longest = connection;
            longest_begun = begun;
        }
    }
    if (!longest) return false;
    longest->evict();
    metrics_connection_shed(longest_begun ? ConnectionShed::slow_head : ConnectionShed::silent);
    return true;
}

void ShedReport::tick(Clock::time_point now, const AddressConnections& connections) {
    if (now < next_) return;
    unsigned long long counts[CONNECTION_SHED_REASONS];
    bool any = false;
    for (int i = 0; i < CONNECTION_SHED_REASONS; ++i) {
        // Each count is the total less what was already reported, so a report shows only new
        // sheds.
        counts[i] = metrics_connections_shed(static_cast<ConnectionShed>(i)) - reported_[i];
        any = any || counts[i] != 0;
    }
    // When nothing is new, next_ is not moved, so the next shed is reported at the following tick.
    if (!any) return;
    auto count = [&](ConnectionShed reason) { return counts[static_cast<int>(reason)]; };
    std::string refused_address = connections.last_refused();
    std::fprintf(stderr,
                 "quillhost: connections shed to keep room for other clients: %llu while sending a request "
                 "head slowly, %llu silent, %llu with a head not whole in time while crowded; %llu refused "
                 "with --max-connections reached, %llu over --connections-per-address%s%s%s\n",
                 count(ConnectionShed::slow_head), count(ConnectionShed::silent), count(ConnectionShed::crowded),
                 count(ConnectionShed::full), count(ConnectionShed::address_cap),
                 refused_address.empty() ? "" : " (last from ", refused_address.c_str(),
                 refused_address.empty() ? "" : ")");
    std::fflush(stderr);
    for (int i = 0; i < CONNECTION_SHED_REASONS; ++i) reported_[i] += counts[i];
    next_ = now + std::chrono::seconds(SHED_REPORT_SECONDS);
}
