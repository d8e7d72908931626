// The x86 kernels of the word scanners' candidate search, one set per
// instruction set. Each function carries its instruction set as a target
// attribute, so the rest of the build keeps the baseline and runs on any
// processor; they are handed out only where the processor supports them.
#include "common/word_scan_kernels.h"

#include <bit>
#include <cstring>

#include "platform/platform_cpu.h"

#if PLATFORM_X86_VECTORS
#include <immintrin.h>

namespace {

// ---- SSE2: 16 bytes at a time ---------------------------------------------------

PLATFORM_TARGET("sse2") uint64_t high_bytes_sse2(const unsigned char* text) {
    uint64_t mask = 0;
    for (int j = 0; j < SCAN_BLOCK; j += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + j));
        mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(bytes)) & 0xFFFF) << j;
    }
    return mask;
}

// Letters and digits among 16 bytes: unsigned range tests through min.
PLATFORM_TARGET("sse2") __m128i alnum_sse2(__m128i bytes) {
    // The wrapping subtraction puts '0'..'9' on 0..9 and every other byte above 9 as an unsigned
    // value. For example, '/' (0x2F) becomes 0xFF.
    const __m128i digit = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
    // Setting bit 0x20 folds 'A'..'Z' onto 'a'..'z', so after subtracting 'a' a letter lands on
    // 0..25. For example, 'Q' (0x51) becomes 0x71, then 16, while '@' (0x40) becomes 0x60, then
    // 0xFF.
    const __m128i letter = _mm_sub_epi8(_mm_or_si128(bytes, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    // min(x, limit) equals x only when x is at most limit as an unsigned byte, so each equality
    // marks the bytes inside one range.
    return _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit),
                        _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(25)), letter));
}

// The values of eight positions from their bytes and the two after them, in
// 16-bit lanes.
PLATFORM_TARGET("sse2") __m128i values_sse2(__m128i b0, __m128i b1, __m128i b2) {
    // This is the three-byte UTF-8 decoding of the lane and its two followers. For example, E4 B8
    // AD gives 0x4000 | 0xE00 | 0x2D = 0x4E2D.
    const __m128i code = _mm_or_si128(
        _mm_or_si128(_mm_slli_epi16(_mm_and_si128(b0, _mm_set1_epi16(0x0F)), 12),
                     _mm_slli_epi16(_mm_and_si128(b1, _mm_set1_epi16(0x3F)), 6)),
        _mm_and_si128(b2, _mm_set1_epi16(0x3F)));
    const __m128i lead3 = _mm_cmpeq_epi16(_mm_and_si128(b0, _mm_set1_epi16(0xF0)), _mm_set1_epi16(0xE0));
    // Signed 16-bit compares are exact here because every lane holds a zero-extended byte, 0 to
    // 255.
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi16(b0, _mm_set1_epi16('0' - 1)),
                                        _mm_cmplt_epi16(b0, _mm_set1_epi16('9' + 1)));
    const __m128i folded = _mm_or_si128(b0, _mm_set1_epi16(0x20));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi16(folded, _mm_set1_epi16('a' - 1)),
                                         _mm_cmplt_epi16(folded, _mm_set1_epi16('z' + 1)));
    // The next byte goes into the high half only where the first byte is a letter or digit. For
    // example, 'a','b' gives 0x6261, while '-','x' stays 0x002D.
    const __m128i pair = _mm_and_si128(_mm_or_si128(digit, letter), _mm_slli_epi16(b1, 8));
    const __m128i unit = _mm_or_si128(b0, pair);
    // lead3 lanes are all ones or all zeros, so each lane takes either the decoded code point or
    // the unit.
    return _mm_or_si128(_mm_and_si128(lead3, code), _mm_andnot_si128(lead3, unit));
}

// The flags of 16 bytes as bits j to j + 15.
PLATFORM_TARGET("sse2") uint64_t bits_sse2(__m128i flags, int j) {
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(flags)) & 0xFFFF) << j;
}

