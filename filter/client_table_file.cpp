/*
 * Keeps the client table in a file that several processes map at once. client_table_attach_file
 * checks an existing file's header cheaply with client_table_file_check_frame, then checks it
 * whole. It does that under the table and download locks when another live process uses the file,
 * and without them when none does. A file that fails, or an empty one, is renewed and laid out
 * fresh. The mapping is then bound to the ClientTable, and the process takes a record under the
 * download lock. Hold records tie each download to its process, so that ended processes' downloads
 * are given back. The mend functions repair counts and chains left by a process that died holding
 * a lock.
 */
#include "filter/client_table_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filter/activity_log.h"
#include "platform/platform.h"

namespace {

// Every part of the file starts on a 4096-byte boundary: page_up rounds up, so 4097 gives 8192 and
// 4096 stays 4096.
constexpr uint64_t PAGE = 4096;
uint64_t page_up(uint64_t bytes) { return (bytes + PAGE - 1) / PAGE * PAGE; }

// Writes the reason, cut to why_size, and returns 0, so that a check can end with `return
// refuse(...)`.
int refuse(char* why, size_t why_size, const char* text) {
    snprintf(why, why_size, "%s", text);
    return 0;
}

// Bits, one per group or entry, to see each reached once.
struct Marks {
    unsigned char* bits;
    // count / 8 + 1 bytes cover bits 0 .. count - 1; for 17 marks that is 3 bytes. calloc may
    // fail, leaving bits null, which check_chains tests before any mark.
    explicit Marks(uint64_t count) : bits(static_cast<unsigned char*>(calloc(count / 8 + 1, 1))) {}
    ~Marks() { free(bits); }
    Marks(const Marks&) = delete;
    Marks& operator=(const Marks&) = delete;
    // 1 when `at` was marked already; marks it.
    int seen(uint64_t at) {
        // Mark `at` lives in byte at / 8, bit at % 8; for 13 that is byte 1, bit 5.
        unsigned char bit = static_cast<unsigned char>(1u << (at % 8));
        int was = (bits[at / 8] & bit) != 0;
        bits[at / 8] |= bit;
        return was;
    }
};

// The file's parts, read by copying: the bytes of a file being checked need
// not be aligned for the records.
template <typename T>
T read_at(const unsigned char* bytes, uint64_t at) {
    // memcpy reads the record from any byte offset, without an aligned or typed access into the
    // mapping.
    T value;
    memcpy(&value, bytes + at, sizeof value);
    return value;
}

// These helpers are only meaningful once bind_table has set file_base; the offsets they use come
// from the header that the frame check matched to the layout.
ClientTableHeader* header_of(const ClientTable* table) {
    return static_cast<ClientTableHeader*>(table->file_base);
}
unsigned char* bytes_of(const ClientTable* table) { return static_cast<unsigned char*>(table->file_base); }
ClientProcessRecord* process_records(const ClientTable* table) {
    return reinterpret_cast<ClientProcessRecord*>(bytes_of(table) + header_of(table)->processes_at);
}
ClientHoldRecord* hold_records(const ClientTable* table) {
    return reinterpret_cast<ClientHoldRecord*>(bytes_of(table) + header_of(table)->holds_at);
}

template <typename T>
void store_relaxed(T* value, T to) {
    std::atomic_ref<T>(*value).store(to, std::memory_order_relaxed);
}

// Walks each bucket's chain from the group whose index is the bucket. It marks every group and
// entry it meets, so a loop or a group or entry reached twice fails. It then walks the spare list
// with the same group marks, so a spare that is also in a chain is caught. It returns 1, or 0 with
// `why` set.
int check_chains(const unsigned char* bytes, const ClientTableHeader& header, char* why, size_t why_size) {
    const ClientTableState& state = header.state;
    const uint32_t buckets = header.buckets;
    const int32_t spares_end = state.spares_taken;
    // Group marks cover first groups and spares; entry marks cover capacity + 1 entries, the
    // overflow entry included.
    Marks groups(static_cast<uint64_t>(header.group_count));
    Marks entries(static_cast<uint64_t>(header.capacity) + 1);
    if (!groups.bits || !entries.bits) return refuse(why, why_size, "not checked: memory is short");
    for (uint32_t bucket = 0; bucket < buckets; ++bucket) {
        int64_t at = bucket;
        for (;;) {
            if (groups.seen(static_cast<uint64_t>(at))) {
                return refuse(why, why_size, "damaged: a group in two chains, or a chain that loops");
            }
            const ClientGroup group =
                read_at<ClientGroup>(bytes, header.groups_at + static_cast<uint64_t>(at) * sizeof(ClientGroup));
            // Once a free way is seen, any later used way in the group is a gap, against the rule
            // that a chain's entries fill its ways in order.
            int free_way = 0;
            for (uint32_t way = 0; way < CLIENT_GROUP_WAYS; ++way) {
                const int32_t plus_one = group.entry_plus_one[way];
                if (plus_one == 0) {
                    free_way = 1;
                    continue;
                }
                if (free_way) return refuse(why, why_size, "damaged: a gap in a chain");
                // Only entries already given out may be named: with used 5, plus_one 1 to 5, that
                // is entries 0 to 4.
                if (plus_one < 1 || plus_one > state.used) {
                    return refuse(why, why_size, "damaged: a chain names an entry out of range");
                }
                const uint64_t entry_at = header.entries_at + static_cast<uint64_t>(plus_one - 1) * sizeof(ClientEntry);
                if (entries.seen(static_cast<uint64_t>(plus_one - 1))) {
                    return refuse(why, why_size, "damaged: an entry in two places");
                }
                if (read_at<ClientEntry>(bytes, entry_at).bucket != bucket) {
                    return refuse(why, why_size, "damaged: an entry in the chain of another");
                }
            }
            if (group.next == 0) break;
            // A group with a free way must be its chain's last, so a link from it is refused.
            if (free_way) return refuse(why, why_size, "damaged: a chain goes on past a group with room");
            // A link must lead to a spare already handed out: at least `buckets`, so not another
            // chain's first group, and below spares_taken. A next of 0 ends the chain.
            if (group.next < static_cast<int32_t>(buckets) || group.next >= spares_end) {
                return refuse(why, why_size, "damaged: a chain link out of range");
            }
            at = group.next;
        }
    }
    // The spare list ends at 0; group 0 is always a first group, so 0 can never be a spare.
    for (int64_t at = state.free_spare; at != 0;) {
        if (at < static_cast<int64_t>(buckets) || at >= spares_end) {
            return refuse(why, why_size, "damaged: the spare list out of range");
        }
        if (groups.seen(static_cast<uint64_t>(at))) {
            return refuse(why, why_size, "damaged: the spare list loops or shares a chain's group");
        }
        at = read_at<ClientGroup>(bytes, header.groups_at + static_cast<uint64_t>(at) * sizeof(ClientGroup)).next;
    }
    return 1;
}

// Process ids must not be negative. A hold's owner must be 0 (free) or a record number + 1, and
// its slot must be 0 .. capacity, the overflow slot included.
int check_records(const unsigned char* bytes, const ClientTableHeader& header, char* why, size_t why_size) {
    for (int32_t i = 0; i < header.process_records; ++i) {
        const ClientProcessRecord record =
            read_at<ClientProcessRecord>(bytes, header.processes_at + static_cast<uint64_t>(i) * sizeof record);
        if (record.process_id < 0) return refuse(why, why_size, "damaged: a process record");
    }
    for (int32_t i = 0; i < header.hold_records; ++i) {
        const ClientHoldRecord hold =
            read_at<ClientHoldRecord>(bytes, header.holds_at + static_cast<uint64_t>(i) * sizeof hold);
        if (hold.owner_plus_one < 0 || hold.owner_plus_one > header.process_records || hold.slot < 0 ||
            hold.slot > header.capacity) {
            return refuse(why, why_size, "damaged: a download record");
        }
    }
    return 1;
}

}  // namespace

