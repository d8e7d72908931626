// Quillpost's start-up: its keys in system.ini, the character-frequency file,
// the dictionary, the log, and start and stop on a folder of its own.
#include "extension/extension_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/word_lists.h"
#include "extension/extension_module.h"
#include "extension/form_filter.h"
#include "platform/platform.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;

// Writes a file below the folder, creating its sub-folders.
void write_below(const fs::path& path, const std::string& bytes) {
    // Parent folders are created first, so nested targets such as bastfile/normal.db or
    // lists/words.dat can be written into a fresh temporary folder.
    fs::create_directories(path.parent_path());
    ::write_file(path.string(), bytes);
}

// A dictionary file as the list writer stores it.
void write_dictionary(const fs::path& path, const std::vector<std::string>& words) {
    // Each word is followed by one NUL byte, so {"abc", "xy"} gives the 7 bytes "abc\0xy\0" before
    // they are passed through scramble_bytes.
    std::string plain;
    for (const std::string& word : words) plain += word + std::string(1, '\0');
    // The output buffer has the same length as the plain bytes, so scramble_bytes writes exactly
    // plain.size() bytes and the stored file is the same size as the word list.
    std::string stored(plain.size(), '\0');
    scramble_bytes(reinterpret_cast<const unsigned char*>(plain.data()),
                   reinterpret_cast<unsigned char*>(stored.data()), (int)plain.size());
    write_below(path, stored);
}

// A fixed local time makes log headers predictable; LogEntryBytes expects exactly "03/07/26
// 23:59:01" from this value.
void fixed_local_time(LocalDateTime* out) { *out = LocalDateTime{2026, 3, 7, 23, 59, 1}; }

class ExtensionStateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Only the local-time hook is set; the other three slots stay null.
        PlatformClockHooks hooks{nullptr, nullptr, nullptr, fixed_local_time};
        platform_set_clock_hooks(&hooks);
    }
    void TearDown() override {
        // Stopping in TearDown clears the global extension state even when a test returns early on
        // a failed ASSERT, so the next test starts from nothing.
        extension_stop();
        platform_set_clock_hooks(nullptr);
    }
    std::string folder_text() const { return temp.path; }
    // Starts on the folder and gives what start-up printed.
    std::string start() {
        ::testing::internal::CaptureStdout();
        extension_start(folder_text().c_str());
        // Without the flush, buffered printf output could stay in stdout's buffer and be missing
        // from the captured text.
        fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }
    // temp must stay declared before folder: members are built in declaration order, and folder is
    // made from temp.path.
    TempFolder temp;
    fs::path folder{temp.path};
};

struct ConfigCase {
    const char* why;
    std::string text;
    int32_t allow_filt_post;
    int32_t allow_filt_post_action;
    std::string path;
    // The expected flags of each row show that '#' ends reading only after a key with a quoted
    // value was taken; in the "key line without value" row the '#' is passed, reading goes on to
    // the end, and the line is printed.
    bool errcode_line;  // "Quillpost: system.ini read to its end, ...": the last read found the end
};

