#include "filter/client_table.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "filter/activity_log.h"

ClientTable client_table = {};

namespace {

constexpr size_t CACHE_LINE = 64;

uint32_t bucket_count_for(int32_t capacity) {
    if (capacity >= CLIENT_SLOT_COUNT) return CLIENT_BUCKETS;
    uint32_t count = 1;
    while (count < static_cast<uint32_t>(capacity)) count <<= 1;
    return count;
}

// The bucket heads are written under the lock and read without it when the
// pass prefetches, so both go through atomics (plain moves on every
// processor the modules run on).
int32_t load_head(const int32_t* head) {
    return std::atomic_ref<int32_t>(*const_cast<int32_t*>(head)).load(std::memory_order_relaxed);
}
void store_head(int32_t* head, int32_t entry) {
    std::atomic_ref<int32_t>(*head).store(entry, std::memory_order_relaxed);
}

// The table clock now: the tick count's forward steps added up in 64 bits,
// so that idle times of any length compare right. A step back (only a test
// clock takes one) adds nothing.
int64_t table_now_locked(ClientTable* table) {
    int32_t tick = platform_tick_ms();
    if (!table->clock_started) {
        table->clock_started = 1;
        table->clock_tick = tick;
        return table->clock_ms;
    }
    int32_t step = tick_difference(tick, table->clock_tick);
    if (step > 0) table->clock_ms += step;
    table->clock_tick = tick;
    return table->clock_ms;
}

int key_matches(const ClientEntry* entry, const ClientKey* key) {
    return entry->key_words[0] == key->words[0] && entry->key_words[1] == key->words[1] &&
           entry->key_form == key->form;
}

void link_entry_locked(ClientTable* table, int32_t index, const ClientKey* key, int64_t now) {
    ClientEntry* entry = &table->entries[index];
    entry->key_words[0] = key->words[0];
    entry->key_words[1] = key->words[1];
    entry->key_form = key->form;
    entry->bucket = key->bucket;
    entry->last_seen = now;
    entry->next = table->buckets[key->bucket];
    store_head(&table->buckets[key->bucket], index);
}

void unlink_entry_locked(ClientTable* table, int32_t index) {
    ClientEntry* entry = &table->entries[index];
    int32_t* link = &table->buckets[entry->bucket];
    while (*link != index) link = &table->entries[*link].next;
    if (link == &table->buckets[entry->bucket]) {
        store_head(link, entry->next);
    } else {
        *link = entry->next;
    }
}

// An entry whose client has been idle longer than idle_ms and holds no
// download, searched for from where the last search stopped, or -1 when
// there is none. A search that goes all the way round without finding one
// notes when the first entry could become idle, so until then (and until a
// download is given back) a new address costs no search at all.
int32_t idle_entry_locked(ClientTable* table, int64_t now) {
    uint32_t releases = std::atomic_ref<uint32_t>(table->releases).load(std::memory_order_relaxed);
    if (now <= table->none_idle_until && releases == table->releases_at_search) return -1;
    int64_t earliest = INT64_MAX;
    for (int32_t seen = 0; seen < table->capacity; ++seen) {
        int32_t index = table->recycle_hand;
        table->recycle_hand = index + 1 == table->capacity ? 0 : index + 1;
        ClientEntry* entry = &table->entries[index];
        if (client_downloads(&entry->slot) != 0) continue;
        int64_t idle_until = entry->last_seen + table->idle_ms;
        if (now > idle_until) return index;
        if (idle_until < earliest) earliest = idle_until;
    }
    table->none_idle_until = earliest;
    table->releases_at_search = releases;
    return -1;
}

}  // namespace

int client_table_create(ClientTable* table, int32_t capacity, int64_t idle_ms) {
    *table = ClientTable{};
    table->lock = platform_lock_create();
    table->recycle_hand = 0;
    table->none_idle_until = -1;
    table->idle_ms = idle_ms < 0 ? 0 : idle_ms;
    if (capacity < 1 || capacity > CLIENT_SLOT_COUNT) capacity = CLIENT_SLOT_COUNT;
    platform_random_bytes(table->secrets, sizeof table->secrets);

    const uint32_t bucket_count = bucket_count_for(capacity);
    int32_t* buckets = static_cast<int32_t*>(malloc(bucket_count * sizeof(int32_t)));
    // Zero-filled as allocated, so pages of entries never used cost nothing;
    // one line more to start the entries on a cache line.
    void* memory = calloc(static_cast<size_t>(capacity) * sizeof(ClientEntry) + CACHE_LINE, 1);
    if (!buckets || !memory) {
        free(buckets);
        free(memory);
        return 0;
    }
    for (uint32_t i = 0; i < bucket_count; ++i) buckets[i] = -1;
    uintptr_t start = (reinterpret_cast<uintptr_t>(memory) + CACHE_LINE - 1) & ~(CACHE_LINE - 1);
    table->buckets = buckets;
    table->bucket_mask = bucket_count - 1;
    table->entries = reinterpret_cast<ClientEntry*>(start);
    table->entry_memory = memory;
    table->capacity = capacity;
    return 1;
}

void client_table_destroy(ClientTable* table) {
    free(table->buckets);
    free(table->entry_memory);
    platform_lock_destroy(table->lock);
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
    int32_t head = load_head(&table->buckets[key->bucket]);
    if (head >= 0) platform_prefetch(&table->entries[head]);
}

int32_t find_client_slot_locked(ClientTable* table, const ClientKey* key) {
    if (!table->buckets) return -1;  // start-up could not allocate the table
    const int64_t now = table_now_locked(table);
    for (int32_t index = table->buckets[key->bucket]; index >= 0;) {
        ClientEntry* entry = &table->entries[index];
        if (key_matches(entry, key)) {
            entry->last_seen = now;
            return index;
        }
        index = entry->next;
    }
    int32_t index = -1;
    if (table->used < table->capacity) {
        index = table->used++;
    } else {
        index = idle_entry_locked(table, now);
        if (index < 0) {
            if (!table->full_logged) {
                table->full_logged = 1;
                write_log_format("client table full (%d addresses): new addresses are not screened",
                                 table->capacity);
            }
            return -1;
        }
        // The new address starts as a client never seen; a download still
        // being counted on the entry (one admitted after the search looked)
        // is given back to it as usual.
        unlink_entry_locked(table, index);
        ClientSlot* slot = &table->entries[index].slot;
        slot->page_count = 0;
        slot->window_start = 0;
        slot->cc_count = 0;
        slot->cc_last = 0;
        slot->blocked = 0;
    }
    link_entry_locked(table, index, key, now);
    table->full_logged = 0;
    return index;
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
