// The word scanners' block steps with AVX-512 (F, BW, DQ, VL, VBMI, VBMI2).
// A block of 64 positions is classified with one 512-bit load into mask
// registers; its start positions are packed into consecutive byte lanes
// (vpcompressb), so that each 16 starts take the bytes they need from the
// block with one byte permute (vpermi2b) and their table reads with one
// 16-lane gather. Chinese text has a start at every second (GBK) or third
// (UTF-8) byte, so a block needs one or two gathers for table 0 instead of
// four. Starts whose first byte begins no unit of table 0 (ASCII markup,
// with a Chinese dictionary) are dropped before that by a byte-set lookup,
// and a start followed by ASCII text is dropped when no unit of table 1 can
// follow it there. For GBK the table-0 read also brings a small filter of
// the second units that follow each first unit in the dictionary, so that
// few starts go on to the pair bitmap. A gather costs the same whatever its
// mask, so the reads are arranged to fill lanes rather than to skip them.
// The kept starts go back to their positions with a bit deposit.
//
// So the start finders here drop more starts than the plain ones (never a
// start where a word matches), and are not built from gbk_table0 and the
// pair filter: gbk_kept and utf8_kept are this file's own.
#pragma once
#include <bit>
#include <cstring>

#include "common/gbk_convert.h"
#include "common/word_scan_block.h"
#include "common/word_scan_scalar.h"
#include "platform/platform_cpu.h"

#if PLATFORM_X86_VECTORS
// GCC 12's 512-bit intrinsics start some results from an "undefined"
// register that its own flow analysis then reports as uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#define AVX512_SCAN_TARGET \
    PLATFORM_TARGET("avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi,avx512vbmi2,avx2,bmi,bmi2,popcnt")

// The separators of the scanners (SEPARATOR_BYTE_FLAGS) as a 256-bit byte set.
struct ScanByteSet {
    uint64_t bits[4];
};

constexpr ScanByteSet make_separator_set() {
    ScanByteSet set{};
    for (int byte = 0; byte < 256; ++byte) {
        if (SEPARATOR_BYTE_FLAGS.flag[byte]) set.bits[byte / 64] |= uint64_t{1} << (byte % 64);
    }
    return set;
}

struct Avx512Scan : ScalarScan {
    // The byte values 0 to 63: the positions of a block.
    alignas(64) static constexpr unsigned char BLOCK_POSITIONS[64] = {
        0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
        22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
        44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};

    // Byte 4j + t holds j: spreads 16 packed bytes over the 16 32-bit lanes.
    alignas(64) static constexpr unsigned char LANE_SPREAD[64] = {
        0, 0, 0, 0, 1, 1, 1, 1, 2,  2,  2,  2,  3,  3,  3,  3,  4,  4,  4,  4,  5,  5,
        5, 5, 6, 6, 6, 6, 7, 7, 7,  7,  8,  8,  8,  8,  9,  9,  9,  9,  10, 10, 10, 10,
        11, 11, 11, 11, 12, 12, 12, 12, 13, 13, 13, 13, 14, 14, 14, 14, 15, 15, 15, 15};

    alignas(32) static constexpr ScanByteSet SEPARATOR_SET = make_separator_set();

    // ---- the byte classes ----

    AVX512_SCAN_TARGET static Utf8Classes classify(__m512i bytes) {
        return Utf8Classes{
            _mm512_movepi8_mask(bytes),
            // 0x80-0xBF are the signed bytes below -64 (0xC0).
            _mm512_cmplt_epi8_mask(bytes, _mm512_set1_epi8(static_cast<char>(0xC0))),
            _mm512_cmpeq_epi8_mask(_mm512_and_si512(bytes, _mm512_set1_epi8(static_cast<char>(0xF0))),
                                   _mm512_set1_epi8(static_cast<char>(0xE0))),
            _mm512_cmplt_epu8_mask(_mm512_sub_epi8(bytes, _mm512_set1_epi8('0')), _mm512_set1_epi8(10)) |
                _mm512_cmplt_epu8_mask(
                    _mm512_sub_epi8(_mm512_or_si512(bytes, _mm512_set1_epi8(0x20)), _mm512_set1_epi8('a')),
                    _mm512_set1_epi8(26))};
    }

