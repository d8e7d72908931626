// How the body of a response reaches the client, chosen once per request
// from what the host knows before serving it: whether the filter may pause
// it (a controlled download, see may_block), whether the connection sends
// stretches of a file itself (a plain connection), which of the filter's
// SEND_RAW_DATA stages system.ini switches on, and so whether the request
// is served on a worker. The connection, the response writer and the site
// folder all ask the route; none decides alone.
#pragma once
#include <string_view>

#include "host/blocking_requests.h"
#include "module_host/module_loader.h"

struct BodyRoute {
    const LoadedModules* modules = nullptr;  // null: no filter
    const BlockingRules* rules = nullptr;  // null: every stage may be on
    bool controlled_download = false;  // the filter may pause the body
    bool takes_files = false;  // the connection sends file stretches itself
    // Served on a worker: the filter may pause it.
    bool on_worker = false;
    // A site file's body is sent a block at a time as the client takes it
    // (host/body_pump.h), not queued whole: a controlled download (each block
    // on a worker), or a file above LOOP_FILE_LIMIT whose body goes through
    // the filter (on the loop).
    bool pumped = false;

    // True when no stage of the filter reads or changes a body of
    // `content_type` (the throttle pauses a body but does not change it).
    bool untouched(std::string_view content_type) const;
    // True when a body of `content_type` with its file at hand leaves
    // straight from the file, as the socket drains, without SEND_RAW_DATA.
    bool direct(std::string_view content_type) const {
        return takes_files && !controlled_download && untouched(content_type);
    }
};

struct SiteFile;

// The route of a request for `url_path` (as in the target), on a connection
// that does or does not take files; `file`: the site file a GET was mapped
// to when the request was read, if any.
BodyRoute choose_body_route(const LoadedModules* modules, const BlockingRules& rules, std::string_view url_path,
                            bool takes_files, const SiteFile* file);
