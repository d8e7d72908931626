// The server around the connections: the listening sockets (plain or TLS, one
// per --listen), one event loop per thread (--io-threads), the worker pool
// (--workers), the limits on connections, the orderly stop on SIGINT or
// SIGTERM, and the hand-over to a new process on SIGHUP (reload.h).
#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <memory>
#include <vector>

#include "host/command_line.h"
#include "host/connection.h"
#include "host/proxy_protocol.h"
#include "host/reload.h"
#include "host/tls_context.h"
#include "module_host/module_loader.h"

// Event loops to run: --io-threads, else one per processor.
int event_loop_count(const HostOptions& options);

class Server {
public:
    // `descriptor_room`: connections the descriptor limit leaves room for;
    // beyond it new clients wait in the listen queue instead of being
    // accepted without a descriptor for their file.
    Server(const HostOptions& options, int descriptor_room);
    ~Server();

    // Reads the certificates and opens the listening sockets, or takes over
    // those a reload handed this process (with the ticket keys); prints why
    // not and returns false.
    bool listen(Handover* handover = nullptr);

    // The listening sockets, one per --listen, and the ticket keys of the
    // https addresses in order: what a reload hands the next process.
    std::vector<int> listening_sockets() const;
    std::string ticket_keys() const;

    struct End {
        bool handed_over = false;  // a new process serves the addresses now
        bool stop_requested = false;  // SIGINT or SIGTERM came
    };

    // Serves until SIGINT or SIGTERM, or until a reload's new process serves
    // (SIGHUP with a `reloader`; in a process started by a reload, SIGHUP
    // goes to the process that started it and SIGUSR2 says that a newer one
    // took over). The caller has blocked these signals in every thread. Then
    // stops accepting, lets requests in flight finish within --grace seconds
    // (a stop signal cuts it short), closes the rest and returns once every
    // connection is gone. On a stop idle connections end at once; on a
    // hand-over they end after their next request or at their time-out.
    // Tells the service manager, or the process that started this one, once
    // it serves.
    End run(const LoadedModules& modules, const std::filesystem::path& root, Reloader* reloader,
            Handover* handover);

private:
    struct Listener {
        const ListenAddress* address = nullptr;
        std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
        std::unique_ptr<TlsContext> tls;  // null: plain HTTP
        unsigned short port = 0;  // as bound
    };

    void accept_next(Listener& listener);
    void start(Listener& listener, EventLoop& loop, boost::asio::ip::tcp::socket socket);
    void start_named(Listener& listener, EventLoop& loop, boost::asio::ip::tcp::socket socket, NamedClient client);
    void reload_certificates();
    void tick(EventLoop& loop);
    void update_crowded();
    void warn_of_ipv6_clients_without_prefix() const;

    const HostOptions& options_;
    int connection_room_;  // fewer of --max-connections and the descriptor room
    ServerState state_;
    std::vector<std::unique_ptr<EventLoop>> loops_;
    std::vector<Listener> listeners_;
    // $trusted_proxy_list, read at start when an address takes the PROXY protocol.
    std::unique_ptr<AddressList> trusted_proxies_;
    size_t next_loop_ = 0;  // used on the first loop's thread only
    ShedReport shed_report_;  // the first loop's thread only
};
