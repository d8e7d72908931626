// The host's reading of a request before any module sees it: target forms and
// their canonical form, the Host field, the framing of the body.
#include "host/request_target.h"

#include <gtest/gtest.h>

namespace {

// canonical_target returns 0 and writes the canonical form to out, and the loop checks that this
// form is a fixed point. Escapes of bytes that need none are decoded, while the rest keep their
// hex in upper case, so "%e4" becomes "%E4". Repeated slashes merge, and dot segments, plain or
// escaped, are applied. An absolute target keeps only its path and query, with "/" when it has no
// path.
TEST(CanonicalTarget, AcceptedFormsBecomeOneCanonicalPath) {
    struct Case {
        const char* target;
        const char* canonical;
        const char* why;
    };
    const Case cases[] = {
        {"/", "/", "the root"},
        {"/a/b.htm?x=1&y=%27", "/a/b.htm?x=1&y=%27", "the query is kept as sent"},
        {"/images/%6cogo.gif", "/images/logo.gif", "an escape of a plain byte is decoded"},
        {"/a%20b/%e4%b8%ad.htm", "/a%20b/%E4%B8%AD.htm", "bytes that need escapes keep one spelling"},
        {"/a%3fb", "/a%3Fb", "an encoded '?' stays in the path"},
        {"//data///site.mdb", "/data/site.mdb", "repeated slashes are one"},
        {"/files/./../data/site.mdb", "/data/site.mdb", "dot segments are applied"},
        {"/files/%2e%2e/data/site.mdb", "/data/site.mdb", "encoded dot segments too"},
        {"/files/", "/files/", "a folder keeps its slash"},
        {"/files/.", "/files/", "... also when named by '.'"},
        {"/files/sub/..", "/files/", "... or by '..'"},
        {"/a/..?q", "/?q", "back at the root, with the query"},
        {"http://example.com/images/logo.gif", "/images/logo.gif", "absolute form: the host is dropped"},
        {"HTTPS://x:80", "/", "absolute form without a path"},
        {"http://x:80?q=1", "/?q=1", "absolute form with a query only"},
        {"/p\\q.htm", "/p\\q.htm", "a backslash as sent is an ordinary byte"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(canonical_target(c.target, out), 0u) << c.why;
        EXPECT_EQ(out, c.canonical) << c.why;
        // Canonical is a fixed point: reading it again changes nothing.
        std::string again;
        EXPECT_EQ(canonical_target(out, again), 0u) << c.why;
        EXPECT_EQ(again, out) << c.why;
    }
}

// A refusal comes back as status 400. An escaped '/', '\' or NUL is refused instead of decoded,
// since decoding would change the path's bytes and how it splits. Dot segments that climb above
// the root are refused instead of being held at the root.
TEST(CanonicalTarget, RefusedFormsGet400) {
    struct Case {
        const char* target;
        const char* why;
    };
    const Case cases[] = {
        {"*", "asterisk form belongs to OPTIONS of the whole server"},
        {"", "empty"},
        {"index.htm", "relative"},
        {"ftp://x/a", "another scheme"},
        {"x.example:80", "authority form"},
        {"/data/site.mdb#x", "a fragment is never sent by a client"},
        {"/a?q#x", "a fragment after the query"},
        {"/data/site.mdb%2f", "encoded '/' would split the path differently"},
        {"/data%2Fsite.mdb", "upper-case spelling of it"},
        {"/a%5cb", "encoded '\\'"},
        {"/a%00.htm", "encoded NUL"},
        {"/a%2", "escape cut short"},
        {"/a%zz", "escape that is not hex"},
        {"/../secret.txt", "climbs above the root"},
        {"/files/%2e%2e/%2e%2e/secret.txt", "... through encoded dots"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(canonical_target(c.target, out), 400u) << c.target << ": " << c.why;
    }
}

// The second argument tells whether the request is HTTP/1.1, which needs exactly one Host field;
// otherwise zero or one is allowed. Names are compared without regard to case, so "Host" and
// "host" count as two.
TEST(HostField, ExactlyOneForHttp11AtMostOneFor10) {
    HeaderList none;
    HeaderList one = {{"Host", "x"}};
    HeaderList two = {{"Host", "x"}, {"host", "y"}};
    EXPECT_EQ(host_field_refusal(one, true), 0u);
    EXPECT_EQ(host_field_refusal(none, true), 400u);
    EXPECT_EQ(host_field_refusal(two, true), 400u);
    EXPECT_EQ(host_field_refusal(none, false), 0u);
    EXPECT_EQ(host_field_refusal(two, false), 400u);
}

// transfer_encoding_refusal checks the field's value against the parser's own reading of it.
// Codings are trimmed and compared without regard to case, and a repeated chunked is accepted.
// chunked last with another coding before it gives 501, while a list not ending in chunked, an
// empty value included, gives 400. An absent field gives 0.
TEST(TransferEncoding, OnlyAFinalChunkedIsAccepted) {
    struct Case {
        std::optional<std::string_view> value;
        bool chunked;  // as the parser read it
        unsigned status;
    };
    const Case cases[] = {
        {std::nullopt, false, 0},
        {"chunked", true, 0},
        {"Chunked ", true, 0},
        {"chunked, chunked", true, 0},
        {"gzip, chunked", true, 501},
        {"chunked, gzip", false, 400},
        {"identity", false, 400},
        {"", false, 400},
    };
    for (const Case& c : cases)
        EXPECT_EQ(transfer_encoding_refusal(c.value, c.chunked), c.status)
            << (c.value ? std::string(*c.value) : "(absent)");
}

}  // namespace