    AVX512_SCAN_TARGET static __m512i load(const unsigned char* text) { return _mm512_loadu_si512(text); }

    AVX512_SCAN_TARGET static uint64_t high_bytes(const unsigned char* text) { return classify(load(text)).high; }

    AVX512_SCAN_TARGET static Utf8Classes utf8_classes(const unsigned char* text) { return classify(load(text)); }

    // ---- bits and lanes ----

    // The low bits of `bits` put in place of the set bits of `mask`, in order.
    AVX512_SCAN_TARGET static uint64_t deposit64(uint64_t bits, uint64_t mask) {
#if defined(__x86_64__)
        return _pdep_u64(bits, mask);
#else
        const uint32_t low_mask = static_cast<uint32_t>(mask);
        const uint32_t high_mask = static_cast<uint32_t>(mask >> 32);
        const uint32_t low = _pdep_u32(static_cast<uint32_t>(bits), low_mask);
        const uint32_t high = _pdep_u32(static_cast<uint32_t>(bits >> std::popcount(low_mask)), high_mask);
        return low | static_cast<uint64_t>(high) << 32;
#endif
    }

    // The bits of `bits` at the set bits of `mask`, packed from bit 0 on.
    AVX512_SCAN_TARGET static uint64_t extract64(uint64_t bits, uint64_t mask) {
#if defined(__x86_64__)
        return _pext_u64(bits, mask);
#else
        const uint32_t low_mask = static_cast<uint32_t>(mask);
        const uint64_t low = _pext_u32(static_cast<uint32_t>(bits), low_mask);
        const uint64_t high = _pext_u32(static_cast<uint32_t>(bits >> 32), static_cast<uint32_t>(mask >> 32));
        return low | high << std::popcount(low_mask);
#endif
    }