PLATFORM_TARGET("sse2") void utf8_masks_sse2(const unsigned char* text, Utf8Block* block) {
    uint64_t high = 0, continuation = 0, lead3 = 0, alnum = 0;
    // Four 16-byte steps cover the 64 positions, and each flag vector lands at bits j to j + 15.
    for (int j = 0; j < SCAN_BLOCK; j += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + j));
        // The raw bytes serve as their own flags: their sign bits are exactly the bytes 0x80 and
        // above.
        high |= bits_sse2(bytes, j);
        // 0x80-0xBF are the signed bytes below -64 (0xC0).
        continuation |= bits_sse2(_mm_cmplt_epi8(bytes, _mm_set1_epi8(static_cast<char>(0xC0))), j);
        // A byte is a three-byte lead when its high nibble is 0xE.
        lead3 |= bits_sse2(_mm_cmpeq_epi8(_mm_and_si128(bytes, _mm_set1_epi8(static_cast<char>(0xF0))),
                                          _mm_set1_epi8(static_cast<char>(0xE0))),
                           j);
        alnum |= bits_sse2(alnum_sse2(bytes), j);
    }
    block->high = high;
    block->continuation = continuation;
    block->lead3 = lead3;
    block->alnum = alnum;
}

PLATFORM_TARGET("sse2") void utf8_values_sse2(const unsigned char* text, Utf8Block* block) {
    const __m128i zero = _mm_setzero_si128();
    // Steps at j = 0, 16, ..., 64 fill the 80 values; the loads at j + 1 and j + 2 read through
    // byte 81, the last of UTF8_BLOCK_READ.
    for (int j = 0; j < UTF8_BLOCK_VALUES; j += 16) {
        const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + j));
        const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + j + 1));
        const __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + j + 2));
        // Unpacking with zero widens bytes j..j+7 into 16-bit lanes, and unpackhi widens bytes
        // j+8..j+15, so values_sse2 sees each position's byte and its next two.
        const __m128i low = values_sse2(_mm_unpacklo_epi8(x0, zero), _mm_unpacklo_epi8(x1, zero),
                                        _mm_unpacklo_epi8(x2, zero));
        const __m128i high_half = values_sse2(_mm_unpackhi_epi8(x0, zero), _mm_unpackhi_epi8(x1, zero),
                                              _mm_unpackhi_epi8(x2, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block->value + j), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block->value + j + 8), high_half);
    }
}

// ---- AVX2: 32 bytes at a time ---------------------------------------------------

PLATFORM_TARGET("avx2,bmi,bmi2") uint64_t high_bytes_avx2(const unsigned char* text) {
    // Two 32-byte loads cover the block, and each movemask gives 32 bits, the second set placed at
    // 32..63.
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + 32));
    return static_cast<uint32_t>(_mm256_movemask_epi8(low)) |
           static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(high))) << 32;
}

PLATFORM_TARGET("avx2,bmi,bmi2") __m256i alnum_avx2(__m256i bytes) {
    const __m256i digit = _mm256_sub_epi8(bytes, _mm256_set1_epi8('0'));
    const __m256i letter =
        _mm256_sub_epi8(_mm256_or_si256(bytes, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('a'));
    return _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(digit, _mm256_set1_epi8(9)), digit),
                           _mm256_cmpeq_epi8(_mm256_min_epu8(letter, _mm256_set1_epi8(25)), letter));
}

PLATFORM_TARGET("avx2,bmi,bmi2") __m256i values_avx2(__m256i b0, __m256i b1, __m256i b2) {
    const __m256i code = _mm256_or_si256(
        _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(b0, _mm256_set1_epi16(0x0F)), 12),
                        _mm256_slli_epi16(_mm256_and_si256(b1, _mm256_set1_epi16(0x3F)), 6)),
        _mm256_and_si256(b2, _mm256_set1_epi16(0x3F)));
    const __m256i lead3 =
        _mm256_cmpeq_epi16(_mm256_and_si256(b0, _mm256_set1_epi16(0xF0)), _mm256_set1_epi16(0xE0));
    // AVX2 has only a 16-bit greater-than, so the less-than tests swap their operands.
    const __m256i digit = _mm256_and_si256(_mm256_cmpgt_epi16(b0, _mm256_set1_epi16('0' - 1)),
                                           _mm256_cmpgt_epi16(_mm256_set1_epi16('9' + 1), b0));
    const __m256i folded = _mm256_or_si256(b0, _mm256_set1_epi16(0x20));
    const __m256i letter = _mm256_and_si256(_mm256_cmpgt_epi16(folded, _mm256_set1_epi16('a' - 1)),
                                            _mm256_cmpgt_epi16(_mm256_set1_epi16('z' + 1), folded));
    const __m256i pair = _mm256_and_si256(_mm256_or_si256(digit, letter), _mm256_slli_epi16(b1, 8));
    const __m256i unit = _mm256_or_si256(b0, pair);
    // blendv chooses by the top bit of each byte. Because lead3 fills both bytes of a lane, whole
    // lanes are chosen, as in the SSE2 and/andnot select.
    return _mm256_blendv_epi8(unit, code, lead3);
}

