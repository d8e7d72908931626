// The test servers keep the web server's side of the interface: the size
// protocol of header and variable reads, the memory rules of replaced raw
// blocks, the notifications a filter asked for, the connection's context,
// and the extension's reads and completion. Checked with small fake modules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "tests/support/extension_test_server.h"
#include "tests/support/filter_test_server.h"

namespace {

// ---- a fake filter ---------------------------------------------------------------

DWORD fake_flags = 0;
// Each test installs its own handler here. fake_filter_proc forwards every notification to it, and
// an empty handler answers SF_STATUS_REQ_NEXT_NOTIFICATION.
std::function<DWORD(HTTP_FILTER_CONTEXT*, DWORD, void*)> fake_filter;

BOOL WINAPI fake_filter_version(HTTP_FILTER_VERSION* version) {
    // FakeFilter sets fake_flags before load, so the flags reported are the ones that test asked
    // for.
    version->dwFlags = fake_flags;
    strcpy(version->lpszFilterDesc, "fake");
    return TRUE;
}

DWORD WINAPI fake_filter_proc(HTTP_FILTER_CONTEXT* pfc, DWORD type, LPVOID data) {
    return fake_filter ? fake_filter(pfc, type, data) : static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION);
}

// Every notification the fake filter can ask for, so that each one reaches the handler.
constexpr DWORD ALL_NOTIFICATIONS = SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_URL_MAP | SF_NOTIFY_SEND_RESPONSE |
                                    SF_NOTIFY_SEND_RAW_DATA | SF_NOTIFY_END_OF_REQUEST |
                                    SF_NOTIFY_END_OF_NET_SESSION;

struct FakeFilter {
    // Only the version and proc entries are given; the other three table entries are null.
    explicit FakeFilter(DWORD flags) : server(FilterModuleTable{fake_filter_version, fake_filter_proc, nullptr,
                                                                nullptr, nullptr}) {
        fake_flags = flags;
        EventLines lines;
        server.load(lines, false);
    }
    // Clearing the handler keeps a later server from calling a lambda whose captured locals are
    // gone.
    ~FakeFilter() { fake_filter = nullptr; }
    FilterTestServer server;
};

// One call: the buffer size offered, then the result and the size the server must leave.
struct ValueRead {
    const char* what;  // "header" or "variable"
    const char* name;
    DWORD size;        // buffer size offered
    BOOL result;
    DWORD size_after;
    const char* value;  // when result is TRUE
};

TEST(FilterTestServer, HeaderAndVariableReadsFollowTheSizeProtocol) {
    // The url "/a.asp?id=7" is 11 bytes, so 12 with its NUL fits exactly, and 11 returns FALSE
    // with 12 as the size needed. The URL variable drops the query: 6 bytes plus the NUL is 7.
    // Absent names return FALSE with size 0.
    const ValueRead reads[] = {
        {"header", "url", 16, TRUE, 12, "/a.asp?id=7"},
        {"header", "url", 12, TRUE, 12, "/a.asp?id=7"},   // exactly the value and its NUL
        {"header", "url", 11, FALSE, 12, nullptr},         // one byte short: the size needed
        {"header", "method", 64, TRUE, 5, "POST"},
        {"header", "referer:", 64, TRUE, 9, "http://x"},  // name case and colon do not matter
        {"header", "Cookie:", 64, FALSE, 0, nullptr},      // absent
        {"variable", "URL", 64, TRUE, 7, "/a.asp"},
        {"variable", "QUERY_STRING", 64, TRUE, 5, "id=7"},
        {"variable", "REMOTE_ADDR", 64, TRUE, 9, "10.9.8.7"},
        {"variable", "REMOTE_PORT", 64, TRUE, 5, "4321"},
        {"variable", "HTTP_REFERER", 64, TRUE, 9, "http://x"},
        {"variable", "REMOTE_PORT", 4, FALSE, 5, nullptr},
        {"variable", "NO_SUCH_VARIABLE", 64, FALSE, 0, nullptr},
    };
    FakeFilter fake(ALL_NOTIFICATIONS);
    int checked = 0;
    fake_filter = [&](HTTP_FILTER_CONTEXT* pfc, DWORD type, void* data) -> DWORD {
        // All reads run in the preproc notification, which carries GetHeader.
        if (type != SF_NOTIFY_PREPROC_HEADERS) return SF_STATUS_REQ_NEXT_NOTIFICATION;
        auto* preproc = static_cast<HTTP_FILTER_PREPROC_HEADERS*>(data);
        for (const ValueRead& read : reads) {
            char buffer[64];
            DWORD size = read.size;
            // Headers go through the preproc structure's GetHeader and variables through the
            // context's GetServerVariable. Both use the same 64-byte buffer.
            BOOL result = strcmp(read.what, "header") == 0
                              ? preproc->GetHeader(pfc, const_cast<char*>(read.name), buffer, &size)
                              : pfc->GetServerVariable(pfc, const_cast<char*>(read.name), buffer, &size);
            EXPECT_EQ(result, read.result) << read.what << " " << read.name << " in " << read.size;
            EXPECT_EQ(size, read.size_after) << read.what << " " << read.name << " in " << read.size;
            if (result && read.value) {
                EXPECT_STREQ(buffer, read.value) << read.name;
            }
            ++checked;
        }
        return SF_STATUS_REQ_NEXT_NOTIFICATION;
    };
    FilterRequest request;
    request.method = "POST";
    request.url = "/a.asp?id=7";
    request.headers = {{"Referer", "http://x"}};
    EventLines lines;
    fake.server.run_request(fake.server.open_connection("10.9.8.7", 4321, false), request, lines);
    // Equal counts show that the preproc notification ran once and every row was checked.
    EXPECT_EQ(checked, static_cast<int>(sizeof reads / sizeof reads[0]));
}