// Places the parts in order: header, locks, groups, entries, process records, hold records, each
// on a page boundary. group_count is buckets + capacity / 10 + 1: for capacity 1048576 with 262144
// buckets that is 262144 + 104857 + 1 = 367002.
void client_table_layout_of(int32_t capacity, uint32_t buckets, ClientTableLayout* layout) {
    layout->group_count = static_cast<int32_t>(buckets + static_cast<uint32_t>(capacity) / CLIENT_GROUP_WAYS + 1);
    layout->locks_at = CLIENT_TABLE_HEADER_BYTES;
    layout->groups_at = page_up(layout->locks_at + CLIENT_TABLE_LOCKS * PLATFORM_SHARED_LOCK_SIZE);
    layout->entries_at = page_up(layout->groups_at + static_cast<uint64_t>(layout->group_count) * sizeof(ClientGroup));
    layout->processes_at = page_up(layout->entries_at + (static_cast<uint64_t>(capacity) + 1) * sizeof(ClientEntry));
    layout->holds_at = page_up(layout->processes_at + CLIENT_PROCESS_RECORDS * sizeof(ClientProcessRecord));
    layout->file_bytes = page_up(layout->holds_at + CLIENT_HOLD_RECORDS * sizeof(ClientHoldRecord));
}

// Checks only the header: magic, layout and header size, the capacity and buckets asked for, then
// sizes and offsets recomputed from the layout, and the boot id and ready flag. It reads no chain,
// so it is cheap enough to run before the table is bound.
int client_table_file_check_frame(const void* bytes_in, uint64_t size, int32_t capacity, uint32_t buckets,
                                  const char* boot_id, char* why, size_t why_size) {
    const unsigned char* bytes = static_cast<const unsigned char*>(bytes_in);
    if (size < sizeof(ClientTableHeader)) return refuse(why, why_size, "shorter than its header");
    const ClientTableHeader header = read_at<ClientTableHeader>(bytes, 0);
    if (memcmp(header.magic, CLIENT_TABLE_MAGIC, sizeof header.magic) != 0) {
        return refuse(why, why_size, "not a client table file");
    }
    if (header.layout != CLIENT_TABLE_LAYOUT || header.header_bytes != CLIENT_TABLE_HEADER_BYTES) {
        return refuse(why, why_size, "of another layout");
    }
    if (header.capacity != capacity || header.buckets != buckets) {
        return refuse(why, why_size, "made for another table size");
    }
    ClientTableLayout layout;
    client_table_layout_of(capacity, buckets, &layout);
    // Both the size the header records and the file's real size must equal the layout's, so every
    // offset checked below lies inside the mapping.
    if (header.file_bytes != layout.file_bytes || size != layout.file_bytes) {
        return refuse(why, why_size, "of another size than its layout");
    }
    if (header.group_count != layout.group_count || header.process_records != CLIENT_PROCESS_RECORDS ||
        header.hold_records != CLIENT_HOLD_RECORDS || header.lock_count != CLIENT_TABLE_LOCKS ||
        header.locks_at != layout.locks_at || header.groups_at != layout.groups_at ||
        header.entries_at != layout.entries_at || header.processes_at != layout.processes_at ||
        header.holds_at != layout.holds_at) {
        return refuse(why, why_size, "damaged: offsets out of place");
    }
    // The boot id must end with a NUL inside its bytes before strcmp reads it.
    if (memchr(header.boot_id, 0, sizeof header.boot_id) == nullptr) {
        return refuse(why, why_size, "damaged: boot id");
    }
    if (strcmp(header.boot_id, boot_id) != 0) return refuse(why, why_size, "made before the last reboot");
    // lay_out sets ready last, so a file whose laying out stopped partway, or whose locks could
    // not be made, is refused here.
    if (header.ready != 1) return refuse(why, why_size, "never laid out whole");
    return 1;
}

