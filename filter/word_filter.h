// Content word filter: masks dictionary words in the bodies of HTML
// responses with '*', in place, chunk by chunk. The body's character set is
// decided once per response from a "charset=" declaration ("gb2312" or
// "utf-8") or a UTF-8 byte-order mark; an undecided body is left alone.
#pragma once
#include <cstdint>

#include "filter/request_context.h"
#include "platform/isapi.h"

constexpr int DETECT_FIRST_CHUNK = 1;  // the chunk that carries the response headers
constexpr int DETECT_LATER_CHUNK = 2;

// Character set of a chunk [chunk, end) whose body starts at `body`:
// CHARSET_UNDECIDED, CHARSET_GBK or CHARSET_UTF8. The value after "charset="
// is compared ignoring case with "utf-8" or "gb2312" and only where the chunk
// holds all of its bytes: a value cut off by the chunk's end does not match.
// Reads nothing outside the chunk.
int detect_charset(const unsigned char* chunk, const unsigned char* body, const unsigned char* end, int mode);

// Masks the dictionary's words in GBK text [start, end). *gbk_carry is read
// (1: the first byte is the trail of a character begun in the previous
// chunk), cleared, and set when the text ends on a lead byte.
void filter_gbk_text(unsigned char* start, unsigned char* end, int32_t* gbk_carry);

// Masks the dictionary's words in UTF-8 text [start, end); the mask covers
// the UTF-8 bytes of each matched character.
void filter_utf8_text(unsigned char* start, unsigned char* end);

// The raw-data stage: decides the character set when still undecided and
// masks the chunk's body. `header_end` is the offset of the CR LF CR LF that
// the advertisement detection found in this chunk, 0 when none or when it
// did not run. The header block of the first chunk is never masked.
void filter_response_chunk(RequestContext* ctx, unsigned char* chunk, DWORD n, int32_t header_end);
