// The extension's request handler driven through a fake control block: the
// filter decision, body gathering, the child request, the notice page, the
// failures, and the log entries they leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/log_file.h"
#include "common/word_lists.h"
#include "extension/extension_module.h"
#include "extension/extension_proc.h"
#include "extension/extension_state.h"
#include "platform/platform.h"
#include "tests/support/test_files.h"

namespace {

// "测试" (test) in GBK: a dictionary word.
const std::string GBK_TEST = "\xB2\xE2\xCA\xD4";
// "文件post" (a file post) and CR LF, the multipart log text.
const std::string MULTIPART_MESSAGE = "\xCE\xC4\xBC\xFE" "post\r\n";
// "输入内容包含非法词汇!" (the input contains forbidden words) in GBK.
const std::string NOTICE_TEXT =
    "\xCA\xE4\xC8\xEB\xC4\xDA\xC8\xDD\xB0\xFC\xBA\xAC\xB7\xC7\xB7\xA8\xB4\xCA\xBB\xE3!";

// What ReadClient does on one call.
constexpr int READ_FAIL = -1;       // FALSE, last error 1234
// Sets the reported size one past what was asked without copying anything, which the handler must
// treat as a failure.
constexpr int READ_TOO_MUCH = -2;   // TRUE, claims one byte more than asked
// This is large enough that the asked size or the bytes left always limit the read instead.
constexpr int READ_ALL = 1 << 30;   // TRUE, everything asked for

// One request as IIS would present it, with a record of every call the
// handler makes. ConnID points back at the record.
struct FakeRequest {
    std::string method = "POST";
    std::string content_type = "application/x-www-form-urlencoded";
    std::string path_info = "/form.asp";
    std::string query = "id=7";
    std::string body;
    DWORD available = 0;
    // When true, cbAvailable covers the whole body and no ReadClient call is needed; when false,
    // only `available` bytes arrive up front.
    bool whole_body = true;  // available = body size
    DWORD total_override = 0;  // non-zero: cbTotalBytes claims this
    std::vector<int> reads;  // what successive ReadClient calls deliver; then READ_ALL
    BOOL io_completion_result = TRUE;
    BOOL exec_result = TRUE;

