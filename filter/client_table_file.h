// The client table kept in a file that every process loading the filter with
// the same $client_table_file maps shared, so that each client is counted
// once however many processes serve it, and its blocks and counts outlive a
// restart.
//
// The file is a header, the locks, the groups, the entries, the records of
// the processes attached and the hold records of their downloads, at offsets
// the header gives and the reader checks against its own layout. Times are
// ticks of the system's monotonic clock since the header's base, so they go
// on across process restarts; a file from before the last boot, of another
// layout or table size, or damaged in any way is replaced by a fresh table.
// The locks survive their holders: the next process to take the lock of one
// that was killed mends what it guards, and the downloads an ended process
// still held are given back to its clients.
#pragma once
#include <cstddef>
#include <cstdint>

#include "filter/client_table.h"

constexpr char CLIENT_TABLE_MAGIC[8] = {'Q', 'G', 'C', 'L', 'I', 'E', 'N', 'T'};
constexpr uint32_t CLIENT_TABLE_LAYOUT = 1;
constexpr uint32_t CLIENT_TABLE_HEADER_BYTES = 4096;
constexpr int32_t CLIENT_PROCESS_RECORDS = 256;  // processes attached at once
constexpr int32_t CLIENT_HOLD_RECORDS = 65536;   // downloads in progress at once, all processes
// The table lock, the download lock, the overflow lock, then the chain locks.
constexpr uint32_t CLIENT_TABLE_LOCKS = 3 + CLIENT_LOCK_COUNT;
constexpr int CLIENT_BOOT_ID_SIZE = 64;

struct ClientProcessRecord {
    int32_t process_id;  // 0: a free record
    int32_t unused;
    uint64_t start_stamp;  // platform_process_start_stamp of process_id
};

struct ClientHoldRecord {
    int32_t owner_plus_one;  // process record + 1; 0: a free record
    int32_t slot;            // the client slot the download is counted on
};

struct ClientTableHeader {
    char magic[8];
    uint32_t layout;
    uint32_t header_bytes;
    uint64_t file_bytes;
    int32_t capacity;
    uint32_t buckets;
    int32_t group_count;
    int32_t process_records;
    int32_t hold_records;
    uint32_t lock_count;
    uint64_t locks_at;
    uint64_t groups_at;
    uint64_t entries_at;
    uint64_t processes_at;
    uint64_t holds_at;
    char boot_id[CLIENT_BOOT_ID_SIZE];
    int64_t tick_base_ms;  // monotonic milliseconds at the table's tick 0
    SipKey secrets[3];
    int32_t hold_hand;     // where the search for a free hold record goes on (download lock)
    int32_t ready;         // 1 once the table was laid out whole
    ClientTableState state;
};
static_assert(sizeof(ClientTableHeader) <= CLIENT_TABLE_HEADER_BYTES, "the header fits its page");
// Files of this layout made by earlier builds are read by later ones (and by
// other programs that map the table, such as the nginx module's workers): a
// change of where the header's fields lie is a new CLIENT_TABLE_LAYOUT.
static_assert(offsetof(ClientTableHeader, state) == 216 && sizeof(ClientTableHeader) == 280,
              "the header of layout 1");

// Where each part lies in a file for `capacity` addresses in `buckets` chains.
struct ClientTableLayout {
    int32_t group_count;
    uint64_t locks_at;
    uint64_t groups_at;
    uint64_t entries_at;
    uint64_t processes_at;
    uint64_t holds_at;
    uint64_t file_bytes;
};
void client_table_layout_of(int32_t capacity, uint32_t buckets, ClientTableLayout* layout);

// Checks `size` bytes read from a table file as the table for `capacity`
// addresses in `buckets` chains made since the boot `boot_id`: the header,
// every offset and index, the chains (each group in one chain at most, no
// loops, each entry once and in its own chain, no gap before the last
// group), the list of spare groups, the process and hold records. Touches
// nothing. Returns 1 when the table can be used; else 0 with the reason in
// `why` (why_size bytes).
int client_table_file_check(const void* bytes, uint64_t size, int32_t capacity, uint32_t buckets,
                            const char* boot_id, char* why, size_t why_size);
// Its first part: the header's fields that never change while processes use
// the table (magic, layout, size, offsets, boot id), so that the records,
// locks and chains lie where this build looks for them.
int client_table_file_check_frame(const void* bytes, uint64_t size, int32_t capacity, uint32_t buckets,
                                  const char* boot_id, char* why, size_t why_size);

// Makes `table` the table kept in the file at `path` for `capacity`
// addresses (its default chain count), whose entries may be recycled after
// `idle_ms`: the one found there when it checks out, else a fresh one in
// its place, with one log line saying why. While other processes use the
// file, it is checked under its table and download locks (meanwhile their
// new clients and downloads wait: some tens of milliseconds for a million
// clients). Returns 1, or 0 with a log line
// when the file is refused (a symbolic link, another user's, writable by
// others, not a plain file, cannot be opened or mapped, or every process
// record taken): the caller then makes a table of the process.
int client_table_attach_file(ClientTable* table, const char* path, int32_t capacity, int64_t idle_ms);
// Gives back what this process still holds and leaves the file.
void client_table_detach_file(ClientTable* table);

// What a file-backed table reports: its size, clients held, clients
// blocked now (a block set, and the client's last request within
// `block_ms`), entries given to new addresses, boot id and the processes
// attached. Reads the file only (quillcheck): returns 1, or 0 with the
// reason in `why` when it is absent, refused or fails the check.
struct ClientTableFileReport {
    uint64_t file_bytes;
    int32_t capacity;
    int32_t clients;
    int32_t blocked;
    int32_t processes;
    uint64_t recycled;
    char boot_id[CLIENT_BOOT_ID_SIZE];
};
int client_table_file_report(const char* path, int64_t block_ms, ClientTableFileReport* report, char* why,
                             size_t why_size);

// Caller holds the download lock of a shared table. Notes a download of
// `slot` as this process's: returns its hold record + 1, or 0 when every
// record is taken (the download is then counted without one).
int32_t client_table_hold_take(ClientTable* table, int32_t slot);
// Caller holds the download lock. Frees the hold record (`hold` as
// client_table_hold_take gave it) of `slot`: 1, or 0 when it is no longer
// this process's (an ended process's downloads were given back meanwhile).
int client_table_hold_give(ClientTable* table, int32_t hold, int32_t slot);
// Caller holds the download lock. Gives back the downloads of every process
// that has ended without giving them back; returns how many.
int32_t client_table_give_back_ended_locked(ClientTable* table);
// The same, at most once a second (`tick` is the table's time), taking the
// download lock itself and logging what was given back: for a caller that
// holds no lock, before a download is refused.
void client_table_give_back_ended(ClientTable* table, int32_t tick);

// Caller holds chain lock `lock_index` of a shared table, taken over from a
// holder that ended: every chain it guards is mended (ways out of range,
// of other chains or twice over dropped, gaps closed, empty groups at the
// end given back). `table_locked`: the caller holds the table lock too.
void client_table_mend_chains_locked(ClientTable* table, uint32_t lock_index, int table_locked);
// Caller holds the table lock, taken over from a holder that ended: the
// state's counts and the list of spare groups are brought back in range.
void client_table_mend_state_locked(ClientTable* table);
