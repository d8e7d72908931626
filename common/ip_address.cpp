/*
 * Parses IPv4 and IPv6 text into a 16-byte IpAddress, holding an IPv4 address in its IPv4-mapped
 * form (::ffff:a.b.c.d), so that every address, range and list test works on one 128-bit value
 * split into two big-endian 64-bit halves. A range is a masked address plus its two prefix masks,
 * and a list is an array of ranges, capped at ADDRESS_LIST_MAX, tested one by one.
 * format_ip_address turns an address back into text, and client_key_text builds on it a key that
 * groups IPv6 clients by prefix. walk_forwarding_chain reads a comma-separated chain of nodes or
 * Forwarded elements from its right end, passing over trusted entries to the first untrusted one.
 */
#include "common/ip_address.h"

#include <cstdio>
#include <cstring>

namespace {

int is_digit(char c) { return c >= '0' && c <= '9'; }

// Value of one hex digit in either case, or -1; parse_ipv6 ends a group at the first -1.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int is_blank(char c) { return c == ' ' || c == '\t'; }

// Narrows [*begin, *end) past blanks and tabs at both ends.
void trim_blanks(const char** begin, const char** end) {
    while (*begin < *end && is_blank(**begin)) ++*begin;
    while (*end > *begin && is_blank((*end)[-1])) --*end;
}

// A dotted quad into four bytes. Each part is 1 to 3 digits, at most 255,
// and has no leading zero.
int parse_ipv4(const char* text, size_t length, uint8_t out[4]) {
    // i walks the whole text; each part after the first must be introduced by a dot at i.
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= length || text[i] != '.') return 0;
            ++i;
        }
        size_t start = i;
        int value = 0;
        while (i < length && is_digit(text[i]) && i - start < 3) value = value * 10 + (text[i++] - '0');
        size_t digits = i - start;
        // At most three digits are read, so "1234.0.0.1" stops after 123 and then fails the dot
        // check; "256" fails here.
        if (digits == 0 || value > 255) return 0;
        // "01" and "010" are refused, while a lone "0" passes.
        if (digits > 1 && text[start] == '0') return 0;
        out[part] = static_cast<uint8_t>(value);
    }
    return i == length;
}

void set_ipv4_mapped(IpAddress* address, const uint8_t quad[4]) {
    memset(address->bytes, 0, 10);
    address->bytes[10] = 0xff;
    address->bytes[11] = 0xff;
    memcpy(address->bytes + 12, quad, 4);
}

// RFC 4291 text: up to eight groups of 1 to 4 hex digits, one "::" standing
// for one or more zero groups, and an optional dotted quad as the last two
// groups. Zones ("%eth0") and brackets are not part of an address here.
int parse_ipv6(const char* text, size_t length, uint8_t out[16]) {
    uint16_t groups[8];
    int count = 0;
    int gap = -1;  // group index where "::" stands
    size_t i = 0;
    // A leading "::" puts the gap before group 0; any other leading colon is refused.
    if (length >= 2 && text[0] == ':' && text[1] == ':') {
        gap = 0;
        i = 2;
    } else if (length == 0 || text[0] == ':') {
        return 0;
    }
    while (i < length) {
        size_t start = i;
        int value = 0;
        while (i < length && hex_value(text[i]) >= 0 && i - start < 5) value = value * 16 + hex_value(text[i++]);
        // A dot after the digits means they were the first decimal part; the quad is reparsed from
        // the group's start and must end the text, since parse_ipv4 refuses trailing bytes.
        if (i < length && text[i] == '.') {
            // The dotted-quad tail takes the last two groups.
            uint8_t quad[4];
            if (count > 6 || !parse_ipv4(text + start, length - start, quad)) return 0;
            groups[count++] = static_cast<uint16_t>(quad[0] << 8 | quad[1]);
            groups[count++] = static_cast<uint16_t>(quad[2] << 8 | quad[3]);
            i = length;
            break;
        }
        // Up to five hex digits are read so that a five-digit group reaches this check and is
        // refused; an empty group or a ninth group fails too.
        if (i == start || i - start > 4 || count == 8) return 0;
        groups[count++] = static_cast<uint16_t>(value);
        if (i == length) break;
        if (text[i] != ':') return 0;
        ++i;
        // A second colon marks "::"; gap records how many groups came before it, and a second "::"
        // is refused.
        if (i < length && text[i] == ':') {
            if (gap >= 0) return 0;
            gap = count;
            ++i;
            continue;
        }
        // "1:2:" is refused, whereas "1::" ends the loop with gap set and is accepted.
        if (i == length) return 0;  // a single trailing colon
    }
    // Without "::" exactly eight groups are needed.
    if (gap < 0 && count != 8) return 0;
    // With "::" at most seven, so the gap stands for at least one zero group.
    if (gap >= 0 && count > 7) return 0;
    // The groups before the gap, the gap's zero groups, the groups after it.
    memset(out, 0, 16);
    // Example: "2001:db8::1" gives groups 2001, db8, 1 with gap 2 and 5 zeros, so the third group
    // lands at index 2 + 5 = 7. A gap equal to count, as in "1::", is never met in the loop and
    // leaves the trailing zeros from the memset.
    int zeros = 8 - count;
    int at = 0;
    for (int g = 0; g < count; ++g) {
        if (g == gap) at += zeros;
        out[at * 2] = static_cast<uint8_t>(groups[g] >> 8);
        out[at * 2 + 1] = static_cast<uint8_t>(groups[g]);
        ++at;
    }
    return 1;
}

