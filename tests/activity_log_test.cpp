// The activity log's line bytes: date and time, tab, the text-mode endings.
#include <gtest/gtest.h>

#include <string>

#include "filter/activity_log.h"
#include "platform/platform.h"
#include "tests/support/test_files.h"

namespace {

// Read by the local-time hook, so each case can set the time a line is stamped with before that
// line is written.
LocalDateTime clock_now;
void fixed_local_time(LocalDateTime* out) { *out = clock_now; }

class ActivityLog : public testing::Test {
protected:
    void SetUp() override {
        clock_now = LocalDateTime{2009, 4, 3, 21, 5, 3};
        // Only the fourth slot, the local-time hook, is filled, since these tests vary nothing but
        // the date and time written.
        PlatformClockHooks hooks = {nullptr, nullptr, nullptr, fixed_local_time};
        platform_set_clock_hooks(&hooks);
        log_path = folder.file("Bastiel.log");
        ASSERT_EQ(open_activity_log(log_path.c_str()), 1);
    }
    // The log is closed before the hooks are cleared, the reverse of the order SetUp used.
    void TearDown() override {
        close_activity_log();
        platform_set_clock_hooks(nullptr);
    }
    TempFolder folder;
    std::string log_path;
};

TEST_F(ActivityLog, LineBytes) {
    struct Case {
        LocalDateTime when;
        std::string message;
        std::string on_disk;
    } cases[] = {
        {{2009, 4, 3, 21, 5, 3}, "access deny! ip=1.2.3.4 url=/a",
         "Bast:datetime=\"04/03/09 21:05:03\"\taccess deny! ip=1.2.3.4 url=/a\r\r\n"},
        {{2009, 4, 3, 9, 5, 3}, "x", "Bast:datetime=\"04/03/09 09:05:03\"\tx\r\r\n"},
        {{2000, 12, 31, 0, 0, 0}, "y", "Bast:datetime=\"12/31/00 00:00:00\"\ty\r\r\n"},
        // A message with its own ending gets a second one, each CR CR LF.
        {{2009, 4, 3, 21, 5, 3}, "fatal error!\r\n",
         "Bast:datetime=\"04/03/09 21:05:03\"\tfatal error!\r\r\n\r\r\n"},
    };
    std::string expected;
    // The whole file is read after each write, so every line must already be on disk while the log
    // is still open. The cases pin month/day/two-digit year and zero-padded hours, with 9 o'clock
    // written as 09 and 2000 as 00.
    for (const Case& c : cases) {
        clock_now = c.when;
        write_log(c.message.c_str());
        expected += c.on_disk;
        EXPECT_EQ(read_file(log_path), expected) << c.message;
    }
}

TEST_F(ActivityLog, ErrorLineAndFormattedLine) {
    // Error lines differ from ordinary ones: they have no "Bast:" prefix, and a space, not a tab,
    // follows the date.
    write_error_line("SplitPath() is error:path=ftp://x");
    // "\xb4\xed\xce\xf3" is the GBK word for "error".
    std::string expected = "datetime=\"04/03/09 21:05:03\" \xb4\xed\xce\xf3 SplitPath() is error:path=ftp://x\r\r\n";
    EXPECT_EQ(read_file(log_path), expected);

    // Client text goes in as an argument: its '%' signs are written as they are.
    write_log_format("access deny! ip=%s url=%s", "1.2.3.4", "/a%s%n?b=%d");
    expected += "Bast:datetime=\"04/03/09 21:05:03\"\taccess deny! ip=1.2.3.4 url=/a%s%n?b=%d\r\r\n";
    EXPECT_EQ(read_file(log_path), expected);
}

TEST_F(ActivityLog, OverlongLinesAreCutButKeepTheirEnding) {
    std::string huge(50000, 'u');
    write_error_line(huge.c_str());
    std::string log = read_file(log_path);
    ASSERT_EQ(log.size(), 10240u) << "10239 bytes formatted, the LF written as CR LF";
    EXPECT_EQ(log.substr(log.size() - 4), "u\r\r\n");

    // After the error line's 10240 bytes, write_log's overlong line adds 40960 bytes on disk. It
    // still ends in a message byte and the full CR CR LF.
    write_log(huge.c_str());
    log = read_file(log_path);
    ASSERT_EQ(log.size(), 10240u + 40960u);
    EXPECT_EQ(log.substr(log.size() - 4), "u\r\r\n");
}

TEST_F(ActivityLog, AppendsToWhatIsThereAndDropsLinesWhenClosed) {
    // Lines written while the log is closed are lost, whichever of the three writers is used.
    // Reopening appends after "first" rather than starting the file over.
    write_log("first");
    close_activity_log();
    write_log("dropped");
    write_error_line("dropped");
    write_log_format("%s", "dropped");
    ASSERT_EQ(open_activity_log(log_path.c_str()), 1);
    write_log("second");
    EXPECT_EQ(read_file(log_path),
              "Bast:datetime=\"04/03/09 21:05:03\"\tfirst\r\r\n"
              "Bast:datetime=\"04/03/09 21:05:03\"\tsecond\r\r\n");
}

TEST(ActivityLogMissing, UnopenableLogDropsEverything) {
    TempFolder folder;
    // Opening in a folder that does not exist returns 0. The writes and the close that follow must
    // then do nothing rather than fail.
    EXPECT_EQ(open_activity_log(folder.file("no/such/folder/Bastiel.log").c_str()), 0);
    write_log("nowhere");
    write_error_line("nowhere");
    close_activity_log();
}

}  // namespace
