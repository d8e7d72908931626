// The sixteen-escape decoder and encoder with AVX2's byte shuffles (128 bits
// wide): the '%' signs, the high digits and the low digits of 48 bytes are
// gathered into three registers, checked and combined, or spread out again.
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

// The inverse spread: byte j of output part p (bytes 16p + j = 3k + r of the
// 48) is '%' for r = 0, else the high (r = 1) or low (r = 2) digit of input
// byte k. Masks over the digit registers, -1 where the other one or the '%'
// goes; the '%' signs as constants.
struct SpreadMasks {
    alignas(16) signed char high[3][16];
    alignas(16) signed char low[3][16];
    alignas(16) unsigned char percent[3][16];
};

constexpr SpreadMasks make_spread_masks() {
    SpreadMasks masks{};
    for (int part = 0; part < 3; ++part) {
        for (int j = 0; j < 16; ++j) {
            const int at = 16 * part + j;
            const int k = at / 3;
            const int r = at % 3;
            masks.high[part][j] = static_cast<signed char>(r == 1 ? k : -1);
            masks.low[part][j] = static_cast<signed char>(r == 2 ? k : -1);
            masks.percent[part][j] = r == 0 ? '%' : 0;
        }
    }
    return masks;
}

constexpr SpreadMasks SPREAD = make_spread_masks();

PLATFORM_TARGET("avx2") __m128i spread_part(__m128i high, __m128i low, int part) {
    const __m128i high_mask = _mm_load_si128(reinterpret_cast<const __m128i*>(SPREAD.high[part]));
    const __m128i low_mask = _mm_load_si128(reinterpret_cast<const __m128i*>(SPREAD.low[part]));
    const __m128i percent = _mm_load_si128(reinterpret_cast<const __m128i*>(SPREAD.percent[part]));
    return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(high, high_mask), _mm_shuffle_epi8(low, low_mask)), percent);
}

PLATFORM_TARGET("avx2") int encode_escape_run_avx2(const unsigned char* text, unsigned char* out) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    const __m128i stops = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(bytes, _mm_setzero_si128()));
    if (_mm_movemask_epi8(stops) != 0) return 0;
    const __m128i digits = _mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F');
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i high = _mm_shuffle_epi8(digits, _mm_and_si128(_mm_srli_epi16(bytes, 4), nibble));
    const __m128i low = _mm_shuffle_epi8(digits, _mm_and_si128(bytes, nibble));
    for (int part = 0; part < 3; ++part) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * part), spread_part(high, low, part));
    }
    return 1;
}

}  // namespace

EscapeRunDecoder escape_run_decoder() { return platform_cpu_has(CPU_AVX2) ? decode_escape_run_avx2 : nullptr; }
EscapeRunEncoder escape_run_encoder() { return platform_cpu_has(CPU_AVX2) ? encode_escape_run_avx2 : nullptr; }

#else

EscapeRunDecoder escape_run_decoder() { return nullptr; }
EscapeRunEncoder escape_run_encoder() { return nullptr; }

#endif
