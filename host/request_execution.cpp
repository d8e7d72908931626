#include "request_execution.h"

#include "static_site.h"
#include "upstream.h"

bool run_url_map(Exchange& exchange, const SiteContext& site, const std::string& target) {
    std::string path(target_path(target));
    SiteMapping mapping = map_url_to_site(site.root, path);
    std::string physical = mapping.physical_path;
    DWORD status = notify_url_map(exchange.filter, path, physical);
    exchange.request.physical_path = physical;
    if (ends_request(status)) {
        exchange.close = true;
        return false;
    }
    return true;
}

void execute_request(Exchange& exchange, const SiteContext& site, const std::string& method,
                     const std::string& target, const std::string& body) {
    std::string path(target_path(target));
    if (!run_url_map(exchange, site, target)) return;

    const HostOptions& options = exchange.options;
    if (!options.echo_path.empty() && method == "POST" && path == options.echo_path) {
        ResponseHead head;
        head.content_type = header_value(exchange.request.headers, "Content-Type")
                                .value_or("application/octet-stream");
        send_response(exchange, head, body, true);
        return;
    }
    if (!options.upstream_host.empty()) {
        serve_from_upstream(exchange, method, target, body);
        return;
    }
    serve_site_file(exchange, map_url_to_site(site.root, path), method);
}
