#include "filter/hotlink.h"

#include <cstring>

#include "common/text_utils.h"
#include "common/url_helpers.h"
#include "filter/filter_state.h"
#include "filter/setting_match.h"

namespace {

// Room for the host and rest of a Referer (at most REFERER_SIZE - 1 bytes).
constexpr int REFERER_PART_SIZE = 1024;

}  // namespace

// file_suffix_of for a served path. Only bytes of 0x80 or more can open a
// double-byte character, so a path without them is read from its end: the
// suffix runs from the last '.' to the end unless a separator follows that
// dot. Any other path goes through file_suffix_of.
void served_suffix_of(const char* served, char suffix[FILE_SUFFIX_SIZE]) {
    const size_t length = strlen(served);
    const size_t start = served[0] && served[1] == ':' ? 2 : 0;  // a drive is no part of the name
    unsigned char high = 0;
    for (size_t i = 0; i < length; ++i) high |= static_cast<unsigned char>(served[i]);
    if (high & 0x80) {
        file_suffix_of(served, suffix);
        return;
    }
    size_t at = length;
    while (at > start && served[at - 1] != '.' && served[at - 1] != '/' && served[at - 1] != '\\') --at;
    if (at > start && served[at - 1] == '.') {
        copy_bytes_as_text(suffix, FILE_SUFFIX_SIZE, served + at - 1, length - at + 1);
    } else {
        suffix[0] = 0;
    }
}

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

int referer_is_foreign_quietly(const char* referer) {
    if (referer[0] != 0 && http_scheme_length(referer) == 0) return -1;
    return referer_is_foreign(referer);
}

int refuse_hotlink(const char* base_url, const char* suffix, int protected_suffix, int foreign,
                   RequestContext* context, Refusal* refusal) {
    copy_text(context->file_suffix, sizeof context->file_suffix, suffix);
    if (!protected_suffix) return 0;
    if (foreign < 0) foreign = referer_is_foreign(context->referer);
    if (!foreign) return 0;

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
