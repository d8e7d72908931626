/*
 * Serves one request through an Exchange built from it: request_exchange sets the exchange up,
 * serve_request runs the extension when the modules have one and execute_request otherwise, and
 * take_outcome copies status and close_after back. serve_on_worker runs all of it on a worker
 * thread, and end_request calls notify_end_of_request only while the request is open.
 */
#include "host/connection_request.h"

#include "host/extension_call.h"
#include "host/request_execution.h"

Exchange request_exchange(const RequestWork& work) {
    ServedRequest& request = work.request;
    Exchange exchange{work.output, work.filter, request.state, *work.server.options};
    exchange.ends_connection = request.close_after;
    exchange.route = request.route;
    // mapped points into the request itself; an empty mapped_path means nothing was mapped when it
    // was read.
    if (!request.mapped_path.empty()) {
        exchange.mapped = &request.mapped;
        exchange.mapped_path = request.mapped_path;
    }
    return exchange;
}

void take_outcome(const RequestWork& work, const Exchange& exchange) {
    const ServerState& server = work.server;
    // On a hand-over the head already sent promised to keep the connection:
    // the next request is answered, and closes it.
    work.request.close_after =
        exchange.ends_connection || (server.stopping.load() && !server.handing_over.load());
    work.request.status = exchange.status;
    // Status 0 means no status line went out, so the request counts as ended, not served.
    if (!work.request.status) work.request.outcome = RequestOutcome::ended;
}

void serve_request(const RequestWork& work, Exchange& exchange) {
    const ServerState& server = work.server;
    RequestState& state = work.request.state;
    if (server.modules->has_extension())
        run_extension(exchange, server.site);
    else
        execute_request(exchange, server.site, state.method, state.target, state.body);
    // A deferred upstream call or pumped body leaves status and close_after as they were.
    if (exchange.upstream_call && exchange.upstream_call->pending) return;
    if (exchange.pending_body && exchange.pending_body->pending) return;
    take_outcome(work, exchange);
}

void end_request(const RequestWork& work) {
    if (!work.request.open) return;
    notify_end_of_request(work.filter);
    work.filter.request = nullptr;
    work.request.open = false;
}

bool serve_on_worker(const RequestWork& work, bool pumped_body, bool waits) {
    try {
        Exchange exchange = request_exchange(work);
        if (pumped_body) exchange.pending_body = &work.request.pending_body;
        serve_request(work, exchange);
        // With a body left for the pump, neither drain nor end_request runs here, and true goes
        // back to the caller.
        if (work.request.pending_body.pending) {
            work.request.close_after = exchange.ends_connection;
            return true;
        }
    } catch (const std::exception&) {
        // Out of memory while serving: this request's answer ends here.
        work.request.close_after = true;
        work.request.pending_body = PendingBody();
        work.output.fail();
    }
    if (waits) work.output.drain();
    end_request(work);
    return false;
}