// Checks the frame, then the state's counts, then chains and records, on a copy of the header.
// Bytes another process is changing could read as damage, which is why check_in_use runs this
// under the locks.
int client_table_file_check(const void* bytes_in, uint64_t size, int32_t capacity, uint32_t buckets,
                            const char* boot_id, char* why, size_t why_size) {
    if (!client_table_file_check_frame(bytes_in, size, capacity, buckets, boot_id, why, why_size)) return 0;
    const unsigned char* bytes = static_cast<const unsigned char*>(bytes_in);
    const ClientTableHeader header = read_at<ClientTableHeader>(bytes, 0);
    const ClientTableState& state = header.state;
    // used must be 0 .. capacity, spares_taken buckets .. group_count, recycle_hand 0 .. capacity
    // - 1, and hold_hand an index of the hold records.
    if (state.used < 0 || state.used > capacity || state.spares_taken < static_cast<int32_t>(buckets) ||
        state.spares_taken > header.group_count || state.recycle_hand < 0 || state.recycle_hand >= capacity ||
        header.hold_hand < 0 || header.hold_hand >= header.hold_records) {
        return refuse(why, why_size, "damaged: counts out of range");
    }
    return check_chains(bytes, header, why, why_size) && check_records(bytes, header, why, why_size);
}

