// The dictionary word scanner behind the response filter (GBK and UTF-8
// bodies) and the form filter (decoded field values). One frame serves both
// encodings; they differ only in how a unit is formed at a position and how
// far one character reaches.
//
// At each start position s a candidate of up to six units is collected:
// every unit must be set in the position table of its index, separators
// between units are skipped (and masked with the word), and a trailing ASCII
// letter or digit followed by a non-alphanumeric byte may end the candidate
// as a one-byte unit, as odd-length words are stored. The candidate is then
// looked up longest first; a match is masked with '*' from s to the end of
// its last unit and the scan resumes after it, otherwise s steps over one
// character.
//
// Bounds: nothing is read or written outside [start, end). A unit is only
// formed at a position p < end - 1, the separator skip stops at end - 1, the
// trailing-letter rule needs two bytes after the letter's position, and a
// UTF-8 sequence cut off by the end forms GBK_NO_UNIT, which no position
// table holds, so it neither starts nor continues a word.
//
// Speed: most positions start no word, so the scan is built around a tight
// loop that forms the unit inline and tests position table 0 alone, in its
// 8 KB bitmap form that stays in the level-1 cache, with runs of GBK
// double-byte or UTF-8 three-byte characters taken at a fixed step; the
// encoding is a template parameter, so each loop holds only its own
// encoding's steps. Keys of up to 8 bytes are packed straight from the
// units, a candidate's chain heads are read together, and one-unit keys are
// answered from a bitmap without the table. UTF-8 three-byte characters are
// tested by code point, so only those that may start a word are converted.
// In front of that loop, where the processor has SSE2, AVX2 or AVX-512, a block
// search (word_scan_block.h) takes 64 positions at a time and passes over
// those where no word can match. Each fast path visits the same positions and forms the
// same units as the plain rule above, so the result is the same byte for
// byte; reads stay inside the range, since blocks stop short of its end.
#include "common/word_scan.h"

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>

#include "common/gbk_convert.h"
#include "common/word_scan_avx2.h"
#include "common/word_scan_avx512.h"
#include "common/word_scan_block.h"
#include "common/word_scan_sse2.h"

