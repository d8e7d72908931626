// Every step of the word scanners' block contract (word_scan_block.h) in
// plain C++, one position at a time: the steps a vector instruction set does
// not take over, and what the kernel tests hold each vector step to.
#pragma once
#include <bit>
#include <cstdint>

#include "common/word_lists.h"
#include "common/word_scan_block.h"

struct ScalarScan {
    // ---- the byte classes ----
    static bool is_high(unsigned char byte) { return byte >= 0x80; }
    static bool is_continuation(unsigned char byte) { return byte >= 0x80 && byte < 0xC0; }
    static bool is_lead3(unsigned char byte) { return (byte & 0xF0) == 0xE0; }
    static bool is_alnum(unsigned char byte) {
        return (byte >= '0' && byte <= '9') || ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'z');
    }

    // ---- classifiers ----
    static uint64_t high_bytes(const unsigned char* text) {
        uint64_t mask = 0;
        for (int i = 0; i < SCAN_BLOCK; ++i) mask |= static_cast<uint64_t>(is_high(text[i])) << i;
        return mask;
    }

    static Utf8Classes utf8_classes(const unsigned char* text) {
        Utf8Classes classes{0, 0, 0, 0};
        for (int i = 0; i < SCAN_BLOCK; ++i) {
            const unsigned char byte = text[i];
            classes.high |= static_cast<uint64_t>(is_high(byte)) << i;
            classes.continuation |= static_cast<uint64_t>(is_continuation(byte)) << i;
            classes.lead3 |= static_cast<uint64_t>(is_lead3(byte)) << i;
            classes.alnum |= static_cast<uint64_t>(is_alnum(byte)) << i;
        }
        return classes;
    }

    // The value of the position at `text` (see Utf8Block).
    static uint16_t utf8_value(const unsigned char* text) {
        if (is_lead3(text[0])) {
            return static_cast<uint16_t>(((text[0] & 0x0Fu) << 12) | ((text[1] & 0x3Fu) << 6) | (text[2] & 0x3Fu));
        }
        return is_alnum(text[0]) ? static_cast<uint16_t>(two_byte_unit(text)) : text[0];
    }

    static void utf8_values(const unsigned char* text, Utf8Block* block) {
        for (int i = 0; i < UTF8_BLOCK_VALUES; ++i) block->value[i] = utf8_value(text + i);
    }

    // ---- start finders ----

    // The starts whose unit (the two bytes there) is in table 0.
    static uint64_t gbk_table0(const FilterDictionary* dictionary, const unsigned char* text, uint64_t starts) {
        uint64_t found = 0;
        for (uint64_t m = starts; m; m &= m - 1) {
            const int i = std::countr_zero(m);
            found |= bit_of(dictionary->start_bits, two_byte_unit(text + i)) << i;
        }
        return found;
    }

    // Of the positions in `found`, those whose first two units may begin a
    // match: a one-unit word, a pair of a listed key, a second unit the
    // exact scan would not take raw (an ASCII byte: separator, letter,
    // digit), or, with long keys, a second unit in table 1.
    static uint64_t gbk_pair_filter(const FilterDictionary* dictionary, const unsigned char* text, uint64_t found) {
        uint64_t kept = 0;
        const uint64_t long_keys = dictionary->long_keys ? 1 : 0;
        for (uint64_t m = found; m; m &= m - 1) {
            const int i = std::countr_zero(m);
            const uint32_t pair = four_bytes(text + i);
            const uint64_t keep = bit_of(dictionary->pair_bits, pair_bit_index(pair)) |
                                  bit_of(dictionary->one_unit_bits, pair & 0xFFFF) | (((pair >> 23) & 1) ^ 1) |
                                  (long_keys & bit_of(dictionary->second_bits, pair >> 16));
            kept |= keep << i;
        }
        return kept;
    }

    // The starts whose value is in table 0: by code point for three-byte
    // sequences, by unit for the rest.
    static uint64_t utf8_table0(const FilterDictionary* dictionary, const Utf8Block& block, uint64_t starts) {
        uint64_t found = 0;
        for (uint64_t m = starts; m; m &= m - 1) {
            const int i = std::countr_zero(m);
            const uint64_t* bits =
                (block.classes.lead3 >> i) & 1 ? dictionary->code_start_bits : dictionary->start_bits;
            found |= bit_of(bits, block.value[i]) << i;
        }
        return found;
    }

    // The UTF-8 form of gbk_pair_filter: only a three-byte character
    // followed by another is filtered, by their code points.
    static uint64_t utf8_pair_filter(const FilterDictionary* dictionary, const unsigned char* text,
                                     const Utf8Block& block, uint64_t found) {
        uint64_t kept = 0;
        const uint64_t long_keys = dictionary->long_keys ? 1 : 0;
        for (uint64_t m = found; m; m &= m - 1) {
            const int i = std::countr_zero(m);
            const uint32_t first = block.value[i];
            const uint32_t second = block.value[i + 3];
            const uint64_t both = ((block.classes.lead3 >> i) & 1) & (is_lead3(text[i + 3]) ? 1 : 0);
            const uint64_t keep = (both ^ 1) |
                                  bit_of(dictionary->code_pair_bits, pair_bit_index(first | second << 16)) |
                                  bit_of(dictionary->code_pass_bits, first) |
                                  (long_keys & bit_of(dictionary->code_second_bits, second));
            kept |= keep << i;
        }
        return kept;
    }

    // utf8_table0 for a block whose starts are the 22 three-byte characters
    // at 0, 3, ..., 63 (Chinese text), reading only those: fills value[] at
    // every third position from 0 to 69.
    static uint64_t utf8_cjk_table0(const FilterDictionary* dictionary, const unsigned char* text,
                                    Utf8Block* block) {
        for (int i = 0; i < UTF8_BLOCK_VALUES - 8; i += 3) block->value[i] = utf8_value(text + i);
        uint64_t found = 0;
        for (int i = 0; i < SCAN_BLOCK; i += 3) {
            found |= bit_of(dictionary->code_start_bits, block->value[i]) << i;
        }
        return found;
    }

    static uint64_t gbk_kept(const FilterDictionary* dictionary, const unsigned char* text, uint64_t starts) {
        return gbk_table0_then_pairs<ScalarScan>(dictionary, text, starts);
    }

    static uint64_t utf8_kept(const FilterDictionary* dictionary, const unsigned char* text, Utf8Block* block,
                              uint64_t starts) {
        return utf8_table0_then_pairs<ScalarScan>(dictionary, text, block, starts);
    }
};
