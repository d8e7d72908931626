// Small byte-text operations. Case folding touches ASCII letters only, so
// GBK and UTF-8 bytes pass through unchanged.
#include "common/text_utils.h"

#include <cstring>

namespace {

// Only 'A' to 'Z' are shifted down by the fixed ASCII distance; every other byte, high GBK or
// UTF-8 bytes included, comes back unchanged.
char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

int copy_bytes_as_text(char* dest, size_t dest_size, const char* source, size_t length) {
    if (!dest || dest_size == 0) return 0;
    // One byte is kept for the terminating zero: with dest_size 4 and length 5, three bytes are
    // copied and 0 is returned.
    size_t copied = length < dest_size - 1 ? length : dest_size - 1;
    if (copied) memcpy(dest, source, copied);
    dest[copied] = 0;
    return copied == length ? 1 : 0;
}

int copy_text(char* dest, size_t dest_size, const char* source) {
    return copy_bytes_as_text(dest, dest_size, source, strlen(source));
}

int equals_ignore_case(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        if (fold_ascii(*a) != fold_ascii(*b)) return 0;
    }
    // Equal only when both texts end together: "ab" against "abc" stops with *a zero and *b 'c',
    // giving 0.
    return *a == *b ? 1 : 0;
}

int starts_with_ignore_case(const char* text, const char* prefix) {
    for (; *prefix; ++text, ++prefix) {
        // A text shorter than the prefix fails at its own zero instead of being read past its end.
        if (!*text || fold_ascii(*text) != fold_ascii(*prefix)) return 0;
    }
    return 1;
}

void lower_ascii(char* text) {
    for (; *text; ++text) *text = fold_ascii(*text);
}

namespace {

int is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

int32_t parse_decimal(const char* text) {
    while (is_space(*text)) ++text;
    int negative = 0;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        // Clamping at INT32_MAX + 1 keeps the 64-bit value from overflowing and lets "-2147483648"
        // give INT32_MIN; a positive value is cut to INT32_MAX below.
        if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    return static_cast<int32_t>(value);
}

int is_ascii_alnum(unsigned char byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z');
}
