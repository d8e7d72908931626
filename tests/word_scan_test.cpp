#include "common/word_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/support/word_scan_reference.h"

namespace {

// GBK characters: X = 测 (test), Y = 试 (try), Z = 文 (text), W = 字 (letter).
#define X "\xB2\xE2"
#define Y "\xCA\xD4"
#define Z "\xCE\xC4"
#define W "\xD7\xD6"
// The same four in UTF-8.
#define UX "\xE6\xB5\x8B"
#define UY "\xE8\xAF\x95"
#define UZ "\xE6\x96\x87"
#define UW "\xE5\xAD\x97"

FilterDictionary* dictionary_of(const std::vector<std::string>& words) {
    std::string plain;
    for (const std::string& word : words) plain += word + '\0';
    testing::internal::CaptureStdout();  // the word count line
    FilterDictionary* dictionary = load_dictionary(
        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    testing::internal::GetCapturedStdout();
    return dictionary;
}

enum Encoding { GBK, UTF8 };

struct ScanResult {
    std::string text;
    int hits;
};

// Scans a heap copy of exactly the text's bytes, so that any read or write
// outside it is caught by the address sanitizer.
ScanResult scan(const FilterDictionary* dictionary, Encoding encoding, const std::string& text,
                int* carry = nullptr) {
    std::vector<unsigned char> bytes(text.begin(), text.end());
    unsigned char* start = bytes.data();
    unsigned char* end = start + bytes.size();
    const int hits = encoding == GBK ? mask_gbk_words(dictionary, start, end, carry)
                                     : mask_utf8_words(dictionary, start, end);
    return {std::string(bytes.begin(), bytes.end()), hits};
}

struct Case {
    std::vector<std::string> words;
    Encoding encoding;
    std::string text;
    std::string expected;
    int hits;
    const char* why;
};

TEST(WordScan, MasksWordsInPlace) {
    const Case cases[] = {
        {{X Y}, GBK, "a" X Y "b", "a****b", 1, "word in text"},
        {{X Y}, GBK, X ", " Y "z", "******z", 1, "separators inside a word are masked"},
        {{X Y}, GBK, X "-" Y, "*****", 1, "separator inside a word at the very end"},
        {{X Y}, GBK, X Y " " X Y, "**** ****", 2, "each occurrence counts"},
        {{X Y, X Y Z}, GBK, X Y Z, "******", 1, "longest first"},
        {{X Y, X Y Z}, GBK, X Y W, "****" W, 1, "shorter word when the longer one fails"},
        {{X, X Y}, GBK, X Y, "****", 1, "longest first over a one-character word"},
        {{X Y Z W X Y Z}, GBK, X Y Z W X Y Z, X Y Z W X Y Z, 0, "seven characters never match"},
        {{X Y Z W X Y}, GBK, X Y Z W X Y "!", "************!", 1, "six characters do"},
        {{"QQ"}, GBK, "myQQ", "my**", 1, "GBK steps one byte over ASCII"},
        {{"QQ"}, UTF8, "myQQ", "my**", 1, "UTF-8 steps two bytes over letters"},
        {{"QQ"}, UTF8, "xQQ!", "xQQ!", 0, "UTF-8 pairs 'xQ' then 'Q!'"},
        {{X "a"}, GBK, X "a!more", "***!more", 1, "trailing letter ends an odd word"},
        {{X "a"}, GBK, X "ab!more", X "ab!more", 0, "a letter followed by a letter is no tail"},
        {{X "a"}, GBK, X "a!", X "a!", 0, "the tail needs two bytes after it"},
        {{"abc"}, GBK, "xabc d", "x*** d", 1, "odd ASCII word inside a value"},
        {{"abc"}, UTF8, "xabc d", "xabc d", 0, "UTF-8 meets 'ab' only at odd offsets here"},
        {{"abc"}, GBK, "abc abc", "*** abc", 1, "second 'abc' has too few bytes after it"},
        {{"abc"}, GBK, "abc!", "abc!", 0, "tail rule needs p + 1 before the last byte"},
        {{"abc"}, GBK, "abc!!", "***!!", 1, "two bytes after the tail letter"},
        {{"abc"}, GBK, "ab,c!!", "****!!", 1, "tail letter after a separator"},
        {{"abcd"}, GBK, "xxabcd", "xx****", 1, "even word at the very end"},
        {{"SELECT"}, GBK, "select", "select", 0, "case matters"},
        {{X Y}, UTF8, "<" UX UY ">", "<******>", 1, "UTF-8 characters converted, mask over UTF-8 bytes"},
        {{X Y}, UTF8, "a" UX UY, "a" UX UY, 0, "a letter takes the lead byte after it"},
        {{X Y}, UTF8, UX ", " UY, "********", 1, "separators inside a UTF-8 word"},
        {{X Y Z}, UTF8, UX UY UW, UX UY UW, 0, "third character differs"},
        {{"?"}, UTF8, "\xE2\x82\xAC\xE2\x82\xAC!", "******!", 2, "unmapped characters convert to '?'"},
        // The euro sign converts to the one-byte unit '?' NUL inside the
        // candidate; the key of three units is all six bytes, NUL included,
        // so it is not the key of the three-byte word X "?".
        {{X "?", "abcd" Z}, UTF8, UX "\xE2\x82\xAC" UZ "!", "******" UZ "!", 1,
         "a zero byte inside a candidate key is part of it"},
    };
    for (const Case& c : cases) {
        FilterDictionary* dictionary = dictionary_of(c.words);
        ASSERT_NE(dictionary, nullptr);
        const ScanResult result = scan(dictionary, c.encoding, c.text);
        EXPECT_EQ(result.text, c.expected) << c.why;
        EXPECT_EQ(result.hits, c.hits) << c.why;
        free_dictionary(dictionary);
    }
}

TEST(WordScan, StaysInsideTheRange) {
    // Each text ends where a careless scan would read on: the separator skip,
    // the tail rule, a unit begun on the last byte, a cut-off UTF-8 sequence.
    const Case cases[] = {
        {{X Y}, GBK, X ",,,,", X ",,,,", 0, "separators run to the end"},
        {{X Y}, UTF8, UX ",,,,", UX ",,,,", 0, "separators run to the end"},
        {{X Y}, GBK, X "\xCA", X "\xCA", 0, "half a character at the end"},
        {{"abc"}, GBK, "abc", "abc", 0, "tail letter is the last byte"},
        {{"abc"}, UTF8, "abc", "abc", 0, "tail letter is the last byte"},
        {{X Y}, UTF8, UX "\xE8\xAF", UX "\xE8\xAF", 0, "second character cut off by the end"},
        {{X Y}, UTF8, UX UY "\xE6", "******\xE6", 1, "cut-off lead byte after a word"},
        {{X Y}, UTF8, "\xE6\xB5", "\xE6\xB5", 0, "first character cut off"},
        {{"ab"}, UTF8, "\xF0" "ab", "\xF0" "**", 1, "a cut-off lead byte uses one byte"},
        {{X Y}, GBK, "", "", 0, "empty"},
        {{X Y}, UTF8, "\xB2", "\xB2", 0, "one byte"},
    };
    for (const Case& c : cases) {
        FilterDictionary* dictionary = dictionary_of(c.words);
        ASSERT_NE(dictionary, nullptr);
        const ScanResult result = scan(dictionary, c.encoding, c.text);
        EXPECT_EQ(result.text, c.expected) << c.why;
        EXPECT_EQ(result.hits, c.hits) << c.why;
        free_dictionary(dictionary);
    }
}

TEST(WordScan, CutOffSequenceIsNoUnitEvenWhereEveryUnitIsListed) {
    // With every position-table flag set and the empty word listed (its key
    // is that of a zero unit), a cut-off sequence must still start no word
    // and end the candidate: its unit lies outside every table.
    FilterDictionary* dictionary = dictionary_of({"", X Y});
    ASSERT_NE(dictionary, nullptr);
    for (auto& table : dictionary->position) {
        for (auto& flag : table) flag = 1;
    }
    const ScanResult after_word = scan(dictionary, UTF8, UX UY "\xE8\xAF");
    EXPECT_EQ(after_word.text, "******\xE8\xAF");
    EXPECT_EQ(after_word.hits, 1);
    const ScanResult alone = scan(dictionary, UTF8, "\xE6\xB5");
    EXPECT_EQ(alone.text, "\xE6\xB5");
    EXPECT_EQ(alone.hits, 0);
    free_dictionary(dictionary);
}

TEST(WordScan, GbkCarryAcrossChunks) {
    FilterDictionary* dictionary = dictionary_of({X Y});
    ASSERT_NE(dictionary, nullptr);
    // The next chunk begins with the trail byte of X's lead; the scan must
    // skip it, or it would read B2 E2 CA D4 as E2 B2 | E2 CA | D4.
    const std::string next = "\xE2" X Y;
    int carry = 0;
    EXPECT_EQ(scan(dictionary, GBK, "ab\xB2", &carry).text, "ab\xB2");
    EXPECT_EQ(carry, 1);
    EXPECT_EQ(scan(dictionary, GBK, next, &carry).text, "\xE2****");
    EXPECT_EQ(carry, 0);

    carry = 0;
    EXPECT_EQ(scan(dictionary, GBK, next, &carry).text, next) << "without the carry it misaligns";

    // An ASCII last byte carries nothing.
    carry = 0;
    scan(dictionary, GBK, X "ab", &carry);
    EXPECT_EQ(carry, 0);

    // A carry over an empty chunk waits for the next byte.
    carry = 1;
    scan(dictionary, GBK, "", &carry);
    EXPECT_EQ(carry, 1);
    free_dictionary(dictionary);
}

TEST(WordScan, GbkCarryAfterAMatchThatEndsOnTheLastLeadByte) {
    FilterDictionary* dictionary = dictionary_of({X Y});
    ASSERT_NE(dictionary, nullptr);
    int carry = 0;
    const ScanResult first = scan(dictionary, GBK, X Y "\xB2", &carry);
    EXPECT_EQ(first.text, "****\xB2");
    EXPECT_EQ(carry, 1);
    EXPECT_EQ(scan(dictionary, GBK, "\xE2" X Y, &carry).text, "\xE2****");
    free_dictionary(dictionary);
}

TEST(WordScan, EmptyDictionaryMasksNothing) {
    FilterDictionary* dictionary = dictionary_of({});
    ASSERT_NE(dictionary, nullptr);
    EXPECT_EQ(scan(dictionary, GBK, X Y "abc").hits, 0);
    EXPECT_EQ(scan(dictionary, UTF8, UX UY "abc").hits, 0);
    free_dictionary(dictionary);
}

// The scanner's fast paths must give exactly what the plain scan gives: the
// same bytes, hits and carry on text that mixes words, near-words, letters,
// separators, markup and malformed bytes, cut at every kind of boundary, on
// every candidate search path (forced one by one).
struct GeneratedText {
    std::vector<std::string> words;       // the dictionary
    std::vector<std::string> gbk_pieces;  // text pieces, and words put in whole
    std::vector<std::string> gbk_whole;
    std::vector<std::string> utf8_pieces;
    std::vector<std::string> utf8_whole;
};

GeneratedText generated_material() {
    GeneratedText m;
    m.words = {X Y, X Y Z, Y, "QQ", "abc", "ab1", X "a", "a" X, "Ab", "2",
               Z W Z W Z W,             // six units: the longest that can match
               Z W Z W Z W X,           // seven units: never matches
               X "12345", "ab" Y "cd",  // long keys, hashed by sums
               "\xA3\xAC" X,            // a GBK punctuation mark first
               std::string(X "\0" Y, 5)};
    m.gbk_pieces = {X, Y, Z, W, "Q", "QQ", "a", "b", "c", "1", "2", "A", " ", ",", "<p>", "\n", "!",
                    "\xA3\xAC", "\x80", "\xFF", "\xB2", "\xE2", "\xA1", std::string(1, '\0'), "\x7F"};
    m.gbk_whole = m.words;
    m.utf8_pieces = {UX, UY, UZ, UW, "Q", "QQ", "a", "b", "c", "1", "2", "A", " ", ",", "<p>", "\n", "!",
                     "\xEF\xBC\x8C",      // fullwidth comma
                     "\xC2\xB2",          // superscript two: the letter '2'
                     "\xE2\x82\xAC",      // euro sign: '?'
                     "\xF0\x9F\x98\x80",  // above U+FFFF
                     "\xEE\x80\x80",      // private use
                     "\xC1\x81",          // overlong 'A'
                     "\x80", "\xFE", "\xFF", "\xE6", "\xE6\xB5", "\xF0\x9F", std::string(1, '\0'), "\x7F"};
    m.utf8_whole = {UX UY, UX UY UZ, UY, "QQ", "abc", UX "a", UZ UW UZ UW UZ UW, "\xEF\xBC\x8C" UX};
    return m;
}

// `pieces` pieces of text; with `chinese_only`, only the four characters and
// the words made of them, as in running Chinese text.
std::string generated_text(const GeneratedText& m, bool utf8, int pieces, std::mt19937& random,
                           bool chinese_only = false) {
    static const std::vector<std::string> gbk_chinese = {X, Y, Z, W};
    static const std::vector<std::string> gbk_chinese_words = {X Y, X Y Z, Y, Z W Z W Z W};
    static const std::vector<std::string> utf8_chinese = {UX, UY, UZ, UW};
    static const std::vector<std::string> utf8_chinese_words = {UX UY, UX UY UZ, UY, UZ UW UZ UW UZ UW};
    const std::vector<std::string>& from =
        chinese_only ? (utf8 ? utf8_chinese : gbk_chinese) : utf8 ? m.utf8_pieces : m.gbk_pieces;
    const std::vector<std::string>& whole =
        chinese_only ? (utf8 ? utf8_chinese_words : gbk_chinese_words) : utf8 ? m.utf8_whole : m.gbk_whole;
    std::string text;
    for (int i = 0; i < pieces; ++i) {
        if (random() % 4 == 0) {
            text += whole[random() % whole.size()];
        } else {
            text += from[random() % from.size()];
        }
    }
    return text;
}

// Masks `text` cut into chunks of `chunk` bytes (the GBK carry passed on) with
// the reference and on `path`; both results must agree.
void expect_same_as_reference(const FilterDictionary* dictionary, int path, bool utf8, const std::string& text,
                              int chunk, int first_carry, const std::string& label) {
    std::vector<unsigned char> fast(text.begin(), text.end());
    std::vector<unsigned char> plain(fast);
    const int size = static_cast<int>(text.size());
    int fast_hits = 0, plain_hits = 0;
    int fast_carry = first_carry, plain_carry = first_carry;
    for (int at = 0; at < size || (at == 0 && size == 0); at += chunk) {
        const int length = std::min(chunk, size - at);
        // Each chunk in a buffer of its own exact size, for the sanitizers.
        std::vector<unsigned char> piece(fast.begin() + at, fast.begin() + at + length);
        std::vector<unsigned char> reference(plain.begin() + at, plain.begin() + at + length);
        unsigned char* p = piece.data();
        unsigned char* r = reference.data();
        if (utf8) {
            fast_hits += mask_utf8_words_on(path, dictionary, p, p + length);
            plain_hits += reference_mask_utf8_words(dictionary, r, r + length);
        } else {
            fast_hits += mask_gbk_words_on(path, dictionary, p, p + length, &fast_carry);
            plain_hits += reference_mask_gbk_words(dictionary, r, r + length, &plain_carry);
        }
        std::copy(piece.begin(), piece.end(), fast.begin() + at);
        std::copy(reference.begin(), reference.end(), plain.begin() + at);
        if (size == 0) break;
    }
    ASSERT_EQ(fast, plain) << label;
    ASSERT_EQ(fast_hits, plain_hits) << label;
    ASSERT_EQ(fast_carry, plain_carry) << label;
}

class WordScanPaths : public testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        if (!word_scan_path_available(GetParam())) GTEST_SKIP() << "this processor lacks the path";
    }
};

