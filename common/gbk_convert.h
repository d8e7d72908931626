// UTF-8 to GBK conversion, one character at a time, for matching UTF-8 text
// against GBK dictionaries. Constant tables, no state: safe on any thread.
#pragma once
#include <cstdint>

constexpr int GBK_ROW_COUNT = 512;  // rows of 128 code units
constexpr uint16_t GBK_UNMAPPED = 0xFFFD;

// Row r covers code units r*128 .. r*128+127; null rows map nothing. A value
// up to 0xFF is one byte; a larger one is lead byte (low 8 bits) then trail
// byte (high 8 bits).
extern const uint16_t* const GBK_ROW_TABLE[GBK_ROW_COUNT];

// Length of a UTF-8 sequence by its first byte (0 for 0x80-0xBF, 0xFE, 0xFF).
extern const unsigned char UTF8_SEQUENCE_LENGTH[256];

// Writes the GBK bytes of code unit c and a NUL into out (3 bytes); returns 1
// or 2 ('?' for no mapping). Returns 0 when out is null.
int unicode_to_gbk(unsigned char* out, uint16_t c);

// Converts the character at `text` (`remaining` bytes from there to the end)
// into out (3 bytes): returns the bytes consumed, 1 to 6. Letters and digits
// travel in pairs with the byte after them. A sequence cut off by the end
// consumes 1 and writes nothing.
int utf8_char_to_gbk(unsigned char* out, const unsigned char* text, int remaining);

// 1 for ASCII control characters, space and punctuation, else 0.
int is_separator_byte(unsigned char byte);

// ---- inline forms for the word scanners' per-position paths -------------------

// The separator flags of is_separator_byte, as a table a loop can read inline.
struct SeparatorByteFlags {
    unsigned char flag[256];
};

constexpr SeparatorByteFlags make_separator_byte_flags() {
    SeparatorByteFlags table{};
    for (int byte = 0; byte < 256; ++byte) {
        const bool separator = byte <= 0x2F || (byte >= 0x3A && byte <= 0x40) ||
                               (byte >= 0x5B && byte <= 0x60) || (byte >= 0x7B && byte <= 0x7E);
        table.flag[byte] = separator ? 1 : 0;
    }
    return table;
}

inline constexpr SeparatorByteFlags SEPARATOR_BYTE_FLAGS = make_separator_byte_flags();

// An ASCII letter or digit (as isalnum in the "C" locale), inline.
inline bool utf8_ascii_alnum(unsigned char byte) {
    return static_cast<unsigned char>(byte - '0') < 10 ||
           static_cast<unsigned char>((byte | 0x20) - 'a') < 26;
}

// A unit value no two bytes can form: the unit of a sequence cut off by the end.
constexpr uint32_t GBK_NO_UNIT = 0x10000;

// The unit of what unicode_to_gbk writes for c.
inline uint32_t gbk_unit_of(uint16_t c) {
    const uint16_t* row = GBK_ROW_TABLE[c >> 7];
    const uint16_t gbk = row ? row[c & 0x7F] : GBK_UNMAPPED;
    return gbk == GBK_UNMAPPED ? static_cast<uint32_t>('?') : gbk;
}

// What utf8_char_to_gbk does at `text`, given as the unit its output forms:
// the first two output bytes, the first in the low 8 bits (the second is the
// NUL when one byte is written), or GBK_NO_UNIT when the sequence is cut off
// and nothing is written. Returns the bytes consumed, as utf8_char_to_gbk.
// A two-byte GBK value in the table is already lead byte low, trail byte
// high, so it is the unit as it stands.
inline int utf8_char_to_gbk_unit(const unsigned char* text, int remaining, uint32_t* unit) {
    const unsigned char first = text[0];
    if (first < 0x80) {
        // Letters and digits pair with the byte after them; any other ASCII
        // byte maps to itself (row 0 holds U+0000-U+007F unchanged).
        if (utf8_ascii_alnum(first) && remaining >= 2) {
            *unit = static_cast<uint32_t>(first | (text[1] << 8));
            return 2;
        }
        *unit = first;
        return 1;
    }
    const int length = UTF8_SEQUENCE_LENGTH[first];
    if (length == 0) {  // a continuation byte, 0xFE or 0xFF stands for itself
        *unit = first;
        return 1;
    }
    if (remaining < length) {
        *unit = GBK_NO_UNIT;
        return 1;
    }
    // The lead mask of a sequence of n bytes leaves the low 7 - n bits.
    uint32_t value = first & (0x7Fu >> length);
    for (int i = 1; i < length; ++i) value = (value << 6) + (text[i] & 0x3Fu);
    *unit = gbk_unit_of(static_cast<uint16_t>(value & 0xFFFF));
    return length;
}