    EXTENSION_CONTROL_BLOCK ecb{};
    size_t read_calls = 0;
    // Points to the next body byte ReadClient hands out; run starts it at cbAvailable so reads
    // continue after the preloaded part.
    size_t body_position = 0;
    std::string written;
    int write_calls = 0;
    // Keeps only the flags of the last WriteClient call.
    DWORD write_flags = 0;
    int io_completion_calls = 0;
    // Holds the completion routine and context the handler installs; run calls them once a child
    // request is pending.
    PFN_HSE_IO_COMPLETION routine = nullptr;
    void* routine_context = nullptr;
    int exec_calls = 0;
    // Set true when HSE_EXEC_URL_INFO was all null and zero, which these tests take as the request
    // being handed on unfiltered rather than rebuilt.
    bool exec_all_zero = false;
    std::string child_url;
    DWORD child_flags = 0;
    std::string child_entity;
    // child_entity stays empty both when there is no entity and when the entity is empty; this
    // flag tells the two apart.
    bool child_has_entity = false;
    int done_calls = 0;
};

// ConnID is the FakeRequest itself, so each callback recovers its record from the connection
// handle.
FakeRequest* fake_of(HCONN connection) { return static_cast<FakeRequest*>(connection); }

BOOL WINAPI fake_read_client(HCONN connection, LPVOID buffer, LPDWORD size) {
    FakeRequest* fake = fake_of(connection);
    // Calls beyond the scripted list get READ_ALL. A step of 0 gives a successful read of zero
    // bytes.
    int step = fake->read_calls < fake->reads.size() ? fake->reads[fake->read_calls] : READ_ALL;
    fake->read_calls++;
    if (step == READ_FAIL) {
        platform_set_last_error(1234);
        return FALSE;
    }
    if (step == READ_TOO_MUCH) {
        *size += 1;
        return TRUE;
    }
    size_t left = fake->body.size() - fake->body_position;
    // Delivers the smallest of the asked size, the step and the bytes left. For example, with
    // reads {3, 5, 11} and 7 bytes preloaded, successive calls give 3 bytes, then 5, then up to
    // 11.
    size_t give = std::min<size_t>({(size_t)*size, (size_t)step, left});
    memcpy(buffer, fake->body.data() + fake->body_position, give);
    fake->body_position += give;
    *size = (DWORD)give;
    return TRUE;
}

BOOL WINAPI fake_write_client(HCONN connection, LPVOID buffer, LPDWORD bytes, DWORD flags) {
    FakeRequest* fake = fake_of(connection);
    fake->written.append(static_cast<const char*>(buffer), *bytes);
    fake->write_calls++;
    fake->write_flags = flags;
    return FALSE;  // the handler ignores the result
}

BOOL WINAPI fake_server_support(HCONN connection, DWORD request, LPVOID buffer, LPDWORD size,
                                LPDWORD data_type) {
    FakeRequest* fake = fake_of(connection);
    if (request == HSE_REQ_IO_COMPLETION) {
        fake->io_completion_calls++;
        // The completion routine arrives in the buffer and its context in the data-type slot; both
        // are kept for run to call.
        fake->routine = reinterpret_cast<PFN_HSE_IO_COMPLETION>(buffer);
        fake->routine_context = data_type;
        EXPECT_EQ(size, nullptr);
        return fake->io_completion_result;
    }
    if (request == HSE_REQ_EXEC_URL) {
        fake->exec_calls++;
        // run later calls this routine and expects it to end the session, so it must already be
        // installed when the child starts.
        EXPECT_EQ(fake->io_completion_calls, 1) << "completion routine installed first";
        auto* info = static_cast<HSE_EXEC_URL_INFO*>(buffer);
        fake->exec_all_zero = !info->pszUrl && !info->pszMethod && !info->pszChildHeaders &&
                              !info->pUserInfo && !info->pEntity && info->dwExecUrlFlags == 0;
        if (info->pszUrl) fake->child_url = info->pszUrl;
        fake->child_flags = info->dwExecUrlFlags;
        fake->child_has_entity = info->pEntity != nullptr;
        // Only cbAvailable bytes of the entity are copied, so a zero-size entity leaves
        // child_entity empty while child_has_entity is true.
        if (info->pEntity && info->pEntity->cbAvailable > 0) {
            fake->child_entity.assign(static_cast<const char*>(info->pEntity->lpbData),
                                      info->pEntity->cbAvailable);
        }
        EXPECT_EQ(info->pszMethod, nullptr);
        EXPECT_EQ(info->pszChildHeaders, nullptr);
        EXPECT_EQ(info->pUserInfo, nullptr);
        EXPECT_EQ(size, nullptr);
        EXPECT_EQ(data_type, nullptr);
        return fake->exec_result;
    }
    if (request == HSE_REQ_DONE_WITH_SESSION) {
        fake->done_calls++;
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(size, nullptr);
        EXPECT_EQ(data_type, nullptr);
        return TRUE;
    }
    // Any other request is one these tests never expect from the handler.
    ADD_FAILURE() << "unexpected server support request " << request;
    return FALSE;
}

// Fills the control block and runs the handler; a pending child request is
// then finished as IIS would finish it, by calling the completion routine.
DWORD run(FakeRequest& fake) {
    EXTENSION_CONTROL_BLOCK& ecb = fake.ecb;
    ecb.cbSize = sizeof ecb;
    ecb.ConnID = &fake;
    ecb.lpszMethod = fake.method.data();
    ecb.lpszQueryString = fake.query.data();
    ecb.lpszPathInfo = fake.path_info.data();
    ecb.lpszContentType = fake.content_type.data();
    // total_override lets cbTotalBytes claim far more than the three-byte body really holds.
    ecb.cbTotalBytes = fake.total_override ? fake.total_override : (DWORD)fake.body.size();
    ecb.cbAvailable = fake.whole_body ? (DWORD)fake.body.size() : fake.available;
    // An empty body gives a null lpbData, the same as no body at all.
    ecb.lpbData = fake.body.empty() ? nullptr : reinterpret_cast<LPBYTE>(fake.body.data());
    // ReadClient continues after the bytes already in lpbData, so the preloaded and read parts
    // never overlap.
    fake.body_position = ecb.cbAvailable;
    ecb.ReadClient = fake_read_client;
    ecb.WriteClient = fake_write_client;
    ecb.ServerSupportFunction = fake_server_support;
    DWORD status = extension_proc(&ecb);
    // A pending status means a child request was started. Finishing it here through the stored
    // routine must end the session exactly once, as it would after the server runs the child.
    if (status == HSE_STATUS_PENDING) {
        EXPECT_EQ(fake.exec_calls, 1);
        fake.routine(&ecb, fake.routine_context, 0, 0);
        EXPECT_EQ(fake.done_calls, 1);
    }
    return status;
}

// A fixed clock makes every log entry's date line predictable, so whole log files can be compared
// byte for byte.
void fixed_local_time(LocalDateTime* out) { *out = LocalDateTime{2026, 12, 14, 9, 5, 3}; }

// One log entry as it reaches the disk: every LF of the entry becomes CR LF.
std::string log_entry(const std::string& text) {
    // For example, log_entry("io error!") gives the date line and then "io error!", each ending in
    // CR CR LF, because every CR LF written here gains one more CR below.
    std::string entry = "VaruRodo:datetime=\"12/14/26 09:05:03\"\r\n" + text + "\r\n";
    std::string disk;
    for (char c : entry) {
        if (c == '\n') disk += '\r';
        disk += c;
    }
    return disk;
}

// This is the size entry the handler writes for a filtered request, where total is cbTotalBytes
// and have is the bytes available before any read. tonum_entry(3, 3) is the date line, a blank
// line, "tonum=3 curnum=3" and another blank line.
std::string tonum_entry(size_t total, size_t have) {
    return log_entry("\r\ntonum=" + std::to_string(total) + " curnum=" + std::to_string(have) +
                     "\r\n");
}

class ExtensionProcTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Only the local-time hook is set; the other three clock hooks stay null.
        PlatformClockHooks hooks{nullptr, nullptr, nullptr, fixed_local_time};
        platform_set_clock_hooks(&hooks);
        // calloc gives a settings record with every switch off, and then only form filtering is
        // turned on.
        extension_config = static_cast<ExtensionConfig*>(calloc(1, sizeof(ExtensionConfig)));
        extension_config->allow_filt_post = 1;
        std::string words = "abc" + std::string(1, '\0') + GBK_TEST + std::string(1, '\0');
        extension_dictionary = load_dictionary(
            reinterpret_cast<const unsigned char*>(words.data()), (int)words.size());
        // The frequency table starts all zero, so no character counts as common.
        char_frequency = static_cast<uint16_t*>(calloc(CHAR_FREQUENCY_SIZE, sizeof(uint16_t)));
        reset_log();
    }
    void TearDown() override {
        extension_stop();
        platform_set_clock_hooks(nullptr);
    }
    void reset_log() {
        // Closing and then reopening with "wt" empties the file, so read_log sees only the current
        // case's entries.
        log_file_close(&post_log);
        log_file_open(&post_log, folder.file("VaruRodo.log").c_str(), "wt");
    }
    std::string read_log() { return read_file(folder.file("VaruRodo.log")); }
    TempFolder folder;
};