PLATFORM_TARGET("avx2,bmi,bmi2") __m256i widen_avx2(const unsigned char* text) {
    // Sixteen bytes are zero-extended into sixteen 16-bit lanes.
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text)));
}

PLATFORM_TARGET("avx2,bmi,bmi2") uint64_t bits_avx2(__m256i flags, int j) {
    // A 256-bit movemask yields exactly 32 bits, so no mask is needed, unlike the SSE2 form.
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(flags))) << j;
}

PLATFORM_TARGET("avx2,bmi,bmi2") void utf8_masks_avx2(const unsigned char* text, Utf8Block* block) {
    uint64_t high = 0, continuation = 0, lead3 = 0, alnum = 0;
    for (int j = 0; j < SCAN_BLOCK; j += 32) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + j));
        high |= bits_avx2(bytes, j);
        // 0xC0 is -64 as a signed byte, so -64 > byte holds exactly for 0x80..0xBF.
        continuation |= bits_avx2(_mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(0xC0)), bytes), j);
        lead3 |= bits_avx2(_mm256_cmpeq_epi8(_mm256_and_si256(bytes, _mm256_set1_epi8(static_cast<char>(0xF0))),
                                             _mm256_set1_epi8(static_cast<char>(0xE0))),
                           j);
        alnum |= bits_avx2(alnum_avx2(bytes), j);
    }
    block->high = high;
    block->continuation = continuation;
    block->lead3 = lead3;
    block->alnum = alnum;
}

PLATFORM_TARGET("avx2,bmi,bmi2") void utf8_values_avx2(const unsigned char* text, Utf8Block* block) {
    // Sixteen values per step and five steps fill 80 entries; the last step reads bytes 66 to 81.
    for (int j = 0; j < UTF8_BLOCK_VALUES; j += 16) {
        const __m256i values = values_avx2(widen_avx2(text + j), widen_avx2(text + j + 1), widen_avx2(text + j + 2));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(block->value + j), values);
    }
}

// Bit (index) of the bitmap `bits` for eight 32-bit indexes, as eight bits:
// one gather of the 32-bit words that hold them.
PLATFORM_TARGET("avx2,bmi,bmi2") uint32_t bitmap_bits_avx2(const uint64_t* bits, __m256i index) {
    // The bitmap is read as 32-bit words, index / 32 of them, which on little-endian x86 matches
    // the uint64_t bit order. For example, index 70 reads word 2.
    const __m256i words = _mm256_i32gather_epi32(reinterpret_cast<const int*>(bits), _mm256_srli_epi32(index, 5), 4);
    // Shifting left by 31 - (index % 32) moves the wanted bit to bit 31. For index 70 that is bit
    // 6 shifted by 25.
    const __m256i bit = _mm256_sllv_epi32(words, _mm256_sub_epi32(_mm256_set1_epi32(31),
                                                                  _mm256_and_si256(index, _mm256_set1_epi32(31))));
    // movemask_ps collects bit 31 of the eight lanes, so lane k gives result bit k.
    return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(bit)));
}

// The bits of sixteen 16-bit indexes.
PLATFORM_TARGET("avx2,bmi,bmi2") uint64_t bitmap_bits16_avx2(const uint64_t* bits, __m256i index16) {
    // The gather takes 32-bit indexes, so the eight low and eight high 16-bit indexes are widened
    // separately; their bits become 0..7 and 8..15.
    const __m256i low = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(index16));
    const __m256i high = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(index16, 1));
    return bitmap_bits_avx2(bits, low) | static_cast<uint64_t>(bitmap_bits_avx2(bits, high)) << 8;
}

