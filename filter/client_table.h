// The client table: one ClientSlot per client address, reached through a
// chained hash of the address keyed with a secret chosen at start-up, and
// its locks. Each entry holds its key, its chain link and its slot in one
// cache line, and its index is the slot number.
//
// client_lock is split by chain: the lock of a key (client_lock_of) guards
// that key's chain and the flood fields of the slots in it, so requests of
// different clients rarely wait for each other. Adding an entry also takes
// the table's own lock, after the chain's; giving an idle client's entry to
// a new address takes that entry's chain lock last, only if it is free.
#pragma once
#include <cstdint>

#include "common/keyed_hash.h"
#include "platform/platform.h"

constexpr uint32_t CLIENT_BUCKETS = 1048576;
constexpr int32_t CLIENT_SLOT_COUNT = 1048576;
constexpr uint32_t CLIENT_LOCK_COUNT = 256;  // chain locks

struct ClientSlot {
    int32_t conn_count;  // under download_lock; see client_downloads
    int32_t page_count;
    int32_t window_start;
    int32_t cc_count;
    int32_t cc_last;
    int32_t blocked;
};

// Addresses of at most this many bytes are keyed by their bytes.
constexpr uint32_t CLIENT_KEY_BYTES = 16;
// The form of a longer address: keyed by a 128-bit digest under the secret.
constexpr uint32_t CLIENT_KEY_DIGEST = 0xFFFFFFFFu;

// An address as the table keys it. Made without the lock.
struct ClientKey {
    uint64_t words[2];  // the address's bytes, zero-padded, or its digest
    uint32_t form;      // the address's length, or CLIENT_KEY_DIGEST
    uint32_t bucket;    // the chain that holds it
};

struct alignas(64) ClientEntry {
    uint64_t key_words[2];
    uint32_t key_form;
    uint32_t bucket;
    ClientSlot slot;
    int32_t last_seen;  // tick of the client's latest request
    int32_t next;       // next entry of the chain, -1 at its end
    uint32_t unused[2];
};
static_assert(sizeof(ClientEntry) == 64, "one entry, one cache line");

// The chain locks guard the chains and the slots' flood fields; `lock`
// guards the rest: `used`, `full_logged` and the search for idle entries.
// conn_count is download_lock's. An entry's key, bucket and chain link
// change only with `lock` and the chain locks of both its chains held. A
// slot number stays with its address until the table is full and the
// address has been idle long enough for its entry to go to a new address.
struct ClientTable {
    PlatformLock* lock;
    PlatformLock* chain_locks[CLIENT_LOCK_COUNT];
    int32_t* buckets;       // head entry of each chain, -1 = empty
    ClientEntry* entries;   // `capacity` entries, zero-filled at creation
    uint32_t bucket_mask;   // bucket count - 1
    int32_t capacity;       // most addresses held at once
    int32_t used;           // entries given out so far: slots 0 .. used - 1
    int32_t full_logged;    // the full table has been reported
    SipKey secrets[3];      // bucket hash, and the two halves of a digest

    // An entry can go to a new address once its client has sent nothing for
    // longer than idle_ms and holds no download.
    int64_t idle_ms;
    int32_t recycle_hand;       // where the search for such an entry goes on
    int32_t none_idle_known;    // a full search found none idle before none_idle_until
    int32_t none_idle_until;    // tick
    uint32_t releases_at_search;
    uint32_t releases;          // downloads given back (atomic: see client_download_end)
};

extern ClientTable client_table;

// Creates the locks, a fresh secret and a table for `capacity` (1 to
// CLIENT_SLOT_COUNT) addresses whose entries may be recycled after
// `idle_ms`. Returns 1, or 0 when memory is short: the lock then exists and
// the table has no room, so every address goes without a slot.
int client_table_create(ClientTable* table, int32_t capacity, int64_t idle_ms);
// Releases the table and its lock; the record is left empty.
void client_table_destroy(ClientTable* table);

// The key of a client address. Needs no lock: the screening pass makes it,
// and starts loading its bucket, before it takes the lock.
void client_key_of(const ClientTable* table, const char* address, ClientKey* key);

// Starts loading the first entry of the key's chain, once its bucket has
// had time to arrive. Needs no lock: the head is read as it stands.
void client_prefetch_entry(const ClientTable* table, const ClientKey* key);

// The chain lock of a key: the client lock of its address.
inline PlatformLock* client_lock_of(const ClientTable* table, const ClientKey* key) {
    return table->chain_locks[key->bucket % CLIENT_LOCK_COUNT];
}

// Caller holds client_lock_of(key). The slot number of the address, added
// when the address is new; `tick` (platform_tick_ms) is the request's time. When the table is full, the entry of an idle client is
// given to the new address with a zeroed slot; when there is none, -1, and
// the first such refusal since the last add is logged.
int32_t find_client_slot_locked(ClientTable* table, const ClientKey* key, int32_t tick);

// The slot of a slot number, or null when the number is not one of the
// table. Needs no lock of its own: the entries never move.
inline ClientSlot* client_slot_at(ClientTable* table, int32_t slot) {
    if (slot < 0 || slot >= table->capacity || !table->entries) return nullptr;
    return &table->entries[slot].slot;
}

// Caller holds client_lock_of(key). 1 when `slot` is still the key's (its
// entry has not gone to another address since it was found), else 0.
int client_slot_is_of_locked(const ClientTable* table, const ClientKey* key, int32_t slot);

// Caller holds client_lock_of(key). Entries in the chain that holds `key`.
int32_t client_chain_length_locked(const ClientTable* table, const ClientKey* key);

// conn_count is changed under download_lock and read, when a full table
// looks for an idle entry, under client_lock alone: every access is atomic.
int32_t client_downloads(ClientSlot* slot);
// Caller holds download_lock. Counts one more download; returns the count.
int32_t client_download_begin(ClientSlot* slot);
// Caller holds download_lock. Gives one back and notes it, so that a full
// table looks again for an idle entry; returns the count left.
int32_t client_download_end(ClientTable* table, ClientSlot* slot);
