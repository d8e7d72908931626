// The scrambled dictionary and the plain injection word list: file formats,
// the scrambler, and the loaders that build the in-memory tables once at
// start-up. Both tables are only read afterwards, without locks.
#include "common/word_lists.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/gbk_convert.h"
#include "platform/platform.h"

namespace {

// One injection-list read holds at most this many bytes with its NUL, so a
// read returns at most 254 bytes, the line feed included.
constexpr int INJECTION_LINE_BUFFER = 255;

// Advances the scrambler state with one stored byte, taken as a signed 8-bit
// value: every writer and reader of list files must agree on this.
uint16_t next_scramble_state(uint16_t state, unsigned char stored) {
    const int signed_byte = static_cast<signed char>(stored);
    const uint32_t sum = static_cast<uint32_t>(state + signed_byte) & 0xFFFF;
    return static_cast<uint16_t>(sum * SCRAMBLE_MULTIPLIER + SCRAMBLE_ADDEND);
}

unsigned char state_mask(uint16_t state) { return static_cast<unsigned char>(state >> 8); }

void set_unit_bit(uint64_t* bits, uint32_t unit) { bits[unit / 64] |= uint64_t{1} << (unit % 64); }

// Adds `word` (length bytes, followed by a NUL) to the dictionary. Only the
// first DICTIONARY_WORD_MAX bytes take part in the key and the position
// tables; a longer word is hashed over all its bytes and can never match.
// The bitmaps follow the key and tables 0 and 1; the first two units of a key
// of 3 to 8 bytes are appended to `pairs` (room for one per word) for the
// code point views.
void add_dictionary_word(FilterDictionary* dictionary, const unsigned char* word, int length,
                         uint32_t* pairs, int* pair_count) {
    const int key_length = length < DICTIONARY_WORD_MAX ? length : DICTIONARY_WORD_MAX;
    KeyHash key{};
    make_key_hash(reinterpret_cast<const char*>(word), key_length, &key);
    key_table_lookup(dictionary->words, &key, KEY_ADD);
    if (key.h2 == 0 && key.h1 < POSITION_TABLE_SIZE) set_unit_bit(dictionary->one_unit_bits, key.h1);
    if (key_length >= 3 && key_length <= 8) {
        set_unit_bit(dictionary->pair_bits, pair_bit_index(key.h1));
        if (pairs) pairs[(*pair_count)++] = key.h1;
    }
    if (key_length > 8) dictionary->long_keys = 1;
    for (int j = 0; 2 * j < key_length; ++j) {
        const unsigned low = word[2 * j];
        const unsigned high = word[2 * j + 1];  // the NUL for an odd length
        const uint32_t unit = low | (high << 8);
        dictionary->position[j][unit] = 1;
        if (j == 0) {
            set_unit_bit(dictionary->start_bits, unit);
            set_unit_bit(dictionary->first_byte_bits, low);
        }
        if (j == 1) {
            set_unit_bit(dictionary->second_bits, unit);
            set_unit_bit(dictionary->second_byte_bits, low);
        }
    }
}

// A pair of units whose code point pairs number more than this is not
// listed: its first characters go to code_pass_bits instead.
constexpr uint32_t CODE_PAIRS_LISTED = 64;

// The code points of each unit: the inverse of gbk_unit_of, as a list of
// code points sorted by unit, `first[u]` to `first[u + 1]` for unit u.
struct CodePointsOfUnit {
    uint32_t first[POSITION_TABLE_SIZE + 1];
    uint16_t code[POSITION_TABLE_SIZE];
};

CodePointsOfUnit* make_code_points_of_unit() {
    auto* inverse = static_cast<CodePointsOfUnit*>(calloc(1, sizeof(CodePointsOfUnit)));
    if (!inverse) return nullptr;
    for (uint32_t c = 0; c < POSITION_TABLE_SIZE; ++c) {
        ++inverse->first[gbk_unit_of(static_cast<uint16_t>(c)) + 1];
    }
    for (uint32_t u = 0; u < POSITION_TABLE_SIZE; ++u) inverse->first[u + 1] += inverse->first[u];
    auto* fill = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * POSITION_TABLE_SIZE));
    if (!fill) {
        free(inverse);
        return nullptr;
    }
    memcpy(fill, inverse->first, sizeof(uint32_t) * POSITION_TABLE_SIZE);
    for (uint32_t c = 0; c < POSITION_TABLE_SIZE; ++c) {
        inverse->code[fill[gbk_unit_of(static_cast<uint16_t>(c))]++] = static_cast<uint16_t>(c);
    }
    free(fill);
    return inverse;
}

