// Many request threads at once: log entries land whole, and form filtering
// shares the dictionary and the frequency table only by reading them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/log_file.h"
#include "common/word_lists.h"
#include "extension/extension_module.h"
#include "extension/extension_state.h"
#include "extension/form_filter.h"
#include "tests/support/test_files.h"

namespace {

// Four threads are enough for the work to overlap; the same count sizes the per-thread results and
// bookkeeping.
constexpr int THREADS = 4;

// Each thread writes 300 entries, each tagged with its thread number and a running count and
// followed by 2000 copies of the thread's own letter, so a torn or interleaved entry shows up as a
// wrong count or a foreign letter.
TEST(ExtensionConcurrency, LogEntriesLandWhole) {
    TempFolder folder;
    std::string path = folder.file("VaruRodo.log");
    ASSERT_EQ(log_file_open(&post_log, path.c_str(), "wt"), 1);
    constexpr int ENTRIES = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t] {
            std::string body(2000, static_cast<char>('a' + t));
            // 2100 bytes hold the longest text, such as "t3 n299 " (8 bytes) plus the 2000-byte
            // body, so snprintf never cuts an entry.
            char text[2100];
            for (int i = 0; i < ENTRIES; ++i) {
                snprintf(text, sizeof text, "t%d n%d %s", t, i, body.c_str());
                write_post_log(text);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // The file is read back only after every thread has joined and extension_stop has run, so no
    // write is still in flight during the check.
    extension_stop();

    // Each entry: the date line, then the text line, each ended by CR CR LF.
    std::string bytes = read_file(path);
    // Holds the expected next count for each thread; std::map starts each count at zero on first
    // use, so thread t's entries must arrive as n0, n1, n2 in its own order.
    std::map<int, int> next_of_thread;
    size_t at = 0;
    int entries = 0;
    while (at < bytes.size()) {
        size_t date_end = bytes.find("\r\r\n", at);
        ASSERT_NE(date_end, std::string::npos);
        // 19 is the length of the date line's fixed start, up to and including its opening quote.
        ASSERT_EQ(bytes.compare(at, 19, "VaruRodo:datetime=\""), 0);
        size_t text_start = date_end + 3;
        size_t text_end = bytes.find("\r\r\n", text_start);
        ASSERT_NE(text_end, std::string::npos);
        std::string text = bytes.substr(text_start, text_end - text_start);
        at = text_end + 3;
        int t = -1;
        int n = -1;
        ASSERT_EQ(sscanf(text.c_str(), "t%d n%d", &t, &n), 2) << text.substr(0, 40);
        ASSERT_GE(t, 0);
        ASSERT_LT(t, THREADS);
        EXPECT_EQ(n, next_of_thread[t]++);
        // If a piece of another entry were written into the middle, some of the last 2000 bytes
        // would not be this thread's letter.
        EXPECT_EQ(text.substr(text.size() - 2000), std::string(2000, static_cast<char>('a' + t)));
        ++entries;
    }
    EXPECT_EQ(entries, THREADS * ENTRIES);
}

// Each thread parses and filters the same body 2000 times against one dictionary and one frequency
// table, and every thread must get the same result as a single pass.
TEST(ExtensionConcurrency, FilteringSharesTablesReadOnly) {
    // "测试" (test) in GBK, the dictionary word; its first character is common.
    const std::string word = "\xB2\xE2\xCA\xD4";
    // The dictionary text ends each word with a zero byte; here the words are the GBK word and
    // abc.
    std::string plain = word + std::string(1, '\0') + "abc" + std::string(1, '\0');
    FilterDictionary* dictionary =
        load_dictionary(reinterpret_cast<const unsigned char*>(plain.data()), (int)plain.size());
    ASSERT_NE(dictionary, nullptr);
    std::vector<uint16_t> frequency(CHAR_FREQUENCY_SIZE, 0);
    // The table is indexed by first byte + 256 × second byte, so 0xB2 + 256 × 0xE2 = 58034 marks
    // the word's first two bytes; CHAR_FREQUENCY_SIZE must exceed that index.
    frequency[0xB2 + 256 * 0xE2] = 1;

    std::string body = "a=x" + word + "y&b=abc+abc!!&c=%E6%B5%8B%E8%AF%95";
    // Each value byte comes back percent-encoded, and each byte matched as a word comes back as
    // %2A: x gives %78, y gives %79 and the four GBK bytes give four %2A. The plus in abc+abc
    // stays, and c's value is decoded to six bytes, all of which come out starred.
    const std::string expected =
        "a=%78%2A%2A%2A%2A%79&b=%2A%2A%2A+%2A%2A%2A%21%21&c=%2A%2A%2A%2A%2A%2A";
    std::vector<std::string> results(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            const auto* raw = reinterpret_cast<const unsigned char*>(body.data());
            std::vector<FormField> fields(MAX_FORM_FIELDS);
            std::vector<unsigned char> decode(body.size() + 1);
            // Each thread owns its buffers. decode needs one byte per body byte plus a terminator,
            // and out needs three per byte (one %XX each) plus one.
            std::vector<unsigned char> out(3 * body.size() + 1);
            for (int i = 0; i < 2000; ++i) {
                int32_t longest = 0;
                int32_t count = parse_form_body(raw, (int32_t)body.size(), fields.data(),
                                                MAX_FORM_FIELDS, &longest);
                int32_t length = 0;
                filter_form_fields(fields.data(), count, decode.data(), out.data(), &length,
                                   dictionary, frequency.data());
                results[t].assign(reinterpret_cast<char*>(out.data()), length);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& result : results) EXPECT_EQ(result, expected);
    free_dictionary(dictionary);
}

}  // namespace