TEST_F(ExtensionProcTest, VersionRecord) {
    HSE_VERSION_INFO info;
    // The 0x55 fill exposes any field that extension_version leaves unset.
    memset(&info, 0x55, sizeof info);
    EXPECT_EQ(extension_version(&info), TRUE);
    EXPECT_EQ(info.dwExtensionVersion, 0x00060000u);
    EXPECT_STREQ(info.lpszExtensionDesc, "zdn url EXT");
}

TEST_F(ExtensionProcTest, WhichRequestsAreFiltered) {
    struct Case {
        int allow;
        const char* method;
        const char* content_type;
        bool filtered;
        bool multipart_logged;
    };
    // The method is matched on its first four characters and the content type on its start, both
    // ignoring letter case.
    const Case cases[] = {
        {1, "POST", "application/x-www-form-urlencoded", true, false},
        {1, "post", "application/x-www-form-urlencoded; charset=utf-8", true, false},
        {1, "PoStX", "APPLICATION/X-WWW-FORM-URLENCODED", true, false},  // four characters count
        {1, "POST", "application/x-www-form-urlencoded ;charset=gbk", true, false},
        // Bodies other than forms reach the page as they were sent.
        {1, "POST", "application/json", false, false},
        {1, "POST", "application/xml; charset=utf-8", false, false},
        {1, "POST", "application/octet-stream", false, false},
        // Types that only begin like a form's are read as forms by frameworks
        // that test the start (ASP.NET's Request.Form): filtered too.
        {1, "POST", "application/x-www-form-urlencodedX", true, false},
        {1, "POST", "Application/X-WWW-Form-URLEncoded,x", true, false},
        {1, "POST", "application/x-www-form", false, false},
        {0, "POST", "application/x-www-form-urlencoded", false, false},
        {1, "GET", "application/x-www-form-urlencoded", false, false},
        {1, "POS", "application/x-www-form-urlencoded", false, false},
        {1, "PUT", "application/x-www-form-urlencoded", false, false},
        {1, "POST", "text/plain", false, false},
        {1, "POST", "multipart/form-data; boundary=XyZ", false, true},
        {1, "POST", "MULTIPART/mixed; b=1", false, true},
        {1, "POST", "multipart/x", false, false},  // 11 characters: the length test comes first
        {1, "POST", "application", false, false},
        {1, "POST", "applicationX", false, false},
        {1, "POST", "", false, false},
    };
    // Every case is handed on as pending. Filtered cases are rebuilt (not all zero) and log the
    // size of the 3-byte body, multipart cases log only the multipart text, and the rest log
    // nothing.
    for (const Case& c : cases) {
        reset_log();
        extension_config->allow_filt_post = c.allow;
        FakeRequest fake;
        fake.method = c.method;
        fake.content_type = c.content_type;
        fake.body = "a=1";
        EXPECT_EQ(run(fake), (DWORD)HSE_STATUS_PENDING) << c.method << " " << c.content_type;
        EXPECT_EQ(fake.exec_all_zero, !c.filtered) << c.method << " " << c.content_type;
        std::string expected_log = c.filtered ? tonum_entry(3, 3)
                                   : c.multipart_logged ? log_entry(MULTIPART_MESSAGE)
                                                        : "";
        EXPECT_EQ(read_log(), expected_log) << c.method << " " << c.content_type;
    }
}

