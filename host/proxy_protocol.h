// The PROXY protocol (versions 1 and 2) on a --listen address given
// --proxy-protocol: a balancer in TCP mode sends, before anything else on
// the connection, a header naming the client it accepted the connection
// from, and the modules see that client as REMOTE_ADDR and REMOTE_PORT.
//
// Only peers in the filter's $trusted_proxy_list (read from the modules
// folder's system.ini with the filter's own reader) may send the header: a
// connection from any other peer on such an address is closed at once, and
// so is one whose header is missing, malformed or not whole within
// PROXY_HEADER_SECONDS. A header that names no client (v1 "UNKNOWN", v2
// LOCAL, as balancers send for their health checks) leaves the balancer as
// the connection's peer.
#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/ip_address.h"

constexpr int PROXY_HEADER_SECONDS = 5;
// The longest v1 header, its CR LF included.
constexpr size_t PROXY_V1_LIMIT = 107;
// The longest v2 header taken, TLVs included (16-byte head and 2032 more).
constexpr size_t PROXY_V2_LIMIT = 2048;

enum class ProxyParse { incomplete, invalid, done };

struct ProxyHeader {
    size_t length = 0;    // bytes of the header, to be taken off the stream
    bool local = false;   // names no client: the peer stays the connection's
    std::string address;  // the client, as text (IPv4 dotted, IPv6 RFC 5952)
    std::string port;
};

// Reads a header from the first bytes of a connection. `incomplete`: more
// bytes are needed (none of what is there is wrong yet).
ProxyParse parse_proxy_header(std::string_view bytes, ProxyHeader& header);

// $trusted_proxy_list of `modules_dir`/system.ini as Quillgate reads it.
// Returns false when the file cannot be read.
bool read_trusted_proxies(const std::string& modules_dir, AddressList& list);

// What became of a connection's header.
enum class ProxyOutcome { taken, untrusted_peer, bad_header, timed_out };

// Reads the header of `socket`, a connection accepted on a --proxy-protocol
// address, on the socket's executor; then calls `done` once, with the socket
// and the header when the outcome is `taken` (the socket is then positioned
// just after the header), else with a closed socket.
using ProxyDone = std::function<void(boost::asio::ip::tcp::socket, ProxyOutcome, const ProxyHeader&)>;
void read_proxy_header(boost::asio::ip::tcp::socket socket, const AddressList& trusted, ProxyDone done);
