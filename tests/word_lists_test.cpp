#include "common/word_lists.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/gbk_convert.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string temp_path(const std::string& name) {
    return testing::TempDir() + "word_lists_test_" + std::to_string(getpid()) + "_" + name;
}

void write_file(const std::string& path, const Bytes& content) {
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    if (!content.empty()) fwrite(content.data(), 1, content.size(), file);
    fclose(file);
}

void write_scrambled(const std::string& path, const Bytes& plain) {
    Bytes stored(plain.size());
    scramble_bytes(plain.data(), stored.data(), static_cast<int>(plain.size()));
    write_file(path, stored);
}

// Loads `plain` (exactly its bytes, so a read past them is caught by the
// sanitizers) and returns the dictionary with the printed console line.
FilterDictionary* load(const Bytes& plain, std::string* console) {
    testing::internal::CaptureStdout();
    FilterDictionary* dictionary = load_dictionary(plain.data(), static_cast<int>(plain.size()));
    *console = testing::internal::GetCapturedStdout();
    return dictionary;
}

int has(const FilterDictionary* dictionary, const std::string& word) {
    return dictionary_has(dictionary, word.data(), static_cast<int>(word.size()));
}

int flags_set(const FilterDictionary* dictionary, int table) {
    int set = 0;
    for (int u = 0; u < POSITION_TABLE_SIZE; ++u) set += dictionary->position[table][u] != 0;
    return set;
}

TEST(Scrambler, KnownBytesRoundTripAndSignedStateRule) {
    // Every writer and both modules depend on these exact stored bytes.
    const Bytes plain = bytes_of(std::string("ab\0cd\0", 6));
    const Bytes expected_stored = {0x3B, 0x79, 0xA3, 0xBC, 0x12, 0xEC};
    Bytes stored(plain.size());
    scramble_bytes(plain.data(), stored.data(), 6);
    EXPECT_EQ(stored, expected_stored);

    Bytes back(plain.size());
    descramble_bytes(stored.data(), back.data(), 6);
    EXPECT_EQ(back, plain);

    // The third stored byte is 0xA3: a writer that advanced the state with
    // it as 163 instead of -93 produces a file that does not read back.
    const Bytes unsigned_writer = {0x3B, 0x79, 0xA3, 0x69, 0x12, 0x26};
    descramble_bytes(unsigned_writer.data(), back.data(), 6);
    EXPECT_NE(back, plain);

    // In place, over every byte value.
    Bytes all(512);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<unsigned char>(i * 7);
    Bytes work = all;
    scramble_bytes(work.data(), work.data(), static_cast<int>(work.size()));
    EXPECT_NE(work, all);
    descramble_bytes(work.data(), work.data(), static_cast<int>(work.size()));
    EXPECT_EQ(work, all);
}

TEST(LoadDictionary, EmptyWordBetweenTwoNuls) {
    std::string console;
    FilterDictionary* dictionary = load(bytes_of(std::string("ab\0\0cd\0", 7)), &console);
    ASSERT_NE(dictionary, nullptr);
    EXPECT_EQ(console, "dictionary loaded: wordcount=3\n");
    EXPECT_EQ(has(dictionary, "ab"), 1);
    EXPECT_EQ(has(dictionary, ""), 1);
    EXPECT_EQ(has(dictionary, "cd"), 1);
    EXPECT_EQ(has(dictionary, "abcd"), 0);
    // The empty word touches no position table.
    EXPECT_EQ(flags_set(dictionary, 0), 2);
    EXPECT_EQ(dictionary->position[0][0], 0);
    EXPECT_EQ(flags_set(dictionary, 1), 0);
    free_dictionary(dictionary);
}

TEST(LoadDictionary, OddWordEndsWithItsNulInTheLastUnit) {
    std::string console;
    FilterDictionary* dictionary = load(bytes_of(std::string("abc\0", 4)), &console);
    ASSERT_NE(dictionary, nullptr);
    EXPECT_EQ(console, "dictionary loaded: wordcount=1\n");
    EXPECT_EQ(dictionary->position[0][0x6261], 1);
    EXPECT_EQ(dictionary->position[1][0x0063], 1);
    EXPECT_EQ(flags_set(dictionary, 0) + flags_set(dictionary, 1) + flags_set(dictionary, 2), 2);
    EXPECT_EQ(has(dictionary, "abc"), 1);
    free_dictionary(dictionary);
}

