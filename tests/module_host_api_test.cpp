// The C interface of module_host, which the nginx module drives the modules
// through: the real Quillgate and Quillpost, loaded from a modules folder the
// test writes, with AllocMem served by the caller's allocator.
#include "module_host/module_host_api.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The advertisement written to ad.txt; the response test expects it appended after the header
// block, with Content-Length raised by its length, so 5 body bytes plus the 9 bytes here give 14.
constexpr char AD[] = "<p>ad</p>";

// A modules folder with both modules: the injection rule with an error page,
// the advertisement and the form filter (with no dictionary) on.
class ModuleHostApiTest : public ::testing::Test {
protected:
    // Runs once for every test in the suite, so all tests share one loaded copy of the modules and
    // its settings. The pid in the folder name keeps simultaneous runs from sharing a folder. The
    // two built modules are copied under the names the loader looks for; the load test below shows
    // that a folder without Quillgate.so is refused.
    static void SetUpTestSuite() {
        folder = new fs::path(fs::temp_directory_path() / ("module-host-api-" + std::to_string(::getpid())));
        fs::create_directories(*folder / "bastfile");
        fs::copy_file(QUILL_FILTER_MODULE, *folder / "Quillgate.so", fs::copy_options::overwrite_existing);
        fs::copy_file(QUILL_EXTENSION_MODULE, *folder / "Quillpost.so", fs::copy_options::overwrite_existing);
        // The .zip and .RAR suffixes and download control are what the pause test checks; GET,
        // POST and HEAD are allowed, and an injected query goes to /err.htm.
        std::ofstream(*folder / "system.ini") << "$anti_injection_file_path=\"injection.txt\"\n"
                                                 "$ad_file_path=\"ad.txt\"\n"
                                                 "$allow_request_method=\"GET,POST,HEAD\"\n"
                                                 "$allow_ad=\"1\"\n"
                                                 "$allow_anti_injection=\"1\"\n"
                                                 "$anti_injection_error_page=\"/err.htm\"\n"
                                                 "$allow_filt_post=\"1\"\n"
                                                 "$download_suffix_name=\".zip,.RAR\"\n"
                                                 "$allow_download_control=\"1\"\n";
        std::ofstream(*folder / "injection.txt") << "union\n";
        std::ofstream(*folder / "ad.txt") << AD;
        std::ofstream(*folder / "bastfile" / "normal.db");
        char error[256];
        // On failure this returns null and writes a message into error, which the assertion
        // prints.
        modules = quill_modules_load(folder->c_str(), 1, error, sizeof error);
        ASSERT_NE(modules, nullptr) << error;
    }

    // The modules are unloaded before their folder is removed, so the copies are no longer in use
    // when they are deleted.
    static void TearDownTestSuite() {
        quill_modules_unload(modules);
        fs::remove_all(*folder);
        delete folder;
    }

    // AllocMem's memory, released with the test.
    static void* alloc(void* context, size_t size) {
        auto* blocks = static_cast<std::vector<std::string>*>(context);
        blocks->emplace_back(size, '\0');
        return blocks->back().data();
    }

    // Builds a request on the shared modules with this fixture's allocator; the caller frees it
    // with quill_request_free. Each setter returns 0 on success, and EXPECT is used so that a
    // failure is reported while the request is still returned.
    QuillRequest* request(const std::string& method, const std::string& target) {
        QuillRequest* r = quill_request_new(modules, alloc, &blocks);
        // The strings are passed with their lengths (9 for each address), followed by the ports
        // 40000 and 80.
        EXPECT_EQ(quill_request_set_connection(r, "127.0.0.9", 9, 40000, "127.0.0.1", 9, 80, 0), 0);
        EXPECT_EQ(quill_request_set_line(r, method.data(), method.size(), target.data(), target.size(), "HTTP/1.1", 8),
                  0);
        EXPECT_EQ(quill_request_add_header(r, "Host", 4, "x", 1), 0);
        return r;
    }

    // Shared by every test of the suite; blocks belongs to each test's own fixture.
    static fs::path* folder;
    static QuillModules* modules;
    std::vector<std::string> blocks;
};

fs::path* ModuleHostApiTest::folder = nullptr;
QuillModules* ModuleHostApiTest::modules = nullptr;

// The target comes back as pointer and length, so it is copied by length.
std::string target_of(const QuillRequest* r) {
    size_t len = 0;
    const char* text = quill_request_target(r, &len);
    return std::string(text, len);
}

// The query holds the word union once %20 is read as a blank, so the target becomes the error page
// while the status stays QUILL_NEXT; the same page with a plain query keeps its target.
TEST_F(ModuleHostApiTest, PreprocRewritesAnInjectedQueryToTheErrorPageWithCallerMemory) {
    QuillRequest* r = request("GET", "/a.htm?id=1%20union%20select");
    EXPECT_EQ(quill_notify_preproc_headers(r), QUILL_NEXT);
    EXPECT_EQ(target_of(r), "/err.htm");
    EXPECT_FALSE(blocks.empty()) << "the filter's request record comes from the caller's allocator";
    quill_request_free(r);

    QuillRequest* clean = request("GET", "/a.htm?id=1");
    EXPECT_EQ(quill_notify_preproc_headers(clean), QUILL_NEXT);
    EXPECT_EQ(target_of(clean), "/a.htm?id=1");
    quill_request_free(clean);
}

