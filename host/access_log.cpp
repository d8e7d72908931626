/*
 * Buffers formatted access lines in memory and writes them to one file from a writer thread per
 * AccessLog. Connection threads call add, which appends to held_ under lock_ and wakes the writer
 * only when a batch starts or crosses the flush size. run swaps held_ out, reports drops, checks
 * for rotation and writes the batch with the lock released. close sets stopping_ so that later add
 * calls drop their lines, then waits for run to drain. The server-wide log is driven by
 * access_log_start, access_log_write and access_log_stop, with log_on gating writes.
 */
#include "host/access_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "filter/filter_config.h"
#include "host/filter_settings.h"

using Clock = std::chrono::steady_clock;

namespace {

// O_APPEND puts each write at the file's current end even when other processes append to the same
// file.
int open_for_appending(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
}

}  // namespace

AccessLog::~AccessLog() { close(); }

bool AccessLog::open(const std::string& path, AccessLogFormat format, std::string& error) {
    int fd = open_for_appending(path);
    struct stat info {};
    // fstat on the opened descriptor, not stat on the name, so the device and inode kept are those
    // of the file actually open; follow_rotation compares the name against them.
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = fd < 0 ? std::strerror(errno) : "not a regular file";
        if (fd >= 0) ::close(fd);
        return false;
    }
    path_ = path;
    format_ = format;
    fd_ = fd;
    device_ = info.st_dev;
    inode_ = info.st_ino;
    stopping_ = false;
    // The writer starts only after every field it reads has been set.
    writer_ = std::thread([this] { run(); });
    return true;
}

void AccessLog::close() {
    // With no writer running there is nothing to drain, so a second close, or the destructor after
    // close, does nothing.
    if (!writer_.joinable()) return;
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_one();
    // join returns only after run has written what was held, so the descriptor is closed after the
    // last batch.
    writer_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void AccessLog::add(std::string_view lines) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // A call that does not fit is dropped whole and counted by its line feeds: with held_ 10
        // bytes short of the limit, a 20-byte single line adds 1 to dropped_.
        if (stopping_ || held_.size() + lines.size() > ACCESS_LOG_HELD_BYTES) {
            dropped_ += static_cast<unsigned long long>(std::count(lines.begin(), lines.end(), '\n'));
            return;
        }
        // The writer sleeps while nothing waits: the first line of a batch
        // starts its clock, a full batch ends it.
        wake = held_.empty() || (held_.size() < ACCESS_LOG_FLUSH_BYTES &&
                                 held_.size() + lines.size() >= ACCESS_LOG_FLUSH_BYTES);
        held_.append(lines);
    }
    if (wake) wake_.notify_one();
}

void AccessLog::run() {
    std::string batch;
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        // The first wait has no timeout and ends once anything is held; the second then gives the
        // batch up to ACCESS_LOG_FLUSH_MS to fill, so a lone line is written about 500 ms after it
        // came.
        wake_.wait(hold, [&] { return stopping_ || !held_.empty(); });
        wake_.wait_for(hold, std::chrono::milliseconds(ACCESS_LOG_FLUSH_MS),
                       [&] { return stopping_ || held_.size() >= ACCESS_LOG_FLUSH_BYTES; });
        batch.clear();
        // Swapping keeps both buffers' capacity: the cleared batch storage becomes the new held_.
        batch.swap(held_);  // the connections go on filling the other buffer
        unsigned long long dropped = std::exchange(dropped_, 0);
        // stopping_ is read under the lock; lines added while this batch is written are taken by
        // the next pass before run returns.
        bool stop = stopping_;
        hold.unlock();
        // Reporting and writing run with the lock released, so add never waits on the disk.
        if (dropped)
            std::fprintf(stderr, "quillhost: access log %s: %llu lines dropped, the file did not take them\n",
                         path_.c_str(), dropped);
        if (!batch.empty()) {
            follow_rotation();
            write_all(batch);
        }
        hold.lock();
        if (stop && held_.empty()) return;
    }
}

