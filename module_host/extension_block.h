// The extension's side of one request, for any server: the
// EXTENSION_CONTROL_BLOCK, its callbacks, and what HSE_REQ_EXEC_URL asks for.
// The server answers through an ExtensionServer: it writes the extension's
// bytes and runs (or starts) the child request.
#pragma once
#include <cstddef>
#include <string>

#include "module_loader.h"
#include "request_state.h"

// Body bytes offered in the control block itself; the rest comes through
// ReadClient, as with the web server's read-ahead.
constexpr size_t EXTENSION_READ_AHEAD = 48 * 1024;

class ExtensionServer {
public:
    // The connection and the request the control block describes; while a
    // child request runs, the request's target and method are the child's.
    virtual const ConnectionInfo& connection() const = 0;
    virtual RequestState& request() = 0;
    // WriteClient: false when the bytes cannot reach the client.
    virtual bool write_client(const char* data, size_t size) = 0;
    // HSE_REQ_EXEC_URL, once per call: the child request of `method` and
    // `target` (a path beginning '/', with its query) with `body`. Returns
    // false when it cannot be run.
    virtual bool exec_child(std::string method, std::string target, std::string body) = 0;
    // HSE_REQ_IS_KEEP_CONN.
    virtual bool keep_alive() const = 0;

protected:
    ~ExtensionServer() = default;
};

struct ExtensionOutcome {
    DWORD status = 0;  // HttpExtensionProc's return
    bool child_started = false;
    bool wrote = false;  // the extension wrote bytes of its own
};

// Hands the request to HttpExtensionProc (which must be loaded). The control
// block's path, query, method, content type and body come from the server's
// request, PATH_TRANSLATED from its last URL_MAP. When the extension returns
// HSE_STATUS_PENDING after a child request, its completion routine is
// called, which reports HSE_REQ_DONE_WITH_SESSION.
ExtensionOutcome call_extension(const LoadedModules& modules, ExtensionServer& server);
