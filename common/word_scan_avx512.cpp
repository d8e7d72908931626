// The AVX-512 form of the word scanners' candidate search. A block of 64
// positions is classified with one 512-bit load into mask registers; its
// start positions are packed into consecutive byte lanes (vpcompressb), so
// that each 16 starts take the bytes they need from the block with one byte
// permute (vpermi2b) and their table reads with one 16-lane gather. Chinese
// text has a start at every second (GBK) or third (UTF-8) byte, so a block
// needs two gathers for table 0 instead of four, and the second filter reads
// only for the starts that passed table 0 (masked lanes load nothing). The
// kept starts go back to their positions with a bit deposit.
#include "common/word_scan_kernels.h"

#include <bit>
#include <cstring>

#include "platform/platform_cpu.h"

#if PLATFORM_X86_VECTORS
// GCC 12's 512-bit intrinsics start some results from an "undefined"
// register that its own flow analysis then reports as uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#define AVX512_TARGET \
    PLATFORM_TARGET("avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi,avx512vbmi2,avx2,bmi,bmi2,popcnt")

namespace {

// The byte values 0 to 63: the positions of a block.
alignas(64) constexpr unsigned char BLOCK_POSITIONS[64] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
    22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
    44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};

// Byte 4j + t holds j: spreads 16 packed bytes over the 16 32-bit lanes.
alignas(64) constexpr unsigned char LANE_SPREAD[64] = {
    0, 0, 0, 0, 1, 1, 1, 1, 2,  2,  2,  2,  3,  3,  3,  3,  4,  4,  4,  4,  5,  5,
    5, 5, 6, 6, 6, 6, 7, 7, 7,  7,  8,  8,  8,  8,  9,  9,  9,  9,  10, 10, 10, 10,
    11, 11, 11, 11, 12, 12, 12, 12, 13, 13, 13, 13, 14, 14, 14, 14, 15, 15, 15, 15};

// The low bits of `bits` put in place of the set bits of `mask`, in order.
AVX512_TARGET inline uint64_t deposit64(uint64_t bits, uint64_t mask) {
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

// Bit (index) of the bitmap `bits` in each of the `lanes`: one gather of the
// 32-bit words that hold them; the other lanes read nothing and give 0.
AVX512_TARGET inline __mmask16 bitmap_test(__mmask16 lanes, const uint64_t* bits, __m512i index) {
    const __m512i words =
        _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), lanes, _mm512_srli_epi32(index, 5), bits, 4);
    const __m512i bit = _mm512_sllv_epi32(_mm512_set1_epi32(1), _mm512_and_si512(index, _mm512_set1_epi32(31)));
    return _mm512_mask_test_epi32_mask(lanes, words, bit);
}

// The pair bitmap's index of 16 pairs, as pair_bit_index computes it.
AVX512_TARGET inline __m512i pair_index(__m512i pair) {
    return _mm512_srli_epi32(_mm512_mullo_epi32(pair, _mm512_set1_epi32(static_cast<int>(0x9E3779B1u))),
                             32 - PAIR_INDEX_BITS);
}

// The lanes of the `count` - 16 * group packed starts of this group.
inline __mmask16 group_lanes(int count, int group) {
    const int left = count - 16 * group;
    return left >= 16 ? static_cast<__mmask16>(0xFFFF) : left <= 0 ? 0 : static_cast<__mmask16>((1u << left) - 1);
}

// For the 16 packed positions of `group` (bytes 16 * group on of `packed`),
// the byte permute that brings bytes p + skip to p + skip + 3 of the block
// into each 32-bit lane, first byte lowest.
AVX512_TARGET inline __m512i group_bytes_index(__m512i packed, int group, int skip) {
    const __m512i spread = _mm512_add_epi8(_mm512_load_si512(LANE_SPREAD), _mm512_set1_epi8(static_cast<char>(16 * group)));
    const __m512i offsets = _mm512_set1_epi32(0x03020100 + skip * 0x01010101);
    return _mm512_add_epi8(_mm512_permutexvar_epi8(spread, packed), offsets);
}

