// What the address settings add to a request: the match of one address
// against a list of a hundred ranges (a miss scans them all), the walk of a
// forwarding chain behind trusted balancers, and the client key of an IPv6
// client counted by its /64.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/ip_address.h"

namespace {

constexpr int RANGES = 100;

// A hundred ranges of both families; the last ones hold the balancers.
const AddressList& hundred_ranges() {
    static AddressList list = [] {
        std::string value;
        char entry[64];
        for (int i = 0; i < RANGES - 2; ++i) {
            if (i % 2)
                snprintf(entry, sizeof entry, "2001:db8:%x::/48,", i);
            else
                snprintf(entry, sizeof entry, "172.%d.%d.0/24,", 16 + i / 50, i % 50);
            value += entry;
        }
        value += "10.0.0.0/8,fd00::/8";
        AddressList built{};
        parse_address_list(value.c_str(), &built, nullptr, nullptr);
        return built;
    }();
    return list;
}

IpAddress parsed(const char* text) {
    IpAddress address{};
    parse_ip_address(text, strlen(text), &address);
    return address;
}

void BM_range_match(benchmark::State& state, const char* text) {
    const AddressList& list = hundred_ranges();
    IpAddress address = parsed(text);
    for (auto _ : state) benchmark::DoNotOptimize(address_list_has(&list, &address));
}
BENCHMARK_CAPTURE(BM_range_match, ipv4_miss_100_ranges, "203.0.113.9");
BENCHMARK_CAPTURE(BM_range_match, ipv6_miss_100_ranges, "2001:db8:ffff::1");
BENCHMARK_CAPTURE(BM_range_match, ipv4_last_range_hit, "10.1.2.3");

void BM_parse_address(benchmark::State& state, const char* text) {
    size_t length = strlen(text);
    IpAddress address{};
    for (auto _ : state) benchmark::DoNotOptimize(parse_ip_address(text, length, &address));
}
BENCHMARK_CAPTURE(BM_parse_address, ipv4, "203.0.113.9");
BENCHMARK_CAPTURE(BM_parse_address, ipv6, "2001:db8:85a3::8a2e:370:7334");

// The whole per-request work behind a balancer: the peer matched against the
// trusted list, then the chain walked from the right.
void BM_trusted_walk(benchmark::State& state, int form, const char* chain) {
    const AddressList& trusted = hundred_ranges();
    IpAddress peer = parsed("10.0.0.2");
    size_t length = strlen(chain);
    IpAddress client{};
    for (auto _ : state) {
        int trusted_peer = address_list_has(&trusted, &peer);
        int more = walk_forwarding_chain(chain, length, form, &trusted, &peer, &client);
        benchmark::DoNotOptimize(trusted_peer);
        benchmark::DoNotOptimize(more);
        benchmark::DoNotOptimize(client);
    }
}
BENCHMARK_CAPTURE(BM_trusted_walk, xff_one_hop, CHAIN_X_FORWARDED_FOR, "203.0.113.9");
BENCHMARK_CAPTURE(BM_trusted_walk, xff_cdn_and_balancer, CHAIN_X_FORWARDED_FOR,
                  "198.51.100.4, 203.0.113.9, 10.20.0.1, 10.30.0.1");
BENCHMARK_CAPTURE(BM_trusted_walk, forwarded_ipv6, CHAIN_FORWARDED,
                  "for=\"[2001:db8:cafe::17]:4711\";proto=https, for=10.20.0.1");

void BM_client_key_ipv6_prefix(benchmark::State& state) {
    IpAddress address = parsed("2001:db8:85a3:1:2:8a2e:370:7334");
    char key[ADDRESS_TEXT_SIZE];
    for (auto _ : state) {
        benchmark::DoNotOptimize(client_key_text(&address, 64, key, sizeof key));
    }
}
BENCHMARK(BM_client_key_ipv6_prefix);

}  // namespace
