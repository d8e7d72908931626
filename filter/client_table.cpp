#include "filter/client_table.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "filter/activity_log.h"

ClientTable client_table = {};

namespace {

size_t entry_bytes(int32_t capacity) { return static_cast<size_t>(capacity) * sizeof(ClientEntry); }

// How far ahead a search that found no idle entry may say when the first
// could be: within half the tick count's range, so that the wrapping
// comparison with later ticks stays right.
constexpr int64_t LONGEST_NONE_IDLE = INT32_MAX / 2;

uint32_t bucket_count_for(int32_t capacity) {
    if (capacity >= CLIENT_SLOT_COUNT) return CLIENT_BUCKETS;
    uint32_t count = 1;
    while (count < static_cast<uint32_t>(capacity)) count <<= 1;
    return count;
}

// Values read without the lock that guards their writes: the bucket heads
// (read to prefetch) and last_seen (read by the search for idle entries).
// Both sides go through atomics, plain moves on every processor the modules
// run on.
int32_t load_relaxed(const int32_t* value) {
    return std::atomic_ref<int32_t>(*const_cast<int32_t*>(value)).load(std::memory_order_relaxed);
}
void store_relaxed(int32_t* value, int32_t to) {
    std::atomic_ref<int32_t>(*value).store(to, std::memory_order_relaxed);
}

PlatformLock* chain_lock_of_entry(const ClientTable* table, const ClientEntry* entry) {
    return table->chain_locks[entry->bucket % CLIENT_LOCK_COUNT];
}

int key_matches(const ClientEntry* entry, const ClientKey* key) {
    return entry->key_words[0] == key->words[0] && entry->key_words[1] == key->words[1] &&
           entry->key_form == key->form;
}

// Caller holds the table lock and the key's chain lock.
void link_entry(ClientTable* table, int32_t index, const ClientKey* key, int32_t now) {
    ClientEntry* entry = &table->entries[index];
    entry->key_words[0] = key->words[0];
    entry->key_words[1] = key->words[1];
    entry->key_form = key->form;
    entry->bucket = key->bucket;
    store_relaxed(&entry->last_seen, now);
    entry->next = table->buckets[key->bucket];
    store_relaxed(&table->buckets[key->bucket], index);
}

// Caller holds the table lock and the entry's chain lock.
void unlink_entry(ClientTable* table, int32_t index) {
    ClientEntry* entry = &table->entries[index];
    int32_t* head = &table->buckets[entry->bucket];
    if (*head == index) {
        store_relaxed(head, entry->next);
        return;
    }
    int32_t at = *head;
    while (table->entries[at].next != index) at = table->entries[at].next;
    table->entries[at].next = entry->next;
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
    *table = ClientTable{};
    table->lock = platform_lock_create();
    int locks_made = table->lock != nullptr;
    for (PlatformLock*& lock : table->chain_locks) {
        lock = platform_lock_create();
        locks_made = locks_made && lock;
    }
    table->idle_ms = idle_ms < 0 ? 0 : idle_ms;
    if (capacity < 1 || capacity > CLIENT_SLOT_COUNT) capacity = CLIENT_SLOT_COUNT;
    platform_random_bytes(table->secrets, sizeof table->secrets);
    if (!locks_made) return 0;

    const uint32_t bucket_count = bucket_count_for(capacity);
    int32_t* buckets = static_cast<int32_t*>(platform_alloc_table(bucket_count * sizeof(int32_t)));
    // Zero-filled as allocated, so pages of entries never used cost nothing.
    // The system's blocks start on a page, so entries start on a cache line.
    void* entries = platform_alloc_table(entry_bytes(capacity));
    if (!buckets || !entries) {
        platform_free_table(buckets, bucket_count * sizeof(int32_t));
        platform_free_table(entries, entry_bytes(capacity));
        return 0;
    }
    for (uint32_t i = 0; i < bucket_count; ++i) buckets[i] = -1;
    table->buckets = buckets;
    table->bucket_mask = bucket_count - 1;
    table->entries = static_cast<ClientEntry*>(entries);
    table->capacity = capacity;
    return 1;
}

void client_table_destroy(ClientTable* table) {
    if (table->buckets) platform_free_table(table->buckets, (table->bucket_mask + 1) * sizeof(int32_t));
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
    key->bucket = static_cast<uint32_t>(siphash24(&table->secrets[0], whole, sizeof whole)) &
                  table->bucket_mask;
    if (table->buckets) platform_prefetch(&table->buckets[key->bucket]);
}

void client_prefetch_entry(const ClientTable* table, const ClientKey* key) {
    if (!table->buckets) return;
    int32_t head = load_relaxed(&table->buckets[key->bucket]);
    if (head >= 0) platform_prefetch(&table->entries[head]);
}

int32_t find_client_slot_locked(ClientTable* table, const ClientKey* key, int32_t tick) {
    if (!table->buckets) return -1;  // start-up could not allocate the table
    const int32_t now = tick;
    for (int32_t index = table->buckets[key->bucket]; index >= 0;) {
        ClientEntry* entry = &table->entries[index];
        if (key_matches(entry, key)) {
            store_relaxed(&entry->last_seen, now);
            return index;
        }
        index = entry->next;
    }
    platform_lock_enter(table->lock);
    int32_t index = -1;
    if (table->used < table->capacity) {
        index = table->used++;
    } else {
        // The new address starts as a client never seen; a download still
        // counted on the entry (one admitted just after the search looked)
        // is given back to it as usual.
        index = take_idle_entry(table, now, client_lock_of(table, key));
    }
    if (index < 0) {
        if (!table->full_logged) {
            table->full_logged = 1;
            write_log_format("client table full (%d addresses): new addresses are not screened",
                             table->capacity);
        }
    } else {
        link_entry(table, index, key, now);
        table->full_logged = 0;
    }
    platform_lock_leave(table->lock);
    return index;
}

int client_slot_is_of_locked(const ClientTable* table, const ClientKey* key, int32_t slot) {
    if (!table->buckets || slot < 0) return 0;
    // Only the entries of the key's own chain are read: the lock held keeps
    // them in place, while an entry elsewhere may be changing.
    for (int32_t index = table->buckets[key->bucket]; index >= 0; index = table->entries[index].next) {
        if (key_matches(&table->entries[index], key)) return index == slot;
    }
    return 0;
}

int32_t client_chain_length_locked(const ClientTable* table, const ClientKey* key) {
    if (!table->buckets) return 0;
    int32_t length = 0;
    for (int32_t index = table->buckets[key->bucket]; index >= 0; index = table->entries[index].next) {
        ++length;
    }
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
