#include "filter/client_table.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "filter/activity_log.h"
#include "filter/client_table_file.h"

ClientTable client_table = {};

namespace {

// The entries and the overflow entry after them.
size_t entry_bytes(int32_t capacity) { return (static_cast<size_t>(capacity) + 1) * sizeof(ClientEntry); }
size_t group_bytes(int32_t count) { return static_cast<size_t>(count) * sizeof(ClientGroup); }

// How far ahead a search that found no idle entry may say when the first
// could be: within half the tick count's range, so that the wrapping
// comparison with later ticks stays right.
constexpr int64_t LONGEST_NONE_IDLE = INT32_MAX / 2;


// Values read without the lock that guards their writes: the first groups'
// ways (read to prefetch) and last_seen (read by the search for idle
// entries). Both sides go through atomics, plain moves on every processor
// the modules run on.
template <typename T>
T load_relaxed(const T* value) {
    return std::atomic_ref<T>(*const_cast<T*>(value)).load(std::memory_order_relaxed);
}
template <typename T>
void store_relaxed(T* value, T to) {
    std::atomic_ref<T>(*value).store(to, std::memory_order_relaxed);
}

PlatformLock* chain_lock_of_entry(const ClientTable* table, const ClientEntry* entry) {
    return table->chain_locks[entry->bucket % CLIENT_LOCK_COUNT];
}

int key_matches(const ClientEntry* entry, const ClientKey* key) {
    return entry->key_words[0] == key->words[0] && entry->key_words[1] == key->words[1] &&
           entry->key_form == key->form;
}

// The last group of a chain, and in *way its first free way
// (CLIENT_GROUP_WAYS when it is full).
int32_t last_group(const ClientTable* table, uint32_t bucket, uint32_t* way) {
    int32_t at = static_cast<int32_t>(bucket);
    while (table->groups[at].next) at = table->groups[at].next;
    const ClientGroup* group = &table->groups[at];
    uint32_t free_way = 0;
    while (free_way < CLIENT_GROUP_WAYS && group->entry_plus_one[free_way]) ++free_way;
    *way = free_way;
    return at;
}

int spare_left(const ClientTable* table) {
    return table->state->free_spare != 0 || table->state->spares_taken < table->group_count;
}

// Caller holds the table lock and the key's chain lock. 1 when the key's
// chain can take one more entry. Always so while the spares last, which they
// do for any spread of `capacity` entries; this keeps a lost count from
// writing past them.
int chain_has_room(const ClientTable* table, const ClientKey* key) {
    uint32_t way = 0;
    last_group(table, key->bucket, &way);
    return way < CLIENT_GROUP_WAYS || spare_left(table);
}

// Caller holds the table lock and the key's chain lock, and has seen
// chain_has_room. A prefetch that reads the new way without the lock may
// load the entry before it is written: it only warms the cache.
void link_entry(ClientTable* table, int32_t index, const ClientKey* key, int32_t now) {
    ClientEntry* entry = &table->entries[index];
    entry->key_words[0] = key->words[0];
    entry->key_words[1] = key->words[1];
    entry->key_form = key->form;
    entry->bucket = key->bucket;
    store_relaxed(&entry->last_seen, now);
    uint32_t way = 0;
    int32_t at = last_group(table, key->bucket, &way);
    if (way == CLIENT_GROUP_WAYS) {
        ClientTableState* state = table->state;
        int32_t spare = state->free_spare;
        if (spare) {
            state->free_spare = table->groups[spare].next;
        } else {
            spare = state->spares_taken++;
        }
        // Emptied before it is linked: what a process that ended half-way
        // through giving it back left in it is gone.
        memset(&table->groups[spare], 0, sizeof(ClientGroup));
        table->groups[at].next = spare;
        at = spare;
        way = 0;
    }
    ClientGroup* group = &table->groups[at];
    store_relaxed(&group->tags[way], static_cast<uint16_t>(key->tag));
    store_relaxed(&group->entry_plus_one[way], index + 1);
}

// Caller holds the table lock and the entry's chain lock. The chain's last
// entry moves into the entry's way, so the chain stays without gaps, and a
// spare that this empties goes back.
void unlink_entry(ClientTable* table, int32_t index) {
    const uint32_t bucket = table->entries[index].bucket;
    if (bucket > table->bucket_mask) return;  // never linked
    ClientGroup* hole_group = nullptr;
    uint32_t hole_way = 0;
    int32_t before_last = -1;
    int32_t last = static_cast<int32_t>(bucket);
    for (;;) {
        ClientGroup* group = &table->groups[last];
        for (uint32_t way = 0; way < CLIENT_GROUP_WAYS && !hole_group; ++way) {
            if (group->entry_plus_one[way] == index + 1) {
                hole_group = group;
                hole_way = way;
            }
        }
        if (!group->next) break;
        before_last = last;
        last = group->next;
    }
    if (!hole_group) return;  // not linked: nothing to take out
    ClientGroup* group = &table->groups[last];
    uint32_t last_way = 0;
    while (last_way + 1 < CLIENT_GROUP_WAYS && group->entry_plus_one[last_way + 1]) ++last_way;
    store_relaxed(&hole_group->tags[hole_way], group->tags[last_way]);
    store_relaxed(&hole_group->entry_plus_one[hole_way], group->entry_plus_one[last_way]);
    store_relaxed(&group->tags[last_way], static_cast<uint16_t>(0));
    store_relaxed(&group->entry_plus_one[last_way], 0);
    if (last_way == 0 && before_last >= 0) {
        table->groups[before_last].next = 0;
        group->next = table->state->free_spare;
        table->state->free_spare = last;
    }
}

// Caller holds the key's chain lock. The key's entry, or -1.
int32_t find_entry(const ClientTable* table, const ClientKey* key) {
    const uint16_t tag = static_cast<uint16_t>(key->tag);
    int32_t at = static_cast<int32_t>(key->bucket);
    do {
        const ClientGroup* group = &table->groups[at];
        for (uint32_t way = 0; way < CLIENT_GROUP_WAYS; ++way) {
            if (group->tags[way] != tag) continue;
            const int32_t plus_one = group->entry_plus_one[way];
            if (plus_one && key_matches(&table->entries[plus_one - 1], key)) return plus_one - 1;
        }
        at = group->next;
    } while (at);
    return -1;
}

int64_t idle_for(const ClientEntry* entry, int32_t now) {
    int32_t since = tick_difference(now, load_relaxed(&entry->last_seen));
    return since < 0 ? 0 : since;
}

// The flood fields of an entry that goes to a new address.
void clear_flood_fields(ClientSlot* slot) {
    slot->page_count = 0;
    slot->window_start = 0;
    slot->cc_count = 0;
    slot->cc_last = 0;
    client_set_blocked(slot, 0);
}

// Caller holds the table lock and the chain lock `own`. Takes the chain
// lock of `entry` unless it is `own`: 1 taken, 0 another thread holds it.
// A lock whose holder ended has its chains mended first.
int enter_other_chain(ClientTable* table, ClientEntry* entry, PlatformLock* own) {
    PlatformLock* lock = chain_lock_of_entry(table, entry);
    if (lock == own) return 1;
    int entered = platform_lock_try_enter(lock);
    if (entered == 2) client_table_mend_chains_locked(table, entry->bucket % CLIENT_LOCK_COUNT, 1);
    return entered != 0;
}

void leave_other_chain(ClientTable* table, ClientEntry* entry, PlatformLock* own) {
    PlatformLock* lock = chain_lock_of_entry(table, entry);
    if (lock != own) platform_lock_leave(lock);
}

// Caller holds the table lock: one more entry went to a new address.
void note_recycled(ClientTableState* state) {
    std::atomic_ref<uint64_t>(state->recycled).fetch_add(1, std::memory_order_relaxed);
}

// Caller holds the table lock and the chain lock `own`. An entry whose
// client has been idle longer than idle_ms and holds no download, taken
// out of its chain with its flood fields zeroed, or -1 when there is none.
// The search goes on from where the last one stopped. One that goes all the
// way round without finding any notes when the first entry could become
// idle, so until then (and until a download is given back) a new address
// costs no search. An idle entry whose chain lock another thread holds at
// that moment is passed over; the search then notes nothing.
int32_t take_idle_entry(ClientTable* table, int32_t now, PlatformLock* own) {
    ClientTableState* state = table->state;
    uint32_t releases = std::atomic_ref<uint32_t>(state->releases).load(std::memory_order_relaxed);
    if (state->none_idle_known && tick_difference(now, state->none_idle_until) <= 0 &&
        releases == state->releases_at_search) {
        return -1;
    }
    int64_t soonest = LONGEST_NONE_IDLE;
    int passed_over = 0;
    for (int32_t seen = 0; seen < table->capacity; ++seen) {
        int32_t index = state->recycle_hand;
        if (index < 0 || index >= table->capacity) index = 0;
        state->recycle_hand = index + 1 == table->capacity ? 0 : index + 1;
        ClientEntry* entry = &table->entries[index];
        if (client_downloads(&entry->slot) != 0) continue;
        int64_t idle = idle_for(entry, now);
        if (idle <= table->idle_ms) {
            if (table->idle_ms - idle < soonest) soonest = table->idle_ms - idle;
            continue;
        }
        if (!enter_other_chain(table, entry, own)) {
            passed_over = 1;
            continue;
        }
        // Looked at again under its chain lock: a request or a download may
        // have come in between.
        int still_idle = idle_for(entry, now) > table->idle_ms && client_downloads(&entry->slot) == 0;
        if (still_idle) {
            unlink_entry(table, index);
            clear_flood_fields(&entry->slot);
        }
        leave_other_chain(table, entry, own);
        if (still_idle) {
            note_recycled(state);
            return index;
        }
    }
    state->none_idle_known = !passed_over;
    state->none_idle_until = static_cast<int32_t>(static_cast<uint32_t>(now) + static_cast<uint32_t>(soonest));
    state->releases_at_search = releases;
    return -1;
}

// Candidates that the search for the least recently seen entry compares.
constexpr int32_t RECYCLE_SAMPLE = 32;
// After a search that found every entry blocked or downloading, the next one
// waits this long (or for a download given back).
constexpr int32_t NONE_FREE_PAUSE_MS = 1000;

int recyclable(ClientEntry* entry) {
    return client_downloads(&entry->slot) == 0 &&
           std::atomic_ref<int32_t>(entry->slot.blocked).load(std::memory_order_relaxed) == 0;
}

// Caller holds the table lock and the chain lock `own`; no entry is idle.
// The entry, neither blocked nor downloading, seen least recently of the
// first RECYCLE_SAMPLE such entries from where the last search stopped,
// taken out of its chain with its flood fields zeroed; -1 when every entry
// is blocked or downloading (or the one chosen is being used right now).
int32_t take_least_recent_entry(ClientTable* table, int32_t now, PlatformLock* own) {
    ClientTableState* state = table->state;
    uint32_t releases = std::atomic_ref<uint32_t>(state->releases).load(std::memory_order_relaxed);
    if (state->none_free_known && tick_difference(now, state->none_free_until) <= 0 &&
        releases == state->releases_at_free_search) {
        return -1;
    }
    int32_t chosen = -1;
    int64_t chosen_idle = -1;
    int32_t candidates = 0;
    for (int32_t seen = 0; seen < table->capacity && candidates < RECYCLE_SAMPLE; ++seen) {
        int32_t index = state->recycle_hand;
        if (index < 0 || index >= table->capacity) index = 0;
        state->recycle_hand = index + 1 == table->capacity ? 0 : index + 1;
        ClientEntry* entry = &table->entries[index];
        if (!recyclable(entry)) continue;
        ++candidates;
        int64_t idle = idle_for(entry, now);
        if (idle > chosen_idle) {
            chosen = index;
            chosen_idle = idle;
        }
    }
    if (chosen < 0) {
        state->none_free_known = 1;
        state->none_free_until = static_cast<int32_t>(static_cast<uint32_t>(now) + NONE_FREE_PAUSE_MS);
        state->releases_at_free_search = releases;
        return -1;
    }
    state->none_free_known = 0;
    ClientEntry* entry = &table->entries[chosen];
    if (!enter_other_chain(table, entry, own)) return -1;
    int still = recyclable(entry);
    if (still) {
        unlink_entry(table, chosen);
        clear_flood_fields(&entry->slot);
    }
    leave_other_chain(table, entry, own);
    if (!still) return -1;
    note_recycled(state);
    return chosen;
}

void destroy_locks(ClientTable* table) {
    platform_lock_destroy(table->lock);
    for (PlatformLock* lock : table->chain_locks) platform_lock_destroy(lock);
    platform_lock_destroy(table->overflow_lock);
}

// Caller holds the table lock. The next free entry, its slot zeroed (a
// process that ended while taking it may have left something), or -1.
int32_t take_unused_entry(ClientTable* table) {
    ClientTableState* state = table->state;
    if (state->used < 0 || state->used >= table->capacity) return -1;
    int32_t index = state->used++;
    ClientSlot* slot = &table->entries[index].slot;
    std::atomic_ref<int32_t>(slot->conn_count).store(0, std::memory_order_relaxed);
    clear_flood_fields(slot);
    return index;
}

// Caller holds the table lock and the key's chain lock, the table is full.
// The overflow slot, and its line at most once a minute.
constexpr int32_t OVERFLOW_LOG_PAUSE_MS = 60000;

int32_t overflow_slot_noting(ClientTable* table, int32_t now) {
    ClientTableState* state = table->state;
    if (!state->overflow_logged || tick_difference(now, state->overflow_logged_at) >= OVERFLOW_LOG_PAUSE_MS ||
        tick_difference(now, state->overflow_logged_at) < 0) {
        state->overflow_logged = 1;
        state->overflow_logged_at = now;
        write_log_format("client table full (%d addresses), every entry blocked or downloading: "
                         "new addresses are counted together in one entry",
                         table->capacity);
    }
    return client_overflow_slot(table);
}

}  // namespace