namespace {

constexpr int CANDIDATE_UNITS = POSITION_TABLE_COUNT;  // six units, 12 bytes
constexpr int CANDIDATE_BUFFER = 2 * CANDIDATE_UNITS + 1;  // room for the NUL
constexpr unsigned char MASK_BYTE = '*';

// A unit value outside every position table: "no unit here".
constexpr uint32_t NO_UNIT = GBK_NO_UNIT;
static_assert(NO_UNIT == POSITION_TABLE_SIZE, "no unit must lie just past the tables");

enum class TextEncoding { GBK, UTF8 };

struct Unit {
    uint32_t value;  // first byte in the low 8 bits, or NO_UNIT
    int length;      // text bytes it covers
};

// The unit of the three-byte UTF-8 sequence at `text` (first byte 0xE0 to
// 0xEF, all three bytes inside the text), decoded as utf8_char_to_gbk_unit
// decodes it, without its general loop.
inline uint32_t three_byte_code(const unsigned char* text) {
    return ((text[0] & 0x0Fu) << 12) | ((text[1] & 0x3Fu) << 6) | (text[2] & 0x3Fu);
}

inline uint32_t three_byte_unit(const unsigned char* text) {
    return gbk_unit_of(static_cast<uint16_t>(three_byte_code(text)));
}

// The unit at `text`, with `available` bytes from there to the end (at
// least 2: units are only formed before the last byte). For UTF-8 it is the
// unit of utf8_char_to_gbk's output, and its length the bytes consumed.
template <TextEncoding encoding>
inline Unit unit_at(const unsigned char* text, int available) {
    if constexpr (encoding == TextEncoding::GBK) {
        return Unit{two_byte_unit(text), 2};
    } else {
        if ((text[0] & 0xF0) == 0xE0 && available >= 3) return Unit{three_byte_unit(text), 3};
        Unit unit{0, 0};
        unit.length = utf8_char_to_gbk_unit(text, available, &unit.value);
        return unit;
    }
}

// Bytes from one start position to the next when no word starts there: one
// GBK character, or what the UTF-8 conversion at that position consumed.
template <TextEncoding encoding>
inline int character_length(const unsigned char* text, Unit first) {
    if constexpr (encoding == TextEncoding::GBK) {
        return text[0] < 0x80 ? 1 : 2;
    } else {
        return first.length;
    }
}

inline bool position_has(const FilterDictionary* dictionary, int index, uint32_t unit) {
    return unit < NO_UNIT && dictionary->position[index][unit] != 0;
}

inline bool is_letter_or_digit(unsigned char byte) { return utf8_ascii_alnum(byte); }

struct Candidate {
    uint32_t units[CANDIDATE_UNITS];
    int ends[CANDIDATE_UNITS];  // offset just after each unit's text bytes
    int count;
};

// Collects the candidate whose first unit `first` lies at offset s.
template <TextEncoding encoding>
void collect_candidate(const FilterDictionary* dictionary, const unsigned char* text, int size,
                       int s, Unit first, Candidate* candidate) {
    const int last = size - 1;
    Unit unit = first;
    int p = s;
    candidate->count = 0;
    for (;;) {
        candidate->units[candidate->count] = unit.value;
        p += unit.length;
        candidate->ends[candidate->count] = p;
        ++candidate->count;
        if (p >= last) return;
        while (SEPARATOR_BYTE_FLAGS.flag[text[p]]) {
            if (++p >= last) return;
        }
        if (candidate->count == CANDIDATE_UNITS) return;
        unit = unit_at<encoding>(text + p, size - p);
        if (position_has(dictionary, candidate->count, unit.value)) continue;
        // Trailing letter or digit: a one-byte final unit, as a word of odd
        // length ends; it needs two more bytes in the text after it.
        if (p + 1 < last && is_letter_or_digit(text[p]) && !is_letter_or_digit(text[p + 1])) {
            candidate->units[candidate->count] = text[p];
            candidate->ends[candidate->count] = p + 1;
            ++candidate->count;
        }
        return;
    }
}

// The key of the first m units of the candidate, as make_key_hash gives it
// for their 2m bytes followed by a NUL. Up to four units (8 bytes) the key
// words are the bytes themselves, and a unit already holds its two bytes
// first-low, so they are packed directly; longer keys are hashed.
void candidate_key(const Candidate* candidate, int m, KeyHash* key) {
    const uint32_t* u = candidate->units;
    if (m <= 4) {
        key->h1 = u[0] | (m >= 2 ? u[1] << 16 : 0);
        key->h2 = m >= 3 ? u[2] | (m >= 4 ? u[3] << 16 : 0) : 0;
        return;
    }
    char key_text[CANDIDATE_BUFFER];
    for (int i = 0; i < m; ++i) {
        key_text[2 * i] = static_cast<char>(u[i] & 0xFF);
        key_text[2 * i + 1] = static_cast<char>(u[i] >> 8);
    }
    key_text[2 * m] = 0;
    make_key_hash(key_text, 2 * m, key);
}

// Length in units of the longest prefix of the candidate that is a word, or 0.
// The keys of every prefix of two units or more are formed and their chain
// heads read first, so that the reads overlap; the chains are then searched
// longest first, as separate finds would be. The one-unit prefix, last, is
// answered by the dictionary's bitmap of one-unit keys, which holds exactly
// what a find of that key would report.
int longest_match(const FilterDictionary* dictionary, const Candidate* candidate) {
    KeyHash keys[CANDIDATE_UNITS];
    const KeyEntry* chains[CANDIDATE_UNITS];
    for (int m = candidate->count; m >= 2; --m) {
        candidate_key(candidate, m, &keys[m - 1]);
        chains[m - 1] = key_table_chain(dictionary->words, keys[m - 1].h1, keys[m - 1].h2);
    }
    for (int m = candidate->count; m >= 2; --m) {
        if (key_chain_has(chains[m - 1], keys[m - 1].h1, keys[m - 1].h2)) return m;
    }
    return unit_bit_is_set(dictionary->one_unit_bits, candidate->units[0]) ? 1 : 0;
}

// The GBK form of skip_to_start below. Every GBK unit is two raw bytes,
// below NO_UNIT. The step is one byte below 0x80, else two; a run of
// double-byte characters gets a loop of its own with the fixed step, so the
// next position does not wait for the lead byte to load and the bitmap
// reads of the run overlap.
inline int skip_gbk(const uint64_t* starts, const unsigned char* text, int last, int s) {
    while (s < last) {
        while (text[s] >= 0x80) {
            if (unit_bit_is_set(starts, two_byte_unit(text + s))) return s;
            s += 2;
            if (s >= last) return s;
        }
        if (unit_bit_is_set(starts, two_byte_unit(text + s))) return s;
        s += 1;
    }
    return s;
}

// The UTF-8 form of skip_to_start below; `first` gets the unit at the
// stopping position. The units are those of utf8_char_to_gbk_unit, formed
// here without a call for ASCII and for three-byte sequences (CJK text),
// which get a loop of their own with the fixed step, as in skip_gbk. That
// loop tests the code point in `code_starts` (the dictionary's start bitmap
// seen through the conversion) and converts only a character that may
// start a word.
inline int skip_utf8(const uint64_t* starts, const uint64_t* code_starts, const unsigned char* text,
                     int size, int s, int limit, Unit* first) {
    while (s < limit) {
        // A three-byte sequence with its bytes inside the text: never cut
        // off, and its unit is below NO_UNIT.
        while ((text[s] & 0xF0) == 0xE0 && size - s >= 3) {
            if (unit_bit_is_set(code_starts, three_byte_code(text + s))) {
                *first = Unit{three_byte_unit(text + s), 3};
                return s;
            }
            s += 3;
            if (s >= limit) {
                *first = Unit{NO_UNIT, 1};
                return s;
            }
        }
        const unsigned char byte = text[s];
        Unit unit{byte, 1};
        if (byte < 0x80) {
            // ASCII: a letter or digit pairs with the next byte (there is
            // one, s < last), anything else is its own unit.
            if (is_letter_or_digit(byte)) {
                unit = Unit{two_byte_unit(text + s), 2};
            }
        } else {
            unit = unit_at<TextEncoding::UTF8>(text + s, size - s);
        }
        if (unit.value < NO_UNIT && unit_bit_is_set(starts, unit.value)) {
            *first = unit;
            return s;
        }
        s += unit.length;
    }
    *first = Unit{NO_UNIT, 1};
    return s;
}

// Steps s over the start positions at which no word can start, that is
// whose unit is not in position table 0, by the same character steps as the
// general loop; stops at the first position that may start a word, or at
// `last` (skip_utf8: at `limit`, at most `last`). Returns the stopping position; `first` gets its unit. The test
// reads the dictionary's bitmap of table 0, which stays in the level-1
// cache.
template <TextEncoding encoding>
inline int skip_to_start(const FilterDictionary* dictionary, const unsigned char* text, int size,
                         int s, Unit* first) {
    const int last = size - 1;
    const uint64_t* starts = dictionary->start_bits;
    if constexpr (encoding == TextEncoding::GBK) {
        s = skip_gbk(starts, text, last, s);
        *first = Unit{s < last ? two_byte_unit(text + s) : NO_UNIT, 2};
    } else {
        s = skip_utf8(starts, dictionary->code_start_bits, text, size, s, last, first);
    }
    return s;
}

// ---- the candidate search, 64 positions at a time ------------------------------
//
// In front of skip_to_start, the vector paths find the start positions of a
// block of 64 bytes at once and test them together: the character steps
// become bit masks, position table 0 is read for every start without a
// branch, and the positions that pass it meet a second filter on their first
// two units (FilterDictionary's pair bitmaps) before the exact scan sees
// them. A position that the filters drop is one where the exact scan would
// collect a candidate that matches nothing and step one character on, so
// dropping it changes nothing; every other start is handed on. Blocks stop
// short of the end of the text, whose last bytes the exact scan walks.

// The UTF-8 search, with the blocks that the masks do not model taken one
// character at a time.
int utf8_block_search(const FilterDictionary* dictionary, const ScanSearches* searches, const unsigned char* text,
                      int size, int s, BlockCursor* cursor) {
    for (;;) {
        int odd = 0;
        s = searches->utf8(dictionary, text, size, s, cursor, &odd);
        if (!odd) return s;
        Unit first{NO_UNIT, 1};
        const int limit = s + SCAN_BLOCK;
        s = skip_utf8(dictionary->start_bits, dictionary->code_start_bits, text, size, s, limit, &first);
        if (s < limit) return s;
    }
}

// The next candidate from the start position s on: first in the cursor's
// block when s lies on its chain, then block by block.
template <TextEncoding encoding>
inline int block_search(const FilterDictionary* dictionary, const ScanSearches* searches, const unsigned char* text,
                        int size, int s, BlockCursor* cursor) {
    if (cursor->base >= 0) {
        const int offset = s - cursor->base;
        if (offset >= 0 && offset < SCAN_BLOCK && ((cursor->chain >> offset) & 1)) {
            const uint64_t rest = cursor->pending & (~uint64_t{0} << offset);
            if (rest) return cursor->base + std::countr_zero(rest);
            s = cursor->base + cursor->next;
        }
        cursor->base = -1;
    }
    if constexpr (encoding == TextEncoding::GBK) {
        return searches->gbk(dictionary, text, size, s, cursor);
    } else {
        return utf8_block_search(dictionary, searches, text, size, s, cursor);
    }
}

// The one-position-at-a-time path: no blocks, the exact loop walks every
// start position.
int no_gbk_blocks(const FilterDictionary*, const unsigned char*, int, int s, BlockCursor*) { return s; }
int no_utf8_blocks(const FilterDictionary*, const unsigned char*, int, int s, BlockCursor*, int* odd) {
    *odd = 0;
    return s;
}
constexpr ScanSearches ONE_AT_A_TIME{no_gbk_blocks, no_utf8_blocks};

// The searches of a path, or null when this processor lacks it.
const ScanSearches* available_searches(int path) {
    switch (path) {
        case SCAN_PATH_SCALAR:
            return &ONE_AT_A_TIME;
        case SCAN_PATH_SSE2:
            return sse2_scan_searches();
        case SCAN_PATH_AVX2:
            return avx2_scan_searches();
        case SCAN_PATH_AVX512:
            return avx512_scan_searches();
        default:
            return nullptr;
    }
}

// The searches of a path; an unavailable path runs one position at a time.
const ScanSearches* searches_of(int path) {
    const ScanSearches* searches = available_searches(path);
    return searches ? searches : &ONE_AT_A_TIME;
}

// Scans text[s0, size) and masks the words found; returns their number.
// `final_position` receives where the scan stopped. The one-at-a-time
// path's searches would hand every start back at once, so its loop leaves
// them out rather than call them for each candidate.
template <TextEncoding encoding>
int scan_words(const FilterDictionary* dictionary, const ScanSearches* searches, unsigned char* text, int size,
               int s0, int* final_position) {
    const bool blocks = searches != &ONE_AT_A_TIME;
    const int last = size - 1;
    int hits = 0;
    int s = s0;
    BlockCursor cursor{-1, 0, 0, 0};
    for (;;) {
        Unit first{NO_UNIT, 1};
        if (blocks) s = block_search<encoding>(dictionary, searches, text, size, s, &cursor);
        s = skip_to_start<encoding>(dictionary, text, size, s, &first);
        if (s >= last) break;
        Candidate candidate;
        collect_candidate<encoding>(dictionary, text, size, s, first, &candidate);
        // Most candidates stop after their first unit: answered inline.
        const int matched = candidate.count == 1
                                ? unit_bit_is_set(dictionary->one_unit_bits, first.value)
                                : longest_match(dictionary, &candidate);
        if (matched > 0) {
            const int word_end = candidate.ends[matched - 1];
            memset(text + s, MASK_BYTE, static_cast<size_t>(word_end - s));
            ++hits;
            s = word_end;
            continue;
        }
        s += character_length<encoding>(text + s, first);
    }
    *final_position = s;
    return hits;
}

int usable(const FilterDictionary* dictionary, const unsigned char* start,
           const unsigned char* end) {
    return dictionary && dictionary->words && start && end && end > start;
}

}  // namespace

