// Lines written by several threads at once land whole, never interleaved.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "filter/activity_log.h"
#include "tests/support/test_files.h"

namespace {

TEST(ActivityLogConcurrency, ThreadsLogWholeLines) {
    TempFolder folder;
    std::string log_path = folder.file("Bastiel.log");
    ASSERT_EQ(open_activity_log(log_path.c_str()), 1);

    constexpr int THREADS = 4;
    constexpr int LINES = 500;
    // Long messages, so that a line takes more than one buffer's worth of writing.
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t] {
            // Each thread fills its body with its own letter, so a line whose text mixed two
            // threads would fail the whole-line check at the end.
            std::string body(3000, static_cast<char>('a' + t));
            for (int i = 0; i < LINES; ++i) write_log_format("t%d n%d %s", t, i, body.c_str());
        });
    }
    for (std::thread& thread : threads) thread.join();
    close_activity_log();

    std::string bytes = read_file(log_path);
    std::map<int, int> next_of_thread;
    size_t start = 0;
    int lines = 0;
    // The file is walked line by line, and every line must end in CR CR LF, which start then
    // skips. A torn or interleaved write shows up as a missing ending or a bad prefix.
    while (start < bytes.size()) {
        size_t end = bytes.find("\r\r\n", start);
        ASSERT_NE(end, std::string::npos) << "a line without its ending";
        std::string line = bytes.substr(start, end - start);
        start = end + 3;
        ++lines;
        size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos);
        // The first 15 bytes are the fixed prefix up to the opening quote of the date.
        ASSERT_EQ(line.compare(0, 15, "Bast:datetime=\""), 0);
        int t = -1;
        int n = -1;
        ASSERT_EQ(sscanf(line.c_str() + tab + 1, "t%d n%d", &t, &n), 2) << line.substr(0, 80);
        ASSERT_GE(t, 0);
        ASSERT_LT(t, THREADS);
        // The map starts each thread at 0, so one thread's lines must appear as 0, 1, 2 and on.
        // Lines of different threads may still alternate freely.
        EXPECT_EQ(n, next_of_thread[t]++) << "each thread's lines in its own order";
        std::string body(3000, static_cast<char>('a' + t));
        EXPECT_EQ(line.substr(line.size() - body.size()), body) << "line of thread " << t << " is whole";
    }
    EXPECT_EQ(lines, THREADS * LINES);
}

}  // namespace