// With no settings record the request is handed on unread and nothing is logged.
TEST_F(ExtensionProcTest, HandedOnWithoutStartOrSettings) {
    free(extension_config);
    extension_config = nullptr;
    FakeRequest fake;
    fake.body = "a=abc!!";
    EXPECT_EQ(run(fake), (DWORD)HSE_STATUS_PENDING);
    EXPECT_TRUE(fake.exec_all_zero);
    EXPECT_EQ(fake.read_calls, 0u);
    EXPECT_EQ(read_log(), "");
}

TEST_F(ExtensionProcTest, ChildRequestCarriesPathQueryAndRebuiltBody) {
    struct Case {
        const char* query;
        const char* child_url;
    };
    // The child URL is the path, a '?' and the query, or just the path when the query is empty.
    const Case cases[] = {
        {"x=1&y=%41", "/dir/form.asp?x=1&y=%41"},
        {"", "/dir/form.asp"},
    };
    for (const Case& c : cases) {
        reset_log();
        FakeRequest fake;
        fake.path_info = "/dir/form.asp";
        fake.query = c.query;
        fake.body = "a=1&b=abc!!&flag";
        EXPECT_EQ(run(fake), (DWORD)HSE_STATUS_PENDING);
        EXPECT_FALSE(fake.exec_all_zero);
        EXPECT_EQ(fake.child_url, c.child_url);
        EXPECT_EQ(fake.child_flags, (DWORD)HSE_EXEC_URL_IGNORE_CURRENT_INTERCEPTOR);
        // flag has no '=' and is dropped; 1 becomes %31, and the dictionary word abc becomes three
        // %2A.
        EXPECT_EQ(fake.child_entity, "a=%31&b=%2A%2A%2A%21%21");
        EXPECT_EQ(fake.write_calls, 0);
        // 16 is the length of the body, all of which was available up front.
        EXPECT_EQ(read_log(), tonum_entry(16, 16));
    }
}

