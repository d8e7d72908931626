// The vector kernels of the word scanners' candidate search: they classify
// the bytes of one block of text for the block logic in word_scan.cpp,
// which is the same for every instruction set.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>

#include "common/word_lists.h"

// Positions per block, one bit each in a 64-bit mask.
constexpr int SCAN_BLOCK = 64;
// UTF-8 blocks also carry each position's 16-bit value for a few positions
// past the block (the character after a start); the kernel reads this many
// bytes from the block's start.
constexpr int UTF8_BLOCK_VALUES = 80;
constexpr int UTF8_BLOCK_READ = UTF8_BLOCK_VALUES + 2;

struct Utf8Block {
    uint64_t high;          // bytes 0x80 and above
    uint64_t continuation;  // 0x80-0xBF
    uint64_t lead3;         // 0xE0-0xEF, the first byte of a three-byte sequence
    uint64_t alnum;         // ASCII letters and digits
    // For each position: the code point of the three bytes there when its
    // byte is 0xE0-0xEF (decoded without checking the two after it), else
    // the two bytes there, first low, when it is a letter or digit, else the
    // byte itself.
    uint16_t value[UTF8_BLOCK_VALUES];
};

// The block in which the last candidate was found, so that the search goes
// on inside it after the exact scan has dealt with that candidate.
struct BlockCursor {
    int base;          // the block's first position; -1 for none
    uint64_t chain;    // its start positions
    uint64_t pending;  // those that passed the filters
    int next;          // where the chain leaves it, from base
};

constexpr uint64_t EVEN_BITS = 0x5555555555555555ull;
// Bits 0, 3, ..., 63: the starts of a block of Chinese text in UTF-8.
constexpr uint64_t EVERY_THIRD_BIT = 0x9249249249249249ull;

// More than four set bits: then a vector form of the pair filter pays for
// its fixed cost (packing, permutes, gathers); for a few positions the
// plain one is quicker.
inline bool many_bits(uint64_t bits) {
    for (int i = 0; i < 4; ++i) bits &= bits - 1;
    return bits != 0;
}

// The sizeof(T) bytes at `text` as one value, the first one lowest: one
// load where the machine is little-endian, which lays them out so.
template <class T>
inline T little_endian_at(const unsigned char* text) {
    T value = 0;
    if constexpr (std::endian::native == std::endian::little) {
        memcpy(&value, text, sizeof value);
    } else {
        for (size_t i = 0; i < sizeof value; ++i) value |= static_cast<T>(static_cast<T>(text[i]) << (8 * i));
    }
    return value;
}

// The four bytes at `text`, the first one lowest.
inline uint32_t four_bytes(const unsigned char* text) { return little_endian_at<uint32_t>(text); }

// The first bytes of the pairs that the set bits of `taken` form from bit 0
// on: in each run of set bits the first, third, fifth... bit, when the run
// begins at bit 0 or after a clear bit (a GBK lead byte and its trail, a
// letter or digit and the byte that the UTF-8 scan takes with it). A run that
// begins at an even bit is turned over by adding its first bit (the carry
// runs through it), which picks out the runs of each parity at once.
inline uint64_t pair_leads(uint64_t taken) {
    const uint64_t run_starts = taken & ~(taken << 1);
    const uint64_t even_runs = ((taken + (run_starts & EVEN_BITS)) ^ taken) & taken;
    const uint64_t odd_runs = taken & ~even_runs;
    return (even_runs & EVEN_BITS) | (odd_runs & ~EVEN_BITS);
}

