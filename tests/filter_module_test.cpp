// The filter as a whole: start-up and shut-down on a folder of its own,
// notification dispatch on a connection, and the loadable module itself.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "filter/filter_proc.h"
#include "filter/filter_state.h"
#include "filter/request_context.h"
#include "platform/isapi.h"
#include "tests/support/filter_test_server.h"
#include "tests/support/linked_modules.h"
#include "tests/support/test_files.h"

namespace {

// Searching resumes one byte past each hit, so overlapping matches count; "aa" occurs twice in
// "aaa".
int count_of(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Runs filter_start on the folder and filter_stop at the end of the scope.
struct StartedFilter {
    // The log is expected as Bastiel.log directly inside the folder.
    explicit StartedFilter(const TempFolder& folder) : log_path(folder.file("Bastiel.log")) {
        // Start-up's stdout is captured only so it stays out of the test output; the text is
        // discarded.
        testing::internal::CaptureStdout();  // start-up's diagnostic lines
        filter_start(folder.path.c_str());
        testing::internal::GetCapturedStdout();
    }
    // Stopping in the destructor clears the globals at the end of each scope, which lets tests
    // check the cleared state right after the block.
    ~StartedFilter() { filter_stop(); }
    std::string log() const { return read_file(log_path); }
    std::string log_path;
};

TEST(FilterStart, WithoutAnyFileLoadsZeroConfigAndEmptyTables) {
    TempFolder folder;
    {
        StartedFilter filter(folder);
        ASSERT_NE(filter_config, nullptr);
        // make_unique value-initializes the struct, so every byte but ad_text_length starts at
        // zero, and the memcmp demands that start-up left exactly that.
        auto zero = std::make_unique<FilterConfig>();
        zero->ad_text_length = -1;  // no ad file
        EXPECT_EQ(memcmp(filter_config, zero.get(), sizeof(FilterConfig)), 0);
        EXPECT_STREQ(module_folder, folder.path.c_str());
        EXPECT_NE(client_table.lock, nullptr);
        EXPECT_NE(download_lock, nullptr);
        EXPECT_NE(client_table.groups, nullptr);
        EXPECT_NE(client_table.entries, nullptr);
        EXPECT_NE(filter_dictionary, nullptr);
        EXPECT_NE(injection_list, nullptr);

        // Only the configuration file is named: data files whose keys are
        // absent are not opened at all.
        std::string log = filter.log();
        EXPECT_EQ(count_of(log, "cannot open"), 1) << log;
        // folder.path is joined to "system.ini" directly, so it already ends with a separator.
        EXPECT_EQ(count_of(log, "\tcannot open configuration file: " + folder.path + "system.ini\r\r\n"), 1) << log;
    }
    // The block has closed, so ~StartedFilter has run filter_stop, and every table and lock
    // pointer must be null again.
    EXPECT_EQ(filter_config, nullptr);
    EXPECT_EQ(client_table.groups, nullptr);
    EXPECT_EQ(client_table.entries, nullptr);
    EXPECT_EQ(filter_dictionary, nullptr);
    EXPECT_EQ(injection_list, nullptr);
    EXPECT_EQ(client_table.lock, nullptr);
    EXPECT_EQ(download_lock, nullptr);
}

TEST(FilterStart, NamesEachConfiguredFileThatCannotBeOpenedAndEachCutValue) {
    TempFolder folder;
    write_file(folder.file("system.ini"),
               "$allow_ad = \"1\"\n"
               "$filt_dict_file_path = \"nodict.dat\"\n"
               "$anti_cc_file_path = \"nocc.txt\"\n"
               "anti_injection_file_path = \"nosql.txt\"\n"
               "$ad_file_path = \"noad.txt\"\n"
               "$allow_request_method = \"" + std::string(1100, 'M') + "\"\n");
    StartedFilter filter(folder);
    EXPECT_EQ(filter_config->allow_ad, 1);
    EXPECT_EQ(filter_config->ad_text_length, -1);
    std::string log = filter.log();
    for (const char* line : {"cannot open dictionary file: %snodict.dat", "cannot open anti-CC file: %snocc.txt",
                             "cannot open injection word file: %snosql.txt",
                             "cannot open advertisement file: %snoad.txt"}) {
        std::string expected = line;
        // The %s in each template is replaced by the folder path before counting.
        expected.replace(expected.find("%s"), 2, folder.path);
        EXPECT_EQ(count_of(log, "\t" + expected + "\r\r\n"), 1) << expected << "\n" << log;
    }
    EXPECT_EQ(count_of(log, "\tconfig value cut: $allow_request_method\r\r\n"), 1) << log;
    // system.ini exists here, so the configuration-file message must not appear.
    EXPECT_EQ(count_of(log, "configuration file"), 0);
}

TEST(ModuleFilePath, JoinsOnlyWhatFits) {
    TempFolder folder;
    StartedFilter filter(folder);
    // room is what is left for the relative part after the folder path and the terminating zero.
    size_t room = MODULE_PATH_SIZE - 1 - folder.path.size();
    struct Case {
        std::string relative;
        int result;
    } cases[] = {
        {"dict.dat", 1},
        {"", 1},
        {std::string(room, 'a'), 1},      // 259 bytes and the zero
        {std::string(room + 1, 'a'), 0},  // one byte too many
        {std::string(2000, 'a'), 0},
    };
    for (const Case& c : cases) {
        // The buffer starts non-empty so the check below can show that a failed join empties it.
        char path[MODULE_PATH_SIZE] = "stale";
        EXPECT_EQ(module_file_path(c.relative.c_str(), path), c.result) << c.relative.size();
        // A successful join is just the folder followed by the relative text; a failed one leaves
        // an empty string.
        EXPECT_EQ(std::string(path), c.result ? folder.path + c.relative : "") << c.relative.size();
    }
}

TEST(FilterStart, WithoutAFolderNothingIsOpenedInTheCurrentFolder) {
    TempFolder folder;
    std::filesystem::path previous = std::filesystem::current_path();
    // Making the temporary folder current means any file opened by a relative name would appear
    // there and be seen.
    std::filesystem::current_path(folder.path);
    std::string too_long = folder.path + std::string(300, 'd') + "/";
    // Both an empty folder and one too long to store leave module_folder empty.
    for (const std::string& start_folder : {std::string(), too_long}) {
        write_file("system.ini", "$allow_ad = \"1\"\n");  // in the current folder
        testing::internal::CaptureStdout();
        filter_start(start_folder.c_str());
        testing::internal::GetCapturedStdout();
        EXPECT_STREQ(module_folder, "");
        // allow_ad stays 0 although a system.ini with allow_ad 1 sits in the current folder.
        EXPECT_EQ(filter_config->allow_ad, 0) << "system.ini of the current folder not read";
        char path[MODULE_PATH_SIZE];
        EXPECT_EQ(module_file_path("system.ini", path), 0);
        // No log is written into the current folder either.
        EXPECT_FALSE(file_exists("Bastiel.log"));
        // Each round stops the filter itself, because no StartedFilter owns this start.
        filter_stop();
    }
    std::filesystem::current_path(previous);
}

TEST(FilterStart, PathTooLongIsTreatedAsMissing) {
    TempFolder folder;
    // The joined path cut to 259 bytes would name this existing file; it must
    // not be opened under the cut name.
    std::string relative = "ad" + std::string(300, 'x');
    // cut is the relative name shortened to the room left after the folder, which is the name a
    // truncating join would produce.
    std::string cut = relative.substr(0, MODULE_PATH_SIZE - 1 - folder.path.size());
    write_file(folder.file(cut), "<b>ad</b>");
    write_file(folder.file("system.ini"), "$ad_file_path = \"" + relative + "\"\n");
    StartedFilter filter(folder);
    // -1 means no advertisement was loaded, so the cut name was not opened.
    EXPECT_EQ(filter_config->ad_text_length, -1);
    EXPECT_EQ(filter_config->ad_text[0], 0);
    EXPECT_EQ(count_of(filter.log(), "cannot open advertisement file: " + folder.path + relative), 1);
}

TEST(FilterStart, StartsAndStopsRepeatedlyWithFreshState) {
    TempFolder folder;
    for (int round = 0; round < 3; ++round) {
        write_file(folder.file("system.ini"), "$allow_filt = \"" + std::to_string(round) + "\"\n");
        StartedFilter filter(folder);
        EXPECT_EQ(filter_config->allow_filt, round);
        // The previous round left page_count 7 in slot 0, so a used count of 0 shows the client
        // table was rebuilt.
        EXPECT_EQ(client_table.state->used, 0) << "a fresh client table each time";
        ClientKey key{};
        // The lock for the key's group is held around find_client_slot_locked, which expects it to
        // be held; on an empty table the first slot found is 0.
        client_key_of(&client_table, "10.0.0.1", &key);
        platform_lock_enter(client_lock_of(&client_table, &key));
        EXPECT_EQ(find_client_slot_locked(&client_table, &key, platform_tick_ms()), 0);
        platform_lock_leave(client_lock_of(&client_table, &key));
        // Marking slot 0 gives the next round stale data that it must not see.
        client_slot_at(&client_table, 0)->page_count = 7;
    }
}

// ---- dispatch on a fake connection ------------------------------------------------

// A connection of the test server with the filter linked in; each
// preproc_headers call begins a new request on it (GET /index.htm from
// 10.0.0.1:5000).
struct FakeConnection {
    FakeConnection() {
        EventLines ignored;
        // Loading the test server produces event lines that this fixture does not check.
        server.load(ignored, false);
    }
    // server must be declared before link and pfc, because they are initialized from it in
    // declaration order.
    FilterTestServer server{linked_scenario_modules().filter};
    FilterConnection* link = server.open_connection("10.0.0.1", 5000, false);
    HTTP_FILTER_CONTEXT& pfc = link->context;
    std::vector<MemoryBlock>& memory = link->memory;  // AllocMem, in call order
    bool alloc_fails = false;                        // for the next request
};

DWORD preproc_headers(FakeConnection& connection) {
    FilterRequest request;
    request.url = "/index.htm";
    // When alloc_fails is set, allocation is made to fail from the first AllocMem of the request;
    // otherwise 0 leaves every allocation working.
    request.alloc_fail_from = connection.alloc_fails ? 1 : 0;
    connection.server.begin_request(connection.link, request);
    EventLines lines;
    return connection.server.preproc(connection.link, lines);
}

TEST(FilterProc, VersionRecord) {
    HTTP_FILTER_VERSION version{};
    version.dwServerFilterVersion = HTTP_FILTER_REVISION;
    EXPECT_EQ(filter_version(&version), TRUE);
    // The version, description and flags are fixed values that the exported GetFilterVersion must
    // report the same way.
    EXPECT_EQ(version.dwFilterVersion, 0x40000u);
    EXPECT_STREQ(version.lpszFilterDesc, "zdn url filter");
    EXPECT_EQ(version.dwFlags, 0x255C0u);
}

TEST(FilterProc, EachRequestOnAConnectionStartsFromAZeroRecord) {
    TempFolder folder;
    StartedFilter filter(folder);
    FakeConnection connection;

    preproc_headers(connection);
    // One AllocMem per request: the request record is exactly that first block.
    ASSERT_EQ(connection.memory.size(), 1u);
    RequestContext* first = request_context_of(&connection.pfc);
    ASSERT_EQ(static_cast<void*>(first), connection.memory[0].bytes.get());
    EXPECT_EQ(first->url_map_seen, 0);
    // What the first request's later stages leave behind.
    first->url_map_seen = 1;
    first->ad_done = 1;
    first->throttle_started = 1;
    first->is_html = 1;
    first->gbk_carry = 1;
    first->charset = CHARSET_UTF8;
    strcpy(first->content_type, "text/html");

    // Not handled: returns at once and changes nothing.
    std::vector<unsigned char> before(connection.memory[0].bytes.get(), connection.memory[0].bytes.get() + sizeof(RequestContext));
    // A null notification buffer is passed; these notifications return without using it.
    EXPECT_EQ(filter_proc(&connection.pfc, SF_NOTIFY_END_OF_NET_SESSION, nullptr),
              static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
    EXPECT_EQ(filter_proc(&connection.pfc, SF_NOTIFY_LOG, nullptr), static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
    EXPECT_EQ(request_context_of(&connection.pfc), first);
    EXPECT_EQ(memcmp(before.data(), first, sizeof(RequestContext)), 0);

    // The second request gets a new block, the second AllocMem, instead of reusing the first
    // record, and every field starts at zero.
    preproc_headers(connection);
    ASSERT_EQ(connection.memory.size(), 2u);
    RequestContext* second = request_context_of(&connection.pfc);
    ASSERT_EQ(static_cast<void*>(second), connection.memory[1].bytes.get());
    EXPECT_EQ(second->url_map_seen, 0);
    EXPECT_EQ(second->ad_done, 0);
    EXPECT_EQ(second->throttle_started, 0);
    EXPECT_EQ(second->is_html, 0);
    EXPECT_EQ(second->gbk_carry, 0);
    EXPECT_EQ(second->charset, CHARSET_UNDECIDED);
    EXPECT_EQ(second->content_type[0], 0);
    EXPECT_EQ(second->throttle_window_bytes, 0);
    EXPECT_EQ(filter_proc(&connection.pfc, SF_NOTIFY_END_OF_REQUEST, nullptr),
              static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
    // Every call in this test found a record, so no "im is null" line was logged.
    EXPECT_EQ(count_of(filter.log(), "im is null"), 0);
}

TEST(FilterProc, FailedAllocationLeavesTheRequestWithoutARecord) {
    TempFolder folder;
    StartedFilter filter(folder);
    FakeConnection connection;
    preproc_headers(connection);  // an earlier request on the connection
    ASSERT_NE(request_context_of(&connection.pfc), nullptr);

    connection.alloc_fails = true;
    // The failed allocation does not fail the request; the filter moves on to the next
    // notification.
    EXPECT_EQ(preproc_headers(connection), static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
    EXPECT_EQ(request_context_of(&connection.pfc), nullptr) << "the earlier request's record is not reused";
    // Every later notification returns at once, before looking at its structure.
    for (DWORD notification : {SF_NOTIFY_URL_MAP, SF_NOTIFY_SEND_RESPONSE, SF_NOTIFY_SEND_RAW_DATA, SF_NOTIFY_END_OF_REQUEST})
        EXPECT_EQ(filter_proc(&connection.pfc, notification, nullptr), static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
    std::string log = filter.log();
    // Across the failed preproc call and the four later notifications, exactly one "filterproc"
    // line and one "endrequest" line are logged.
    EXPECT_EQ(count_of(log, "\tfilterproc im is null!\r\r\n"), 1) << log;
    EXPECT_EQ(count_of(log, "\tendrequest im is null!\r\r\n"), 1) << log;
}

// ---- the loadable module ------------------------------------------------------------

TEST(FilterModule, LoadsFromItsFolderAndExportsTheEntryPoints) {
    TempFolder folder;
    std::string module_path = folder.file("Quillgate.so");
    // The built module is copied into the temporary folder so that it looks for its folder next to
    // its own file.
    std::filesystem::copy_file(QUILL_FILTER_MODULE, module_path);
    write_file(folder.file("system.ini"), "$filt_dict_file_path = \"nodict.dat\"\n");

    testing::internal::CaptureStdout();
    // Loading the module runs its start-up; this is why the log and the dictionary message appear
    // without an explicit filter_start call.
    void* module = dlopen(module_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(module, nullptr) << dlerror();

    using GetFilterVersionFn = BOOL(WINAPI*)(HTTP_FILTER_VERSION*);
    using HttpFilterProcFn = DWORD(WINAPI*)(HTTP_FILTER_CONTEXT*, DWORD, LPVOID);
    auto get_version = reinterpret_cast<GetFilterVersionFn>(dlsym(module, "GetFilterVersion"));
    auto filter_proc_export = reinterpret_cast<HttpFilterProcFn>(dlsym(module, "HttpFilterProc"));
    ASSERT_NE(get_version, nullptr);
    ASSERT_NE(filter_proc_export, nullptr);
    // filter_start exists in the module but must not be visible through dlsym.
    EXPECT_EQ(dlsym(module, "filter_start"), nullptr) << "only the entry points are exported";

    HTTP_FILTER_VERSION version{};
    EXPECT_EQ(get_version(&version), TRUE);
    EXPECT_EQ(version.dwFilterVersion, 0x40000u);
    EXPECT_STREQ(version.lpszFilterDesc, "zdn url filter");
    EXPECT_EQ(version.dwFlags, 0x255C0u);

    // The fake connection's context is handed straight to the exported HttpFilterProc.
    FakeConnection connection;
    EXPECT_EQ(filter_proc_export(&connection.pfc, SF_NOTIFY_END_OF_NET_SESSION, nullptr),
              static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));

    // The module found its own folder: the log and the configured path are there.
    std::string log = read_file(folder.file("Bastiel.log"));
    // The module reports its folder resolved to a canonical path with a trailing slash, so the
    // temporary path is resolved the same way before comparing.
    std::string real_folder = std::filesystem::canonical(folder.path).string() + "/";
    EXPECT_EQ(count_of(log, "cannot open dictionary file: " + real_folder + "nodict.dat"), 1) << log;
    // dlclose returns 0 when the module unloads without error.
    EXPECT_EQ(dlclose(module), 0);
}

}  // namespace