TEST_F(ExtensionStateTest, ReadsItsThreeKeys) {
    // 1100 bytes is longer than the path field, so this value cannot be stored.
    const std::string long_path(1100, 'x');
    const ConfigCase cases[] = {
        {"'#' after a key ends reading",
         "# header\n# more\n$allow_filt_post = \"1\"\n$allow_filt_post_action = \"0\"\n#\n"
         "$filt_dict_file_path = \"dict.dat\"\n",
         1, 0, "", false},
        {"any order before the first '#'",
         "$filt_dict_file_path=\"d\\x.dat\"\n$allow_filt_post_action = \"2\"\n"
         "$allow_filt_post = \"1\"\n#\n$allow_filt_post = \"0\"\n",
         1, 2, "d\\x.dat", false},
        {"no '#' line: read to the end",
         "$allow_filt_post = \"1\"\n$allow_filt_post_action = \"1\"\n", 1, 1, "", true},
        {"last line without LF", "$allow_filt_post = \"1\"", 1, 0, "", false},
        {"empty file", "", 0, 0, "", true},
        {"unquoted value", "$allow_filt_post = 1\n", 0, 0, "", true},
        {"value not a number", "$allow_filt_post = \"on\"\n", 0, 0, "", true},
        {"decimal prefix", "$allow_filt_post=\" 7x\"\n", 7, 0, "", true},
        {"other letter case", "$ALLOW_FILT_POST = \"1\"\n", 0, 0, "", true},
        {"key followed by a letter", "$allow_filt_postx = \"1\"\n", 0, 0, "", true},
        {"unquoted path empties the path",
         "$filt_dict_file_path = \"a.dat\"\n$filt_dict_file_path = a.dat\n", 0, 0, "", true},
        {"a key line without value does not count before '#'",
         "$allow_filt_post = 1\n#\n$allow_filt_post_action = \"1\"\n", 0, 1, "", true},
        {"a path too long for its field is dropped but counts",
         "$filt_dict_file_path = \"" + long_path + "\"\n#\n$allow_filt_post = \"1\"\n", 0, 0, "",
         false},
        {"CR LF lines", "$allow_filt_post = \"3\"\r\n#\r\n$allow_filt_post = \"4\"\r\n", 3, 0, "",
         false},
    };
    for (const ConfigCase& c : cases) {
        // The same system.ini is overwritten for each row, and a new FILE is opened for each read.
        write_below(folder / "system.ini", c.text);
        FILE* file = platform_fopen((folder / "system.ini").c_str(), "rt");
        ASSERT_NE(file, nullptr);
        ExtensionConfig config;
        // Filling the struct with non-zero bytes makes every expected 0 or empty path show that
        // load_extension_config sets the field itself rather than relying on a zeroed struct.
        memset(&config, 0x5A, sizeof config);
        ::testing::internal::CaptureStdout();
        load_extension_config(&config, file);
        fflush(stdout);
        std::string printed = ::testing::internal::GetCapturedStdout();
        fclose(file);
        EXPECT_EQ(config.allow_filt_post, c.allow_filt_post) << c.why;
        EXPECT_EQ(config.allow_filt_post_action, c.allow_filt_post_action) << c.why;
        EXPECT_EQ(std::string(config.filt_dict_file_path), c.path) << c.why;
        EXPECT_EQ(printed, c.errcode_line ? "Quillpost: system.ini read to its end, file errcode:0\n" : "") << c.why;
    }
}

TEST_F(ExtensionStateTest, CharFrequencyMarksPairsOfEachLine) {
    struct Case {
        const char* why;
        std::string text;
        std::set<std::string> pairs;
        std::string printed;
    };
    // 12 + 242 + 12 + 34 + LF = 301 bytes arrive as two reads of 254 and 47 bytes. Pairs are
    // marked only from the first 12 bytes of each read: "01".."ab" from the first, and "QR".."qr"
    // from the second.
    const std::string long_line =
        "0123456789ab" + std::string(242, 'y') + "QRSTUVWXYZqr" + std::string(34, 'z') + "\n";
    const Case cases[] = {
        // "中文测" (Chinese, test) in GBK.
        {"three GBK characters", "\xD6\xD0\xCE\xC4\xB2\xE2\n",
         {"\xD6\xD0", "\xCE\xC4", "\xB2\xE2"}, "7\n"},
        {"only the first 12 bytes", "abcdefghijklmnopqrst\n",
         {"ab", "cd", "ef", "gh", "ij", "kl"}, "21\n"},
        {"empty line", "\n", {}, "1\n"},
        {"last line without LF loses its last byte", "ab", {std::string("a\0", 2)}, "2\n"},
        {"odd length ends in NUL", "abc\n", {"ab", std::string("c\0", 2)}, "4\n"},
        {"CR LF read as LF", "ab\r\n", {"ab"}, "3\n"},
        {"cut at a lone CR", "ab\rcd\n", {"ab"}, "6\n"},
        {"a long line arrives in two reads", long_line,
         {"01", "23", "45", "67", "89", "ab", "QR", "ST", "UV", "WX", "YZ", "qr"}, "254\n47\n"},
    };
    for (const Case& c : cases) {
        write_below(folder / "normal.db", c.text);
        ::testing::internal::CaptureStdout();
        // The table comes back from malloc-style allocation and is released with free at the end
        // of each row.
        uint16_t* table = load_char_frequency((folder / "normal.db").c_str());
        fflush(stdout);
        // Each read's length, labelled.
        std::string labelled;
        // Each number in c.printed becomes one labelled line; for example, "254\n47\n" expects two
        // lines, one for each read.
        for (size_t at = 0; at < c.printed.size();) {
            const size_t end = c.printed.find('\n', at);
            labelled += "Quillpost: bastfile/normal.db line of " + c.printed.substr(at, end - at) + " bytes\n";
            at = end + 1;
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), labelled) << c.why;
        ASSERT_NE(table, nullptr);
        std::set<std::string> marked;
        // Entry i stands for the byte pair (low byte first, high byte second). For example, the
        // pair D6 D0 is entry 0xD6 + 256 * 0xD0, the same index StartLoadsFilesFromItsFolder
        // checks.
        for (int i = 0; i < CHAR_FREQUENCY_SIZE; i++) {
            if (!table[i]) continue;
            // Each marked pair holds exactly 1, even when a line could repeat it.
            EXPECT_EQ(table[i], 1) << c.why;
            marked.insert(std::string{(char)(i & 0xFF), (char)(i >> 8)});
        }
        EXPECT_EQ(marked, c.pairs) << c.why;
        free(table);
    }
    // A missing file still yields an all-zero table, not null, so callers can index it without a
    // check.
    uint16_t* missing = load_char_frequency((folder / "absent.db").c_str());
    ASSERT_NE(missing, nullptr);
    for (int i = 0; i < CHAR_FREQUENCY_SIZE; i++) ASSERT_EQ(missing[i], 0);
    free(missing);
}

