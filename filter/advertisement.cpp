#include "filter/advertisement.h"

#include <cstdio>
#include <cstring>

#include "common/byte_search.h"
#include "common/file_read.h"
#include "filter/activity_log.h"

namespace {

constexpr char LENGTH_NAME[] = "Content-Length: ";
constexpr int LENGTH_NAME_SIZE = 16;
// The CR that ends the length line is looked for no later than this many
// bytes before the chunk's end.
constexpr int LINE_END_MARGIN = 18;
constexpr int LENGTH_DIGITS_SIZE = 24;  // any int64_t in decimal, with its NUL

int is_c_space(char byte) {
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

// The decimal conversion of atoi over `count` bytes: white space, a sign,
// then digits up to the first non-digit. The callers give fewer than 12
// bytes, so the 64-bit value cannot overflow.
int64_t decimal_value(const char* text, int count) {
    int i = 0;
    while (i < count && is_c_space(text[i])) ++i;
    int negative = 0;
    if (i < count && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    for (; i < count && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
    return negative ? -value : value;
}

// Takes the Content-Length value of the chunk's `size` bytes into `spot`,
// or leaves it as "none".
void take_length(const char* chunk, int64_t size, AdSpot* spot) {
    const int name =
        find_bytes(chunk, positions_between(0, size - LENGTH_NAME_SIZE), LENGTH_NAME, LENGTH_NAME_SIZE);
    if (name < 0) return;
    const int64_t value = name + LENGTH_NAME_SIZE;
    const int chars = find_bytes(chunk + value, positions_between(value, size - LINE_END_MARGIN), "\r\n", 2);
    if (chars < 0) return;
    if (chars >= AD_LENGTH_FIELD_MAX) return;
    const int64_t length = decimal_value(chunk + value, chars);
    if (length <= 0) return;
    spot->old_length = length;
    spot->value_offset = static_cast<int32_t>(value);
    spot->value_chars = chars;
}

}  // namespace

void load_ad_text(FilterConfig* config, const char* path) {
    config->ad_text_length = -1;
    config->ad_text[0] = '\0';
    if (!path) return;
    int count = -1;
    read_whole_file(path, config->ad_text, AD_TEXT_MAX, &count);
    config->ad_text_length = count;
}

void find_ad_spot(const char* chunk, DWORD n, AdSpot* spot) {
    spot->old_length = -1;
    spot->value_offset = 0;
    spot->value_chars = 0;
    spot->header_end = 0;
    if (!chunk) return;
    // Headers lie at the chunk's start; past 2 GB nothing is looked at, which
    // keeps every offset an int32_t.
    const int64_t size = n > static_cast<DWORD>(INT32_MAX) ? INT32_MAX : static_cast<int64_t>(n);
    take_length(chunk, size, spot);
    const int64_t from = spot->value_offset;
    const int end = find_bytes(chunk + from, positions_between(from, size - HEADER_END_SIZE), HEADER_END,
                               HEADER_END_SIZE);
    if (end >= 0) spot->header_end = static_cast<int32_t>(from + end);
}

int ad_buffer_size(DWORD cb_in_buffer, DWORD cb_in_data, int new_digits, int32_t value_chars,
                   int32_t ad_length, DWORD* size) {
    if (new_digits < 0 || value_chars < 0 || ad_length < 0) return 0;
    const int64_t base = cb_in_buffer > cb_in_data ? cb_in_buffer : cb_in_data;
    const int64_t total = base + new_digits - value_chars + ad_length + 1;
    if (total < 1 || total > static_cast<int64_t>(UINT32_MAX)) return 0;
    *size = static_cast<DWORD>(total);
    return 1;
}

int insert_ad(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_RAW_DATA* raw, const AdSpot* spot, const char* ad_text,
              int32_t ad_length) {
    if (spot->old_length <= 0 || spot->header_end <= 0 || ad_length < 0) return AD_SKIPPED;
    if (ad_length > 0 && !ad_text) return AD_SKIPPED;
    const char* in = static_cast<const char*>(raw->pvInData);
    const int64_t n = raw->cbInData;
    const int64_t value = spot->value_offset;
    const int64_t old_chars = spot->value_chars;
    const int64_t body = static_cast<int64_t>(spot->header_end) + HEADER_END_SIZE;
    // The spot must describe this chunk: value, then end of headers, inside it.
    if (!in || value < 0 || old_chars < 0 || value + old_chars > spot->header_end || body > n)
        return AD_SKIPPED;

    char digits[LENGTH_DIGITS_SIZE];
    const int new_chars =
        snprintf(digits, sizeof digits, "%lld", static_cast<long long>(spot->old_length + ad_length));
    DWORD size = 0;
    char* out = nullptr;
    if (ad_buffer_size(raw->cbInBuffer, raw->cbInData, new_chars, spot->value_chars, ad_length, &size) &&
        pfc->AllocMem)
        out = static_cast<char*>(pfc->AllocMem(pfc, size, 0));
    if (!out) {
        write_log("do senddata allocmem failed!");
        return AD_ALLOC_FAILED;
    }

    char* at = out;
    memcpy(at, in, static_cast<size_t>(value));
    at += value;
    memcpy(at, digits, static_cast<size_t>(new_chars));
    at += new_chars;
    memcpy(at, in + value + old_chars, static_cast<size_t>(body - value - old_chars));
    at += body - value - old_chars;
    if (ad_length > 0) memcpy(at, ad_text, static_cast<size_t>(ad_length));
    at += ad_length;
    memcpy(at, in + body, static_cast<size_t>(n - body));
    at += n - body;
    *at = '\0';  // the spare byte

    raw->pvInData = out;
    raw->cbInData = static_cast<DWORD>(at - out);
    raw->cbInBuffer = size;
    return AD_INSERTED;
}

void drop_ad_text(HTTP_FILTER_RAW_DATA* raw, const AdSpot* spot, int32_t ad_length) {
    if (ad_length <= 0) return;
    char digits[LENGTH_DIGITS_SIZE];
    const int new_chars =
        snprintf(digits, sizeof digits, "%lld", static_cast<long long>(spot->old_length + ad_length));
    // The ad starts right after the rebuilt headers.
    const int64_t at = static_cast<int64_t>(spot->header_end) + HEADER_END_SIZE + new_chars - spot->value_chars;
    const int64_t n = raw->cbInData;
    if (at < 0 || at + ad_length > n) return;
    char* data = static_cast<char*>(raw->pvInData);
    memmove(data + at, data + at + ad_length, static_cast<size_t>(n - at - ad_length));
    raw->cbInData = static_cast<DWORD>(n - ad_length);
}
