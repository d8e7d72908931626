/*
 * Checks the GBK conversion tables and routines against a data file and against chosen cases. The
 * row table splits each 16-bit code unit into a row (the unit shifted right by seven) and a slot
 * (its low seven bits). A null row means none of its units is mapped, and table_value reads the
 * table the same way. The byte-level tests drive unicode_to_gbk and utf8_char_to_gbk. The last
 * tests require the inline helpers used by scanners (the unit form, the separator flag table and
 * the alphanumeric test) to give exactly what the out-of-line functions give for every input.
 */
#include "common/gbk_convert.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The stored value of a code unit, or GBK_UNMAPPED.
uint16_t table_value(uint16_t c) {
    // The row is the unit divided by 128 and the slot is the remainder: U+4E2D gives row 156, slot
    // 45 (0x2D). A null row stands for 128 unmapped units and is never indexed.
    const uint16_t* row = GBK_ROW_TABLE[c >> 7];
    return row ? row[c & 0x7F] : GBK_UNMAPPED;
}

// Renders each byte as two uppercase hex digits, so a mismatch prints readable bytes and embedded
// NULs compare like any other byte; two digits plus the terminator fit the four-byte buffer.
std::string hex(const std::string& bytes) {
    std::string out;
    char pair[4];
    for (unsigned char b : bytes) {
        snprintf(pair, sizeof pair, "%02X", b);
        out += pair;
    }
    return out;
}

// Each line of the file holds a code unit and its output bytes, both in hex. The whole file must
// match the table, and the counts that follow show the table holds nothing beyond the file.
TEST(GbkRowTable, MatchesTheDataFileEntryByEntry) {
    std::ifstream data(QUILL_SOURCE_DIR "/common/data/cp936-to-gbk.tsv");
    ASSERT_TRUE(data.is_open());
    std::string line;
    int lines = 0;
    int private_use = 0;
    while (std::getline(data, line)) {
        std::istringstream fields(line);
        std::string code_text, bytes_text;
        ASSERT_TRUE(fields >> code_text >> bytes_text) << line;
        const auto code = static_cast<uint16_t>(std::stoul(code_text, nullptr, 16));
        // Four hex digits mean two output bytes, written lead byte first in the file: D6D0 becomes
        // the stored 0xD0D6, whose low byte 0xD6 is the lead.
        const auto bytes = static_cast<uint16_t>(std::stoul(bytes_text, nullptr, 16));
        // Two output bytes are stored lead byte low.
        const uint16_t expected =
            bytes_text.size() == 4 ? static_cast<uint16_t>((bytes >> 8) | (bytes << 8)) : bytes;
        ASSERT_EQ(table_value(code), expected) << "U+" << code_text;
        ++lines;
        // E000 to E864 is 2149 units, so a private_use total of 2149 means every unit in that
        // range appears in the file.
        if (code >= 0xE000 && code <= 0xE864) ++private_use;
    }

    int rows = 0;
    int mapped = 0;
    for (int r = 0; r < GBK_ROW_COUNT; ++r) {
        if (!GBK_ROW_TABLE[r]) continue;
        ++rows;
        for (int i = 0; i < 128; ++i) mapped += GBK_ROW_TABLE[r][i] != GBK_UNMAPPED;
    }
    // Every mapped unit of the table is a line of the file and vice versa.
    EXPECT_EQ(lines, 24481);
    EXPECT_EQ(mapped, 24481);
    // 213 is the number of 128-unit rows covered by the next test's ranges; 0x4E00 to 0x9FFF alone
    // is rows 156 through 319, that is 164 rows.
    EXPECT_EQ(rows, 213);
    EXPECT_EQ(private_use, 2149);
    EXPECT_EQ(mapped - private_use, 21919 + 413);  // GBK characters + best-fit substitutes
}

// A row is expected present exactly when it overlaps a listed unit range, with each range bound
// shifted right by seven to its row.
TEST(GbkRowTable, KeepsExactlyTheListedRows) {
    const int kept[][2] = {{0x0000, 0x02FF}, {0x0380, 0x047F}, {0x2000, 0x207F}, {0x2100, 0x237F},
                           {0x2400, 0x267F}, {0x3000, 0x32FF}, {0x3380, 0x33FF}, {0x4E00, 0x9FFF},
                           {0xE000, 0xE87F}, {0xF900, 0xFA7F}, {0xFE00, 0xFE7F}, {0xFF00, 0xFFFF}};
    for (int r = 0; r < GBK_ROW_COUNT; ++r) {
        bool expected = false;
        for (const auto& range : kept) expected |= r >= (range[0] >> 7) && r <= (range[1] >> 7);
        EXPECT_EQ(GBK_ROW_TABLE[r] != nullptr, expected) << "row " << r;
    }
}