// The pair of units (low 16 bits first) as pairs of code points in
// code_pair_bits, or its first characters in code_pass_bits when the
// pairs are too many. Without the inverse (memory short) every character
// passes.
void add_code_pairs(FilterDictionary* dictionary, const CodePointsOfUnit* inverse, uint32_t pair) {
    const uint32_t u0 = pair & 0xFFFF;
    const uint32_t u1 = pair >> 16;
    const uint32_t first0 = inverse->first[u0], end0 = inverse->first[u0 + 1];
    const uint32_t first1 = inverse->first[u1], end1 = inverse->first[u1 + 1];
    if (static_cast<uint64_t>(end0 - first0) * (end1 - first1) > CODE_PAIRS_LISTED) {
        for (uint32_t i = first0; i < end0; ++i) set_unit_bit(dictionary->code_pass_bits, inverse->code[i]);
        return;
    }
    for (uint32_t i = first0; i < end0; ++i) {
        for (uint32_t j = first1; j < end1; ++j) {
            const uint32_t codes = inverse->code[i] | static_cast<uint32_t>(inverse->code[j]) << 16;
            set_unit_bit(dictionary->code_pair_bits, pair_bit_index(codes));
        }
    }
}

// Fills the code point views of the bitmaps (code_start_bits,
// code_second_bits, code_pass_bits, code_pair_bits) once every word is in.
// `pairs` holds the first two units of every key of 3 to 8 bytes.
void set_code_bits(FilterDictionary* dictionary, const uint32_t* pairs, int pair_count) {
    for (uint32_t c = 0; c < POSITION_TABLE_SIZE; ++c) {
        const uint32_t unit = gbk_unit_of(static_cast<uint16_t>(c));
        if (unit_bit_is_set(dictionary->start_bits, unit)) set_unit_bit(dictionary->code_start_bits, c);
        if (unit_bit_is_set(dictionary->second_bits, unit)) set_unit_bit(dictionary->code_second_bits, c);
        if (unit_bit_is_set(dictionary->one_unit_bits, unit)) set_unit_bit(dictionary->code_pass_bits, c);
    }
    CodePointsOfUnit* inverse = pair_count > 0 ? make_code_points_of_unit() : nullptr;
    if (pair_count > 0 && !inverse) {
        memset(dictionary->code_pass_bits, 0xFF, sizeof dictionary->code_pass_bits);
        return;
    }
    for (int i = 0; i < pair_count; ++i) add_code_pairs(dictionary, inverse, pairs[i]);
    free(inverse);
}

// The start and pass bits of every unit and code point, side by side.
void set_start_pass_words(FilterDictionary* dictionary) {
    for (uint32_t v = 0; v < 2 * POSITION_TABLE_SIZE; ++v) {
        const bool code = v >= POSITION_TABLE_SIZE;
        const uint32_t u = v % POSITION_TABLE_SIZE;
        const uint32_t start = unit_bit_is_set(code ? dictionary->code_start_bits : dictionary->start_bits, u);
        const uint32_t pass = unit_bit_is_set(code ? dictionary->code_pass_bits : dictionary->one_unit_bits, u);
        dictionary->start_pass_words[v / 16] |= start << (v % 16) | pass << (16 + v % 16);
    }
}

// The start_pair_words of every unit, from the one-unit bits and the
// first two units of every key of 3 to 8 bytes (`pairs`; null when memory
// was short).
void set_start_pair_words(FilterDictionary* dictionary, const uint32_t* pairs, int pair_count) {
    for (int i = 0; pairs && i < pair_count; ++i) {
        dictionary->start_pair_words[pairs[i] & 0xFFFF] |= uint32_t{1} << pair_slot(pairs[i] >> 16);
    }
    const uint32_t every_pair = (!pairs || dictionary->long_keys) ? ~uint32_t{1} : 0;
    for (uint32_t u = 0; u < POSITION_TABLE_SIZE; ++u) {
        uint32_t& word = dictionary->start_pair_words[u];
        if (!unit_bit_is_set(dictionary->start_bits, u)) {
            word = 0;
            continue;
        }
        word |= every_pair | static_cast<uint32_t>(unit_bit_is_set(dictionary->one_unit_bits, u));
        // Every unit of table 0 begins a one-unit word or a listed pair, or
        // the dictionary has long keys; should one not, it passes here.
        if (word == 0) word = ~uint32_t{1};
    }
}

// Reads one piece of a text line as fgets does with a buffer of `size`
// bytes: up to and including a line feed, at most size - 1 bytes. Returns
// the number of bytes read (0 at the end of the file). Counting the bytes
// ourselves keeps a NUL inside a line from hiding the rest of the piece.
int read_line_piece(FILE* file, unsigned char* piece, int size) {
    int length = 0;
    while (length < size - 1) {
        const int c = getc(file);
        if (c == EOF) break;
        piece[length++] = static_cast<unsigned char>(c);
        if (c == '\n') break;
    }
    piece[length] = 0;
    return length;
}

}  // namespace

void descramble_bytes(const unsigned char* stored, unsigned char* plain, int count) {
    uint16_t state = SCRAMBLE_SEED;
    for (int i = 0; i < count; ++i) {
        const unsigned char c = stored[i];  // read first: stored may equal plain
        plain[i] = c ^ state_mask(state);
        state = next_scramble_state(state, c);
    }
}

