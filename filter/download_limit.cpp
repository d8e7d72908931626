#include "filter/download_limit.h"

#include "common/text_utils.h"
#include "common/url_helpers.h"
#include "filter/activity_log.h"
#include "filter/client_table_file.h"
#include "filter/filter_handlers.h"
#include "filter/filter_state.h"
#include "filter/request_context.h"
#include "filter/request_values.h"
#include "filter/setting_match.h"

namespace {

// The client's address and port, for log lines only.
struct ClientEndpoint {
    char address[ADDRESS_SIZE];
    char port[ADDRESS_SIZE];
};

// The address is the client's: the peer's, or the one found behind a trusted
// proxy; the port is always the connection's.
void read_endpoint(HTTP_FILTER_CONTEXT* pfc, ClientEndpoint* endpoint) {
    const RequestContext* context = request_context_of(pfc);
    if (context->client_address[0]) {
        copy_text(endpoint->address, sizeof endpoint->address, context->client_address);
    } else {
        read_server_variable(pfc, "REMOTE_ADDR", endpoint->address, sizeof endpoint->address);
    }
    read_server_variable(pfc, "REMOTE_PORT", endpoint->port, sizeof endpoint->port);
}

}  // namespace

int is_refused_suffix(const char* suffix) {
    return setting_list_has(&filter_config->refuse_request_suffix_name, suffix);
}

int is_download_suffix(const char* suffix) {
    return setting_list_has(&filter_config->download_suffix_name, suffix);
}

DWORD admit_download(HTTP_FILTER_CONTEXT* pfc, const char* physical_path) {
    RequestContext* context = request_context_of(pfc);
    if (context->client_exempt) return SF_STATUS_REQ_NEXT_NOTIFICATION;  // never counted
    ClientEndpoint endpoint;
    read_endpoint(pfc, &endpoint);
    int32_t slot = context->client_slot;
    ClientSlot* client = client_slot_at(&client_table, slot);
    if (!client) return SF_STATUS_REQ_NEXT_NOTIFICATION;

    int detect_only = filter_config->detect_only;
    PlatformLock* lock = client_download_lock(&client_table, download_lock);
    // Downloads that a process of a shared table still held when it ended
    // are given back before one is refused for them.
    if (client_table.file_base && client_downloads(client) >= filter_config->download_count_per_ip) {
        client_table_give_back_ended(&client_table, client_table_tick(&client_table));
    }
    platform_lock_enter(lock);
    int over = client_downloads(client) >= filter_config->download_count_per_ip;
    // Detect-only counts the download it would refuse, and gives it back at
    // the end like any other.
    if (!over || detect_only) client_download_begin(&client_table, slot, &context->download_hold);
    platform_lock_leave(lock);
    if (!over) return SF_STATUS_REQ_NEXT_NOTIFICATION;
    write_refusal_format(detect_only, "reject conn! ip:%s port=%s path=%s\r\n", endpoint.address,
                         endpoint.port, physical_path);
    if (detect_only) return SF_STATUS_REQ_NEXT_NOTIFICATION;
    context->connection_refused = 1;
    return SF_STATUS_REQ_FINISHED;
}

DWORD on_url_map(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_URL_MAP* map) {
    RequestContext* context = request_context_of(pfc);
    if (!context) return SF_STATUS_REQ_NEXT_NOTIFICATION;
    // Only the request's first mapping is screened, so a download is counted once.
    if (context->url_map_seen) return SF_STATUS_REQ_NEXT_NOTIFICATION;
    context->url_map_seen = 1;

    const char* physical_path = map->pszPhysicalPath ? map->pszPhysicalPath : "";
    // A stream of a file ("a.mdb::$DATA", Windows only) is refused like a
    // refused suffix: what it reads cannot be told from its name.
    const int stream = opened_file_suffix_of(physical_path, context->file_suffix) < 0;
    if (stream || is_refused_suffix(context->file_suffix)) {
        // "Access to the resource forbidden."
        write_refusal_format(filter_config->detect_only,
                             "\xbd\xfb\xd6\xb9\xd7\xca\xd4\xb4\xb7\xc3\xce\xca.UrlMap-Referer=%s url:%s",
                             context->referer, physical_path);
        if (!filter_config->detect_only) return SF_STATUS_REQ_FINISHED;
    }
    if (!filter_config->allow_download_control) return SF_STATUS_REQ_NEXT_NOTIFICATION;
    context->download_controlled = is_download_suffix(context->file_suffix);
    if (!context->download_controlled) return SF_STATUS_REQ_NEXT_NOTIFICATION;
    return admit_download(pfc, physical_path);
}

DWORD on_end_of_request(HTTP_FILTER_CONTEXT* pfc) {
    RequestContext* context = request_context_of(pfc);
    if (!context) return SF_STATUS_REQ_NEXT_NOTIFICATION;  // the dispatch has logged it
    if (!context->download_controlled || context->connection_released ||
        !filter_config->allow_download_control) {
        return SF_STATUS_REQ_NEXT_NOTIFICATION;
    }
    if (context->client_exempt) return SF_STATUS_REQ_NEXT_NOTIFICATION;  // never counted
    int32_t slot = context->client_slot;
    if (!client_slot_at(&client_table, slot)) {
        // A controlled download that was admitted without being counted.
        if (!context->connection_refused) write_log("fatal error!\r\n");
        return SF_STATUS_REQ_NEXT_NOTIFICATION;
    }
    if (context->connection_refused) return SF_STATUS_REQ_NEXT_NOTIFICATION;

    context->connection_released = 1;
    ClientEndpoint endpoint;
    read_endpoint(pfc, &endpoint);
    PlatformLock* lock = client_download_lock(&client_table, download_lock);
    platform_lock_enter(lock);
    int32_t left = client_download_end(&client_table, slot, context->download_hold);
    platform_lock_leave(lock);
    write_log_format("release! ip:%s port=%s conncount=%d\r\n", endpoint.address, endpoint.port,
                     left);
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
}
