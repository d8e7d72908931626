// Connections kept for the many: the cap per client address, and which
// connection makes room for a new client once --max-connections is reached.
#include "host/connection_limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/connection.h"
#include "host/metrics.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(AddressConnections, EachAddressUpToItsCapAndTrustedBalancersWithout) {
    AddressConnections connections;
    connections.set_limit(3);
    ClientAddressRules rules;
    parse_address_list("10.0.0.1", &rules.trusted, nullptr, nullptr);
    std::vector<AddressSlot> slots(12);
    struct Take {
        const char* peer;
        bool taken;
        const char* why;
    };
    const Take takes[] = {
        {"192.0.2.1", true, "first"},
        {"192.0.2.1", true, "second"},
        {"192.0.2.1", true, "third: the cap"},
        {"192.0.2.1", false, "fourth: over the cap"},
        {"::ffff:192.0.2.1", false, "the same address, IPv4-mapped"},
        {"192.0.2.2", true, "another address has its own"},
        {"10.0.0.1", true, "a trusted balancer"},
        {"10.0.0.1", true, "a trusted balancer"},
        {"10.0.0.1", true, "a trusted balancer"},
        {"10.0.0.1", true, "a trusted balancer, past the cap"},
    };
    // The shed counters are shared across tests, so the check takes the difference from the value
    // before: two refusals, the fourth take and the mapped one.
    const unsigned long long refused_before = metrics_connections_shed(ConnectionShed::address_cap);
    for (size_t i = 0; i < std::size(takes); ++i)
        EXPECT_EQ(slots[i].take(connections, rules, takes[i].peer), takes[i].taken) << takes[i].why;
    EXPECT_EQ(metrics_connections_shed(ConnectionShed::address_cap) - refused_before, 2u);
    EXPECT_EQ(connections.held_by("192.0.2.1"), 3);
    EXPECT_EQ(connections.last_refused(), "192.0.2.1");

    slots[0].give_back();
    slots[0].give_back();  // once only
    EXPECT_EQ(connections.held_by("192.0.2.1"), 2);
    // Slot 3 was refused earlier and now fills the freed place. Slot 4 is refused again because
    // the count is back at 3.
    EXPECT_TRUE(slots[3].take(connections, rules, "192.0.2.1")) << "a place given back is there again";
    EXPECT_FALSE(slots[4].take(connections, rules, "192.0.2.1"));
    // Slots that were never taken, or were already given back, are expected to release nothing,
    // and the count ends at zero.
    for (AddressSlot& slot : slots) slot.give_back();
    EXPECT_EQ(connections.held_by("192.0.2.1"), 0);

    connections.set_limit(0);
    for (AddressSlot& slot : slots) EXPECT_TRUE(slot.take(connections, rules, "192.0.2.1")) << "no cap";
}

// A per-address value of -1 selects the default: an eighth of --max-connections with the fraction
// dropped (500 / 8 = 62), at least 16, and never above --max-connections (4 stays 4).
TEST(AddressConnections, CapFromTheCommandLine) {
    struct Case {
        int max_connections;
        int per_address;
        int expected;
        const char* why;
    };
    const Case cases[] = {
        {10000, -1, 1250, "by default an eighth"},
        {500, -1, 62, "an eighth of 500"},
        {100, -1, 16, "at least 16"},
        {4, -1, 4, "never above --max-connections"},
        {10000, 50, 50, "as given"},
        {10000, 0, 0, "0: no cap"},
    };
    for (const Case& c : cases) {
        HostOptions options;
        options.max_connections = c.max_connections;
        options.connections_per_address = c.per_address;
        EXPECT_EQ(connections_per_address_limit(options), c.expected) << c.why;
    }
}

// A connection of a loop as make_room sees it.
class FakeConnection : public ConnectionBase {
public:
    // silent has sent no head yet, sending_head has sent part of one, and served is already past
    // its head.
    enum State { silent, sending_head, served };
    FakeConnection(const char* name, Clock::time_point now, double waited, State state)
        : name(name),
          since_(now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(waited))),
          state_(state) {}
    void sweep(Clock::time_point, const ServerState&) override {}
    // A served or evicted connection reports that it is not waiting. Otherwise it reports how long
    // it has waited, and begun is true only when part of a head has come.
    bool waiting_for_head(Clock::time_point& since, bool& begun) const override {
        if (state_ == served || ended) return false;
        since = since_;
        begun = state_ == sending_head;
        return true;
    }
    // Marking the connection ended means that any later make_room sees it as no longer waiting.
    void evict() override { ended = true; }

    const char* name;
    bool ended = false;

private:
    Clock::time_point since_;
    State state_;
};

// Across the cases, the expected choice is the waiting connection with the oldest since, whether
// or not its head has begun. The counter is silent or slow_head to match, and full when nothing
// can be ended.
TEST(MakeRoom, EndsTheConnectionThatHasWaitedLongestForItsHead) {
    using F = FakeConnection;
    const Clock::time_point now = Clock::now();
    struct Case {
        // The loop keeps raw pointers into this vector, which is not resized afterwards, so they
        // stay valid.
        std::vector<FakeConnection> connections;  // newest first, as a loop lists them
        const char* ended;  // null: none
        ConnectionShed counted;
        const char* why;
    };
    Case cases[] = {
        {{{"just came", now, 0, F::silent}, {"idle 20 s", now, 20, F::silent}, {"head 5 s", now, 5, F::sending_head}},
         "idle 20 s", ConnectionShed::silent, "an idle keep-alive connection"},
        {{{"2 s", now, 2, F::sending_head}, {"9 s", now, 9, F::sending_head}, {"just came", now, 0, F::silent},
          {"served 30 s", now, 30, F::served}},
         "9 s", ConnectionShed::slow_head, "the head that has been coming longest, before one that just came"},
        {{{"0.01 s", now, 0.01, F::sending_head}, {"0.2 s", now, 0.2, F::sending_head}}, "0.2 s",
         ConnectionShed::slow_head, "however young"},
        {{{"served", now, 3, F::served}}, nullptr, ConnectionShed::full, "a request being served stays"},
    };
    for (Case& c : cases) {
        EventLoop loop;
        for (FakeConnection& connection : c.connections) loop.connections.push_back(&connection);
        // The counter is shared, so only the difference from this value is checked.
        const unsigned long long before = metrics_connections_shed(c.counted);
        EXPECT_EQ(make_room(loop), c.ended != nullptr) << c.why;
        // Each connection is checked, so the case also fails if a connection other than the named
        // one was evicted.
        for (const FakeConnection& connection : c.connections)
            EXPECT_EQ(connection.ended, c.ended && std::string(c.ended) == connection.name)
                << c.why << ": " << connection.name;
        if (c.ended) {
            EXPECT_EQ(metrics_connections_shed(c.counted) - before, 1u) << c.why;
        }
    }
}

}  // namespace
