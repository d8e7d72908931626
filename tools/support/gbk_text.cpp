#include "tools/support/gbk_text.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/gbk_convert.h"

namespace {

// GBK code (lead byte low, as in GBK_ROW_TABLE) -> the character it stands
// for, 0 for none. Several code units map to one code where best-fit
// substitutes share it with the real character, so the first one is not
// always right (U+3197 comes before U+4E2D for D6D0, U+00C9 before U+00E9 for
// A8A6). The code page's own character is, for every shared code: the ASCII
// byte itself; otherwise the highest code unit outside the CJK compatibility
// ideographs (which only ever stand in for unified ones) - except A1E3, the
// degree sign, which U+2218 borrows.
std::vector<uint16_t> build_reverse_table() {
    std::vector<uint16_t> reverse(65536, 0);
    std::vector<bool> taken(65536, false);
    for (int c = 0; c <= 0xFFFF; ++c) {
        const uint16_t* row = GBK_ROW_TABLE[c >> 7];
        if (!row || row[c & 0x7F] == GBK_UNMAPPED) continue;
        const uint16_t code = row[c & 0x7F];
        if (!taken[code]) {
            taken[code] = true;
            reverse[code] = static_cast<uint16_t>(c);
            continue;
        }
        if (code < 0x80) continue;
        const bool compatibility_ideograph = c >= 0xF900 && c <= 0xFA7F;
        if (!compatibility_ideograph) reverse[code] = static_cast<uint16_t>(c);
    }
    reverse[0xE3A1] = 0x00B0;  // A1E3: degree sign, not the ring operator
    return reverse;
}

const std::vector<uint16_t>& reverse_table() {
    static const std::vector<uint16_t> table = build_reverse_table();
    return table;
}

void append_escape(std::string* out, unsigned char byte) {
    char text[5];
    snprintf(text, sizeof text, "\\x%02X", byte);
    out->append(text);
}

bool is_hidden_control(unsigned char byte) { return (byte < 0x20 && byte != '\t') || byte == 0x7F; }

}  // namespace

int decode_utf8(std::string_view text, size_t at, uint32_t* code) {
    const auto first = static_cast<unsigned char>(text[at]);
    int length = 0;
    uint32_t value = 0;
    uint32_t minimum = 0;
    if (first < 0x80) {
        *code = first;
        return 1;
    } else if (first >= 0xC2 && first <= 0xDF) {
        length = 2, value = first & 0x1F, minimum = 0x80;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3, value = first & 0x0F, minimum = 0x800;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4, value = first & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (at + static_cast<size_t>(length) > text.size()) return 0;
    for (int i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + static_cast<size_t>(i)]);
        if ((next & 0xC0) != 0x80) return 0;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *code = value;
    return length;
}

void append_utf8(std::string* out, unsigned c) {
    if (c < 0x80) {
        *out += static_cast<char>(c);
    } else if (c < 0x800) {
        *out += static_cast<char>(0xC0 | (c >> 6));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out += static_cast<char>(0xE0 | (c >> 12));
        *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_valid_utf8(std::string_view bytes) {
    for (size_t at = 0; at < bytes.size();) {
        uint32_t code = 0;
        const int length = decode_utf8(bytes, at, &code);
        if (length == 0) return false;
        at += static_cast<size_t>(length);
    }
    return true;
}

bool gbk_to_utf8(std::string_view bytes, UnmappedBytes unmapped, std::string* out) {
    const std::vector<uint16_t>& reverse = reverse_table();
    bool clean = true;
    for (size_t at = 0; at < bytes.size();) {
        const auto first = static_cast<unsigned char>(bytes[at]);
        if (first < 0x80) {
            *out += static_cast<char>(first);
            ++at;
            continue;
        }
        // A lead byte takes the next byte with it only when the pair is a
        // character; otherwise the lead stands alone and the next byte is
        // looked at afresh (a cut-off pair must not swallow the ASCII after it).
        uint16_t character = 0;
        size_t length = 1;
        if (first >= 0x81 && first <= 0xFE && at + 1 < bytes.size()) {
            const auto second = static_cast<unsigned char>(bytes[at + 1]);
            character = reverse[first | (second << 8)];
            if (character != 0) length = 2;
        }
        if (character == 0) character = reverse[first];  // 0x80 stands for itself
        // C1 control characters (U+0080 to U+009F) are shown as their byte.
        const bool hidden = unmapped == UnmappedBytes::ESCAPE && character >= 0x80 && character <= 0x9F;
        if (character == 0 || hidden) {
            clean = clean && hidden;
            if (unmapped == UnmappedBytes::ESCAPE) {
                append_escape(out, first);
            } else {
                append_utf8(out, 0xFFFD);
            }
        } else {
            append_utf8(out, character);
        }
        at += length;
    }
    return clean;
}

std::string display_text(std::string_view bytes) {
    std::string converted;
    bool multibyte = false;
    for (char byte : bytes) multibyte |= static_cast<unsigned char>(byte) >= 0x80;
    if (multibyte && is_valid_utf8(bytes)) {
        converted.assign(bytes);
    } else {
        gbk_to_utf8(bytes, UnmappedBytes::ESCAPE, &converted);
    }
    std::string shown;
    shown.reserve(converted.size());
    for (size_t at = 0; at < converted.size(); ++at) {
        const auto byte = static_cast<unsigned char>(converted[at]);
        const bool c1_control = byte == 0xC2 && at + 1 < converted.size() &&
                                static_cast<unsigned char>(converted[at + 1]) <= 0x9F;
        if (c1_control) {
            // U+0080 to U+009F in UTF-8: both bytes shown escaped.
            append_escape(&shown, byte);
            append_escape(&shown, static_cast<unsigned char>(converted[++at]));
        } else if (is_hidden_control(byte)) {
            append_escape(&shown, byte);
        } else {
            shown += static_cast<char>(byte);
        }
    }
    return shown;
}
