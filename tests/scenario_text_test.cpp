// The escape forms shared by scenario files and transcripts.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/scenario_text.h"

namespace {

// Each case pairs text as written in a scenario with the exact bytes unescape_text must give, and
// the error pointer is null because no message is wanted when reading succeeds.
TEST(ScenarioText, UnescapeGivesTheBytesMeant) {
    struct Case {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"a\\r\\n\\tb", "a\r\n\tb"},
        {"\\x00\\xd6\\xD0", std::string("\0\xD6\xD0", 3)},
        {"C:\\site\\a.zip", "C:\\site\\a.zip"},      // no escape starts with 's' or 'a'
        {"C:\\\\site\\\\new", "C:\\site\\new"},
        {"\\xG1 and \\x4", "\\xG1 and \\x4"},          // not two hex digits: as written
        {"{gbk:中文}", "\xD6\xD0\xCE\xC4"},
        {"{gbk:中\\x41}!", "\xD6\xD0" "A!"},            // escapes inside stay raw bytes
        {"{pct:a b/中}", "a%20b%2F%E4%B8%AD"},
        {"{gbk-pct:中}", "%D6%D0"},
        {"{other:x}", "{other:x}"},
    };
    for (const Case& c : cases) {
        std::string bytes;
        // ASSERT stops the test at the first text that fails to read, since comparing its bytes
        // would then mean nothing.
        ASSERT_TRUE(unescape_text(c.text, &bytes, nullptr)) << c.text;
        EXPECT_EQ(bytes, c.bytes) << c.text;
    }
    std::string bytes, error;
    // An unclosed "{gbk:" form makes reading fail and leaves a message in the error string.
    EXPECT_FALSE(unescape_text("{gbk:open", &bytes, &error));
    EXPECT_FALSE(error.empty());
}

// Every byte string has one printed form, and that form reads back.
TEST(ScenarioText, EscapedBytesReadBackAndCompareAsBytes) {
    // The samples hold control and high bytes, backslashes, tab and line breaks, text shaped like
    // the brace forms, and a trailing blank, each of which must survive escape_bytes and
    // unescape_text unchanged.
    const std::string samples[] = {
        std::string("\0\x01\x7F\x80\xFF", 5), "C:\\site\\new.htm", "tab\there\r\n", "{gbk:x} {pct:y}", "end "};
    for (const std::string& bytes : samples) {
        std::string back;
        ASSERT_TRUE(unescape_text(escape_bytes(bytes), &back, nullptr));
        EXPECT_EQ(back, bytes) << escape_bytes(bytes);
    }
    // Bytes of 0x80 or more are printed as upper-case \x pairs, and a lone backslash is doubled.
    EXPECT_EQ(escape_bytes(std::string("\xD6\xD0\\", 3)), "\\xD6\\xD0\\\\");
    EXPECT_EQ(canonical_line("url_map C:\\site\\a.htm -> next"), "url_map C:\\\\site\\\\a.htm -> next");
    // canonical_line reads a line and prints it again, so different spellings of the same bytes
    // compare equal, and a trailing blank becomes \x20 so that it stays visible.
    EXPECT_EQ(canonical_line("log x {gbk:中} \\xd6"), "log x \\xD6\\xD0 \\xD6");
    EXPECT_EQ(canonical_line("raw 1 -> next: a  "), "raw 1 -> next: a \\x20");
}

TEST(ScenarioText, LogDateAndTimeAreMasked) {
    EXPECT_EQ(mask_log_datetime("Bast:datetime=\"04/03/09 21:05:03\"\tmsg"), "Bast:datetime=\"<date>\"\tmsg");
    EXPECT_EQ(mask_log_datetime("datetime=\"04/03/09 21:05:03\" x datetime=\"12/31/99 00:00:00\""),
              "datetime=\"<date>\" x datetime=\"<date>\"");
    // Only a two-digit day and month are masked, so a one-digit form stays as written.
    EXPECT_EQ(mask_log_datetime("datetime=\"4/3/09 21:05:03\""), "datetime=\"4/3/09 21:05:03\"");
}

}  // namespace
