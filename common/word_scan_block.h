// The word scanners' candidate search, 64 positions at a time: what a block
// is, and the block logic, written once as templates over an instruction-set
// type (word_scan_scalar.h, word_scan_sse2.h, word_scan_avx2.h,
// word_scan_avx512.h). An instruction-set type offers every step of the
// contract below; ScalarScan has each in plain C++, and a vector type takes
// over the steps its instructions do faster.
//
// Classifiers, on the 64 bytes of a block:
//   uint64_t high_bytes(text)                 bit i: byte i is 0x80 or above
//   Utf8Classes utf8_classes(text)            the four classes of Utf8Classes
//   void utf8_values(text, Utf8Block*)        value[] (reads UTF8_BLOCK_READ)
// Start finders, on the start positions `starts` of a block:
//   uint64_t gbk_kept(dictionary, text, starts)
//   uint64_t utf8_kept(dictionary, text, Utf8Block*, starts)
//       the starts that pass the filters: their first unit is in position
//       table 0 and their first two units may begin a match. A start they
//       drop is one where the exact scan would collect a candidate that
//       matches nothing; an instruction set may drop more such starts than
//       another, never a start where a word matches. utf8_kept finds the
//       block's classes filled in and may fill value[].
// The two-filter form of the start finders (table 0, then the pair filter on
// what passed) is gbk_table0_then_pairs and utf8_table0_then_pairs below,
// over these steps:
//   uint64_t gbk_table0(dictionary, text, starts)
//   uint64_t gbk_pair_filter(dictionary, text, found)
//   uint64_t utf8_table0(dictionary, const Utf8Block&, starts)
//   uint64_t utf8_pair_filter(dictionary, text, const Utf8Block&, found)
//   uint64_t utf8_cjk_table0(dictionary, text, Utf8Block*)
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>

#include "common/word_lists.h"

// Positions per block, one bit each in a 64-bit mask.
constexpr int SCAN_BLOCK = 64;
// UTF-8 blocks also carry each position's 16-bit value for a few positions
// past the block (the character after a start); the values read this many
// bytes from the block's start.
constexpr int UTF8_BLOCK_VALUES = 80;
constexpr int UTF8_BLOCK_READ = UTF8_BLOCK_VALUES + 2;
// Bytes a GBK block may read from its first position (its last position's
// pair of units), and a UTF-8 block (the values and their pairs, and the
// 16 bytes after the block).
constexpr int GBK_BLOCK_READ = SCAN_BLOCK + 4;
constexpr int UTF8_BLOCK_LIMIT = UTF8_BLOCK_READ + 8;

constexpr uint64_t EVEN_BITS = 0x5555555555555555ull;
// Bits 0, 3, ..., 63: the starts of a block of Chinese text in UTF-8.
constexpr uint64_t EVERY_THIRD_BIT = 0x9249249249249249ull;

// The classes of a block's bytes that the UTF-8 starts are found from, bit
// i for byte i.
struct Utf8Classes {
    uint64_t high;          // bytes 0x80 and above
    uint64_t continuation;  // 0x80-0xBF
    uint64_t lead3;         // 0xE0-0xEF, the first byte of a three-byte sequence
    uint64_t alnum;         // ASCII letters and digits
};