namespace {

// A fresh table in the zero-filled mapping `base`.
int lay_out(unsigned char* base, int32_t capacity, uint32_t buckets, const ClientTableLayout& layout,
            const char* boot_id) {
    // The mapping must be zero-filled: counts, chains, entries and records are then already empty,
    // and only the header and locks are written.
    ClientTableHeader* header = reinterpret_cast<ClientTableHeader*>(base);
    memcpy(header->magic, CLIENT_TABLE_MAGIC, sizeof header->magic);
    header->layout = CLIENT_TABLE_LAYOUT;
    header->header_bytes = CLIENT_TABLE_HEADER_BYTES;
    header->file_bytes = layout.file_bytes;
    header->capacity = capacity;
    header->buckets = buckets;
    header->group_count = layout.group_count;
    header->process_records = CLIENT_PROCESS_RECORDS;
    header->hold_records = CLIENT_HOLD_RECORDS;
    header->lock_count = CLIENT_TABLE_LOCKS;
    header->locks_at = layout.locks_at;
    header->groups_at = layout.groups_at;
    header->entries_at = layout.entries_at;
    header->processes_at = layout.processes_at;
    header->holds_at = layout.holds_at;
    snprintf(header->boot_id, sizeof header->boot_id, "%s", boot_id);
    // Table ticks are milliseconds since this base: bind_table's tick_offset makes
    // client_table_tick start near 0 here, on one axis shared by processes with different tick
    // origins.
    header->tick_base_ms = platform_tick_origin_ms() + platform_tick_ms();
    // The secrets are made once per file, so every process bound to it hashes an address to the
    // same bucket and digest.
    platform_random_bytes(header->secrets, sizeof header->secrets);
    // Groups 0 .. buckets - 1 are first groups, so the spares handed out start at index `buckets`.
    header->state.spares_taken = static_cast<int32_t>(buckets);
    for (uint32_t i = 0; i < CLIENT_TABLE_LOCKS; ++i) {
        if (!platform_shared_lock_init(base + layout.locks_at + i * PLATFORM_SHARED_LOCK_SIZE)) return 0;
    }
    // Set only after every lock was made; the frame check refuses a file where this is not 1.
    header->ready = 1;
    return 1;
}

// Lock 0 of the file is the table lock, 1 the download lock, 2 the overflow lock, and 3 onward the
// CLIENT_LOCK_COUNT chain locks. process_record stays -1 until take_process_record gives one.
void bind_table(ClientTable* table, unsigned char* base, uint64_t size, int64_t idle_ms) {
    ClientTableHeader* header = reinterpret_cast<ClientTableHeader*>(base);
    *table = ClientTable{};
    unsigned char* locks = base + header->locks_at;
    table->lock = platform_shared_lock_at(locks);
    table->download_lock = platform_shared_lock_at(locks + PLATFORM_SHARED_LOCK_SIZE);
    table->overflow_lock = platform_shared_lock_at(locks + 2 * PLATFORM_SHARED_LOCK_SIZE);
    for (uint32_t i = 0; i < CLIENT_LOCK_COUNT; ++i) {
        table->chain_locks[i] = platform_shared_lock_at(locks + (3 + i) * PLATFORM_SHARED_LOCK_SIZE);
    }
    table->groups = reinterpret_cast<ClientGroup*>(base + header->groups_at);
    table->entries = reinterpret_cast<ClientEntry*>(base + header->entries_at);
    table->bucket_mask = header->buckets - 1;
    table->group_count = header->group_count;
    table->capacity = header->capacity;
    table->state = &header->state;
    memcpy(table->secrets, header->secrets, sizeof table->secrets);
    // A negative idle time is taken as 0.
    table->idle_ms = idle_ms < 0 ? 0 : idle_ms;
    // Computed in uint32 so it wraps: origin 5000 and base 3000 give 2000.
    table->tick_offset = static_cast<int32_t>(static_cast<uint32_t>(platform_tick_origin_ms()) -
                                              static_cast<uint32_t>(header->tick_base_ms));
    table->file_base = base;
    table->file_size = size;
    table->process_record = -1;
}

// A live process is one whose id still has the start stamp recorded, so a later process reusing
// the id is not taken for the recorded one.
int process_alive(const ClientProcessRecord* record) {
    return record->process_id > 0 && platform_process_start_stamp(record->process_id) == record->start_stamp;
}

// The first process to attach while no other is alive: nothing else uses
// the locks or holds a download, so the locks are made anew (whatever state
// a hostile or broken file left them in) and every count starts at 0.
// Returns 0 when a lock cannot be made.
int start_as_first(ClientTable* table) {
    ClientTableHeader* header = header_of(table);
    unsigned char* locks = bytes_of(table) + header->locks_at;
    for (uint32_t i = 0; i < CLIENT_TABLE_LOCKS; ++i) {
        if (!platform_shared_lock_init(locks + i * PLATFORM_SHARED_LOCK_SIZE)) return 0;
    }
    memset(process_records(table), 0, CLIENT_PROCESS_RECORDS * sizeof(ClientProcessRecord));
    memset(hold_records(table), 0, CLIENT_HOLD_RECORDS * sizeof(ClientHoldRecord));
    header->hold_hand = 0;
    // Counts every entry's downloads from 0, the overflow entry (index capacity) included.
    for (int32_t i = 0; i <= table->capacity; ++i) table->entries[i].slot.conn_count = 0;
    return 1;
}

int other_process_alive(const ClientTable* table) {
    const ClientProcessRecord* records = process_records(table);
    for (int32_t i = 0; i < CLIENT_PROCESS_RECORDS; ++i) {
        if (process_alive(&records[i])) return 1;
    }
    return 0;
}

// The table of `table`, bound to a file whose frame checked out and that
// processes still use: checked whole while it holds still. Chains, spares
// and the state's counts change only under the table lock, the process and
// download records under the download lock, so the check runs with both
// held (the download lock last: it never waits for another). Read without
// them, an entry being added would look like damage and the table would be
// replaced under the processes. A table lock whose holder ended is taken
// over and the counts mended first; chains a holder left half changed fail
// the check, and the table is replaced as before.
int check_in_use(ClientTable* table, uint32_t buckets, const char* boot_id, char* why, size_t why_size) {
    // When the lock is taken over from an ended holder, the state's counts are mended before the
    // check reads them.
    if (platform_lock_enter_robust(table->lock)) client_table_mend_state_locked(table);
    platform_lock_enter(table->download_lock);
    int sound = client_table_file_check(table->file_base, table->file_size, table->capacity, buckets, boot_id, why,
                                        why_size);
    platform_lock_leave(table->download_lock);
    platform_lock_leave(table->lock);
    return sound;
}

// Caller holds the download lock. Takes a process record for this process.
int take_process_record(ClientTable* table) {
    ClientProcessRecord* records = process_records(table);
    const int32_t id = platform_process_id();
    for (int32_t i = 0; i < CLIENT_PROCESS_RECORDS; ++i) {
        if (records[i].process_id != 0) continue;
        records[i].start_stamp = platform_process_start_stamp(id);
        records[i].process_id = id;
        return i;
    }
    return -1;
}

const char* refusal_text(int refusal) {
    switch (refusal) {
        case TABLE_FILE_UNSUPPORTED: return "not kept on this system";
        case TABLE_FILE_SYMLINK: return "a symbolic link";
        case TABLE_FILE_NOT_REGULAR: return "not a plain file";
        case TABLE_FILE_OTHER_OWNER: return "owned by another user";
        case TABLE_FILE_WRITABLE: return "writable by the group or others";
        default: return "cannot be opened";
    }
}

// The file's bucket count always follows its capacity, so processes asking for the same capacity
// compute the same layout and pass the frame check.
uint32_t own_buckets(int32_t capacity) { return client_bucket_count_for(capacity); }

}  // namespace

