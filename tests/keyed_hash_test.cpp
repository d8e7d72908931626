// SipHash against the published reference vectors: the key 00 01 .. 0f over
// the messages 00 01 .. (n - 1), at the lengths where the last block changes
// shape (empty, one byte, seven bytes, one whole word, a word and seven
// bytes, many words).
#include "common/keyed_hash.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

namespace {

// The eight bytes of a reference vector, as they are printed, read as the
// little-endian word SipHash returns.
uint64_t from_bytes(const unsigned char (&bytes)[8]) {
    uint64_t word = 0;
    for (int i = 7; i >= 0; --i) word = word << 8 | bytes[i];
    return word;
}

struct Vector {
    size_t length;
    unsigned char siphash13[8];
    uint64_t siphash24;
};

TEST(SipHash, ReferenceVectors) {
    const SipKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
    unsigned char message[64];
    for (int i = 0; i < 64; ++i) message[i] = static_cast<unsigned char>(i);
    const Vector vectors[] = {
        {0, {0xdc, 0xc4, 0x0f, 0x05, 0x58, 0x01, 0xac, 0xab}, 0x726fdb47dd0e0e31ull},
        {1, {0x93, 0xca, 0x57, 0x7d, 0xf3, 0x9b, 0xf4, 0xc9}, 0x74f839c593dc67fdull},
        {7, {0x40, 0x11, 0xb1, 0x9b, 0x98, 0x7d, 0x92, 0xd3}, 0xab0200f58b01d137ull},
        {8, {0x8e, 0x9a, 0x29, 0x8d, 0x11, 0x95, 0x90, 0x36}, 0x93f5f5799a932462ull},
        {15, {0x56, 0x99, 0x51, 0x2a, 0x6d, 0xd8, 0x20, 0xd3}, 0xa129ca6149be45e5ull},
        {63, {0xa8, 0xb3, 0xbb, 0xb7, 0x62, 0x90, 0x19, 0x9d}, 0x958a324ceb064572ull},
    };
    for (const Vector& v : vectors) {
        EXPECT_EQ(siphash13(&key, message, v.length), from_bytes(v.siphash13)) << "SipHash-1-3, " << v.length;
        EXPECT_EQ(siphash24(&key, message, v.length), v.siphash24) << "SipHash-2-4, " << v.length;
    }
}

}  // namespace