// The start positions of a UTF-8 block from its first byte on, or 0 when the
// block holds what the masks do not model. The model: letters and digits
// pair with the byte after them, three-byte sequences take three bytes,
// every other ASCII byte and a continuation byte not taken by a sequence is
// one; a continuation byte that follows a lead byte taken by a letter stands
// alone. The model is checked, not trusted: every start but the first must
// be where the one before it ends, and nothing else may be, so the result is
// the scan's own chain. `next` receives where the chain leaves the block.
inline uint64_t utf8_starts(const Utf8Block& block, int* next) {
    const uint64_t taken_by_letter = pair_leads(block.alnum) << 1;
    const uint64_t cont = block.continuation;
    const uint64_t loose = ((taken_by_letter & block.high) << 1) & cont;
    const uint64_t loose_runs = ((cont + loose) ^ cont) & cont;
    const uint64_t starts = (~taken_by_letter & ~cont) | loose_runs;
    const uint64_t other_leads = block.high & ~cont & ~block.lead3;
    if (starts & other_leads) return 0;
    const uint64_t ones = ~block.alnum & ~block.lead3 & ~other_leads;
    const uint64_t reached = ((starts & ones) << 1) | ((starts & block.alnum) << 2) | ((starts & block.lead3) << 3);
    if ((starts ^ reached) != 1) return 0;
    const int final_start = 63 - std::countl_zero(starts);
    const uint64_t final_bit = uint64_t{1} << final_start;
    *next = final_start + ((block.lead3 & final_bit) ? 3 : (block.alnum & final_bit) ? 2 : 1);
    return starts;
}

// Bytes a GBK block reads from its first position (its last position's pair
// of units), and a UTF-8 block (the values and their pairs, see Utf8Block).
constexpr int GBK_BLOCK_READ = SCAN_BLOCK + 4;
constexpr int UTF8_BLOCK_LIMIT = UTF8_BLOCK_READ + 8;

struct ScanKernels {
    // Bit i set when byte i of the 64 at `text` is 0x80 or above.
    uint64_t (*high_bytes)(const unsigned char* text);
    // The masks of the 64 bytes at `text` (high, continuation, lead3,
    // alnum), and their values (reading UTF8_BLOCK_READ bytes).
    void (*utf8_masks)(const unsigned char* text, Utf8Block* block);
    void (*utf8_values)(const unsigned char* text, Utf8Block* block);
    // Where the instruction set can read a table for many positions at once
    // (else null, and the caller tests the start positions one by one):
    // bit i set when the unit at position i (the two bytes there, reading 65
    // bytes) has its bit set in `bits` (2^16 bits), for every i of the block.
    uint64_t (*gbk_table0)(const unsigned char* text, const uint64_t* bits);
    // The same for a UTF-8 block: bit value[i] of `bits` (2^17 bits: the
    // units, then the code points), or bit 2^16 + value[i] when position i
    // holds a three-byte lead.
    uint64_t (*utf8_table0)(const Utf8Block* block, const uint64_t* bits);
    // The second filter of word_scan.cpp (gbk_pair_filter, utf8_pair_filter)
    // on the positions in `found`, eight at a time; null as above. The GBK
    // form reads 4 bytes from each position; the UTF-8 form reads the byte
    // 3 after each.
    uint64_t (*gbk_pair_filter)(const FilterDictionary* dictionary, const unsigned char* text, uint64_t found);
    uint64_t (*utf8_pair_filter)(const FilterDictionary* dictionary, const unsigned char* text,
                                 const Utf8Block* block, uint64_t found);
    // A block whose starts are the 22 three-byte characters at 0, 3, ...,
    // 63 (Chinese text): utf8_table0 for them, reading only those. Fills
    // value[] at every third position from 0 to 69; null as above.
    uint64_t (*utf8_cjk_table0)(const unsigned char* text, const uint64_t* bits, Utf8Block* block);
    // The whole block search where the instruction set does every step of a
    // block at once (else null): from the start position s, block after
    // block while size - s is at least GBK_BLOCK_READ (UTF8_BLOCK_LIMIT),
    // the first start that passes both filters, with `cursor` set to its
    // block; or, with the cursor's base left at -1, the start at which the
    // blocks end. The UTF-8 form also stops, with *odd set, at a block that
    // utf8_starts does not model, which the caller then takes one character
    // at a time.
    int (*gbk_search)(const FilterDictionary* dictionary, const unsigned char* text, int size, int s,
                      BlockCursor* cursor);
    int (*utf8_search)(const FilterDictionary* dictionary, const unsigned char* text, int size, int s,
                       BlockCursor* cursor, int* odd);
};

// The kernels of one instruction set (SSE2, AVX2, AVX-512), or null when
// this processor or build lacks it.
const ScanKernels* sse2_scan_kernels();
const ScanKernels* avx2_scan_kernels();
const ScanKernels* avx512_scan_kernels();