// Returns 1 with the table bound to the file, or 0, after logging why, with the record left empty
// so the caller keeps a table of its own.
int client_table_attach_file(ClientTable* table, const char* path, int32_t capacity, int64_t idle_ms) {
    *table = ClientTable{};
    // A capacity out of range is taken as CLIENT_SLOT_COUNT.
    if (capacity < 1 || capacity > CLIENT_SLOT_COUNT) capacity = CLIENT_SLOT_COUNT;
    const uint32_t buckets = own_buckets(capacity);
    ClientTableLayout layout;
    client_table_layout_of(capacity, buckets, &layout);
    char boot_id[CLIENT_BOOT_ID_SIZE];
    platform_boot_id(boot_id, sizeof boot_id);

    PlatformTableFile file;
    // The file stays open through choosing, laying out, binding and taking a record;
    // platform_table_file_unlock and close come only after.
    int refusal = platform_table_file_open(path, 1, &file);
    if (refusal != TABLE_FILE_OPENED) {
        write_log_format("client table file %s refused (%s%s%s): this process keeps its own client table", path,
                         refusal_text(refusal), file.system_error ? ": " : "",
                         file.system_error ? strerror(file.system_error) : "");
        return 0;
    }
    char why[160] = "";
    unsigned char* base = nullptr;
    // An empty file is not mapped; it is made fresh below, and logged as "new".
    if (file.size == 0) {
        snprintf(why, sizeof why, "%s", "new");
    } else {
        base = static_cast<unsigned char*>(platform_table_file_map(&file));
        int sound = 0;
        if (!base) {
            snprintf(why, sizeof why, "%s", "cannot be mapped");
        } else if (client_table_file_check_frame(base, file.size, capacity, buckets, boot_id, why, sizeof why)) {
            // The binding here only serves other_process_alive and check_in_use; it is cleared
            // afterwards and done again once the file is settled.
            bind_table(table, base, file.size, idle_ms);
            sound = other_process_alive(table) ? check_in_use(table, buckets, boot_id, why, sizeof why)
                                               : client_table_file_check(base, file.size, capacity, buckets,
                                                                         boot_id, why, sizeof why);
            *table = ClientTable{};
        }
        // A file that failed any check is unmapped, and base left null makes it be renewed and
        // laid out fresh.
        if (base && !sound) {
            platform_table_file_unmap(base, file.size);
            base = nullptr;
        }
    }
    int fresh = base == nullptr;
    if (fresh) {
        // The file is set to the layout's size and mapped, and then laid out; a failure in any of
        // the three steps falls back to a table of the process.
        if (!platform_table_file_renew(path, &file, layout.file_bytes) ||
            !(base = static_cast<unsigned char*>(platform_table_file_map(&file))) ||
            !lay_out(base, capacity, buckets, layout, boot_id)) {
            if (base) platform_table_file_unmap(base, file.size);
            // ENOMEM stands in when the step that failed left no system error.
            write_log_format("client table file %s cannot be made (%s): this process keeps its own client table",
                             path, strerror(file.system_error ? file.system_error : ENOMEM));
            platform_table_file_close(&file);
            return 0;
        }
    }
    bind_table(table, base, file.size, idle_ms);
    // With no live process recorded, this one resets the locks and counts, even for a file kept
    // from processes that have ended.
    int first = !other_process_alive(table);
    if (first && !start_as_first(table)) {
        platform_table_file_unmap(base, file.size);
        platform_table_file_close(&file);
        *table = ClientTable{};
        write_log_format("client table file %s: cannot make its locks: this process keeps its own client table",
                         path);
        return 0;
    }
    platform_lock_enter(table->download_lock);
    // A later process first gives back the downloads of ended ones, which also frees their process
    // records for this one to take.
    int32_t given_back = first ? 0 : client_table_give_back_ended_locked(table);
    table->process_record = take_process_record(table);
    platform_lock_leave(table->download_lock);
    platform_table_file_unlock(&file);
    platform_table_file_close(&file);  // the mapping stays
    // Every process record is in use: the mapping is dropped and this process keeps its own table.
    if (table->process_record < 0) {
        platform_table_file_unmap(base, table->file_size);
        *table = ClientTable{};
        write_log_format("client table file %s: %d processes use it already: this process keeps its own client table",
                         path, CLIENT_PROCESS_RECORDS);
        return 0;
    }
    if (fresh) {
        write_log_format("client table file %s %s: a fresh client table", path, why);
    } else {
        write_log_format("client table file %s: %d clients kept%s", path, table->state->used,
                         first ? "" : ", shared with processes running");
    }
    if (given_back) write_log_format("client table: %d downloads of ended processes given back", given_back);
    return 1;
}

