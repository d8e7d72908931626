// The keyed hash table on its own: key words of short keys (a byte copy) and
// long keys (two weighted sums), and lookups in a table the size of the
// client table, holding 1,000,000 client addresses.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/key_table.h"

namespace {

constexpr uint32_t CLIENT_TABLE_BUCKETS = 1048576;
constexpr int KNOWN_CLIENTS = 1000000;

std::vector<std::string> client_addresses(int count, int first_octet) {
    std::vector<std::string> addresses;
    addresses.reserve(count);
    char text[32];
    for (int i = 0; i < count; i++) {
        snprintf(text, sizeof text, "%d.%d.%d.%d", first_octet, (i >> 16) & 255, (i >> 8) & 255, i & 255);
        addresses.emplace_back(text);
    }
    return addresses;
}

void BM_make_key_hash(benchmark::State& state, const char* text) {
    int32_t length = static_cast<int32_t>(strlen(text));
    KeyHash key = {0, 0, -1};
    for (auto _ : state) {
        make_key_hash(text, length, &key);
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK_CAPTURE(BM_make_key_hash, short_8_bytes, "10.0.0.1");
BENCHMARK_CAPTURE(BM_make_key_hash, long_15_bytes, "192.168.100.200");
BENCHMARK_CAPTURE(BM_make_key_hash, long_40_bytes, "/news/2009/04/03/article-list.asp?page=1");

// Hashes of the known clients, filled once and shared by the lookups.
struct KnownClients {
    KeyTable* table;
    std::vector<KeyHash> keys;
};

const KnownClients& known_clients() {
    static KnownClients known = [] {
        KnownClients k;
        k.table = key_table_create(CLIENT_TABLE_BUCKETS, 0);
        for (const std::string& address : client_addresses(KNOWN_CLIENTS, 10)) {
            KeyHash key;
            make_key_hash(address.c_str(), static_cast<int32_t>(address.size()), &key);
            key.slot = -1;
            key_table_lookup(k.table, &key, KEY_ADD);
            k.keys.push_back(key);
        }
        return k;
    }();
    return known;
}

// Finds a known client, visiting the keys in a scattered order so that the
// chains are not all in the cache.
void BM_lookup_find_known(benchmark::State& state) {
    const KnownClients& known = known_clients();
    size_t at = 0;
    for (auto _ : state) {
        KeyHash key = known.keys[at];
        benchmark::DoNotOptimize(key_table_lookup(known.table, &key, KEY_FIND));
        at = (at + 7919) % known.keys.size();
    }
}
BENCHMARK(BM_lookup_find_known);

void BM_lookup_find_absent(benchmark::State& state) {
    const KnownClients& known = known_clients();
    std::vector<KeyHash> absent;
    for (const std::string& address : client_addresses(65536, 11)) {
        KeyHash key;
        make_key_hash(address.c_str(), static_cast<int32_t>(address.size()), &key);
        absent.push_back(key);
    }
    size_t at = 0;
    for (auto _ : state) {
        KeyHash key = absent[at];
        benchmark::DoNotOptimize(key_table_lookup(known.table, &key, KEY_FIND));
        at = (at + 1) & 65535;
    }
}
BENCHMARK(BM_lookup_find_absent);

// Adds new clients to a client-sized table, as the first request of each new
// address does; the table is rebuilt (untimed) every 1,000,000 adds so that
// it stays at the size it has in service. Includes the block allocation once
// per 262,144 adds.
void BM_lookup_add_new(benchmark::State& state) {
    std::vector<KeyHash> keys;
    for (const std::string& address : client_addresses(KNOWN_CLIENTS, 12)) {
        KeyHash key;
        make_key_hash(address.c_str(), static_cast<int32_t>(address.size()), &key);
        keys.push_back(key);
    }
    KeyTable* table = key_table_create(CLIENT_TABLE_BUCKETS, 0);
    size_t at = 0;
    for (auto _ : state) {
        if (at == keys.size()) {
            state.PauseTiming();
            key_table_destroy(table);
            table = key_table_create(CLIENT_TABLE_BUCKETS, 0);
            at = 0;
            state.ResumeTiming();
        }
        KeyHash key = keys[at++];
        key.slot = -1;
        benchmark::DoNotOptimize(key_table_lookup(table, &key, KEY_ADD));
    }
    key_table_destroy(table);
}
BENCHMARK(BM_lookup_add_new);

// The same add for a key already present: the find-or-add of a returning
// client.
void BM_lookup_add_known(benchmark::State& state) {
    const KnownClients& known = known_clients();
    size_t at = 0;
    for (auto _ : state) {
        KeyHash key = known.keys[at];
        key.slot = -1;
        benchmark::DoNotOptimize(key_table_lookup(known.table, &key, KEY_ADD));
        at = (at + 7919) % known.keys.size();
    }
}
BENCHMARK(BM_lookup_add_known);

}  // namespace
