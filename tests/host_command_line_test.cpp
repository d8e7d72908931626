// quillhost's command line: both spellings of a value, the messages for
// what is wrong, and address options that belong to the --listen before
// them.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "host/command_line.h"

namespace {

// The result of one parse: its status, what it printed to stderr and to stdout, and the options it
// filled in.
struct Parsed {
    int status;
    std::string err;
    std::string out;
    HostOptions options;
};

// argv is built the way main receives it: the program name first and a null pointer last. The
// pointers come from strings in text, which is not resized after they are taken, so they stay
// valid during the call.
Parsed parse(std::initializer_list<const char*> words) {
    std::vector<std::string> text{"quillhost"};
    for (const char* word : words) text.emplace_back(word);
    std::vector<char*> argv;
    for (std::string& word : text) argv.push_back(word.data());
    argv.push_back(nullptr);
    Parsed parsed{};
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    // The tests expect status 0 for a parse that succeeds, 1 when help or the version was printed,
    // and -1 for a refusal.
    parsed.status = parse_command_line(static_cast<int>(text.size()), argv.data(), parsed.options);
    parsed.out = testing::internal::GetCapturedStdout();
    parsed.err = testing::internal::GetCapturedStderr();
    return parsed;
}

TEST(CommandLine, ValuesTakeBothSpellings) {
    // "--opt=value" and "--opt value" are mixed here. The upstream URL is expected to be split
    // into its host and port, giving port "3000".
    Parsed parsed = parse({"--modules=/m", "--root", "/r", "--listen=127.0.0.1:80", "--timeout=7",
                           "--body-memory", "2", "--upstream=http://[::1]:3000/", "--access-log=/l/a.log",
                           "--access-log-format=json"});
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    EXPECT_EQ(parsed.options.modules_dir, "/m");
    EXPECT_EQ(parsed.options.root, "/r");
    EXPECT_EQ(parsed.options.timeout_seconds, 7);
    EXPECT_EQ(parsed.options.body_memory_mb, 2);
    EXPECT_EQ(parsed.options.upstream_port, "3000");
    EXPECT_EQ(parsed.options.access_log, "/l/a.log");
    EXPECT_EQ(parsed.options.access_log_format, "json");
}

TEST(CommandLine, AddressOptionsBelongToTheListenBeforeThem) {
    // --tls-cert, --tls-key and --redirect-https attach to the latest --listen, even with
    // --timeout or --modules between them. The second listen has no certificate, so tls() is false
    // for it.
    Parsed parsed = parse({"--listen", "127.0.0.1:443", "--tls-cert", "c.pem", "--timeout", "9",
                           "--tls-key=k.pem", "--modules", "/m", "--listen", "127.0.0.1:80",
                           "--redirect-https", "--root", "/r"});
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    ASSERT_EQ(parsed.options.listens.size(), 2u);
    EXPECT_EQ(parsed.options.listens[0].tls_cert, "c.pem");
    EXPECT_EQ(parsed.options.listens[0].tls_key, "k.pem");
    EXPECT_FALSE(parsed.options.listens[0].redirect_https);
    EXPECT_TRUE(parsed.options.listens[1].redirect_https);
    EXPECT_FALSE(parsed.options.listens[1].tls());
}

TEST(CommandLine, HelpAndVersionPrintAndStop) {
    Parsed version = parse({"--version"});
    EXPECT_EQ(version.status, 1);
    EXPECT_EQ(version.out.rfind("quillhost ", 0), 0u) << version.out;
    EXPECT_NE(version.out.find('.'), std::string::npos) << version.out;
    // -h comes after other options and still stops the parse with status 1, printing help that
    // lists --version.
    Parsed help = parse({"--modules", "/m", "-h"});
    EXPECT_EQ(help.status, 1);
    EXPECT_NE(help.out.find("--version"), std::string::npos);
}

// Each case expects status -1 and its message as a substring of stderr. Several cases give neither
// --modules nor --root, yet expect the message about their own faulty value, not "are required".
TEST(CommandLine, RefusedWithAMessageThatSaysWhy) {
    const struct {
        std::initializer_list<const char*> words;
        const char* says;
    } cases[] = {
        {{"--bogus", "--modules", "/m"}, "unknown option --bogus"},
        {{"--bogus=1", "--modules", "/m"}, "unknown option --bogus=1"},
        {{"-x"}, "unknown option -x"},
        {{"--modules", "/m", "--root", "/r", "--listen"}, "--listen needs a value"},
        {{"--reuse-port=yes"}, "unknown option --reuse-port=yes"},  // a switch takes no value
        {{"--modules", "/m", "--root", "/r", "--listen", "127.0.0.1:80", "stray"}, "unexpected argument stray"},
        {{"--tls-cert", "c.pem", "--listen", "127.0.0.1:443"}, "--tls-cert must follow the --listen"},
        {{"--listen", "127.0.0.1:443", "--tls-cert", "a", "--tls-cert", "b"}, "one file per --listen"},
        {{"--timeout=0"}, "--timeout wants seconds from 1"},
        {{"--workers", "12x"}, "--workers wants a number"},
        {{"--body-memory", "0"}, "--body-memory wants megabytes from 1"},
        {{"--body-memory-per-address", "-1"}, "--body-memory-per-address wants megabytes from 0"},
        {{"--listen", "80"}, "--listen wants HOST:PORT"},
        {{"--upstream", "https://a:1"}, "--upstream wants http://HOST:PORT"},
        {{"--modules", "/m", "--root", "/r"}, "are required"},
        {{"--modules", "/m", "--root", "/r", "--listen", "127.0.0.1:443", "--tls-cert", "c"}, "needs both"},
        {{"--access-log="}, "--access-log wants a file name"},
        {{"--access-log", "a.log", "--access-log-format", "clf"}, "wants combined or json"},
        {{"--modules", "/m", "--root", "/r", "--listen", "127.0.0.1:80", "--access-log-format", "json"},
         "--access-log-format needs --access-log FILE"},
    };
    for (const auto& c : cases) {
        Parsed parsed = parse(c.words);
        EXPECT_EQ(parsed.status, -1) << c.says;
        EXPECT_NE(parsed.err.find(c.says), std::string::npos) << "wanted: " << c.says << "\ngot: " << parsed.err;
    }
}

TEST(CommandLine, AddressFormsEveryAddressOptionTakes) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        const char* port;
        const char* why;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", "8080", "IPv4"},
        {"localhost:80", true, "localhost", "80", "a name"},
        {"[::]:8080", true, "::", "8080", "IPv6 any, bracketed"},
        {"[::1]:0", true, "::1", "0", "IPv6 loopback, bracketed"},
        {"[2001:db8::1]:443", true, "2001:db8::1", "443", "IPv6, bracketed"},
        {":::8080", true, "::", "8080", "IPv6 unbracketed: the port after the last colon"},
        {"[::1]", false, "", "", "no port"},
        {"[::1]:", false, "", "", "empty port"},
        {"[::1]8080", false, "", "", "no colon after the bracket"},
        {"[]:8080", false, "", "", "empty brackets"},
        {"[::1:8080", false, "", "", "bracket never closed"},
        {"[localhost]:80", false, "", "", "only IPv6 goes in brackets"},
        {":8080", false, "", "", "no host"},
        {"127.0.0.1:", false, "", "", "no port"},
        {"127.0.0.1:80a", false, "", "", "port not decimal"},
        {"127.0.0.1", false, "", "", "no colon"},
    };
    for (const Case& c : cases) {
        // host and port start as "unchanged", so a success that failed to write them would fail
        // the comparisons below.
        std::string host = "unchanged", port = "unchanged";
        EXPECT_EQ(split_host_port(c.text, host, port), c.ok) << c.text << ": " << c.why;
        if (!c.ok) continue;
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
        // Re-joining host and port must give back the input. The unbracketed ":::8080" is the one
        // case that comes back bracketed, as "[::]:8080".
        EXPECT_EQ(host_port_text(host, port), c.text[0] == ':' ? std::string("[::]:8080") : c.text);
    }
    // The same bracket rules are expected for --listen, --metrics and the host inside the
    // --upstream URL.
    Parsed parsed = parse({"--modules", "/m", "--root", "/r", "--listen", "[::]:8080", "--metrics", "[::1]:9180",
                           "--upstream", "http://[::1]:3000/"});
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    ASSERT_EQ(parsed.options.listens.size(), 1u);
    EXPECT_EQ(parsed.options.listens[0].host, "::");
    EXPECT_EQ(parsed.options.listens[0].port, "8080");
    EXPECT_EQ(parsed.options.metrics_host, "::1");
    EXPECT_EQ(parsed.options.upstream_host, "::1");
}

}  // namespace
