// An append-only log file shared by many threads.
#include "common/log_file.h"

#include <cstdio>

int log_file_open(LogFile* log, const char* path, const char* mode) {
    log->lock = platform_lock_create();
    log->file = platform_fopen(path, mode);
    return log->file ? 1 : 0;
}

void log_file_close(LogFile* log) {
    if (log->file) fclose(log->file);
    log->file = nullptr;
    platform_lock_destroy(log->lock);
    log->lock = nullptr;
}

void log_file_append(LogFile* log, const char* bytes, size_t length) {
    if (!log->file) return;
    if (log->lock) platform_lock_enter(log->lock);
    // A failed write or flush is ignored: the entry is lost, the caller goes on.
    fwrite(bytes, 1, length, log->file);
    fflush(log->file);
    if (log->lock) platform_lock_leave(log->lock);
}

// Two decimal digits, whatever the clock hands back.
static int two_digits(int value) {
    value %= 100;
    return value < 0 ? value + 100 : value;
}

void log_date_time(char date[9], char time[9]) {
    LocalDateTime now{};
    platform_local_time(&now);
    snprintf(date, 9, "%02d/%02d/%02d", two_digits(now.month), two_digits(now.day), two_digits(now.year));
    snprintf(time, 9, "%02d:%02d:%02d", two_digits(now.hour), two_digits(now.minute), two_digits(now.second));
}
