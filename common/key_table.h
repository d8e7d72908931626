// KeyTable: maps string keys, reduced to a two-word KeyHash, to dense slot
// numbers. Entries are never removed; they are carved from blocks of
// KEY_BLOCK_ENTRIES. The table has no lock of its own.
#pragma once
#include <cstdint>

constexpr int32_t KEY_BLOCK_ENTRIES = 262144;
constexpr int KEY_ADD = 0;   // find or add
constexpr int KEY_FIND = 1;  // find only

struct KeyHash {
    uint32_t h1;
    uint32_t h2;
    int32_t slot;  // in: slot for a new entry, negative = next one; out: slot, -1 = not found
};

struct KeyEntry {
    uint32_t h1;
    uint32_t h2;
    int32_t slot;
    KeyEntry* next;
};

struct KeyBlock {
    KeyEntry entries[KEY_BLOCK_ENTRIES];
    KeyBlock* next_block;
};

struct KeyTable {
    uint32_t bucket_count;
    int32_t next_slot;
    KeyEntry** buckets;
    KeyBlock* first_block;
    KeyBlock* last_block;
    KeyEntry* next_free;
    int32_t free_in_block;
};

// Writes h1 and h2 of `key` for `text` (zero-terminated; `length` selects the
// form). Keys of up to 8 bytes are the first `length` bytes, zero bytes
// included, so that many bytes must be readable; longer keys are sums up to
// the zero byte. Leaves key->slot untouched.
void make_key_hash(const char* text, int32_t length, KeyHash* key);

// New empty table, or null when memory is short (nothing left allocated).
KeyTable* key_table_create(uint32_t bucket_count, int32_t first_slot);

// KEY_FIND: 1 and slot, or 0 and slot -1. KEY_ADD: 1 and slot; -2 when the key
// was added but the next block could not be allocated (further adds keep
// failing with -2 until a block can be had; nothing is written past the last
// block). Other modes: -1, nothing changed.
int key_table_lookup(KeyTable* table, KeyHash* key, int mode);

// The bucket of the key (h1, h2): (h1 + h2) mod bucket_count, the sum taken
// with 32-bit wrap-around. A power-of-two count takes the remainder with a
// mask, which gives the same bucket without a division.
inline uint32_t key_table_bucket_index(const KeyTable* table, uint32_t h1, uint32_t h2) {
    const uint32_t sum = h1 + h2;
    const uint32_t count = table->bucket_count;
    return (count & (count - 1)) == 0 ? sum & (count - 1) : sum % count;
}

// ---- finding several keys at once ---------------------------------------------

// Where the head of the chain for the key (h1, h2) is stored: the bucket
// (h1 + h2) mod bucket_count. Only the address is taken, the head is not
// read, so a caller may use it (to prefetch) without the table's lock: the
// bucket array and its count never change after creation.
inline KeyEntry* const* key_table_bucket(const KeyTable* table, uint32_t h1, uint32_t h2) {
    return &table->buckets[key_table_bucket_index(table, h1, h2)];
}

// The head of the chain that holds the key (h1, h2) if the table has it: the
// bucket (h1 + h2) mod bucket_count, as key_table_lookup uses. A caller that
// finds several keys in a row may fetch all their heads first, so that the
// bucket reads overlap, then walk each with key_chain_has.
inline const KeyEntry* key_table_chain(const KeyTable* table, uint32_t h1, uint32_t h2) {
    return table->buckets[key_table_bucket_index(table, h1, h2)];
}

// 1 when the chain from `entry` holds (h1, h2), else 0: the find of
// key_table_lookup without its effect on the caller's slot.
inline int key_chain_has(const KeyEntry* entry, uint32_t h1, uint32_t h2) {
    for (; entry; entry = entry->next) {
        if (entry->h1 == h1 && entry->h2 == h2) return 1;
    }
    return 0;
}

// Releases every block, the buckets and the record. Returns 1. Null is accepted.
int key_table_destroy(KeyTable* table);
