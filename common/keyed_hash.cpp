#include "common/keyed_hash.h"

#include <bit>
#include <cstring>

namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }

    template <int C>
    void absorb(uint64_t m) {
        v3 ^= m;
        for (int i = 0; i < C; ++i) round();
        v0 ^= m;
    }
};

// Eight bytes as a little-endian word: the byte order of every processor the
// modules are built for.
static_assert(std::endian::native == std::endian::little, "SipHash words are read little-endian");
inline uint64_t load_le64(const unsigned char* p) {
    uint64_t word;
    memcpy(&word, p, sizeof word);
    return word;
}

// SipHash-c-d: c rounds per word taken in, d rounds to finish.
template <int C, int D>
uint64_t siphash(const SipKey* key, const void* data, size_t length) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    SipState s{key->k0 ^ 0x736f6d6570736575ull, key->k1 ^ 0x646f72616e646f6dull,
               key->k0 ^ 0x6c7967656e657261ull, key->k1 ^ 0x7465646279746573ull};
    const size_t whole = length & ~static_cast<size_t>(7);
    for (size_t i = 0; i < whole; i += 8) s.absorb<C>(load_le64(bytes + i));
    // The last 0 to 7 bytes, with the length's low byte on top.
    uint64_t last = static_cast<uint64_t>(length & 0xFF) << 56;
    for (size_t i = 0; i < (length & 7); ++i) last |= static_cast<uint64_t>(bytes[whole + i]) << (8 * i);
    s.absorb<C>(last);
    s.v2 ^= 0xFF;
    for (int i = 0; i < D; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

uint64_t siphash24(const SipKey* key, const void* data, size_t length) {
    return siphash<2, 4>(key, data, length);
}

uint64_t siphash13(const SipKey* key, const void* data, size_t length) {
    return siphash<1, 3>(key, data, length);
}
