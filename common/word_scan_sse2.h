// The word scanners' block steps with SSE2, 16 bytes at a time: the byte
// classes and the UTF-8 values; the start finders are the plain ones (SSE2
// has no gather).
#pragma once
#include "common/word_scan_block.h"
#include "common/word_scan_scalar.h"
#include "platform/platform_cpu.h"

#if PLATFORM_X86_VECTORS
#include <immintrin.h>

#define SSE2_SCAN_TARGET PLATFORM_TARGET("sse2")

struct Sse2Scan : ScalarScan {
    // The classes of 16 bytes, each byte 0xFF where it is in the class. A
    // byte's high bit is its class `high` as movemask reads it.
    struct Classes {
        __m128i continuation, lead3, alnum;
    };

    SSE2_SCAN_TARGET static Classes classify(__m128i bytes) {
        // Letters and digits: unsigned range tests through min.
        const __m128i digit = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
        const __m128i letter = _mm_sub_epi8(_mm_or_si128(bytes, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
        return Classes{
            // 0x80-0xBF are the signed bytes below -64 (0xC0).
            _mm_cmplt_epi8(bytes, _mm_set1_epi8(static_cast<char>(0xC0))),
            _mm_cmpeq_epi8(_mm_and_si128(bytes, _mm_set1_epi8(static_cast<char>(0xF0))),
                           _mm_set1_epi8(static_cast<char>(0xE0))),
            _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit),
                         _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(25)), letter))};
    }

    // The flags of 16 bytes as bits j to j + 15.
    SSE2_SCAN_TARGET static uint64_t bits(__m128i flags, int j) {
        return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(flags)) & 0xFFFF) << j;
    }

    SSE2_SCAN_TARGET static __m128i load(const unsigned char* text) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    }

    SSE2_SCAN_TARGET static uint64_t high_bytes(const unsigned char* text) {
        uint64_t mask = 0;
        for (int j = 0; j < SCAN_BLOCK; j += 16) mask |= bits(load(text + j), j);
        return mask;
    }

    SSE2_SCAN_TARGET static Utf8Classes utf8_classes(const unsigned char* text) {
        Utf8Classes masks{0, 0, 0, 0};
        for (int j = 0; j < SCAN_BLOCK; j += 16) {
            const __m128i bytes = load(text + j);
            const Classes c = classify(bytes);
            masks.high |= bits(bytes, j);
            masks.continuation |= bits(c.continuation, j);
            masks.lead3 |= bits(c.lead3, j);
            masks.alnum |= bits(c.alnum, j);
        }
        return masks;
    }

    // The values of eight positions in 16-bit lanes, from their bytes and
    // the two after them (zero-extended) and the first byte's classes
    // (byte masks widened to 16 bits).
    SSE2_SCAN_TARGET static __m128i values(__m128i b0, __m128i b1, __m128i b2, __m128i lead3, __m128i alnum) {
        const __m128i code = _mm_or_si128(
            _mm_or_si128(_mm_slli_epi16(_mm_and_si128(b0, _mm_set1_epi16(0x0F)), 12),
                         _mm_slli_epi16(_mm_and_si128(b1, _mm_set1_epi16(0x3F)), 6)),
            _mm_and_si128(b2, _mm_set1_epi16(0x3F)));
        const __m128i unit = _mm_or_si128(b0, _mm_and_si128(alnum, _mm_slli_epi16(b1, 8)));
        return _mm_or_si128(_mm_and_si128(lead3, code), _mm_andnot_si128(lead3, unit));
    }

    SSE2_SCAN_TARGET static void utf8_values(const unsigned char* text, Utf8Block* block) {
        const __m128i zero = _mm_setzero_si128();
        for (int j = 0; j < UTF8_BLOCK_VALUES; j += 16) {
            const __m128i x0 = load(text + j);
            const __m128i x1 = load(text + j + 1);
            const __m128i x2 = load(text + j + 2);
            const Classes c = classify(x0);
            const __m128i low = values(_mm_unpacklo_epi8(x0, zero), _mm_unpacklo_epi8(x1, zero),
                                       _mm_unpacklo_epi8(x2, zero), _mm_unpacklo_epi8(c.lead3, c.lead3),
                                       _mm_unpacklo_epi8(c.alnum, c.alnum));
            const __m128i high = values(_mm_unpackhi_epi8(x0, zero), _mm_unpackhi_epi8(x1, zero),
                                        _mm_unpackhi_epi8(x2, zero), _mm_unpackhi_epi8(c.lead3, c.lead3),
                                        _mm_unpackhi_epi8(c.alnum, c.alnum));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(block->value + j), low);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(block->value + j + 8), high);
        }
    }

    SSE2_SCAN_TARGET static uint64_t utf8_kept(const FilterDictionary* dictionary, const unsigned char* text,
                                               Utf8Block* block, uint64_t starts) {
        return utf8_table0_then_pairs<Sse2Scan>(dictionary, text, block, starts);
    }
};


// The block searches of SSE2, and their table (null where the processor lacks SSE2).
SSE2_SCAN_TARGET PLATFORM_FLATTEN inline int sse2_gbk_search(const FilterDictionary* dictionary, const unsigned char* text,
                                                      int size, int s, BlockCursor* cursor) {
    return gbk_block_search<Sse2Scan>(dictionary, text, size, s, cursor);
}

SSE2_SCAN_TARGET PLATFORM_FLATTEN inline int sse2_utf8_search(const FilterDictionary* dictionary, const unsigned char* text,
                                                       int size, int s, BlockCursor* cursor, int* odd) {
    return utf8_block_search<Sse2Scan>(dictionary, text, size, s, cursor, odd);
}

inline const ScanSearches* sse2_scan_searches() {
    static constexpr ScanSearches searches{sse2_gbk_search, sse2_utf8_search};
    return platform_cpu_has(CPU_SSE2) ? &searches : nullptr;
}

#else

inline const ScanSearches* sse2_scan_searches() { return nullptr; }

#endif
