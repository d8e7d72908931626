#include "filter/client_table.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "filter/activity_log.h"

ClientTable client_table = {};

namespace {

size_t entry_bytes(int32_t capacity) { return static_cast<size_t>(capacity) * sizeof(ClientEntry); }
size_t group_bytes(int32_t count) { return static_cast<size_t>(count) * sizeof(ClientGroup); }

// How far ahead a search that found no idle entry may say when the first
// could be: within half the tick count's range, so that the wrapping
// comparison with later ticks stays right.
constexpr int64_t LONGEST_NONE_IDLE = INT32_MAX / 2;

// One chain for every four addresses: with a million, a chain's first group
// overflows for about one chain in 350.
uint32_t bucket_count_for(int32_t capacity) {
    uint32_t count = 1;
    while (count * 4 < static_cast<uint32_t>(capacity)) count <<= 1;
    return count;
}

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
    return table->free_spare != 0 || table->spares_taken < table->group_count;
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
        int32_t spare = table->free_spare;
        if (spare) {
            table->free_spare = table->groups[spare].next;
            table->groups[spare].next = 0;
        } else {
            spare = table->spares_taken++;
        }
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
        group->next = table->free_spare;
        table->free_spare = last;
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

// Caller holds the table lock and the chain lock `own`. An entry whose
// client has been idle longer than idle_ms and holds no download, taken
// out of its chain with its flood fields zeroed, or -1 when there is none.
// The search goes on from where the last one stopped. One that goes all the
// way round without finding any notes when the first entry could become
// idle, so until then (and until a download is given back) a new address
// costs no search. An idle entry whose chain lock another thread holds at
// that moment is passed over; the search then notes nothing.
int32_t take_idle_entry(ClientTable* table, int32_t now, PlatformLock* own) {
    uint32_t releases = std::atomic_ref<uint32_t>(table->releases).load(std::memory_order_relaxed);
    if (table->none_idle_known && tick_difference(now, table->none_idle_until) <= 0 &&
        releases == table->releases_at_search) {
        return -1;
    }
    int64_t soonest = LONGEST_NONE_IDLE;
    int passed_over = 0;
    for (int32_t seen = 0; seen < table->capacity; ++seen) {
        int32_t index = table->recycle_hand;
        table->recycle_hand = index + 1 == table->capacity ? 0 : index + 1;
        ClientEntry* entry = &table->entries[index];
        if (client_downloads(&entry->slot) != 0) continue;
        int64_t idle = idle_for(entry, now);
        if (idle <= table->idle_ms) {
            if (table->idle_ms - idle < soonest) soonest = table->idle_ms - idle;
            continue;
        }
        PlatformLock* lock = chain_lock_of_entry(table, entry);
        if (lock != own && !platform_lock_try_enter(lock)) {
            passed_over = 1;
            continue;
        }
        // Looked at again under its chain lock: a request or a download may
        // have come in between.
        int still_idle = idle_for(entry, now) > table->idle_ms && client_downloads(&entry->slot) == 0;
        if (still_idle) {
            unlink_entry(table, index);
            ClientSlot* slot = &entry->slot;
            slot->page_count = 0;
            slot->window_start = 0;
            slot->cc_count = 0;
            slot->cc_last = 0;
            slot->blocked = 0;
        }
        if (lock != own) platform_lock_leave(lock);
        if (still_idle) return index;
    }
    table->none_idle_known = !passed_over;
    table->none_idle_until = static_cast<int32_t>(static_cast<uint32_t>(now) + static_cast<uint32_t>(soonest));
    table->releases_at_search = releases;
    return -1;
}

void destroy_locks(ClientTable* table) {
    platform_lock_destroy(table->lock);
    for (PlatformLock* lock : table->chain_locks) platform_lock_destroy(lock);
}

}  // namespace

int client_table_create(ClientTable* table, int32_t capacity, int64_t idle_ms) {
    if (capacity < 1 || capacity > CLIENT_SLOT_COUNT) capacity = CLIENT_SLOT_COUNT;
    return client_table_create_with_buckets(table, capacity, idle_ms, bucket_count_for(capacity));
}

int client_table_create_with_buckets(ClientTable* table, int32_t capacity, int64_t idle_ms,
                                     uint32_t buckets) {
    *table = ClientTable{};
    table->lock = platform_lock_create();
    int locks_made = table->lock != nullptr;
    for (PlatformLock*& lock : table->chain_locks) {
        lock = platform_lock_create();
        locks_made = locks_made && lock;
    }
    table->idle_ms = idle_ms < 0 ? 0 : idle_ms;
    if (capacity < 1 || capacity > CLIENT_SLOT_COUNT) capacity = CLIENT_SLOT_COUNT;
    if (buckets == 0 || (buckets & (buckets - 1)) != 0 || buckets > static_cast<uint32_t>(CLIENT_SLOT_COUNT)) {
        buckets = bucket_count_for(capacity);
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
    table->spares_taken = static_cast<int32_t>(buckets);
    table->entries = static_cast<ClientEntry*>(entries);
    table->capacity = capacity;
    return 1;
}

void client_table_destroy(ClientTable* table) {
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
    platform_lock_enter(table->lock);
    int32_t index = -1;
    if (chain_has_room(table, key)) {
        if (table->used < table->capacity) {
            index = table->used++;
        } else {
            // The new address starts as a client never seen; a download still
            // counted on the entry (one admitted just after the search looked)
            // is given back to it as usual.
            index = take_idle_entry(table, tick, client_lock_of(table, key));
        }
    }
    if (index < 0) {
        if (!table->full_logged) {
            table->full_logged = 1;
            write_log_format("client table full (%d addresses): new addresses are not screened",
                             table->capacity);
        }
    } else {
        link_entry(table, index, key, tick);
        table->full_logged = 0;
    }
    platform_lock_leave(table->lock);
    return index;
}

int client_slot_is_of_locked(const ClientTable* table, const ClientKey* key, int32_t slot) {
    if (!table->groups || slot < 0) return 0;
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

int32_t client_download_begin(ClientSlot* slot) {
    return std::atomic_ref<int32_t>(slot->conn_count).fetch_add(1, std::memory_order_relaxed) + 1;
}

int32_t client_download_end(ClientTable* table, ClientSlot* slot) {
    int32_t left = std::atomic_ref<int32_t>(slot->conn_count).fetch_sub(1, std::memory_order_relaxed) - 1;
    std::atomic_ref<uint32_t>(table->releases).fetch_add(1, std::memory_order_relaxed);
    return left;
}