// Under the download lock, takes back each download this process still holds in a hold record and
// frees its process record, then unmaps. A table of the process has no file_base and is left as it
// is.
void client_table_detach_file(ClientTable* table) {
    if (!table->file_base) return;
    if (table->process_record >= 0) {
        platform_lock_enter(table->download_lock);
        ClientHoldRecord* holds = hold_records(table);
        for (int32_t i = 0; i < CLIENT_HOLD_RECORDS; ++i) {
            if (holds[i].owner_plus_one != table->process_record + 1) continue;
            ClientSlot* slot = client_slot_at(table, holds[i].slot);
            if (slot) std::atomic_ref<int32_t>(slot->conn_count).fetch_sub(1, std::memory_order_relaxed);
            holds[i].owner_plus_one = 0;
        }
        ClientProcessRecord* record = &process_records(table)[table->process_record];
        record->process_id = 0;
        record->start_stamp = 0;
        platform_lock_leave(table->download_lock);
    }
    platform_table_file_unmap(table->file_base, table->file_size);
}

// Looks for a free hold record round the ring from hold_hand, visiting each one once. It returns
// the record + 1, or 0 when none is free or the table has no file or process record. With the hand
// at the last record, the search goes on from 0.
int32_t client_table_hold_take(ClientTable* table, int32_t slot) {
    if (!table->file_base || table->process_record < 0) return 0;
    ClientTableHeader* header = header_of(table);
    ClientHoldRecord* holds = hold_records(table);
    int32_t at = header->hold_hand;
    for (int32_t seen = 0; seen < CLIENT_HOLD_RECORDS; ++seen, at = at + 1 == CLIENT_HOLD_RECORDS ? 0 : at + 1) {
        // A hand out of range, from a damaged count, restarts the search at 0.
        if (at < 0 || at >= CLIENT_HOLD_RECORDS) at = 0;
        if (holds[at].owner_plus_one != 0) continue;
        holds[at].slot = slot;
        holds[at].owner_plus_one = table->process_record + 1;
        header->hold_hand = at + 1 == CLIENT_HOLD_RECORDS ? 0 : at + 1;
        return at + 1;
    }
    return 0;
}

// Frees the hold only when it is still this process's and for the same slot; returns 1 when freed,
// else 0.
int client_table_hold_give(ClientTable* table, int32_t hold, int32_t slot) {
    if (!table->file_base || hold < 1 || hold > CLIENT_HOLD_RECORDS) return 0;
    ClientHoldRecord* record = &hold_records(table)[hold - 1];
    if (record->owner_plus_one != table->process_record + 1 || record->slot != slot) return 0;
    record->owner_plus_one = 0;
    return 1;
}

// Caller holds the download lock. For each process record whose process has ended, other than this
// process's, every hold it owns is freed. The slot's download count is lowered only while above 0,
// so it never goes negative. Each give-back raises `releases`, so a full table's next search for
// an entry to recycle is not skipped. Returns the count given back.
int32_t client_table_give_back_ended_locked(ClientTable* table) {
    if (!table->file_base) return 0;
    ClientProcessRecord* records = process_records(table);
    ClientHoldRecord* holds = hold_records(table);
    int32_t given_back = 0;
    for (int32_t owner = 0; owner < CLIENT_PROCESS_RECORDS; ++owner) {
        ClientProcessRecord* record = &records[owner];
        if (record->process_id == 0 || owner == table->process_record || process_alive(record)) continue;
        for (int32_t i = 0; i < CLIENT_HOLD_RECORDS; ++i) {
            if (holds[i].owner_plus_one != owner + 1) continue;
            ClientSlot* slot = client_slot_at(table, holds[i].slot);
            if (slot && client_downloads(slot) > 0) {
                std::atomic_ref<int32_t>(slot->conn_count).fetch_sub(1, std::memory_order_relaxed);
                std::atomic_ref<uint32_t>(table->state->releases).fetch_add(1, std::memory_order_relaxed);
                ++given_back;
            }
            holds[i].owner_plus_one = 0;
        }
        record->process_id = 0;
        record->start_stamp = 0;
    }
    return given_back;
}

