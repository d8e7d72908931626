// An append-only log file shared by many threads.
#include "common/log_file.h"

#include <cstdio>

#include "common/text_utils.h"

int log_file_open(LogFile* log, const char* path, const char* mode) {
    log->lock = platform_lock_create();
    log->torn = 0;
    log->has_id = 0;
    log->path[0] = 0;
    log->file = platform_fopen(path, mode);
    log->opened = log->file ? 1 : 0;
    // A name that does not fit is not kept: the file is then never reopened.
    if (log->file && copy_text(log->path, sizeof log->path, path)) {
        log->has_id = platform_file_id(path, &log->id);
    }
    return log->opened;
}

void log_file_close(LogFile* log) {
    log->opened = 0;
    if (log->file) fclose(log->file);
    log->file = nullptr;
    log->has_id = 0;
    platform_lock_destroy(log->lock);
    log->lock = nullptr;
}

namespace {

// Under the lock: when the log's name now stands for another file, that file
// is opened for appending and replaces the one open. When it cannot be
// opened, entries go on to the old file.
void follow_rotation(LogFile* log) {
    if (!log->has_id) return;
    PlatformFileId now;
    if (!platform_file_id(log->path, &now)) return;
    if (now.device == log->id.device && now.inode == log->id.inode) return;
    FILE* fresh = platform_fopen(log->path, "at");
    if (!fresh) return;
    fclose(log->file);
    log->file = fresh;
    log->id = now;
    log->torn = 0;
}

// Writes and flushes; 1 when every byte reached the file. After a failure
// the stream's error mark is cleared so that later writes are tried again.
int write_whole(FILE* file, const char* bytes, size_t length) {
    int whole = fwrite(bytes, 1, length, file) == length;
    if (fflush(file) != 0) whole = 0;
    if (!whole) clearerr(file);
    return whole;
}

}  // namespace

void log_file_append(LogFile* log, const char* bytes, size_t length) {
    if (log->lock) platform_lock_enter(log->lock);
    if (log->file) {
        follow_rotation(log);
        // A failed write is not retried: the entry is lost, the caller goes on.
        // What did reach the file is ended first, so this entry is not glued to it.
        if (!log->torn || write_whole(log->file, LOG_LINE_END, sizeof LOG_LINE_END - 1)) {
            log->torn = !write_whole(log->file, bytes, length);
        }
    }
    if (log->lock) platform_lock_leave(log->lock);
}

namespace {

// Two decimal digits, whatever the clock hands back.
int two_digits(int value) {
    value %= 100;
    return value < 0 ? value + 100 : value;
}

}  // namespace

void log_date_time(char date[9], char time[9]) {
    LocalDateTime now{};
    platform_local_time(&now);
    snprintf(date, 9, "%02d/%02d/%02d", two_digits(now.month), two_digits(now.day), two_digits(now.year));
    snprintf(time, 9, "%02d:%02d:%02d", two_digits(now.hour), two_digits(now.minute), two_digits(now.second));
}
