// The client table on its own: keys, the keyed bucket hash, slot numbering
// and chains under addresses picked to collide (SipHash's own vectors are in
// keyed_hash_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/key_table.h"
#include "common/keyed_hash.h"
#include "filter/client_table.h"

namespace {

// A table for the test, released at the end of it.
struct TestTable {
    ClientTable table{};
    explicit TestTable(int32_t capacity, int64_t idle_ms = 1000) {
        EXPECT_EQ(client_table_create(&table, capacity, idle_ms), 1);
    }
    ~TestTable() { client_table_destroy(&table); }

    int32_t slot_of(const std::string& address) {
        ClientKey key{};
        client_key_of(&table, address.c_str(), &key);
        platform_lock_enter(client_lock_of(&table, &key));
        int32_t slot = find_client_slot_locked(&table, &key, platform_tick_ms());
        platform_lock_leave(client_lock_of(&table, &key));
        return slot;
    }
    int32_t chain_of(const std::string& address, int32_t* groups = nullptr) {
        ClientKey key{};
        client_key_of(&table, address.c_str(), &key);
        return client_chain_length_locked(&table, &key, groups);
    }
};

TEST(ClientTable, EachAddressHasOneSlotWhateverItsLength) {
    TestTable t(64);
    const std::vector<std::string> addresses = {
        "10.0.0.1",
        "10.0.0.10",
        "255.255.255.255",                          // 15 bytes, stored as they are
        "0123456789abcdef",                         // 16 bytes, the longest stored so
        "0123456789abcdef0",                        // 17 bytes: keyed by its digest
        "2001:db8:85a3::8a2e:370:7334",             // IPv6 texts, digests
        "2001:db8:85a3::8a2e:370:7335",
        "2001:0db8:85a3:0000:0000:8a2e:0370:7334",  // the same address written out is another text
        "",
    };
    for (size_t i = 0; i < addresses.size(); ++i) {
        EXPECT_EQ(t.slot_of(addresses[i]), static_cast<int32_t>(i)) << "new: " << addresses[i];
    }
    for (size_t i = 0; i < addresses.size(); ++i) {
        EXPECT_EQ(t.slot_of(addresses[i]), static_cast<int32_t>(i)) << "known: " << addresses[i];
    }
    EXPECT_EQ(t.table.state->used, static_cast<int32_t>(addresses.size()));
}

TEST(ClientTable, EachTableHasItsOwnSecret) {
    TestTable a(1024);
    TestTable b(1024);
    int same = 0;
    for (int i = 0; i < 64; ++i) {
        std::string address = "10.0.0." + std::to_string(i);
        ClientKey in_a{};
        ClientKey in_b{};
        client_key_of(&a.table, address.c_str(), &in_a);
        client_key_of(&b.table, address.c_str(), &in_b);
        same += in_a.bucket == in_b.bucket;
    }
    EXPECT_LT(same, 8) << "the same address lands in the same bucket of two tables";
}

// The bucket count of the plain rule below.
constexpr uint32_t PLAIN_BUCKETS = 1048576;

// Eight-character address texts that all share one bucket under the plain
// rule (h1 + h2) mod 1,048,576 over keys copied byte for byte: that bucket
// depends only on b0 + b4, b1 + b5 and the low four bits of b2 + b6, so
// texts with those sums fixed collide whatever bytes 3 and 7 are.
std::vector<std::string> colliding_addresses(size_t wanted) {
    const std::string hex = "0123456789abcdef";
    std::vector<std::string> out;
    for (char b0 : hex)
        for (char b1 : hex)
            for (char b2 : hex)
                for (char b3 : hex)
                    for (char b7 : hex) {
                        // b4, b5, b6 complete the fixed sums when they are hex digits too.
                        char b4 = static_cast<char>('0' + '9' - b0);
                        char b5 = static_cast<char>('0' + '9' - b1);
                        if (hex.find(b4) == std::string::npos || hex.find(b5) == std::string::npos) continue;
                        for (char b6 : hex) {
                            if (((b2 + b6) & 15) != 9) continue;
                            out.push_back(std::string{b0, b1, b2, b3, b4, b5, b6, b7});
                            if (out.size() == wanted) return out;
                        }
                    }
    return out;
}

TEST(ClientTable, AddressesThatShareOnePlainBucketGetShortChains) {
    const std::vector<std::string> addresses = colliding_addresses(100000);
    ASSERT_EQ(addresses.size(), 100000u);
    // They do collide under the plain rule.
    KeyHash first{};
    make_key_hash(addresses[0].c_str(), 8, &first);
    for (const std::string& address : addresses) {
        KeyHash key{};
        make_key_hash(address.c_str(), 8, &key);
        ASSERT_EQ((key.h1 + key.h2) % PLAIN_BUCKETS, (first.h1 + first.h2) % PLAIN_BUCKETS) << address;
    }

    TestTable t(CLIENT_SLOT_COUNT);
    for (size_t i = 0; i < addresses.size(); ++i) {
        ASSERT_EQ(t.slot_of(addresses[i]), static_cast<int32_t>(i));
    }
    int32_t longest = 0;
    int64_t walked = 0;
    for (const std::string& address : addresses) {
        int32_t groups = 0;
        int32_t chain = t.chain_of(address, &groups);
        longest = std::max(longest, chain);
        walked += chain;
        // A chain of one group: the lookup reads one line before the entry.
        ASSERT_EQ(groups, 1) << address;
    }
    // 100,000 keys spread over 262,144 chains: the longest chain of a
    // uniform spread is about 5 entries, the average under 1.4.
    EXPECT_LE(longest, 10);
    EXPECT_LT(static_cast<double>(walked) / addresses.size(), 1.5);
}

}  // namespace

