// What a response's Content-Type tells the filter's body stages. The filter
// decides with it whether the advertisement and the word filter see a
// response, and quillhost decides with it whether a body must pass through
// the filter at all; both ask here, so the two cannot disagree.
#pragma once
#include <cstddef>

// 1 when a response of type `type` (`length` bytes, a NUL ends it sooner) is
// HTML: "text/html" in any case at its start, whatever follows ("text/htmlx"
// too; parameters are not read). 0 otherwise, and for an empty type.
int is_html_content_type(const char* type, size_t length);
