// The client table: one ClientSlot per client address, reached through a
// hash of the address keyed with a secret chosen at start-up, and its locks.
// Each entry holds its key and its slot in one cache line, and its index is
// the slot number. A chain is a run of groups, each one cache line holding
// up to CLIENT_GROUP_WAYS entry indices with a 16-bit tag of each key's
// hash: a lookup reads the key's first group, and from it goes straight to
// the one entry whose tag agrees, so the entry can be fetched as soon as the
// group has arrived.
//
// client_lock is split by chain: the lock of a key (client_lock_of) guards
// that key's chain and the flood fields of the slots in it, so requests of
// different clients rarely wait for each other. Adding an entry also takes
// the table's own lock, after the chain's; giving an idle client's entry to
// a new address takes that entry's chain lock last, only if it is free.
#pragma once
#include <atomic>
#include <cstdint>

#include "common/keyed_hash.h"
#include "platform/platform.h"

constexpr int32_t CLIENT_SLOT_COUNT = 1048576;
constexpr uint32_t CLIENT_GROUP_WAYS = 10;  // entries per group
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
    uint32_t bucket;    // the chain that holds it: the index of its first group
    uint32_t tag;       // 16 bits of the hash that the bucket does not use
};

struct alignas(64) ClientEntry {
    uint64_t key_words[2];
    uint32_t key_form;
    uint32_t bucket;
    ClientSlot slot;
    int32_t last_seen;  // tick of the client's latest request
    uint32_t unused[3];
};
static_assert(sizeof(ClientEntry) == 64, "one entry, one cache line");

// One group of a chain. The entries of a chain fill its groups in order with
// no free way between them, so only the last group has free ways, and a
// chain of n entries has (n + 9) / 10 groups.
struct alignas(64) ClientGroup {
    int32_t entry_plus_one[CLIENT_GROUP_WAYS];  // entry index + 1; 0 = a free way
    uint16_t tags[CLIENT_GROUP_WAYS];           // of the keys of those entries; 0 when free
    int32_t next;                               // the chain's next group; 0 = none
};
static_assert(sizeof(ClientGroup) == 64, "one group, one cache line");

// What every process that uses the table changes: in the table file when
// the table is shared between processes (client_table_file.h), else in the
// process. `lock` guards it, except `releases` (atomic); `recycled` is
// written under `lock` and read without it (atomic).
struct ClientTableState {
    int32_t used;               // entries given out so far: slots 0 .. used - 1
    int32_t spares_taken;       // groups handed out from the end of the first ones, never touched before
    int32_t free_spare;         // spare given back, the head of a list through `next`; 0 = none
    int32_t full_logged;        // the full table has been reported since the last add
    int32_t recycle_hand;       // where the search for an entry to recycle goes on
    int32_t none_idle_known;    // a full search found none idle before none_idle_until
    int32_t none_idle_until;    // tick
    uint32_t releases_at_search;
    uint32_t releases;          // downloads given back (atomic: see client_download_end)
    int32_t none_free_known;    // a full search found every entry blocked or downloading
    int32_t none_free_until;    // tick: until then (or a release) no search for one
    uint32_t releases_at_free_search;
    int32_t overflow_logged;    // the shared overflow entry has been reported ...
    int32_t overflow_logged_at; // ... at this tick
    uint64_t recycled;          // entries given from one address to another, since the table was made
};
static_assert(sizeof(ClientTableState) == 64, "the state keeps its size in the table file");

// The chain locks guard the chains (their groups' ways and links) and the
// slots' flood fields; `lock` guards the state, the spares and the search
// for entries to recycle. conn_count is the download lock's. An entry's key
// and bucket, and the way that names it, change only with `lock` and the
// chain locks of both its chains held. A slot number stays with its address
// until the table is full and its entry goes to a new address.
//
// `groups` holds first the chains' first groups (bucket_mask + 1 of them),
// then the spare groups that longer chains take and give back under `lock`.
// The spares are enough for any spread of `capacity` entries: a chain's
// groups beyond its first hold 10 entries each, except its last.
//
// `entries` holds `capacity` entries and one more, the overflow entry (slot
// number `capacity`), in no chain: when every entry of a full table is
// blocked or holds a download, new addresses are counted together in it,
// under `overflow_lock` (taken after their own client lock).
struct ClientTable {
    PlatformLock* lock;
    PlatformLock* chain_locks[CLIENT_LOCK_COUNT];
    PlatformLock* overflow_lock;
    PlatformLock* download_lock;  // a shared table's lock of conn_count; null: the filter's own
    ClientGroup* groups;    // zero-filled at creation
    ClientEntry* entries;   // `capacity` + 1 entries, zero-filled at creation
    uint32_t bucket_mask;   // count of first groups - 1
    int32_t group_count;    // first groups and spares
    int32_t capacity;       // most addresses held at once
    ClientTableState* state;  // &own_state, or the table file's
    SipKey secrets[3];      // bucket hash, and the two halves of a digest

    // An entry can go to a new address once its client has sent nothing for
    // longer than idle_ms and holds no download; when none has, the least
    // recently seen one that is neither blocked nor downloading goes.
    int64_t idle_ms;
    // Added to platform_tick_ms for the table's times: 0 for a table of the
    // process; for a shared one, the distance to the file's own time axis.
    int32_t tick_offset;

    // A table in a file shared between processes (client_table_file.h);
    // all zero for a table of the process.
    void* file_base;
    uint64_t file_size;
    int32_t process_record;  // this process's record in the file
    int32_t swept_at;        // tick of the last look for ended processes
    int32_t swept_once;