TEST(FilterTestServer, UrlRewriteChangesWhatIsMappedAndReadAfterwards) {
    FakeFilter fake(ALL_NOTIFICATIONS);
    std::string mapped_url, variable_url;
    fake_filter = [&](HTTP_FILTER_CONTEXT* pfc, DWORD type, void* data) -> DWORD {
        // The rewrite is made at preproc, and the URL_MAP and SEND_RESPONSE notifications then
        // show what it changed.
        if (type == SF_NOTIFY_PREPROC_HEADERS)
            static_cast<HTTP_FILTER_PREPROC_HEADERS*>(data)->SetHeader(pfc, const_cast<char*>("url"),
                                                                       const_cast<char*>("/err.htm?why=1"));
        if (type == SF_NOTIFY_URL_MAP) mapped_url = static_cast<HTTP_FILTER_URL_MAP*>(data)->pszURL;
        if (type == SF_NOTIFY_SEND_RESPONSE) {
            char buffer[64];
            DWORD size = sizeof buffer;
            pfc->GetServerVariable(pfc, const_cast<char*>("URL"), buffer, &size);
            variable_url = buffer;
        }
        return SF_STATUS_REQ_NEXT_NOTIFICATION;
    };
    FilterRequest request;
    request.url = "/secret.zip";
    EventLines lines;
    FilterRequestResult result =
        fake.server.run_request(fake.server.open_connection("1.2.3.4", 80, false), request, lines);
    // The rewritten url keeps its query, while the mapped url and the URL variable carry only the
    // path.
    EXPECT_EQ(result.url, "/err.htm?why=1");
    EXPECT_EQ(mapped_url, "/err.htm");
    EXPECT_EQ(variable_url, "/err.htm");
    // This is checked first so that indexing lines[2] cannot go out of range.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "set-header url /err.htm?why=1");
    // The C++ literal puts two backslashes between the path parts of the expected line.
    EXPECT_EQ(lines[2], "url_map C:\\\\site\\\\err.htm -> next");
}

