// The client table: one ClientSlot per client address, reached through a
// KeyTable of the address text, and the lock that guards it (client_lock).
#pragma once
#include <cstdint>

#include "common/key_table.h"
#include "platform/platform.h"

constexpr uint32_t CLIENT_BUCKETS = 1048576;
constexpr int32_t CLIENT_SLOT_COUNT = 1048576;

struct ClientSlot {
    int32_t conn_count;  // under download_lock
    int32_t page_count;
    int32_t window_start;
    int32_t cc_count;
    int32_t cc_last;
    int32_t blocked;
};

// `lock` is client_lock: it guards `keys`, `full_logged` and every field of
// `slots` except conn_count, which download_lock guards. A slot number, once
// given, stays valid for the life of the table.
struct ClientTable {
    PlatformLock* lock;
    KeyTable* keys;
    ClientSlot* slots;    // `capacity` records, zero-filled at creation
    int32_t capacity;     // most addresses the table holds
    int32_t full_logged;  // the full table has been reported
};

extern ClientTable client_table;

// Creates the lock and a table for `capacity` (at most CLIENT_SLOT_COUNT)
// addresses. Returns 1, or 0 when memory is short: the lock then exists and
// the table has no room, so every address goes without a slot.
int client_table_create(ClientTable* table, int32_t capacity);
// Releases the table and its lock; the record is left empty.
void client_table_destroy(ClientTable* table);

// The key of a client address. Needs no lock: the screening pass makes it,
// and starts loading its bucket, before it takes the lock, so the lock is
// held for the lookup alone.
void client_key_of(const ClientTable* table, const char* address, KeyHash* key);

// Caller holds table->lock. The slot number of the address whose key this
// is, added when the address is new; -1 when the table is full (the first
// such refusal is logged) or has no memory left.
int32_t find_client_slot_locked(ClientTable* table, const KeyHash* key);
