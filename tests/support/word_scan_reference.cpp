// The word scanner written plainly, one call per position, kept as the
// reference that the fast scanner in common/word_scan.cpp must agree with
// byte for byte (tests/word_scan_test.cpp compares them on generated text).
#include "tests/support/word_scan_reference.h"

#include <cstdint>
#include <cstring>

#include "common/gbk_convert.h"
#include "common/text_utils.h"

namespace {

constexpr int CANDIDATE_UNITS = POSITION_TABLE_COUNT;  // six units, 12 bytes
constexpr int CANDIDATE_BUFFER = 2 * CANDIDATE_UNITS + 1;  // room for the NUL
constexpr unsigned char MASK_BYTE = '*';

// A unit value outside every position table: "no unit here".
constexpr uint32_t NO_UNIT = POSITION_TABLE_SIZE;

enum class TextEncoding { GBK, UTF8 };

struct Unit {
    uint32_t value;  // first byte in the low 8 bits, or NO_UNIT
    int length;      // text bytes it covers
};

// The unit at `text`, with `available` bytes from there to the end (at
// least 2: units are only formed before the last byte).
Unit unit_at(TextEncoding encoding, const unsigned char* text, int available) {
    if (encoding == TextEncoding::GBK) {
        return Unit{static_cast<uint32_t>(text[0] | (text[1] << 8)), 2};
    }
    const int sequence = UTF8_SEQUENCE_LENGTH[text[0]];
    if (sequence > available) return Unit{NO_UNIT, 1};  // cut off by the end
    unsigned char gbk[3] = {0, 0, 0};
    const int used = utf8_char_to_gbk(gbk, text, available);
    return Unit{static_cast<uint32_t>(gbk[0] | (gbk[1] << 8)), used};
}

// Bytes from one start position to the next when no word starts there: one
// GBK character, or what the UTF-8 conversion at that position consumed.
int character_length(TextEncoding encoding, const unsigned char* text, Unit first) {
    if (encoding == TextEncoding::GBK) return text[0] < 0x80 ? 1 : 2;
    return first.length;
}

int position_has(const FilterDictionary* dictionary, int index, uint32_t unit) {
    return unit < NO_UNIT && dictionary->position[index][unit] != 0;
}

struct Candidate {
    uint32_t units[CANDIDATE_UNITS];
    int ends[CANDIDATE_UNITS];  // offset just after each unit's text bytes
    int count;
};

// Collects the candidate whose first unit `first` lies at offset s.
void collect_candidate(const FilterDictionary* dictionary, TextEncoding encoding,
                       const unsigned char* text, int size, int s, Unit first,
                       Candidate* candidate) {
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
        while (is_separator_byte(text[p])) {
            if (++p >= last) return;
        }
        if (candidate->count == CANDIDATE_UNITS) return;
        unit = unit_at(encoding, text + p, size - p);
        if (position_has(dictionary, candidate->count, unit.value)) continue;
        // Trailing letter or digit: a one-byte final unit, as a word of odd
        // length ends; it needs two more bytes in the text after it.
        if (p + 1 < last && is_ascii_alnum(text[p]) && !is_ascii_alnum(text[p + 1])) {
            candidate->units[candidate->count] = text[p];
            candidate->ends[candidate->count] = p + 1;
            ++candidate->count;
        }
        return;
    }
}

// Length in units of the longest prefix of the candidate that is a word, or 0.
int longest_match(const FilterDictionary* dictionary, const Candidate* candidate) {
    char key_text[CANDIDATE_BUFFER];
    for (int i = 0; i < candidate->count; ++i) {
        key_text[2 * i] = static_cast<char>(candidate->units[i] & 0xFF);
        key_text[2 * i + 1] = static_cast<char>(candidate->units[i] >> 8);
    }
    for (int m = candidate->count; m >= 1; --m) {
        key_text[2 * m] = 0;
        KeyHash key{};
        make_key_hash(key_text, 2 * m, &key);
        if (key_table_lookup(dictionary->words, &key, KEY_FIND) == 1) return m;
    }
    return 0;
}

// Scans text[s0, size) and masks the words found; returns their number.
// `final_position` receives where the scan stopped.
int scan_words(const FilterDictionary* dictionary, TextEncoding encoding, unsigned char* text,
               int size, int s0, int* final_position) {
    const int last = size - 1;
    int hits = 0;
    int s = s0;
    while (s < last) {
        const Unit first = unit_at(encoding, text + s, size - s);
        if (position_has(dictionary, 0, first.value)) {
            Candidate candidate;
            collect_candidate(dictionary, encoding, text, size, s, first, &candidate);
            const int matched = longest_match(dictionary, &candidate);
            if (matched > 0) {
                const int word_end = candidate.ends[matched - 1];
                memset(text + s, MASK_BYTE, static_cast<size_t>(word_end - s));
                ++hits;
                s = word_end;
                continue;
            }
        }
        s += character_length(encoding, text + s, first);
    }
    *final_position = s;
    return hits;
}

int usable(const FilterDictionary* dictionary, const unsigned char* start,
           const unsigned char* end) {
    return dictionary && dictionary->words && start && end && end > start;
}

}  // namespace

int reference_mask_gbk_words(const FilterDictionary* dictionary, unsigned char* start, unsigned char* end,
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
    const int hits = scan_words(dictionary, TextEncoding::GBK, start, size, skip, &stopped);
    // Stopping on the last byte when it is a lead byte means its trail byte
    // opens the next chunk, which must skip it to stay on character bounds.
    if (carry && stopped == size - 1 && start[stopped] >= 0x80) *carry = 1;
    return hits;
}

int reference_mask_utf8_words(const FilterDictionary* dictionary, unsigned char* start, unsigned char* end) {
    if (!usable(dictionary, start, end)) return 0;
    int stopped = 0;
    return scan_words(dictionary, TextEncoding::UTF8, start, static_cast<int>(end - start), 0,
                      &stopped);
}
