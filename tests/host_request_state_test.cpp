// What the modules read of a request through GetServerVariable, and which of
// its fields travel on to an upstream.
#include "module_host/request_state.h"
#include "host/upstream.h"

#include <gtest/gtest.h>

namespace {

// server_variable answers from the connection (client address and port, then local address and
// port) and from the parsed request. It returns nullopt for an unknown name or an absent field.
// URL and PATH_INFO are the target up to '?', and QUERY_STRING is the rest, still escaped.
// CONTENT_LENGTH is counted from the body, "12345" giving "5", since no Content-Length field is
// set. SERVER_NAME is the Host field without its port.
TEST(ServerVariable, NamesTheModulesRead) {
    ConnectionInfo connection{"10.1.2.3", "40000", "127.0.0.1", "8080"};
    RequestState request;
    request.method = "POST";
    request.target = "/dir/page.htm?a=1&b=%27";
    request.version = "HTTP/1.0";
    request.headers = {{"Host", "site.example:8080"}, {"X-Forwarded-For", "1.1.1.1"},
                       {"x-forwarded-for", "2.2.2.2"}, {"Content-Type", "text/plain"}};
    request.body = "12345";
    request.physical_path = "/srv/site/dir/page.htm";
    struct Case {
        const char* name;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"URL", "/dir/page.htm"},
        {"PATH_INFO", "/dir/page.htm"},
        {"QUERY_STRING", "a=1&b=%27"},
        {"REQUEST_METHOD", "POST"},
        {"REMOTE_ADDR", "10.1.2.3"},
        {"REMOTE_PORT", "40000"},
        {"SERVER_PORT", "8080"},
        {"SERVER_NAME", "site.example"},
        {"SERVER_PROTOCOL", "HTTP/1.0"},
        {"CONTENT_LENGTH", "5"},
        {"CONTENT_TYPE", "text/plain"},
        {"PATH_TRANSLATED", "/srv/site/dir/page.htm"},
        {"HTTP_X_FORWARDED_FOR", "1.1.1.1, 2.2.2.2"},  // repeated fields joined
        {"http_host", "site.example:8080"},  // names ignore case
        {"HTTP_VIA", std::nullopt},  // an absent field is missing, not empty
        {"NO_SUCH_VARIABLE", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(server_variable(connection, request, c.name), c.value) << c.name;
}

// The fifth ConnectionInfo field marks a secure connection. HTTPS then reads "on" instead of "off"
// and SERVER_PORT_SECURE "1" instead of "0", while SERVER_PORT stays the local port either way.
TEST(ServerVariable, SecureConnectionsSayHttpsOn) {
    RequestState request;
    request.target = "/";
    struct Case {
        bool secure;
        const char* https;
        const char* port_secure;
    };
    for (const Case& c : {Case{false, "off", "0"}, Case{true, "on", "1"}}) {
        ConnectionInfo connection{"10.1.2.3", "40000", "127.0.0.1", "8443", c.secure};
        EXPECT_EQ(server_variable(connection, request, "HTTPS"), c.https);
        EXPECT_EQ(server_variable(connection, request, "SERVER_PORT_SECURE"), c.port_secure);
        EXPECT_EQ(server_variable(connection, request, "SERVER_PORT"), "8443");
    }
}

// Without a Host field SERVER_NAME falls back to the local address. With a bracketed IPv6 Host
// only the port after the closing bracket is cut, so "[::1]:8080" gives "[::1]".
TEST(ServerVariable, ServerNameWithoutHostField) {
    ConnectionInfo connection{"10.1.2.3", "40000", "127.0.0.1", "8080"};
    RequestState request;
    request.target = "/";
    EXPECT_EQ(server_variable(connection, request, "SERVER_NAME"), "127.0.0.1");
    request.headers = {{"Host", "[::1]:8080"}};
    EXPECT_EQ(server_variable(connection, request, "SERVER_NAME"), "[::1]");
}

// The size counts the closing NUL. "abcd" needs 5 bytes, so a 4-byte buffer fails and size is set
// to 5; "abc" fits, and size becomes 4.
TEST(ServerVariable, CopyToCallerReportsTheSizeNeeded) {
    char buffer[4];
    unsigned size = sizeof buffer;
    EXPECT_FALSE(copy_to_caller("abcd", buffer, &size));
    EXPECT_EQ(size, 5u);
    size = sizeof buffer;
    EXPECT_TRUE(copy_to_caller("abc", buffer, &size));
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(size, 4u);
}

// forwarded_fields keeps the surviving fields in their order. It drops Host, the framing fields,
// Expect and the hop-by-hop ones, plus every field the Connection value names. Those names are
// trimmed of blanks and matched whole, without regard to case, so "X-Secret " removes both
// X-Secret and x-secret but not X-Secretive.
TEST(ForwardedFields, HopFieldsAndThoseConnectionNamesStayBehind) {
    HeaderList fields = {{"Host", "x"},
                         {"Connection", "X-Secret , keep-alive"},
                         {"X-Secret", "1"},
                         {"x-secret", "2"},
                         {"Keep-Alive", "300"},
                         {"Transfer-Encoding", "chunked"},
                         {"Content-Length", "3"},
                         {"TE", "trailers"},
                         {"Upgrade", "h2c"},
                         {"Expect", "100-continue"},
                         {"Referer", "http://x/"},
                         {"X-Secretive", "kept: only whole names match"},
                         {"Cookie", "a=b"}};
    HeaderList expected = {{"Referer", "http://x/"},
                           {"X-Secretive", "kept: only whole names match"},
                           {"Cookie", "a=b"}};
    EXPECT_EQ(forwarded_fields(fields), expected);
}

}  // namespace