TEST(LoadDictionary, WordOfFourteenBytesFillsSixTablesAndIsKeptWhole) {
    std::string console;
    FilterDictionary* dictionary = load(bytes_of(std::string("abcdefghijklmn\0", 15)), &console);
    ASSERT_NE(dictionary, nullptr);
    EXPECT_EQ(console, "dictionary loaded: wordcount=1\n");
    const char* units = "abcdefghijkl";
    for (int j = 0; j < POSITION_TABLE_COUNT; ++j) {
        const int unit = static_cast<unsigned char>(units[2 * j]) |
                         (static_cast<unsigned char>(units[2 * j + 1]) << 8);
        EXPECT_EQ(dictionary->position[j][unit], 1) << j;
        EXPECT_EQ(flags_set(dictionary, j), 1) << j;
    }
    EXPECT_EQ(has(dictionary, "abcdefghijklmn"), 1);
    EXPECT_EQ(has(dictionary, "abcdefghijkl"), 0);  // what a scan could ever look up
    free_dictionary(dictionary);
}

TEST(LoadDictionary, BitmapsAgreeWithTableZeroAndWithOneUnitFinds) {
    // The scanners trust the bitmaps in place of table 0 (directly and
    // through the UTF-8 conversion) and of the finds of one-unit keys, so
    // each bit must equal what it stands for, over every unit: words of one,
    // two, three, six and fourteen bytes, the empty word (key 0, 0), and a
    // GBK double-byte character alone.
    std::string console;
    FilterDictionary* dictionary = load(
        bytes_of(std::string("x\0ab\0\0abc\0cdefgh\0abcdefghijklmn\0\xC4\xE3\0", 35)), &console);
    ASSERT_NE(dictionary, nullptr);
    EXPECT_EQ(console, "dictionary loaded: wordcount=7\n");
    int starts = 0;
    int one_units = 0;
    for (uint32_t u = 0; u < POSITION_TABLE_SIZE; ++u) {
        EXPECT_EQ(unit_bit_is_set(dictionary->start_bits, u), dictionary->position[0][u] != 0) << u;
        KeyHash key{u, 0, -1};
        EXPECT_EQ(unit_bit_is_set(dictionary->one_unit_bits, u),
                  key_table_lookup(dictionary->words, &key, KEY_FIND) == 1)
            << u;
        EXPECT_EQ(unit_bit_is_set(dictionary->code_start_bits, u),
                  unit_bit_is_set(dictionary->start_bits, gbk_unit_of(static_cast<uint16_t>(u))))
            << u;
        starts += unit_bit_is_set(dictionary->start_bits, u);
        one_units += unit_bit_is_set(dictionary->one_unit_bits, u);
    }
    EXPECT_EQ(starts, 4);     // 'x', 'ab', 'cd', and the GBK character
    EXPECT_EQ(one_units, 4);  // 'x', 'ab', the empty word, the GBK character
    EXPECT_TRUE(unit_bit_is_set(dictionary->code_start_bits, 0x4F60));  // that character's code point
    for (uint32_t b = 0; b < 256; ++b) {
        bool first_of_a_start = false;
        bool first_of_a_second = false;
        for (uint32_t second = 0; second < 256; ++second) {
            first_of_a_start |= unit_bit_is_set(dictionary->start_bits, b | second << 8);
            first_of_a_second |= dictionary->position[1][b | second << 8] != 0;
        }
        EXPECT_EQ(unit_bit_is_set(dictionary->first_byte_bits, b), first_of_a_start) << b;
        EXPECT_EQ(unit_bit_is_set(dictionary->second_byte_bits, b), first_of_a_second) << b;
    }
    for (uint32_t v = 0; v < 2 * POSITION_TABLE_SIZE; ++v) {
        const uint32_t word = dictionary->start_pass_words[v / 16];
        const uint32_t u = v % POSITION_TABLE_SIZE;
        const bool code = v >= POSITION_TABLE_SIZE;
        ASSERT_EQ((word >> (v % 16)) & 1, unit_bit_is_set(code ? dictionary->code_start_bits : dictionary->start_bits, u))
            << v;
        ASSERT_EQ((word >> (16 + v % 16)) & 1,
                  unit_bit_is_set(code ? dictionary->code_pass_bits : dictionary->one_unit_bits, u))
            << v;
    }
    free_dictionary(dictionary);
}

