// KeyTable: the three forms of the key words and the slot numbering rules,
// including the allocation of the next block at the block boundary.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/key_table.h"

namespace {

KeyHash hash_of(const char* text, int32_t length) {
    KeyHash key{};
    key.slot = 77;
    make_key_hash(text, length, &key);
    EXPECT_EQ(key.slot, 77) << "make_key_hash leaves slot alone";
    return key;
}

TEST(MakeKeyHash, ShortKeysAreStoredExactly) {
    struct Case {
        const char* text;
        int32_t length;
        uint32_t h1;
        uint32_t h2;
    } cases[] = {
        {"", 0, 0, 0},
        {"a", 1, 0x61, 0},
        {"abcd", 4, 0x64636261, 0},
        {"abcd", 5, 0x64636261, 0},  // the zero byte counted: same key as length 4
        {"abcde", 5, 0x64636261, 0x65},
        {"abcdefgh", 8, 0x64636261, 0x68676665},
        {"abcdefgh", 2, 0x6261, 0},  // the length picks the bytes
        {"ab\0cd", 5, 0x63006261, 0x64},  // a zero byte inside the length counts
        {"\0\0\0\0x", 5, 0, 0x78},        // and does not end the key
        {"\xb0\xa1", 2, 0xa1b0, 0},  // bytes are unsigned
    };
    for (const Case& c : cases) {
        KeyHash key = hash_of(c.text, c.length);
        EXPECT_EQ(key.h1, c.h1) << c.text << " " << c.length;
        EXPECT_EQ(key.h2, c.h2) << c.text << " " << c.length;
    }
}

TEST(MakeKeyHash, LongKeysAreSummedUpToTheZeroByte) {
    const char text[] = "0123456789abcdef";
    KeyHash whole = hash_of(text, 16);
    EXPECT_NE(whole.h1, whole.h2) << "two different weight tables";

    // The length only selects the form: a longer length changes nothing.
    KeyHash longer = hash_of(text, 40);
    EXPECT_EQ(longer.h1, whole.h1);
    EXPECT_EQ(longer.h2, whole.h2);

    // Position matters: swapped bytes give other words.
    KeyHash swapped = hash_of("1023456789abcdef", 16);
    EXPECT_FALSE(swapped.h1 == whole.h1 && swapped.h2 == whole.h2);

    // Positions repeat every 256 bytes: the same byte at 0 and at 256 weighs the same.
    std::string at_start(300, 'a');
    std::string at_256(300, 'a');
    at_start[0] = 'b';
    at_256[256] = 'b';
    KeyHash first = hash_of(at_start.c_str(), 300);
    KeyHash second = hash_of(at_256.c_str(), 300);
    EXPECT_EQ(first.h1, second.h1);
    EXPECT_EQ(first.h2, second.h2);
}

int add(KeyTable* table, const char* text, int32_t slot = -1) {
    KeyHash key{};
    make_key_hash(text, static_cast<int32_t>(strlen(text)), &key);
    key.slot = slot;
    int result = key_table_lookup(table, &key, KEY_ADD);
    EXPECT_EQ(result, 1) << text;
    return key.slot;
}

int find(KeyTable* table, const char* text, int* result = nullptr) {
    KeyHash key{};
    make_key_hash(text, static_cast<int32_t>(strlen(text)), &key);
    key.slot = 12345;
    int found = key_table_lookup(table, &key, KEY_FIND);
    if (result) *result = found;
    return key.slot;
}

TEST(KeyTable, SlotNumbering) {
    // One bucket: every key shares one chain, so matching is by both words only.
    for (uint32_t buckets : {1u, 1024u}) {
        KeyTable* table = key_table_create(buckets, 0);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(add(table, "10.0.0.1"), 0);
        EXPECT_EQ(add(table, "10.0.0.2"), 1);
        EXPECT_EQ(add(table, "/a/long/listed/url.asp"), 2);
        EXPECT_EQ(add(table, "10.0.0.1"), 0) << "a key added twice keeps its first slot";
        EXPECT_EQ(table->next_slot, 3);

        // A caller's own non-negative slot is stored and the count stays.
        EXPECT_EQ(add(table, "select", 500), 500);
        EXPECT_EQ(table->next_slot, 3);
        EXPECT_EQ(find(table, "select"), 500);

        int result = -9;
        EXPECT_EQ(find(table, "10.0.0.2", &result), 1);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(find(table, "10.0.0.3", &result), -1);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(find(table, "", &result), -1) << "the empty key is absent until added";
        EXPECT_EQ(add(table, ""), 3) << "and is a valid key";
        EXPECT_EQ(table->next_slot, 4) << "finds add nothing";

        KeyHash key{};
        make_key_hash("10.0.0.9", 8, &key);
        key.slot = -1;
        EXPECT_EQ(key_table_lookup(table, &key, 2), -1);
        EXPECT_EQ(key.slot, -1);
        EXPECT_EQ(find(table, "10.0.0.9"), -1) << "an unknown mode changes nothing";
        EXPECT_EQ(key_table_destroy(table), 1);
    }
}

TEST(KeyTable, FirstSlotStartsTheNumbering) {
    KeyTable* table = key_table_create(16, 100);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(add(table, "a"), 100);
    EXPECT_EQ(add(table, "b"), 101);
    key_table_destroy(table);
}

TEST(KeyTable, ChainFindAgreesWithLookup) {
    // Three buckets: keys share chains, and (h1, h2) pairs with the same sum
    // land in the same bucket while differing.
    KeyTable* table = key_table_create(3, 0);
    ASSERT_NE(table, nullptr);
    const KeyHash stored[] = {{1, 2, -1}, {2, 1, -1}, {0, 3, -1}, {7, 0, -1}, {0, 0, -1}};
    for (KeyHash key : stored) key_table_lookup(table, &key, KEY_ADD);
    const KeyHash probes[] = {{1, 2, 0}, {2, 1, 0}, {0, 3, 0},  {7, 0, 0},          {0, 0, 0},
                              {3, 0, 0}, {1, 1, 0}, {0, 7, 0},  {0xFFFFFFFF, 4, 0}, {5, 5, 0}};
    for (KeyHash probe : probes) {
        KeyHash key = probe;
        const int found = key_table_lookup(table, &key, KEY_FIND);
        const KeyEntry* chain = key_table_chain(table, probe.h1, probe.h2);
        EXPECT_EQ(key_chain_has(chain, probe.h1, probe.h2), found) << probe.h1 << "," << probe.h2;
    }
    key_table_destroy(table);
}

TEST(KeyTable, FullBlockAllocatesTheNextDuringTheSameAdd) {
    KeyTable* table = key_table_create(1024, 0);
    ASSERT_NE(table, nullptr);
    char text[16];
    for (int32_t i = 0; i < KEY_BLOCK_ENTRIES - 1; ++i) {
        snprintf(text, sizeof text, "%d", i);
        ASSERT_EQ(add(table, text), i);
    }
    EXPECT_EQ(table->last_block, table->first_block);
    EXPECT_EQ(table->free_in_block, 1);

    snprintf(text, sizeof text, "%d", KEY_BLOCK_ENTRIES - 1);
    EXPECT_EQ(add(table, text), KEY_BLOCK_ENTRIES - 1);
    ASSERT_NE(table->last_block, table->first_block);
    EXPECT_EQ(table->first_block->next_block, table->last_block);
    EXPECT_EQ(table->free_in_block, KEY_BLOCK_ENTRIES);
    EXPECT_EQ(table->next_free, table->last_block->entries);

    // The next key lands in the new block; every key is still found.
    EXPECT_EQ(add(table, "next block"), KEY_BLOCK_ENTRIES);
    EXPECT_EQ(table->free_in_block, KEY_BLOCK_ENTRIES - 1);
    for (int32_t i : {0, 1, KEY_BLOCK_ENTRIES / 2, KEY_BLOCK_ENTRIES - 1}) {
        snprintf(text, sizeof text, "%d", i);
        EXPECT_EQ(find(table, text), i);
    }
    EXPECT_EQ(find(table, "next block"), KEY_BLOCK_ENTRIES);
    key_table_destroy(table);
}

}  // namespace
