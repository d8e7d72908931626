// The server around the connections: the listening socket, one event loop per
// thread (--io-threads), the worker pool (--workers), the limits on
// connections, and the orderly stop on SIGINT or SIGTERM.
#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <memory>
#include <vector>

#include "command_line.h"
#include "connection.h"
#include "module_loader.h"

// Event loops to run: --io-threads, else one per processor.
int event_loop_count(const HostOptions& options);

class Server {
public:
    // `descriptor_room`: connections the descriptor limit leaves room for;
    // beyond it new clients wait in the listen queue instead of being
    // accepted without a descriptor for their file.
    Server(const HostOptions& options, int descriptor_room);
    ~Server();

    // Opens the listening socket; prints why not and returns false.
    bool listen();
    unsigned short port() const;

    // Serves until SIGINT or SIGTERM (which the caller has blocked in every
    // thread), then stops accepting, lets requests in flight finish within
    // --grace seconds (a second signal cuts it short), closes the rest and
    // returns once every connection is gone.
    void run(const LoadedModules& modules, const std::filesystem::path& root);

private:
    void accept_next();
    void tick(EventLoop& loop);
    void update_crowded();

    const HostOptions& options_;
    int connection_room_;  // fewer of --max-connections and the descriptor room
    ServerState state_;
    std::vector<std::unique_ptr<EventLoop>> loops_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    size_t next_loop_ = 0;
};