TEST(LoadDictionary, PairFiltersKeepEveryPairThatCanMatch) {
    // The scanners pass over a start whose first two units are not in the
    // pair bitmaps, so every key of 3 to 8 bytes must have its pair there,
    // by GBK units and by code points; longer keys only raise the flag that
    // keeps every second unit of table 1.
    std::string console;
    const std::string zhong_wen = "\xD6\xD0\xCE\xC4";  // U+4E2D U+6587
    FilterDictionary* dictionary =
        load(bytes_of("abc" + std::string(1, '\0') + zhong_wen + '\0' + "?" + '\0'), &console);
    ASSERT_NE(dictionary, nullptr);
    EXPECT_TRUE(unit_bit_is_set(dictionary->pair_bits, pair_bit_index('a' | 'b' << 8 | 'c' << 16)));
    EXPECT_TRUE(unit_bit_is_set(dictionary->pair_bits, pair_bit_index(0xD0D6 | 0xC4CEu << 16)));
    EXPECT_TRUE(unit_bit_is_set(dictionary->code_pair_bits, pair_bit_index(0x4E2D | 0x6587u << 16)));
    EXPECT_TRUE(unit_bit_is_set(dictionary->second_bits, 0xC4CE));
    EXPECT_TRUE(unit_bit_is_set(dictionary->code_second_bits, 0x6587));
    // The one-unit word "?" is what every unmapped character converts to.
    EXPECT_TRUE(unit_bit_is_set(dictionary->code_pass_bits, '?'));
    EXPECT_TRUE(unit_bit_is_set(dictionary->code_pass_bits, 0x20AC));  // the euro sign
    EXPECT_FALSE(unit_bit_is_set(dictionary->code_pass_bits, 0x4E2D));
    EXPECT_EQ(dictionary->long_keys, 0);
    // The GBK scanner's first filter: table 0, the one-unit bit, and the
    // slot of each listed pair's second unit.
    const uint32_t* start_pair = dictionary->start_pair_words;
    EXPECT_EQ(start_pair['a' | 'b' << 8], uint32_t{1} << pair_slot('c'));
    EXPECT_EQ(start_pair[0xD0D6], uint32_t{1} << pair_slot(0xC4CE));
    EXPECT_EQ(start_pair['?'], 1u);
    EXPECT_EQ(start_pair[0xCEC4], 0u) << "not in table 0";
    free_dictionary(dictionary);

    dictionary = load(bytes_of(zhong_wen + zhong_wen + "x" + '\0' + zhong_wen + '\0'), &console);
    ASSERT_NE(dictionary, nullptr);
    EXPECT_EQ(dictionary->long_keys, 1) << "a key of nine bytes is a sum";
    EXPECT_EQ(dictionary->start_pair_words[0xD0D6], ~uint32_t{1}) << "with long keys every pair goes on";
    free_dictionary(dictionary);
}

TEST(LoadDictionary, UnterminatedLastWordIsLoaded) {
    std::string console;
    for (const std::string tail : {"x", "xyz", "abcdefghijklmn"}) {
        FilterDictionary* dictionary = load(bytes_of(std::string("ab\0", 3) + tail), &console);
        ASSERT_NE(dictionary, nullptr);
        EXPECT_EQ(console, "dictionary loaded: wordcount=2\n") << tail;
        EXPECT_EQ(has(dictionary, tail), 1) << tail;
        // Its last odd unit ends in a NUL, as for a terminated word.
        if (tail == "xyz") {
            EXPECT_EQ(dictionary->position[1]['z'], 1);
        }
        free_dictionary(dictionary);
    }
}

TEST(LoadDictionary, NothingToLoadGivesAnEmptyDictionary) {
    std::string console;
    testing::internal::CaptureStdout();
    FilterDictionary* dictionary = load_dictionary(nullptr, 0);
    console = testing::internal::GetCapturedStdout();
    ASSERT_NE(dictionary, nullptr);
    EXPECT_EQ(console, "dictionary loaded: wordcount=0\n");
    EXPECT_EQ(has(dictionary, ""), 0);
    EXPECT_EQ(flags_set(dictionary, 0), 0);
    free_dictionary(dictionary);
}

