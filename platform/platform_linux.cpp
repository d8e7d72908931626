// The platform calls on Linux: pthread mutexes, the steady clock, dladdr for
// the module's own file, and Windows-style text mode through fopencookie.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/platform.h"
#include "platform/platform_clock.h"

constexpr size_t PLATFORM_PATH_MAX = 4096;

// ---- locks -------------------------------------------------------------------

struct PlatformLock {
    pthread_mutex_t mutex;
};

PlatformLock* platform_lock_create() {
    PlatformLock* lock = static_cast<PlatformLock*>(malloc(sizeof(PlatformLock)));
    if (!lock) return nullptr;
    if (pthread_mutex_init(&lock->mutex, nullptr) != 0) {
        free(lock);
        return nullptr;
    }
    return lock;
}

void platform_lock_destroy(PlatformLock* lock) {
    if (!lock) return;
    pthread_mutex_destroy(&lock->mutex);
    free(lock);
}

// A shared lock whose holder ended is taken over: marked consistent, so that
// it is used on as before (only the robust kind ever answers EOWNERDEAD).
int platform_lock_enter_robust(PlatformLock* lock) {
    int result = pthread_mutex_lock(&lock->mutex);
    if (result != EOWNERDEAD) return 0;
    pthread_mutex_consistent(&lock->mutex);
    return 1;
}

void platform_lock_enter(PlatformLock* lock) { platform_lock_enter_robust(lock); }
void platform_lock_leave(PlatformLock* lock) { pthread_mutex_unlock(&lock->mutex); }
int platform_lock_try_enter(PlatformLock* lock) {
    int result = pthread_mutex_trylock(&lock->mutex);
    if (result == 0) return 1;
    if (result != EOWNERDEAD) return 0;
    pthread_mutex_consistent(&lock->mutex);
    return 2;
}

static_assert(sizeof(PlatformLock) <= PLATFORM_SHARED_LOCK_SIZE, "a shared lock fits its room");

PlatformLock* platform_shared_lock_init(void* memory) {
    PlatformLock* lock = static_cast<PlatformLock*>(memory);
    memset(memory, 0, PLATFORM_SHARED_LOCK_SIZE);
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) return nullptr;
    int made = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
               pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
               pthread_mutex_init(&lock->mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return made ? lock : nullptr;
}

PlatformLock* platform_shared_lock_at(void* memory) { return static_cast<PlatformLock*>(memory); }

// ---- time --------------------------------------------------------------------

namespace {

// Taken at the first look, which is while the module loads, so the tick count
// starts near 0 like a count of milliseconds since load. A module's start-up
// runs in its constructor, which may come before this file's own static
// initialisers: a namespace-scope value would still read 0 then, and the
// module's first times (a client table file's time axis among them) would be
// taken on another origin than its later ones.
std::chrono::steady_clock::time_point load_time() {
    static const std::chrono::steady_clock::time_point taken = std::chrono::steady_clock::now();
    return taken;
}

}  // namespace

int32_t platform_real_tick_ms() {
    const std::chrono::steady_clock::time_point origin = load_time();  // before now: never negative
    auto elapsed = std::chrono::steady_clock::now() - origin;
    uint64_t ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    // Wraps as a 32-bit count does; the conversion is modular since C++20.
    return static_cast<int32_t>(static_cast<uint32_t>(ms));
}

int64_t platform_real_time_seconds() { return static_cast<int64_t>(time(nullptr)); }