TEST_F(ExtensionStateTest, LogEntryBytes) {
    // Each entry is a datetime header line followed by the text. Both lines end in "\r\r\n", as
    // the expected file below shows for the "wt" mode.
    log_file_open(&post_log, (folder / "VaruRodo.log").c_str(), "wt");
    write_post_log("io error!");
    write_post_log("100%s %d");  // client-like text is data, never a format
    log_file_close(&post_log);
    // After log_file_close, writes are dropped silently, so the file holds only the two earlier
    // entries.
    write_post_log("dropped: no log open");
    EXPECT_EQ(read_file((folder / "VaruRodo.log").string()),
              "VaruRodo:datetime=\"03/07/26 23:59:01\"\r\r\nio error!\r\r\n"
              "VaruRodo:datetime=\"03/07/26 23:59:01\"\r\r\n100%s %d\r\r\n");
}

TEST_F(ExtensionStateTest, StartLoadsFilesFromItsFolder) {
    // The backslash in the configured path still reaches lists/words.dat below the folder.
    write_below(folder / "system.ini",
               "# Quillpost\n$allow_filt_post = \"1\"\n$allow_filt_post_action = \"1\"\n"
               "$filt_dict_file_path = \"lists\\words.dat\"\n#\n");
    write_dictionary(folder / "lists" / "words.dat", {"abc", "\xB2\xE2\xCA\xD4"});
    write_below(folder / "bastfile" / "normal.db", "\xD6\xD0\xCE\xC4\n");
    // Leftover content lets the test show that start-up truncates the log.
    write_below(folder / "VaruRodo.log", "left from the last run\n");

    // Start-up prints the dictionary count before the normal.db read. The 5 bytes are the four GBK
    // bytes plus LF.
    EXPECT_EQ(start(), "dictionary loaded: wordcount=2\nQuillpost: bastfile/normal.db line of 5 bytes\n");
    ASSERT_NE(extension_config, nullptr);
    EXPECT_EQ(extension_config->allow_filt_post, 1);
    EXPECT_EQ(extension_config->allow_filt_post_action, 1);
    EXPECT_STREQ(extension_folder, folder_text().c_str());
    ASSERT_NE(extension_dictionary, nullptr);
    EXPECT_EQ(dictionary_has(extension_dictionary, "abc", 3), 1);
    EXPECT_EQ(dictionary_has(extension_dictionary, "\xB2\xE2\xCA\xD4", 4), 1);
    ASSERT_NE(char_frequency, nullptr);
    EXPECT_EQ(char_frequency[0xD6 + 256 * 0xD0], 1);
    EXPECT_EQ(char_frequency[0xCE + 256 * 0xC4], 1);
    EXPECT_EQ(read_file((folder / "VaruRodo.log").string()), "") << "emptied at every start";

    // Start again over a running state, then stop: nothing is left behind.
    start();
    extension_stop();
    EXPECT_EQ(extension_config, nullptr);
    EXPECT_EQ(extension_dictionary, nullptr);
    EXPECT_EQ(char_frequency, nullptr);
    EXPECT_EQ(post_log.file, nullptr);
}