TEST(UnicodeToGbk, WritesBytesAndNul) {
    struct Case {
        uint16_t code;
        std::string expected;
        const char* why;
    } cases[] = {
        {0x0041, "A", "ASCII maps to itself"},
        {0x0000, std::string(1, '\0'), "U+0000 is the byte 00"},
        {0x4E2D, "\xD6\xD0", "lead byte first"},
        {0x0080, "\x80", "best fit to a single high byte"},
        {0x00B2, "2", "best fit to ASCII"},
        {0x00C0, "\xA8\xA4", "best fit to a GBK letter"},
        {0x3197, "\xD6\xD0", "best fit to an ideograph"},
        {0xF901, "\xB8\xFC", "compatibility ideograph to unified"},
        {0xE000, "\xAA\xA1", "private use, first"},
        {0xE766, "\xA2\xAB", "private use in code page order"},
        {0xE864, "\xFE\xA0", "private use, last"},
        {0x20AC, "?", "euro sign: absent row"},
        {0xE865, "?", "kept row, unmapped unit"},
        {0x0300, "?", "absent row"},
        {0xFFFF, "?", "last unit of a kept row, unmapped"},
    };
    // The output is filled with 0xEE first, so a missing terminator shows up. The result must be
    // the expected bytes followed by a NUL, and the return value must be their count; U+0000
    // writes one zero byte plus the terminator and returns 1.
    for (const Case& c : cases) {
        unsigned char out[3] = {0xEE, 0xEE, 0xEE};
        const int written = unicode_to_gbk(out, c.code);
        EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(out), written)), hex(c.expected)) << c.why;
        EXPECT_EQ(out[written], 0) << c.why;
    }
    // With no output buffer nothing is written and the count is 0.
    EXPECT_EQ(unicode_to_gbk(nullptr, 0x4E2D), 0);
}

// consumed is how many input bytes one call uses, and the output is compared over the expected
// length and then must hold a NUL. ASCII letters and digits take the next byte along, while
// punctuation goes alone. Bytes that cannot start a sequence are copied, and decoding follows the
// lead byte's length without checking the bytes after it.
TEST(Utf8CharToGbk, ConvertsOneCharacter) {
    struct Case {
        std::string text;
        int consumed;
        std::string expected;
        const char* why;
    } cases[] = {
        {"\xE4\xB8\xAD", 3, "\xD6\xD0", "U+4E2D"},
        {"\xC2\xB2", 2, "2", "best fit of U+00B2"},
        {"\xE2\x82\xAC", 3, "?", "euro sign has no GBK form"},
        {"\xF0\x9F\x98\x80", 4, "?", "U+1F600 looked up as U+F600, absent row"},
        {"Ab", 2, "Ab", "letters travel in pairs"},
        {"7!", 2, "7!", "a digit takes the byte after it whatever it is"},
        {".x", 1, ".", "punctuation alone"},
        {std::string("\0x", 2), 1, std::string(1, '\0'), "NUL is a one-byte character"},
        {"\x80", 1, "\x80", "stray continuation byte stands for itself"},
        {"\xFE", 1, "\xFE", "0xFE stands for itself"},
        {"\xFF\x80", 1, "\xFF", "0xFF stands for itself"},
        {"\xEE\x80\x80", 3, "\xAA\xA1", "U+E000"},
        {"\xC1\x81", 2, "A", "overlong form of 'A' is decoded"},
        {"\xE4\x38\x2D", 3, "\xD6\xD0", "following bytes need not be continuation bytes"},
        {"\xF8\x80\x84\xB8\xAD", 5, "\xD6\xD0", "five-byte form of U+4E2D"},
        {"\xFC\x81\x80\x84\xB8\xAD", 6, "\xD6\xD0", "six-byte form, bits above 16 dropped"},
    };
    for (const Case& c : cases) {
        unsigned char out[3] = {0xEE, 0xEE, 0xEE};
        const int consumed = utf8_char_to_gbk(
            out, reinterpret_cast<const unsigned char*>(c.text.data()), static_cast<int>(c.text.size()));
        EXPECT_EQ(consumed, c.consumed) << c.why;
        const std::string written(reinterpret_cast<char*>(out), c.expected.size());
        EXPECT_EQ(hex(written), hex(c.expected)) << c.why;
        EXPECT_EQ(out[c.expected.size()], 0) << c.why;
    }
}

// When the lead byte asks for more bytes than remain, one byte is consumed and the output is left
// as it was, so 0xEE stays in both slots.
TEST(Utf8CharToGbk, SequenceCutOffByTheEndConsumesOneAndWritesNothing) {
    const unsigned char texts[][3] = {{0xE4, 0xB8, 0}, {0xC2, 0, 0}, {0xF0, 0x9F, 0x98}};
    const int remaining[] = {2, 1, 3};
    for (int i = 0; i < 3; ++i) {
        unsigned char out[3] = {0xEE, 0xEE, 0xEE};
        EXPECT_EQ(utf8_char_to_gbk(out, texts[i], remaining[i]), 1) << i;
        EXPECT_EQ(out[0], 0xEE) << i;
        EXPECT_EQ(out[1], 0xEE) << i;
    }
}

