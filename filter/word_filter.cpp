#include "filter/word_filter.h"

#include <cstddef>
#include <cstring>

#include "common/byte_search.h"
#include "common/word_scan.h"
#include "filter/filter_state.h"

namespace {

constexpr char CHARSET_NAME[] = "charset=";
constexpr int CHARSET_NAME_SIZE = 8;
// A declaration counts in the headers only when it starts more than this
// many bytes before the body; in the first chunk's body, when it starts more
// than this many bytes before the chunk's end.
constexpr int DECLARATION_REACH = 20;
constexpr int BOM_SIZE = 3;

// The first "charset=" in [from, end) that leaves at least one byte of the
// chunk after the name, or null.
const unsigned char* find_charset_name(const unsigned char* from, const unsigned char* end) {
    const int positions = positions_between(0, end - from - (CHARSET_NAME_SIZE + 1));
    const int at = find_bytes(reinterpret_cast<const char*>(from), positions, CHARSET_NAME, CHARSET_NAME_SIZE);
    return at < 0 ? nullptr : from + at;
}

unsigned char ascii_lower(unsigned char byte) {
    return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte + ('a' - 'A')) : byte;
}

// 1 when the bytes at `value` spell `name` ignoring ASCII case, all of them
// before `end`.
int value_is(const unsigned char* value, const unsigned char* end, const char* name) {
    const size_t length = strlen(name);
    if (end - value < static_cast<ptrdiff_t>(length)) return 0;
    for (size_t i = 0; i < length; ++i)
        if (ascii_lower(value[i]) != static_cast<unsigned char>(name[i])) return 0;
    return 1;
}

// The value test at the byte after "charset=".
int charset_value(const unsigned char* value, const unsigned char* end) {
    if (value_is(value, end, "utf-8")) return CHARSET_UTF8;
    if (value_is(value, end, "gb2312")) return CHARSET_GBK;
    return CHARSET_UNDECIDED;
}

int starts_with_bom(const unsigned char* at, const unsigned char* end) {
    return end - at >= BOM_SIZE && at[0] == 0xEF && at[1] == 0xBB && at[2] == 0xBF;
}

int detect_first_chunk(const unsigned char* chunk, const unsigned char* body, const unsigned char* end) {
    if (body == chunk) return CHARSET_UNDECIDED;
    const unsigned char* name = find_charset_name(chunk, end);
    if (!name) return CHARSET_UNDECIDED;
    if (body - name > DECLARATION_REACH) return charset_value(name + CHARSET_NAME_SIZE, end);
    if (end - body <= BOM_SIZE) return CHARSET_UNDECIDED;
    if (starts_with_bom(body, end)) return CHARSET_UTF8;
    if (end - name > DECLARATION_REACH) return charset_value(name + CHARSET_NAME_SIZE, end);
    return CHARSET_UNDECIDED;
}

int detect_later_chunk(const unsigned char* body, const unsigned char* end) {
    if (end - body <= BOM_SIZE) return CHARSET_UNDECIDED;
    if (starts_with_bom(body, end)) return CHARSET_UTF8;
    const unsigned char* name = find_charset_name(body, end);
    if (!name) return CHARSET_UNDECIDED;
    return charset_value(name + CHARSET_NAME_SIZE, end);
}

// Where the body of the first chunk starts: after the end of the headers
// that the advertisement detection found, else after the first CR LF CR LF,
// else at the chunk's start.
unsigned char* first_body_start(unsigned char* chunk, DWORD n, int32_t header_end) {
    if (header_end > 0) return chunk + header_end + HEADER_END_SIZE;
    const int positions = positions_between(0, static_cast<int64_t>(n) - HEADER_END_SIZE);
    const int at = find_bytes(reinterpret_cast<const char*>(chunk), positions, HEADER_END, HEADER_END_SIZE);
    return at < 0 ? chunk : chunk + at + HEADER_END_SIZE;
}

}  // namespace

int detect_charset(const unsigned char* chunk, const unsigned char* body, const unsigned char* end,
                   int mode) {
    if (!chunk || body < chunk || end < body) return CHARSET_UNDECIDED;
    if (mode == DETECT_FIRST_CHUNK) return detect_first_chunk(chunk, body, end);
    if (mode == DETECT_LATER_CHUNK) return detect_later_chunk(body, end);
    return CHARSET_UNDECIDED;
}

void filter_gbk_text(unsigned char* start, unsigned char* end, int32_t* gbk_carry) {
    if (!filter_dictionary || !start || end < start) return;
    mask_gbk_words(filter_dictionary, start, end, gbk_carry);
}

void filter_utf8_text(unsigned char* start, unsigned char* end) {
    if (!filter_dictionary || !start || end < start) return;
    mask_utf8_words(filter_dictionary, start, end);
}

void filter_response_chunk(RequestContext* ctx, unsigned char* chunk, DWORD n, int32_t header_end) {
    if (!chunk) return;
    // A header end that is not inside this chunk is treated as none.
    if (header_end < 0 || static_cast<int64_t>(header_end) + HEADER_END_SIZE > static_cast<int64_t>(n))
        header_end = 0;
    unsigned char* end = chunk + n;
    const int first = !ctx->charset_probed;
    unsigned char* body = first ? first_body_start(chunk, n, header_end) : chunk + header_end;
    if (ctx->charset == CHARSET_UNDECIDED) {
        ctx->charset = detect_charset(chunk, body, end, first ? DETECT_FIRST_CHUNK : DETECT_LATER_CHUNK);
        ctx->charset_probed = 1;
    }
    if (ctx->charset == CHARSET_UTF8) filter_utf8_text(body, end);
    if (ctx->charset == CHARSET_GBK) filter_gbk_text(body, end, &ctx->gbk_carry);
}
