/*
 * Builds a permanent redirect to HTTPS for a plain request. The host comes from the Host field,
 * checked by host_part, or else from the local address. The port is added unless it is 443, and
 * the target follows. Methods other than GET and HEAD get 308 instead of 301, so they keep their
 * method and body.
 */
#include "host/https_redirect.h"

namespace {

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

// "name", "name:port", "[v6]" or "[v6]:port" to the host part; nullopt for
// anything else.
std::optional<std::string> host_part(std::string_view field) {
    std::string_view host = field;
    std::string_view port;
    if (!field.empty() && field[0] == '[') {
        size_t close = field.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = field.substr(0, close + 1);
        std::string_view rest = field.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::nullopt;
            port = rest.substr(1);
        }
        // host keeps its brackets, and only what lies between them is checked; "[]" is refused by
        // the size test below.
        for (char c : host.substr(1, host.size() - 2))
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
                  c == '.'))
                return std::nullopt;
        if (host.size() < 3) return std::nullopt;
    } else {
        // The first colon splits off the port: an unbracketed "a:b:c" leaves port "b:c", whose
        // letter fails the digit check.
        size_t colon = field.find(':');
        if (colon != std::string_view::npos) {
            host = field.substr(0, colon);
            port = field.substr(colon + 1);
        }
        if (host.empty()) return std::nullopt;
        for (char c : host)
            if (!host_char(c)) return std::nullopt;
    }
    // An empty port, as in "name:", passes and is dropped, since only the host is returned.
    for (char c : port)
        if (c < '0' || c > '9') return std::nullopt;
    return std::string(host);
}

}  // namespace

std::optional<std::string> https_location(std::optional<std::string_view> host_field,
                                          std::string_view local_addr, std::string_view https_port,
                                          std::string_view target) {
    std::optional<std::string> host;
    if (host_field) {
        host = host_part(*host_field);
    } else if (local_addr.find(':') != std::string_view::npos) {
        host.emplace("[");
        host->append(local_addr);
        host->push_back(']');
    } else {
        host = std::string(local_addr);
    }
    // A target not starting with '/', such as "*" or an absolute URL, gets no redirect.
    if (!host || target.empty() || target[0] != '/') return std::nullopt;
    // The target follows the host, so even "//other.example/" stays a path here.
    std::string location = "https://";
    location += *host;
    if (https_port != "443") {
        location += ':';
        location += https_port;
    }
    location += target;
    return location;
}

unsigned https_redirect_status(std::string_view method) {
    return method == "GET" || method == "HEAD" ? 301 : 308;
}

std::string https_redirect_response(std::string_view method, const std::string& location, bool close) {
    std::string response = https_redirect_status(method) == 301 ? "HTTP/1.1 301 Moved Permanently\r\n"
                                                                : "HTTP/1.1 308 Permanent Redirect\r\n";
    response += "Location: " + location + "\r\nContent-Length: 0\r\n";
    if (close) response += "Connection: close\r\n";
    response += "\r\n";
    return response;
}