PLATFORM_TARGET("avx2,bmi,bmi2") uint64_t gbk_table0_avx2(const unsigned char* text, const uint64_t* bits) {
    uint64_t found = 0;
    for (int j = 0; j < SCAN_BLOCK; j += 16) {
        // The unit at position i is byte i | byte i+1 << 8. At j = 48 this reads through byte 64,
        // the 65th byte.
        const __m256i units = _mm256_or_si256(widen_avx2(text + j), _mm256_slli_epi16(widen_avx2(text + j + 1), 8));
        found |= bitmap_bits16_avx2(bits, units) << j;
    }
    return found;
}

PLATFORM_TARGET("avx2,bmi,bmi2") uint64_t utf8_table0_avx2(const Utf8Block* block, const uint64_t* bits) {
    uint64_t found = 0;
    // Eight positions per step read value[0..63] only, widened to 32-bit lanes for the gather.
    for (int j = 0; j < SCAN_BLOCK; j += 8) {
        const __m256i value =
            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block->value + j)));
        // Bit j..j+7 of lead3 spread over the lanes: the code point half.
        const __m256i lead = _mm256_and_si256(
            _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>((block->lead3 >> j) & 0xFF)),
                              _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)),
            _mm256_set1_epi32(1));
        // Lanes whose position holds a three-byte lead index the upper half of the 2^17-bit table.
        // For example, value 0x4E2D at a lead becomes index 0x14E2D.
        const __m256i index = _mm256_or_si256(value, _mm256_slli_epi32(lead, 16));
        found |= static_cast<uint64_t>(bitmap_bits_avx2(bits, index)) << j;
    }
    return found;
}

// Bit (index) of a bitmap for eight 32-bit indexes, as 0 or 1 in each lane.
PLATFORM_TARGET("avx2,bmi,bmi2") __m256i bitmap_lanes_avx2(const uint64_t* bits, __m256i index) {
    const __m256i words = _mm256_i32gather_epi32(reinterpret_cast<const int*>(bits), _mm256_srli_epi32(index, 5), 4);
    // Unlike bitmap_bits_avx2, this leaves the bit as 0 or 1 in its lane, so lanes can be ORed
    // together before being collected.
    return _mm256_and_si256(_mm256_srlv_epi32(words, _mm256_and_si256(index, _mm256_set1_epi32(31))),
                            _mm256_set1_epi32(1));
}

// The pair bitmap's index of eight pairs, as pair_bit_index computes it.
PLATFORM_TARGET("avx2,bmi,bmi2") __m256i pair_index_avx2(__m256i pair) {
    // The low 32 bits of the product are kept, and the shift keeps their top PAIR_INDEX_BITS bits,
    // giving an index below 2^PAIR_INDEX_BITS.
    return _mm256_srli_epi32(_mm256_mullo_epi32(pair, _mm256_set1_epi32(static_cast<int>(0x9E3779B1u))),
                             32 - PAIR_INDEX_BITS);
}

// Eight lanes of 0 or 1 as eight bits.
PLATFORM_TARGET("avx2,bmi,bmi2") uint64_t lane_bits_avx2(__m256i ones) {
    // Shifting the 0 or 1 into bit 31 lets movemask_ps read it.
    return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(ones, 31))));
}

// The second filter takes only the positions that passed table 0: their
// inputs are first gathered into consecutive lanes, eight lanes are tested at
// once, and the bits are put back in place with a bit deposit.

// The low bits of `bits` put in place of the set bits of `mask`, in order:
// two 32-bit deposits, so that 32-bit builds have it too.
PLATFORM_TARGET("avx2,bmi,bmi2") uint64_t deposit_bits(uint64_t bits, uint64_t mask) {
    const uint32_t low_mask = static_cast<uint32_t>(mask);
    const uint32_t high_mask = static_cast<uint32_t>(mask >> 32);
    const uint32_t low = _pdep_u32(static_cast<uint32_t>(bits), low_mask);
    // The low half uses up popcount(low_mask) bits of `bits`, so the high half starts after them.
    // For example, with 3 bits in the low mask, bits 0b10110 deposit 0b110 low and 0b10 high.
    const uint32_t high = _pdep_u32(static_cast<uint32_t>(bits >> std::popcount(low_mask)), high_mask);
    return low | static_cast<uint64_t>(high) << 32;
}