// One chain for every four addresses: with a million, a chain's first group
// overflows for about one chain in 350.
uint32_t client_bucket_count_for(int32_t capacity) {
    uint32_t count = 1;
    while (count * 4 < static_cast<uint32_t>(capacity)) count <<= 1;
    return count;
}

int client_table_create(ClientTable* table, int32_t capacity, int64_t idle_ms) {
    if (capacity < 1 || capacity > CLIENT_SLOT_COUNT) capacity = CLIENT_SLOT_COUNT;
    return client_table_create_with_buckets(table, capacity, idle_ms, client_bucket_count_for(capacity));
}

int client_table_create_with_buckets(ClientTable* table, int32_t capacity, int64_t idle_ms,
                                     uint32_t buckets) {
    *table = ClientTable{};
    table->state = &table->own_state;
    table->lock = platform_lock_create();
    table->overflow_lock = platform_lock_create();
    int locks_made = table->lock != nullptr && table->overflow_lock != nullptr;
    for (PlatformLock*& lock : table->chain_locks) {
        lock = platform_lock_create();
        locks_made = locks_made && lock;
    }
    table->idle_ms = idle_ms < 0 ? 0 : idle_ms;
    if (capacity < 1 || capacity > CLIENT_SLOT_COUNT) capacity = CLIENT_SLOT_COUNT;
    if (buckets == 0 || (buckets & (buckets - 1)) != 0 || buckets > static_cast<uint32_t>(CLIENT_SLOT_COUNT)) {
        buckets = client_bucket_count_for(capacity);
    }
    platform_random_bytes(table->secrets, sizeof table->secrets);
    if (!locks_made) return 0;

    const int32_t group_count = static_cast<int32_t>(buckets + capacity / CLIENT_GROUP_WAYS + 1);
    // Zero-filled as allocated, so pages never used cost nothing. The
    // system's blocks start on a page, so groups and entries start on a
    // cache line.
    void* groups = platform_alloc_table(group_bytes(group_count));
    void* entries = platform_alloc_table(entry_bytes(capacity));
    if (!groups || !entries) {
        platform_free_table(groups, group_bytes(group_count));
        platform_free_table(entries, entry_bytes(capacity));
        return 0;
    }
    table->groups = static_cast<ClientGroup*>(groups);
    table->bucket_mask = buckets - 1;
    table->group_count = group_count;
    table->state->spares_taken = static_cast<int32_t>(buckets);
    table->entries = static_cast<ClientEntry*>(entries);
    table->capacity = capacity;
    return 1;
}

