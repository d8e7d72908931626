// The two word lists: the scrambled dictionary (words masked in pages and
// form posts) and the plain SQL-injection word list.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/key_table.h"

constexpr int SCRAMBLED_READ_LIMIT = 20480;  // bytes of a dictionary file that are read
constexpr int SCRAMBLED_BUFFER_SIZE = 51200;
constexpr int POSITION_TABLE_COUNT = 6;
constexpr int POSITION_TABLE_SIZE = 65536;
constexpr uint32_t DICTIONARY_BUCKETS = 102400;
constexpr uint32_t INJECTION_BUCKETS = 1024;
constexpr int DICTIONARY_WORD_MAX = 12;  // bytes of a word that can ever match
constexpr int START_BITMAP_WORDS = POSITION_TABLE_SIZE / 64;
// The bitmap of first-unit pairs: 2^17 bits, indexed by pair_bit_index.
constexpr int PAIR_INDEX_BITS = 17;
constexpr int PAIR_BITMAP_WORDS = (1 << PAIR_INDEX_BITS) / 64;

// The scrambler: a 16-bit state driven by the stored bytes.
constexpr uint16_t SCRAMBLE_SEED = 0x5A3C;
constexpr uint16_t SCRAMBLE_MULTIPLIER = 0x6D2B;
constexpr uint16_t SCRAMBLE_ADDEND = 0x3E95;

struct FilterDictionary {
    KeyTable* words;  // presence only
    uint16_t position[POSITION_TABLE_COUNT][POSITION_TABLE_SIZE];
    // Position table 0 again, one bit per unit: bit u % 64 of word u / 64 is
    // set exactly when position[0][u] is. Its 8 KB stay in the level-1 cache
    // while the scanners test every start position against it, where the
    // 128 KB table would not. Built by load_dictionary with the tables.
    uint64_t start_bits[START_BITMAP_WORDS];
    // start_bits seen through the UTF-8 conversion: bit c set exactly when
    // the bit of gbk_unit_of(c) is set in start_bits, for every code point c
    // below 0x10000. The UTF-8 scanner tests a character's code point here
    // and converts only the characters that may start a word. It follows
    // start_bits directly, so that the vector scanner reads both as one
    // bitmap of 2^17 bits (units, then code points).
    uint64_t code_start_bits[START_BITMAP_WORDS];
    // Bit u set exactly when `words` holds the key h1 = u, h2 = 0: the key
    // of a one-unit text u (a word of one or two bytes). The scanners answer
    // their shortest lookup from it instead of the table.
    uint64_t one_unit_bits[START_BITMAP_WORDS];