// Bytes 0-7 and 8-15 as big-endian halves, so the first prefix bits are the top bits of high.
void address_halves(const IpAddress* address, uint64_t* high, uint64_t* low) {
    *high = 0;
    *low = 0;
    for (int i = 0; i < 8; ++i) *high = (*high << 8) | address->bytes[i];
    for (int i = 8; i < 16; ++i) *low = (*low << 8) | address->bytes[i];
}

// Inverse of address_halves, filling each half from its last byte up.
void halves_to_address(uint64_t high, uint64_t low, IpAddress* address) {
    for (int i = 7; i >= 0; --i, high >>= 8) address->bytes[i] = static_cast<uint8_t>(high);
    for (int i = 15; i >= 8; --i, low >>= 8) address->bytes[i] = static_cast<uint8_t>(low);
}

// The masks of the first `bits` (0..128) bits.
void prefix_masks(int bits, uint64_t* high_mask, uint64_t* low_mask) {
    // The separate cases at 64 and 128 avoid a shift by 64, which C++ leaves undefined. Example:
    // 120 bits give an all-ones high mask and a low mask of ~0 << 8; an IPv4 /24 arrives as 120.
    if (bits <= 0) {
        *high_mask = 0;
        *low_mask = 0;
    } else if (bits < 64) {
        *high_mask = ~uint64_t{0} << (64 - bits);
        *low_mask = 0;
    } else if (bits == 64) {
        *high_mask = ~uint64_t{0};
        *low_mask = 0;
    } else if (bits < 128) {
        *high_mask = ~uint64_t{0};
        *low_mask = ~uint64_t{0} << (128 - bits);
    } else {
        *high_mask = ~uint64_t{0};
        *low_mask = ~uint64_t{0};
    }
}

// A port after an address: 1 to 5 digits, or an obfuscated name of the
// Forwarded header ("_abc").
int is_port_text(const char* text, size_t length) {
    if (length == 0) return 0;
    if (text[0] == '_') {
        for (size_t i = 1; i < length; ++i) {
            char c = text[i];
            if (!(is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                  c == '_' || c == '-'))
                return 0;
        }
        // A lone underscore is not a name.
        return length > 1;
    }
    // Otherwise digits only, one to five of them.
    if (length > 5) return 0;
    for (size_t i = 0; i < length; ++i) {
        if (!is_digit(text[i])) return 0;
    }
    return 1;
}

