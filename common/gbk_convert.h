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
