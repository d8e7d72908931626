/*
 * Parses PROXY protocol v1 and v2 headers and takes one off a freshly accepted connection.
 * read_proxy_header checks the peer against the trusted list, then gives the socket to a
 * HeaderRead. HeaderRead peeks at the waiting bytes, runs parse_proxy_header and, once a header is
 * whole, consumes exactly its length before calling done. parse_proxy_header chooses v1 or v2 from
 * the first byte and keeps "more needed" apart from "wrong" so the reader knows whether to wait.
 * HeaderRead stays alive through the shared_ptr copies its pending waits and timers hold, and its
 * finished flag lets only the first outcome reach done.
 */
#include "host/proxy_protocol.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>

#include "filter/filter_config.h"
#include "host/filter_settings.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// sizeof counts the terminating NUL, so the prefix proper is sizeof - 1 = 6 bytes.
constexpr char V1_PREFIX[] = "PROXY ";
// Compared byte for byte against the start of a v2 header in parse_proxy_header.
constexpr unsigned char V2_SIGNATURE[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// The twelve signature bytes, then version/command, family/transport and a two-byte big-endian
// length.
constexpr size_t V2_HEAD = 16;

// How often a header that came in part is looked at again.
constexpr auto PROXY_RETRY = std::chrono::milliseconds(10);

// Accepts 1 to 5 decimal digits with no leading zero, up to 65535. For example, "0" and "443"
// pass, "080" fails and "65536" fails. The text itself is stored unchanged.
bool parse_port(std::string_view text, std::string& port) {
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return false;
    port = std::string(text);
    return true;
}

// The address in its text form, checked to be of `family` (4 or 6).
bool address_text(const IpAddress& address, int family, std::string& text) {
    // Rejects an address of the other family, such as an IPv6 address on a TCP4 line.
    if ((family == 4) != (is_ipv4_address(&address) != 0)) return false;
    char buffer[ADDRESS_TEXT_SIZE];
    // The address is reformatted rather than copied, so header.address is always in
    // format_ip_address's form.
    text.assign(buffer, static_cast<size_t>(format_ip_address(&address, buffer, sizeof buffer)));
    return true;
}

// "PROXY TCP4 SRC DST SPORT DPORT\r\n", "PROXY TCP6 ...", "PROXY UNKNOWN...\r\n".
ProxyParse parse_v1(std::string_view bytes, ProxyHeader& header) {
    const size_t end = bytes.find("\r\n");
    if (end == std::string_view::npos) {
        // With no CR LF yet, 107 or more bytes can never become a valid line. A lone LF is wrong
        // at once.
        if (bytes.size() >= PROXY_V1_LIMIT) return ProxyParse::invalid;
        return bytes.find('\n') == std::string_view::npos ? ProxyParse::incomplete : ProxyParse::invalid;
    }
    if (end + 2 > PROXY_V1_LIMIT) return ProxyParse::invalid;
    std::string_view line = bytes.substr(sizeof V1_PREFIX - 1, end - (sizeof V1_PREFIX - 1));
    header.length = end + 2;
    // Anything after UNKNOWN up to the CR LF is skipped without checks.
    if (line.substr(0, 7) == "UNKNOWN") {
        header.local = true;
        return ProxyParse::done;
    }
    std::string_view words[5];
    for (int i = 0; i < 5; ++i) {
        const size_t space = line.find(' ');
        // Exactly five words separated by single spaces are required. A double space gives an
        // empty word, and a sixth word leaves a space in the last one; both are invalid.
        if ((space == std::string_view::npos) != (i == 4)) return ProxyParse::invalid;
        words[i] = line.substr(0, space);
        if (words[i].empty()) return ProxyParse::invalid;
        line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    int family = words[0] == "TCP4" ? 4 : words[0] == "TCP6" ? 6 : 0;
    IpAddress source{}, destination{};
    std::string ignored;
    // The destination address and port are checked for form but thrown away; only the source
    // reaches the header.
    if (family == 0 || !parse_ip_address(words[1].data(), words[1].size(), &source) ||
        !parse_ip_address(words[2].data(), words[2].size(), &destination) ||
        !address_text(source, family, header.address) || !address_text(destination, family, ignored) ||
        !parse_port(words[3], header.port) || !parse_port(words[4], ignored))
        return ProxyParse::invalid;
    header.local = false;
    return ProxyParse::done;
}

ProxyParse parse_v2(std::string_view bytes, ProxyHeader& header) {
    if (bytes.size() < V2_HEAD) return ProxyParse::incomplete;
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned version = byte(12) >> 4, command = byte(12) & 0x0F;
    const unsigned family = byte(13) >> 4, transport = byte(13) & 0x0F;
    const size_t length = (static_cast<size_t>(byte(14)) << 8) | byte(15);
    // The length limit is checked before waiting for the bytes, so an oversize header fails at
    // once. For example, length 2033 gives 2049, which is over 2048.
    if (version != 2 || command > 1 || V2_HEAD + length > PROXY_V2_LIMIT) return ProxyParse::invalid;
    if (bytes.size() < V2_HEAD + length) return ProxyParse::incomplete;
    // The length covers any TLVs after the addresses, so they are consumed with the header and
    // ignored.
    header.length = V2_HEAD + length;
    // LOCAL: the balancer speaks for itself (a health check).
    if (command == 0) {
        header.local = true;
        return ProxyParse::done;
    }
    const unsigned char* block = reinterpret_cast<const unsigned char*>(bytes.data()) + V2_HEAD;
    IpAddress source{};
    unsigned port = 0;
    if (family == 1 && transport == 1) {  // TCP over IPv4
        if (length < 12) return ProxyParse::invalid;
        // The IPv4 source is stored in the IPv4-mapped IPv6 form. Its 12-byte block holds two
        // addresses and then two ports, so the source port is at offset 8.
        source.bytes[10] = source.bytes[11] = 0xFF;
        std::memcpy(source.bytes + 12, block, 4);
        port = (static_cast<unsigned>(block[8]) << 8) | block[9];
    } else if (family == 2 && transport == 1) {  // TCP over IPv6
        // The IPv6 block holds two 16-byte addresses and then two ports, so the source port is at
        // offset 32.
        if (length < 36) return ProxyParse::invalid;
        std::memcpy(source.bytes, block, 16);
        port = (static_cast<unsigned>(block[32]) << 8) | block[33];
    } else if (family == 0 && transport == 0) {  // UNSPEC: no address to take
        header.local = true;
        return ProxyParse::done;
    } else {
        return ProxyParse::invalid;  // UDP or a local socket: not a TCP client
    }
    char text[ADDRESS_TEXT_SIZE];
    header.address.assign(text, static_cast<size_t>(format_ip_address(&source, text, sizeof text)));
    header.port = std::to_string(port);
    header.local = false;
    return ProxyParse::done;
}

// One connection's header on its way. `limit` ends the wait for it; the
// object lives while a wait or a timer holds it.
struct HeaderRead : std::enable_shared_from_this<HeaderRead> {
    tcp::socket socket;
    asio::steady_timer retry;
    asio::steady_timer limit;
    Clock::time_point deadline;
    ProxyDone done;
    // Set by the first finish, and checked by every handler so a late wake-up does nothing.
    bool finished = false;
    // Set only by the limit timer, so handlers woken by its cancellations report timed_out rather
    // than bad_header.
    bool expired = false;

    HeaderRead(tcp::socket s, ProxyDone d)
        : socket(std::move(s)), retry(socket.get_executor()), limit(socket.get_executor()), done(std::move(d)) {}

    void start() {
        deadline = Clock::now() + std::chrono::seconds(PROXY_HEADER_SECONDS);
        limit.expires_at(deadline);
        // On expiry this cancels the pending socket wait and retry timer, whose handlers then
        // finish with timed_out. The ec test ignores the cancellation finish makes.
        limit.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->finished) return;
            self->expired = true;
            boost::system::error_code ignored;
            self->socket.cancel(ignored);
            self->retry.cancel();
        });
        look();
    }

    // The handler is moved out first, so done runs once with the socket moved into it. The socket
    // is closed for every outcome except taken.
    void finish(ProxyOutcome outcome, const ProxyHeader& header = ProxyHeader()) {
        if (finished) return;
        finished = true;
        limit.cancel();
        retry.cancel();
        boost::system::error_code ignored;
        if (outcome != ProxyOutcome::taken) socket.close(ignored);
        ProxyDone call = std::move(done);
        call(std::move(socket), outcome, header);
    }

    void wait() {
        // Waits for readability without reading, so the bytes stay in place for look to peek at.
        socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
            if (self->finished) return;
            if (self->expired) return self->finish(ProxyOutcome::timed_out);
            if (ec) return self->finish(ProxyOutcome::bad_header);
            self->look();
        });
    }

    // The header is looked at where it lies (MSG_PEEK) and taken off the
    // stream only when whole, so that nothing after it is lost, TLS records
    // included.
    void look() {
        // PROXY_V1_LIMIT is smaller than this buffer, so one peek covers the longest header of
        // either version.
        char bytes[PROXY_V2_LIMIT];
        const ssize_t n = ::recv(socket.native_handle(), bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
        // A return of 0 means the peer closed before a whole header arrived.
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return wait();
            return finish(ProxyOutcome::bad_header);
        }
        ProxyHeader header;
        const ProxyParse parsed = parse_proxy_header(std::string_view(bytes, static_cast<size_t>(n)), header);
        if (parsed == ProxyParse::invalid) return finish(ProxyOutcome::bad_header);
        if (parsed == ProxyParse::done) {
            // The bytes just peeked are still queued, so anything short of header.length is an
            // error and not a wait.
            const ssize_t taken = ::recv(socket.native_handle(), bytes, header.length, MSG_DONTWAIT);
            if (taken != static_cast<ssize_t>(header.length)) return finish(ProxyOutcome::bad_header);
            return finish(ProxyOutcome::taken, header);
        }
        // Part of a header: the socket stays readable, so look again a little later.
        if (expired || Clock::now() >= deadline) return finish(ProxyOutcome::timed_out);
        retry.expires_after(PROXY_RETRY);
        retry.async_wait([self = shared_from_this()](boost::system::error_code) {
            if (self->finished) return;
            if (self->expired) return self->finish(ProxyOutcome::timed_out);
            self->look();
        });
    }
};

}  // namespace

