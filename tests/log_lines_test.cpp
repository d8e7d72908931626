// Log lines are never cut or glued silently: refusal lines hold the longest
// URL the filter screens, and an entry that could not be written whole is
// ended before the next one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/log_file.h"
#include "tests/support/screening_fixture.h"

namespace {

namespace msg = screening_messages;

const char* const IP = "192.168.7.7";

// A URL of `length` bytes that ends in a tail worth checking.
std::string long_url(size_t length, const std::string& tail) {
    return "/" + std::string(length - 1 - tail.size(), 'a') + tail;
}

TEST(RefusalLines, HoldTheWholeLongUrl) {
    FilterFolder folder(
        "$allow_request_method = \"GET\"\n"
        "$allow_anti_steal = \"1\"\n"
        "$anti_steal_suffix_name = \".gif\"\n"
        "$anti_steal_dummy_path = \"/dummy.htm\"\n");

    const std::string refused = long_url(10240, "/end.htm?x=1");
    FakeRequest put(IP, "PUT", refused);
    EXPECT_EQ(put.preproc(), SF_STATUS_REQ_FINISHED);

    // The hotlink line carries the dummy path after the URL.
    const std::string image = long_url(15000, "/logo.gif");
    FakeRequest hotlink(IP, "GET", image);
    hotlink.header("Referer:", "http://evil.example/");
    EXPECT_EQ(hotlink.preproc(), SF_STATUS_REQ_NEXT_NOTIFICATION);

    std::vector<std::string> log = folder.log_messages();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], msg::METHOD_BEFORE + std::string("PUT") + msg::METHOD_AFTER + IP + " url=" + refused);
    EXPECT_EQ(log[1], msg::HOTLINK_REWRITTEN + std::string("http://evil.example/ baseurl:") + image +
                          " dummy:/dummy.htm");
}

// A file that takes `budget` more bytes, then fails every write (a disk
// that fills up part-way through an entry).
struct FillingDisk {
    std::string bytes;
    size_t budget = static_cast<size_t>(-1);
};

ssize_t filling_write(void* cookie, const char* buffer, size_t size) {
    FillingDisk* disk = static_cast<FillingDisk*>(cookie);
    if (disk->budget == 0) return -1;
    size_t taken = size < disk->budget ? size : disk->budget;
    disk->bytes.append(buffer, taken);
    disk->budget -= taken;
    return static_cast<ssize_t>(taken);
}

TEST(LogFile, AnEntryCutByAFailedWriteIsEndedBeforeTheNext) {
    FillingDisk disk;
    cookie_io_functions_t functions = {nullptr, filling_write, nullptr, nullptr};
    LogFile log = {fopencookie(&disk, "w", functions), nullptr, 0};
    ASSERT_NE(log.file, nullptr);
    auto append = [&](const std::string& entry) { log_file_append(&log, entry.data(), entry.size()); };

    append("first entry\r\n");
    disk.budget = 6;
    append("second entry\r\n");  // only "second" reaches the disk
    disk.budget = 0;
    append("third entry\r\n");   // nothing fits, not even the ending: dropped
    disk.budget = static_cast<size_t>(-1);
    append("fourth entry\r\n");
    append("fifth entry\r\n");
    EXPECT_EQ(disk.bytes, "first entry\r\nsecond\r\nfourth entry\r\nfifth entry\r\n");
    fclose(log.file);
}

}  // namespace