// A replaced block must lie in memory the server handed out; the bytes of
// one that does are what the client receives.
TEST(FilterTestServer, ReplacedRawBlocksMustLieInServerMemory) {
    // Static memory of the test module, never handed out by the server.
    static char foreign[16] = "not yours";
    // AllocMem is asked for 8 bytes each time, so claiming 9 bytes of capacity, or 9 used in 8,
    // reaches past that block.
    struct Case {
        const char* name;
        bool use_alloc_mem;
        DWORD used;
        DWORD capacity;
        const char* expected_line;
    } cases[] = {
        {"AllocMem buffer", true, 5, 8, "raw 1 -> next: HELLO"},
        {"AllocMem buffer claimed larger than asked", true, 5, 9,
         "error: raw block 1 lies outside the memory the server gave"},
        {"cbInData above cbInBuffer", true, 9, 8, "error: raw block 1 lies outside the memory the server gave"},
        {"the module's own memory", false, 5, 5, "error: raw block 1 lies outside the memory the server gave"},
    };
    for (const Case& c : cases) {
        FakeFilter fake(SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_SEND_RAW_DATA);
        fake_filter = [&](HTTP_FILTER_CONTEXT* pfc, DWORD type, void* data) -> DWORD {
            if (type != SF_NOTIFY_SEND_RAW_DATA) return SF_STATUS_REQ_NEXT_NOTIFICATION;
            auto* raw = static_cast<HTTP_FILTER_RAW_DATA*>(data);
            char* buffer = foreign;
            if (c.use_alloc_mem) {
                buffer = static_cast<char*>(pfc->AllocMem(pfc, 8, 0));
                // memcpy writes only 5 of the 8 bytes, so byte 7 still shows what AllocMem left
                // there.
                EXPECT_EQ(static_cast<unsigned char>(buffer[7]), 0xCD) << "AllocMem memory comes unfilled";
            }
            memcpy(buffer, "HELLO", 5);
            raw->pvInData = buffer;
            raw->cbInData = c.used;
            raw->cbInBuffer = c.capacity;
            return SF_STATUS_REQ_NEXT_NOTIFICATION;
        };
        EventLines lines;
        // A default request is enough, since only the raw-data notification is acted on.
        fake.server.run_request(fake.server.open_connection("1.2.3.4", 80, false), FilterRequest{}, lines);
        // The expected line may appear anywhere among the request's lines.
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.expected_line), lines.end()) << c.name;
    }
}

// Only the notifications of the version flags arrive; the filter context
// lives as long as the connection; AllocMem can be made to fail.
TEST(FilterTestServer, NotificationsContextAndAllocationFollowTheConnection) {
    // Only preproc and end_of_request are asked for, so those are the only lines the first request
    // adds.
    FakeFilter fake(SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_END_OF_REQUEST);
    std::vector<void*> contexts;
    std::vector<bool> allocated;
    fake_filter = [&](HTTP_FILTER_CONTEXT* pfc, DWORD type, void*) -> DWORD {
        if (type == SF_NOTIFY_PREPROC_HEADERS) {
            contexts.push_back(pfc->pFilterContext);
            void* memory = pfc->AllocMem(pfc, 4, 0);
            allocated.push_back(memory != nullptr);
            // Storing the allocation in pFilterContext is what the next request on the same
            // connection sees.
            if (memory) pfc->pFilterContext = memory;
        }
        return SF_STATUS_REQ_NEXT_NOTIFICATION;
    };
    EventLines lines;
    FilterConnection* first = fake.server.open_connection("1.2.3.4", 80, false);
    FilterRequest request;
    fake.server.run_request(first, request, lines);
    EXPECT_EQ(lines, (EventLines{"preproc -> next", "end_of_request -> next"}));
    // With alloc_fail_from set to 1, the second request's AllocMem returns null, as allocated[1]
    // shows.
    request.alloc_fail_from = 1;
    fake.server.run_request(first, request, lines);
    fake.server.run_request(fake.server.open_connection("1.2.3.4", 81, false), FilterRequest{}, lines);
    ASSERT_EQ(contexts.size(), 3u);
    EXPECT_EQ(contexts[0], nullptr);
    EXPECT_NE(contexts[1], nullptr) << "the context stays across the connection's requests";
    EXPECT_EQ(contexts[2], nullptr) << "a new connection starts without one";
    EXPECT_EQ(allocated, (std::vector<bool>{true, false, true}));
}

// ---- a fake extension ------------------------------------------------------------

std::function<DWORD(EXTENSION_CONTROL_BLOCK*)> fake_extension;

BOOL WINAPI fake_extension_version(HSE_VERSION_INFO*) { return TRUE; }
DWORD WINAPI fake_extension_proc(EXTENSION_CONTROL_BLOCK* ecb) { return fake_extension(ecb); }

// Fifth module-table entry of the extension server; any zero code it receives fails the test.
void uint32_sink(uint32_t code) { EXPECT_NE(code, 0u); }

// Reads the whole body the way a form handler does; records each result.
std::string read_body(EXTENSION_CONTROL_BLOCK* ecb, std::vector<std::string>* results) {
    // Starts from the cbAvailable bytes already in lpbData, then asks ReadClient for the rest in
    // pieces of at most 64 bytes.
    std::string body(reinterpret_cast<char*>(ecb->lpbData), ecb->cbAvailable);
    while (body.size() < ecb->cbTotalBytes) {
        char buffer[64];
        // The size is clamped to what remains: with 9 of 10 bytes read, only 1 is asked for.
        DWORD size = static_cast<DWORD>(std::min<size_t>(sizeof buffer, ecb->cbTotalBytes - body.size()));
        if (!ecb->ReadClient(ecb->ConnID, buffer, &size)) {
            results->push_back("fail");
            break;
        }
        results->push_back(std::to_string(size));
        // A zero-byte read ends the loop, so an empty read cannot spin forever.
        if (size == 0) break;
        body.append(buffer, size);
    }
    return body;
}

