// Serving one (possibly child) request: URL_MAP with the URL's place under the
// root, then the echo page, the upstream or the site folder.
#pragma once
#include <filesystem>
#include <string>

#include "response_writer.h"

struct SiteContext {
    std::filesystem::path root;  // canonical
};

// The URL_MAP notification for `target`. Returns false when the filter ended
// the request (exchange.close is then set).
bool run_url_map(Exchange& exchange, const SiteContext& site, const std::string& target);

// Maps `target` (URL_MAP included) and answers it with `method` and `body`.
void execute_request(Exchange& exchange, const SiteContext& site, const std::string& method,
                     const std::string& target, const std::string& body);
