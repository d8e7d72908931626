// The activity log "Bastiel.log" in the module folder: one line per event.
#pragma once

constexpr int LOG_LINE_MAX = 40960;
// Callers format messages into this much: room for the longest request URL
// that is screened (16 KB) with a Referer, a dummy path and the message text
// around them, so no refusal line loses its tail.
constexpr int LOG_MESSAGE_SIZE = 20480;

// Opens the log for appending in text mode. Returns 1 when open.
int open_activity_log(const char* path);
void close_activity_log();

// Appends "Bast:datetime=\"MM/DD/YY HH:MM:SS\"\t<message>\r\n" (each LF
// reaching the disk as CR LF). Dropped when the log is not open.
void write_log(const char* message);

// The URL splitter's error line: "datetime=\"%s %s\" 错误 <message>\r\n".
void write_error_line(const char* message);

// Formats with printf rules into a LOG_MESSAGE_SIZE buffer and writes it.
// The format is always a literal of ours; client text goes in as arguments.
void write_log_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The message of a refusal. With `detect_only` set the refusal is only
// reported: " (detect only)" ends its line, placed before the line break that
// some messages carry themselves ("reject conn! ...\r\n"). A refusal written
// with write_refusal_format is counted by rule (filter_counts.h); one made
// with refuse() was counted there.
void write_refusal_log(const char* message, int detect_only);
void write_refusal_format(int detect_only, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
