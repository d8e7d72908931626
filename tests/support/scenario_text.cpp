/*
 * Turns scenario text into bytes, and bytes back into one printable form, so that canonical_line
 * can compare a transcript line after unescaping it and escaping it again. unescape_text walks
 * from one inline form to the next. It hands plain stretches to unescape_segment and each form's
 * body to gbk_of_segment, percent_encode or both. read_escape decides, for both segment helpers,
 * what a backslash means. escape_bytes writes '{' as \x7B only where it would open a form, so no
 * form is ever read back from its output.
 */
#include "tests/support/scenario_text.h"

#include <cstdint>
#include <cstring>

#include "common/gbk_convert.h"

namespace {

// Each entry runs up to its colon. unescape_text takes the text between '{' and the first colon as
// the form's name, and treats every name other than gbk and pct as gbk-pct.
const char* const INLINE_FORMS[] = {"{gbk:", "{pct:", "{gbk-pct:"};

bool starts_inline_form(const std::string& text, size_t at) {
    for (const char* form : INLINE_FORMS)
        if (text.compare(at, strlen(form), form) == 0) return true;
    return false;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the escape at text[at] (a backslash) and its byte in *out, or 0
// when the backslash starts no escape.
size_t read_escape(const std::string& text, size_t at, char* out) {
    // A backslash as the last byte starts no escape and stays literal.
    if (at + 1 >= text.size()) return 0;
    switch (text[at + 1]) {
        case 'r': *out = '\r'; return 2;
        case 'n': *out = '\n'; return 2;
        case 't': *out = '\t'; return 2;
        case '\\': *out = '\\'; return 2;
        case 'x': {
            // Both hex digits must be there: "\x4" at the end, or "\xZ1", yields 0 and the
            // backslash is kept, while "\xC4" gives 12*16+4 = 0xC4.
            if (at + 3 >= text.size()) return 0;
            int high = hex_digit(text[at + 2]);
            int low = hex_digit(text[at + 3]);
            if (high < 0 || low < 0) return 0;
            *out = static_cast<char>(high * 16 + low);
            return 4;
        }
        // Any other letter, as in "C:\dir", starts no escape.
        default: return 0;
    }
}

// Converts text[begin, end) to GBK: escapes give raw bytes that are kept as
// they are, the rest is UTF-8 converted character by character.
std::string gbk_of_segment(const std::string& text, size_t begin, size_t end) {
    std::string out;
    std::string run;  // UTF-8 waiting for conversion
    for (size_t i = begin; i < end;) {
        char byte;
        size_t length = text[i] == '\\' ? read_escape(text, i, &byte) : 0;
        // The pending UTF-8 run is converted before the escaped byte is added, so order is kept
        // and the raw byte skips conversion: "a\xC4b" gives the GBK of "a", then 0xC4, then the
        // GBK of "b".
        if (length) {
            out += utf8_to_gbk(run);
            run.clear();
            out += byte;
            i += length;
            continue;
        }
        run += text[i];
        ++i;
    }
    return out + utf8_to_gbk(run);
}

// Plain unescaping of text[begin, end) (no inline forms inside).
std::string unescape_segment(const std::string& text, size_t begin, size_t end) {
    std::string out;
    for (size_t i = begin; i < end;) {
        char byte;
        size_t length = text[i] == '\\' ? read_escape(text, i, &byte) : 0;
        if (length) {
            out += byte;
            i += length;
            continue;
        }
        out += text[i];
        ++i;
    }
    return out;
}

}  // namespace

std::string escape_bytes(const std::string& bytes) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '{' && starts_inline_form(bytes, i)) {
            out += "\\x7B";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            // Bytes below 0x20 or from 0x7F up become "\x" and two hex digits, e.g. 0xC4 gives
            // HEX[12] 'C' and HEX[4] '4'.
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

int unescape_text(const std::string& text, std::string* bytes, std::string* error) {
    // Callers may unescape a value in place (text and *bytes the same string).
    if (bytes == &text) {
        // The copy is needed because clearing *bytes below would also empty the input.
        const std::string copy = text;
        return unescape_text(copy, bytes, error);
    }
    bytes->clear();
    size_t i = 0;
    while (i < text.size()) {
        // A '{' that opens no form, as in "{x}", is skipped here and passes through with the plain
        // segment.
        size_t form = text.find('{', i);
        while (form != std::string::npos && !starts_inline_form(text, form))
            form = text.find('{', form + 1);
        if (form == std::string::npos) break;
        *bytes += unescape_segment(text, i, form);
        size_t colon = text.find(':', form);
        // The first '}' after the colon closes the form, so a '}' inside a form body must be
        // written \x7D.
        size_t close = text.find('}', colon);
        if (close == std::string::npos) {
            // On failure *bytes keeps what was converted before the unclosed form.
            if (error) *error = "inline form without its closing '}'";
            return 0;
        }
        std::string name = text.substr(form + 1, colon - form - 1);
        // gbk bodies are converted character by character. pct bodies are unescaped, then
        // percent-encoded ("{pct:a b}" gives "a%20b"). gbk-pct bodies are converted, then
        // percent-encoded.
        if (name == "gbk") {
            *bytes += gbk_of_segment(text, colon + 1, close);
        } else if (name == "pct") {
            *bytes += percent_encode(unescape_segment(text, colon + 1, close));
        } else {
            *bytes += percent_encode(gbk_of_segment(text, colon + 1, close));
        }
        i = close + 1;
    }
    *bytes += unescape_segment(text, i, text.size());
    return 1;
}

std::string utf8_to_gbk(const std::string& utf8) {
    std::string out;
    const auto* text = reinterpret_cast<const unsigned char*>(utf8.data());
    size_t size = utf8.size();
    for (size_t i = 0; i < size;) {
        unsigned char first = text[i];
        // ASCII is one byte, C2–DF opens two and E0–EF three. Continuation bytes, C0, C1 and F0
        // upward get length 0 and pass through raw.
        size_t length = first < 0x80 ? 1 : first >= 0xC2 && first <= 0xDF ? 2
                        : first >= 0xE0 && first <= 0xEF                 ? 3
                                                                          : 0;
        // A sequence cut off by the end of the text, or with a later byte outside 80–BF, is not
        // well formed, and only its first byte is copied.
        bool well_formed = length >= 1 && i + length <= size;
        for (size_t k = 1; well_formed && k < length; ++k)
            well_formed = (text[i + k] & 0xC0) == 0x80;
        if (!well_formed || length == 1) {
            out += static_cast<char>(first);
            ++i;
            continue;
        }
        uint32_t code = length == 2 ? (first & 0x1Fu) : (first & 0x0Fu);
        // E.g. C3 A9 gives (3<<6)|0x29 = 0xE9, and E4 B8 AD gives 0x4E2D. Three bytes carry at
        // most 16 bits, so the cast to uint16_t loses nothing.
        for (size_t k = 1; k < length; ++k) code = (code << 6) | (text[i + k] & 0x3Fu);
        unsigned char gbk[3] = {0, 0, 0};
        int written = unicode_to_gbk(gbk, static_cast<uint16_t>(code));
        out.append(reinterpret_cast<const char*>(gbk), written > 0 ? written : 0);
        i += length;
    }
    return out;
}

// Inline forms are not recognized here: braces are converted like any other text.
std::string gbk_text(const std::string& text) { return gbk_of_segment(text, 0, text.size()); }

std::string percent_encode(const std::string& bytes) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        // Only ASCII letters and digits stay, so "a b-c" becomes "a%20b%2Dc".
        bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (plain) {
            out += static_cast<char>(c);
            continue;
        }
        out += '%';
        out += HEX[c >> 4];
        out += HEX[c & 15];
    }
    return out;
}

