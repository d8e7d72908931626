#include "host/request_execution.h"

#include "host/upstream.h"

bool run_url_map(Exchange& exchange, const SiteContext& site, const std::string& target,
                 SiteMapping& storage, const SiteMapping*& mapping, const SiteMapping* known) {
    std::string_view path = target_path(target);
    if (known) {
        mapping = known;
    } else if (exchange.mapped && path == exchange.mapped_path) {
        mapping = exchange.mapped;
    } else {
        storage = map_url_to_site(site.root, path);
        mapping = &storage;
    }
    // The filter is offered the mapped path and may change it; what it leaves
    // is what PATH_TRANSLATED reports.
    exchange.request.physical_path = mapping->physical_path;
    DWORD status = notify_url_map(exchange.filter, std::string(path), exchange.request.physical_path);
    if (ends_request(status)) {
        exchange.ends_connection = true;
        return false;
    }
    return true;
}

void execute_request(Exchange& exchange, const SiteContext& site, const std::string& method,
                     const std::string& target, const std::string& body, const SiteMapping* known) {
    SiteMapping storage;
    const SiteMapping* mapping = nullptr;
    if (!run_url_map(exchange, site, target, storage, mapping, known)) return;

    const HostOptions& options = exchange.options;
    if (!options.echo_path.empty() && method == "POST" && target_path(target) == options.echo_path) {
        ResponseHead head;
        head.content_type = header_value(exchange.request.headers, "Content-Type")
                                .value_or("application/octet-stream");
        send_response(exchange, head, body, true);
        return;
    }
    if (!options.upstream_host.empty()) {
        if (UpstreamCall* call = exchange.upstream_call) {
            call->pending = true;
            call->method = method;
            call->target = target;
            // The request's own body is not read again: it goes as it is.
            if (&body == &exchange.request.body)
                call->body.swap(exchange.request.body);
            else
                call->body = body;
            return;
        }
        serve_from_upstream(exchange, method, target, body);
        return;
    }
    // The file served is the mapping's; a physical path that the filter
    // rewrites at URL_MAP only changes what PATH_TRANSLATED reports.
    serve_site_file(exchange, *mapping, method);
}