TEST_F(ExtensionStateTest, StartWithMissingFiles) {
    // With no system.ini present, no errcode line is printed; only the dictionary count appears,
    // and it is zero.
    EXPECT_EQ(start(), "dictionary loaded: wordcount=0\n");
    ASSERT_NE(extension_config, nullptr);
    EXPECT_EQ(extension_config->allow_filt_post, 0);
    EXPECT_EQ(extension_config->filt_dict_file_path[0], 0);
    ASSERT_NE(extension_dictionary, nullptr);
    ASSERT_NE(char_frequency, nullptr);
    // The log file is created even when none existed before.
    EXPECT_TRUE(fs::exists(folder / "VaruRodo.log"));
}

TEST_F(ExtensionStateTest, DictionaryPathIsAlwaysBelowTheFolder) {
    struct Case {
        std::string configured;
        int words;
    };
    // The dictionary exists only as tmp/d.dat inside the test folder, so any row that finds it
    // read below the folder.
    write_dictionary(folder / "tmp" / "d.dat", {"abc"});
    const Case cases[] = {
        {"tmp\\d.dat", 1},
        {"/tmp/d.dat", 1},                 // folder + "/tmp/d.dat": the copy below the folder
        {std::string(300, 'p') + ".dat", 0},  // does not fit a path: no dictionary
    };
    for (const Case& c : cases) {
        write_below(folder / "system.ini", "$filt_dict_file_path = \"" + c.configured + "\"\n");
        // The config has no '#' line, so every start reads to the end and prints the errcode line
        // before the dictionary count.
        EXPECT_EQ(start(), "Quillpost: system.ini read to its end, file errcode:0\ndictionary loaded: wordcount=" + std::to_string(c.words) + "\n")
            << c.configured;
        ASSERT_NE(extension_dictionary, nullptr);
        // dictionary_has returns 1 or 0, which matches the expected word count of 1 or 0 in each
        // row.
        EXPECT_EQ(dictionary_has(extension_dictionary, "abc", 3), c.words) << c.configured;
    }
}

// normal.db decides which text counts as GBK: "刖唰" in GBK (EB BE E0 A7) also
// reads as two UTF-8 lead-and-continuation pairs, so it is scanned as GBK
// (and its word found) only when normal.db marks its characters.
TEST_F(ExtensionStateTest, NormalDbDecidesGbkAgainstUtf8) {
    const std::string word = "\xEB\xBE\xE0\xA7";
    write_below(folder / "system.ini", "$filt_dict_file_path = \"d.dat\"\n#\n");
    write_dictionary(folder / "d.dat", {word});
    for (bool listed : {false, true}) {
        // When listed, normal.db holds the word's own bytes, so both of its pairs are marked;
        // otherwise a lone LF marks nothing.
        write_below(folder / "bastfile" / "normal.db", listed ? word + "\n" : "\n");
        start();
        // The two-state loop restarts the extension each time, so the second start picks up the
        // rewritten normal.db.
        std::string body = "v=" + word;
        const auto* raw = reinterpret_cast<const unsigned char*>(body.data());
        FormField fields[1];
        int32_t longest = 0;
        // parse_form_body splits "v=<word>" into at most one field and reports the longest value
        // length, which sizes the decode buffer with one extra byte.
        int32_t count = parse_form_body(raw, (int32_t)body.size(), fields, 1, &longest);
        std::vector<unsigned char> decode(longest + 1);
        // The output buffer allows three bytes for each input byte, plus one.
        std::vector<unsigned char> out(3 * body.size() + 1);
        int32_t length = 0;
        // The hit count comes from scanning the decoded field against the dictionary, with
        // char_frequency deciding the GBK reading.
        int hits = filter_form_fields(fields, count, decode.data(), out.data(), &length,
                                      extension_dictionary, char_frequency);
        EXPECT_EQ(hits, listed ? 1 : 0) << listed;
    }
}

}  // namespace
