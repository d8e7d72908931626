#include "filter/client_table.h"

#include <cstdlib>
#include <cstring>

#include "filter/activity_log.h"

ClientTable client_table = {};

int client_table_create(ClientTable* table, int32_t capacity) {
    table->lock = platform_lock_create();
    table->full_logged = 0;
    if (capacity < 0 || capacity > CLIENT_SLOT_COUNT) capacity = CLIENT_SLOT_COUNT;
    table->keys = key_table_create(CLIENT_BUCKETS, 0);
    table->slots = static_cast<ClientSlot*>(calloc(static_cast<size_t>(capacity), sizeof(ClientSlot)));
    if (!table->keys || !table->slots) {
        key_table_destroy(table->keys);
        table->keys = nullptr;
        free(table->slots);
        table->slots = nullptr;
        table->capacity = 0;
        return 0;
    }
    table->capacity = capacity;
    return 1;
}

void client_table_destroy(ClientTable* table) {
    key_table_destroy(table->keys);
    free(table->slots);
    platform_lock_destroy(table->lock);
    *table = ClientTable{};
}

void client_key_of(const ClientTable* table, const char* address, KeyHash* key) {
    make_key_hash(address, static_cast<int32_t>(strlen(address)), key);
    key->slot = -1;
    if (table->keys) platform_prefetch(key_table_bucket(table->keys, key->h1, key->h2));
}

int32_t find_client_slot_locked(ClientTable* table, const KeyHash* client_key) {
    if (!table->keys || !table->slots) return -1;  // start-up could not allocate the table
    KeyHash key = *client_key;
    key.slot = -1;
    if (key_table_lookup(table->keys, &key, KEY_FIND) == 1) return key.slot;
    if (table->keys->next_slot >= table->capacity) {
        if (!table->full_logged) {
            table->full_logged = 1;
            write_log_format("client table full (%d addresses): new addresses are not screened",
                             table->capacity);
        }
        return -1;
    }
    key.slot = -1;
    int added = key_table_lookup(table->keys, &key, KEY_ADD);
    if (added == -2) {
        // The next entry block could not be had: the key may or may not be
        // stored, so trust only what a find returns.
        key.slot = -1;
        key_table_lookup(table->keys, &key, KEY_FIND);
    }
    if (key.slot < 0 || key.slot >= table->capacity) return -1;
    table->full_logged = 0;
    return key.slot;
}