// Sweeps at most once a second per process: the atomics let callers test the last sweep's tick
// without a lock. swept_once tells a sweep at tick 0 from none yet, and a negative tick difference
// sweeps at once.
void client_table_give_back_ended(ClientTable* table, int32_t tick) {
    if (!table->file_base) return;
    std::atomic_ref<int32_t> swept_at(table->swept_at);
    std::atomic_ref<int32_t> swept_once(table->swept_once);
    const int32_t last = swept_at.load(std::memory_order_relaxed);
    if (swept_once.load(std::memory_order_relaxed) && tick_difference(tick, last) >= 0 &&
        tick_difference(tick, last) < 1000) {
        return;
    }
    swept_at.store(tick, std::memory_order_relaxed);
    swept_once.store(1, std::memory_order_relaxed);
    platform_lock_enter(table->download_lock);
    int32_t given_back = client_table_give_back_ended_locked(table);
    platform_lock_leave(table->download_lock);
    if (given_back) write_log_format("client table: %d downloads of ended processes given back", given_back);
}

namespace {

// The longest chain a mend keeps; entries beyond it are dropped from the
// chain (their entries are recycled later like any other).
constexpr int32_t MEND_GROUPS = 128;

// Caller holds the chain lock of `bucket` and the table lock.
void mend_chain(ClientTable* table, uint32_t bucket) {
    ClientTableState* state = table->state;
    int32_t chain[MEND_GROUPS];
    int32_t group_count = 0;
    int32_t kept[MEND_GROUPS * CLIENT_GROUP_WAYS];
    uint16_t tags[MEND_GROUPS * CLIENT_GROUP_WAYS];
    int32_t kept_count = 0;
    int32_t at = static_cast<int32_t>(bucket);
    while (group_count < MEND_GROUPS) {
        chain[group_count++] = at;
        const ClientGroup* group = &table->groups[at];
        for (uint32_t way = 0; way < CLIENT_GROUP_WAYS; ++way) {
            const int32_t plus_one = group->entry_plus_one[way];
            // The capacity bound holds even when `used` itself is wrong.
            if (plus_one < 1 || plus_one > state->used || plus_one > table->capacity) continue;
            if (table->entries[plus_one - 1].bucket != bucket) continue;
            int twice = 0;
            for (int32_t k = 0; k < kept_count && !twice; ++k) twice = kept[k] == plus_one;
            if (twice) continue;
            kept[kept_count] = plus_one;
            tags[kept_count] = group->tags[way];
            ++kept_count;
        }
        const int32_t next = group->next;
        // A next of 0 is below the first spare, so a chain's normal end stops the walk here too.
        if (next < static_cast<int32_t>(table->bucket_mask + 1) || next >= table->group_count) break;
        int again = 0;
        for (int32_t k = 0; k < group_count && !again; ++k) again = chain[k] == next;
        if (again) break;
        at = next;
    }
    // At least one group is kept, so the bucket's own first group stays even when the chain is
    // left empty.
    const int32_t needed = kept_count == 0 ? 1 : (kept_count + CLIENT_GROUP_WAYS - 1) / CLIENT_GROUP_WAYS;
    for (int32_t g = 0; g < group_count; ++g) {
        ClientGroup* group = &table->groups[chain[g]];
        for (uint32_t way = 0; way < CLIENT_GROUP_WAYS; ++way) {
            const int32_t k = g * static_cast<int32_t>(CLIENT_GROUP_WAYS) + static_cast<int32_t>(way);
            const int keep = g < needed && k < kept_count;
            store_relaxed(&group->tags[way], keep ? tags[k] : static_cast<uint16_t>(0));
            store_relaxed(&group->entry_plus_one[way], keep ? kept[k] : 0);
        }
        // The groups kept link in order and the last of them ends with 0; groups after them go
        // onto the spare list.
        if (g + 1 < needed) {
            group->next = chain[g + 1];
        } else if (g >= needed) {
            // Emptied: back to the spares (a chain's first group stays).
            group->next = state->free_spare;
            state->free_spare = chain[g];
        } else {
            group->next = 0;
        }
    }
}

}  // namespace

