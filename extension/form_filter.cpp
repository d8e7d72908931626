#include "extension/form_filter.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "common/word_scan.h"
#include "extension/escape_runs.h"

namespace {

// Fields that carry the page framework's own state: copied as they stand,
// never decoded or scanned.
const char* const SKIPPED_FIELD_NAMES[] = {"__VIEWSTATE", "__EVENTARGUMENT",
                                                  "__EVENTTARGET"};

}  // namespace

int32_t count_form_equals(const unsigned char* body, int32_t length) {
    int32_t count = 0;
    for (int32_t i = 0; i < length; i++) count += body[i] == '=';
    return count;
}

int32_t form_field_bound(const unsigned char* body, int32_t length) {
    int32_t equals = 0;
    int32_t ampersands = 0;
    for (int32_t i = 0; i < length; i++) {
        equals += body[i] == '=';
        ampersands += body[i] == '&';
    }
    return equals < ampersands + 1 ? equals : ampersands + 1;
}

namespace {

const unsigned char* find_byte(const unsigned char* from, const unsigned char* end,
                                      unsigned char byte) {
    if (from >= end) return nullptr;
    return static_cast<const unsigned char*>(memchr(from, byte, static_cast<size_t>(end - from)));
}

}  // namespace

int32_t parse_form_body(const unsigned char* body, int32_t length, FormField* fields,
                        int32_t capacity, int32_t* longest) {
    int32_t count = 0;
    *longest = 0;
    if (!body || length <= 0) return 0;
    const unsigned char* p = body;
    const unsigned char* end = body + length;
    while (count < capacity) {
        const unsigned char* equals = find_byte(p, end, '=');
        if (!equals) break;
        const unsigned char* value = equals + 1;
        const unsigned char* ampersand = find_byte(value, end, '&');
        const unsigned char* value_end = ampersand ? ampersand : end;
        FormField* field = &fields[count++];
        field->name = p;
        field->name_length = static_cast<int32_t>(equals - p);
        field->value = value;
        field->value_length = static_cast<int32_t>(value_end - value);
        if (field->value_length > *longest) *longest = field->value_length;
        if (!ampersand) break;
        p = ampersand + 1;
    }
    return count;
}

namespace {

// The value of each byte as a hexadecimal digit (either case), -1 for the
// others: hex_pair_value's digits as a table, read inline.
struct HexDigitTable {
    signed char value[256];
};

constexpr HexDigitTable make_hex_digit_table() {
    HexDigitTable table{};
    for (int byte = 0; byte < 256; ++byte) {
        table.value[byte] = byte >= '0' && byte <= '9'   ? static_cast<signed char>(byte - '0')
                            : byte >= 'A' && byte <= 'F' ? static_cast<signed char>(byte - 'A' + 10)
                            : byte >= 'a' && byte <= 'f' ? static_cast<signed char>(byte - 'a' + 10)
                                                         : static_cast<signed char>(-1);
    }
    return table;
}

constexpr HexDigitTable HEX_DIGITS = make_hex_digit_table();

// What encode_form_value writes for each byte other than the space: '%' and
// two upper-case digits, padded to four bytes so that one store writes it.
struct EscapeTable {
    unsigned char text[256][4];
};

constexpr EscapeTable make_escape_table() {
    EscapeTable table{};
    const char* digits = "0123456789ABCDEF";
    for (int byte = 0; byte < 256; ++byte) {
        table.text[byte][0] = '%';
        table.text[byte][1] = static_cast<unsigned char>(digits[byte >> 4]);
        table.text[byte][2] = static_cast<unsigned char>(digits[byte & 0x0F]);
        table.text[byte][3] = 0;
    }
    return table;
}

constexpr EscapeTable ESCAPES = make_escape_table();

}  // namespace

int32_t decode_form_value(const unsigned char* raw, int32_t length, unsigned char* out) {
    static const EscapeRunDecoder decode_run = escape_run_decoder();
    int32_t decoded = 0;
    int32_t i = 0;
    while (i < length) {
        const unsigned char byte = raw[i];
        // Sixteen escapes in a row give sixteen bytes, which lie inside the
        // output since the decoded text is that long at least.
        if (byte == '%' && decode_run && length - i >= ESCAPE_RUN_BYTES && decode_run(raw + i, out + decoded)) {
            decoded += ESCAPE_RUN_BYTES / 3;
            i += ESCAPE_RUN_BYTES;
            continue;
        }
        if (byte == '%' && i + 2 < length) {
            const int high = HEX_DIGITS.value[raw[i + 1]];
            const int low = HEX_DIGITS.value[raw[i + 2]];
            if ((high | low) >= 0) {
                out[decoded++] = static_cast<unsigned char>(high << 4 | low);
                i += 3;
                continue;
            }
        }
        out[decoded++] = byte == '+' ? ' ' : byte;
        i += 1;
    }
    out[decoded] = 0;
    return decoded;
}

int32_t encode_form_value(const unsigned char* text, unsigned char* out) {
    static const EscapeRunEncoder encode_run = escape_run_encoder();
    int32_t written = 0;
    const unsigned char* p = text;
    // Sixteen bytes at a time while none of them is a space, inside the text.
    if (encode_run) {
        const unsigned char* end = text + strlen(reinterpret_cast<const char*>(text));
        while (end - p >= 16 && encode_run(p, out + written)) {
            p += 16;
            written += 48;
        }
    }
    for (; *p; p++) {
        if (*p == ' ') {
            out[written++] = '+';
            continue;
        }
        // The fourth byte lands where the next byte or the final NUL goes.
        memcpy(out + written, ESCAPES.text[*p], 4);
        written += 3;
    }
    out[written] = 0;
    return written;
}