TEST_F(ExtensionProcTest, EmptyOrFieldlessBodyGivesEmptyEntity) {
    // A body with no name=value pair, whether empty or JSON, still gets an entity, but an empty
    // one.
    for (const char* body : {"", "{\"name\":\"abc\"}"}) {
        reset_log();
        FakeRequest fake;
        fake.body = body;
        EXPECT_EQ(run(fake), (DWORD)HSE_STATUS_PENDING) << body;
        EXPECT_TRUE(fake.child_has_entity) << body;
        EXPECT_EQ(fake.child_entity, "") << body;
        EXPECT_EQ(fake.child_flags, (DWORD)HSE_EXEC_URL_IGNORE_CURRENT_INTERCEPTOR);
        EXPECT_EQ(read_log(), tonum_entry(strlen(body), strlen(body))) << body;
    }
}

TEST_F(ExtensionProcTest, BodyInPiecesRebuildsLikeWholeBody) {
    const std::string body = "name=" + GBK_TEST + "&memo=abc+abc!!&__VIEWSTATE=%41";
    // __VIEWSTATE keeps its value exactly as sent instead of being encoded again.
    const std::string rebuilt = "name=%2A%2A%2A%2A&memo=%2A%2A%2A+%2A%2A%2A%21%21&__VIEWSTATE=%41&";
    struct Case {
        bool whole;
        DWORD available;
        std::vector<int> reads;
    };
    // The four cases are: the whole body preloaded, nothing preloaded with one read for
    // everything, one byte per read, and 7 bytes preloaded followed by mixed read sizes.
    const Case cases[] = {
        {true, 0, {}},
        {false, 0, {}},                                // one read for all of it
        {false, 0, std::vector<int>(body.size(), 1)},  // one byte at a time
        {false, 7, {3, 5, 11}},                        // then the rest
    };
    for (const Case& c : cases) {
        reset_log();
        FakeRequest fake;
        fake.body = body;
        fake.whole_body = c.whole;
        fake.available = c.available;
        fake.reads = c.reads;
        EXPECT_EQ(run(fake), (DWORD)HSE_STATUS_PENDING);
        EXPECT_EQ(fake.child_entity, rebuilt);
        // curnum counts only the bytes available before reading, so it is the body size for a
        // whole body and c.available otherwise.
        size_t have = c.whole ? body.size() : c.available;
        EXPECT_EQ(read_log(), tonum_entry(body.size(), have));
    }
}

