// The platform calls on Windows: critical sections, GetTickCount, the
// module's file name, Sleep, the thread's last error, GetLocalTime, and the C
// runtime's fopen, whose text mode already does what the modules expect.
#include <windows.h>
#include <ntsecapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "platform/platform_clock.h"

// ---- locks -------------------------------------------------------------------

struct PlatformLock {
    CRITICAL_SECTION section;
};

PlatformLock* platform_lock_create() {
    PlatformLock* lock = static_cast<PlatformLock*>(malloc(sizeof(PlatformLock)));
    if (!lock) return nullptr;
    InitializeCriticalSection(&lock->section);
    return lock;
}

void platform_lock_destroy(PlatformLock* lock) {
    if (!lock) return;
    DeleteCriticalSection(&lock->section);
    free(lock);
}

void platform_lock_enter(PlatformLock* lock) { EnterCriticalSection(&lock->section); }
void platform_lock_leave(PlatformLock* lock) { LeaveCriticalSection(&lock->section); }
int platform_lock_try_enter(PlatformLock* lock) { return TryEnterCriticalSection(&lock->section) != 0; }

// ---- time --------------------------------------------------------------------

namespace {

// Taken when the module is loaded, so the tick count starts near 0.
const DWORD load_tick = GetTickCount();

}  // namespace

int32_t platform_real_tick_ms() {
    // Unsigned subtraction wraps; the result is read as a signed 32-bit count.
    return static_cast<int32_t>(static_cast<uint32_t>(GetTickCount() - load_tick));
}

int64_t platform_real_time_seconds() { return static_cast<int64_t>(time(nullptr)); }

void platform_real_sleep_ms(uint32_t milliseconds) { Sleep(milliseconds); }

void platform_real_local_time(LocalDateTime* out) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    out->year = now.wYear;
    out->month = now.wMonth;
    out->day = now.wDay;
    out->hour = now.wHour;
    out->minute = now.wMinute;
    out->second = now.wSecond;
}


// ---- last error ----------------------------------------------------------------

// ---- large tables --------------------------------------------------------------

// Committed and zero-filled by the system; pages are backed only once
// touched. Large pages need a privilege that a web server's account does not
// have, so none are asked for.
void* platform_alloc_table(size_t size) {
    if (size == 0) return nullptr;
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void platform_free_table(void* block, size_t) {
    if (block) VirtualFree(block, 0, MEM_RELEASE);
}

// ---- secrets -------------------------------------------------------------------

int platform_random_bytes(void* buffer, size_t size) {
    if (RtlGenRandom(buffer, static_cast<ULONG>(size))) return 1;
    // No randomness to be had: at least differ from run to run.
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    uint64_t mix = static_cast<uint64_t>(counter.QuadPart) ^ reinterpret_cast<uintptr_t>(buffer) ^
                   (static_cast<uint64_t>(GetCurrentProcessId()) << 32);
    unsigned char* out = static_cast<unsigned char*>(buffer);
    for (size_t i = 0; i < size; ++i) {
        mix = mix * 6364136223846793005ull + 1442695040888963407ull;
        out[i] = static_cast<unsigned char>(mix >> 56);
    }
    return 0;
}

void platform_set_last_error(uint32_t code) { SetLastError(code); }
uint32_t platform_get_last_error() { return GetLastError(); }

// ---- the module's own file -----------------------------------------------------

int platform_module_file_name(const void* address_in_module, char* buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(address_in_module), &module))
        return 0;
    DWORD capacity = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(size);
    DWORD length = GetModuleFileNameA(module, buffer, capacity);
    // A name that fills the whole buffer was cut.
    if (length == 0 || length >= capacity) {
        buffer[0] = 0;
        return 0;
    }
    return static_cast<int>(length);
}

// ---- files ---------------------------------------------------------------------

FILE* platform_fopen(const char* path, const char* mode) { return fopen(path, mode); }

// The system keeps an open log in place (it cannot be renamed while open),
// so a log writer never needs to notice a move: no identity is given.
int platform_file_id(const char*, PlatformFileId*) { return 0; }

char platform_path_separator() { return '\\'; }

const char* platform_null_device() { return "NUL"; }

namespace {
struct LeadByteFlags {
    unsigned char flag[256];
};
}  // namespace

int platform_windows_file_names() { return 1; }

const unsigned char* platform_lead_byte_flags() {
    // The ANSI code page stays the same while the process runs.
    static const LeadByteFlags flags = [] {
        LeadByteFlags asked{};
        for (int byte = 0; byte < 256; ++byte) asked.flag[byte] = IsDBCSLeadByte(static_cast<BYTE>(byte)) ? 1 : 0;
        return asked;
    }();
    return flags.flag;
}

// ---- a table shared between processes --------------------------------------------

// The Windows modules keep their client table in the process.
PlatformLock* platform_shared_lock_init(void*) { return nullptr; }
PlatformLock* platform_shared_lock_at(void*) { return nullptr; }
int platform_lock_enter_robust(PlatformLock* lock) {
    platform_lock_enter(lock);
    return 0;
}

int platform_table_file_open(const char*, int, PlatformTableFile* file) {
    file->handle = -1;
    file->size = 0;
    file->system_error = 0;
    return TABLE_FILE_UNSUPPORTED;
}
int platform_table_file_renew(const char*, PlatformTableFile*, uint64_t) { return 0; }
void* platform_table_file_map(PlatformTableFile*) { return nullptr; }
void platform_table_file_unmap(void*, uint64_t) {}
void platform_table_file_unlock(PlatformTableFile*) {}
void platform_table_file_close(PlatformTableFile* file) { file->handle = -1; }

int platform_boot_id(char* out, size_t size) {
    if (size) out[0] = 0;
    return 0;
}
int64_t platform_tick_origin_ms() { return 0; }
int32_t platform_process_id() { return static_cast<int32_t>(GetCurrentProcessId()); }
uint64_t platform_process_start_stamp(int32_t) { return 0; }