// Caller holds the table lock. An out-of-range `used` is set to capacity. An out-of-range
// spares_taken is set to group_count, so no spare is handed out fresh that a chain might hold.
// recycle_hand goes back to 0 when out of range. The spare list is dropped when a link is bad.
void client_table_mend_state_locked(ClientTable* table) {
    ClientTableState* state = table->state;
    const int32_t buckets = static_cast<int32_t>(table->bucket_mask + 1);
    if (state->used < 0 || state->used > table->capacity) state->used = table->capacity;
    if (state->spares_taken < buckets || state->spares_taken > table->group_count) {
        state->spares_taken = table->group_count;  // no more fresh spares than certainly unused
    }
    if (state->recycle_hand < 0 || state->recycle_hand >= table->capacity) state->recycle_hand = 0;
    int32_t steps = 0;
    for (int32_t at = state->free_spare; at != 0; at = table->groups[at].next) {
        // More steps than there are groups means the list loops.
        if (at < buckets || at >= state->spares_taken || ++steps > table->group_count) {
            state->free_spare = 0;  // the spares on the list are lost, not given twice
            break;
        }
    }
    write_log("client table: a process ended holding the table lock; its counts were checked");
}

// Chain lock i guards buckets i, i + 256, i + 512, and so on: with 1024 buckets, lock 3 mends
// buckets 3, 259, 515 and 771. The table lock is taken, unless the caller holds it, because
// emptied groups go onto the spare list.
void client_table_mend_chains_locked(ClientTable* table, uint32_t lock_index, int table_locked) {
    if (!table->groups) return;
    if (!table_locked && platform_lock_enter_robust(table->lock)) client_table_mend_state_locked(table);
    for (uint32_t bucket = lock_index % CLIENT_LOCK_COUNT; bucket <= table->bucket_mask; bucket += CLIENT_LOCK_COUNT) {
        mend_chain(table, bucket);
    }
    if (!table_locked) platform_lock_leave(table->lock);
    write_log("client table: a process ended holding a client lock; its chains were mended");
}

// Opens the file without writing, checks it whole for the default capacity, and fills the report
// from it when usable. The file is released, unmapped and closed on every path; returns 1 when the
// report was filled.
int client_table_file_report(const char* path, int64_t block_ms, ClientTableFileReport* report, char* why,
                             size_t why_size) {
    memset(report, 0, sizeof *report);
    PlatformTableFile file;
    int refusal = platform_table_file_open(path, 0, &file);
    if (refusal != TABLE_FILE_OPENED) {
        // Only a file that cannot be opened is reported without the "refused: " prefix.
        snprintf(why, why_size, "%s%s%s%s", refusal == TABLE_FILE_CANNOT_OPEN ? "" : "refused: ",
                 refusal_text(refusal), file.system_error ? ": " : "",
                 file.system_error ? strerror(file.system_error) : "");
        return 0;
    }
    const int32_t capacity = CLIENT_SLOT_COUNT;
    char boot_id[CLIENT_BOOT_ID_SIZE];
    platform_boot_id(boot_id, sizeof boot_id);
    unsigned char* base = static_cast<unsigned char*>(platform_table_file_map(&file));
    int usable = base && client_table_file_check(base, file.size, capacity, own_buckets(capacity), boot_id, why,
                                                 why_size);
    // No mapping: an empty file, or one that cannot be mapped.
    if (!base) snprintf(why, why_size, "%s", file.size == 0 ? "empty" : "cannot be mapped");
    if (usable) {
        const ClientTableHeader* header = reinterpret_cast<const ClientTableHeader*>(base);
        report->file_bytes = file.size;
        report->capacity = header->capacity;
        report->clients = header->state.used;
        report->recycled = header->state.recycled;
        memcpy(report->boot_id, header->boot_id, sizeof report->boot_id);
        // The table's time now, as client_table_tick gives it to a process.
        const uint32_t now = static_cast<uint32_t>(platform_tick_origin_ms() + platform_tick_ms() -
                                                   header->tick_base_ms);
        const ClientEntry* entries = reinterpret_cast<const ClientEntry*>(base + header->entries_at);
        for (int32_t i = 0; i <= header->capacity; ++i) {
            if (!entries[i].slot.blocked) continue;
            // A blocked client's every request moves window_start: a block
            // is in force while its last request is within the block time.
            const int32_t since = static_cast<int32_t>(now - static_cast<uint32_t>(entries[i].slot.window_start));
            report->blocked += since <= block_ms;
        }
        const ClientProcessRecord* records = reinterpret_cast<const ClientProcessRecord*>(base + header->processes_at);
        // Counts the records whose process is still running.
        for (int32_t i = 0; i < CLIENT_PROCESS_RECORDS; ++i) report->processes += process_alive(&records[i]);
    }
    platform_table_file_unlock(&file);
    if (base) platform_table_file_unmap(base, file.size);
    platform_table_file_close(&file);
    return usable;
}