void client_table_destroy(ClientTable* table) {
    if (table->file_base) {
        client_table_detach_file(table);
        *table = ClientTable{};
        return;
    }
    if (table->groups) platform_free_table(table->groups, group_bytes(table->group_count));
    if (table->entries) platform_free_table(table->entries, entry_bytes(table->capacity));
    destroy_locks(table);
    *table = ClientTable{};
}

void client_key_of(const ClientTable* table, const char* address, ClientKey* key) {
    const size_t length = strlen(address);
    key->words[0] = 0;
    key->words[1] = 0;
    if (length <= CLIENT_KEY_BYTES) {
        memcpy(key->words, address, length);
        key->form = static_cast<uint32_t>(length);
    } else {
        key->words[0] = siphash24(&table->secrets[1], address, length);
        key->words[1] = siphash24(&table->secrets[2], address, length);
        key->form = CLIENT_KEY_DIGEST;
    }
    const uint64_t whole[3] = {key->words[0], key->words[1], key->form};
    const uint64_t hash = siphash13(&table->secrets[0], whole, sizeof whole);
    key->bucket = static_cast<uint32_t>(hash) & table->bucket_mask;
    key->tag = static_cast<uint32_t>(hash >> 48);
    if (table->groups) platform_prefetch(&table->groups[key->bucket]);
}