namespace {

// Eight bytes at a time: a byte flag is 0x80 in each byte of `word` that
// equals `pattern` under `mask`.
uint64_t byte_flags(uint64_t word, uint64_t mask, uint64_t pattern) {
    constexpr uint64_t LOW7 = 0x7F7F7F7F7F7F7F7Full;
    const uint64_t v = (word & mask) ^ pattern;
    return ~(((v & LOW7) + LOW7) | v) & ~LOW7;
}

// The number of flags that byte_flags set, without a population-count
// instruction the baseline build may lack: the eight flag bits summed by one
// multiplication into the top byte.
int flag_count(uint64_t flags) {
    return static_cast<int>(((flags >> 7) * 0x0101010101010101ull) >> 56);
}

uint64_t load_word(const unsigned char* text) {
    uint64_t word;
    memcpy(&word, text, sizeof word);
    return word;
}

}  // namespace

// Continuation bytes are never leads, so stepping over the one that follows
// a lead changes nothing: the count is the number of leads (0xE0-0xEF),
// among the first EVIDENCE_LEAD_LIMIT + 1 of them, whose next byte is a
// continuation byte (0x80-0xBF). After that many leads the walk stops at the
// next byte of 0x80 or more, where no later lead can count.
int count_utf8_evidence(const unsigned char* text, int32_t length) {
    constexpr uint64_t ALL = 0x0101010101010101ull;
    int leads = 0;
    int count = 0;
    int32_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 9 <= length; i += 8) {
            const uint64_t lead = byte_flags(load_word(text + i), 0xF0 * ALL, 0xE0 * ALL);
            const uint64_t paired = lead & byte_flags(load_word(text + i + 1), 0xC0 * ALL, 0x80 * ALL);
            const int found = flag_count(lead);
            if (leads + found > EVIDENCE_LEAD_LIMIT) break;  // the last leads go one by one
            leads += found;
            count += flag_count(paired);
        }
    }
    for (; i < length && leads <= EVIDENCE_LEAD_LIMIT; i++) {
        if ((text[i] & 0xF0) != 0xE0) continue;
        leads += 1;
        if (i + 1 < length && (text[i + 1] & 0xC0) == 0x80) count += 1;
    }
    return count;
}

namespace {

int is_gbk_second_byte(unsigned char byte) {
    return (byte >= 0x40 && byte <= 0x7E) || (byte >= 0x80 && byte <= 0xFE);
}

}  // namespace

int count_gbk_evidence(const unsigned char* text, int32_t length, const uint16_t* frequency) {
    int leads = 0;
    int count = 0;
    int32_t i = 0;
    while (i < length) {
        unsigned char byte = text[i];
        if (byte < 0x80) {
            i += 1;
            continue;
        }
        if (leads > EVIDENCE_LEAD_LIMIT) break;
        i += 1;
        if (byte < 0x81 || byte > 0xFE) continue;
        leads += 1;
        if (i >= length) break;
        unsigned char second = text[i];
        // A byte outside the second-byte ranges is looked at again as a lead;
        // a pair is stepped over whether or not it is a common character.
        if (!is_gbk_second_byte(second)) continue;
        if (frequency && frequency[byte + 256 * second]) count += 1;
        i += 1;
    }
    return count;
}

int is_skipped_field_name(const unsigned char* name, int32_t length) {
    // Compared by length first, so a name of any size (or with a NUL in it)
    // can only equal a reserved name as a whole.
    for (const char* skipped : SKIPPED_FIELD_NAMES) {
        int32_t skipped_length = static_cast<int32_t>(strlen(skipped));
        if (length != skipped_length) continue;
        int32_t i = 0;
        while (i < length) {
            unsigned char a = name[i];
            unsigned char b = static_cast<unsigned char>(skipped[i]);
            if (a >= 'a' && a <= 'z') a = static_cast<unsigned char>(a - 'a' + 'A');
            if (a != b) break;
            i++;
        }
        if (i == length) return 1;
    }
    return 0;
}

namespace {

// Masks the words of the decoded value with the scanner of its character
// set: UTF-8 only when it has more evidence than GBK.
int mask_value_words(unsigned char* text, int32_t length,
                            const FilterDictionary* dictionary, const uint16_t* frequency) {
    if (!dictionary || length < 2) return 0;
    int gbk = count_gbk_evidence(text, length, frequency);
    int utf8 = count_utf8_evidence(text, length);
    if (gbk < utf8) return mask_utf8_words(dictionary, text, text + length);
    return mask_gbk_words(dictionary, text, text + length, nullptr);
}

int32_t append_bytes(unsigned char* out, int32_t at, const unsigned char* bytes,
                            int32_t length) {
    if (length > 0) memcpy(out + at, bytes, static_cast<size_t>(length));
    return at + length;
}

}  // namespace

int filter_form_fields(const FormField* fields, int32_t count, unsigned char* decode_area,
                       unsigned char* body_area, int32_t* body_length,
                       const FilterDictionary* dictionary, const uint16_t* frequency) {
    int highest = 0;
    int32_t at = 0;
    for (int32_t k = 0; k < count; k++) {
        const FormField* field = &fields[k];
        at = append_bytes(body_area, at, field->name, field->name_length);
        body_area[at++] = '=';
        if (is_skipped_field_name(field->name, field->name_length)) {
            // Always followed by '&', also as the last field.
            at = append_bytes(body_area, at, field->value, field->value_length);
            body_area[at++] = '&';
            continue;
        }
        int32_t decoded = decode_form_value(field->value, field->value_length, decode_area);
        int hits = mask_value_words(decode_area, decoded, dictionary, frequency);
        if (hits > highest) highest = hits;
        at += encode_form_value(decode_area, body_area + at);
        if (k + 1 < count) body_area[at++] = '&';
    }
    body_area[at] = 0;
    *body_length = at;
    return highest;
}