    // Bit (index) of the bitmap `bits` in each of the `lanes`: one gather of
    // the 32-bit words that hold them; the other lanes read nothing and give 0.
    AVX512_SCAN_TARGET static __mmask16 bitmap_test(__mmask16 lanes, const uint64_t* bits, __m512i index) {
        const __m512i words =
            _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), lanes, _mm512_srli_epi32(index, 5), bits, 4);
        const __m512i bit = _mm512_sllv_epi32(_mm512_set1_epi32(1), _mm512_and_si512(index, _mm512_set1_epi32(31)));
        return _mm512_mask_test_epi32_mask(lanes, words, bit);
    }

    // The pair bitmap's index of 16 pairs, as pair_bit_index computes it.
    AVX512_SCAN_TARGET static __m512i pair_index(__m512i pair) {
        return _mm512_srli_epi32(_mm512_mullo_epi32(pair, _mm512_set1_epi32(static_cast<int>(0x9E3779B1u))),
                                 32 - PAIR_INDEX_BITS);
    }

    // The lanes of the `count` - 16 * group packed starts of this group.
    static __mmask16 group_lanes(int count, int group) {
        const int left = count - 16 * group;
        return left >= 16 ? static_cast<__mmask16>(0xFFFF) : left <= 0 ? 0 : static_cast<__mmask16>((1u << left) - 1);
    }

    // Bits 16 * group to 16 * group + 15 of the packed `bits`, as lanes.
    static __mmask16 group_bits(uint64_t bits, int group) { return static_cast<__mmask16>(bits >> (16 * group)); }

    // For the 16 packed positions of `group` (bytes 16 * group on of
    // `packed`), the byte permute that brings bytes p + skip to p + skip + 3
    // of the block into each 32-bit lane, first byte lowest.
    AVX512_SCAN_TARGET static __m512i group_bytes_index(__m512i packed, int group, int skip) {
        const __m512i spread =
            _mm512_add_epi8(_mm512_load_si512(LANE_SPREAD), _mm512_set1_epi8(static_cast<char>(16 * group)));
        const __m512i offsets = _mm512_set1_epi32(0x03020100 + skip * 0x01010101);
        return _mm512_add_epi8(_mm512_permutexvar_epi8(spread, packed), offsets);
    }

    // Bit b of the 256-bit set `set` (its first 32 bytes) for each byte b of
    // `bytes`: the byte of the set that holds the bit, by a byte permute, and
    // the bit within it.
    AVX512_SCAN_TARGET static uint64_t bytes_in_set(__m512i bytes, __m512i set) {
        const __m512i holder =
            _mm512_permutexvar_epi8(_mm512_and_si512(_mm512_srli_epi16(bytes, 3), _mm512_set1_epi8(0x1F)), set);
        const __m512i bit = _mm512_shuffle_epi8(_mm512_set1_epi64(static_cast<long long>(0x8040201008040201ull)),
                                                _mm512_and_si512(bytes, _mm512_set1_epi8(7)));
        return _mm512_test_epi8_mask(holder, bit);
    }

    // A 256-bit byte set for bytes_in_set.
    AVX512_SCAN_TARGET static __m512i byte_set(const uint64_t* bits) {
        return _mm512_zextsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits)));
    }

    // Bits k to k + 63 of the 80 bits `low` (bits 0-63) and `high` (64-79),
    // as bit 0 to 63: for each position p, the flag of byte p + k (k >= 1).
    static uint64_t ahead(uint64_t low, uint64_t high, int k) { return (low >> k) | (high << (64 - k)); }

    // Which bytes of the block (`low`) and of the 16 after it (`high`) are
    // separators (sep), begin some unit of table 1 (second) and are ASCII;
    // bit i is byte i, the bits from 64 on those of `high`.
    struct ByteClasses {
        uint64_t sep_low, sep_high;
        uint64_t second_low, second_high;
        uint64_t ascii_low, ascii_high;
    };

    AVX512_SCAN_TARGET static ByteClasses byte_classes(const FilterDictionary* dictionary, __m512i low,
                                                       __m512i high) {
        const __m512i separators = byte_set(SEPARATOR_SET.bits);
        const __m512i seconds = byte_set(dictionary->second_byte_bits);
        return ByteClasses{bytes_in_set(low, separators),        bytes_in_set(high, separators) & 0xFFFF,
                           bytes_in_set(low, seconds),           bytes_in_set(high, seconds) & 0xFFFF,
                           ~classify(low).high, ~classify(high).high & 0xFFFF};
    }

    // Of the positions p whose first unit ends at p + k, followed by an
    // ASCII byte there, those where a unit of table 1 may follow. The
    // scanners skip separators and take the unit at the first other byte q,
    // which must begin a unit of table 1 (second_byte_bits); q is at p + k,
    // or at p + k + 1 after one separator. After more separators, or a byte
    // of 0x80 and above at p + k + 1 (which the UTF-8 conversion may turn
    // into anything), the position is kept.
    static uint64_t ascii_followed_positions(const ByteClasses& c, int k) {
        const uint64_t sep = ahead(c.sep_low, c.sep_high, k);
        const uint64_t sep_after = ahead(c.sep_low, c.sep_high, k + 1);
        const uint64_t ascii_after = ahead(c.ascii_low, c.ascii_high, k + 1);
        const uint64_t second = ahead(c.second_low, c.second_high, k);
        const uint64_t second_after = ahead(c.second_low, c.second_high, k + 1);
        return ahead(c.ascii_low, c.ascii_high, k) &
               ((sep & (sep_after | ~ascii_after | second_after)) | (~sep & second));
    }

    // Table 0 and the one-unit (pass) bits of 16 values at once: one gather
    // of the start_pass_words that hold them. `found` gets the lanes whose
    // value is in table 0, `pass` those of them whose pass bit is set.
    AVX512_SCAN_TARGET static void start_pass_test(const FilterDictionary* dictionary, __mmask16 lanes,
                                                   __m512i value, __mmask16* found, __mmask16* pass) {
        const __m512i words = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), lanes, _mm512_srli_epi32(value, 4),
                                                          dictionary->start_pass_words, 4);
        const __m512i bit = _mm512_sllv_epi32(_mm512_set1_epi32(1), _mm512_and_si512(value, _mm512_set1_epi32(15)));
        *found = _mm512_mask_test_epi32_mask(lanes, words, bit);
        *pass = _mm512_mask_test_epi32_mask(*found, words, _mm512_slli_epi32(bit, 16));
    }

    // Table 0, the one-unit bits and the first pair filter of 16 starts at
    // once, from their four bytes (`pair`): one gather of the
    // start_pair_words of their first units. `found` gets the lanes whose
    // first unit is in table 0, `pass` those of them that begin a one-unit
    // word, and `paired` those whose second unit's pair_slot bit is set.
    AVX512_SCAN_TARGET static void start_pair_test(const FilterDictionary* dictionary, __mmask16 lanes, __m512i pair,
                                                   __mmask16* found, __mmask16* pass, __mmask16* paired) {
        const __m512i words = _mm512_mask_i32gather_epi32(
            _mm512_setzero_si512(), lanes, _mm512_and_si512(pair, _mm512_set1_epi32(0xFFFF)),
            dictionary->start_pair_words, 4);
        const __m512i one = _mm512_set1_epi32(1);
        *found = _mm512_mask_test_epi32_mask(lanes, words, words);
        *pass = _mm512_mask_test_epi32_mask(*found, words, one);
        // pair_slot of the second unit (the upper 16 bits): the 16-bit
        // product lands in the upper half of each lane, the lower half
        // multiplied by 0.
        const __m512i hashed = _mm512_mullo_epi16(pair, _mm512_set1_epi32(static_cast<int>(0x9E370000u)));
        const __m512i slot = _mm512_max_epu32(_mm512_srli_epi32(hashed, 27), one);
        *paired = _mm512_mask_test_epi32_mask(*found, words, _mm512_sllv_epi32(one, slot));
    }

    // Of the `rest` positions of a GBK block, those whose first two units
    // (the four bytes there) are a listed pair or, with long keys, whose
    // second unit is in table 1.
    AVX512_SCAN_TARGET static uint64_t gbk_pairs_kept(const FilterDictionary* dictionary, const unsigned char* block,
                                                      __m512i low, __m512i high, uint64_t rest) {
        const bool long_keys = dictionary->long_keys != 0;
        if (!many_bits(rest)) {
            uint64_t kept = 0;
            for (uint64_t m = rest; m; m &= m - 1) {
                const int i = std::countr_zero(m);
                const uint32_t pair = four_bytes(block + i);
                const bool keep = unit_bit_is_set(dictionary->pair_bits, pair_bit_index(pair)) ||
                                  (long_keys && unit_bit_is_set(dictionary->second_bits, pair >> 16));
                kept |= static_cast<uint64_t>(keep) << i;
            }
            return kept;
        }
        const __m512i packed = _mm512_maskz_compress_epi8(rest, _mm512_load_si512(BLOCK_POSITIONS));
        const int count = std::popcount(rest);
        uint64_t kept = 0;
        for (int group = 0; 16 * group < count; ++group) {
            const __mmask16 lanes = group_lanes(count, group);
            const __m512i pair = _mm512_permutex2var_epi8(low, group_bytes_index(packed, group, 0), high);
            __mmask16 keep = bitmap_test(lanes, dictionary->pair_bits, pair_index(pair));
            if (long_keys) keep |= bitmap_test(lanes, dictionary->second_bits, _mm512_srli_epi32(pair, 16));
            kept |= static_cast<uint64_t>(keep) << (16 * group);
        }
        return deposit64(kept, rest);
    }

    // The three bytes from the low byte of each lane decoded as a
    // three-byte UTF-8 sequence, without checking them.
    AVX512_SCAN_TARGET static __m512i three_byte_codes(__m512i bytes) {
        return _mm512_or_si512(
            _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(bytes, _mm512_set1_epi32(0x0F)), 12),
                            _mm512_and_si512(_mm512_srli_epi32(bytes, 2), _mm512_set1_epi32(0xFC0))),
            _mm512_and_si512(_mm512_srli_epi32(bytes, 16), _mm512_set1_epi32(0x3F)));
    }

    // ---- start finders ----

    // Table 0 for the starts whose first byte begins some unit of it, with
    // the one-unit bits (such a start is kept at once) and the first pair
    // filter in the same read. Then a first unit followed by ASCII text is
    // kept when a unit of table 1 may follow; else, where the first pair
    // filter let it through, the pair test decides.
    AVX512_SCAN_TARGET static uint64_t gbk_kept(const FilterDictionary* dictionary, const unsigned char* block,
                                                uint64_t starts) {
        const __m512i low = load(block);
        // The 4 bytes after the block: the pairs of its last positions.
        uint32_t after = 0;
        memcpy(&after, block + SCAN_BLOCK, sizeof after);
        const __m512i high = _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(after)));
        const uint64_t tried = starts & bytes_in_set(low, byte_set(dictionary->first_byte_bits));
        const __m512i packed = _mm512_maskz_compress_epi8(tried, _mm512_load_si512(BLOCK_POSITIONS));
        const int count = std::popcount(tried);
        uint64_t in_table = 0;
        uint64_t settled = 0;
        uint64_t paired = 0;
        for (int group = 0; 16 * group < count; ++group) {
            const __m512i pair = _mm512_permutex2var_epi8(low, group_bytes_index(packed, group, 0), high);
            __mmask16 found = 0;
            __mmask16 pass = 0;
            __mmask16 pair_bit = 0;
            start_pair_test(dictionary, group_lanes(count, group), pair, &found, &pass, &pair_bit);
            in_table |= static_cast<uint64_t>(found) << (16 * group);
            settled |= static_cast<uint64_t>(pass) << (16 * group);
            paired |= static_cast<uint64_t>(pair_bit) << (16 * group);
        }
        if (!in_table) return 0;
        const ByteClasses classes = byte_classes(dictionary, low, high);
        const uint64_t ascii_after = ahead(classes.ascii_low, classes.ascii_high, 2);
        const uint64_t in_table_at = deposit64(in_table, tried);
        const uint64_t kept = deposit64(settled, tried) | (in_table_at & ascii_followed_positions(classes, 2));
        const uint64_t rest = in_table_at & ~ascii_after & ~kept & deposit64(paired, tried);
        return kept | (rest ? gbk_pairs_kept(dictionary, block, low, high, rest) : 0);
    }

    // A UTF-8 block is taken whole: its starts are tested in groups of 16
    // lanes, every filter read for a group at once (table 0 and the pair
    // bitmap gathered side by side), so that nothing waits on a branch over
    // how many starts passed the first read. (For GBK the two steps measured
    // quicker.) The starts tried are those of characters of 0x80 and above,
    // and the ASCII ones whose byte begins some unit of table 0 (an ASCII
    // unit's first byte is the byte itself).
    AVX512_SCAN_TARGET static uint64_t utf8_kept(const FilterDictionary* dictionary, const unsigned char* block,
                                                 Utf8Block* masks, uint64_t starts) {
        const Utf8Classes& c = masks->classes;
        const __m512i low = load(block);
        // The 16 bytes after the block: the characters that its last starts
        // reach into, and the one after them.
        const __m512i high =
            _mm512_zextsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + SCAN_BLOCK)));
        const uint64_t tried = starts & (c.high | bytes_in_set(low, byte_set(dictionary->first_byte_bits)));
        const __m512i packed = _mm512_maskz_compress_epi8(tried, _mm512_load_si512(BLOCK_POSITIONS));
        const int count = std::popcount(tried);
        // The classes of each start and of the byte 3 after it, packed as
        // the starts are: a three-byte character followed by another
        // (`both`) or by ASCII text.
        const Utf8Classes next = classify(high);
        const uint64_t lead3_next = ahead(c.lead3, next.lead3 & 0xFFFF, 3);
        const uint64_t ascii_next = ~ahead(c.high, next.high & 0xFFFF, 3);
        const uint64_t lead3 = extract64(c.lead3, tried);
        const uint64_t alnum = extract64(c.alnum, tried);
        const uint64_t both = extract64(c.lead3 & lead3_next, tried);
        const uint64_t then_ascii = extract64(c.lead3 & ascii_next, tried);
        const uint64_t ascii_kept = extract64(ascii_followed_positions(byte_classes(dictionary, low, high), 3), tried);
        const bool long_keys = dictionary->long_keys != 0;
        uint64_t kept = 0;
        for (int group = 0; 16 * group < count; ++group) {
            const __mmask16 lanes = group_lanes(count, group);
            const __m512i bytes = _mm512_permutex2var_epi8(low, group_bytes_index(packed, group, 0), high);
            const __m512i next_bytes = _mm512_permutex2var_epi8(low, group_bytes_index(packed, group, 3), high);
            // Each start's value as Utf8Block has it: the code point of a
            // three-byte sequence (in the upper half of the table-0 bitmap),
            // a letter or digit with the byte after it, else the byte alone.
            const __mmask16 lead3_lanes = lanes & group_bits(lead3, group);
            const __m512i byte0 = _mm512_and_si512(bytes, _mm512_set1_epi32(0xFF));
            const __m512i code = three_byte_codes(bytes);
            const __m512i unit =
                _mm512_mask_and_epi32(byte0, lanes & group_bits(alnum, group), bytes, _mm512_set1_epi32(0xFFFF));
            const __m512i value =
                _mm512_mask_or_epi32(unit, lead3_lanes, code, _mm512_set1_epi32(POSITION_TABLE_SIZE));
            __mmask16 found = 0;
            __mmask16 pass = 0;
            start_pass_test(dictionary, lanes, value, &found, &pass);
            // The second filter (utf8_pair_filter): a three-byte character
            // followed by another must make a listed pair of code points
            // (or, with long keys, the second must be in table 1), unless
            // its code point passes; one followed by ASCII needs a unit of
            // table 1 that can follow; other starts are kept.
            const __mmask16 both_lanes = lanes & group_bits(both, group);
            const __mmask16 ascii_lanes = lanes & group_bits(then_ascii, group);
            const __m512i second = three_byte_codes(next_bytes);
            __mmask16 listed = bitmap_test(both_lanes, dictionary->code_pair_bits,
                                           pair_index(_mm512_or_si512(code, _mm512_slli_epi32(second, 16))));
            if (long_keys) listed |= bitmap_test(both_lanes, dictionary->code_second_bits, second);
            const __mmask16 other = lanes & static_cast<__mmask16>(~(both_lanes | ascii_lanes));
            const __mmask16 keep = pass | other | listed | (ascii_lanes & group_bits(ascii_kept, group));
            kept |= static_cast<uint64_t>(found & keep) << (16 * group);
        }
        return kept ? deposit64(kept, tried) : 0;
    }
};

// The block searches of AVX-512, and their table (null where the processor
// lacks AVX-512 with VBMI and VBMI2).
AVX512_SCAN_TARGET PLATFORM_FLATTEN inline int avx512_gbk_search(const FilterDictionary* dictionary,
                                                                  const unsigned char* text, int size, int s,
                                                                  BlockCursor* cursor) {
    return gbk_block_search<Avx512Scan>(dictionary, text, size, s, cursor);
}

AVX512_SCAN_TARGET PLATFORM_FLATTEN inline int avx512_utf8_search(const FilterDictionary* dictionary,
                                                                   const unsigned char* text, int size, int s,
                                                                   BlockCursor* cursor, int* odd) {
    return utf8_block_search<Avx512Scan>(dictionary, text, size, s, cursor, odd);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

inline const ScanSearches* avx512_scan_searches() {
    static constexpr ScanSearches searches{avx512_gbk_search, avx512_utf8_search};
    return platform_cpu_has(CPU_AVX512) ? &searches : nullptr;
}

#else

inline const ScanSearches* avx512_scan_searches() { return nullptr; }

#endif