// One node of a chain: an address, "[IPv6]" or "[IPv6]:port", "IPv4:port".
int parse_node(const char* begin, const char* end, IpAddress* address) {
    trim_blanks(&begin, &end);
    size_t length = static_cast<size_t>(end - begin);
    if (length == 0) return 0;
    // Bracketed IPv6: after the ']' either the node ends or a colon and a port follow, as in
    // "[2001:db8::1]:8080".
    if (begin[0] == '[') {
        const char* close = static_cast<const char*>(memchr(begin, ']', length));
        if (!close) return 0;
        if (close + 1 != end && (close[1] != ':' || !is_port_text(close + 2, static_cast<size_t>(end - close - 2))))
            return 0;
        uint8_t bytes[16];
        if (!parse_ipv6(begin + 1, static_cast<size_t>(close - begin - 1), bytes)) return 0;
        memcpy(address->bytes, bytes, 16);
        return 1;
    }
    const char* colon = static_cast<const char*>(memchr(begin, ':', length));
    if (colon && !memchr(colon + 1, ':', static_cast<size_t>(end - colon - 1))) {
        // One colon: an IPv4 address with its port.
        uint8_t quad[4];
        if (!is_port_text(colon + 1, static_cast<size_t>(end - colon - 1))) return 0;
        if (!parse_ipv4(begin, static_cast<size_t>(colon - begin), quad)) return 0;
        set_ipv4_mapped(address, quad);
        return 1;
    }
    return parse_ip_address(begin, length, address);
}

// Only text is lowered, so word must be given in lower case.
int equals_ascii_ignore_case(const char* text, size_t length, const char* word) {
    size_t word_length = strlen(word);
    if (length != word_length) return 0;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return 0;
    }
    return 1;
}

// One element of a Forwarded header: its for= value (quotes removed) as a
// node. An element without for= is malformed.
int parse_forwarded_element(const char* begin, const char* end, IpAddress* address) {
    // Pairs are split at each ';' and at the first '=' within a pair; a pair without '=' is
    // skipped. For for="[2001:db8::1]:4711";proto=https the node text is [2001:db8::1]:4711.
    const char* pair = begin;
    while (pair < end) {
        const char* pair_end = static_cast<const char*>(memchr(pair, ';', static_cast<size_t>(end - pair)));
        if (!pair_end) pair_end = end;
        const char* name = pair;
        const char* name_end = static_cast<const char*>(memchr(pair, '=', static_cast<size_t>(pair_end - pair)));
        if (name_end) {
            const char* value = name_end + 1;
            const char* value_end = pair_end;
            trim_blanks(&name, &name_end);
            trim_blanks(&value, &value_end);
            if (equals_ascii_ignore_case(name, static_cast<size_t>(name_end - name), "for")) {
                if (value_end - value >= 2 && value[0] == '"' && value_end[-1] == '"') {
                    ++value;
                    --value_end;
                }
                // The first for= pair decides; a malformed value fails the element without looking
                // at later pairs.
                return parse_node(value, value_end, address);
            }
        }
        // After the last pair this steps one past end, which ends the loop.
        pair = pair_end + 1;
    }
    return 0;
}

}  // namespace

// RANGE_OK and any unknown code read as "ok".
const char* range_error_text(int code) {
    switch (code) {
        case RANGE_MALFORMED: return "not an address or range";
        case RANGE_PREFIX_OUT: return "prefix out of range";
        case RANGE_HOST_BITS: return "address bits set beyond the prefix";
        case RANGE_LIST_FULL: return "list full";
        case RANGE_EMPTY: return "empty entry";
        default: return "ok";
    }
}

int parse_ip_address(const char* text, size_t length, IpAddress* address) {
    if (memchr(text, ':', length)) {
        uint8_t bytes[16];
        if (!parse_ipv6(text, length, bytes)) return 0;
        memcpy(address->bytes, bytes, 16);
        return 1;
    }
    uint8_t quad[4];
    if (!parse_ipv4(text, length, quad)) return 0;
    set_ipv4_mapped(address, quad);
    return 1;
}

// True for any address in ::ffff:0:0/96, whether it was written as a dotted quad or in IPv6 form.
int is_ipv4_address(const IpAddress* address) {
    static const uint8_t MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(address->bytes, MAPPED, 12) == 0;
}

