// The access log of --access-log FILE: one line per response (access_line.h),
// off unless the option is given.
//
// A connection's thread only formats its line and appends it to a buffer in
// memory under a short lock; one writer thread of the log's own writes what
// the buffer holds to the file, at least every ACCESS_LOG_FLUSH_MS and as soon
// as ACCESS_LOG_FLUSH_BYTES wait, so no event loop waits for the disk. While
// the file cannot keep up, at most ACCESS_LOG_HELD_BYTES wait; lines past
// that are dropped, and counted on standard error.
//
// The file is opened for appending and each write holds whole lines, so
// several processes (--reuse-port, the two of a reload) may write the same
// file without tearing lines. Before each write the writer looks at which
// file the name stands for, as the modules do for their logs: when a
// rotation moved the file away and created it anew, lines go to the new
// file. While the name stands for no file they go on to the moved one; when
// it still stands for none ACCESS_LOG_CREATE_MS later (a rotation without
// `create`, or the file deleted), the file is created by its name.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/beast/http/message.hpp>

#include "host/access_line.h"
#include "module_host/request_state.h"

constexpr int ACCESS_LOG_FLUSH_MS = 500;
constexpr size_t ACCESS_LOG_FLUSH_BYTES = 64 * 1024;
constexpr size_t ACCESS_LOG_HELD_BYTES = 16 * 1024 * 1024;
constexpr int ACCESS_LOG_CREATE_MS = 2000;

class AccessLog {
public:
    AccessLog() = default;
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;
    ~AccessLog();  // close()

    // Opens `path` for appending (created 0640 when absent) and starts the
    // writer. Returns false, with the reason in `error`, when it cannot.
    bool open(const std::string& path, AccessLogFormat format, std::string& error);
    // Writes what is held and stops the writer; lines added later are dropped.
    void close();

    AccessLogFormat format() const { return format_; }
    // Appends a line (or several whole ones) to what waits; any thread.
    void add(std::string_view lines);

private:
    void run();
    bool write_all(const std::string& lines);
    void follow_rotation();

    AccessLogFormat format_ = AccessLogFormat::combined;
    std::string path_;
    // Under lock_: what waits for the writer, and its state.
    std::mutex lock_;
    std::condition_variable wake_;
    std::string held_;
    bool stopping_ = false;
    unsigned long long dropped_ = 0;  // lines dropped since the last report
    std::thread writer_;
    // The writer's own: the file open, which one it is, and since when its
    // name has stood for no file.
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool torn_ = false;  // the last write ended inside a line
    std::chrono::steady_clock::time_point name_missing_since_{};
};

// ---- the server's access log ----------------------------------------------

// Opens --access-log (when given) with the trusted peers of the modules
// folder's system.ini, for the client as the filter counts it. Prints why
// not and returns false.
bool access_log_start(const std::string& path, AccessLogFormat format, const std::string& modules_dir);
// Writes what is held and closes the log.
void access_log_stop();
// Whether responses are logged at all: read without a lock.
bool access_log_on();

// What a connection knows when a request is over. `head`: the request as it
// was read (its request line and fields, or what of them could be read; null
// when nothing was); `peer`: REMOTE_ADDR as the modules were given it.
struct AccessEntry {
    std::string_view peer;
    const boost::beast::http::request_header<>* head = nullptr;
    unsigned status = 0;
    RequestOutcome outcome = RequestOutcome::served;
    unsigned long long bytes = 0;
    std::chrono::steady_clock::time_point start;  // the request's head came in
};

// Writes the entry's line to the server's access log, when it has one.
void access_log_write(const AccessEntry& entry);
