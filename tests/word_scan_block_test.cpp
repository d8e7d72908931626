// The block steps of each vector instruction set held to ScalarScan, block by
// block: every classifier on every byte value at every offset of a block,
// every start finder on crafted blocks with a word put at every offset. The
// whole scanners are compared with the plain scan in word_scan_test.cpp;
// these tests name the step and the offset where an instruction set goes
// wrong.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "common/word_scan_avx2.h"
#include "common/word_scan_avx512.h"
#include "common/word_scan.h"
#include "common/word_scan_block.h"
#include "common/word_scan_scalar.h"
#include "common/word_scan_sse2.h"
#include "platform/platform_cpu.h"

#if PLATFORM_X86_VECTORS

namespace {

// GBK characters: X = 测, Y = 试, Z = 文, and F = 的, which no word holds.
#define X "\xB2\xE2"
#define Y "\xCA\xD4"
#define Z "\xCE\xC4"
#define F "\xB5\xC4"
// The same in UTF-8.
#define UX "\xE6\xB5\x8B"
#define UY "\xE8\xAF\x95"
#define UZ "\xE6\x96\x87"
#define UF "\xE7\x9A\x84"

// Room for every read of a block (UTF8_BLOCK_LIMIT) and more.
constexpr int BUFFER = 2 * SCAN_BLOCK;

struct Block {
    unsigned char bytes[BUFFER];
};

// `filler` repeated over the whole buffer, `piece` written at `offset`.
Block block_of(const std::string& filler, const std::string& piece = "", int offset = 0) {
    Block block{};
    for (int i = 0; i < BUFFER; ++i) block.bytes[i] = static_cast<unsigned char>(filler[i % filler.size()]);
    for (size_t i = 0; i < piece.size() && offset + i < BUFFER; ++i) {
        block.bytes[offset + i] = static_cast<unsigned char>(piece[i]);
    }
    return block;
}

std::string bits_text(uint64_t bits) {
    std::string text;
    for (int i = 0; i < 64; ++i) text += (bits >> i) & 1 ? '1' : '.';
    return text;
}

FilterDictionary* dictionary_of(const std::vector<std::string>& words) {
    std::string plain;
    for (const std::string& word : words) plain += word + '\0';
    testing::internal::CaptureStdout();  // the word count line
    FilterDictionary* dictionary = load_dictionary(reinterpret_cast<const unsigned char*>(plain.data()),
                                                   static_cast<int>(plain.size()));
    testing::internal::GetCapturedStdout();
    return dictionary;
}

// Words with short keys only, and with a long (hashed) key as well, which
// makes the pair filters keep every second unit of table 1.
const std::vector<std::string> SHORT_WORDS = {X Y, X Y Z, Y, "QQ", "abc", X "a", "a" X, "\xA3\xAC" X};
const std::vector<std::string> WITH_LONG_WORDS = {X Y, "QQ", X "12345", Z X Y Z X Y};

template <class Isa>
struct Feature;
template <>
struct Feature<Sse2Scan> {
    static constexpr PlatformCpuFeature value = CPU_SSE2;
};
template <>
struct Feature<Avx2Scan> {
    static constexpr PlatformCpuFeature value = CPU_AVX2;
};
template <>
struct Feature<Avx512Scan> {
    static constexpr PlatformCpuFeature value = CPU_AVX512;
};

template <class Isa>
class WordScanBlock : public testing::Test {
  protected:
    void SetUp() override {
        if (!platform_cpu_has(Feature<Isa>::value)) GTEST_SKIP() << "this processor lacks the instruction set";
    }
};

using InstructionSets = testing::Types<Sse2Scan, Avx2Scan, Avx512Scan>;
TYPED_TEST_SUITE(WordScanBlock, InstructionSets);

TYPED_TEST(WordScanBlock, ClassifiersAgreeOnEveryByteAtEveryOffset) {
    // Each byte value alone in a block of each background, at every offset
    // a step reads: the class edges ('/', '0', '9', ':', '@', 'A', 'Z',
    // '[', '`', 'a', 'z', '{', 0x7F, 0x80, 0xBF, 0xC0, 0xDF, 0xE0, 0xEF,
    // 0xF0, 0xFF) included.
    for (const char* filler : {"\x00", "a", "\xE6", "\x80", "\xB5\xC4 "}) {
        for (int value = 0; value < 256; ++value) {
            const std::string byte(1, static_cast<char>(value));
            for (int offset = 0; offset < UTF8_BLOCK_READ; ++offset) {
                const Block block = block_of(std::string(filler, filler[0] ? strlen(filler) : 1), byte, offset);
                SCOPED_TRACE("byte " + std::to_string(value) + " at " + std::to_string(offset));
                ASSERT_EQ(TypeParam::high_bytes(block.bytes), ScalarScan::high_bytes(block.bytes));
                const Utf8Classes got = TypeParam::utf8_classes(block.bytes);
                const Utf8Classes want = ScalarScan::utf8_classes(block.bytes);
                ASSERT_EQ(got.high, want.high);
                ASSERT_EQ(got.continuation, want.continuation);
                ASSERT_EQ(got.lead3, want.lead3);
                ASSERT_EQ(got.alnum, want.alnum);
                Utf8Block values{};
                Utf8Block plain{};
                TypeParam::utf8_values(block.bytes, &values);
                ScalarScan::utf8_values(block.bytes, &plain);
                for (int i = 0; i < UTF8_BLOCK_VALUES; ++i) ASSERT_EQ(values.value[i], plain.value[i]) << "value " << i;
            }
        }
    }
}

// A word (or piece) put at every offset of blocks of several backgrounds.
struct Crafted {
    bool utf8;
    std::string filler;
    std::string piece;
};

const Crafted CRAFTED[] = {
    {false, F, X Y},        {false, F, X Y Z},      {false, F, X ", " Y}, {false, "<p>a</p>", X Y},
    {false, "x", X "a! "},  {false, F "ab", "QQ"},  {false, F, "\xA3\xAC" X},
    {false, "ab ", X "12345"}, {false, F, Z X Y Z X Y},
    {true, UF, UX UY},      {true, UF, UX UY UZ},   {true, UF, UX ", " UY}, {true, "<p>a</p>", UX UY},
    {true, UF, UX "a! "},   {true, UF "ab", "QQ"},  {true, UF, "\xEF\xBC\x8C" UX},
    {true, "ab ", UX "12345"}, {true, UF "\xC2\xB2", UX "?" UY},
};

TYPED_TEST(WordScanBlock, StartFindersAgreeOnCraftedBlocksAtEveryOffset) {
    for (const auto& words : {SHORT_WORDS, WITH_LONG_WORDS}) {
        FilterDictionary* dictionary = dictionary_of(words);
        ASSERT_NE(dictionary, nullptr);
        for (const Crafted& c : CRAFTED) {
            for (int offset = 0; offset < SCAN_BLOCK; ++offset) {
                const Block block = block_of(c.filler, c.piece, offset);
                const unsigned char* text = block.bytes;
                SCOPED_TRACE(std::string(c.utf8 ? "UTF-8 " : "GBK ") + "piece at " + std::to_string(offset));
                // Every position, and the piece's position alone (the plain
                // pair filter serves a few positions, the vector one many).
                for (const uint64_t starts : {~uint64_t{0}, uint64_t{1} << offset}) {
                    if (!c.utf8) {
                        ASSERT_EQ(TypeParam::gbk_table0(dictionary, text, starts),
                                  ScalarScan::gbk_table0(dictionary, text, starts));
                        ASSERT_EQ(TypeParam::gbk_pair_filter(dictionary, text, starts),
                                  ScalarScan::gbk_pair_filter(dictionary, text, starts));
                        continue;
                    }
                    Utf8Block block_values{};
                    block_values.classes = ScalarScan::utf8_classes(text);
                    ScalarScan::utf8_values(text, &block_values);
                    ASSERT_EQ(TypeParam::utf8_table0(dictionary, block_values, starts),
                              ScalarScan::utf8_table0(dictionary, block_values, starts));
                    ASSERT_EQ(TypeParam::utf8_pair_filter(dictionary, text, block_values, starts),
                              ScalarScan::utf8_pair_filter(dictionary, text, block_values, starts));
                }
            }
        }
        free_dictionary(dictionary);
    }
}

TYPED_TEST(WordScanBlock, ChineseBlockTableAgreesWithEveryCharacterAsTheWord) {
    FilterDictionary* dictionary = dictionary_of(SHORT_WORDS);
    ASSERT_NE(dictionary, nullptr);
    // 24 characters are read (0 to 69); each in turn is a word's first.
    for (int character = 0; character < 24; ++character) {
        for (const char* first : {UX, UY, UZ}) {
            const Block block = block_of(UF, first, 3 * character);
            Utf8Block got{};
            Utf8Block want{};
            SCOPED_TRACE("character " + std::to_string(character));
            ASSERT_EQ(bits_text(TypeParam::utf8_cjk_table0(dictionary, block.bytes, &got)),
                      bits_text(ScalarScan::utf8_cjk_table0(dictionary, block.bytes, &want)));
            for (int i = 0; i < 72; i += 3) ASSERT_EQ(got.value[i], want.value[i]) << "value " << i;
        }
    }
    free_dictionary(dictionary);
}

// The start positions of a block as the block searches find them; 0 for a
// UTF-8 block that the masks do not model.
uint64_t block_starts(bool utf8, const unsigned char* text) {
    if (!utf8) return ~(pair_leads(ScalarScan::high_bytes(text)) << 1);
    int next = 0;
    return utf8_starts(ScalarScan::utf8_classes(text), &next);
}

uint64_t kept(bool utf8, auto isa, const FilterDictionary* dictionary, const unsigned char* text, uint64_t starts) {
    if (!utf8) return decltype(isa)::gbk_kept(dictionary, text, starts);
    Utf8Block block{};
    block.classes = decltype(isa)::utf8_classes(text);
    return decltype(isa)::utf8_kept(dictionary, text, &block, starts);
}

// The starts of the block (bits 0 to 63) at which the plain scan of the
// whole buffer masks a word.
uint64_t word_starts(bool utf8, const FilterDictionary* dictionary, const Block& block) {
    Block copy = block;
    unsigned char* start = copy.bytes;
    if (utf8) {
        mask_utf8_words_on(SCAN_PATH_SCALAR, dictionary, start, start + BUFFER);
    } else {
        int carry = 0;
        mask_gbk_words_on(SCAN_PATH_SCALAR, dictionary, start, start + BUFFER, &carry);
    }
    uint64_t found = 0;
    for (int i = 0; i < SCAN_BLOCK; ++i) {
        const bool masked = copy.bytes[i] == '*' && block.bytes[i] != '*';
        const bool before = i > 0 && copy.bytes[i - 1] == '*' && block.bytes[i - 1] != '*';
        found |= static_cast<uint64_t>(masked && !before) << i;
    }
    return found;
}

TYPED_TEST(WordScanBlock, KeptStartsHoldEveryWordAndNothingThePlainFiltersDrop) {
    // An instruction set may drop more starts than the plain filters (AVX-512
    // does), but never one where a word is masked; the two-filter sets keep
    // exactly what the plain ones keep.
    constexpr bool same_filters = !std::is_same_v<TypeParam, Avx512Scan>;
    for (const auto& words : {SHORT_WORDS, WITH_LONG_WORDS}) {
        FilterDictionary* dictionary = dictionary_of(words);
        ASSERT_NE(dictionary, nullptr);
        int words_seen = 0;
        for (const Crafted& c : CRAFTED) {
            for (int offset = 0; offset < SCAN_BLOCK; ++offset) {
                const Block block = block_of(c.filler, c.piece, offset);
                const uint64_t starts = block_starts(c.utf8, block.bytes);
                if (!starts) continue;
                SCOPED_TRACE(std::string(c.utf8 ? "UTF-8 " : "GBK ") + "piece at " + std::to_string(offset));
                const uint64_t got = kept(c.utf8, TypeParam{}, dictionary, block.bytes, starts);
                const uint64_t plain = kept(c.utf8, ScalarScan{}, dictionary, block.bytes, starts);
                const uint64_t matched = word_starts(c.utf8, dictionary, block);
                words_seen += std::popcount(matched);
                ASSERT_EQ(bits_text(got & ~plain), bits_text(0)) << "kept what the plain filters drop";
                ASSERT_EQ(bits_text(matched & ~got), bits_text(0)) << "dropped the start of a word";
                if (same_filters) {
                    ASSERT_EQ(bits_text(got), bits_text(plain));
                }
            }
        }
        EXPECT_GT(words_seen, 100) << "the crafted blocks hold words";
        free_dictionary(dictionary);
    }
}

}  // namespace

#endif
