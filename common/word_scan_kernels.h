// The vector kernels of the word scanners' candidate search: they classify
// the bytes of one block of text for the block logic in word_scan.cpp,
// which is the same for every instruction set.
#pragma once
#include <cstdint>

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
};

// The kernels of one instruction set (SSE2, AVX2), or null when this
// processor or build lacks it.
const ScanKernels* sse2_scan_kernels();
const ScanKernels* avx2_scan_kernels();
