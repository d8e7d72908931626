// The PROXY protocol header as quillhost reads it: both versions, the client
// they name, and what is refused (with the reason on each row).
#include <gtest/gtest.h>

#include <string>

#include "host/proxy_protocol.h"

namespace {

// Builds a version 2 header in four parts. It starts with the fixed twelve-byte signature, then a
// byte with 2 in the high nibble and the command in the low one (the rows use 0 for LOCAL and 1
// for a proxied connection). The family byte and the block length as two big-endian bytes come
// next, then the block. A header is therefore 16 bytes plus its block, and the expected lengths
// below rely on that.
std::string v2(unsigned char command, unsigned char family, const std::string& block) {
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    header += static_cast<char>(0x20 | command);
    header += static_cast<char>(family);
    header += static_cast<char>(block.size() >> 8);
    header += static_cast<char>(block.size() & 0xFF);
    return header + block;
}

const std::string V4_BLOCK("\xC0\x00\x02\x07" "\x0A\x00\x00\x01" "\xD4\x31" "\x00\x50", 12);  // 192.0.2.7:54321
// An address block holds the source and destination addresses, then the source and destination
// ports: 12 bytes for IPv4 and 36 for IPv6.
const std::string V6_BLOCK = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x05" +
                             std::string(16, '\x01') + std::string("\x01\xBB\x00\x50", 4);  // [2001:db8::5]:443

// length counts only the header bytes, never what follows them. The first v1 line gives 40 without
// its trailing "GET /", and the IPv4 v2 header gives 16 + 12 = 28 without the TLS bytes after it.
// A TLV after the addresses lies inside the block and raises 28 to 32. Rows marked local expect
// empty address and port.
TEST(ProxyHeader, TakesTheClientItNames) {
    const struct {
        std::string bytes;
        size_t length;
        bool local;
        const char* address;
        const char* port;
    } cases[] = {
        {"PROXY TCP4 192.0.2.7 10.0.0.1 54321 80\r\nGET /", 40, false, "192.0.2.7", "54321"},
        {"PROXY TCP6 2001:db8::5 ::1 443 80\r\n", 35, false, "2001:db8::5", "443"},
        {"PROXY UNKNOWN\r\n", 15, true, "", ""},
        {"PROXY UNKNOWN ffff::1 ::1 1 2\r\n\x16\x03", 31, true, "", ""},
        {v2(1, 0x11, V4_BLOCK) + "\x16\x03\x01", 28, false, "192.0.2.7", "54321"},
        {v2(1, 0x21, V6_BLOCK), 52, false, "2001:db8::5", "443"},
        {v2(1, 0x11, V4_BLOCK + std::string("\x04\x00\x01\x00", 4)), 32, false, "192.0.2.7", "54321"},  // a TLV
        {v2(0, 0x00, ""), 16, true, "", ""},          // LOCAL: a health check
        {v2(0, 0x11, V4_BLOCK), 28, true, "", ""},    // LOCAL with addresses: still the balancer's own
        {v2(1, 0x00, ""), 16, true, "", ""},          // UNSPEC
    };
    for (const auto& c : cases) {
        ProxyHeader header;
        ASSERT_EQ(parse_proxy_header(c.bytes, header), ProxyParse::done) << c.bytes;
        EXPECT_EQ(header.length, c.length) << c.bytes;
        EXPECT_EQ(header.local, c.local) << c.bytes;
        EXPECT_EQ(header.address, c.address) << c.bytes;
        EXPECT_EQ(header.port, c.port) << c.bytes;
    }
}

// Every proper prefix, the empty one included, must ask for more bytes instead of being refused. A
// header split over several reads is then taken once it is whole.
TEST(ProxyHeader, WaitsForTheRestOfAHeaderCutAnywhere) {
    for (const std::string& whole : {std::string("PROXY TCP4 192.0.2.7 10.0.0.1 54321 80\r\n"), v2(1, 0x11, V4_BLOCK)}) {
        for (size_t cut = 0; cut < whole.size(); ++cut) {
            ProxyHeader header;
            EXPECT_EQ(parse_proxy_header(whole.substr(0, cut), header), ProxyParse::incomplete) << cut;
        }
    }
}

// An HTTP request and a TLS hello are refused at once instead of being waited on. The "PROXY "
// row, 120 bytes with no line end, is refused and not left incomplete, so a v1 line has a cap past
// which waiting stops.
TEST(ProxyHeader, RefusesWhatIsNotAWholeSoundHeader) {
    const struct {
        std::string bytes;
        const char* why;
    } cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", "a request with no header"},
        {"\x16\x03\x01\x02\x00", "a TLS hello with no header"},
        {"PROXY TCP4 192.0.2.7 10.0.0.1 54321\r\n", "a port missing"},
        {"PROXY TCP4 192.0.2.7 10.0.0.1 54321 80 9\r\n", "a word too many"},
        {"PROXY TCP4 192.0.2.7  10.0.0.1 54321 80\r\n", "two blanks"},
        {"PROXY TCP4 2001:db8::5 10.0.0.1 54321 80\r\n", "an IPv6 client under TCP4"},
        {"PROXY TCP6 192.0.2.7 ::1 54321 80\r\n", "an IPv4 client under TCP6"},
        {"PROXY TCP4 192.0.2.7 10.0.0.1 65536 80\r\n", "a port over 65535"},
        {"PROXY TCP4 192.0.2.7 10.0.0.1 054321 80\r\n", "a port with a leading zero"},
        {"PROXY TCP4 192.0.2.07 10.0.0.1 54321 80\r\n", "an address part with a leading zero"},
        {"PROXY UDP4 192.0.2.7 10.0.0.1 54321 80\r\n", "not TCP"},
        {"PROXY TCP4 192.0.2.7 10.0.0.1 54321 80\n", "LF without CR"},
        {"PROXY TCP4 " + std::string(100, '1') + "\r\n", "longer than 107 bytes"},
        {"PROXY " + std::string(120, 'x'), "no line end within 107 bytes"},
        {"proxy TCP4 192.0.2.7 10.0.0.1 54321 80\r\n", "lower case"},
        {v2(1, 0x11, V4_BLOCK.substr(0, 11)), "an IPv4 block cut short"},
        {v2(1, 0x21, V4_BLOCK), "an IPv6 block cut short"},
        {v2(1, 0x12, V4_BLOCK), "UDP"},
        {v2(1, 0x31, std::string(216, 'a')), "a local socket"},
        {v2(2, 0x11, V4_BLOCK), "an unknown command"},
        {std::string("\r\n\r\n\0\r\nQUIT\n\x11\x11\x00\x0c", 16) + V4_BLOCK, "version 1 in the v2 form"},
        {v2(1, 0x11, std::string(PROXY_V2_LIMIT, 'a')), "longer than quillhost takes"},
        {std::string("\r\n\r\n\0\r\nQUIX\n", 12), "a signature that differs"},
    };
    for (const auto& c : cases) {
        ProxyHeader header;
        EXPECT_EQ(parse_proxy_header(c.bytes, header), ProxyParse::invalid) << c.why;
    }
}

}  // namespace