// Bit b of the 256-bit set `set` (its first 32 bytes) for each byte b of
// `bytes`: the byte of the set that holds the bit, by a byte permute, and
// the bit within it.
AVX512_TARGET inline uint64_t bytes_in_set(__m512i bytes, __m512i set) {
    const __m512i holder =
        _mm512_permutexvar_epi8(_mm512_and_si512(_mm512_srli_epi16(bytes, 3), _mm512_set1_epi8(0x1F)), set);
    const __m512i bit = _mm512_shuffle_epi8(_mm512_set1_epi64(static_cast<long long>(0x8040201008040201ull)),
                                            _mm512_and_si512(bytes, _mm512_set1_epi8(7)));
    return _mm512_test_epi8_mask(holder, bit);
}

AVX512_TARGET inline __m512i first_byte_set(const FilterDictionary* dictionary) {
    return _mm512_zextsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(dictionary->first_byte_bits)));
}

// The starts that pass gbk_pair_filter, of the `found` positions of the
// block (`low`, `high`).
AVX512_TARGET inline uint64_t gbk_pairs_kept(const FilterDictionary* dictionary, __m512i low, __m512i high,
                                            uint64_t found) {
    const __m512i packed = _mm512_maskz_compress_epi8(found, _mm512_load_si512(BLOCK_POSITIONS));
    const int count = std::popcount(found);
    uint64_t kept = 0;
    for (int group = 0; 16 * group < count; ++group) {
        const __mmask16 lanes = group_lanes(count, group);
        const __m512i pair = _mm512_permutex2var_epi8(low, group_bytes_index(packed, group, 0), high);
        // A byte below 0x80 after the first unit keeps the start; the others
        // need a listed pair, a one-unit word or, with long keys, a second
        // unit in table 1.
        __mmask16 keep = _mm512_mask_testn_epi32_mask(lanes, pair, _mm512_set1_epi32(0x00800000));
        const __mmask16 rest = lanes & static_cast<__mmask16>(~keep);
        keep |= bitmap_test(rest, dictionary->pair_bits, pair_index(pair));
        keep |= bitmap_test(rest, dictionary->one_unit_bits, _mm512_and_si512(pair, _mm512_set1_epi32(0xFFFF)));
        if (dictionary->long_keys) {
            keep |= bitmap_test(rest, dictionary->second_bits, _mm512_srli_epi32(pair, 16));
        }
        kept |= static_cast<uint64_t>(keep) << (16 * group);
    }
    return deposit64(kept, found);
}

AVX512_TARGET int gbk_search_avx512(const FilterDictionary* dictionary, const unsigned char* text, int size, int s,
                                    BlockCursor* cursor) {
    const __m512i positions = _mm512_load_si512(BLOCK_POSITIONS);
    const __m512i first_bytes = first_byte_set(dictionary);
    while (size - s >= GBK_BLOCK_READ) {
        const unsigned char* block = text + s;
        const __m512i low = _mm512_loadu_si512(block);
        // The 4 bytes after the block: the pairs of its last positions.
        uint32_t after = 0;
        memcpy(&after, block + SCAN_BLOCK, sizeof after);
        const __m512i high = _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(after)));
        const uint64_t leads = pair_leads(_mm512_movepi8_mask(low));
        const uint64_t starts = ~(leads << 1);
        // Table 0 for the starts whose first byte begins some unit of it.
        const uint64_t tried = starts & bytes_in_set(low, first_bytes);
        const __m512i packed = _mm512_maskz_compress_epi8(tried, positions);
        const int count = std::popcount(tried);
        uint64_t in_table = 0;
        for (int group = 0; 16 * group < count; ++group) {
            const __m512i pair = _mm512_permutex2var_epi8(low, group_bytes_index(packed, group, 0), high);
            const __m512i first = _mm512_and_si512(pair, _mm512_set1_epi32(0xFFFF));
            in_table |= static_cast<uint64_t>(bitmap_test(group_lanes(count, group), dictionary->start_bits, first))
                        << (16 * group);
        }
        // A lead byte at the last position takes the next block's first.
        const int next = SCAN_BLOCK + static_cast<int>(leads >> 63);
        if (in_table) {
            const uint64_t found = gbk_pairs_kept(dictionary, low, high, deposit64(in_table, tried));
            if (found) {
                *cursor = BlockCursor{s, starts, found, next};
                return s + std::countr_zero(found);
            }
        }
        s += next;
    }
    return s;
}

