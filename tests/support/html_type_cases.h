// Content types and whether the filter takes their responses for HTML. One
// table for both sides of the rule: the filter's SEND_RESPONSE
// (response_headers_test) and quillhost's choice of the bodies the filter
// may touch (host_blocking_rules_test). A body the host wrongly thinks
// untouched would skip the advertisement and the word filter.
#pragma once

struct HtmlTypeCase {
    const char* type;
    bool is_html;
    const char* reason;
};

inline constexpr HtmlTypeCase HTML_TYPE_CASES[] = {
    {"text/html", true, "the type itself"},
    {"TEXT/HTML; charset=utf-8", true, "any case, with parameters"},
    {"Text/Html;charset=gb2312", true, "mixed case, no blank before the parameter"},
    {"text/htmlx", true, "only the first nine bytes are compared"},
    {"text/htm", false, "one letter short"},
    {" text/html", false, "a leading blank is not skipped"},
    {"application/xhtml+xml", false, "XHTML is not HTML here"},
    {"text/plain", false, "another text type"},
    {"", false, "no type"},
};