    ClientTableState own_state;
};

// The slot number of the overflow entry.
inline int32_t client_overflow_slot(const ClientTable* table) { return table->capacity; }

// The table's time now: platform_tick_ms on the table's time axis.
inline int32_t client_table_tick(const ClientTable* table) {
    return static_cast<int32_t>(static_cast<uint32_t>(platform_tick_ms()) +
                                static_cast<uint32_t>(table->tick_offset));
}

extern ClientTable client_table;

// Entries given from one address to another since the table was made (for
// a table file: by every process, across restarts). Needs no lock.
inline uint64_t client_table_recycled(const ClientTable* table) {
    return table->state ? std::atomic_ref<uint64_t>(table->state->recycled).load(std::memory_order_relaxed) : 0;
}

// Creates the locks, a fresh secret and a table for `capacity` (1 to
// CLIENT_SLOT_COUNT) addresses whose entries may be recycled after
// `idle_ms`. Returns 1, or 0 when memory is short: the lock then exists and
// the table has no room, so every address goes without a slot.
int client_table_create(ClientTable* table, int32_t capacity, int64_t idle_ms);
// The same with `buckets` chains (a power of two), where the default is one
// for every four addresses of the capacity; few chains make long ones.
int client_table_create_with_buckets(ClientTable* table, int32_t capacity, int64_t idle_ms,
                                     uint32_t buckets);
// The default count of chains for `capacity` addresses: one for every four.
uint32_t client_bucket_count_for(int32_t capacity);
// Releases the table and its lock; the record is left empty.
void client_table_destroy(ClientTable* table);

// The key of a client address. Needs no lock: the screening pass makes it,
// and starts loading its bucket, before it takes the lock.
void client_key_of(const ClientTable* table, const char* address, ClientKey* key);

// Starts loading the entry whose tag agrees with the key's in its chain's
// first group, once that group has had time to arrive. Needs no lock: the
// group is read as it stands.
void client_prefetch_entry(const ClientTable* table, const ClientKey* key);

// The chain lock of a key: the client lock of its address.
inline PlatformLock* client_lock_of(const ClientTable* table, const ClientKey* key) {
    return table->chain_locks[key->bucket % CLIENT_LOCK_COUNT];
}

// Enters the client lock of `key`. When the holder of a shared table's lock
// ended while holding it (a process killed mid-change), the chains it guards
// are checked and mended before the caller goes on.
void client_lock_enter(ClientTable* table, const ClientKey* key);
inline void client_lock_leave(const ClientTable* table, const ClientKey* key) {
    platform_lock_leave(client_lock_of(table, key));
}

// The lock that a rule takes after the client lock for `slot`: the overflow
// entry's, else null.
inline PlatformLock* client_overflow_lock_of(const ClientTable* table, int32_t slot) {
    return slot == client_overflow_slot(table) ? table->overflow_lock : nullptr;
}

// Caller holds client_lock_of(key). The slot number of the address, added
// when the address is new; `tick` (client_table_tick) is the request's time.
// When the table is full, a new address takes, with a zeroed slot, the entry
// of an idle client, else of the least recently seen client that is neither
// blocked nor downloading; when every entry is blocked or downloading, the
// overflow slot (one log line a minute). -1 only for a table that could not
// be allocated.
int32_t find_client_slot_locked(ClientTable* table, const ClientKey* key, int32_t tick);

// The slot of a slot number, or null when the number is not one of the
// table. Needs no lock of its own: the entries never move.
inline ClientSlot* client_slot_at(ClientTable* table, int32_t slot) {
    if (slot < 0 || slot > table->capacity || !table->entries) return nullptr;
    return &table->entries[slot].slot;
}

// Caller holds client_lock_of(key). 1 when `slot` is still the key's (its
// entry has not gone to another address since it was found; for the
// overflow slot: the key has no entry of its own), else 0.
int client_slot_is_of_locked(const ClientTable* table, const ClientKey* key, int32_t slot);

// Caller holds client_lock_of(key). Entries in the chain that holds `key`;
// with `groups`, also the count of its groups.
int32_t client_chain_length_locked(const ClientTable* table, const ClientKey* key,
                                   int32_t* groups = nullptr);

// `blocked` is read without its client lock by the search for an entry to
// recycle: it is written atomically.
inline void client_set_blocked(ClientSlot* slot, int32_t blocked) {
    std::atomic_ref<int32_t>(slot->blocked).store(blocked, std::memory_order_relaxed);
}

// The lock of the download counts: a shared table's own, else `own`.
inline PlatformLock* client_download_lock(const ClientTable* table, PlatformLock* own) {
    return table->download_lock ? table->download_lock : own;
}

// conn_count is changed under the download lock and read, when a full table
// looks for an entry to recycle, under client_lock alone: every access is
// atomic.
int32_t client_downloads(ClientSlot* slot);
// Caller holds the download lock. Counts one more download of `slot`;
// returns the count. In a shared table the download is also noted as this
// process's in a hold record, given back when the process has ended without
// giving it back itself; *hold gets that record + 1 (0: none).
int32_t client_download_begin(ClientTable* table, int32_t slot, int32_t* hold);
// Caller holds the download lock. Gives one back, and its hold record, and
// notes it, so that a full table looks again for an entry to recycle;
// returns the count left.
int32_t client_download_end(ClientTable* table, int32_t slot, int32_t hold);