void client_prefetch_entry(const ClientTable* table, const ClientKey* key) {
    if (!table->groups) return;
    const ClientGroup* group = &table->groups[key->bucket];
    for (uint32_t way = 0; way < CLIENT_GROUP_WAYS; ++way) {
        if (load_relaxed(&group->tags[way]) != key->tag) continue;
        const int32_t plus_one = load_relaxed(&group->entry_plus_one[way]);
        if (plus_one > 0 && plus_one <= table->capacity) {
            platform_prefetch(&table->entries[plus_one - 1]);
            return;
        }
    }
}

int32_t find_client_slot_locked(ClientTable* table, const ClientKey* key, int32_t tick) {
    if (!table->groups) return -1;  // start-up could not allocate the table
    const int32_t found = find_entry(table, key);
    if (found >= 0) {
        store_relaxed(&table->entries[found].last_seen, tick);
        return found;
    }
    if (platform_lock_enter_robust(table->lock)) client_table_mend_state_locked(table);
    ClientTableState* state = table->state;
    int32_t index = -1;
    int logged_full = 0;
    if (chain_has_room(table, key)) {
        index = take_unused_entry(table);
        // The new address starts as a client never seen; a download still
        // counted on an entry taken from another (one admitted just after
        // the search looked) is given back to it as usual.
        PlatformLock* own = client_lock_of(table, key);
        if (index < 0) index = take_idle_entry(table, tick, own);
        if (index < 0) index = take_least_recent_entry(table, tick, own);
        if (index < 0) {
            // Every entry blocked or downloading: the new address is still
            // screened, together with the others that found no entry.
            index = overflow_slot_noting(table, tick);
            platform_lock_leave(table->lock);
            return index;
        }
    }
    if (index < 0) {
        // No spare group left for the key's chain: only a count gone wrong
        // gets here.
        if (!state->full_logged) {
            state->full_logged = 1;
            logged_full = 1;
        }
    } else {
        link_entry(table, index, key, tick);
        state->full_logged = 0;
    }
    platform_lock_leave(table->lock);
    if (logged_full) write_log_format("client table full (%d addresses): no room in the chain of an address",
                                      table->capacity);
    return index < 0 ? client_overflow_slot(table) : index;
}

