// An append-only log file shared by many threads: each entry is formatted by
// the caller outside the lock, then written whole and flushed under the lock.
#pragma once
#include <cstddef>
#include <cstdio>

#include "platform/platform.h"

constexpr int LOG_PATH_SIZE = 4096;

struct LogFile {
    FILE* file;          // null: entries are dropped (changed only under the lock)
    PlatformLock* lock;  // taken only around one write and flush
    int torn = 0;        // the last entry could not be written whole (under lock)
    int opened = 0;      // set by log_file_open when the file opened, cleared by close
    // The name the file was opened by, and which file that was: when the
    // name comes to stand for another file (the log was rotated: moved away
    // and created anew, or replaced), the next entry reopens it by name.
    char path[LOG_PATH_SIZE] = {};
    PlatformFileId id = {};
    int has_id = 0;  // 0: the system gives no identity, the file is never reopened
};

// Opens `path` in text mode with `mode` ("at" or "wt") and creates the lock.
// Returns 1 when the file is open; the lock exists in either case. A file
// reopened after a rotation is always opened for appending ("at"), never
// emptied.
int log_file_open(LogFile* log, const char* path, const char* mode);
void log_file_close(LogFile* log);  // closes the file, deletes the lock

// Whether entries are written at all: for callers that would rather not
// format an entry that is dropped. Read without the lock; set only by open
// and close.
inline int log_file_is_open(const LogFile* log) { return log->opened; }

// Writes `length` bytes and flushes, under the lock. Nothing when not open.
// First, when the log's name now stands for another file than the one open,
// that file is opened by name and the entry goes there (the old one is
// closed). While the name stands for no file (between the move and the
// creation of a rotation), entries go on to the moved file.
// An entry that could not be written whole (a full disk) is ended with
// LOG_LINE_END before the next entry goes out, so every later entry starts
// on a line of its own; while even that ending cannot be written, entries
// are dropped.
void log_file_append(LogFile* log, const char* bytes, size_t length);

// The ending that closes a torn entry: the bytes every entry ends with.
constexpr char LOG_LINE_END[] = "\r\n";

// "MM/DD/YY" and "HH:MM:SS" of the local time now (each buffer 9 bytes).
void log_date_time(char date[9], char time[9]);