void scramble_bytes(const unsigned char* plain, unsigned char* stored, int count) {
    uint16_t state = SCRAMBLE_SEED;
    for (int i = 0; i < count; ++i) {
        const unsigned char c = plain[i] ^ state_mask(state);
        stored[i] = c;
        state = next_scramble_state(state, c);
    }
}

unsigned char* read_scrambled_list(const char* path, int* count) {
    *count = -1;
    FILE* file = platform_fopen(path, "rb");
    if (!file) return nullptr;
    *count = 0;
    auto* stored = static_cast<unsigned char*>(malloc(SCRAMBLED_BUFFER_SIZE));
    // Zero-filled, so the byte after the last one read is always a NUL.
    auto* plain = static_cast<unsigned char*>(calloc(1, SCRAMBLED_BUFFER_SIZE));
    if (!stored || !plain) {
        fclose(file);
        free(stored);
        free(plain);
        return nullptr;
    }
    const size_t read = fread(stored, 1, SCRAMBLED_READ_LIMIT, file);
    fclose(file);
    *count = static_cast<int>(read);
    descramble_bytes(stored, plain, *count);
    free(stored);
    return plain;
}

void free_scrambled_list(unsigned char* plain) { free(plain); }

FilterDictionary* load_dictionary(const unsigned char* plain, int count) {
    auto* dictionary = static_cast<FilterDictionary*>(calloc(1, sizeof(FilterDictionary)));
    if (!dictionary) return nullptr;
    dictionary->words = key_table_create(DICTIONARY_BUCKETS, 0);
    if (!dictionary->words) {
        free(dictionary);
        return nullptr;
    }
    if (!plain || count < 0) count = 0;
    // At most one pair per word, and a word takes at least its NUL.
    auto* pairs = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * (static_cast<size_t>(count) + 1)));
    int pair_count = 0;
    int words = 0;
    int position = 0;
    while (position < count) {
        const unsigned char* word = plain + position;
        const int left = count - position;
        const auto* nul = static_cast<const unsigned char*>(memchr(word, 0, left));
        if (nul) {
            add_dictionary_word(dictionary, word, static_cast<int>(nul - word), pairs, &pair_count);
            position += static_cast<int>(nul - word) + 1;
            ++words;
            continue;
        }
        // An unterminated tail (a file cut inside its last word): load it
        // from a terminated copy, never reading past the bytes given.
        auto* tail = static_cast<unsigned char*>(calloc(1, static_cast<size_t>(left) + 2));
        if (tail) {
            memcpy(tail, word, left);
            add_dictionary_word(dictionary, tail, left, pairs, &pair_count);
            free(tail);
            ++words;
        }
        position = count;
    }
    set_code_bits(dictionary, pairs, pair_count);
    // Without the pair list the code point pairs are unknown: every
    // character passes the pair filter.
    if (!pairs) memset(dictionary->code_pass_bits, 0xFF, sizeof dictionary->code_pass_bits);
    set_start_pair_words(dictionary, pairs, pair_count);
    free(pairs);
    set_start_pass_words(dictionary);
    printf("dictionary loaded: wordcount=%d\n", words);
    return dictionary;
}

void free_dictionary(FilterDictionary* dictionary) {
    if (!dictionary) return;
    key_table_destroy(dictionary->words);
    free(dictionary);
}

int dictionary_has(const FilterDictionary* dictionary, const char* word, int length) {
    if (!dictionary || !dictionary->words || !word || length < 0) return 0;
    char local[64];
    char* text = local;
    if (length >= static_cast<int>(sizeof local)) {
        text = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
        if (!text) return 0;
    }
    memcpy(text, word, length);
    text[length] = 0;
    const int key_length = length < DICTIONARY_WORD_MAX ? length : DICTIONARY_WORD_MAX;
    KeyHash key{};
    make_key_hash(text, key_length, &key);
    if (text != local) free(text);
    return key_table_lookup(dictionary->words, &key, KEY_FIND) == 1 ? 1 : 0;
}

KeyTable* load_injection_list(const char* path, int* opened) {
    if (opened) *opened = 0;
    KeyTable* list = key_table_create(INJECTION_BUCKETS, 0);
    if (!list) return nullptr;
    FILE* file = platform_fopen(path, "rt");
    if (!file) return list;
    if (opened) *opened = 1;
    unsigned char piece[INJECTION_LINE_BUFFER];
    for (;;) {
        const int length = read_line_piece(file, piece, INJECTION_LINE_BUFFER);
        if (length == 0) break;
        // The last byte is dropped: the line feed, or the last byte of a
        // final line without one, or the 254th byte of an over-long line.
        piece[length - 1] = 0;
        KeyHash key{};
        make_key_hash(reinterpret_cast<const char*>(piece), length - 1, &key);
        key_table_lookup(list, &key, KEY_ADD);
    }
    fclose(file);
    return list;
}