TEST(Utf8CharToGbk, LetterAtTheVeryEndStaysInsideTheText) {
    // Callers leave a byte after a letter; if one does not, nothing past the
    // text is read and the letter stands alone.
    const unsigned char text[1] = {'Q'};
    unsigned char out[3] = {0xEE, 0xEE, 0xEE};
    EXPECT_EQ(utf8_char_to_gbk(out, text, 1), 1);
    EXPECT_EQ(out[0], 'Q');
    EXPECT_EQ(out[1], 0);
}

// Lengths by lead byte are 0 for continuation bytes 0x80 to 0xBF and for 0xFE and 0xFF, rising to
// 6 for 0xFC and 0xFD.
TEST(Utf8SequenceLength, ByFirstByte) {
    const struct {
        int first, last, length;
    } ranges[] = {{0x00, 0x7F, 1}, {0x80, 0xBF, 0}, {0xC0, 0xDF, 2}, {0xE0, 0xEF, 3},
                  {0xF0, 0xF7, 4}, {0xF8, 0xFB, 5}, {0xFC, 0xFD, 6}, {0xFE, 0xFF, 0}};
    for (const auto& range : ranges) {
        for (int b = range.first; b <= range.last; ++b) EXPECT_EQ(UTF8_SEQUENCE_LENGTH[b], range.length) << b;
    }
}

TEST(IsSeparatorByte, PunctuationYesLettersDigitsAndHighBytesNo) {
    for (int b : {0x00, 0x09, 0x20, 0x2C, 0x2F, 0x3A, 0x40, 0x5B, 0x60, 0x7B, 0x7E}) {
        EXPECT_EQ(is_separator_byte(static_cast<unsigned char>(b)), 1) << b;
    }
    for (int b : {0x30, 0x39, 0x41, 0x5A, 0x61, 0x7A, 0x7F, 0x80, 0xA1, 0xFF}) {
        EXPECT_EQ(is_separator_byte(static_cast<unsigned char>(b)), 0) << b;
    }
}

// The scanners' inline unit must be what utf8_char_to_gbk writes, for every
// first byte, every code unit of the plane, and every way of being cut off.
TEST(Utf8CharToGbkUnit, MatchesTheConversionEverywhere) {
    // Packs the written bytes first byte low and second byte high to compare with the inline unit.
    // A second slot still holding the 0xFF prefill means nothing was written, which must give
    // GBK_NO_UNIT.
    auto check = [](const std::vector<unsigned char>& text, int remaining) {
        // A written second byte is a NUL or a GBK trail byte, never 0xFF.
        unsigned char out[3] = {0xFF, 0xFF, 0xFF};
        const int consumed = utf8_char_to_gbk(out, text.data(), remaining);
        uint32_t unit = 0;
        EXPECT_EQ(utf8_char_to_gbk_unit(text.data(), remaining, &unit), consumed);
        const uint32_t written =
            out[1] == 0xFF ? GBK_NO_UNIT : static_cast<uint32_t>(out[0] | (out[1] << 8));
        EXPECT_EQ(unit, written) << std::hex << "first byte " << int(text[0]) << " remaining "
                                 << std::dec << remaining;
    };
    // Every first byte, followed by continuation bytes, by letters, by
    // nothing (cut off).
    for (int first = 0; first < 256; ++first) {
        // 256 first bytes, four follow bytes and six lengths make 6144 checks, which cut every
        // lead byte off at each point.
        for (int follow : {0x80, 0xBF, int('a'), 0x00}) {
            const unsigned char f = static_cast<unsigned char>(follow);
            const unsigned char lead = static_cast<unsigned char>(first);
            const std::vector<unsigned char> text = {lead, f, f, f, f, f};
            for (int remaining = 1; remaining <= 6; ++remaining) check(text, remaining);
        }
    }
    // Every code unit of the plane in its three-byte form.
    for (int c = 0; c < 0x10000; ++c) {
        // Builds the three-byte form of c, so U+4E2D gives E4 B8 AD. The loop also runs through
        // the surrogate range and units in absent rows.
        const std::vector<unsigned char> text = {
            static_cast<unsigned char>(0xE0 | (c >> 12)),
            static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)),
            static_cast<unsigned char>(0x80 | (c & 0x3F))};
        check(text, 3);
    }
}

// The flag table must equal is_separator_byte for all 256 bytes. utf8_ascii_alnum must hold only
// for ASCII letters and digits, and the byte < 0x80 condition keeps isalnum's locale out of the
// high half.
TEST(IsSeparatorByte, InlineTableAgrees) {
    for (int byte = 0; byte < 256; ++byte) {
        const unsigned char b = static_cast<unsigned char>(byte);
        EXPECT_EQ(SEPARATOR_BYTE_FLAGS.flag[b], is_separator_byte(b)) << byte;
        EXPECT_EQ(utf8_ascii_alnum(b), isalnum(byte) != 0 && byte < 0x80) << byte;
    }
}

}  // namespace