TEST(ReadScrambledList, ReadsTheFileBackAndCutsAtTheLimit) {
    // Two-byte words fill the file up to 20476 bytes; then "abcdefgh" runs
    // across the cut at 20480, so only "abcde" of it is read, unterminated.
    std::string plain;
    int filler_words = 0;
    while (plain.size() + 3 <= 20475) {
        plain += std::string("w") + static_cast<char>('A' + filler_words % 26) + '\0';
        ++filler_words;
    }
    while (plain.size() < 20475) plain += '\0', ++filler_words;  // empty words pad to 20475
    plain += std::string("abcdefgh\0zz\0", 12);
    ASSERT_GT(plain.size(), static_cast<size_t>(SCRAMBLED_READ_LIMIT));
    const std::string path = temp_path("long.dat");
    write_scrambled(path, bytes_of(plain));

    int count = 0;
    unsigned char* read = read_scrambled_list(path.c_str(), &count);
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(count, SCRAMBLED_READ_LIMIT);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(read), count), plain.substr(0, count));

    std::string console;
    testing::internal::CaptureStdout();
    FilterDictionary* dictionary = load_dictionary(read, count);
    console = testing::internal::GetCapturedStdout();
    ASSERT_NE(dictionary, nullptr);
    EXPECT_EQ(console, "dictionary loaded: wordcount=" + std::to_string(filler_words + 1) + "\n");
    EXPECT_EQ(has(dictionary, "wA"), 1);
    EXPECT_EQ(has(dictionary, "abcde"), 1);
    EXPECT_EQ(has(dictionary, "abcdefgh"), 0);
    EXPECT_EQ(has(dictionary, "zz"), 0);
    free_dictionary(dictionary);
    free_scrambled_list(read);
    remove(path.c_str());
}

TEST(ReadScrambledList, MissingAndEmptyFiles) {
    int count = 0;
    EXPECT_EQ(read_scrambled_list(temp_path("absent.dat").c_str(), &count), nullptr);
    EXPECT_EQ(count, -1);

    const std::string path = temp_path("empty.dat");
    write_file(path, {});
    unsigned char* read = read_scrambled_list(path.c_str(), &count);
    EXPECT_NE(read, nullptr);
    EXPECT_EQ(count, 0);
    free_scrambled_list(read);
    remove(path.c_str());
}

int injection_has(KeyTable* list, const std::string& word) {
    KeyHash key{};
    make_key_hash(word.c_str(), static_cast<int32_t>(word.size()), &key);
    return key_table_lookup(list, &key, KEY_FIND);
}

TEST(LoadInjectionList, LineRules) {
    const std::string long_line = std::string(253, 'a') + "L" + std::string(46, 'b');  // 300 bytes
    const std::string path = temp_path("injection.txt");
    write_file(path, bytes_of("SELECT\r\nselect\n\n" + long_line + "\nunion"));
    int opened = 0;
    KeyTable* list = load_injection_list(path.c_str(), &opened);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(opened, 1);
    const struct {
        std::string word;
        int present;
        const char* why;
    } cases[] = {
        {"SELECT", 1, "CR LF line end removed by text mode"},
        {"select", 1, "case kept"},
        {"", 1, "an empty line is the empty word"},
        {std::string(253, 'a'), 1, "first piece of a 300-byte line, its 254th byte lost"},
        {std::string(46, 'b'), 1, "second piece of the line"},
        {long_line, 0, "the whole line is never a word"},
        {"unio", 1, "last line without a line feed loses its last byte"},
        {"union", 0, "last line without a line feed loses its last byte"},
        {"SELECT\r", 0, "no carriage return stays in a word"},
    };
    for (const auto& c : cases) EXPECT_EQ(injection_has(list, c.word), c.present) << c.why;
    key_table_destroy(list);
    remove(path.c_str());
}

TEST(LoadInjectionList, MissingFileGivesEmptyList) {
    int opened = 1;
    KeyTable* list = load_injection_list(temp_path("absent.txt").c_str(), &opened);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(injection_has(list, ""), 0);
    key_table_destroy(list);
}

}  // namespace
