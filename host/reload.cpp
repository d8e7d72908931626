/*
 * Reloads settings by running quillcheck on the modules folder, then re-executing this same binary
 * with the kept listening sockets, the metrics listener and a pipe holding the ticket keys, all
 * named in one environment variable. The new process parses that variable with read_handover and,
 * once it serves, writes one byte to a ready pipe through announce_serving. replace waits for that
 * byte before sending SIGUSR2 to the process that served before. keep fills the descriptors that
 * start_process hands on, so it comes before the first replace. supervise then loops reaping
 * children, turning SIGHUP into replace and SIGINT or SIGTERM into a stop, sharing serving_ and
 * finishing_ with replace and reap.
 */
#include "host/reload.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "host/service_notify.h"

// The process's environment: passed whole to each quillcheck, and filtered for each new quillhost.
extern char** environ;

namespace {

// Carries the handed-on descriptor numbers from start_process to read_handover in the new process,
// which removes it once read.
constexpr char HANDOVER_VARIABLE[] = "QUILLHOST_HANDOVER";

// How long a new process may take to load the modules and serve, and
// quillcheck to check the folder.
constexpr auto READY_WAIT = std::chrono::seconds(30);
constexpr auto CHECK_WAIT = std::chrono::seconds(20);

using Clock = std::chrono::steady_clock;

// While SIGINT and SIGTERM are blocked, a stop signal only shows as pending; checking without
// taking it leaves it for supervise's sigtimedwait.
bool stop_signal_pending() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

// "exited with status 2", "killed by signal 11".
std::string describe_status(int status) {
    // The longest text, a 19-character prefix plus an int of up to 11 characters, fits in 64
    // bytes.
    char text[64];
    if (WIFEXITED(status))
        std::snprintf(text, sizeof text, "exited with status %d", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        std::snprintf(text, sizeof text, "killed by signal %d", WTERMSIG(status));
    else
        std::snprintf(text, sizeof text, "ended (%d)", status);
    return text;
}

// Waits for `pid` up to `wait`, then kills it; returns its wait status.
int wait_for(pid_t pid, Clock::duration wait) {
    // Polls with WNOHANG every 10 ms rather than blocking, so the deadline can be checked; past
    // it, SIGKILL is sent and a blocking wait, retried on EINTR, collects the child.
    auto deadline = Clock::now() + wait;
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        // A waitpid error other than EINTR returns the status as it stands, which is 0 unless an
        // earlier call filled it.
        if (done < 0 && errno != EINTR) return status;
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return status;
        }
        ::usleep(10 * 1000);
    }
}

// Accepts only a whole decimal number of at least 3: empty text, trailing text, overflow and 0 to
// 2 fail, leaving fd untouched. "7" gives 7, while "7x", "-1" and "2" give false.
bool parse_descriptor(std::string_view text, int& fd) {
    int value = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 3) return false;
    fd = value;
    return true;
}

// Checks in order that the socket listens, is a stream socket and is IPv4 or IPv6; a descriptor
// that is not a socket fails the first getsockopt.
bool is_listening_tcp(int fd) {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) != 0 || value != 1) return false;
    // The length is reset before each call because getsockopt writes back the size it used.
    length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != SOCK_STREAM) return false;
    length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &length) != 0) return false;
    return value == AF_INET || value == AF_INET6;
}

