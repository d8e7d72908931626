// Addresses, ranges, lists and the forwarding-chain walk: one case table each,
// with the reason for every bad input.
#include "common/ip_address.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Formats into a buffer of ADDRESS_TEXT_SIZE and returns the text up to its zero byte, so the
// tables can compare canonical forms as strings.
std::string text_of(const IpAddress& address) {
    char text[ADDRESS_TEXT_SIZE];
    format_ip_address(&address, text, sizeof text);
    return text;
}

// The parse is bounded by text.size(), not by a terminator. A text that does not parse fails the
// current test without stopping it, names the text, and still returns the zero-filled address.
IpAddress address_of(const std::string& text) {
    IpAddress address{};
    EXPECT_TRUE(parse_ip_address(text.data(), text.size(), &address)) << text;
    return address;
}

// No reject callback or context is given, so bad entries are dropped silently; only use this
// helper for lists whose entries all parse.
AddressList list_of(const std::string& value) {
    AddressList list{};
    parse_address_list(value.c_str(), &list, nullptr, nullptr);
    return list;
}

// Canonical form is lowercase hex without leading zeros, with the longest run of two or more zero
// groups written as "::". For "2001:db8:0:1:0:0:0:1" the runs are one group (third) and three
// groups (fifth to seventh), so the three become "::" and the result is 2001:db8:0:1::1. A gap
// standing for one group is written as 0, and an IPv4-mapped address comes back as dotted IPv4.
TEST(IpAddress, ParsesAndWritesBackInCanonicalForm) {
    struct Case {
        const char* text;
        const char* canonical;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"::", "::"},
        {"::1", "::1"},
        {"2001:DB8::1", "2001:db8::1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // the longer zero run is compressed
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // equal runs: the first
        {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1"},  // a single zero group stays
        {"fe80::", "fe80::"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
        {"::ffff:10.0.0.1", "10.0.0.1"},  // IPv4-mapped is the IPv4 client
        {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
    };
    // Lengths come from strlen, and ASSERT ends the test at the first case that does not parse
    // rather than comparing the text of an unset address.
    for (const Case& c : cases) {
        IpAddress address{};
        ASSERT_TRUE(parse_ip_address(c.text, strlen(c.text), &address)) << c.text;
        EXPECT_EQ(text_of(address), c.canonical) << c.text;
    }
}

// Only the exact address text is accepted: no blanks, ports, prefixes, brackets, zones or words.
// Each reason is printed beside a case that wrongly parses.
TEST(IpAddress, RefusesAnythingElse) {
    struct Case {
        const char* text;
        const char* reason;
    } cases[] = {
        {"", "empty"},
        {"1.2.3", "three parts"},
        {"1.2.3.4.5", "five parts"},
        {"1.2.3.256", "part above 255"},
        {"1.2.3.04", "leading zero, octal elsewhere"},
        {"1.2.3.-4", "sign"},
        {"1.2.3.4 ", "trailing blank"},
        {" 1.2.3.4", "leading blank"},
        {"1..3.4", "empty part"},
        {"0x1.2.3.4", "hex part"},
        {"1.2.3.4/8", "a range is not an address"},
        {"1.2.3.4:80", "port"},
        {":::", "three colons"},
        {"1::2::3", "two gaps"},
        {":1:2:3:4:5:6:7", "single leading colon"},
        {"1:2:3:4:5:6:7:", "single trailing colon"},
        {"1:2:3:4:5:6:7", "seven groups without a gap"},
        {"1:2:3:4:5:6:7:8:9", "nine groups"},
        {"1:2:3:4:5:6:7:8::", "gap after eight groups"},
        {"12345::", "group of five digits"},
        {"g::1", "not hex"},
        {"fe80::1%eth0", "zone"},
        {"[::1]", "brackets"},
        {"::ffff:1.2.3", "short IPv4 tail"},
        {"1:2:3:4:5:6:7:1.2.3.4", "IPv4 tail after seven groups"},
        {"::1.2.3.4:5", "group after the IPv4 tail"},
        {"unknown", "a word"},
    };
    for (const Case& c : cases) {
        IpAddress address{};
        EXPECT_FALSE(parse_ip_address(c.text, strlen(c.text), &address)) << c.text << ": " << c.reason;
    }
}

TEST(AddressRange, ParsesWithReasons) {
    struct Case {
        const char* text;
        int result;
    } cases[] = {
        {"10.0.0.0/8", RANGE_OK},
        {"192.0.2.7", RANGE_OK},
        {"192.0.2.7/32", RANGE_OK},
        {"0.0.0.0/0", RANGE_OK},
        {"fd00::/8", RANGE_OK},
        {"::/0", RANGE_OK},
        {"2001:db8::1/128", RANGE_OK},
        {"::ffff:10.0.0.0/104", RANGE_OK},  // IPv6 numbering when written as IPv6
        {"10.0.0.0/33", RANGE_PREFIX_OUT},
        {"fd00::/129", RANGE_PREFIX_OUT},
        {"10.0.0.0/1000", RANGE_PREFIX_OUT},
        {"10.1.2.3/8", RANGE_HOST_BITS},
        {"fd00::1/8", RANGE_HOST_BITS},
        {"10.0.0.0/", RANGE_MALFORMED},
        {"10.0.0.0/08", RANGE_MALFORMED},
        {"10.0.0.0/-8", RANGE_MALFORMED},
        {"10.0.0.0/8/8", RANGE_MALFORMED},
        {"10.0.0/8", RANGE_MALFORMED},
        {"/8", RANGE_MALFORMED},
    };
    for (const Case& c : cases) {
        AddressRange range{};
        EXPECT_EQ(parse_address_range(c.text, strlen(c.text), &range), c.result) << c.text;
    }
}

TEST(AddressList, MatchesBothFamiliesAtTheirBoundaries) {
    AddressList list = list_of(" 10.0.0.0/8 ,192.0.2.7,\tfd00::/8, 198.51.100.128/25,2001:db8::/127");
    ASSERT_EQ(list.count, 5);
    struct Case {
        const char* address;
        int listed;
    } cases[] = {
        {"10.0.0.0", 1},          {"10.255.255.255", 1},  {"11.0.0.0", 0},
        {"9.255.255.255", 0},     {"192.0.2.7", 1},       {"192.0.2.6", 0},
        {"198.51.100.128", 1},    {"198.51.100.127", 0},  {"198.51.100.255", 1},
        {"fd00::1", 1},           {"fdff:ffff::", 1},     {"fe00::", 0},
        {"fc00::", 0},            {"2001:db8::1", 1},     {"2001:db8::2", 0},
        {"::ffff:10.1.2.3", 1},   // IPv4-mapped matches the IPv4 range
        {"::a01:203", 0},         // IPv4-compatible is another address
    };
    for (const Case& c : cases) {
        IpAddress address = address_of(c.address);
        EXPECT_EQ(address_list_has(&list, &address), c.listed) << c.address;
    }
    // Going by these expectations, the all-IPv6 range contains an IPv4 client, but the all-IPv4
    // range does not contain an IPv6 one.
    IpAddress any = address_of("203.0.113.9");
    AddressList everything = list_of("::/0");
    EXPECT_EQ(address_list_has(&everything, &any), 1);
    AddressList all_ipv4 = list_of("0.0.0.0/0");
    IpAddress ipv6 = address_of("2001:db8::9");
    EXPECT_EQ(address_list_has(&all_ipv4, &any), 1);
    EXPECT_EQ(address_list_has(&all_ipv4, &ipv6), 0);
}

TEST(AddressList, ReportsEachBadEntryAndKeepsTheRest) {
    struct Reject {
        std::string entry;
        int reason;
    };
    std::vector<Reject> rejects;
    auto record = [](void* context, const char* entry, size_t length, int reason) {
        static_cast<std::vector<Reject>*>(context)->push_back({std::string(entry, length), reason});
    };
    AddressList list{};
    parse_address_list("10.0.0.0/8, 10.0.0.300 ,,fd00::/200,192.0.2.1/24,192.0.2.9", &list, record,
                       &rejects);
    EXPECT_EQ(list.count, 2);
    ASSERT_EQ(rejects.size(), 4u);
    EXPECT_EQ(rejects[0].entry, "10.0.0.300");
    EXPECT_EQ(rejects[0].reason, RANGE_MALFORMED);
    EXPECT_EQ(rejects[1].reason, RANGE_EMPTY);
    EXPECT_EQ(rejects[2].entry, "fd00::/200");
    EXPECT_EQ(rejects[2].reason, RANGE_PREFIX_OUT);
    EXPECT_EQ(rejects[3].reason, RANGE_HOST_BITS);

    // Reusing the list shows that a parse starts from an empty count, and that an all-blank value
    // reports no empty entry.
    rejects.clear();
    parse_address_list("  ", &list, record, &rejects);
    EXPECT_EQ(list.count, 0);
    EXPECT_TRUE(rejects.empty());

    // Builds ADDRESS_LIST_MAX + 2 distinct addresses, with i % 250 keeping the last part below
    // 256. The trailing comma is removed so no empty entry is reported, and the two addresses past
    // capacity come back as RANGE_LIST_FULL.
    std::string many;
    for (int i = 0; i < ADDRESS_LIST_MAX + 2; ++i) many += "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ",";
    many.pop_back();
    parse_address_list(many.c_str(), &list, record, &rejects);
    EXPECT_EQ(list.count, ADDRESS_LIST_MAX);
    ASSERT_EQ(rejects.size(), 2u);
    EXPECT_EQ(rejects[0].reason, RANGE_LIST_FULL);
}

// IPv6 keys are masked to the prefix and carry "/prefix"; 0 or 128 gives the bare address. With
// /56, 2001:db8:1:2:… keeps 2001, db8, 1 and the top byte of 0002, which is zero, so the key is
// 2001:db8:1::/56. IPv4 and mapped addresses ignore the prefix.
TEST(ClientKey, CountsIpv6ByPrefixAndMappedAsIpv4) {
    struct Case {
        const char* address;
        int32_t prefix;
        const char* key;
    } cases[] = {
        {"2001:db8:1:2:3:4:5:6", 64, "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff::", 64, "2001:db8:1:2::/64"},
        {"2001:db8:1:2:3:4:5:6", 56, "2001:db8:1::/56"},
        {"2001:db8:1:2:3:4:5:6", 0, "2001:db8:1:2:3:4:5:6"},    // unset: the whole address
        {"2001:db8:1:2:3:4:5:6", 128, "2001:db8:1:2:3:4:5:6"},  // the whole address
        {"::ffff:192.0.2.1", 64, "192.0.2.1"},
        {"192.0.2.1", 8, "192.0.2.1"},  // IPv4 is never grouped
    };
    for (const Case& c : cases) {
        IpAddress address = address_of(c.address);
        char key[ADDRESS_TEXT_SIZE];
        client_key_text(&address, c.prefix, key, sizeof key);
        EXPECT_STREQ(key, c.key) << c.address << "/" << c.prefix;
    }
}

TEST(ForwardingChain, WalksFromTheRightSkippingTrusted) {
    AddressList trusted = list_of("10.0.0.0/8,fd00::/8");
    IpAddress peer = address_of("10.0.0.1");
    struct Case {
        int form;
        const char* chain;
        const char* client;
        int more_left;
        const char* why;
    } cases[] = {
        {CHAIN_X_FORWARDED_FOR, "", "10.0.0.1", 0, "no chain: the peer"},
        {CHAIN_X_FORWARDED_FOR, "203.0.113.5", "203.0.113.5", 0, "one hop"},
        {CHAIN_X_FORWARDED_FOR, "203.0.113.5, 10.1.1.1", "203.0.113.5", 0, "trusted hop skipped"},
        {CHAIN_X_FORWARDED_FOR, "198.51.100.1, 203.0.113.5", "203.0.113.5", 1, "forged left part"},
        {CHAIN_X_FORWARDED_FOR, "1.1.1.1,203.0.113.5,10.2.2.2,fd00::7", "203.0.113.5", 1, "mixed"},
        {CHAIN_X_FORWARDED_FOR, "10.3.3.3, 10.2.2.2", "10.3.3.3", 0, "all trusted: the leftmost"},
        {CHAIN_X_FORWARDED_FOR, "garbage, 10.2.2.2", "10.2.2.2", 1, "malformed stops the walk"},
        {CHAIN_X_FORWARDED_FOR, "203.0.113.5, garbage", "10.0.0.1", 1, "malformed right end: the peer"},
        {CHAIN_X_FORWARDED_FOR, "203.0.113.5,", "10.0.0.1", 1, "empty right entry"},
        {CHAIN_X_FORWARDED_FOR, ",203.0.113.5", "203.0.113.5", 1, "empty left entry"},
        {CHAIN_X_FORWARDED_FOR, "203.0.113.5:8080", "203.0.113.5", 0, "IPv4 with port"},
        {CHAIN_X_FORWARDED_FOR, "[2001:db8::5]:443", "2001:db8::5", 0, "bracketed IPv6 with port"},
        {CHAIN_X_FORWARDED_FOR, "2001:db8::5", "2001:db8::5", 0, "bare IPv6"},
        {CHAIN_X_FORWARDED_FOR, "[2001:db8::5]x", "10.0.0.1", 1, "junk after the bracket"},
        {CHAIN_X_FORWARDED_FOR, "203.0.113.5:", "10.0.0.1", 1, "empty port"},
        {CHAIN_X_FORWARDED_FOR, "unknown", "10.0.0.1", 1, "a word"},
        {CHAIN_FORWARDED, "for=203.0.113.5", "203.0.113.5", 0, "one element"},
        {CHAIN_FORWARDED, "for=198.51.100.1, for=203.0.113.5;proto=https;by=10.0.0.1", "203.0.113.5", 1,
         "parameters around for"},
        {CHAIN_FORWARDED, "For=\"[2001:db8:cafe::17]:4711\"", "2001:db8:cafe::17", 0, "quoted IPv6, name case"},
        {CHAIN_FORWARDED, "for=203.0.113.5, for=10.9.9.9", "203.0.113.5", 0, "trusted element skipped"},
        {CHAIN_FORWARDED, "for=203.0.113.5, proto=https", "10.0.0.1", 1, "element without for"},
        {CHAIN_FORWARDED, "for=unknown, for=10.9.9.9", "10.9.9.9", 1, "unknown stops the walk"},
        {CHAIN_FORWARDED, "for=_hidden", "10.0.0.1", 1, "obfuscated node"},
        {CHAIN_FORWARDED, "for=\"192.0.2.4:_p1\"", "192.0.2.4", 0, "obfuscated port"},
    };
    // The client starts zero-filled, and each failure prints the case's reason and chain.
    for (const Case& c : cases) {
        IpAddress client{};
        int more = walk_forwarding_chain(c.chain, strlen(c.chain), c.form, &trusted, &peer, &client);
        EXPECT_EQ(text_of(client), c.client) << c.why << ": " << c.chain;
        EXPECT_EQ(more, c.more_left) << c.why << ": " << c.chain;
    }
}

}  // namespace
