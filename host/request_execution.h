// Serving one (possibly child) request: URL_MAP with the URL's place under the
// root, then the echo page, the upstream or the site folder.
#pragma once
#include <filesystem>
#include <string>

#include "host/response_writer.h"
#include "host/static_site.h"

struct SiteContext {
    std::filesystem::path root;  // canonical
};

// Maps `target` below the root and sends the URL_MAP notification for it.
// `mapping` is set to the mapping used: `known` when given (a mapping of the
// same URL path made moments before in this request, such as the parent's of
// a child request), else the one the connection made of the same path when
// the request was read, else a new one kept in `storage`. Returns false when
// the filter ended the request (exchange.ends_connection is then set).
bool run_url_map(Exchange& exchange, const SiteContext& site, const std::string& target,
                 SiteMapping& storage, const SiteMapping*& mapping, const SiteMapping* known = nullptr);

// Maps `target` (URL_MAP included) and answers it with `method` and `body`;
// `known` as for run_url_map. With an upstream and exchange.upstream_call
// set, the call is left there instead of made.
void execute_request(Exchange& exchange, const SiteContext& site, const std::string& method,
                     const std::string& target, const std::string& body,
                     const SiteMapping* known = nullptr);