int client_slot_is_of_locked(const ClientTable* table, const ClientKey* key, int32_t slot) {
    if (!table->groups || slot < 0) return 0;
    if (slot == client_overflow_slot(table)) return find_entry(table, key) < 0;
    // Only the entries of the key's own chain are read: the lock held keeps
    // them in place, while an entry elsewhere may be changing.
    return find_entry(table, key) == slot;
}

int32_t client_chain_length_locked(const ClientTable* table, const ClientKey* key, int32_t* groups) {
    int32_t length = 0;
    int32_t group_count = 0;
    if (table->groups) {
        int32_t at = static_cast<int32_t>(key->bucket);
        do {
            ++group_count;
            const ClientGroup* group = &table->groups[at];
            for (uint32_t way = 0; way < CLIENT_GROUP_WAYS; ++way) length += group->entry_plus_one[way] != 0;
            at = group->next;
        } while (at);
    }
    if (groups) *groups = group_count;
    return length;
}

int32_t client_downloads(ClientSlot* slot) {
    return std::atomic_ref<int32_t>(slot->conn_count).load(std::memory_order_relaxed);
}

int32_t client_download_begin(ClientTable* table, int32_t slot, int32_t* hold) {
    *hold = 0;
    ClientSlot* client = client_slot_at(table, slot);
    if (!client) return 0;
    if (table->file_base) *hold = client_table_hold_take(table, slot);
    return std::atomic_ref<int32_t>(client->conn_count).fetch_add(1, std::memory_order_relaxed) + 1;
}

int32_t client_download_end(ClientTable* table, int32_t slot, int32_t hold) {
    ClientSlot* client = client_slot_at(table, slot);
    if (!client) return 0;
    if (hold > 0 && table->file_base) {
        // Given back already when this process was taken for ended: nothing
        // is given back twice.
        if (!client_table_hold_give(table, hold, slot)) return client_downloads(client);
    }
    int32_t left = std::atomic_ref<int32_t>(client->conn_count).fetch_sub(1, std::memory_order_relaxed) - 1;
    std::atomic_ref<uint32_t>(table->state->releases).fetch_add(1, std::memory_order_relaxed);
    return left;
}

void client_lock_enter(ClientTable* table, const ClientKey* key) {
    if (platform_lock_enter_robust(client_lock_of(table, key))) {
        client_table_mend_chains_locked(table, key->bucket % CLIENT_LOCK_COUNT, 0);
    }
}