// Only bytes present are compared to the prefix or signature. For example, "PRO" is incomplete and
// "PRX" is invalid. Empty input is incomplete.
ProxyParse parse_proxy_header(std::string_view bytes, ProxyHeader& header) {
    if (bytes.empty()) return ProxyParse::incomplete;
    if (bytes[0] == 'P') {
        const size_t known = std::min(bytes.size(), sizeof V1_PREFIX - 1);
        if (bytes.substr(0, known) != std::string_view(V1_PREFIX, known)) return ProxyParse::invalid;
        return known < sizeof V1_PREFIX - 1 ? ProxyParse::incomplete : parse_v1(bytes, header);
    }
    const size_t known = std::min(bytes.size(), sizeof V2_SIGNATURE);
    if (std::memcmp(bytes.data(), V2_SIGNATURE, known) != 0) return ProxyParse::invalid;
    return parse_v2(bytes, header);
}

bool read_trusted_proxies(const std::string& modules_dir, AddressList& list) {
    const std::unique_ptr<FilterConfig> config = read_filter_settings(modules_dir);
    if (!config) return false;
    // The list is copied, so the caller's copy does not depend on the config object freed on
    // return.
    list = config->trusted_proxy_list;
    return true;
}

void read_proxy_header(tcp::socket socket, const AddressList& trusted, ProxyDone done) {
    boost::system::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    IpAddress address{};
    const std::string text = ec ? std::string() : peer.address().to_string();
    // The peer address goes through text to become an IpAddress for address_list_has. An unknown
    // peer gets done called right away, before any read.
    if (ec || !parse_ip_address(text.data(), text.size(), &address) || !address_list_has(&trusted, &address)) {
        socket.close(ec);
        done(std::move(socket), ProxyOutcome::untrusted_peer, ProxyHeader());
        return;
    }
    // The returned pointer is dropped at once; the handlers' captured copies keep the object alive
    // until finish.
    std::make_shared<HeaderRead>(std::move(socket), std::move(done))->start();
}
