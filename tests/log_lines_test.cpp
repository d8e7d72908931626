// Log lines are never cut or glued silently: refusal lines hold the longest
// URL the filter screens, and an entry that could not be written whole is
// ended before the next one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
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

// logrotate's "create" with "delaycompress": the log is moved away and
// created anew while writers go on; the file moved away is read and deleted
// (compressed) at the next rotation. Every entry must be in one of the files:
// a writer that kept the moved file would lose what it wrote there after the
// next rotation read it.
TEST(LogFile, RotationByMoveAndCreateUnderLoadLosesNoEntry) {
    const std::string folder = testing::TempDir() + "log_rotation_" + std::to_string(getpid());
    mkdir(folder.c_str(), 0755);
    const std::string path = folder + "/Bastiel.log";
    LogFile log;
    log.file = nullptr;
    log.lock = nullptr;
    ASSERT_EQ(log_file_open(&log, path.c_str(), "at"), 1);

    constexpr int WRITERS = 4;
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; !stop; ++i) {
                const std::string entry = "entry " + std::to_string(w) + "-" + std::to_string(i) + "\n";
                log_file_append(&log, entry.data(), entry.size());
                ++written;
            }
        });
    }
    auto read_and_remove = [](const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::remove(name.c_str());
        return bytes;
    };
    std::string collected;
    constexpr int ROTATIONS = 6;
    for (int r = 1; r <= ROTATIONS; ++r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const std::string moved = path + "." + std::to_string(r);
        ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
        const int created = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0640);
        ASSERT_GE(created, 0);
        close(created);
        if (r > 1) collected += read_and_remove(path + "." + std::to_string(r - 1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop = true;
    for (std::thread& writer : writers) writer.join();
    log_file_close(&log);
    collected += read_and_remove(path + "." + std::to_string(ROTATIONS));
    const std::string last = read_and_remove(path);
    EXPECT_GT(last.size(), 0u) << "entries after the last rotation go to the new file";
    collected += last;
    rmdir(folder.c_str());

    // Each entry of each writer exactly once.
    int lines = 0;
    std::istringstream in(collected);
    std::string line;
    std::vector<std::vector<int>> seen(WRITERS);
    while (std::getline(in, line)) {
        ASSERT_EQ(line.rfind("entry ", 0), 0u) << line;
        int w = 0, i = 0;
        ASSERT_EQ(sscanf(line.c_str(), "entry %d-%d", &w, &i), 2) << line;
        ASSERT_TRUE(w >= 0 && w < WRITERS);
        seen[w].push_back(i);
        ++lines;
    }
    EXPECT_EQ(lines, written.load());
    for (int w = 0; w < WRITERS; ++w) {
        std::sort(seen[w].begin(), seen[w].end());
        for (size_t i = 0; i < seen[w].size(); ++i) {
            ASSERT_EQ(seen[w][i], static_cast<int>(i)) << "writer " << w << ": an entry lost or doubled";
        }
    }
}

}  // namespace
