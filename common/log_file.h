// An append-only log file shared by many threads: each entry is formatted by
// the caller outside the lock, then written whole and flushed under the lock.
#pragma once
#include <cstddef>
#include <cstdio>

#include "platform/platform.h"

struct LogFile {
    FILE* file;          // null: entries are dropped
    PlatformLock* lock;  // taken only around one write and flush
    int torn = 0;        // the last entry could not be written whole (under lock)
};

// Opens `path` in text mode with `mode` ("at" or "wt") and creates the lock.
// Returns 1 when the file is open; the lock exists in either case.
int log_file_open(LogFile* log, const char* path, const char* mode);
void log_file_close(LogFile* log);  // closes the file, deletes the lock

// Writes `length` bytes and flushes, under the lock. Nothing when not open.
// An entry that could not be written whole (a full disk) is ended with
// LOG_LINE_END before the next entry goes out, so every later entry starts
// on a line of its own; while even that ending cannot be written, entries
// are dropped.
void log_file_append(LogFile* log, const char* bytes, size_t length);

// The ending that closes a torn entry: the bytes every entry ends with.
constexpr char LOG_LINE_END[] = "\r\n";

// "MM/DD/YY" and "HH:MM:SS" of the local time now (each buffer 9 bytes).
void log_date_time(char date[9], char time[9]);