// The three bytes from the low byte of each lane decoded as a three-byte
// UTF-8 sequence, without checking them.
AVX512_TARGET inline __m512i three_byte_codes(__m512i bytes) {
    return _mm512_or_si512(
        _mm512_or_si512(_mm512_slli_epi32(_mm512_and_si512(bytes, _mm512_set1_epi32(0x0F)), 12),
                        _mm512_and_si512(_mm512_srli_epi32(bytes, 2), _mm512_set1_epi32(0xFC0))),
        _mm512_and_si512(_mm512_srli_epi32(bytes, 16), _mm512_set1_epi32(0x3F)));
}

AVX512_TARGET inline __mmask16 three_byte_leads(__mmask16 lanes, __m512i bytes) {
    return _mm512_mask_cmpeq_epi32_mask(lanes, _mm512_and_si512(bytes, _mm512_set1_epi32(0xF0)),
                                        _mm512_set1_epi32(0xE0));
}

// The starts that pass utf8_pair_filter, of the `found` positions: only a
// three-byte character followed by another is filtered, by code points.
AVX512_TARGET inline uint64_t utf8_pairs_kept(const FilterDictionary* dictionary, __m512i low, __m512i high,
                                             uint64_t found) {
    const __m512i packed = _mm512_maskz_compress_epi8(found, _mm512_load_si512(BLOCK_POSITIONS));
    const int count = std::popcount(found);
    uint64_t kept = 0;
    for (int group = 0; 16 * group < count; ++group) {
        const __mmask16 lanes = group_lanes(count, group);
        const __m512i bytes = _mm512_permutex2var_epi8(low, group_bytes_index(packed, group, 0), high);
        const __m512i next_bytes = _mm512_permutex2var_epi8(low, group_bytes_index(packed, group, 3), high);
        const __mmask16 both = three_byte_leads(three_byte_leads(lanes, bytes), next_bytes);
        __mmask16 keep = lanes & static_cast<__mmask16>(~both);
        const __m512i code = three_byte_codes(bytes);
        const __m512i second = three_byte_codes(next_bytes);
        keep |= bitmap_test(both, dictionary->code_pair_bits,
                            pair_index(_mm512_or_si512(code, _mm512_slli_epi32(second, 16))));
        keep |= bitmap_test(both, dictionary->code_pass_bits, code);
        if (dictionary->long_keys) keep |= bitmap_test(both, dictionary->code_second_bits, second);
        kept |= static_cast<uint64_t>(keep) << (16 * group);
    }
    return deposit64(kept, found);
}