TEST_F(ExtensionProcTest, BodyGatheringFailures) {
    struct Case {
        const char* why;
        DWORD available;
        std::vector<int> reads;
        std::string log;
    };
    // Each failure ends with an error before any completion routine, child request or write. Only
    // a failing ReadClient leaves a log entry, carrying the error code the fake set.
    const Case cases[] = {
        {"more available than the total", 40, {}, ""},
        {"ReadClient fails", 2, {3, READ_FAIL}, log_entry("errorno:1234")},
        {"ReadClient gives no byte", 2, {3, 0}, ""},
        {"ReadClient claims more than asked", 0, {READ_TOO_MUCH}, ""},
    };
    for (const Case& c : cases) {
        reset_log();
        FakeRequest fake;
        fake.body = "a=1&b=2&c=3";
        fake.whole_body = false;
        fake.available = c.available;
        fake.reads = c.reads;
        EXPECT_EQ(run(fake), (DWORD)HSE_STATUS_ERROR) << c.why;
        EXPECT_EQ(fake.io_completion_calls + fake.exec_calls + fake.write_calls, 0) << c.why;
        EXPECT_EQ(read_log(), c.log) << c.why;
    }
}

TEST_F(ExtensionProcTest, ServerSupportFailuresFreeTheBlock) {
    struct Case {
        const char* method;
        BOOL io_result;
        BOOL exec_result;
        std::string log;
    };
    // A failed completion install means no child is started. Either failure is logged after the
    // size entry of a filtered POST, while a GET logs only the failure.
    const Case cases[] = {
        {"POST", FALSE, TRUE, tonum_entry(3, 3) + log_entry("io error!")},
        {"POST", TRUE, FALSE, tonum_entry(3, 3) + log_entry("exec error!")},
        {"GET", FALSE, TRUE, log_entry("io error!")},
        {"GET", TRUE, FALSE, log_entry("exec error!")},
    };
    for (const Case& c : cases) {
        reset_log();
        FakeRequest fake;
        fake.method = c.method;
        fake.body = "a=1";
        fake.io_completion_result = c.io_result;
        fake.exec_result = c.exec_result;
        EXPECT_EQ(run(fake), (DWORD)HSE_STATUS_ERROR);
        EXPECT_EQ(fake.exec_calls, c.io_result ? 1 : 0);
        // With an error status, run calls no routine, so the session is never ended through it.
        EXPECT_EQ(fake.done_calls, 0);
        EXPECT_EQ(read_log(), c.log);
    }
}

TEST_F(ExtensionProcTest, NoticePageWhenWordFoundAndActionOn) {
    extension_config->allow_filt_post_action = 1;
    FakeRequest fake;
    fake.body = "a=1&b=abc!!";
    EXPECT_EQ(run(fake), (DWORD)HSE_STATUS_SUCCESS);
    // Content-Length 21 is the byte count of NOTICE_TEXT, which is checked just below.
    const std::string expected =
        "HTTP/1.1 200 Ok\r\nContent-Length: 21\r\nConnection: close\r\n"
        "Content-Type: text/html\r\n\r\n" +
        NOTICE_TEXT;
    EXPECT_EQ(NOTICE_TEXT.size(), 21u);
    EXPECT_EQ(fake.written, expected);
    EXPECT_EQ(fake.write_calls, 1);
    // The notice goes out in one synchronous write and no child request follows; 11 in the size
    // entry is the body length.
    EXPECT_EQ(fake.write_flags, (DWORD)HSE_IO_SYNC);
    EXPECT_EQ(fake.io_completion_calls + fake.exec_calls, 0);
    EXPECT_EQ(read_log(), tonum_entry(11, 11));

    // A body without a dictionary word is executed as a child request as usual.
    FakeRequest clean;  // no word: executed as usual
    clean.body = "a=1";
    EXPECT_EQ(run(clean), (DWORD)HSE_STATUS_PENDING);
    EXPECT_EQ(clean.write_calls, 0);
}

// 600 fields, with a word only in the last, show that every field is parsed and the last one is
// still filtered; each z becomes %7A.
TEST_F(ExtensionProcTest, FieldTableGrowsForManyFields) {
    std::string body;
    std::string rebuilt;
    for (int i = 0; i < 600; i++) {
        std::string sep = i ? "&" : "";
        body += sep + "f" + std::to_string(i) + "=" + (i == 599 ? "abc!!" : "z");
        rebuilt += sep + "f" + std::to_string(i) + "=" + (i == 599 ? "%2A%2A%2A%21%21" : "%7A");
    }
    FakeRequest fake;
    fake.body = body;
    EXPECT_EQ(run(fake), (DWORD)HSE_STATUS_PENDING);
    EXPECT_EQ(fake.child_entity, rebuilt);
}

