// An append-only log file shared by many threads: each entry is formatted by
// the caller outside the lock, then written whole and flushed under the lock.
#pragma once
#include <cstddef>
#include <cstdio>

#include "platform/platform.h"

struct LogFile {
    FILE* file;          // null: entries are dropped
    PlatformLock* lock;  // taken only around one write and flush
};

// Opens `path` in text mode with `mode` ("at" or "wt") and creates the lock.
// Returns 1 when the file is open; the lock exists in either case.
int log_file_open(LogFile* log, const char* path, const char* mode);
void log_file_close(LogFile* log);  // closes the file, deletes the lock

// Writes `length` bytes and flushes, under the lock. Nothing when not open.
void log_file_append(LogFile* log, const char* bytes, size_t length);

// "MM/DD/YY" and "HH:MM:SS" of the local time now (each buffer 9 bytes).
void log_date_time(char date[9], char time[9]);
