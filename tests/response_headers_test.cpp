// SEND_RESPONSE: Server header, content type and HTML flag, the cookie of
// one page, and the log line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "filter/activity_log.h"
#include "tests/support/html_type_cases.h"
#include "tests/support/response_fixture.h"
#include "tests/support/test_files.h"

namespace {

// Each test opens a log of its own in a per-process folder so log lines can be searched for;
// TearDown closes the log and removes the folder.
class ResponseHeaders : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ =
            std::filesystem::temp_directory_path() / ("quill_response_headers_" + std::to_string(getpid()));
        std::filesystem::create_directories(folder_);
        ASSERT_EQ(open_activity_log((folder_ / "Bastiel.log").string().c_str()), 1);
    }
    void TearDown() override {
        close_activity_log();
        std::filesystem::remove_all(folder_);
    }
    std::string log_text() const { return read_file((folder_ / "Bastiel.log").string()); }
    std::filesystem::path folder_;
};

// The Server value is replaced, the type is kept in its original case yet still counts as HTML, no
// header is added for a page other than the form page, and the log line ends with "\r\r\n".
TEST_F(ResponseHeaders, ReplacesServerRecordsTypeAndLogs) {
    FakeResponseHost host;
    host.set_url("/news/index.htm");
    host.set_header("Server:", "Microsoft-IIS/6.0");
    host.set_header("Content-Type:", "TEXT/HTML; charset=utf-8");
    EXPECT_EQ(host.send_response(), static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
    EXPECT_EQ(host.header("Server:"), "myserver");
    EXPECT_STREQ(host.context.content_type, "TEXT/HTML; charset=utf-8");
    EXPECT_EQ(host.context.is_html, 1);
    EXPECT_TRUE(host.added().empty());
    EXPECT_NE(log_text().find("\tServer status:200 baseurl:/news/index.htm response content-type:TEXT/HTML; "
                              "charset=utf-8\r\r\n"),
              std::string::npos)
        << log_text();
}

TEST_F(ResponseHeaders, HtmlOnlyForTextHtmlPrefix) {
    // The type is stored as given whether or not it counts as HTML; the reason text names each
    // case when a check fails.
    for (const HtmlTypeCase& c : HTML_TYPE_CASES) {
        FakeResponseHost host;
        host.set_header("Content-Type:", c.type);
        host.send_response();
        EXPECT_EQ(host.context.is_html, c.is_html ? 1 : 0) << c.type << ": " << c.reason;
        EXPECT_STREQ(host.context.content_type, c.type);
    }
    FakeResponseHost untyped;  // no Content-Type at all
    untyped.send_response();
    EXPECT_EQ(untyped.context.is_html, 0);
    EXPECT_STREQ(untyped.context.content_type, "");
}

TEST_F(ResponseHeaders, TypeFillsItsWholeFieldAndHtmlIsNeverCleared) {
    FakeResponseHost host;
    // Together with its NUL this string fills the field exactly; one more byte no longer fits, as
    // the second half of the test shows.
    const std::string longest = "text/html; p=" + std::string(246, 'a');  // 259 bytes and the NUL
    host.set_header("Content-Type:", longest);
    host.send_response();
    EXPECT_EQ(std::string(host.context.content_type), longest);
    EXPECT_EQ(host.context.is_html, 1);

    // Again for the same request, with a type too long for the field: the
    // type reads as empty, and the HTML flag stays set.
    host.set_header("Content-Type:", longest + "a");
    // Sending again on the same host shows that a type that does not fit clears the stored type
    // but never resets the HTML flag.
    host.send_response();
    EXPECT_STREQ(host.context.content_type, "");
    EXPECT_EQ(host.context.is_html, 1);
}

// The name must match at the root and with the .htm extension, while its case may differ; an empty
// URL gets no cookie.
TEST_F(ResponseHeaders, CookieOnlyForTheFormPageAtTheRoot) {
    struct Case {
        const char* url;
        bool cookie;
    };
    // The URL variable is the path alone, as the server gives it, so the form
    // page asked for with a query gets its cookie too.
    const Case cases[] = {
        {"/form.htm", true},   {"/FORM.HTM", true},     {"/sub/form.htm", false},
        {"/form.html", false}, {"/form.htm?x=1", true}, {"", false},
    };
    for (const Case& c : cases) {
        FakeResponseHost host;
        host.set_url(c.url);
        host.send_response();
        if (!c.cookie) {
            EXPECT_TRUE(host.added().empty()) << c.url;
            continue;
        }
        // Exactly one header is added, with a fixed cookie value and a path at the root.
        EXPECT_EQ(host.added(), std::vector<std::string>{"add-header Set-Cookie: ZMX.ID=5082736149; path=/"})
            << c.url;
    }
}

// Format specifiers in the URL and type appear literally in the log and leave the Server header
// alone, so client text is passed as data; the 404 status is logged as given.
TEST_F(ResponseHeaders, ClientTextIsNeverAFormat) {
    FakeResponseHost host;
    host.set_url("/%s%n%x.htm");
    host.set_header("Content-Type:", "text/%n%s");
    host.response.HttpStatus = 404;
    host.send_response();
    EXPECT_EQ(host.header("Server:"), "myserver");
    EXPECT_NE(log_text().find("\tServer status:404 baseurl:/%s%n%x.htm response content-type:text/%n%s\r"),
              std::string::npos)
        << log_text();
}

// With a null context the handler still returns next-notification, but it leaves the Server
// header, adds nothing even for the form page, and writes nothing to the log.
TEST_F(ResponseHeaders, WithoutRequestContextNothingHappens) {
    FakeResponseHost host;
    host.pfc.pFilterContext = nullptr;
    host.set_url("/form.htm");
    host.set_header("Server:", "Microsoft-IIS/6.0");
    EXPECT_EQ(host.send_response(), static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
    EXPECT_EQ(host.header("Server:"), "Microsoft-IIS/6.0");
    EXPECT_TRUE(host.added().empty());
    EXPECT_EQ(log_text(), "");
}

}  // namespace
