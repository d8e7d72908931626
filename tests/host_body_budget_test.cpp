// Request body memory: charged as the bytes arrive, in steps, bounded for the
// whole server and for one client address, and given back whole; the address
// a body counts under; and the body's own buffer, which follows what came
// rather than what was announced.
#include "host/body_budget.h"

#include <gtest/gtest.h>

#include <boost/beast/http/parser.hpp>
#include <string>

#include "host/client_address.h"
#include "host/connection_body.h"
#include "host/host_limits.h"

namespace {

// KB and MB are unsigned long long, so products such as 10 * MB and 52 * BODY_RESERVE_STEP stay in
// that type and compare directly with what held() and held_by() return.
constexpr unsigned long long KB = 1024;
constexpr unsigned long long MB = 1024 * KB;
using Refusal = BodyBudget::Refusal;

TEST(BodyBudget, BoundsTheServerAndEachAddressAndGivesBackWhole) {
    BodyBudget budget;
    budget.set_limits(1 * MB, 256 * KB);
    struct Step {
        const char* address;
        unsigned long long bytes;
        Refusal expected;
        const char* why;
    };
    const Step steps[] = {
        {"192.0.2.1", 200 * KB, Refusal::none, "within both bounds"},
        {"192.0.2.1", 57 * KB, Refusal::address, "one byte past the address's 256 KB"},
        {"192.0.2.1", 56 * KB, Refusal::none, "exactly the address's 256 KB"},
        {"192.0.2.2", 256 * KB, Refusal::none, "another address has its own bound"},
        {"192.0.2.3", 256 * KB, Refusal::none, "and a third"},
        {"192.0.2.4", 256 * KB + 1, Refusal::address, "more than an address may hold at all"},
        {"192.0.2.4", 257 * KB, Refusal::address, "the address bound is checked before the server's"},
        {"192.0.2.4", 256 * KB, Refusal::none, "the server's megabyte is now full"},
        {"192.0.2.5", 1, Refusal::server, "the server's bound"},
        {"", 1, Refusal::server, "a body of no address counts in the total"},
    };
    // Each refused step must leave the counts unchanged, or the totals checked after the loop
    // would not come to exactly 1 MB and 256 KB.
    for (const Step& step : steps)
        EXPECT_EQ(budget.take(step.address, step.bytes), step.expected) << step.why;
    EXPECT_EQ(budget.held(), 1 * MB);
    EXPECT_EQ(budget.held_by("192.0.2.1"), 256 * KB);

    budget.give_back("192.0.2.1", 256 * KB);
    EXPECT_EQ(budget.held_by("192.0.2.1"), 0u);
    EXPECT_EQ(budget.take("192.0.2.5", 256 * KB), Refusal::none) << "freed room is there for anyone";
    EXPECT_EQ(budget.take("192.0.2.1", 1), Refusal::server);
}

// A per-address limit of 0 is expected to switch that bound off, so one address may fill the whole
// megabyte.
TEST(BodyBudget, WithoutAPerAddressBoundOnlyTheTotalCounts) {
    BodyBudget budget;
    budget.set_limits(1 * MB, 0);
    EXPECT_EQ(budget.take("192.0.2.1", 1 * MB), Refusal::none);
    EXPECT_EQ(budget.take("192.0.2.1", 1), Refusal::server);
    budget.give_back("192.0.2.1", 1 * MB);
    EXPECT_EQ(budget.held(), 0u);
}

// The attack: bodies that announce 10 MB and send a little. Charged by what
// came, each holds one step; fifty of them leave room for everyone else.
TEST(BodyBudget, ASlowBodyHoldsWhatItSentNotWhatItAnnounced) {
    BodyBudget budget;
    budget.set_limits(512 * MB, 64 * MB);
    BodyHold holds[52];
    for (int i = 0; i < 52; ++i) {
        holds[i].address = "127.0.0." + std::to_string(i % 6 + 1);
        // The second argument grows from 1 byte to 2 KB while the announced length stays 10 MB,
        // and the hold is expected to stay at one step. The announced length alone is therefore
        // never charged.
        ASSERT_EQ(hold_body_bytes(budget, holds[i], 1, 10 * MB), Refusal::none);
        ASSERT_EQ(hold_body_bytes(budget, holds[i], 2 * KB, 10 * MB), Refusal::none);
        EXPECT_EQ(holds[i].bytes, BODY_RESERVE_STEP);
    }
    EXPECT_EQ(budget.held(), 52 * BODY_RESERVE_STEP);
    BodyHold form;
    form.address = "127.0.0.200";
    // When the announced length is 900 bytes, the charge is expected to stop there rather than be
    // rounded up to a step.
    EXPECT_EQ(hold_body_bytes(budget, form, 1, 900), Refusal::none);
    EXPECT_EQ(form.bytes, 900u) << "a small body is charged its own length, not a whole step";

    // As a slow body goes on it is charged step by step, up to its length.
    ASSERT_EQ(hold_body_bytes(budget, holds[0], 10 * MB - 1, 10 * MB), Refusal::none);
    EXPECT_EQ(holds[0].bytes, 10 * MB);
    // Releasing every hold, including those still at one step, is expected to bring both the total
    // and each address back to zero.
    for (BodyHold& hold : holds) release_body_hold(budget, hold);
    release_body_hold(budget, form);
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(budget.held_by("127.0.0.1"), 0u);
}

// Fifteen steps is the fewest whole steps that cover 900 KB. Together with two more steps, they
// pass this address's 1 MB bound.
TEST(BodyBudget, OneAddressStopsAtItsBoundAndKeepsWhatItHad) {
    BodyBudget budget;
    budget.set_limits(8 * MB, 1 * MB);
    BodyHold first{"198.51.100.7", 0};
    BodyHold second{"198.51.100.7", 0};
    ASSERT_EQ(hold_body_bytes(budget, first, 900 * KB, 4 * MB), Refusal::none);
    EXPECT_EQ(first.bytes, 15 * BODY_RESERVE_STEP);
    // An announced length of 0 stands for a chunked body, so only the bytes received bound the
    // charge. The second hold gets one step and is then refused at the address bound.
    EXPECT_EQ(hold_body_bytes(budget, second, 200 * KB, 0), Refusal::address) << "a chunked body, same address";
    EXPECT_EQ(second.bytes, BODY_RESERVE_STEP) << "the step taken before the refusal stays with the hold";
    BodyHold other{"198.51.100.8", 0};
    EXPECT_EQ(hold_body_bytes(budget, other, 1 * MB, 1 * MB), Refusal::none);
    release_body_hold(budget, second);
    release_body_hold(budget, first);
    EXPECT_EQ(budget.held(), 1 * MB);
}

// A per-address value of -1 selects the default: an eighth of the total, raised to 16 MB when
// smaller (64 MB gives 16 MB, not 8 MB), and never above the total (8 MB stays 8 MB). A value that
// is given is also capped at the total, and 0 stays 0.
TEST(BodyBudget, LimitsFromTheCommandLine) {
    struct Case {
        int total_mb;
        int per_address_mb;
        unsigned long long expected;
        const char* why;
    };
    const Case cases[] = {
        {512, -1, 64 * MB, "by default an eighth"},
        {64, -1, 16 * MB, "at least one largest body"},
        {8, -1, 8 * MB, "but never more than the whole"},
        {512, 10, 10 * MB, "as given"},
        {512, 1024, 512 * MB, "given more than the whole"},
        {512, 0, 0, "0 switches the bound off"},
    };
    for (const Case& c : cases) {
        HostOptions options;
        options.body_memory_mb = c.total_mb;
        options.body_memory_per_address_mb = c.per_address_mb;
        EXPECT_EQ(body_memory_limit(options), static_cast<unsigned long long>(c.total_mb) * MB) << c.why;
        EXPECT_EQ(body_memory_per_address_limit(options), c.expected) << c.why;
    }
}

TEST(ClientAddress, KeysForConnectionsAndRequests) {
    ClientAddressRules rules;
    parse_address_list("10.0.0.0/8,fd00::1", &rules.trusted, nullptr, nullptr);
    rules.ipv6_prefix = 64;
    struct Case {
        const char* peer;
        const char* forwarded_for;  // null: no X-Forwarded-For
        const char* forwarded;      // null: no Forwarded
        const char* connection_key;
        const char* request_key;
        const char* why;
    };
    const Case cases[] = {
        {"192.0.2.1", nullptr, nullptr, "192.0.2.1", "192.0.2.1", "a client by itself"},
        {"192.0.2.1", "203.0.113.9", nullptr, "192.0.2.1", "192.0.2.1", "an untrusted peer names no one"},
        {"10.1.2.3", "203.0.113.9", nullptr, "", "203.0.113.9", "behind a trusted balancer"},
        {"10.1.2.3", "203.0.113.9, 10.9.9.9", nullptr, "", "203.0.113.9", "through two trusted hops"},
        {"10.1.2.3", "1.1.1.1, 203.0.113.9", nullptr, "", "203.0.113.9", "what the client wrote is skipped"},
        {"10.1.2.3", nullptr, "for=203.0.113.7", "", "203.0.113.7", "the Forwarded form"},
        {"10.1.2.3", nullptr, nullptr, "", "10.1.2.3", "a balancer's own request"},
        {"2001:db8:1:2:3:4:5:6", nullptr, nullptr, "2001:db8:1:2::/64", "2001:db8:1:2::/64", "IPv6 by its /64"},
        {"::ffff:192.0.2.1", nullptr, nullptr, "192.0.2.1", "192.0.2.1", "IPv4-mapped as IPv4"},
        {"fd00::1", "2001:db8::9", nullptr, "", "2001:db8::/64", "a trusted IPv6 balancer"},
        {"not-an-address", nullptr, nullptr, "not-an-address", "not-an-address", "kept as its text"},
    };
    for (const Case& c : cases) {
        // The header list is rebuilt for each case from Host alone, so forwarding headers from one
        // case never reach the next.
        HeaderList headers{{"Host", "x"}};
        if (c.forwarded_for) headers.emplace_back("X-Forwarded-For", c.forwarded_for);
        if (c.forwarded) headers.emplace_back("Forwarded", c.forwarded);
        EXPECT_EQ(connection_client_key(rules, c.peer), c.connection_key) << c.why;
        EXPECT_EQ(request_client_key(rules, c.peer, headers), c.request_key) << c.why;
    }
}

// The parser's body buffer grows with the bytes that came: announcing 10 MB
// and sending 2 KB reserves no 10 MB.
TEST(RequestBodyBuffer, GrowsWithWhatArrivesUpToTheAnnouncedLength) {
    namespace http = boost::beast::http;
    // The body limit of 16 MB is above the announced 10 MB, so the limit never ends the parse and
    // only the growth of the buffer is measured.
    http::request_parser<RequestBody> parser;
    parser.body_limit(16 * MB);
    boost::beast::error_code ec;
    const std::string head = "POST /f HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n";
    parser.put(boost::asio::buffer(head), ec);
    ASSERT_FALSE(ec) << ec.message();
    const std::string piece(2 * KB, 'b');
    parser.put(boost::asio::buffer(piece), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(parser.get().body().size(), 2 * KB);
    // After 2 KB of an announced 10 MB, the capacity is expected to stay under 64 KB rather than
    // being reserved up front.
    EXPECT_LT(parser.get().body().capacity(), 64 * KB);

    const std::string rest(10 * MB - 2 * KB, 'c');
    parser.put(boost::asio::buffer(rest), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(parser.is_done());
    EXPECT_EQ(parser.get().body().size(), 10 * MB);
    // Once the whole body has arrived, the capacity is expected to equal the announced length
    // exactly.
    EXPECT_EQ(parser.get().body().capacity(), 10 * MB) << "never past the announced length";
}

}  // namespace