TEST_P(WordScanPaths, AgreesWithThePlainScanOnGeneratedText) {
    const GeneratedText m = generated_material();
    // With long keys (hashed sums) and without them: the pair filter keeps
    // more positions with long keys. With Chinese words only, the AVX-512
    // search drops ASCII starts and the characters that ASCII text follows
    // (unless a separator and a character of 0x80 and above come next).
    std::vector<std::string> short_words;
    std::vector<std::string> chinese_words;
    for (const std::string& word : m.words) {
        if (word.size() <= 8) short_words.push_back(word);
        if (std::all_of(word.begin(), word.end(), [](char byte) { return static_cast<unsigned char>(byte) >= 0x80; })) {
            chinese_words.push_back(word);
        }
    }
    for (const auto& words : {m.words, short_words, chinese_words}) {
        FilterDictionary* dictionary = dictionary_of(words);
        ASSERT_NE(dictionary, nullptr);
        std::mt19937 random(1234567);
        for (int round = 0; round < 3000; ++round) {
            const bool utf8 = round % 2 == 1;
            // Short texts, and texts long enough for several blocks.
            const int pieces = static_cast<int>(round % 3 == 0 ? random() % 300 : random() % 40);
            const std::string text = generated_text(m, utf8, pieces, random, round % 5 == 4);
            expect_same_as_reference(dictionary, GetParam(), utf8, text, std::max<int>(1, text.size()),
                                     static_cast<int>(random() % 2), "round " + std::to_string(round));
            if (HasFatalFailure()) break;
        }
        free_dictionary(dictionary);
    }
}