namespace {

// Appends `value` in decimal (0..255) or lower-case hex without leading zeros.
char* put_decimal(char* out, unsigned value) {
    // Up to three digits, enough for one byte.
    if (value >= 100) *out++ = static_cast<char>('0' + value / 100);
    if (value >= 10) *out++ = static_cast<char>('0' + value / 10 % 10);
    *out++ = static_cast<char>('0' + value % 10);
    return out;
}

// Starts at the highest nonzero nibble of a 16-bit group; zero still writes one "0" at shift 0.
char* put_hex(char* out, unsigned value) {
    static const char DIGITS[] = "0123456789abcdef";
    int shift = 12;
    while (shift > 0 && (value >> shift) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) *out++ = DIGITS[(value >> shift) & 15];
    return out;
}

}  // namespace

int format_ip_address(const IpAddress* address, char* text, size_t size) {
    const uint8_t* b = address->bytes;
    char local[ADDRESS_TEXT_SIZE];
    char* out = local;
    // IPv4-mapped addresses are written as a dotted quad.
    if (is_ipv4_address(address)) {
        for (int i = 12; i < 16; ++i) {
            if (i > 12) *out++ = '.';
            out = put_decimal(out, b[i]);
        }
    } else {
        unsigned groups[8];
        for (int g = 0; g < 8; ++g) groups[g] = static_cast<unsigned>(b[g * 2] << 8 | b[g * 2 + 1]);
        // The longest run of two or more zero groups, the first of equal ones.
        int best = -1, best_length = 1;
        // best_length starts at 1 so a single zero group is never shortened, and the strict >
        // keeps the first of two equal runs. Example: 2001:db8:0:0:1:0:0:1 becomes
        // 2001:db8::1:0:0:1.
        for (int g = 0; g < 8;) {
            if (groups[g] != 0) {
                ++g;
                continue;
            }
            int run = g;
            while (run < 8 && groups[run] == 0) ++run;
            if (run - g > best_length) {
                best = g;
                best_length = run - g;
            }
            g = run;
        }
        for (int g = 0; g < 8; ++g) {
            if (g == best) {
                *out++ = ':';
                *out++ = ':';
                // Skips the rest of the run; for an all-zero address best is 0, the text is "::"
                // and the loop ends.
                g += best_length - 1;
                continue;
            }
            // No colon before the first group or before the group right after "::", which already
            // supplied one.
            if (g > 0 && g != best + best_length) *out++ = ':';
            out = put_hex(out, groups[g]);
        }
    }
    size_t length = static_cast<size_t>(out - local);  // at most 39
    // A zero size writes nothing; otherwise the text is cut to size - 1 bytes and the returned
    // length is what was written.
    if (size == 0) return 0;
    if (length >= size) length = size - 1;
    memcpy(text, local, length);
    text[length] = 0;
    return static_cast<int>(length);
}

int parse_address_range(const char* text, size_t length, AddressRange* range) {
    const char* slash = static_cast<const char*>(memchr(text, '/', length));
    size_t address_length = slash ? static_cast<size_t>(slash - text) : length;
    IpAddress address;
    if (!parse_ip_address(text, address_length, &address)) return RANGE_MALFORMED;
    int ipv4 = is_ipv4_address(&address) && !memchr(text, ':', address_length);
    int bits = 128;
    if (slash) {
        const char* digits = slash + 1;
        size_t count = length - address_length - 1;
        // A slash with nothing after it, a non-digit or a leading zero is malformed; more than
        // three digits or a prefix above 32 or 128 is out of range.
        if (count == 0) return RANGE_MALFORMED;
        for (size_t i = 0; i < count; ++i) {
            if (!is_digit(digits[i])) return RANGE_MALFORMED;
        }
        if (count > 1 && digits[0] == '0') return RANGE_MALFORMED;
        if (count > 3) return RANGE_PREFIX_OUT;
        int value = 0;
        for (size_t i = 0; i < count; ++i) value = value * 10 + (digits[i] - '0');
        if (value > (ipv4 ? 32 : 128)) return RANGE_PREFIX_OUT;
        bits = ipv4 ? 96 + value : value;
    }
    uint64_t high, low;
    address_halves(&address, &high, &low);
    prefix_masks(bits, &range->high_mask, &range->low_mask);
    if ((high & ~range->high_mask) || (low & ~range->low_mask)) return RANGE_HOST_BITS;
    range->high = high;
    range->low = low;
    range->prefix_bits = bits;
    return RANGE_OK;
}

