// UTF-8 to GBK, one character at a time. GBK_ROW_TABLE itself is generated
// from common/data/cp936-to-gbk.tsv at build time (common/gbk_table.cmake).
//
// Policy for odd UTF-8: a continuation byte, 0xFE or 0xFF stands for itself;
// the bytes after a lead byte are taken as its continuation bytes whatever
// they are (overlong and malformed forms are decoded, not rejected); a code
// point above U+FFFF is looked up by its low 16 bits; a sequence cut off by
// the end of the text consumes one byte and writes nothing.
#include "common/gbk_convert.h"


#define QUILL_REPEAT_16(v) v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v

const unsigned char UTF8_SEQUENCE_LENGTH[256] = {
    // 0x00-0x7F: ASCII
    QUILL_REPEAT_16(1), QUILL_REPEAT_16(1), QUILL_REPEAT_16(1), QUILL_REPEAT_16(1),
    QUILL_REPEAT_16(1), QUILL_REPEAT_16(1), QUILL_REPEAT_16(1), QUILL_REPEAT_16(1),
    // 0x80-0xBF: continuation bytes
    QUILL_REPEAT_16(0), QUILL_REPEAT_16(0), QUILL_REPEAT_16(0), QUILL_REPEAT_16(0),
    // 0xC0-0xDF, 0xE0-0xEF
    QUILL_REPEAT_16(2), QUILL_REPEAT_16(2), QUILL_REPEAT_16(3),
    // 0xF0-0xF7, 0xF8-0xFB, 0xFC-0xFD, 0xFE-0xFF
    4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 0, 0};

#undef QUILL_REPEAT_16

namespace {

constexpr unsigned char UNMAPPED_BYTE = '?';

// Bits of the first byte that mark a sequence of length n (index n).
constexpr unsigned char UTF8_LEAD_MASK[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

}  // namespace

int unicode_to_gbk(unsigned char* out, uint16_t c) {
    if (!out) return 0;
    const uint16_t* row = GBK_ROW_TABLE[c >> 7];
    const uint16_t value = row ? row[c & 0x7F] : GBK_UNMAPPED;
    if (value == GBK_UNMAPPED) {
        out[0] = UNMAPPED_BYTE;
        out[1] = 0;
        return 1;
    }
    if (value <= 0xFF) {
        out[0] = static_cast<unsigned char>(value);
        out[1] = 0;
        return 1;
    }
    out[0] = static_cast<unsigned char>(value & 0xFF);
    out[1] = static_cast<unsigned char>(value >> 8);
    out[2] = 0;
    return 2;
}

int utf8_char_to_gbk(unsigned char* out, const unsigned char* text, int remaining) {
    const unsigned char first = text[0];
    // Letters and digits go in pairs, as they lie in the dictionary's
    // two-byte units. The callers leave at least one byte after them; with
    // none, the letter stands alone rather than read past the text.
    if (utf8_ascii_alnum(first)) {
        out[0] = first;
        out[1] = remaining >= 2 ? text[1] : 0;
        out[2] = 0;
        return remaining >= 2 ? 2 : 1;
    }
    const int length = UTF8_SEQUENCE_LENGTH[first];
    if (length == 0) {
        out[0] = first;
        out[1] = 0;
        return 1;
    }
    if (remaining < length) return 1;
    uint32_t value = first & static_cast<unsigned char>(~UTF8_LEAD_MASK[length]);
    for (int i = 1; i < length; ++i) value = (value << 6) + (text[i] & 0x3F);
    unicode_to_gbk(out, static_cast<uint16_t>(value & 0xFFFF));
    return length;
}

// Control characters, space and ASCII punctuation: the bytes that may stand
// between the characters of a dictionary word in text.
int is_separator_byte(unsigned char byte) { return SEPARATOR_BYTE_FLAGS.flag[byte]; }