TEST_P(WordScanPaths, AgreesWithThePlainScanOnPagesCutIntoChunksOfEverySize) {
    const GeneratedText m = generated_material();
    FilterDictionary* dictionary = dictionary_of(m.words);
    ASSERT_NE(dictionary, nullptr);
    std::mt19937 random(7654321);
    for (const bool utf8 : {false, true}) {
        // A page of markup and text in which most characters may start a word.
        std::string page = "<html><body><p>";
        while (page.size() < 600) page += generated_text(m, utf8, 20, random) + "</p>\n<p>";
        for (int chunk = 1; chunk <= static_cast<int>(page.size()); ++chunk) {
            expect_same_as_reference(dictionary, GetParam(), utf8, page, chunk, 0,
                                     (utf8 ? "UTF-8 chunk " : "GBK chunk ") + std::to_string(chunk));
            if (HasFatalFailure()) break;
        }
    }
    free_dictionary(dictionary);
}

std::string path_name(const testing::TestParamInfo<int>& info) {
    const char* const names[] = {"Scalar", "Sse2", "Avx2", "Avx512"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(EachPath, WordScanPaths,
                         testing::Values(SCAN_PATH_SCALAR, SCAN_PATH_SSE2, SCAN_PATH_AVX2, SCAN_PATH_AVX512),
                         path_name);

TEST(WordScan, TheBestPathIsAvailable) {
    EXPECT_TRUE(word_scan_path_available(word_scan_best_path()));
    EXPECT_TRUE(word_scan_path_available(SCAN_PATH_SCALAR));
}

}  // namespace