AVX512_TARGET int utf8_search_avx512(const FilterDictionary* dictionary, const unsigned char* text, int size, int s,
                                     BlockCursor* cursor, int* odd) {
    const __m512i positions = _mm512_load_si512(BLOCK_POSITIONS);
    const __m512i first_bytes = first_byte_set(dictionary);
    *odd = 0;
    while (size - s >= UTF8_BLOCK_LIMIT) {
        const unsigned char* block = text + s;
        const __m512i low = _mm512_loadu_si512(block);
        // The 16 bytes after the block: the characters that its last starts
        // reach into, and the one after them.
        const __m512i high = _mm512_zextsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + SCAN_BLOCK)));
        Utf8Block masks;
        masks.high = _mm512_movepi8_mask(low);
        // 0x80-0xBF are the signed bytes below -64 (0xC0).
        masks.continuation = _mm512_cmplt_epi8_mask(low, _mm512_set1_epi8(static_cast<char>(0xC0)));
        masks.lead3 = _mm512_cmpeq_epi8_mask(_mm512_and_si512(low, _mm512_set1_epi8(static_cast<char>(0xF0))),
                                             _mm512_set1_epi8(static_cast<char>(0xE0)));
        masks.alnum =
            _mm512_cmplt_epu8_mask(_mm512_sub_epi8(low, _mm512_set1_epi8('0')), _mm512_set1_epi8(10)) |
            _mm512_cmplt_epu8_mask(_mm512_sub_epi8(_mm512_or_si512(low, _mm512_set1_epi8(0x20)), _mm512_set1_epi8('a')),
                                   _mm512_set1_epi8(26));
        int next = 0;
        const uint64_t starts = utf8_starts(masks, &next);
        if (!starts) {
            *odd = 1;
            return s;
        }
        // Table 0 for the starts of three-byte and other characters of
        // 0x80 and above, and for the ASCII ones whose byte begins some unit
        // of it (an ASCII unit's first byte is the byte itself).
        const uint64_t tried = starts & (masks.high | bytes_in_set(low, first_bytes));
        const __m512i packed = _mm512_maskz_compress_epi8(tried, positions);
        const int count = std::popcount(tried);
        uint64_t in_table = 0;
        for (int group = 0; 16 * group < count; ++group) {
            const __mmask16 lanes = group_lanes(count, group);
            const __m512i bytes = _mm512_permutex2var_epi8(low, group_bytes_index(packed, group, 0), high);
            // Each start's value as Utf8Block has it: the code point of a
            // three-byte sequence (in the upper half of the table-0 bitmap),
            // a letter or digit with the byte after it, else the byte alone.
            const __mmask16 lead3 = three_byte_leads(lanes, bytes);
            const __m512i byte0 = _mm512_and_si512(bytes, _mm512_set1_epi32(0xFF));
            const __mmask16 alnum =
                _mm512_cmplt_epu32_mask(_mm512_sub_epi32(byte0, _mm512_set1_epi32('0')), _mm512_set1_epi32(10)) |
                _mm512_cmplt_epu32_mask(
                    _mm512_sub_epi32(_mm512_or_si512(byte0, _mm512_set1_epi32(0x20)), _mm512_set1_epi32('a')),
                    _mm512_set1_epi32(26));
            const __m512i unit = _mm512_mask_and_epi32(byte0, alnum, bytes, _mm512_set1_epi32(0xFFFF));
            const __m512i value = _mm512_mask_or_epi32(unit, lead3, three_byte_codes(bytes),
                                                       _mm512_set1_epi32(POSITION_TABLE_SIZE));
            in_table |= static_cast<uint64_t>(bitmap_test(lanes, dictionary->start_bits, value)) << (16 * group);
        }
        if (in_table) {
            const uint64_t found = utf8_pairs_kept(dictionary, low, high, deposit64(in_table, tried));
            if (found) {
                *cursor = BlockCursor{s, starts, found, next};
                return s + std::countr_zero(found);
            }
        }
        s += next;
    }
    return s;
}

}  // namespace

const ScanKernels* avx512_scan_kernels() {
    if (!platform_cpu_has(CPU_AVX512)) return nullptr;
    // The per-block kernels of AVX2 stay for the steps the block searches
    // hand back (none on these paths); the searches are this file's.
    static const ScanKernels kernels = [] {
        ScanKernels with_search = *avx2_scan_kernels();
        with_search.gbk_search = gbk_search_avx512;
        with_search.utf8_search = utf8_search_avx512;
        return with_search;
    }();
    return &kernels;
}

#else

const ScanKernels* avx512_scan_kernels() { return nullptr; }

#endif
