// One client connection, served from start to end on its own thread:
// keep-alive, request parsing with Beast (header and body limits), the
// filter's PREPROC_HEADERS before anything else, then the extension or the
// back end, END_OF_REQUEST, and END_OF_NET_SESSION when the connection ends.
#pragma once
#include <atomic>
#include <boost/asio/ip/tcp.hpp>

#include "command_line.h"
#include "module_loader.h"
#include "request_execution.h"

struct HostContext {
    const HostOptions* options = nullptr;
    const LoadedModules* modules = nullptr;
    SiteContext site;
    const std::atomic<bool>* stopping = nullptr;
    // Set while most connections are taken: a request head must then come
    // within CROWDED_HEAD_SECONDS.
    const std::atomic<bool>* crowded = nullptr;
};

constexpr int CROWDED_HEAD_SECONDS = 2;

// Serves requests until the connection ends, then shuts the socket down; the
// caller closes it.
void serve_connection(boost::asio::ip::tcp::socket& socket, const HostContext& host);
