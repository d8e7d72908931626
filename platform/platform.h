// What the modules need from the operating system, in one small set of calls.
// platform_linux.cpp and platform_win32.cpp are the only files that know which
// system they run on; nothing above this layer tests for it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- locks (critical sections) ---------------------------------------------

struct PlatformLock;

// Creates an unlocked, non-recursive lock; null when memory is short.
PlatformLock* platform_lock_create();
void platform_lock_destroy(PlatformLock* lock);  // null is accepted
void platform_lock_enter(PlatformLock* lock);
void platform_lock_leave(PlatformLock* lock);
// Takes the lock when it is free and returns 1; returns 0 at once when
// another thread holds it.
int platform_lock_try_enter(PlatformLock* lock);

// A hint that the memory at `address` is about to be read: the processor may
// start loading its cache line now. It reads nothing in the program's sense,
// so it is safe on memory that another thread may be writing; a compiler
// without such a hint makes it a no-op.
inline void platform_prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

// ---- time ------------------------------------------------------------------

// Milliseconds of real time since the module was loaded, 1,000 ticks per
// second. The count wraps as a signed 32-bit value: take differences with
// 32-bit wrap-around (tick_difference).
int32_t platform_tick_ms();

// later - earlier for two tick counts, with 32-bit wrap-around, so a span
// that crosses the wrap of the count still comes out right.
inline int32_t tick_difference(int32_t later, int32_t earlier) {
    return static_cast<int32_t>(static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier));
}

// Calendar time, whole seconds since 1970-01-01 UTC.
int64_t platform_time_seconds();

// Pauses the calling thread.
void platform_sleep_ms(uint32_t milliseconds);

struct LocalDateTime {
    int year;  // four digits
    int month;  // 1..12
    int day;  // 1..31
    int hour;  // 0..23
    int minute;
    int second;
};

// The local date and time now.
void platform_local_time(LocalDateTime* out);

// Test seams: replace the clocks and the pause. A null pointer restores the
// real one. Only tests call these; the product never does.
struct PlatformClockHooks {
    int32_t (*tick_ms)();
    int64_t (*time_seconds)();
    void (*sleep_ms)(uint32_t milliseconds);
    void (*local_time)(LocalDateTime* out);
};
void platform_set_clock_hooks(const PlatformClockHooks* hooks);

// ---- large tables ----------------------------------------------------------

// A zero-filled block of `size` bytes for a large table that is read at
// random: taken straight from the system, so pages never touched cost no
// memory, and in large pages where the system offers them, so that random
// reads do not also miss the address translation cache. Null when memory is
// short. Released with platform_free_table, given the same size.
void* platform_alloc_table(size_t size);
void platform_free_table(void* block, size_t size);

// ---- secrets -----------------------------------------------------------------

// Fills `buffer` with `size` bytes from the system's source of unpredictable
// randomness. Returns 1, or 0 when that source could not be read (the bytes
// are then mixed from the clock and addresses: different from run to run,
// but not secret).
int platform_random_bytes(void* buffer, size_t size);

// ---- thread's last-error code ------------------------------------------------

void platform_set_last_error(uint32_t code);
uint32_t platform_get_last_error();

// ---- the module's own file -------------------------------------------------

// Writes the full path of the module (shared object or DLL) that contains
// `address_in_module` into `buffer` (at most `size` bytes with the NUL).
// Returns the length written, or 0 when it cannot be found or does not fit.
int platform_module_file_name(const void* address_in_module, char* buffer, size_t size);

// ---- files -------------------------------------------------------------------

// fopen with the modules' conventions on every system:
//  - '\' in `path` separates folders (on Linux it is read as '/'), so a path
//    built as folder + "data\dict.dat" opens the same file everywhere;
//  - a 't' in `mode` asks for text mode as on Windows: every LF written
//    reaches the disk as CR LF, and on reading CR LF comes back as LF and a
//    Ctrl-Z byte ends the file. Without 't' (or with 'b') bytes pass as they are.
//    On Linux a text file opened for writing ("wt" empties it first, as
//    ever) is written at its end only, and what a flush sends (up to 64 KB)
//    reaches it in one piece, so several processes can append entries to one
//    log without tearing them.
// Returns null on failure, like fopen.
FILE* platform_fopen(const char* path, const char* mode);

// Which file a path names now: device and inode on Linux. A log writer
// compares it with the file it holds open to notice that its file was moved
// away (rotated) or replaced.
struct PlatformFileId {
    uint64_t device;
    uint64_t inode;
};
// Returns 1 and fills `id` (the path read as platform_fopen reads it,
// symbolic links followed); 0 when the path names no file, or when the
// system gives files no such identity (Windows, where an open log cannot be
// moved away anyway).
int platform_file_id(const char* path, PlatformFileId* id);

