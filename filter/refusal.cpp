/*
 * Fills a refusal record for a rule: a null error page becomes empty, the rewrite-first flag is
 * cleared, the refusal is counted, and the log line is formatted, cut to fit its buffer.
 */
#include "filter/refusal.h"

#include <cstdarg>
#include <cstdio>

#include "filter/filter_counts.h"
#include "filter/filter_state.h"

int refuse(Refusal* refusal, const char* error_page, const char* format, ...) {
    refusal->error_page = error_page ? error_page : "";
    refusal->rewrite_first = 0;
    // The format literal is what the count is kept by; without a loaded configuration detect_only
    // counts as off.
    count_refusal(format, filter_config && filter_config->detect_only);
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(refusal->message, sizeof refusal->message, format, arguments);
    va_end(arguments);
    return 1;
}