// One write call for the whole batch (whole lines, O_APPEND), so lines of
// other processes never land inside one of these. A failed write loses its
// lines, never the server's time: the next batch is tried afresh, starting
// on a line of its own.
bool AccessLog::write_all(const std::string& lines) {
    // The previous batch ended inside a line; a line feed first puts this batch on a line of its
    // own. If that fails the whole batch is lost and torn_ stays set.
    if (torn_) {
        if (::write(fd_, "\n", 1) != 1) return false;
        torn_ = false;
    }
    size_t done = 0;
    while (done < lines.size()) {
        ssize_t n = ::write(fd_, lines.data() + done, lines.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write counts as failure rather than being retried, so the loop cannot spin.
        if (n <= 0) {
            // torn_ is set only when part of the batch reached the file.
            torn_ = done != 0;
            std::fprintf(stderr, "quillhost: access log %s: %s; lines lost\n", path_.c_str(),
                         n < 0 ? std::strerror(errno) : "nothing written");
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void AccessLog::follow_rotation() {
    struct stat named {};
    // The name exists: the missing-name clock restarts, and when it is still the open file nothing
    // changes.
    if (::stat(path_.c_str(), &named) == 0) {
        name_missing_since_ = Clock::time_point();
        if (named.st_dev == device_ && named.st_ino == inode_) return;
    } else {
        // Errors other than a missing name, such as no permission, keep the open file in use.
        if (errno != ENOENT) return;
        // Between a rotation's move and its creation of the new file, lines
        // go on to the moved one.
        auto now = Clock::now();
        if (name_missing_since_ == Clock::time_point()) name_missing_since_ = now;
        // Example: the name is first found missing at time t; batches go to the moved file until t
        // plus 2000 ms, then the file is created by its name.
        if (now - name_missing_since_ < std::chrono::milliseconds(ACCESS_LOG_CREATE_MS)) return;
    }
    int fd = open_for_appending(path_);
    struct stat info {};
    // When the name cannot be opened, the old descriptor stays and lines keep going to it.
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        if (fd >= 0) ::close(fd);
        return;  // lines go on to the file open
    }
    ::close(fd_);
    fd_ = fd;
    device_ = info.st_dev;
    inode_ = info.st_ino;
    // The new file starts with no torn line, so no line feed is written first.
    torn_ = false;
    name_missing_since_ = Clock::time_point();
}

// ---- the server's access log ----------------------------------------------

namespace {

std::atomic<bool> log_on{false};
AccessLog server_log;
AddressList trusted_peers{};  // set before log_on, read-only after

// Seconds east of UTC of the local time at `when`; worked out once a second
// per thread (localtime_r takes the time zone's lock).
long utc_offset_at(std::time_t when) {
    // Cached per thread, keyed on the second, so localtime_r runs at most once a second per
    // thread.
    thread_local std::time_t known_second = -1;
    thread_local long known_offset = 0;
    if (when != known_second) {
        std::tm parts{};
        localtime_r(&when, &parts);
        known_offset = parts.tm_gmtoff;
        known_second = when;
    }
    return known_offset;
}

// All fields of `name` joined with ", ", as the filter's GetHeader gives them.
void join_field(std::optional<std::string>& joined, std::string_view value) {
    if (joined) {
        joined->append(", ");
        joined->append(value);
    } else {
        joined.emplace(value);
    }
}

}  // namespace

bool access_log_start(const std::string& path, AccessLogFormat format, const std::string& modules_dir) {
    std::string error;
    if (!server_log.open(path, format, error)) {
        std::fprintf(stderr, "quillhost: cannot open the access log %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    // trusted_peers is set before the release store of log_on, so a writer that sees log_on
    // through its acquire load also sees the list. Unreadable settings leave it empty and the peer
    // is logged as given.
    if (std::unique_ptr<FilterConfig> config = read_filter_settings(modules_dir))
        trusted_peers = config->trusted_proxy_list;
    log_on.store(true, std::memory_order_release);
    return true;
}

void access_log_stop() {
    // log_on is cleared first so that new requests stop formatting lines before close drains the
    // buffer.
    log_on.store(false, std::memory_order_release);
    server_log.close();
}

bool access_log_on() { return log_on.load(std::memory_order_relaxed); }

void access_log_write(const AccessEntry& entry) {
    if (!log_on.load(std::memory_order_acquire)) return;
    AccessRecord record;
    std::string protocol;
    std::optional<std::string> x_forwarded_for;
    std::optional<std::string> forwarded;
    // Without a head the method stays empty, which the combined line writes as "-".
    if (entry.head) {
        const auto& head = *entry.head;
        record.method = std::string_view(head.method_string().data(), head.method_string().size());
        record.target = std::string_view(head.target().data(), head.target().size());
        // The version is kept as major times ten plus minor: 11 becomes "HTTP/1.1".
        protocol = "HTTP/" + std::to_string(head.version() / 10) + "." + std::to_string(head.version() % 10);
        record.protocol = protocol;
        for (const auto& field : head) {
            std::string_view name(field.name_string().data(), field.name_string().size());
            std::string_view value(field.value().data(), field.value().size());
            // The first non-empty Referer and User-Agent are kept; forwarding fields are gathered
            // only when trusted peers exist, since counted_client otherwise returns the peer at
            // once.
            if (record.referer.empty() && iequals(name, "Referer"))
                record.referer = value;
            else if (record.user_agent.empty() && iequals(name, "User-Agent"))
                record.user_agent = value;
            else if (trusted_peers.count && iequals(name, "X-Forwarded-For"))
                join_field(x_forwarded_for, value);
            else if (trusted_peers.count && iequals(name, "Forwarded"))
                join_field(forwarded, value);
        }
    }
    // record.client views this string, so it must live until the line is formatted.
    std::string client = counted_client(trusted_peers, entry.peer, x_forwarded_for, forwarded);
    record.client = client;
    record.status = entry.status;
    record.bytes = entry.bytes;
    record.outcome = entry.outcome;
    record.when = std::time(nullptr);
    record.utc_offset = utc_offset_at(record.when);
    // Duration from the steady clock, unaffected by wall clock changes; the logged time comes from
    // the wall clock.
    record.seconds = std::chrono::duration<double>(Clock::now() - entry.start).count();
    // Reused per thread to keep its capacity; add copies the bytes into held_.
    thread_local std::string line;
    line.clear();
    append_access_line(line, record, server_log.format());
    server_log.add(line);
}