// quillcheck beside quillhost (an installed pair), or in the tools folder of
// the build tree quillhost was built in.
std::string find_check_program() {
    // /proc/self/exe resolves to the running binary, so a symlink to quillhost still finds
    // quillcheck beside the real file; on failure no program is found and check_settings lets
    // reloads go unchecked.
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return "";
    std::filesystem::path folder = self.parent_path();
    for (const std::filesystem::path& candidate :
         {folder / "quillcheck", folder.parent_path() / "tools" / "quillcheck"}) {
        // Only an executable candidate counts, and the installed place is tried before the build
        // tree.
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return "";
}

// Every descriptor from 3 up is closed by the exec, except those handed on
// (async-signal-safe: runs between fork and exec).
void keep_only(const int* keep, size_t count) {
    // CLOSE_RANGE_CLOEXEC marks every descriptor from 3 up close-on-exec without closing it; where
    // that call fails, each descriptor below the soft RLIMIT_NOFILE (65536 when unlimited or
    // unreadable) is marked one by one.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        rlimit limit{};
        long top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                       ? static_cast<long>(limit.rlim_cur)
                       : 65536;
        for (long fd = 3; fd < top; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    // Clearing the flag afterwards, on the kept ones only, lets just them (with 0 to 2) survive
    // execve; done in the other order, the marking would close them too.
    for (size_t i = 0; i < count; ++i) ::fcntl(keep[i], F_SETFD, 0);
}

}  // namespace

// Without the variable this is a first process and nothing is read. Otherwise the text is split on
// ';' into name=value parts, and an unknown name or bad number stops the loop. Worked:
// "listeners=3,4;metrics=-1;tickets=6;ready=7" with listen_count 2 and no --metrics passes the
// counts, and then 3 and 4 must be listening TCP sockets.
bool read_handover(Handover& handover, size_t listen_count, bool metrics) {
    const char* value = std::getenv(HANDOVER_VARIABLE);
    if (!value) return true;
    // Copied before unsetenv, which can invalidate the string getenv returned.
    std::string text = value;
    ::unsetenv(HANDOVER_VARIABLE);
    // listeners=3,4;metrics=5;tickets=6;ready=7 (metrics=-1 without one)
    bool sound = true;
    size_t start = 0;
    // Because start may equal the size, a trailing ';' yields an empty part, which has no name and
    // is refused; so is an empty value of the variable.
    while (sound && start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        std::string_view part(text.data() + start, end - start);
        size_t equals = part.find('=');
        std::string_view name = part.substr(0, equals), list = equals == std::string_view::npos ? "" : part.substr(equals + 1);
        if (name == "listeners") {
            size_t from = 0;
            while (sound && from <= list.size()) {
                // find gives npos after the last comma; min maps it to the list's end so the last
                // number is still read.
                size_t comma = std::min(list.find(',', from), list.size());
                int fd = -1;
                sound = parse_descriptor(list.substr(from, comma - from), fd);
                // A number that fails is pushed too, but sound is then false and the handover is
                // refused; a repeated listeners part appends, so the count check below refuses it.
                handover.listeners.push_back(fd);
                from = comma + 1;
            }
        } else if (name == "metrics") {
            sound = list == "-1" || parse_descriptor(list, handover.metrics);
        } else if (name == "tickets") {
            sound = parse_descriptor(list, handover.tickets);
        } else if (name == "ready") {
            sound = parse_descriptor(list, handover.ready);
        } else {
            sound = false;
        }
        start = end + 1;
    }
    // Parsing accepts any subset of parts; this checks the whole: one listener per --listen,
    // tickets and ready present, and a metrics descriptor exactly when --metrics was given.
    sound = sound && handover.listeners.size() == listen_count && handover.ready >= 0 && handover.tickets >= 0 &&
            (handover.metrics >= 0) == metrics;
    for (int fd : handover.listeners) sound = sound && is_listening_tcp(fd);
    if (sound && handover.metrics >= 0) sound = is_listening_tcp(handover.metrics);
    if (!sound) {
        std::fprintf(stderr, "quillhost: %s does not fit the command line: %s\n", HANDOVER_VARIABLE, text.c_str());
        return false;
    }
    // Not handed on to anything this process starts.
    for (int fd : handover.listeners) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    for (int fd : {handover.metrics, handover.tickets, handover.ready})
        if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    handover.parent = ::getppid();
    handover.present = true;
    return true;
}

// The byte is what replace in the starting process polls for. If the write fails it is only
// reported; the close then gives the starter end of file, and it counts the reload as failed.
// Setting ready to -1 makes a second call do nothing.
void announce_serving(Handover& handover) {
    if (handover.ready < 0) return;
    const char byte = 'S';
    if (::write(handover.ready, &byte, 1) != 1) std::perror("quillhost: telling the process that started this one");
    ::close(handover.ready);
    handover.ready = -1;
}

// quillcheck is looked up once, when the Reloader is made.
Reloader::Reloader(char** argv, std::string modules_dir)
    : argv_(argv), modules_dir_(std::move(modules_dir)), check_program_(find_check_program()) {}

// Closes only the copies made by keep; the caller's descriptors stay open.
Reloader::~Reloader() {
    for (int fd : listeners_) ::close(fd);
    if (metrics_ >= 0) ::close(metrics_);
}

// F_DUPFD_CLOEXEC gives each copy the lowest free number of at least 3, marked close-on-exec so
// quillcheck never gets it; keep_only clears the flag on them only in a child about to exec
// quillhost.
void Reloader::keep(const std::vector<int>& listeners, int metrics, std::string ticket_keys) {
    for (int fd : listeners) listeners_.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (metrics >= 0) metrics_ = ::fcntl(metrics, F_DUPFD_CLOEXEC, 3);
    ticket_keys_ = std::move(ticket_keys);
}

// A missing quillcheck counts as passing, after a warning, so reloads still work without it.
bool Reloader::check_settings() {
    if (check_program_.empty()) {
        std::fprintf(stderr, "quillhost: no quillcheck beside quillhost: %s is not checked before the reload\n",
                     modules_dir_.c_str());
        return true;
    }
    // Its report goes where this process writes its own.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    std::string quiet = "--quiet";
    // posix_spawn takes non-const char pointers, hence data() on owned strings rather than
    // literals.
    char* arguments[] = {check_program_.data(), quiet.data(), modules_dir_.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns an error number rather than setting errno, so strerror takes failed.
    int failed = ::posix_spawn(&pid, check_program_.c_str(), &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        std::fprintf(stderr, "quillhost: reload failed: cannot run %s: %s; the settings in force stay\n",
                     check_program_.c_str(), std::strerror(failed));
        return false;
    }
    // A check that outlasts CHECK_WAIT is killed, and its signal is reported below.
    int status = wait_for(pid, CHECK_WAIT);
    // 0 clean, 1 warnings; 2 errors: the modules would not start as intended.
    if (WIFEXITED(status) && WEXITSTATUS(status) < 2) return true;
    std::fprintf(stderr,
                 "quillhost: reload failed: %s %s %s; keeping the certificate in use and the settings in force\n",
                 check_program_.c_str(), modules_dir_.c_str(),
                 WIFEXITED(status) && WEXITSTATUS(status) == 2 ? "found an error (above)" : describe_status(status).c_str());
    return false;
}

// Returns the child's PID and the read end of its ready pipe, or -1 with every descriptor it made
// closed. Both pipes are O_CLOEXEC, so their child ends reach the new process only through
// keep_only.
pid_t Reloader::start_process(int& ready_read) {
    int ready[2];
    int tickets[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
    if (::pipe2(tickets, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return -1;
    }
    // A few hundred bytes: the pipe holds them before anyone reads.
    bool written = ::write(tickets[1], ticket_keys_.data(), ticket_keys_.size()) ==
                   static_cast<ssize_t>(ticket_keys_.size());
    ::close(tickets[1]);

    // Worked: listeners_ {5,6}, no metrics and pipe ends 9 and 11 give
    // "listeners=5,6;metrics=-1;tickets=9;ready=11"; fork and exec keep descriptor numbers, so
    // they hold in the child.
    std::string handover = std::string(HANDOVER_VARIABLE) + "=listeners=";
    std::vector<int> keep = listeners_;
    for (size_t i = 0; i < listeners_.size(); ++i)
        handover += (i ? "," : "") + std::to_string(listeners_[i]);
    handover += ";metrics=" + std::to_string(metrics_) + ";tickets=" + std::to_string(tickets[0]) +
                ";ready=" + std::to_string(ready[1]);
    if (metrics_ >= 0) keep.push_back(metrics_);
    keep.push_back(tickets[0]);
    keep.push_back(ready[1]);
    std::vector<char*> environment;
    // An inherited QUILLHOST_HANDOVER is dropped by matching the name followed by '=', so a
    // variable whose name merely starts the same is kept.
    size_t prefix = std::strlen(HANDOVER_VARIABLE);
    for (char** variable = environ; *variable; ++variable)
        if (std::strncmp(*variable, HANDOVER_VARIABLE, prefix) != 0 || (*variable)[prefix] != '=')
            environment.push_back(*variable);
    environment.push_back(handover.data());
    environment.push_back(nullptr);

    // Taken before fork so the child can tell whether its parent died in between: PR_SET_PDEATHSIG
    // only covers a death after it is set.
    pid_t parent = ::getpid();
    // A failed key write skips the fork and ends as a failed start.
    pid_t pid = written ? ::fork() : -1;
    if (pid == 0) {
        // Only async-signal-safe calls until the exec. The signal mask
        // (stop signals blocked) is kept; the new process blocks the same.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(1);
        // keep and environment were built before fork because allocation is not async-signal-safe
        // in the child.
        keep_only(keep.data(), keep.size());
        ::execve("/proc/self/exe", argv_, environment.data());
        ::_exit(127);
    }
    ::close(tickets[0]);
    ::close(ready[1]);
    // The child's pipe ends were closed above in both cases, so once the child exits, the ready
    // pipe reads end of file, which replace takes as failure.
    if (pid < 0) {
        std::perror("quillhost: reload failed: cannot start a new process");
        ::close(ready[0]);
        return -1;
    }
    ready_read = ready[0];
    return pid;
}

// The old process gets SIGUSR2 only after the new one has written its ready byte, so it keeps
// serving until then.
bool Reloader::replace() {
    std::fprintf(stderr, "quillhost: reloading %s\n", modules_dir_.c_str());
    std::fflush(stderr);
    notify_service_reloading();
    bool serving = false;
    if (check_settings()) {
        int ready = -1;
        pid_t pid = start_process(ready);
        if (pid > 0) {
            auto deadline = Clock::now() + READY_WAIT;
            bool ended = false;
            // Polls in 50 ms slices so that a pending stop signal, READY_WAIT running out or the
            // child's exit each end the wait within one slice.
            while (!serving && !ended && Clock::now() < deadline && !stop_signal_pending()) {
                pollfd wait{ready, POLLIN, 0};
                if (::poll(&wait, 1, 50) <= 0) continue;
                char byte = 0;
                ssize_t got = ::read(ready, &byte, 1);
                // Zero bytes is end of file; a read error other than EINTR also ends the wait,
                // while EINTR is retried.
                if (got == 1) serving = true;
                else if (got == 0 || errno != EINTR) ended = true;  // it exited first
            }
            ::close(ready);
            if (serving) {
                // serving_ is 0 until a reload has succeeded, so the first reload signals no one
                // here.
                if (serving_ > 0) {
                    ::kill(serving_, SIGUSR2);
                    finishing_.push_back(serving_);
                }
                serving_ = pid;
                std::fprintf(stderr,
                             "quillhost: reloaded: process %d serves now, with system.ini, its lists and the "
                             "certificates read again\n",
                             static_cast<int>(pid));
            } else {
                // A child that already ended is only reaped; one still running gets SIGTERM, then
                // SIGKILL through wait_for after 5 s.
                if (!ended) ::kill(pid, SIGTERM);
                int status = wait_for(pid, std::chrono::seconds(5));
                std::fprintf(stderr,
                             "quillhost: reload failed: the new process %s before it served; keeping the certificate "
                             "in use and the settings in force\n",
                             describe_status(status).c_str());
            }
        }
    }
    std::fflush(stderr);
    // READY=1 is sent whatever the outcome; only STATUS differs.
    notify_service(serving ? "READY=1\nSTATUS=reloaded" : "READY=1\nSTATUS=reload failed, the settings in force stay");
    return serving;
}

// Collects every ended child without blocking: the serving one's status goes to supervise, and any
// other is taken out of finishing_, where a PID not found changes nothing.
void Reloader::reap(bool& serving_ended, int& serving_status) {
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid == serving_) {
            serving_ = 0;
            serving_ended = true;
            serving_status = status;
        } else {
            finishing_.erase(std::remove(finishing_.begin(), finishing_.end(), pid), finishing_.end());
        }
    }
}

// Takes SIGINT, SIGTERM and SIGHUP synchronously with sigtimedwait, which only sees them while
// they are blocked in this thread.
int Reloader::supervise(bool stop_now) {
    sigset_t awaited;
    sigemptyset(&awaited);
    sigaddset(&awaited, SIGINT);
    sigaddset(&awaited, SIGTERM);
    sigaddset(&awaited, SIGHUP);
    bool stopping = false;
    // The first stop sends SIGTERM to the serving process only, so finishing ones keep their grace
    // period; a later stop also signals each finishing one.
    auto stop = [&] {
        if (!stopping) {
            if (serving_ > 0) ::kill(serving_, SIGTERM);
        } else {
            // A second stop signal cuts every grace period short.
            if (serving_ > 0) ::kill(serving_, SIGTERM);
            for (pid_t pid : finishing_) ::kill(pid, SIGTERM);
        }
        stopping = true;
    };
    if (stop_now) stop();
    bool serving_ended = false;
    int serving_status = 0;
    // 100 ms slices: children are reaped at least this often even when no signal comes.
    timespec slice{0, 100 * 1000 * 1000};
    for (;;) {
        reap(serving_ended, serving_status);
        // A serving process that ends on its own starts the stop: no SIGHUP reloads after that,
        // and the loop runs until the finishing ones end too.
        if (serving_ended && !stopping) {
            std::fprintf(stderr, "quillhost: the serving process %s\n", describe_status(serving_status).c_str());
            std::fflush(stderr);
            stopping = true;
        }
        // Ends only when no started process remains; with stop_now and nothing serving, that is at
        // once.
        if (serving_ == 0 && finishing_.empty()) break;
        int signal_number = ::sigtimedwait(&awaited, nullptr, &slice);
        // A SIGHUP while stopping is taken from the queue and dropped.
        if (signal_number == SIGHUP && !stopping) replace();
        else if (signal_number == SIGINT || signal_number == SIGTERM) stop();
    }
    std::fprintf(stderr, "quillhost: stopped\n");
    // Worked: exit 3 returns 3, and death by signal 15 returns 143; if no serving process ended
    // while supervised, serving_status stays 0 and 0 is returned.
    if (WIFEXITED(serving_status)) return WEXITSTATUS(serving_status);
    return WIFSIGNALED(serving_status) ? 128 + WTERMSIG(serving_status) : 1;
}
