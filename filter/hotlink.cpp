#include "filter/hotlink.h"

#include "common/url_helpers.h"
#include "filter/filter_state.h"
#include "filter/request_values.h"
#include "filter/setting_match.h"

namespace {

// Room for the host and rest of a Referer (at most REFERER_SIZE - 1 bytes).
constexpr int REFERER_PART_SIZE = 1024;

}  // namespace

int is_steal_suffix(const char* suffix) {
    return setting_list_has(&filter_config->anti_steal_suffix_name, suffix);
}

int referer_is_foreign(const char* referer) {
    if (referer[0] == 0) return 1;
    char host[REFERER_PART_SIZE];
    char rest[REFERER_PART_SIZE];
    if (!split_http_url(referer, host, sizeof host, rest, sizeof rest)) return 1;
    int port = 80;
    split_host_port(host, &port);  // the port plays no part
    return !setting_list_has(&filter_config->anti_steal_referer_host, host);
}

int check_hotlink(const char* base_url, RequestContext* context, Refusal* refusal) {
    char served[SERVED_PATH_SIZE];
    served_path_of(base_url, served, sizeof served);
    return check_hotlink_served(base_url, served, context, refusal);
}

int check_hotlink_served(const char* base_url, const char* served, RequestContext* context,
                         Refusal* refusal) {
    // The suffix of the file the server will serve, whatever escapes or dot
    // segments the URL was sent with; the log lines show the URL as sent.
    file_suffix_of(served, context->file_suffix);
    if (!is_steal_suffix(context->file_suffix)) return 0;
    if (!referer_is_foreign(context->referer)) return 0;

    const char* dummy = filter_config->anti_steal_dummy_path;
    if (dummy[0] == 0) {
        // "Hotlink, access refused."
        return refuse(refusal, "", "\xb5\xc1\xc1\xb4,\xbe\xdc\xbe\xf8\xb7\xc3\xce\xca.Referer=%s url:%s",
                      context->referer, base_url);
    }
    // Served the dummy path first, then logged: "Hotlink detected."
    refuse(refusal, dummy, "\xb7\xa2\xc9\xfa\xb5\xc1\xc1\xb4.Referer=%s baseurl:%s dummy:%s",
           context->referer, base_url, dummy);
    refusal->rewrite_first = 1;
    return 1;
}
