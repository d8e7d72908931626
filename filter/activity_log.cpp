// The activity log: lines are formatted outside the lock, then written whole
// and flushed under the log's own lock (the innermost lock of the filter).
#include "filter/activity_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/log_file.h"
#include "filter/filter_counts.h"

namespace {

LogFile activity_log = {nullptr, nullptr};

}  // namespace

constexpr int ERROR_LINE_MAX = 10240;

int open_activity_log(const char* path) { return log_file_open(&activity_log, path, "at"); }

void close_activity_log() { log_file_close(&activity_log); }

namespace {

// A line cut by its buffer keeps its ending, so the next line starts on a
// line of its own.
void append_formatted(char* line, int written, int buffer_size) {
    if (written < 0) return;
    if (written >= buffer_size) {
        written = buffer_size - 1;
        line[written - 2] = '\r';
        line[written - 1] = '\n';
    }
    log_file_append(&activity_log, line, static_cast<size_t>(written));
}

}  // namespace

void write_log(const char* message) {
    if (!log_file_is_open(&activity_log)) return;
    char date[9];
    char time[9];
    log_date_time(date, time);
    char line[LOG_LINE_MAX];
    int written = snprintf(line, sizeof line, "Bast:datetime=\"%s %s\"\t%s\r\n", date, time, message);
    append_formatted(line, written, LOG_LINE_MAX);
}

void write_error_line(const char* message) {
    if (!log_file_is_open(&activity_log)) return;
    char date[9];
    char time[9];
    log_date_time(date, time);
    // "\xb4\xed\xce\xf3" is the GBK word for "error".
    char line[ERROR_LINE_MAX];
    int written = snprintf(line, sizeof line, "datetime=\"%s %s\" %s %s\r\n", date, time,
                           "\xb4\xed\xce\xf3", message);
    append_formatted(line, written, ERROR_LINE_MAX);
}

void write_refusal_log(const char* message, int detect_only) {
    if (!detect_only) {
        write_log(message);
        return;
    }
    static const char MARK[] = " (detect only)";
    char marked[LOG_MESSAGE_SIZE + sizeof MARK];
    size_t length = strlen(message);
    if (length > LOG_MESSAGE_SIZE - 1) length = LOG_MESSAGE_SIZE - 1;
    size_t body = length;
    if (body >= 2 && message[body - 2] == '\r' && message[body - 1] == '\n') body -= 2;
    memcpy(marked, message, body);
    memcpy(marked + body, MARK, sizeof MARK - 1);
    memcpy(marked + body + sizeof MARK - 1, message + body, length - body);
    marked[length + sizeof MARK - 1] = 0;
    write_log(marked);
}

namespace {

// A message formatted into a LOG_MESSAGE_SIZE buffer, written as a refusal's
// line (marked when `detect_only` is set) or a plain one.
void write_formatted(int detect_only, const char* format, va_list arguments) {
    if (!log_file_is_open(&activity_log)) return;
    char message[LOG_MESSAGE_SIZE];
    vsnprintf(message, sizeof message, format, arguments);
    write_refusal_log(message, detect_only);
}

}  // namespace

void write_log_format(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    write_formatted(0, format, arguments);
    va_end(arguments);
}

void write_refusal_format(int detect_only, const char* format, ...) {
    count_refusal(format, detect_only);
    va_list arguments;
    va_start(arguments, format);
    write_formatted(detect_only, format, arguments);
    va_end(arguments);
}
