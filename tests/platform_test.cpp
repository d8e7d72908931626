// The platform layer on this system: Windows-style text files, '\' paths,
// the tick count's wrap-around, the clock hooks, the thread's last error,
// the module's own file and the mapping of a shared table's file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "common/url_helpers.h"
#include "platform/module_entry.h"
#include "platform/platform.h"
#include "tests/support/test_files.h"

namespace {

void write_through(const std::string& path, const char* mode, const std::string& bytes) {
    FILE* file = platform_fopen(path.c_str(), mode);
    ASSERT_NE(file, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}

std::string read_through(const std::string& path, const char* mode) {
    FILE* file = platform_fopen(path.c_str(), mode);
    if (!file) return "<null>";
    std::string bytes;
    char buffer[3];  // small, so CR LF pairs straddle reads
    size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, count);
    fclose(file);
    return bytes;
}

TEST(PlatformFile, TextModeWritesEveryLineFeedAsCrLf) {
    struct Case {
        const char* written;
        const char* on_disk;
    } cases[] = {
        {"a\n", "a\r\n"},
        {"log line\r\n", "log line\r\r\n"},  // a line ending in CR LF ends in CR CR LF
        {"\n\n", "\r\n\r\n"},
        {"no line feed", "no line feed"},
        {"one\ntwo\r\nthree", "one\r\ntwo\r\r\nthree"},  // runs between line feeds kept whole
    };
    TempFolder folder;
    for (const Case& c : cases) {
        std::string path = folder.file("text.txt");
        write_through(path, "wt", c.written);
        EXPECT_EQ(read_file(path), c.on_disk) << c.written;
        write_through(path, "wb", c.written);
        EXPECT_EQ(read_file(path), c.written) << "binary mode changes nothing";
    }
}

TEST(PlatformFile, TextModeReadsCrLfAsLineFeedAndStopsAtCtrlZ) {
    struct Case {
        std::string on_disk;
        std::string read;
    } cases[] = {
        {"x\r\ny\r\n", "x\ny\n"},
        {"lone\rcr", "lone\rcr"},
        {"cr at end\r", "cr at end\r"},
        {"\r\r\n", "\r\n"},
        {std::string("before\x1a" "after\r\n"), "before"},
        {std::string("\x1a"), ""},
    };
    TempFolder folder;
    for (const Case& c : cases) {
        write_file(folder.file("in.txt"), c.on_disk);
        EXPECT_EQ(read_through(folder.file("in.txt"), "rt"), c.read) << c.on_disk;
        EXPECT_EQ(read_through(folder.file("in.txt"), "rb"), c.on_disk);
        EXPECT_EQ(read_through(folder.file("in.txt"), "r"), c.on_disk) << "no 't': bytes as they are";
    }
}

TEST(PlatformFile, AppendKeepsAndWriteTruncates) {
    TempFolder folder;
    std::string path = folder.file("log.txt");
    write_through(path, "at", "one\n");
    write_through(path, "at", "two\n");
    EXPECT_EQ(read_file(path), "one\r\ntwo\r\n");
    write_through(path, "wt", "three\n");
    EXPECT_EQ(read_file(path), "three\r\n");
    EXPECT_EQ(platform_fopen(folder.file("missing.txt").c_str(), "rt"), nullptr);
}

// Servers that share a modules folder append to its logs from several
// processes at once; each entry, written and flushed whole, must land whole.
TEST(PlatformFile, TextLogsTakeWholeEntriesFromSeveralProcesses) {
    TempFolder folder;
    std::string path = folder.file("shared.log");
    constexpr int WRITERS = 3;
    constexpr int ENTRIES = 150;
    constexpr size_t ENTRY_BYTES = 40000;  // the filter's longest lines are about this long
    pid_t children[WRITERS];
    for (int w = 0; w < WRITERS; ++w) {
        children[w] = fork();
        ASSERT_GE(children[w], 0);
        if (children[w] == 0) {
            FILE* file = platform_fopen(path.c_str(), "at");
            if (!file) _exit(1);
            std::string entry(ENTRY_BYTES, static_cast<char>('a' + w));
            entry += "\r\n";
            for (int i = 0; i < ENTRIES; ++i) {
                if (fwrite(entry.data(), 1, entry.size(), file) != entry.size() || fflush(file) != 0) _exit(1);
            }
            fclose(file);
            _exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string log = read_file(path);
    int counts[WRITERS] = {};
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find("\r\r\n", at);
        ASSERT_NE(end, std::string::npos) << "entry without its ending at " << at;
        std::string entry = log.substr(at, end - at);
        char letter = entry.empty() ? 0 : entry[0];
        ASSERT_TRUE(letter >= 'a' && letter < 'a' + WRITERS) << "at " << at;
        ASSERT_TRUE(entry.size() == ENTRY_BYTES && entry.find_first_not_of(letter) == std::string::npos)
            << "torn entry of " << entry.size() << " bytes at " << at;
        ++counts[letter - 'a'];
        at = end + 3;
    }
    for (int count : counts) EXPECT_EQ(count, ENTRIES);
}

// A log emptied at start-up ("wt") is still written at its end, so a second
// process that empties it while the first writes leaves no hole and
// overwrites nothing.
TEST(PlatformFile, EmptiedLogIsStillWrittenAtItsEnd) {
    TempFolder folder;
    std::string path = folder.file("post.log");
    FILE* first = platform_fopen(path.c_str(), "wt");
    ASSERT_NE(first, nullptr);
    fputs("first process, before\n", first);
    fflush(first);
    FILE* second = platform_fopen(path.c_str(), "wt");
    ASSERT_NE(second, nullptr);
    fputs("second\n", second);
    fflush(second);
    fputs("first\n", first);
    fflush(first);
    fclose(first);
    fclose(second);
    EXPECT_EQ(read_file(path), "second\r\nfirst\r\n");
}

TEST(PlatformFile, BackslashSeparatesFolders) {
    TempFolder folder;
    std::filesystem::create_directory(folder.file("data"));
    write_file(folder.file("data/dict.dat"), "words");
    // A path built as folder + "data\dict.dat" opens the same file.
    EXPECT_EQ(read_through(folder.path + "data\\dict.dat", "rb"), "words");
    EXPECT_EQ(platform_path_separator(), '/');
}

TEST(PlatformTime, TickDifferenceCrossesTheWrap) {
    struct Case {
        int32_t later;
        int32_t earlier;
        int32_t difference;
    } cases[] = {
        {1500, 500, 1000},
        {INT32_MIN + 4, INT32_MAX - 5, 10},  // the count wrapped between the two
        {0, -1, 1},
        {500, 1500, -1000},
    };
    for (const Case& c : cases) EXPECT_EQ(tick_difference(c.later, c.earlier), c.difference);
}

TEST(PlatformTime, RealTickCountAdvancesWithSleep) {
    int32_t before = platform_tick_ms();
    platform_sleep_ms(20);
    EXPECT_GE(tick_difference(platform_tick_ms(), before), 20);
}

int32_t hooked_tick() { return INT32_MAX; }
int64_t hooked_time() { return 1238792703; }
uint32_t hooked_sleep_total = 0;
void hooked_sleep(uint32_t milliseconds) { hooked_sleep_total += milliseconds; }
void hooked_local_time(LocalDateTime* out) { *out = LocalDateTime{2009, 4, 3, 21, 5, 3}; }

TEST(PlatformTime, HooksReplaceTheClocksUntilCleared) {
    PlatformClockHooks hooks = {hooked_tick, hooked_time, hooked_sleep, hooked_local_time};
    platform_set_clock_hooks(&hooks);
    EXPECT_EQ(platform_tick_ms(), INT32_MAX);
    EXPECT_EQ(platform_time_seconds(), 1238792703);
    platform_sleep_ms(60000);  // returns at once: the hook only counts
    EXPECT_EQ(hooked_sleep_total, 60000u);
    LocalDateTime now{};
    platform_local_time(&now);
    EXPECT_EQ(now.year, 2009);
    EXPECT_EQ(now.hour, 21);

    platform_set_clock_hooks(nullptr);
    EXPECT_NE(platform_time_seconds(), 1238792703);
    platform_local_time(&now);
    EXPECT_GE(now.year, 2024);
    EXPECT_GE(now.month, 1);
    EXPECT_LE(now.month, 12);
}

TEST(PlatformError, LastErrorBelongsToTheThread) {
    platform_set_last_error(87);
    uint32_t seen_by_other = 1;
    std::thread other([&] {
        seen_by_other = platform_get_last_error();
        platform_set_last_error(5);
    });
    other.join();
    EXPECT_EQ(seen_by_other, 0u);
    EXPECT_EQ(platform_get_last_error(), 87u);
}

TEST(PlatformModule, FileNameAndFolderOfTheRunningProgram) {
    char name[4096];
    int length = platform_module_file_name(reinterpret_cast<const void*>(&read_through), name, sizeof name);
    ASSERT_GT(length, 0);
    EXPECT_EQ(static_cast<size_t>(length), strlen(name));
    EXPECT_EQ(name[0], '/');
    EXPECT_NE(strstr(name, "platform_test"), nullptr);

    char folder[260];
    ASSERT_EQ(module_folder_of(name, folder, sizeof folder), 1);
    size_t folder_length = strlen(folder);
    ASSERT_GT(folder_length, 0u);
    EXPECT_EQ(folder[folder_length - 1], '/');
    EXPECT_EQ(std::string(name, folder_length), folder);
    EXPECT_EQ(strchr(name + folder_length, '/'), nullptr) << "the rest is the file name alone";

    // Too small a buffer gives 0, not a cut name.
    char small[4];
    EXPECT_EQ(platform_module_file_name(reinterpret_cast<const void*>(&read_through), small, sizeof small), 0);
}

// The table file is mapped on a large-page boundary (so that the page cache
// may map it in 2 MB pages), whatever its size, and every byte of it is the
// file's.
TEST(PlatformTableFile, MappedWholeOnALargePageBoundary) {
    TempFolder folder;
    const std::string path = folder.file("clients.tab");
    for (uint64_t size : {uint64_t{5000}, uint64_t{3} << 20}) {
        PlatformTableFile file;
        ASSERT_EQ(platform_table_file_open(path.c_str(), 1, &file), TABLE_FILE_OPENED);
        ASSERT_EQ(platform_table_file_renew(path.c_str(), &file, size), 1);
        unsigned char* base = static_cast<unsigned char*>(platform_table_file_map(&file));
        ASSERT_NE(base, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % (2u << 20), 0u) << size;
        base[0] = 1;
        base[size - 1] = 2;
        platform_table_file_unmap(base, size);
        platform_table_file_close(&file);
        const std::string bytes = read_file(path);
        ASSERT_EQ(bytes.size(), size);
        EXPECT_EQ(bytes.front(), 1);
        EXPECT_EQ(bytes.back(), 2);
    }
    EXPECT_EQ(read_file("/proc/self/maps").find(path), std::string::npos) << "unmapped";
}

}  // namespace
