// Where a plain address that only redirects sends its clients, and what it
// refuses to build a Location from.
#include "host/https_redirect.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(HttpsLocation, HostFieldPortAndTarget) {
    struct Case {
        std::optional<std::string_view> host;
        const char* local;
        const char* port;
        const char* target;
        std::optional<std::string> location;
    };
    const Case cases[] = {
        {"www.example.com", "10.0.0.1", "443", "/a?b=1", "https://www.example.com/a?b=1"},
        {"www.example.com:8080", "10.0.0.1", "8443", "/", "https://www.example.com:8443/"},
        {"[2001:db8::1]:80", "10.0.0.1", "443", "/x", "https://[2001:db8::1]/x"},
        {std::nullopt, "10.0.0.1", "443", "/", "https://10.0.0.1/"},  // HTTP/1.0 without Host
        {std::nullopt, "::1", "8443", "/", "https://[::1]:8443/"},
        {"site", "10.0.0.1", "443", "//other.example/", "https://site//other.example/"},
        // Nothing odd goes into the Location.
        {"evil.example/x", "10.0.0.1", "443", "/", std::nullopt},
        {"a@b", "10.0.0.1", "443", "/", std::nullopt},
        {"", "10.0.0.1", "443", "/", std::nullopt},
        {"host:8o", "10.0.0.1", "443", "/", std::nullopt},
        {"[::1", "10.0.0.1", "443", "/", std::nullopt},
        {"[::1]x", "10.0.0.1", "443", "/", std::nullopt},
        {"[g::1]", "10.0.0.1", "443", "/", std::nullopt},
        {"site", "10.0.0.1", "443", "*", std::nullopt},
        {"site", "10.0.0.1", "443", "http://site/", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(https_location(c.host, c.local, c.port, c.target), c.location)
            << (c.host ? std::string(*c.host) : "(none)") << " " << c.target;
}

// The third argument adds a Connection: close line. GET gets 301, while POST gets 308, under which
// a client repeats the same method and body at the new address. Both answers carry an empty body.
TEST(HttpsLocation, MethodsKeepTheirBodyWith308) {
    EXPECT_EQ(https_redirect_response("GET", "https://h/", false),
              "HTTP/1.1 301 Moved Permanently\r\nLocation: https://h/\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(https_redirect_response("POST", "https://h/", true),
              "HTTP/1.1 308 Permanent Redirect\r\nLocation: https://h/\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
}

}  // namespace