std::string finish_line(std::string line) {
    // Only the last byte changes: "a  " becomes "a \x20".
    if (!line.empty() && line.back() == ' ') {
        line.pop_back();
        line += "\\x20";
    }
    return line;
}

std::string canonical_line(const std::string& text) {
    std::string bytes;
    // Text with an unclosed form is returned unchanged; otherwise "\x41{pct:a b}" becomes
    // "Aa%20b".
    if (!unescape_text(text, &bytes, nullptr)) return text;
    return finish_line(escape_bytes(bytes));
}

std::string mask_log_datetime(const std::string& line) {
    static const char KEY[] = "datetime=\"";
    static const char SHAPE[] = "99/99/99 99:99:99\"";  // 9 = a digit
    const size_t key_length = sizeof KEY - 1;
    const size_t shape_length = sizeof SHAPE - 1;
    std::string out;
    size_t i = 0;
    while (true) {
        size_t at = line.find(KEY, i);
        if (at == std::string::npos) break;
        size_t value = at + key_length;
        bool matches = value + shape_length <= line.size();
        for (size_t k = 0; matches && k < shape_length; ++k) {
            char c = line[value + k];
            matches = SHAPE[k] == '9' ? (c >= '0' && c <= '9') : c == SHAPE[k];
        }
        if (!matches) {
            // On no match the key is copied and the search resumes after it, so the same key is
            // not found again.
            out.append(line, i, value - i);
            i = value;
            continue;
        }
        out.append(line, i, value - i);
        // SHAPE ends in the closing quote, so the quote is written back after <date>.
        out += "<date>\"";
        i = value + shape_length;
    }
    out.append(line, i, std::string::npos);
    return out;
}