void platform_real_sleep_ms(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void platform_real_local_time(LocalDateTime* out) {
    time_t now = time(nullptr);
    struct tm parts;
    memset(&parts, 0, sizeof parts);
    localtime_r(&now, &parts);
    out->year = parts.tm_year + 1900;
    out->month = parts.tm_mon + 1;
    out->day = parts.tm_mday;
    out->hour = parts.tm_hour;
    out->minute = parts.tm_min;
    out->second = parts.tm_sec;
}


// ---- last error ----------------------------------------------------------------

// The thread's last-error code lives in errno: like the Windows value it is
// per thread and shared by every module of the process, so a code that the
// server sets before a callback returns FALSE reaches the module that reads it.
// ---- large tables --------------------------------------------------------------

namespace {
constexpr size_t LARGE_PAGE = 2u << 20;
size_t table_mapping_size(size_t size) { return (size + LARGE_PAGE - 1) / LARGE_PAGE * LARGE_PAGE; }
}  // namespace

void* platform_alloc_table(size_t size) {
    if (size == 0) return nullptr;
    const size_t length = table_mapping_size(size);
    // One large page more, so that the block can start on a large-page boundary.
    void* mapped = mmap(nullptr, length + LARGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    uintptr_t start = (reinterpret_cast<uintptr_t>(mapped) + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1);
    size_t before = start - reinterpret_cast<uintptr_t>(mapped);
    if (before) munmap(mapped, before);
    size_t after = LARGE_PAGE - before;
    if (after) munmap(reinterpret_cast<char*>(start) + length, after);
    madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);  // a hint; no large pages is fine
    return reinterpret_cast<void*>(start);
}

void platform_free_table(void* block, size_t size) {
    if (block) munmap(block, table_mapping_size(size));
}

// ---- a table shared between processes ------------------------------------------

int platform_table_file_open(const char* path, int create, PlatformTableFile* file) {
    file->handle = -1;
    file->size = 0;
    file->system_error = 0;
    // The name is looked at again once its lock is held: a process that put a
    // new file in its place meanwhile (platform_table_file_renew) is followed.
    for (int attempt = 0; attempt < 16; ++attempt) {
        int handle = open(path, O_RDWR | (create ? O_CREAT : 0) | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (handle < 0) {
            if (errno == ELOOP) return TABLE_FILE_SYMLINK;
            if (errno == EISDIR) return TABLE_FILE_NOT_REGULAR;
            file->system_error = errno;
            return TABLE_FILE_CANNOT_OPEN;
        }
        struct stat opened;
        struct stat named;
        if (flock(handle, LOCK_EX) != 0 || fstat(handle, &opened) != 0) {
            file->system_error = errno;
            close(handle);
            return TABLE_FILE_CANNOT_OPEN;
        }
        if (lstat(path, &named) != 0 || named.st_ino != opened.st_ino || named.st_dev != opened.st_dev) {
            close(handle);
            continue;
        }
        int refusal = TABLE_FILE_OPENED;
        if (!S_ISREG(opened.st_mode)) refusal = TABLE_FILE_NOT_REGULAR;
        else if (opened.st_uid != geteuid()) refusal = TABLE_FILE_OTHER_OWNER;
        else if (opened.st_mode & (S_IWGRP | S_IWOTH)) refusal = TABLE_FILE_WRITABLE;
        if (refusal != TABLE_FILE_OPENED) {
            close(handle);
            return refusal;
        }
        file->handle = handle;
        file->size = static_cast<uint64_t>(opened.st_size);
        return TABLE_FILE_OPENED;
    }
    file->system_error = EAGAIN;
    return TABLE_FILE_CANNOT_OPEN;
}

int platform_table_file_renew(const char* path, PlatformTableFile* file, uint64_t size) {
    char fresh_path[PLATFORM_PATH_MAX];
    int written = snprintf(fresh_path, sizeof fresh_path, "%s.new%d", path, static_cast<int>(getpid()));
    if (written < 0 || static_cast<size_t>(written) >= sizeof fresh_path) return 0;
    unlink(fresh_path);  // one left by a process that ended while making it
    int handle = open(fresh_path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (handle < 0) {
        file->system_error = errno;
        return 0;
    }
    if (flock(handle, LOCK_EX) != 0 || ftruncate(handle, static_cast<off_t>(size)) != 0 ||
        rename(fresh_path, path) != 0) {
        file->system_error = errno;
        close(handle);
        unlink(fresh_path);
        return 0;
    }
    close(file->handle);  // ends the old file's lock: whoever waits on it looks again
    file->handle = handle;
    file->size = size;
    return 1;
}

// The file is mapped on a large-page boundary and marked for large pages: a
// file system whose page cache keeps large folios (ext4 and XFS on recent
// kernels) then maps the table in 2 MB pages, as platform_alloc_table does
// for a table of the process, so that random reads do not also miss the
// address translation cache. Elsewhere (tmpfs without huge=) it is an
// ordinary mapping.
void* platform_table_file_map(PlatformTableFile* file) {
    if (file->handle < 0 || file->size == 0 || file->size > SIZE_MAX - 2 * LARGE_PAGE) return nullptr;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t length = (static_cast<size_t>(file->size) + page - 1) / page * page;
    // A reservation one large page longer, so that the file can start on a
    // large-page boundary inside it.
    void* area = mmap(nullptr, length + LARGE_PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) return nullptr;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(area) + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1);
    void* base = mmap(reinterpret_cast<void*>(start), length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                      file->handle, 0);
    if (base == MAP_FAILED) {
        munmap(area, length + LARGE_PAGE);
        return nullptr;
    }
    const size_t before = start - reinterpret_cast<uintptr_t>(area);
    if (before) munmap(area, before);
    if (LARGE_PAGE - before) munmap(reinterpret_cast<char*>(start) + length, LARGE_PAGE - before);
    madvise(base, length, MADV_HUGEPAGE);  // a hint; no large pages is fine
    return base;
}

void platform_table_file_unmap(void* base, uint64_t size) {
    if (base) munmap(base, size);
}

void platform_table_file_unlock(PlatformTableFile* file) {
    if (file->handle >= 0) flock(file->handle, LOCK_UN);
}

void platform_table_file_close(PlatformTableFile* file) {
    if (file->handle >= 0) close(file->handle);
    file->handle = -1;
}

int platform_boot_id(char* out, size_t size) {
    if (size == 0) return 0;
    out[0] = 0;
    int handle = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (handle < 0) return 0;
    ssize_t got = read(handle, out, size - 1);
    close(handle);
    if (got <= 0) {
        out[0] = 0;
        return 0;
    }
    out[got] = 0;
    char* end = strchr(out, '\n');
    if (end) *end = 0;
    return out[0] != 0;
}

int64_t platform_tick_origin_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(load_time().time_since_epoch()).count();
}

int32_t platform_process_id() { return static_cast<int32_t>(getpid()); }

// The 22nd field of /proc/PID/stat: when the process started, in clock
// ticks since boot. The name in field 2 may hold blanks and ')', so the
// fields are counted from its last ')'.
uint64_t platform_process_start_stamp(int32_t process_id) {
    if (process_id <= 0) return 0;
    char name[64];
    snprintf(name, sizeof name, "/proc/%d/stat", static_cast<int>(process_id));
    int handle = open(name, O_RDONLY | O_CLOEXEC);
    if (handle < 0) return 0;
    char text[1024];
    ssize_t got = read(handle, text, sizeof text - 1);
    close(handle);
    if (got <= 0) return 0;
    text[got] = 0;
    const char* at = strrchr(text, ')');
    if (!at) return 0;
    // After ")": field 3 (state) is the first; the stamp is field 22.
    for (int field = 2; field < 22 && at; ++field) at = strchr(at + 1, ' ');
    if (!at) return 0;
    return strtoull(at + 1, nullptr, 10);
}

// ---- secrets -------------------------------------------------------------------

int platform_random_bytes(void* buffer, size_t size) {
    unsigned char* out = static_cast<unsigned char*>(buffer);
    size_t filled = 0;
    while (filled < size) {
        ssize_t got = getrandom(out + filled, size - filled, 0);
        if (got > 0) {
            filled += static_cast<size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            break;
        }
    }
    if (filled == size) return 1;
    // No randomness to be had: at least differ from run to run.
    uint64_t mix = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                   reinterpret_cast<uintptr_t>(buffer) ^ (static_cast<uint64_t>(getpid()) << 32);
    for (size_t i = 0; i < size; ++i) {
        mix = mix * 6364136223846793005ull + 1442695040888963407ull;
        out[i] = static_cast<unsigned char>(mix >> 56);
    }
    return 0;
}

void platform_set_last_error(uint32_t code) { errno = static_cast<int>(code); }
uint32_t platform_get_last_error() { return static_cast<uint32_t>(errno); }

// ---- the module's own file -----------------------------------------------------

int platform_module_file_name(const void* address_in_module, char* buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    Dl_info info;
    memset(&info, 0, sizeof info);
    if (dladdr(address_in_module, &info) == 0 || !info.dli_fname || !info.dli_fname[0]) return 0;
    // dladdr gives the name the object was loaded under, possibly relative.
    const char* name = info.dli_fname;
    char* absolute = realpath(name, nullptr);
    if (absolute) name = absolute;
    size_t length = strlen(name);
    int result = 0;
    if (length < size) {
        memcpy(buffer, name, length + 1);
        result = static_cast<int>(length);
    }
    free(absolute);
    return result;
}

// ---- files ---------------------------------------------------------------------

// Text mode as the Windows C runtime has it, on top of a binary stream:
// writing turns each LF into CR LF; reading turns CR LF into LF (a lone CR
// stays) and stops for good at a Ctrl-Z byte.
//
// A text stream opened for writing is meant for logs that several processes
// may append to at once (servers sharing one modules folder): each flush
// reaches the file as one write(2) at its end (O_APPEND), so an entry that is
// written and flushed whole is never torn or interleaved with another
// process's. Its buffer holds the longest entry the modules write, the
// stream underneath is unbuffered, and the line feeds of a flush are turned
// into CR LF in one block before that single write.
struct TextStream {
    FILE* file;    // the binary stream underneath
    int ended;     // a Ctrl-Z was read
    char* buffer;  // writing: the text stream's own buffer, TEXT_WRITE_BUFFER bytes
    char* block;   // writing: one flush with its line feeds turned into CR LF
    size_t block_size;
};

constexpr size_t TEXT_WRITE_BUFFER = 64 * 1024;

constexpr int CTRL_Z = 0x1A;

namespace {

ssize_t text_read(void* cookie, char* buffer, size_t size) {
    TextStream* stream = static_cast<TextStream*>(cookie);
    size_t filled = 0;
    while (filled < size && !stream->ended) {
        int c = fgetc(stream->file);
        if (c == EOF) break;
        if (c == CTRL_Z) {
            stream->ended = 1;
            break;
        }
        if (c == '\r') {
            int next = fgetc(stream->file);
            if (next == '\n') {
                c = '\n';
            } else if (next != EOF) {
                ungetc(next, stream->file);
            }
        }
        buffer[filled++] = static_cast<char>(c);
    }
    if (filled == 0 && ferror(stream->file)) return -1;
    return static_cast<ssize_t>(filled);
}

ssize_t text_write(void* cookie, const char* buffer, size_t size) {
    TextStream* stream = static_cast<TextStream*>(cookie);
    size_t line_feeds = 0;
    for (const char* p = buffer; (p = static_cast<const char*>(memchr(p, '\n', buffer + size - p))); ++p)
        ++line_feeds;
    size_t converted = size + line_feeds;
    if (converted > stream->block_size) {
        char* grown = static_cast<char*>(realloc(stream->block, converted));
        if (!grown) return -1;
        stream->block = grown;
        stream->block_size = converted;
    }
    char* out = stream->block;
    for (size_t i = 0; i < size; ++i) {
        if (buffer[i] == '\n') *out++ = '\r';
        *out++ = buffer[i];
    }
    // Unbuffered underneath: one write(2), repeated only for what a short
    // write left.
    if (fwrite(stream->block, 1, converted, stream->file) != converted) return -1;
    return static_cast<ssize_t>(size);
}

// Positions are those of the bytes on disk, as on Windows.
int text_seek(void* cookie, off64_t* offset, int whence) {
    TextStream* stream = static_cast<TextStream*>(cookie);
    if (fseeko(stream->file, static_cast<off_t>(*offset), whence) != 0) return -1;
    off_t position = ftello(stream->file);
    if (position < 0) return -1;
    *offset = position;
    stream->ended = 0;
    return 0;
}

int text_close(void* cookie) {
    TextStream* stream = static_cast<TextStream*>(cookie);
    int result = fclose(stream->file);
    free(stream->buffer);  // the text stream has flushed it before calling here
    free(stream->block);
    free(stream);
    return result == 0 ? 0 : -1;
}

}  // namespace

constexpr size_t MODE_MAX = 16;

FILE* platform_fopen(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    char unix_path[PLATFORM_PATH_MAX];
    size_t path_length = strlen(path);
    if (path_length >= sizeof unix_path) return nullptr;
    for (size_t i = 0; i <= path_length; ++i) unix_path[i] = path[i] == '\\' ? '/' : path[i];

    // The mode without 't' and 'b', which glibc would ignore anyway.
    char plain_mode[MODE_MAX];
    size_t mode_length = 0;
    int text = 0;
    for (const char* m = mode; *m; ++m) {
        if (*m == 't') {
            text = 1;
            continue;
        }
        if (*m == 'b') continue;
        if (mode_length + 1 >= sizeof plain_mode) return nullptr;
        plain_mode[mode_length++] = *m;
    }
    plain_mode[mode_length] = 0;

    FILE* file = fopen(unix_path, plain_mode);
    if (!file || !text) return file;

    TextStream* stream = static_cast<TextStream*>(calloc(1, sizeof(TextStream)));
    if (!stream) {
        fclose(file);
        return nullptr;
    }
    stream->file = file;
    bool writing = strpbrk(plain_mode, "wa+") != nullptr;
    if (writing) {
        stream->buffer = static_cast<char*>(malloc(TEXT_WRITE_BUFFER));
        int flags = fcntl(fileno(file), F_GETFL);
        if (!stream->buffer || flags < 0 || fcntl(fileno(file), F_SETFL, flags | O_APPEND) != 0 ||
            setvbuf(file, nullptr, _IONBF, 0) != 0) {
            fclose(file);
            free(stream->buffer);
            free(stream);
            return nullptr;
        }
    }
    cookie_io_functions_t functions = {text_read, text_write, text_seek, text_close};
    FILE* text_file = fopencookie(stream, plain_mode, functions);
    if (!text_file) {
        fclose(file);
        free(stream->buffer);
        free(stream);
        return nullptr;
    }
    if (writing) setvbuf(text_file, stream->buffer, _IOFBF, TEXT_WRITE_BUFFER);
    return text_file;
}

int platform_file_id(const char* path, PlatformFileId* id) {
    if (!path || !id) return 0;
    char unix_path[PLATFORM_PATH_MAX];
    size_t path_length = strlen(path);
    if (path_length >= sizeof unix_path) return 0;
    for (size_t i = 0; i <= path_length; ++i) unix_path[i] = path[i] == '\\' ? '/' : path[i];
    struct stat info;
    if (stat(unix_path, &info) != 0) return 0;
    id->device = static_cast<uint64_t>(info.st_dev);
    id->inode = static_cast<uint64_t>(info.st_ino);
    return 1;
}

char platform_path_separator() { return '/'; }

const char* platform_null_device() { return "/dev/null"; }

int platform_windows_file_names() { return 0; }

const unsigned char* platform_lead_byte_flags() {
    static const unsigned char none[256] = {};
    return none;
}
