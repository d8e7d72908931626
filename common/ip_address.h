// IPv4 and IPv6 addresses, address ranges (CIDR) and lists of ranges, and the
// walk of a forwarding chain (X-Forwarded-For, Forwarded) that finds the
// client behind trusted proxies. Parsing is strict; nothing here allocates.
//
// An IPv4 address is held as its IPv4-mapped IPv6 form (::ffff:a.b.c.d), so
// one comparison serves both families: an IPv4 range a.b.c.d/n is the IPv6
// range ::ffff:a.b.c.d/(96+n), and a client written ::ffff:10.0.0.1 is the
// client 10.0.0.1. An IPv6 range that covers ::ffff:0:0/96 (such as ::/0)
// therefore also covers every IPv4 address.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int ADDRESS_BYTES = 16;
// Room for any address or prefix key this file writes, with its zero:
// "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128" is 44 bytes.
constexpr int ADDRESS_TEXT_SIZE = 48;
constexpr int ADDRESS_LIST_MAX = 256;

struct IpAddress {
    uint8_t bytes[ADDRESS_BYTES];  // network order
};

// A range as two 64-bit halves with their masks; the bits beyond the prefix
// are zero in `high`/`low`.
struct AddressRange {
    uint64_t high, low;
    uint64_t high_mask, low_mask;
    int32_t prefix_bits;  // 0..128, in the IPv6 numbering
};

struct AddressList {
    AddressRange range[ADDRESS_LIST_MAX];
    int32_t count;
};

// Why an entry of an address list was not taken.
constexpr int RANGE_OK = 0;
constexpr int RANGE_MALFORMED = 1;     // not an address, or a bad prefix text
constexpr int RANGE_PREFIX_OUT = 2;    // prefix beyond 32 (IPv4) or 128 (IPv6)
constexpr int RANGE_HOST_BITS = 3;     // bits set beyond the prefix: 10.1.2.3/8
constexpr int RANGE_LIST_FULL = 4;     // more than ADDRESS_LIST_MAX entries
constexpr int RANGE_EMPTY = 5;         // nothing between two commas

// A short English text for a RANGE_ code, for log lines.
const char* range_error_text(int code);

// Parses exactly `length` bytes of `text` as an IPv4 dotted quad (four
// decimal parts 0..255, no sign, no leading zero: "010" is refused because
// other parsers read it as octal) or an IPv6 address (RFC 4291 text form, one
// "::" at most, an IPv4 tail allowed, no zone). Returns 1, or 0 when the text
// is anything else.
int parse_ip_address(const char* text, size_t length, IpAddress* address);

// 1 when the address is IPv4 (held IPv4-mapped), else 0.
int is_ipv4_address(const IpAddress* address);

// Writes the address into `text` (`size` bytes, at least ADDRESS_TEXT_SIZE):
// IPv4 as a dotted quad, IPv6 in the RFC 5952 form (lower case, the longest
// run of two or more zero groups as "::"). Returns the length written.
int format_ip_address(const IpAddress* address, char* text, size_t size);

// Parses "address" or "address/prefix" (prefix in decimal, at most 32 for
// IPv4 and 128 for IPv6) into `range`. Returns RANGE_OK or the reason.
int parse_address_range(const char* text, size_t length, AddressRange* range);

// 1 when `address` lies in `range`.
inline int address_in_range(const IpAddress* address, const AddressRange* range);

// 1 when `address` lies in any range of `list`; ranges are tried in order.
int address_list_has(const AddressList* list, const IpAddress* address);

// Fills `list` from a comma-separated value; blanks and tabs around each
// entry are dropped. An entry that is not taken is reported to `reject`
// (when given) with its text and reason, and the rest is still read. An
// empty value gives an empty list.
typedef void (*RangeReject)(void* context, const char* entry, size_t length, int reason);
void parse_address_list(const char* value, AddressList* list, RangeReject reject, void* context);

// The client key of an address for per-client counting: IPv4 (also when
// written IPv4-mapped) as its dotted quad; IPv6 as the text of its first
// `ipv6_prefix` bits followed by "/prefix" when 0 < ipv6_prefix < 128, else
// the whole address. Returns the length written into `text` (`size` bytes).
int client_key_text(const IpAddress* address, int32_t ipv6_prefix, char* text, size_t size);

// The two forms of a forwarding chain.
constexpr int CHAIN_X_FORWARDED_FOR = 0;  // "client, proxy1, proxy2"
constexpr int CHAIN_FORWARDED = 1;        // "for=client;proto=http, for=\"[2001:db8::1]:80\""

// Walks `chain` (`length` bytes) from its right end, skipping addresses in
// `trusted`. *client receives the first address that is not trusted; when
// the walk meets a malformed entry, or runs out of entries, it is the last
// good address walked over (`peer` when there was none). Returns 1 when the
// chain holds anything to the left of that client, else 0.
//
// An entry may carry a port ("192.0.2.1:80", "[2001:db8::1]:80"); in the
// Forwarded form the value of for= may be quoted, and an element without
// for=, or with "unknown" or an obfuscated name, is malformed.
int walk_forwarding_chain(const char* chain, size_t length, int form, const AddressList* trusted,
                          const IpAddress* peer, IpAddress* client);

inline int address_in_range(const IpAddress* address, const AddressRange* range) {
    uint64_t high = 0, low = 0;
    for (int i = 0; i < 8; ++i) high = (high << 8) | address->bytes[i];
    for (int i = 8; i < 16; ++i) low = (low << 8) | address->bytes[i];
    return (high & range->high_mask) == range->high && (low & range->low_mask) == range->low;
}
