// KeyTable: string keys reduced to two 32-bit words, chained in buckets,
// entries carved from large zero-filled blocks and never removed.
#include "common/key_table.h"

#include <array>
#include <cstdlib>

// ---- key words -----------------------------------------------------------------

namespace {

// Two fixed tables of odd multipliers, one per key word, generated at compile
// time from fixed seeds (splitmix64), so every table in the process and every
// build uses the same values. Keys never leave the process, so nothing else
// depends on them.
constexpr std::array<uint32_t, 256> make_weights(uint64_t seed) {
    std::array<uint32_t, 256> weights{};
    uint64_t state = seed;
    for (auto& weight : weights) {
        state += 0x9E3779B97F4A7C15ull;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        weight = static_cast<uint32_t>(z) | 1u;
    }
    return weights;
}

constexpr std::array<uint32_t, 256> KEY_WEIGHTS_1 = make_weights(0x51A7C0DE00000001ull);
constexpr std::array<uint32_t, 256> KEY_WEIGHTS_2 = make_weights(0x51A7C0DE00000002ull);

}  // namespace

static_assert(KEY_WEIGHTS_1[0] != KEY_WEIGHTS_2[0], "the two weight tables must differ");

namespace {

// Packs `count` (at most four) bytes of `text` into a word, first byte least
// significant. Every byte counts, a zero byte too: a key made of two-byte
// units may hold a unit whose second byte is 0 in its middle, and that unit
// must not end the key.
uint32_t pack_bytes(const unsigned char* text, int32_t count) {
    uint32_t word = 0;
    for (int32_t i = 0; i < count; ++i) word |= static_cast<uint32_t>(text[i]) << (8 * i);
    return word;
}

}  // namespace

void make_key_hash(const char* text, int32_t length, KeyHash* key) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    if (length < 0) length = 0;
    if (length <= 4) {
        key->h1 = pack_bytes(bytes, length);
        key->h2 = 0;
        return;
    }
    if (length <= 8) {
        key->h1 = pack_bytes(bytes, 4);
        key->h2 = pack_bytes(bytes + 4, length - 4);
        return;
    }
    // The length only selects this form: the sums run to the zero byte.
    uint32_t h1 = 0;
    uint32_t h2 = 0;
    for (uint32_t i = 0; bytes[i]; ++i) {
        h1 += bytes[i] * KEY_WEIGHTS_1[i & 0xFF];
        h2 += bytes[i] * KEY_WEIGHTS_2[i & 0xFF];
    }
    key->h1 = h1;
    key->h2 = h2;
}

// ---- the table -----------------------------------------------------------------

namespace {

KeyBlock* new_block() { return static_cast<KeyBlock*>(calloc(1, sizeof(KeyBlock))); }

}  // namespace

KeyTable* key_table_create(uint32_t bucket_count, int32_t first_slot) {
    if (bucket_count == 0) return nullptr;
    KeyTable* table = static_cast<KeyTable*>(calloc(1, sizeof(KeyTable)));
    if (!table) return nullptr;
    table->buckets = static_cast<KeyEntry**>(calloc(bucket_count, sizeof(KeyEntry*)));
    table->first_block = new_block();
    if (!table->buckets || !table->first_block) {
        free(table->buckets);
        free(table->first_block);
        free(table);
        return nullptr;
    }
    table->bucket_count = bucket_count;
    table->next_slot = first_slot;
    table->last_block = table->first_block;
    table->next_free = table->first_block->entries;
    table->free_in_block = KEY_BLOCK_ENTRIES;
    return table;
}


namespace {

// Links a fresh block after the last one. Returns 1, or 0 when memory is short
// (the table then has no free entry until a later call succeeds).
int append_block(KeyTable* table) {
    KeyBlock* block = new_block();
    if (!block) return 0;
    table->last_block->next_block = block;
    table->last_block = block;
    table->next_free = block->entries;
    table->free_in_block = KEY_BLOCK_ENTRIES;
    return 1;
}

}  // namespace

int key_table_lookup(KeyTable* table, KeyHash* key, int mode) {
    if (mode != KEY_ADD && mode != KEY_FIND) return -1;
    const uint32_t bucket = key_table_bucket_index(table, key->h1, key->h2);
    for (KeyEntry* entry = table->buckets[bucket]; entry; entry = entry->next) {
        if (entry->h1 == key->h1 && entry->h2 == key->h2) {
            key->slot = entry->slot;
            return 1;
        }
    }
    if (mode == KEY_FIND) {
        key->slot = -1;
        return 0;
    }
    // An earlier add filled the last block and no new one could be had: try
    // again now, and add nothing when it still fails.
    if (table->free_in_block <= 0 && !append_block(table)) {
        key->slot = -1;
        return -2;
    }
    if (key->slot < 0) key->slot = table->next_slot++;
    KeyEntry* entry = table->next_free;
    entry->h1 = key->h1;
    entry->h2 = key->h2;
    entry->slot = key->slot;
    entry->next = table->buckets[bucket];
    table->buckets[bucket] = entry;
    if (--table->free_in_block > 0) {
        ++table->next_free;
        return 1;
    }
    // The block is full: the next one is allocated during this same add.
    table->next_free = nullptr;
    return append_block(table) ? 1 : -2;
}

int key_table_destroy(KeyTable* table) {
    if (!table) return 1;
    KeyBlock* block = table->first_block;
    while (block) {
        KeyBlock* next = block->next_block;
        free(block);
        block = next;
    }
    free(table->buckets);
    free(table);
    return 1;
}