namespace {

// Entries move between two chains of a table that has only those two: every
// idle entry of the first goes to a new address of the second, then back.
// The chains grow past their first group into spares and shrink again, an
// entry leaves from the middle of a chain, and every address still in the
// table keeps finding its own slot all along.
TEST(ClientTable, EntriesMoveBetweenLongChainsAndEveryAddressKeepsItsSlot) {
    constexpr int32_t CAPACITY = 40;
    TestTable t(1);
    client_table_destroy(&t.table);
    ASSERT_EQ(client_table_create_with_buckets(&t.table, CAPACITY, 1000, 2), 1);
    ClientTable* table = &t.table;

    // Addresses of each chain, picked by where this table's secret puts them.
    std::vector<std::string> of_chain[2];
    for (int i = 0; of_chain[0].size() < 2 * CAPACITY || of_chain[1].size() < 2 * CAPACITY; ++i) {
        std::string address = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        ClientKey key{};
        client_key_of(table, address.c_str(), &key);
        if (of_chain[key.bucket].size() < 2 * CAPACITY) of_chain[key.bucket].push_back(address);
    }
    struct Held {
        std::string address;
        int32_t slot;
    };
    std::vector<Held> held;
    auto add = [&](const std::string& address, int32_t tick) {
        ClientKey key{};
        client_key_of(table, address.c_str(), &key);
        platform_lock_enter(client_lock_of(table, &key));
        int32_t slot = find_client_slot_locked(table, &key, tick);
        platform_lock_leave(client_lock_of(table, &key));
        return slot;
    };
    auto all_found = [&] {
        for (const Held& h : held) {
            ClientKey key{};
            client_key_of(table, h.address.c_str(), &key);
            if (!client_slot_is_of_locked(table, &key, h.slot)) return testing::AssertionFailure() << h.address;
        }
        return testing::AssertionSuccess();
    };
    auto chain = [&](uint32_t bucket, int32_t* groups) {
        ClientKey key{};
        key.bucket = bucket;
        return client_chain_length_locked(table, &key, groups);
    };

    int32_t tick = 1;
    for (const std::string& address : of_chain[0]) {
        if (static_cast<int32_t>(held.size()) == CAPACITY) break;
        int32_t slot = add(address, tick);
        ASSERT_EQ(slot, static_cast<int32_t>(held.size()));
        held.push_back({address, slot});
    }
    int32_t groups = 0;
    EXPECT_EQ(chain(0, &groups), CAPACITY);
    EXPECT_EQ(groups, 4);
    ASSERT_TRUE(all_found());

    // Twice over: all of one chain's entries go to the other, the first time
    // into spares never used, the second into spares given back.
    for (int round = 0; round < 2; ++round) {
        const uint32_t to = round == 0 ? 1 : 0;
        tick += 5000;  // everyone held is idle now
        const std::vector<std::string>& fresh = of_chain[to];
        std::vector<Held> moved;
        for (int32_t i = 0; i < CAPACITY; ++i) {
            const std::string& address = fresh[static_cast<size_t>(round * CAPACITY / 2 + i) % fresh.size()];
            int32_t slot = add(address, tick);
            ASSERT_GE(slot, 0) << address;
            // The entry came from an idle client of the other chain.
            auto gone = std::find_if(held.begin(), held.end(), [&](const Held& h) { return h.slot == slot; });
            ASSERT_NE(gone, held.end()) << "slot " << slot << " was not an idle client's";
            held.erase(gone);
            moved.push_back({address, slot});
            // The rest of the old chain, and everything moved so far, still found.
            ASSERT_TRUE(all_found()) << "after " << i + 1 << " moves";
            for (const Held& h : moved) {
                ClientKey key{};
                client_key_of(table, h.address.c_str(), &key);
                ASSERT_TRUE(client_slot_is_of_locked(table, &key, h.slot)) << h.address;
            }
        }
        held = moved;
        EXPECT_EQ(chain(to, &groups), CAPACITY);
        EXPECT_EQ(groups, 4);
        EXPECT_EQ(chain(1 - to, &groups), 0);
        EXPECT_EQ(groups, 1) << "the emptied chain gave its spares back";
    }
    EXPECT_EQ(table->state->used, CAPACITY);
}

}  // namespace
