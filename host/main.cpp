// quillhost: plays the web server for Quillgate and Quillpost on Linux.
// Connections are served by a few event loops (see server.h); SIGINT and
// SIGTERM stop accepting, let requests in flight finish, then unload the
// modules so their stop runs. SIGHUP hands the addresses to a new process
// that reads every setting afresh (reload.h).
#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "host/access_log.h"
#include "host/command_line.h"
#include "host/metrics.h"
#include "host/metrics_endpoint.h"
#include "host/reload.h"
#include "host/revalidation.h"
#include "host/server.h"
#include "host/service_notify.h"
#include "module_host/module_loader.h"

namespace {

// Stop signals, SIGHUP (reload) and SIGUSR2 (a newer process took over) are
// taken by the main thread with sigwait, so every thread started later must
// have them blocked.
void block_stop_signals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    sigaddset(&stop_signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// Descriptors kept for the rest: standard streams, the listening socket, the
// modules' configuration and log files, the loader's; and each event loop's
// own (its epoll, wake-up and timer descriptors).
constexpr int DESCRIPTORS_RESERVED = 32;
constexpr int DESCRIPTORS_PER_LOOP = 3;

// Thousands of connections need more descriptors than the usual soft limit.
// Each connection holds its socket; a file to send or an upstream socket is
// held only while a request is being handled, which happens on at most one
// thread per event loop and per worker at a time. Returns how many
// connections the limit leaves room for; where even the hard limit is too low
// for --max-connections, fewer are accepted at once: a connection accepted
// without the descriptors it needs would fail to open its file or reach the
// upstream.
int descriptor_room(const HostOptions& options) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return options.max_connections;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return options.max_connections;
    int loops = event_loop_count(options);
    long long reserved = DESCRIPTORS_RESERVED + (DESCRIPTORS_PER_LOOP + 1) * loops + options.workers;
    long long room = static_cast<long long>(limit.rlim_cur) - reserved;
    if (room < 1) room = 1;
    if (room >= options.max_connections) return options.max_connections;
    std::fprintf(stderr, "quillhost: the descriptor limit %llu allows %lld connections at once\n",
                 static_cast<unsigned long long>(limit.rlim_cur), room);
    return static_cast<int>(room);
}

// The filter's counts, when the loaded Quillgate.so gives them (see
// platform/filter_counts.h); a module without them serves all the same.
QuillgateCountsFn filter_counts_of(const LoadedModules& modules) {
    if (!modules.filter_handle) return nullptr;
    return reinterpret_cast<QuillgateCountsFn>(dlsym(modules.filter_handle, QUILLGATE_COUNTS_EXPORT));
}

}  // namespace

int main(int argc, char** argv) {
    HostOptions options;
    int parsed = parse_command_line(argc, argv, options);
    if (parsed != 0) return parsed > 0 ? 0 : 2;

    std::error_code fs_error;
    std::filesystem::path root = std::filesystem::canonical(options.root, fs_error);
    if (fs_error || !std::filesystem::is_directory(root, fs_error)) {
        std::fprintf(stderr, "quillhost: site folder %s does not exist\n", options.root.c_str());
        return 2;
    }
    if (!site_keeps_out_modules(options.root, options.modules_dir)) return 2;
    block_stop_signals();
    keep_notify_socket_private();
    if (!options.access_log.empty() &&
        !access_log_start(options.access_log,
                          options.access_log_format == "json" ? AccessLogFormat::json : AccessLogFormat::combined,
                          options.modules_dir))
        return 2;
    Handover handover;
    if (!read_handover(handover, options.listens.size(), !options.metrics_host.empty())) return 2;

    Server server(options, descriptor_room(options));
    if (!server.listen(&handover)) return 1;

    auto loading = std::chrono::steady_clock::now();
    LoadedModules modules;
    if (!load_modules(options.modules_dir, modules, !options.without_extension)) return 1;
    note_filter_load(options.modules_dir);
    metrics_watch_filter(filter_counts_of(modules));
    metrics_module_load_time(std::chrono::duration<double>(std::chrono::steady_clock::now() - loading).count());

    MetricsServer metrics;
    if (!options.metrics_host.empty() &&
        !metrics.start(options.metrics_host, options.metrics_port, handover.metrics))
        return 1;

    // The first process reloads; one started by a reload asks it to.
    Reloader reloader(argv, options.modules_dir);
    if (!handover.present) reloader.keep(server.listening_sockets(), metrics.listener(), server.ticket_keys());
    Server::End end = server.run(modules, root, handover.present ? nullptr : &reloader, &handover);
    metrics.stop();
    access_log_stop();
    metrics_watch_filter(nullptr);
    unload_modules(modules);
    if (end.handed_over && !handover.present) return reloader.supervise(end.stop_requested);
    std::fprintf(stderr, end.handed_over ? "quillhost: finished, handed over\n" : "quillhost: stopped\n");
    return 0;
}
