// The host's record of one request being served on one connection, as the
// back ends, the response writer and the extension see it: where the answer
// goes, the filter session, the request itself, and what became of it.
#pragma once
#include <string>
#include <string_view>

#include "host/body_route.h"
#include "host/command_line.h"
#include "host/response_sink.h"
#include "module_host/filter_session.h"
#include "module_host/request_state.h"

struct SiteMapping;
struct PendingBody;

// The upstream call of a request served on the event loop: execute_request
// leaves it here instead of making it, and the connection makes it without
// blocking once the request's module calls are done (host/upstream_relay.h).
struct UpstreamCall {
    bool pending = false;
    std::string method;
    std::string target;
    std::string body;
};

// One request on one connection, as the back ends and the extension see it.
struct Exchange {
    ResponseSink& sink;  // the client
    FilterSession& filter;
    RequestState& request;  // the client's request
    const HostOptions& options;
    // Which bodies the filter sees and which leave straight from their
    // file, chosen by the connection when the request was read. Left as it
    // is: every stage may be on and no body leaves from its file.
    BodyRoute route{};
    // A mapping of the URL path `mapped_path` made when the request was read,
    // taken by run_url_map instead of resolving that path again.
    const SiteMapping* mapped = nullptr;
    std::string_view mapped_path{};
    // Set on the event loop: the upstream is called later, from here.
    UpstreamCall* upstream_call = nullptr;
    // Set when a site file's body is to be sent a block at a time as the
    // client takes it, not in one go (host/body_pump.h).
    PendingBody* pending_body = nullptr;
    bool ends_connection = false;  // the connection ends after this request
    bool bytes_sent = false;  // something reached the client
    unsigned status = 0;  // of the status line that went out, 0 before
};