// Tests ranges in order and stops at the first whose masked halves equal the address's; an empty
// list matches nothing.
int address_list_has(const AddressList* list, const IpAddress* address) {
    uint64_t high, low;
    address_halves(address, &high, &low);
    for (int32_t i = 0; i < list->count; ++i) {
        const AddressRange& range = list->range[i];
        if ((high & range.high_mask) == range.high && (low & range.low_mask) == range.low) return 1;
    }
    return 0;
}

void parse_address_list(const char* value, AddressList* list, RangeReject reject, void* context) {
    // The list is emptied first; an all-blank value leaves it empty without calling reject.
    list->count = 0;
    const char* entry = value;
    const char* value_end = value + strlen(value);
    {
        const char* begin = value;
        const char* end = value_end;
        trim_blanks(&begin, &end);
        if (begin == end) return;
    }
    // The <= lets the empty entry after a trailing comma be visited and reported as RANGE_EMPTY;
    // after the last entry, entry becomes value_end + 1 and the loop ends.
    while (entry <= value_end) {
        const char* end = static_cast<const char*>(memchr(entry, ',', static_cast<size_t>(value_end - entry)));
        if (!end) end = value_end;
        const char* begin = entry;
        const char* trimmed_end = end;
        trim_blanks(&begin, &trimmed_end);
        size_t length = static_cast<size_t>(trimmed_end - begin);
        int reason = RANGE_EMPTY;
        AddressRange range;
        if (length > 0) reason = parse_address_range(begin, length, &range);
        // Past ADDRESS_LIST_MAX a valid entry is dropped and reported as RANGE_LIST_FULL; later
        // entries are still parsed and reported. reject may be null.
        if (reason == RANGE_OK && list->count >= ADDRESS_LIST_MAX) reason = RANGE_LIST_FULL;
        if (reason == RANGE_OK) {
            list->range[list->count++] = range;
        } else if (reject) {
            reject(context, begin, length, reason);
        }
        entry = end + 1;
    }
}

int client_key_text(const IpAddress* address, int32_t ipv6_prefix, char* text, size_t size) {
    // IPv4 addresses and prefixes outside 1..127 key by the full address text.
    if (is_ipv4_address(address) || ipv6_prefix <= 0 || ipv6_prefix >= 128) {
        return format_ip_address(address, text, size);
    }
    uint64_t high, low, high_mask, low_mask;
    address_halves(address, &high, &low);
    // Other IPv6 addresses are masked to the prefix and suffixed with it: 2001:db8:1:2:3:4:5:6
    // with 64 gives "2001:db8:1:2::/64", so all addresses of one /64 share a key.
    prefix_masks(ipv6_prefix, &high_mask, &low_mask);
    IpAddress masked;
    halves_to_address(high & high_mask, low & low_mask, &masked);
    int length = format_ip_address(&masked, text, size);
    int written = snprintf(text + length, size - static_cast<size_t>(length), "/%d", ipv6_prefix);
    // When the suffix does not fit, the length returned covers the address text alone.
    if (written < 0 || static_cast<size_t>(written) >= size - static_cast<size_t>(length)) return length;
    return length + written;
}

// Reads entries from the right: client starts as peer, each parsed entry replaces it, and the walk
// goes on leftwards only while the entry is in trusted.
int walk_forwarding_chain(const char* chain, size_t length, int form, const AddressList* trusted,
                          const IpAddress* peer, IpAddress* client) {
    *client = *peer;
    // An empty chain leaves client as peer and returns 0.
    if (length == 0) return 0;
    const char* end = chain + length;
    for (;;) {
        // The entry between the last comma before `end` and `end`.
        const char* begin = end;
        while (begin > chain && begin[-1] != ',') --begin;
        IpAddress node;
        // The parsers trim each entry, so blanks after a comma are harmless; an empty entry, as in
        // "a,,b", is malformed.
        int good = form == CHAIN_FORWARDED ? parse_forwarded_element(begin, end, &node)
                                           : parse_node(begin, end, &node);
        // A malformed entry ends the walk; it lies left of the client.
        if (!good) return 1;
        *client = node;
        if (!address_list_has(trusted, &node)) return begin > chain;
        // Every entry was trusted: client is the leftmost one.
        if (begin == chain) return 0;
        end = begin - 1;  // before the comma
    }
}