PLATFORM_TARGET("avx2,bmi,bmi2") uint64_t gbk_pair_filter_avx2(const FilterDictionary* dictionary,
                                                                const unsigned char* text, uint64_t found) {
    // found has at most 64 bits, and padding up to a multiple of 8 never passes 64. The 32-byte
    // alignment is needed by _mm256_load_si256.
    alignas(32) uint32_t pairs[SCAN_BLOCK];
    int count = 0;
    for (uint64_t m = found; m; m &= m - 1) {
        uint32_t pair;
        // On x86, memcpy yields the first byte lowest: the low 16 bits are the unit at the
        // position and the high 16 bits the unit after it. Position 63 reads through byte 66.
        memcpy(&pair, text + std::countr_zero(m), sizeof pair);
        pairs[count++] = pair;
    }
    // Padding lanes hold zero. Their bits land above bit count - 1 of kept, and deposit_bits
    // places only popcount(found) bits, so those bits are dropped.
    for (int k = count; k % 8; ++k) pairs[k] = 0;
    uint64_t kept = 0;
    for (int k = 0; k < count; k += 8) {
        const __m256i pair = _mm256_load_si256(reinterpret_cast<const __m256i*>(pairs + k));
        const __m256i first = _mm256_and_si256(pair, _mm256_set1_epi32(0xFFFF));
        // Bit 23 of a pair is the top bit of its third byte, the byte after the first unit; the
        // next step inverts it.
        const __m256i second = _mm256_srli_epi32(pair, 16);
        // The byte after the first unit below 0x80: kept.
        const __m256i ascii_after = _mm256_xor_si256(_mm256_and_si256(_mm256_srli_epi32(pair, 23), _mm256_set1_epi32(1)),
                                                     _mm256_set1_epi32(1));
        // A position stays when any test passes: its hashed pair's bit, its first unit's bit, an
        // ASCII byte after the unit, or, with long_keys, its second unit's bit.
        __m256i keep = _mm256_or_si256(bitmap_lanes_avx2(dictionary->pair_bits, pair_index_avx2(pair)),
                                       bitmap_lanes_avx2(dictionary->one_unit_bits, first));
        keep = _mm256_or_si256(keep, ascii_after);
        if (dictionary->long_keys) keep = _mm256_or_si256(keep, bitmap_lanes_avx2(dictionary->second_bits, second));
        kept |= lane_bits_avx2(keep) << k;
    }
    // Lane k's bit returns to the position of the k-th set bit of found. For example, found = bits
    // 3, 10, 40 and kept = 0b101 give bits 3 and 40.
    return deposit_bits(kept, found);
}

PLATFORM_TARGET("avx2,bmi,bmi2") uint64_t utf8_pair_filter_avx2(const FilterDictionary* dictionary,
                                                                 const unsigned char* text, const Utf8Block* block,
                                                                 uint64_t found) {
    alignas(32) uint32_t pairs[SCAN_BLOCK];
    alignas(32) uint32_t others[SCAN_BLOCK];  // 1 when either character is not a three-byte one
    int count = 0;
    for (uint64_t m = found; m; m &= m - 1) {
        const int i = std::countr_zero(m);
        // value[i + 3] is the character after a three-byte start; i is at most 63, so the index
        // stays within the 80 values.
        pairs[count] = block->value[i] | static_cast<uint32_t>(block->value[i + 3]) << 16;
        // This is 0 only when position i is a three-byte lead and byte i+3 also starts a
        // three-byte sequence; otherwise the lane is kept unconditionally at the OR below.
        others[count] = ((block->lead3 >> i) & ((text[i + 3] & 0xF0) == 0xE0 ? 1 : 0)) ^ 1;
        ++count;
    }
    for (int k = count; k % 8; ++k) pairs[k] = others[k] = 0;
    uint64_t kept = 0;
    for (int k = 0; k < count; k += 8) {
        const __m256i pair = _mm256_load_si256(reinterpret_cast<const __m256i*>(pairs + k));
        const __m256i first = _mm256_and_si256(pair, _mm256_set1_epi32(0xFFFF));
        __m256i keep = _mm256_or_si256(bitmap_lanes_avx2(dictionary->code_pair_bits, pair_index_avx2(pair)),
                                       bitmap_lanes_avx2(dictionary->code_pass_bits, first));
        keep = _mm256_or_si256(keep, _mm256_load_si256(reinterpret_cast<const __m256i*>(others + k)));
        if (dictionary->long_keys) {
            keep = _mm256_or_si256(keep, bitmap_lanes_avx2(dictionary->code_second_bits, _mm256_srli_epi32(pair, 16)));
        }
        kept |= lane_bits_avx2(keep) << k;
    }
    return deposit_bits(kept, found);
}