TEST_F(ExtensionProcTest, OversizedBodyIsRefusedBeforeReading) {
    // Both totals, one past MAX_FILTERED_BODY and the largest DWORD, are refused from cbTotalBytes
    // alone before any read, and the claimed size goes into the log.
    for (DWORD total : {MAX_FILTERED_BODY + 1, (DWORD)0xFFFFFFFF}) {
        reset_log();
        FakeRequest fake;
        fake.body = "a=1";
        fake.whole_body = false;
        fake.total_override = total;
        EXPECT_EQ(run(fake), (DWORD)HSE_STATUS_ERROR) << total;
        EXPECT_EQ(fake.read_calls, 0u);
        EXPECT_EQ(fake.io_completion_calls + fake.exec_calls, 0);
        EXPECT_EQ(read_log(), log_entry("post body too large:" + std::to_string(total)));
    }
}

TEST_F(ExtensionProcTest, BlockSizeIsComputedWithoutOverflow) {
    // The largest body and value would wrap a 32-bit size several times over.
    uint64_t size = filtered_block_size(0xFFFFFFFFu, 0xFFFFFFFFu, 0x7FFFFFFF);
    EXPECT_EQ(size, sizeof(ExecBlock) + 0x100000000ull + 0x80000000ull + 3ull * 0xFFFFFFFFull + 1);
    EXPECT_EQ(filtered_block_size(0, 0, 0), sizeof(ExecBlock) + 3);
}

// A long path is filtered with its query whole; only a child URL beyond the
// largest one carried is refused, and then its body is neither read nor
// passed on.
TEST_F(ExtensionProcTest, LongChildUrlIsFilteredWholeOrRefused) {
    struct Case {
        size_t path_length;
        const char* query;
        bool filtered;
    };
    // The path is '/' followed by 'p's up to the given length, so with the 4-byte "?id=" a path of
    // MAX_CHILD_URL - 4 gives a URL of exactly MAX_CHILD_URL, and one byte more is refused.
    const Case cases[] = {
        {1024, "id=5", true},
        {5000, "", true},
        {MAX_CHILD_URL - 4, "id=", true},  // exactly the largest URL
        {MAX_CHILD_URL - 3, "id=", false},
        {MAX_CHILD_URL + 1, "", false},
    };
    for (const Case& c : cases) {
        reset_log();
        FakeRequest fake;
        fake.path_info = "/" + std::string(c.path_length - 1, 'p');
        fake.query = c.query;
        fake.body = "a=abc!!";
        // Nothing is preloaded, so curnum is 0 in the size entry of a filtered case.
        fake.whole_body = false;
        std::string url = fake.path_info + (c.query[0] ? std::string("?") + c.query : "");
        DWORD status = run(fake);
        if (c.filtered) {
            EXPECT_EQ(status, (DWORD)HSE_STATUS_PENDING) << c.path_length;
            EXPECT_EQ(fake.child_url, url) << c.path_length;
            EXPECT_EQ(fake.child_entity, "a=%2A%2A%2A%21%21") << c.path_length;
            EXPECT_EQ(read_log(), tonum_entry(7, 0)) << c.path_length;
        } else {
            EXPECT_EQ(status, (DWORD)HSE_STATUS_ERROR) << c.path_length;
            EXPECT_EQ(fake.read_calls, 0u) << c.path_length;
            EXPECT_EQ(fake.io_completion_calls + fake.exec_calls, 0) << c.path_length;
            // The log gives the full length of the refused URL, query included.
            EXPECT_EQ(read_log(), log_entry("post url too long:" + std::to_string(url.size())))
                << c.path_length;
        }
    }
}

}  // namespace
