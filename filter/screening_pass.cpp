#include "filter/screening_pass.h"

#include <cstring>

#include "common/ip_address.h"
#include "common/text_utils.h"
#include "common/url_helpers.h"
#include "filter/filter_handlers.h"
#include "filter/filter_state.h"
#include "filter/flood_rules.h"
#include "filter/header_checks.h"
#include "filter/hotlink.h"
#include "filter/injection.h"
#include "filter/request_context.h"
#include "filter/refusal_log_limit.h"
#include "filter/request_values.h"
#include "platform/platform.h"

static_assert(LOG_MESSAGE_SIZE >= URL_READ_SIZE + REFERER_SIZE + 1024 + 1024,
              "a refusal line holds the whole URL, the Referer, a path and its own text");

DWORD apply_refusal(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers,
                    const Refusal* refusal) {
    // Past $refusal_log_limit lines of this client in its minute, the line
    // is only counted; the refusal itself is made all the same.
    const int logged = refusal_line_due(refusal->client, platform_tick_ms());
    // Detect-only: the refusal is logged, marked, and the request goes on as
    // if it had passed.
    if (filter_config->detect_only) {
        if (logged) write_refusal_log(refusal->message, 1);
        return SF_STATUS_REQ_NEXT_NOTIFICATION;
    }
    const char* error_page = refusal->error_page;
    if (error_page[0] == 0) {
        if (logged) write_log(refusal->message);
        return SF_STATUS_REQ_FINISHED;
    }
    if (logged && !refusal->rewrite_first) write_log(refusal->message);
    char name[] = "url";
    headers->SetHeader(pfc, name, const_cast<char*>(error_page));
    if (logged && refusal->rewrite_first) write_log(refusal->message);
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

const char* screened_served_path_of(const char* base_url, char* out, size_t out_size) {
    const size_t length = strlen(base_url);
    int as_written = base_url[0] == '/' && length + 1 < out_size && !memchr(base_url, '%', length);
    for (const char* slash = base_url; as_written && slash; slash = strchr(slash + 1, '/')) {
        as_written = slash[1] != '/' && slash[1] != '.';
    }
    if (as_written && platform_windows_file_names()) {
        // Windows separates at '\' too and drops a name's trailing dots and blanks.
        as_written = !memchr(base_url, '\\', length) && base_url[length - 1] != '.' &&
                     base_url[length - 1] != ' ' && !strstr(base_url, "./") && !strstr(base_url, " /");
    }
    if (as_written) return base_url;
    served_path_of(base_url, out, out_size);
    return out;
}

namespace {

// What the pass reads before its checks. The URL buffers are large enough
// for every URL that is screened at all; a longer URL is refused whole.
struct ScreenedRequest {
    char url[URL_READ_SIZE];
    char address[ADDRESS_SIZE];   // the client as logged: the peer, or the one found behind it
    char key_text[ADDRESS_SIZE];  // the client as counted, with the address settings
    char method[METHOD_SIZE];
    char declared_length[DECLARED_LENGTH_SIZE];
    int declared_length_state;
    int proxied;
    int peer_trusted;   // the peer is a trusted proxy and the chain was walked
    int chain_proxied;  // with a trusted peer: the chain holds something left of the client
    int exempt;
    char referer[REFERER_SIZE];
    char base_url[URL_READ_SIZE];
    char query[URL_READ_SIZE];
    char served_buffer[SERVED_PATH_SIZE];
    const char* served;  // the path the server serves, when a rule needs it: base_url or served_buffer
    int32_t cc_interval;   // of a listed base URL, else -1
    int method_allowed;
    int post_too_large;
    char file_suffix[FILE_SUFFIX_SIZE];  // of the served path (when the hotlink check is on)
    int protected_suffix;  // file_suffix is one the hotlink check protects
    int referer_foreign;   // of a protected suffix, when known without a log line, else -1
    int injection_found;   // the query holds a listed word (when that check is on)
    ClientKey client_key;  // when the client table is used
    int32_t tick;          // the request's time, for the client table and the flood rules
};

// What a refusing rule leaves, turned into the server's status.
struct PassStep {
    HTTP_FILTER_CONTEXT* pfc;
    HTTP_FILTER_PREPROC_HEADERS* headers;
    const char* client;  // as logged, for $refusal_log_limit
    Refusal refusal;

    // 1 when the rule's refusal (refused = 1) ends the request: the pass
    // returns at once. A rewrite, or no refusal, lets the pass go on.
    int ends(int refused) {
        if (!refused) return 0;
        refusal.client = client;
        return apply_refusal(pfc, headers, &refusal) == SF_STATUS_REQ_FINISHED;
    }
};

int client_table_in_use() {
    return filter_config->allow_anti_ddos_cc || filter_config->allow_download_control ||
           filter_config->anti_fraud_request;
}

// Client lookup and, when the flood rules are on, the page-flood rule, both
// under one hold of the client's lock, which is kept across the block's log
// line and rewrite. *slot gets -1 when the table is not used.
int screen_client_ends(PassStep* step, const ScreenedRequest* request, int32_t* slot) {
    *slot = -1;
    if (!client_table_in_use() || request->exempt) return 0;
    int ends = 0;
    client_lock_enter(&client_table, &request->client_key);
    *slot = find_client_slot_locked(&client_table, &request->client_key, request->tick);
    if (filter_config->allow_anti_ddos_cc) {
        PlatformLock* overflow = client_overflow_lock_of(&client_table, *slot);
        if (overflow) platform_lock_enter(overflow);
        ends = step->ends(check_page_flood_locked(&client_table, *slot, request->tick, request->address,
                                                  request->url, &step->refusal));
        if (overflow) platform_lock_leave(overflow);
    }
    client_lock_leave(&client_table, &request->client_key);
    return ends;
}

// The per-URL repeat rule, under the client's lock for a listed URL only,
// and only while the slot found at the start of the pass is still the
// client's.
int screen_listed_url_ends(PassStep* step, const ScreenedRequest* request, int32_t slot) {
    if (slot < 0 || request->cc_interval < 0) return 0;
    client_lock_enter(&client_table, &request->client_key);
    int ends = 0;
    if (client_slot_is_of_locked(&client_table, &request->client_key, slot)) {
        PlatformLock* overflow = client_overflow_lock_of(&client_table, slot);
        if (overflow) platform_lock_enter(overflow);
        ends = step->ends(check_cc_url_locked(&client_table, slot, request->cc_interval, request->tick,
                                              request->address, request->url, &step->refusal));
        if (overflow) platform_lock_leave(overflow);
    }
    client_lock_leave(&client_table, &request->client_key);
    return ends;
}

// The proxy headers, each read with the header's own name; a value too long
// for its buffer still counts as sent. Behind a trusted peer the headers its
// proxies added say nothing: the request is proxied when the chain goes on
// left of the client, or when it carries Proxy-Connection.
int read_proxied(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers,
                 const ScreenedRequest* request) {
    char proxy_connection[PROXY_CONNECTION_SIZE];
    char via[VIA_SIZE];
    char forwarded_for[FORWARDED_FOR_SIZE];
    int proxy_connection_state =
        read_header(pfc, headers, "Proxy-Connection:", proxy_connection, sizeof proxy_connection);
    if (request->peer_trusted) {
        return request->chain_proxied || header_present(proxy_connection, proxy_connection_state);
    }
    int via_state = read_header(pfc, headers, "Via:", via, sizeof via);
    int forwarded_state =
        read_header(pfc, headers, "X-Forwarded-For:", forwarded_for, sizeof forwarded_for);
    return header_present(via, via_state) || header_present(forwarded_for, forwarded_state) ||
           header_present(proxy_connection, proxy_connection_state);
}

// The rest of what the checks read, and the URL's parts. Reading changes
// nothing, so it is done before the client lookup: the time it takes lets
// the client's group, then its entry, reach the cache before the client's
// lock is taken.
void read_rest(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers,
               ScreenedRequest* request, int table_in_use) {
    request->declared_length_state = read_declared_length(pfc, headers, request->declared_length,
                                                          sizeof request->declared_length);
    request->proxied = read_proxied(pfc, headers, request);
    // A Referer that does not fit stays empty and so counts as foreign.
    read_header(pfc, headers, "Referer:", request->referer, sizeof request->referer);
    // By now the client's group has arrived: its entry's load starts here.
    if (table_in_use) client_prefetch_entry(&client_table, &request->client_key);
    split_url_query(request->url, request->base_url, sizeof request->base_url, request->query,
                    sizeof request->query);
    // The served path is made once, for the listed-URL lookup and the
    // hotlink check alike.
    const FilterConfig* config = filter_config;
    const int listed_urls = config->allow_anti_ddos_cc && cc_urls_listed();
    request->served = "";
    if (listed_urls || config->allow_anti_steal) {
        request->served = screened_served_path_of(request->base_url, request->served_buffer,
                                                  sizeof request->served_buffer);
    }
    request->cc_interval = listed_urls ? cc_served_interval(request->served) : -1;
    // Finding the answers of the checks that only look at what was read
    // changes nothing either; they are acted on in the order of the checks.
    request->method_allowed = method_allowed(request->method);
    request->post_too_large = post_too_large(request->method, request->declared_length,
                                             request->declared_length_state, config->post_data_limit);
    request->injection_found = config->allow_anti_injection && detect_injection(request->query);
    if (config->allow_anti_steal) {
        served_suffix_of(request->served, request->file_suffix);
        request->protected_suffix = is_steal_suffix(request->file_suffix);
        request->referer_foreign =
            request->protected_suffix ? referer_is_foreign_quietly(request->referer) : -1;
    }
}

DWORD run_checks(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers,
                 RequestContext* context, ScreenedRequest* request) {
    const char* address = request->address;
    const char* url = request->url;
    PassStep step;
    step.pfc = pfc;
    step.headers = headers;
    step.client = address;
    Refusal* refusal = &step.refusal;

    int32_t slot = -1;
    if (screen_client_ends(&step, request, &slot)) return SF_STATUS_REQ_FINISHED;
    // A request ended by the flood rule leaves the record as it started.
    context->client_slot = slot;
    context->client_exempt = request->exempt;
    copy_text(context->referer, sizeof context->referer, request->referer);

    if (step.ends(refuse_proxy(request->proxied, address, url, refusal)) ||
        step.ends(refuse_method(request->method_allowed, request->method, address, url, refusal)) ||
        step.ends(refuse_post_size(request->post_too_large, address, url, refusal)) ||
        (filter_config->allow_anti_injection &&
         step.ends(refuse_injection(request->injection_found, address, url, refusal))) ||
        (filter_config->allow_anti_steal &&
         step.ends(refuse_hotlink(request->base_url, request->file_suffix, request->protected_suffix,
                                  request->referer_foreign, context, refusal))) ||
        (filter_config->allow_anti_ddos_cc && screen_listed_url_ends(&step, request, slot))) {
        return SF_STATUS_REQ_FINISHED;
    }
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

// The settings that make the client another address than the peer, or
// change the key it is counted under.
int address_settings_in_use() {
    const FilterConfig* config = filter_config;
    return config->trusted_proxy_list.count != 0 || config->exempt_address_list.count != 0 ||
           config->ipv6_client_prefix != 0;
}

// The client's key from `key_text`, the start of its group's load, and the
// request's time.
void start_client_lookup(ScreenedRequest* request, const char* key_text) {
    client_key_of(&client_table, key_text, &request->client_key);
    request->tick = client_table_tick(&client_table);
}

// The client behind a trusted peer, from X-Forwarded-For or, without it, the
// for= parameters of Forwarded. Returns 0 when the chain is too long to read
// whole: its right end, the part the trusted proxies wrote, is then unknown.
int walk_trusted_chain(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers,
                       const IpAddress* peer, IpAddress* client, int* chain_proxied) {
    char chain[FORWARDING_CHAIN_SIZE];
    int form = CHAIN_X_FORWARDED_FOR;
    int state = read_header(pfc, headers, "X-Forwarded-For:", chain, sizeof chain);
    if (state == VALUE_MISSING) {
        form = CHAIN_FORWARDED;
        state = read_header(pfc, headers, "Forwarded:", chain, sizeof chain);
    }
    *client = *peer;
    *chain_proxied = 0;
    if (state == VALUE_TOO_LONG) return 0;
    *chain_proxied = walk_forwarding_chain(chain, strlen(chain), form,
                                           &filter_config->trusted_proxy_list, peer, client);
    return 1;
}

// Who the client is: the peer (REMOTE_ADDR, as read), or behind a trusted
// peer the address its proxies name; whether it is exempt; and the key it is
// counted under. Without the address settings the peer's text is used as it
// is, for logging and counting alike. Returns 1 when the request must end now.
int resolve_client_ends(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers,
                        RequestContext* context, ScreenedRequest* request) {
    request->peer_trusted = 0;
    request->chain_proxied = 0;
    request->exempt = 0;
    const FilterConfig* config = filter_config;
    // Without the address settings the client is counted by the peer's
    // address as read, and its key is made from that.
    if (!address_settings_in_use()) return 0;
    copy_text(request->key_text, sizeof request->key_text, request->address);
    IpAddress client;
    if (!parse_ip_address(request->address, strlen(request->address), &client)) {
        return 0;  // not an address: counted by its text
    }
    if (address_list_has(&config->trusted_proxy_list, &client)) {
        IpAddress peer = client;
        request->peer_trusted = 1;
        if (!walk_trusted_chain(pfc, headers, &peer, &client, &request->chain_proxied)) {
            // Whoever pads the chain past what can be read must not be
            // counted as the balancer, which carries every other client.
            PassStep step;
            step.pfc = pfc;
            step.headers = headers;
            step.client = request->address;
            refuse(&step.refusal, "", "forwarding chain too long, request ended! ip=%s url=%s",
                   request->address, request->url);
            if (step.ends(1)) return 1;
            request->chain_proxied = 1;
        }
        format_ip_address(&client, request->address, sizeof request->address);
        copy_text(context->client_address, sizeof context->client_address, request->address);
    }
    request->exempt = address_list_has(&config->exempt_address_list, &client);
    if (request->peer_trusted || config->ipv6_client_prefix) {
        client_key_text(&client, config->ipv6_client_prefix, request->key_text,
                        sizeof request->key_text);
    }
    return 0;
}

}  // namespace

// The checks see the request as the client sent it: a rewrite to an error
// page changes what the server serves, not what later checks examine.
DWORD on_preproc_headers(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers) {
    RequestContext* context = request_context_of(pfc);
    if (!context) return SF_STATUS_REQ_NEXT_NOTIFICATION;

    ScreenedRequest request;
    read_server_variable(pfc, "REMOTE_ADDR", request.address, sizeof request.address);
    // The client's group is usually far from the cache: its load starts as
    // soon as the key is known and runs while the other values are read.
    // Without the address settings the key is the peer's address as read,
    // so the load starts before the URL is read.
    const int table_in_use = client_table_in_use();
    const int key_is_peer = !address_settings_in_use();
    if (table_in_use && key_is_peer) start_client_lookup(&request, request.address);
    int url_state = read_header(pfc, headers, "url", request.url, sizeof request.url);
    if (resolve_client_ends(pfc, headers, context, &request)) return SF_STATUS_REQ_FINISHED;
    if (table_in_use && !key_is_peer) start_client_lookup(&request, request.key_text);
    // A method too long to read stays empty, and no empty method is allowed.
    read_header(pfc, headers, "method", request.method, sizeof request.method);
    if (equals_ignore_case(request.method, "HEAD")) context->no_body = BODY_NOT_SENT;
    if (url_state == VALUE_TOO_LONG) {
        // Too long to screen in full: refused rather than passed unexamined.
        PassStep step;
        step.pfc = pfc;
        step.headers = headers;
        step.client = request.address;
        refuse(&step.refusal, "", "url too long, request ended! ip=%s limit=%d", request.address, URL_READ_SIZE - 1);
        if (step.ends(1)) return SF_STATUS_REQ_FINISHED;
    }
    read_rest(pfc, headers, &request, table_in_use);
    return run_checks(pfc, headers, context, &request);
}