// The three bytes of character j (at 3j) of each 12-byte half in a 32-bit
// lane, first byte lowest.
PLATFORM_TARGET("avx2,bmi,bmi2") __m256i three_byte_lanes(const unsigned char* text) {
    // Each 128-bit half is shuffled on its own, using bytes 0..11 of its load, so the second load
    // starts at byte 12. This reads through byte 27.
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 12));
    const __m256i bytes = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    // Index -1 has its top bit set, which makes the shuffle write zero into the fourth byte of
    // each lane.
    const __m256i pick = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                          0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    return _mm256_shuffle_epi8(bytes, pick);
}

PLATFORM_TARGET("avx2,bmi,bmi2") uint64_t utf8_cjk_table0_avx2(const unsigned char* text, const uint64_t* bits,
                                                                Utf8Block* block) {
    // Three groups of eight make 24 characters from bytes 0..71. Only characters 0..21 start
    // inside the block, and deposit_bits sends character k to bit 3k, for example character 21 to
    // bit 63.
    uint64_t found = 0;
    alignas(32) uint32_t codes[8];
    for (int group = 0; group < 3; ++group) {
        // Characters 8 * group to 8 * group + 7, bytes 24 * group on.
        const __m256i x = three_byte_lanes(text + 24 * group);
        // Each lane is b0 | b1 << 8 | b2 << 16. Shifting by 2 moves b1's low six bits to bits
        // 6..11 (mask 0xFC0), and shifting by 16 brings b2 down. The decoding matches values_sse2.
        const __m256i code = _mm256_or_si256(
            _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(x, _mm256_set1_epi32(0x0F)), 12),
                            _mm256_and_si256(_mm256_srli_epi32(x, 2), _mm256_set1_epi32(0xFC0))),
            _mm256_and_si256(_mm256_srli_epi32(x, 16), _mm256_set1_epi32(0x3F)));
        // Setting 0x10000 selects the code point half of the table, as utf8_table0 does for lead
        // positions.
        found |= static_cast<uint64_t>(bitmap_bits_avx2(bits, _mm256_or_si256(code, _mm256_set1_epi32(0x10000))))
                 << (8 * group);
        _mm256_store_si256(reinterpret_cast<__m256i*>(codes), code);
        // Only value[0], value[3], ..., value[69] are written. Every code fits in 16 bits, because
        // its top part is 4 bits shifted by 12.
        for (int j = 0; j < 8; ++j) block->value[3 * (8 * group + j)] = static_cast<uint16_t>(codes[j]);
    }
    // Characters 0 to 21 start in the block.
    return deposit_bits(found & 0x3FFFFF, EVERY_THIRD_BIT);
}

// SSE2 supplies only the three classifiers. Its null entries send the caller to the per-position
// table and filter tests.
const ScanKernels SSE2_KERNELS = {high_bytes_sse2, utf8_masks_sse2, utf8_values_sse2, nullptr, nullptr,
                                  nullptr,         nullptr,         nullptr,          nullptr, nullptr};
// AVX2 supplies the table and pair-filter kernels, but its block-search entries stay null.
const ScanKernels AVX2_KERNELS = {high_bytes_avx2,      utf8_masks_avx2,      utf8_values_avx2,
                                  gbk_table0_avx2,      utf8_table0_avx2,     gbk_pair_filter_avx2,
                                  utf8_pair_filter_avx2, utf8_cjk_table0_avx2, nullptr,
                                  nullptr};

}  // namespace

// The table is returned only when the running processor reports the instruction set, so its
// target-attributed functions are never reached on other processors.
const ScanKernels* sse2_scan_kernels() { return platform_cpu_has(CPU_SSE2) ? &SSE2_KERNELS : nullptr; }
const ScanKernels* avx2_scan_kernels() { return platform_cpu_has(CPU_AVX2) ? &AVX2_KERNELS : nullptr; }

#else

// Builds without x86 vectors get no kernels, so callers use their scalar paths.
const ScanKernels* sse2_scan_kernels() { return nullptr; }
const ScanKernels* avx2_scan_kernels() { return nullptr; }

#endif