struct Utf8Block {
    Utf8Classes classes;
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

// The block searches of one instruction set. From the start position s,
// block after block while size - s is at least GBK_BLOCK_READ
// (UTF8_BLOCK_LIMIT): the first start that passes the filters, with `cursor`
// set to its block; or, with the cursor's base left at -1, the start at
// which the blocks end. The UTF-8 search also stops, with *odd set, at a
// block that utf8_starts does not model, which the caller then takes one
// character at a time. Every entry of every table is set.
struct ScanSearches {
    int (*gbk)(const FilterDictionary* dictionary, const unsigned char* text, int size, int s, BlockCursor* cursor);
    int (*utf8)(const FilterDictionary* dictionary, const unsigned char* text, int size, int s, BlockCursor* cursor,
                int* odd);
};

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

// The two bytes at `text` as a unit, the first in the low 8 bits.
inline uint32_t two_byte_unit(const unsigned char* text) { return little_endian_at<uint16_t>(text); }
// The four bytes at `text`, the first one lowest.
inline uint32_t four_bytes(const unsigned char* text) { return little_endian_at<uint32_t>(text); }

inline uint64_t bit_of(const uint64_t* bits, uint32_t index) { return (bits[index / 64] >> (index % 64)) & 1; }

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
inline uint64_t utf8_starts(const Utf8Classes& block, int* next) {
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

// ---- the start finders in two filters ---------------------------------------------

// Table 0 for the starts of a GBK block, then the pair filter on those that
// passed.
template <class Isa>
inline uint64_t gbk_table0_then_pairs(const FilterDictionary* dictionary, const unsigned char* text,
                                      uint64_t starts) {
    const uint64_t found = Isa::gbk_table0(dictionary, text, starts);
    return found ? Isa::gbk_pair_filter(dictionary, text, found) : 0;
}

// The same for a UTF-8 block, whose values are formed first; a block of
// Chinese text only (22 three-byte characters) reads its characters alone.
template <class Isa>
inline uint64_t utf8_table0_then_pairs(const FilterDictionary* dictionary, const unsigned char* text,
                                       Utf8Block* block, uint64_t starts) {
    uint64_t found = 0;
    if (starts == EVERY_THIRD_BIT && (block->classes.lead3 & starts) == starts) {
        found = Isa::utf8_cjk_table0(dictionary, text, block);
    } else {
        Isa::utf8_values(text, block);
        found = Isa::utf8_table0(dictionary, *block, starts);
    }
    return found ? Isa::utf8_pair_filter(dictionary, text, *block, found) : 0;
}

// ---- the block searches -----------------------------------------------------------
//
// Each instruction set's ScanSearches entries are these, compiled for it
// (PLATFORM_TARGET with PLATFORM_FLATTEN, so that every step is inlined).

// The loops store nothing until they stop (the cursor is written after
// them), so that the compiler may take the dictionary's tables that a step
// reads out of the loop.
template <class Isa>
inline int gbk_block_search(const FilterDictionary* dictionary, const unsigned char* text, int size, int s,
                            BlockCursor* cursor) {
    uint64_t starts = 0;
    uint64_t found = 0;
    int next = 0;
    while (size - s >= GBK_BLOCK_READ) {
        const unsigned char* block = text + s;
        const uint64_t leads = pair_leads(Isa::high_bytes(block));
        starts = ~(leads << 1);
        found = Isa::gbk_kept(dictionary, block, starts);
        // A lead byte at the last position takes the next block's first.
        next = SCAN_BLOCK + static_cast<int>(leads >> 63);
        if (found) break;
        s += next;
    }
    if (!found) return s;
    *cursor = BlockCursor{s, starts, found, next};
    return s + std::countr_zero(found);
}

template <class Isa>
inline int utf8_block_search(const FilterDictionary* dictionary, const unsigned char* text, int size, int s,
                             BlockCursor* cursor, int* odd) {
    Utf8Block block;
    uint64_t starts = 0;
    uint64_t found = 0;
    int next = 0;
    while (size - s >= UTF8_BLOCK_LIMIT) {
        block.classes = Isa::utf8_classes(text + s);
        starts = utf8_starts(block.classes, &next);
        if (!starts) break;
        found = Isa::utf8_kept(dictionary, text + s, &block, starts);
        if (found) break;
        s += next;
    }
    *odd = size - s >= UTF8_BLOCK_LIMIT && !starts;
    if (!found) return s;
    *cursor = BlockCursor{s, starts, found, next};
    return s + std::countr_zero(found);
}