// Path separator of this system, as module_folder ends with it.
char platform_path_separator();

// The name under which this system opens the device that discards what is
// written to it ("/dev/null"; "NUL" on Windows).
const char* platform_null_device();

// 1 when this system reads file names as Windows does: '\' separates
// folders like '/', letter case does not tell two names apart, trailing dots
// and blanks of a name are dropped when it is opened ("a.mdb." opens
// "a.mdb"), and ':' in a name opens a stream of another file
// ("a.mdb::$DATA"). 0 on Linux, where every byte of a name counts.
int platform_windows_file_names();

// 1 when `byte` starts a two-byte character of the file names this system
// hands over, so the byte after it is part of the same character and never a
// '\', '/' or '.'. Windows answers from the system's ANSI code page (936:
// the GBK lead bytes; 1252: none). Linux file names are UTF-8, where those
// three bytes never occur inside a character: no byte starts a pair.
// The answers for all 256 bytes are asked of the system once, so that a loop
// over a name reads them inline: platform_lead_byte_flags()[byte].
const unsigned char* platform_lead_byte_flags();
inline int platform_is_lead_byte(unsigned char byte) { return platform_lead_byte_flags()[byte]; }

// ---- a table shared between processes (Linux) -------------------------------

// Room for one lock in shared memory: platform_shared_lock_init makes one in
// such a block, every process that maps the memory uses it.
constexpr size_t PLATFORM_SHARED_LOCK_SIZE = 64;

// Makes an unlocked lock in `memory` (PLATFORM_SHARED_LOCK_SIZE bytes of a
// mapping shared between processes) that outlives its holder: when the
// thread or process that holds it ends, the next one to enter gets it with
// platform_lock_enter_robust's answer 1. Null where the system has none.
PlatformLock* platform_shared_lock_init(void* memory);
// The lock that another process made in `memory`, as it stands.
PlatformLock* platform_shared_lock_at(void* memory);
// Enters `lock`; returns 1 when its previous holder ended while holding it
// (the lock is then held and usable again, and what it guards must be
// checked), else 0. For a lock of platform_lock_create it is
// platform_lock_enter. platform_lock_enter on a shared lock takes it over
// from an ended holder silently; platform_lock_try_enter returns 2 then.
int platform_lock_enter_robust(PlatformLock* lock);

// Why platform_table_file_open gave no file.
enum PlatformTableFileRefusal {
    TABLE_FILE_OPENED = 0,
    TABLE_FILE_UNSUPPORTED,   // this system keeps no shared table
    TABLE_FILE_CANNOT_OPEN,   // cannot be opened or created (errno's text in the log)
    TABLE_FILE_SYMLINK,       // the name is a symbolic link
    TABLE_FILE_NOT_REGULAR,   // a folder, a device, ...
    TABLE_FILE_OTHER_OWNER,   // owned by another user than the process's
    TABLE_FILE_WRITABLE,      // writable by the group or by others
};

struct PlatformTableFile {
    int handle;        // -1 when closed
    uint64_t size;     // of the file when opened, or as renewed
    int system_error;  // of a refusal, for its log line
};

// Opens the file of a shared table at `path`, created owner-only (0600)
// when absent and `create` is set, and takes its attach lock, so that one process at a time
// checks or lays out its contents (platform_table_file_unlock ends it). A
// symbolic link, anything but a plain file, a file of another user and one
// that the group or others may write are refused. Returns a
// PlatformTableFileRefusal.
int platform_table_file_open(const char* path, int create, PlatformTableFile* file);
// Puts a new file of `size` zero bytes in the place of the open one: made
// beside it and renamed over it, so processes that still map the old one keep
// it whole. The new file is the open one afterwards, its attach lock held.
// Returns 1, or 0 (the old one stays open) when it could not be made.
int platform_table_file_renew(const char* path, PlatformTableFile* file, uint64_t size);
// Maps the whole open file shared, read and write; null when it cannot.
void* platform_table_file_map(PlatformTableFile* file);
void platform_table_file_unmap(void* base, uint64_t size);
void platform_table_file_unlock(PlatformTableFile* file);
void platform_table_file_close(PlatformTableFile* file);

// The text of the system's boot id (a new one at every boot) into `out`;
// returns 1, or 0 (empty) when the system gives none.
int platform_boot_id(char* out, size_t size);
// Milliseconds of the system's monotonic clock (it runs on across process
// restarts, not across a reboot) at which this module's tick count was 0.
int64_t platform_tick_origin_ms();
// This process's id, and a stamp of when a process started (0 when there is
// no such process): together they name a process even after its id is reused.
int32_t platform_process_id();
uint64_t platform_process_start_stamp(int32_t process_id);
