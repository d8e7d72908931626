// SEND_RAW_DATA: the stages run on every outgoing chunk, in this order:
// advertisement detection (first chunk of an HTML response), the word filter
// in place, the advertisement rebuild into a new buffer, the throttle. The
// filter works on the old bytes before the rebuild copies them, so the
// advertisement itself is never masked, and the throttle counts the chunk as
// it finally leaves.
#include "filter/advertisement.h"
#include "filter/filter_handlers.h"
#include "filter/filter_state.h"
#include "filter/request_context.h"
#include "filter/throttle.h"
#include "filter/word_filter.h"
#include "platform/platform.h"

DWORD on_send_raw_data(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw) {
    RequestContext* ctx = request_context_of(pfc);
    if (!ctx || !filter_config) return SF_STATUS_REQ_NEXT_NOTIFICATION;
    const FilterConfig* config = filter_config;
    char* data = static_cast<char*>(raw->pvInData);
    const DWORD n = data ? raw->cbInData : 0;

    // Tried once per response, whatever it finds; a response without any
    // body is left alone.
    AdSpot spot = {-1, 0, 0, 0};
    if (config->allow_ad && ctx->is_html && !ctx->ad_done && ctx->no_body != BODY_NONE) {
        ctx->ad_done = 1;
        find_ad_spot(data, n, &spot);
    }

    if (config->allow_filt && ctx->is_html && data)
        filter_response_chunk(ctx, reinterpret_cast<unsigned char*>(data), n, spot.header_end);

    if (spot.old_length > 0) {
        const int inserted = insert_ad(pfc, raw, &spot, config->ad_text, config->ad_text_length);
        if (inserted == AD_ALLOC_FAILED) return SF_STATUS_REQ_NEXT_NOTIFICATION;  // the chunk goes out as it came
        if (inserted == AD_INSERTED && ctx->no_body == BODY_NOT_SENT) drop_ad_text(raw, &spot, config->ad_text_length);
    }

    if (config->allow_download_control && ctx->download_controlled)
        throttle_chunk(ctx, config->download_speed_per_thread, raw->cbInData);

    platform_set_last_error(0);
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
}