TEST(ExtensionTestServer, BodyArrivesInTheChosenPiecesOrFails) {
    // available -1 puts the whole body in lpbData. pieces give the read sizes, with the last one
    // repeating: 2 available, then 1, 3, 3 and a clamped 1, make 10. after counts the reads before
    // the failure.
    struct Case {
        const char* name;
        int64_t available;
        std::vector<uint32_t> pieces;
        bool fails;
        bool empty;
        int after;
        std::vector<std::string> reads;
        std::string body;
    } cases[] = {
        {"all in lpbData", -1, {}, false, false, 0, {}, "abcdefghij"},
        {"rest as asked", 3, {}, false, false, 0, {"7"}, "abcdefghij"},
        {"pieces, the last repeating", 2, {1, 3}, false, false, 0, {"1", "3", "3", "1"}, "abcdefghij"},
        {"failure after one read", 0, {4}, true, false, 1, {"4", "fail"}, "abcd"},
        {"nothing at once", 0, {}, false, true, 0, {"0"}, ""},
    };
    ExtensionTestServer server(
        ExtensionModuleTable{fake_extension_version, fake_extension_proc, nullptr, nullptr, uint32_sink});
    for (const Case& c : cases) {
        std::vector<std::string> reads;
        std::string body;
        fake_extension = [&](EXTENSION_CONTROL_BLOCK* ecb) -> DWORD {
            body = read_body(ecb, &reads);
            // The status is not checked; the test looks only at the reads and the body.
            return HSE_STATUS_ERROR;
        };
        ExtensionRequest request;
        request.method = "POST";
        request.body = "abcdefghij";
        request.available = c.available;
        request.read_sizes = c.pieces;
        request.read_fails = c.fails;
        request.read_fail_code = 64;
        request.read_fail_after = c.after;
        request.read_empty = c.empty;
        EventLines lines;
        // One server serves all cases, and each run gets a fresh request and read list.
        server.run_request(request, lines);
        EXPECT_EQ(reads, c.reads) << c.name;
        EXPECT_EQ(body, c.body) << c.name;
    }
    fake_extension = nullptr;
}

// After HSE_STATUS_PENDING the child runs and the completion routine must
// report the end of the session.
TEST(ExtensionTestServer, PendingNeedsAChildRequestAndDoneWithSession) {
    // Static because Completion::routine is a plain function and cannot capture a local.
    static bool report_done;
    struct Completion {
        static VOID WINAPI routine(EXTENSION_CONTROL_BLOCK* ecb, PVOID, DWORD, DWORD) {
            if (report_done)
                ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, nullptr, nullptr, nullptr);
        }
    };
    // Static so the pointer handed to HSE_REQ_EXEC_URL still points at live storage after the
    // lambda returns pending.
    static HSE_EXEC_URL_INFO info;
    fake_extension = [](EXTENSION_CONTROL_BLOCK* ecb) -> DWORD {
        // Reset each run, so every field of the child request is left empty; the expected line
        // shows these as (current) and (none).
        info = HSE_EXEC_URL_INFO{};
        // The completion routine is registered before the child URL is started.
        ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_IO_COMPLETION, reinterpret_cast<void*>(Completion::routine),
                                   nullptr, nullptr);
        ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_EXEC_URL, &info, nullptr, nullptr);
        return HSE_STATUS_PENDING;
    };
    ExtensionTestServer server(
        ExtensionModuleTable{fake_extension_version, fake_extension_proc, nullptr, nullptr, nullptr});
    EventLines lines;
    report_done = true;
    server.run_request(ExtensionRequest{}, lines);
    // The lines show the pending result, then the child request, then the routine's report.
    EXPECT_EQ(lines, (EventLines{"extension -> pending", "exec url=(current) method=(current) flags=0 entity=(none)",
                                 "done_with_session"}));
    lines.clear();
    // Without the report, the server adds an error line as the third line.
    report_done = false;
    server.run_request(ExtensionRequest{}, lines);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "error: the completion routine did not report done_with_session");
    // Cleared so that no later run calls this handler.
    fake_extension = nullptr;
}

}  // namespace