int word_scan_path_available(int path) {
    return available_searches(path) != nullptr ? 1 : 0;
}

namespace {
std::atomic<int> widest_scan_path{SCAN_PATH_AVX512};
}  // namespace

void word_scan_limit(int path) { widest_scan_path.store(path, std::memory_order_relaxed); }

int word_scan_best_path() {
    static const int best = word_scan_path_available(SCAN_PATH_AVX512) ? SCAN_PATH_AVX512
                            : word_scan_path_available(SCAN_PATH_AVX2) ? SCAN_PATH_AVX2
                            : word_scan_path_available(SCAN_PATH_SSE2) ? SCAN_PATH_SSE2
                                                                        : SCAN_PATH_SCALAR;
    const int limit = widest_scan_path.load(std::memory_order_relaxed);
    if (limit >= best) return best;
    for (int path = limit; path > SCAN_PATH_SCALAR; --path) {
        if (word_scan_path_available(path)) return path;
    }
    return SCAN_PATH_SCALAR;
}

int mask_gbk_words_on(int path, const FilterDictionary* dictionary, unsigned char* start, unsigned char* end,
                      int* carry) {
    // An empty range leaves a pending carry for the first byte that comes.
    if (!usable(dictionary, start, end)) return 0;
    int skip = 0;
    if (carry) {
        skip = *carry ? 1 : 0;
        *carry = 0;
    }
    const int size = static_cast<int>(end - start);
    int stopped = 0;
    const int hits = scan_words<TextEncoding::GBK>(dictionary, searches_of(path), start, size, skip, &stopped);
    // Stopping on the last byte when it is a lead byte means its trail byte
    // opens the next chunk, which must skip it to stay on character bounds.
    if (carry && stopped == size - 1 && start[stopped] >= 0x80) *carry = 1;
    return hits;
}

int mask_utf8_words_on(int path, const FilterDictionary* dictionary, unsigned char* start, unsigned char* end) {
    if (!usable(dictionary, start, end)) return 0;
    int stopped = 0;
    return scan_words<TextEncoding::UTF8>(dictionary, searches_of(path), start, static_cast<int>(end - start), 0,
                                          &stopped);
}

int mask_gbk_words(const FilterDictionary* dictionary, unsigned char* start, unsigned char* end, int* carry) {
    return mask_gbk_words_on(word_scan_best_path(), dictionary, start, end, carry);
}

int mask_utf8_words(const FilterDictionary* dictionary, unsigned char* start, unsigned char* end) {
    return mask_utf8_words_on(word_scan_best_path(), dictionary, start, end);
}