    // Filters that let the scanners pass over a start position whose first
    // two units cannot begin a match, without collecting the candidate. A
    // match of two units or more has a key whose first two units are those
    // of the text; keys of up to 8 bytes are the bytes themselves, so the
    // pair is that of a word. pair_bits holds, at pair_bit_index(u0 | u1 <<
    // 16), the first two units of every key of 3 to 8 bytes; code_pair_bits
    // the same seen through the UTF-8 conversion, indexed by the two
    // characters' code points (c0 | c1 << 16). Longer keys are sums that any
    // text may meet by chance, so when the dictionary holds one (long_keys)
    // a second unit in table 1 (second_bits, code_second_bits) keeps the
    // position too. code_pass_bits: code points whose unit is a one-unit
    // word, or whose pairs were too many to list; those always stay.
    uint64_t pair_bits[PAIR_BITMAP_WORDS];
    uint64_t code_pair_bits[PAIR_BITMAP_WORDS];
    uint64_t second_bits[START_BITMAP_WORDS];
    uint64_t code_second_bits[START_BITMAP_WORDS];
    uint64_t code_pass_bits[START_BITMAP_WORDS];
    int32_t long_keys;
    // Bit b set when a unit of table 0 has b as its first byte: the vector
    // scanner drops the start positions of other bytes (ASCII markup, with
    // a Chinese dictionary) before it reads table 0 for the rest.
    uint64_t first_byte_bits[4];
    // The same for table 1: bit b set when a unit of table 1 has b as its
    // first byte. A start whose first unit is followed by ASCII text can
    // begin a word of two units or more only if the unit after the
    // separators there begins with such a byte.
    uint64_t second_byte_bits[4];
    // Table 0 and the one-unit words in one read, for the vector scanner:
    // for a value v below 2^17 (a unit, or 2^16 plus a code point), word
    // v / 16 holds in bit v % 16 the bit of v in start_bits (a unit) or
    // code_start_bits (a code point), and in bit 16 + v % 16 that of
    // one_unit_bits or code_pass_bits. Built last, from those.
    uint32_t start_pass_words[2 * POSITION_TABLE_SIZE / 16];
    // Table 0, the one-unit words and a first pair filter in one word per
    // unit, for the GBK vector scanner: 0 for a unit outside table 0, else
    // bit 0 its one_unit_bits bit and bit pair_slot(u1) set for every listed
    // pair (u, u1) (every bit from 1 on with long keys, or when the pairs are
    // unknown). A start is tested against pair_bits only when its second
    // unit's bit is set here. Built last, from the others.
    uint32_t start_pair_words[POSITION_TABLE_SIZE];
};

static_assert(offsetof(FilterDictionary, code_start_bits) ==
                  offsetof(FilterDictionary, start_bits) + sizeof(uint64_t) * START_BITMAP_WORDS,
              "the code point bitmap follows the unit bitmap");

// Whether bit `unit` (below POSITION_TABLE_SIZE) of one of the dictionary's
// bitmaps is set.
inline bool unit_bit_is_set(const uint64_t* bits, uint32_t unit) {
    return (bits[unit / 64] >> (unit % 64)) & 1;
}

// The bit of a pair of 16-bit values (first | second << 16) in pair_bits and
// code_pair_bits: a multiplicative hash down to PAIR_INDEX_BITS bits.
inline uint32_t pair_bit_index(uint32_t pair) { return (pair * 0x9E3779B1u) >> (32 - PAIR_INDEX_BITS); }

// The bit of start_pair_words that a second unit sets, 1 to 31: the top
// five bits of a 16-bit multiplicative hash, with 0 folded onto 1 (bit 0
// is the one-unit bit).
inline uint32_t pair_slot(uint32_t second) {
    const uint32_t slot = ((second * 0x9E37u) & 0xFFFF) >> 11;
    return slot ? slot : 1;
}

// Stored bytes to plain bytes, and back (for the file writer).
void descramble_bytes(const unsigned char* stored, unsigned char* plain, int count);
void scramble_bytes(const unsigned char* plain, unsigned char* stored, int count);

// Reads at most SCRAMBLED_READ_LIMIT bytes of the file and descrambles them.
// Returns a heap buffer of SCRAMBLED_BUFFER_SIZE bytes (free with
// free_scrambled_list) and the byte count, or null with *count -1 when the
// file cannot be opened.
unsigned char* read_scrambled_list(const char* path, int* count);
void free_scrambled_list(unsigned char* plain);

// Builds the dictionary from the NUL-terminated words in the first `count`
// bytes of `plain` (null or 0 gives an empty dictionary) and prints
// "dictionary loaded: wordcount=%d\n". An unterminated tail is loaded as
// a word of its own. Null when memory is short.
FilterDictionary* load_dictionary(const unsigned char* plain, int count);
void free_dictionary(FilterDictionary* dictionary);

// 1 when `word` (length bytes) is in the dictionary.
int dictionary_has(const FilterDictionary* dictionary, const char* word, int length);

// Builds the injection list from the text file, one word per line. Returns
// the table (empty when the file cannot be opened; *opened tells which), or
// null when memory is short.
KeyTable* load_injection_list(const char* path, int* opened);