// The response fields are read back through quill_response_field after send_response, because the
// Server value the caller set, nginx, comes back as myserver.
TEST_F(ModuleHostApiTest, ResponseFieldsAndTheAdvertisementComeBackToTheCaller) {
    QuillRequest* r = request("GET", "/page.htm");
    ASSERT_EQ(quill_notify_preproc_headers(r), QUILL_NEXT);
    quill_response_clear(r);
    ASSERT_EQ(quill_response_add(r, "Content-Type", 12, "text/html", 9), 0);
    ASSERT_EQ(quill_response_add(r, "Server", 6, "nginx", 5), 0);
    ASSERT_EQ(quill_notify_send_response(r, 200), QUILL_NEXT);
    std::string server;
    for (size_t i = 0; i < quill_response_count(r); ++i) {
        const char *name, *value;
        size_t name_len, value_len;
        ASSERT_EQ(quill_response_field(r, i, &name, &name_len, &value, &value_len), 0);
        if (std::string(name, name_len) == "Server") server.assign(value, value_len);
    }
    EXPECT_EQ(server, "myserver");

    // A header block as nginx writes it, Connection after the length.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n"
                       "Connection: keep-alive\r\n\r\n";
    // Pointers to the buffer, its used length and its capacity let the call swap in another
    // buffer; with capacity equal to used there is no room for the advertisement in place.
    char* data = head.data();
    size_t used = head.size(), capacity = head.size();
    ASSERT_EQ(quill_notify_send_raw_data(r, &data, &used, &capacity), QUILL_NEXT);
    std::string out(data, used);
    EXPECT_NE(data, head.data()) << "the rebuilt block lies in AllocMem memory";
    EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                       std::to_string(5 + std::strlen(AD)) + "\r\nConnection: keep-alive\r\n\r\n" + AD);
    EXPECT_EQ(quill_notify_end_of_request(r), QUILL_NEXT);
    quill_request_free(r);
}

// Each case starts the extension's child request and checks that path and query are kept, and that
// the body is passed on as it is, except a form body, which comes back with each value byte
// written as a %XX escape (hello gives %68%65%6C%6C%6F).
TEST_F(ModuleHostApiTest, TheExtensionsChildRequestKeepsPathQueryAndBody) {
    struct Case {
        const char* method;
        const char* content_type;
        const char* body;
        const char* child_body;
    } cases[] = {
        {"GET", nullptr, "", ""},                                            // handed on unchanged
        {"POST", "application/json", "{\"a\":1}", "{\"a\":1}"},               // not a form: byte for byte
        {"POST", "application/x-www-form-urlencoded", "message=hello",      // filtered and re-encoded
         "message=%68%65%6C%6C%6F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + std::string(" ") + (c.content_type ? c.content_type : ""));
        QuillRequest* r = request(c.method, "/form.asp?id=5");
        if (c.content_type) quill_request_add_header(r, "Content-Type", 12, c.content_type, std::strlen(c.content_type));
        quill_request_append_body(r, c.body, std::strlen(c.body));
        QuillExtensionOutcome outcome{};
        ASSERT_EQ(quill_call_extension(r, nullptr, nullptr, &outcome), 0);
        EXPECT_EQ(outcome.status, QUILL_HSE_STATUS_PENDING);
        EXPECT_TRUE(outcome.child_started);
        EXPECT_FALSE(outcome.wrote);
        size_t len = 0;
        const char* target = quill_child_target(r, &len);
        EXPECT_EQ(std::string(target, len), "/form.asp?id=5");
        const char* body = quill_child_body(r, &len);
        EXPECT_EQ(std::string(body, len), c.child_body);
        quill_request_free(r);
    }
}

// Pausing follows the download suffixes without regard to case (.RAR matches b.rar, .zip matches
// A.ZIP), and only at the end of the path after a dot; text/html is touched in any case and with
// parameters after a semicolon, while text/htm is not.
TEST_F(ModuleHostApiTest, PausesAndTouchedTypesFollowTheSettings) {
    const struct {
        const char* path;
        int pauses;
    } paths[] = {{"/srv/www/files/a.zip", 1}, {"/srv/www/files/A.ZIP", 1}, {"/srv/www/b.rar", 1},
                 {"/srv/www/a.zip.htm", 0}, {"/srv/www/zip", 0}};
    for (const auto& p : paths) EXPECT_EQ(quill_modules_may_pause(modules, p.path, std::strlen(p.path)), p.pauses) << p.path;
    const struct {
        const char* type;
        int touched;
    } types[] = {{"text/html", 1}, {"TEXT/HTML; charset=utf-8", 1}, {"text/htm", 0}, {"application/zip", 0}};
    for (const auto& t : types) EXPECT_EQ(quill_modules_touches_type(modules, t.type, std::strlen(t.type)), t.touched) << t.type;
}

// A folder with no modules at all makes loading return null, and the error message names the
// folder.
TEST(ModuleHostApiLoad, AMissingFilterIsRefusedNamingTheFolder) {
    fs::path empty = fs::temp_directory_path() / ("module-host-empty-" + std::to_string(::getpid()));
    fs::create_directories(empty);
    char error[512];
    EXPECT_EQ(quill_modules_load(empty.c_str(), 0, error, sizeof error), nullptr);
    EXPECT_NE(std::string(error).find("no Quillgate.so in " + empty.string()), std::string::npos) << error;
    fs::remove_all(empty);
}

}  // namespace
