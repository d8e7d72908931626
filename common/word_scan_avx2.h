// The word scanners' block steps with AVX2 (and BMI2), 32 bytes at a time:
// the byte classes, the UTF-8 values, and the table reads of the start
// finders as 8-lane gathers.
#pragma once
#include <bit>
#include <cstring>

#include "common/word_scan_block.h"
#include "common/word_scan_scalar.h"
#include "platform/platform_cpu.h"

#if PLATFORM_X86_VECTORS
#include <immintrin.h>

#define AVX2_SCAN_TARGET PLATFORM_TARGET("avx2,bmi,bmi2")

struct Avx2Scan : ScalarScan {
    // The classes of 32 bytes, each byte 0xFF where it is in the class. A
    // byte's high bit is its class `high` as movemask reads it.
    struct Classes {
        __m256i continuation, lead3, alnum;
    };

    AVX2_SCAN_TARGET static Classes classify(__m256i bytes) {
        // Letters and digits: unsigned range tests through min.
        const __m256i digit = _mm256_sub_epi8(bytes, _mm256_set1_epi8('0'));
        const __m256i letter =
            _mm256_sub_epi8(_mm256_or_si256(bytes, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('a'));
        return Classes{
            // 0x80-0xBF are the signed bytes below -64 (0xC0).
            _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(0xC0)), bytes),
            _mm256_cmpeq_epi8(_mm256_and_si256(bytes, _mm256_set1_epi8(static_cast<char>(0xF0))),
                              _mm256_set1_epi8(static_cast<char>(0xE0))),
            _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(digit, _mm256_set1_epi8(9)), digit),
                            _mm256_cmpeq_epi8(_mm256_min_epu8(letter, _mm256_set1_epi8(25)), letter))};
    }

    AVX2_SCAN_TARGET static __m256i load(const unsigned char* text) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text));
    }

    AVX2_SCAN_TARGET static uint64_t bits(__m256i flags, int j) {
        return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(flags))) << j;
    }

    // 16 bytes zero-extended to 16-bit lanes.
    AVX2_SCAN_TARGET static __m256i widen(const unsigned char* text) {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text)));
    }

    AVX2_SCAN_TARGET static uint64_t high_bytes(const unsigned char* text) {
        return bits(load(text), 0) | bits(load(text + 32), 32);
    }

    AVX2_SCAN_TARGET static Utf8Classes utf8_classes(const unsigned char* text) {
        Utf8Classes masks{0, 0, 0, 0};
        for (int j = 0; j < SCAN_BLOCK; j += 32) {
            const __m256i bytes = load(text + j);
            const Classes c = classify(bytes);
            masks.high |= bits(bytes, j);
            masks.continuation |= bits(c.continuation, j);
            masks.lead3 |= bits(c.lead3, j);
            masks.alnum |= bits(c.alnum, j);
        }
        return masks;
    }

    AVX2_SCAN_TARGET static void utf8_values(const unsigned char* text, Utf8Block* block) {
        for (int j = 0; j < UTF8_BLOCK_VALUES; j += 16) {
            const __m256i b0 = widen(text + j);
            const __m256i b1 = widen(text + j + 1);
            const __m256i b2 = widen(text + j + 2);
            // The classes of the 16 first bytes (the upper byte of each lane
            // is 0, in no class), as 16-bit lane masks.
            const Classes c = classify(b0);
            const __m256i lead3 = _mm256_cmpgt_epi16(c.lead3, _mm256_setzero_si256());
            const __m256i alnum = _mm256_cmpgt_epi16(c.alnum, _mm256_setzero_si256());
            const __m256i code = _mm256_or_si256(
                _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(b0, _mm256_set1_epi16(0x0F)), 12),
                                _mm256_slli_epi16(_mm256_and_si256(b1, _mm256_set1_epi16(0x3F)), 6)),
                _mm256_and_si256(b2, _mm256_set1_epi16(0x3F)));
            const __m256i unit = _mm256_or_si256(b0, _mm256_and_si256(alnum, _mm256_slli_epi16(b1, 8)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(block->value + j), _mm256_blendv_epi8(unit, code, lead3));
        }
    }

    // Bit (index) of the bitmap `bits` for eight 32-bit indexes, as eight
    // bits: one gather of the 32-bit words that hold them.
    AVX2_SCAN_TARGET static uint32_t bitmap_bits(const uint64_t* bitmap, __m256i index) {
        const __m256i words =
            _mm256_i32gather_epi32(reinterpret_cast<const int*>(bitmap), _mm256_srli_epi32(index, 5), 4);
        const __m256i bit = _mm256_sllv_epi32(
            words, _mm256_sub_epi32(_mm256_set1_epi32(31), _mm256_and_si256(index, _mm256_set1_epi32(31))));
        return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(bit)));
    }

    // The bits of sixteen 16-bit indexes.
    AVX2_SCAN_TARGET static uint64_t bitmap_bits16(const uint64_t* bitmap, __m256i index16) {
        const __m256i low = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(index16));
        const __m256i high = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(index16, 1));
        return bitmap_bits(bitmap, low) | static_cast<uint64_t>(bitmap_bits(bitmap, high)) << 8;
    }

    // Bit (index) of a bitmap for eight 32-bit indexes, as 0 or 1 in each lane.
    AVX2_SCAN_TARGET static __m256i bitmap_lanes(const uint64_t* bitmap, __m256i index) {
        const __m256i words =
            _mm256_i32gather_epi32(reinterpret_cast<const int*>(bitmap), _mm256_srli_epi32(index, 5), 4);
        return _mm256_and_si256(_mm256_srlv_epi32(words, _mm256_and_si256(index, _mm256_set1_epi32(31))),
                                _mm256_set1_epi32(1));
    }

    // The pair bitmap's index of eight pairs, as pair_bit_index computes it.
    AVX2_SCAN_TARGET static __m256i pair_index(__m256i pair) {
        return _mm256_srli_epi32(_mm256_mullo_epi32(pair, _mm256_set1_epi32(static_cast<int>(0x9E3779B1u))),
                                 32 - PAIR_INDEX_BITS);
    }

    // Eight lanes of 0 or 1 as eight bits.
    AVX2_SCAN_TARGET static uint64_t lane_bits(__m256i ones) {
        return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(ones, 31))));
    }

    // The low bits of `bits` put in place of the set bits of `mask`, in
    // order: two 32-bit deposits, so that 32-bit builds have it too.
    AVX2_SCAN_TARGET static uint64_t deposit_bits(uint64_t bits, uint64_t mask) {
        const uint32_t low_mask = static_cast<uint32_t>(mask);
        const uint32_t high_mask = static_cast<uint32_t>(mask >> 32);
        const uint32_t low = _pdep_u32(static_cast<uint32_t>(bits), low_mask);
        const uint32_t high = _pdep_u32(static_cast<uint32_t>(bits >> std::popcount(low_mask)), high_mask);
        return low | static_cast<uint64_t>(high) << 32;
    }

    // ---- start finders ----

    AVX2_SCAN_TARGET static uint64_t gbk_table0(const FilterDictionary* dictionary, const unsigned char* text,
                                                uint64_t starts) {
        uint64_t found = 0;
        for (int j = 0; j < SCAN_BLOCK; j += 16) {
            const __m256i units = _mm256_or_si256(widen(text + j), _mm256_slli_epi16(widen(text + j + 1), 8));
            found |= bitmap_bits16(dictionary->start_bits, units) << j;
        }
        return found & starts;
    }

    AVX2_SCAN_TARGET static uint64_t utf8_table0(const FilterDictionary* dictionary, const Utf8Block& block,
                                                 uint64_t starts) {
        uint64_t found = 0;
        for (int j = 0; j < SCAN_BLOCK; j += 8) {
            const __m256i value =
                _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block.value + j)));
            // Bit j..j+7 of lead3 spread over the lanes: the code point half.
            const __m256i lead = _mm256_and_si256(
                _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>((block.classes.lead3 >> j) & 0xFF)),
                                  _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)),
                _mm256_set1_epi32(1));
            const __m256i index = _mm256_or_si256(value, _mm256_slli_epi32(lead, 16));
            found |= static_cast<uint64_t>(bitmap_bits(dictionary->start_bits, index)) << j;
        }
        return found & starts;
    }

    // The pair filters take only the positions that passed table 0: their
    // inputs are first gathered into consecutive lanes, eight lanes are
    // tested at once, and the bits are put back in place with a bit deposit.
    // For a few positions the plain filter is quicker.
    AVX2_SCAN_TARGET static uint64_t gbk_pair_filter(const FilterDictionary* dictionary, const unsigned char* text,
                                                     uint64_t found) {
        if (!many_bits(found)) return ScalarScan::gbk_pair_filter(dictionary, text, found);
        alignas(32) uint32_t pairs[SCAN_BLOCK];
        int count = 0;
        for (uint64_t m = found; m; m &= m - 1) pairs[count++] = four_bytes(text + std::countr_zero(m));
        for (int k = count; k % 8; ++k) pairs[k] = 0;
        uint64_t kept = 0;
        for (int k = 0; k < count; k += 8) {
            const __m256i pair = _mm256_load_si256(reinterpret_cast<const __m256i*>(pairs + k));
            const __m256i first = _mm256_and_si256(pair, _mm256_set1_epi32(0xFFFF));
            const __m256i second = _mm256_srli_epi32(pair, 16);
            // The byte after the first unit below 0x80: kept.
            const __m256i ascii_after = _mm256_xor_si256(
                _mm256_and_si256(_mm256_srli_epi32(pair, 23), _mm256_set1_epi32(1)), _mm256_set1_epi32(1));
            __m256i keep = _mm256_or_si256(bitmap_lanes(dictionary->pair_bits, pair_index(pair)),
                                           bitmap_lanes(dictionary->one_unit_bits, first));
            keep = _mm256_or_si256(keep, ascii_after);
            if (dictionary->long_keys) keep = _mm256_or_si256(keep, bitmap_lanes(dictionary->second_bits, second));
            kept |= lane_bits(keep) << k;
        }
        return deposit_bits(kept, found);
    }

    AVX2_SCAN_TARGET static uint64_t utf8_pair_filter(const FilterDictionary* dictionary, const unsigned char* text,
                                                      const Utf8Block& block, uint64_t found) {
        if (!many_bits(found)) return ScalarScan::utf8_pair_filter(dictionary, text, block, found);
        alignas(32) uint32_t pairs[SCAN_BLOCK];
        alignas(32) uint32_t others[SCAN_BLOCK];  // 1 when either character is not a three-byte one
        int count = 0;
        for (uint64_t m = found; m; m &= m - 1) {
            const int i = std::countr_zero(m);
            pairs[count] = block.value[i] | static_cast<uint32_t>(block.value[i + 3]) << 16;
            others[count] = ((block.classes.lead3 >> i) & (is_lead3(text[i + 3]) ? 1 : 0)) ^ 1;
            ++count;
        }
        for (int k = count; k % 8; ++k) pairs[k] = others[k] = 0;
        uint64_t kept = 0;
        for (int k = 0; k < count; k += 8) {
            const __m256i pair = _mm256_load_si256(reinterpret_cast<const __m256i*>(pairs + k));
            const __m256i first = _mm256_and_si256(pair, _mm256_set1_epi32(0xFFFF));
            __m256i keep = _mm256_or_si256(bitmap_lanes(dictionary->code_pair_bits, pair_index(pair)),
                                           bitmap_lanes(dictionary->code_pass_bits, first));
            keep = _mm256_or_si256(keep, _mm256_load_si256(reinterpret_cast<const __m256i*>(others + k)));
            if (dictionary->long_keys) {
                keep = _mm256_or_si256(keep,
                                       bitmap_lanes(dictionary->code_second_bits, _mm256_srli_epi32(pair, 16)));
            }
            kept |= lane_bits(keep) << k;
        }
        return deposit_bits(kept, found);
    }

    // The three bytes of character j (at 3j) of each 12-byte half in a
    // 32-bit lane, first byte lowest.
    AVX2_SCAN_TARGET static __m256i three_byte_lanes(const unsigned char* text) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 12));
        const __m256i bytes = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
        const __m256i pick = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                              0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
        return _mm256_shuffle_epi8(bytes, pick);
    }

    AVX2_SCAN_TARGET static uint64_t utf8_cjk_table0(const FilterDictionary* dictionary, const unsigned char* text,
                                                     Utf8Block* block) {
        uint64_t found = 0;
        alignas(32) uint32_t codes[8];
        for (int group = 0; group < 3; ++group) {
            // Characters 8 * group to 8 * group + 7, bytes 24 * group on.
            const __m256i x = three_byte_lanes(text + 24 * group);
            const __m256i code = _mm256_or_si256(
                _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(x, _mm256_set1_epi32(0x0F)), 12),
                                _mm256_and_si256(_mm256_srli_epi32(x, 2), _mm256_set1_epi32(0xFC0))),
                _mm256_and_si256(_mm256_srli_epi32(x, 16), _mm256_set1_epi32(0x3F)));
            found |= static_cast<uint64_t>(
                         bitmap_bits(dictionary->start_bits, _mm256_or_si256(code, _mm256_set1_epi32(0x10000))))
                     << (8 * group);
            _mm256_store_si256(reinterpret_cast<__m256i*>(codes), code);
            for (int j = 0; j < 8; ++j) block->value[3 * (8 * group + j)] = static_cast<uint16_t>(codes[j]);
        }
        // Characters 0 to 21 start in the block.
        return deposit_bits(found & 0x3FFFFF, EVERY_THIRD_BIT);
    }

    AVX2_SCAN_TARGET static uint64_t gbk_kept(const FilterDictionary* dictionary, const unsigned char* text,
                                              uint64_t starts) {
        return gbk_table0_then_pairs<Avx2Scan>(dictionary, text, starts);
    }

    AVX2_SCAN_TARGET static uint64_t utf8_kept(const FilterDictionary* dictionary, const unsigned char* text,
                                               Utf8Block* block, uint64_t starts) {
        return utf8_table0_then_pairs<Avx2Scan>(dictionary, text, block, starts);
    }
};


// The block searches of AVX2, and their table (null where the processor lacks AVX2).
AVX2_SCAN_TARGET PLATFORM_FLATTEN inline int avx2_gbk_search(const FilterDictionary* dictionary, const unsigned char* text,
                                                      int size, int s, BlockCursor* cursor) {
    return gbk_block_search<Avx2Scan>(dictionary, text, size, s, cursor);
}

AVX2_SCAN_TARGET PLATFORM_FLATTEN inline int avx2_utf8_search(const FilterDictionary* dictionary, const unsigned char* text,
                                                       int size, int s, BlockCursor* cursor, int* odd) {
    return utf8_block_search<Avx2Scan>(dictionary, text, size, s, cursor, odd);
}

inline const ScanSearches* avx2_scan_searches() {
    static constexpr ScanSearches searches{avx2_gbk_search, avx2_utf8_search};
    return platform_cpu_has(CPU_AVX2) ? &searches : nullptr;
}

#else

inline const ScanSearches* avx2_scan_searches() { return nullptr; }

#endif
