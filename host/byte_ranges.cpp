#include "host/byte_ranges.h"

#include <climits>

namespace {

// Blanks and tabs around the field and around '=' are allowed.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Decimal digits only, at least one. A number too large for 64 bits reads as
// ULLONG_MAX: as a position it lies beyond any file, which is what it says.
bool read_position(std::string_view text, unsigned long long& value) {
    if (text.empty()) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        unsigned digit = static_cast<unsigned>(c - '0');
        value = value > (ULLONG_MAX - digit) / 10 ? ULLONG_MAX : value * 10 + digit;
    }
    return true;
}

bool unit_is_bytes(std::string_view unit) {
    constexpr std::string_view bytes = "bytes";
    if (unit.size() != bytes.size()) return false;
    for (size_t i = 0; i < unit.size(); ++i) {
        char c = unit[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != bytes[i]) return false;
    }
    return true;
}

}  // namespace

ByteRange parse_byte_range(std::string_view field, unsigned long long size) {
    ByteRange range;
    field = trimmed(field);
    size_t equals = field.find('=');
    if (equals == std::string_view::npos || !unit_is_bytes(trimmed(field.substr(0, equals)))) return range;
    std::string_view spec = trimmed(field.substr(equals + 1));
    if (spec.find(',') != std::string_view::npos) return range;  // several ranges: the whole file
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return range;
    std::string_view first_text = spec.substr(0, dash);
    std::string_view last_text = spec.substr(dash + 1);
    unsigned long long first = 0, last = 0;
    if (first_text.empty()) {
        // The last N bytes: all of a shorter file, none of them for N = 0.
        if (!read_position(last_text, last)) return range;
        if (last == 0 || size == 0) {
            range.kind = ByteRange::unsatisfiable;
            return range;
        }
        range.kind = ByteRange::satisfiable;
        range.length = last < size ? last : size;
        range.first = size - range.length;
        return range;
    }
    if (!read_position(first_text, first)) return range;
    if (last_text.empty()) {
        last = ULLONG_MAX;
    } else if (!read_position(last_text, last) || last < first) {
        return range;  // "5-2" is no range at all
    }
    if (first >= size) {
        range.kind = ByteRange::unsatisfiable;
        return range;
    }
    if (last >= size) last = size - 1;
    range.kind = ByteRange::satisfiable;
    range.first = first;
    range.length = last - first + 1;
    return range;
}

std::string content_range_text(const ByteRange& range, unsigned long long size) {
    if (range.kind != ByteRange::satisfiable) return "bytes */" + std::to_string(size);
    return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.first + range.length - 1) + "/" +
           std::to_string(size);
}
