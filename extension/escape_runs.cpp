// The sixteen-escape decoder with AVX2's byte shuffles (128 bits wide): the
// '%' signs, the high digits and the low digits of 48 bytes are gathered into
// three registers, checked, and combined.
#include "extension/escape_runs.h"

#include "platform/platform_cpu.h"

#if PLATFORM_X86_VECTORS
#include <immintrin.h>

namespace {

// For byte k of a result, byte 3k + offset of the 48 (offset 0: the '%'
// signs, 1: the high digits, 2: the low digits), as shuffle masks over each
// 16-byte part: the index inside the part, or -1 (zero) when the byte lies
// in another part.
struct ThirdsMasks {
    alignas(16) signed char mask[3][3][16];  // [offset][part][k]
};

constexpr ThirdsMasks make_thirds_masks() {
    ThirdsMasks masks{};
    for (int offset = 0; offset < 3; ++offset) {
        for (int part = 0; part < 3; ++part) {
            for (int k = 0; k < 16; ++k) {
                const int at = 3 * k + offset - 16 * part;
                masks.mask[offset][part][k] = static_cast<signed char>(at >= 0 && at < 16 ? at : -1);
            }
        }
    }
    return masks;
}

constexpr ThirdsMasks THIRDS = make_thirds_masks();

PLATFORM_TARGET("avx2") __m128i thirds_mask(int offset, int part) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(THIRDS.mask[offset][part]));
}

PLATFORM_TARGET("avx2") __m128i every_third(__m128i a, __m128i b, __m128i c, int offset) {
    return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, thirds_mask(offset, 0)),
                                     _mm_shuffle_epi8(b, thirds_mask(offset, 1))),
                        _mm_shuffle_epi8(c, thirds_mask(offset, 2)));
}

// 0xFF in each byte that is a hexadecimal digit; `value` gets its value.
PLATFORM_TARGET("avx2") __m128i hex_digits(__m128i bytes, __m128i* value) {
    const __m128i digit = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
    const __m128i letter = _mm_sub_epi8(_mm_or_si128(bytes, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit);
    const __m128i is_letter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(5)), letter);
    *value = _mm_or_si128(_mm_and_si128(is_digit, digit),
                          _mm_and_si128(is_letter, _mm_add_epi8(letter, _mm_set1_epi8(10))));
    return _mm_or_si128(is_digit, is_letter);
}

PLATFORM_TARGET("avx2") int decode_escape_run_avx2(const unsigned char* raw, unsigned char* out) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + 32));
    const __m128i percent = _mm_cmpeq_epi8(every_third(a, b, c, 0), _mm_set1_epi8('%'));
    __m128i high = _mm_setzero_si128();
    __m128i low = _mm_setzero_si128();
    const __m128i valid =
        _mm_and_si128(percent, _mm_and_si128(hex_digits(every_third(a, b, c, 1), &high),
                                             hex_digits(every_third(a, b, c, 2), &low)));
    if (_mm_movemask_epi8(valid) != 0xFFFF) return 0;
    const __m128i shifted = _mm_and_si128(_mm_slli_epi16(high, 4), _mm_set1_epi8(static_cast<char>(0xF0)));
    const __m128i bytes = _mm_or_si128(shifted, low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
    return 1;
}

}  // namespace

EscapeRunDecoder escape_run_decoder() { return platform_cpu_has(CPU_AVX2) ? decode_escape_run_avx2 : nullptr; }

#else

EscapeRunDecoder escape_run_decoder() { return nullptr; }

#endif
