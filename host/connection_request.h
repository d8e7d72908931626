// The request a connection is serving, apart from the connection that
// serves it: the connection (socket, read buffer, deadlines, output channel,
// filter session) lives as long as the client stays; a ServedRequest lives
// from the first bytes of a head to the end of its answer, so that a
// keep-alive connection waiting for its next request holds none.
//
// A request's handler, on the event loop or on a worker thread, touches only
// a RequestWork: the request, the connection's filter session (whose calls
// never overlap), its output channel (which locks) and what the server
// shares. The socket, the timer and the connection's state stay with the
// loop's thread.
#pragma once
#include <boost/beast/http/parser.hpp>
#include <optional>
#include <string>

#include "host/body_pump.h"
#include "host/body_route.h"
#include "host/connection.h"
#include "host/connection_body.h"
#include "host/connection_output.h"
#include "host/exchange.h"
#include "host/metrics.h"
#include "host/static_site.h"
#include "module_host/filter_session.h"
#include "module_host/request_state.h"

struct ServedRequest {
    std::optional<boost::beast::http::request_parser<RequestBody>> parser;  // a new one per head
    RequestState state;  // what the modules and the back ends see
    SiteMapping mapped;  // a GET of the site folder, mapped once when read
    std::string mapped_path;
    BodyRoute route;  // chosen when the request was read
    UpstreamCall upstream_call;  // left by the module calls on the loop
    PendingBody pending_body;  // a body left by the module calls for the pump
    // The request's own method and target while the relay serves another.
    std::string parent_method;
    std::string parent_target;
    RequestOutcome outcome = RequestOutcome::served;
    unsigned status = 0;  // of the response being served
    bool open = false;  // PREPROC_HEADERS ran and END_OF_REQUEST has not
    bool close_after = false;  // the connection ends after the answer
};

struct RequestWork {
    ServedRequest& request;
    FilterSession& filter;
    OutputChannel& output;
    const ServerState& server;
};

// The request's module calls and back end on `exchange` (request_exchange's;
// on the loop its upstream_call is set, and an upstream call is left there
// instead of made). The outcome is taken into the request unless an
// upstream call was left.
void serve_request(const RequestWork& work, Exchange& exchange);
// Takes what became of the exchange into the request.
void take_outcome(const RequestWork& work, const Exchange& exchange);
// The exchange the back ends see for the request.
Exchange request_exchange(const RequestWork& work);
// END_OF_REQUEST, once.
void end_request(const RequestWork& work);
// The whole of a request on a worker thread: its handling, the wait until
// its answer is written (`waits`: else it is only queued) and END_OF_REQUEST.
// With `pumped_body` a site file's body is left in the request's
// pending_body instead, and true returned: the connection pumps it
// (host/body_pump.h), and nothing waits for the client here.
bool serve_on_worker(const RequestWork& work, bool pumped_body, bool waits);
