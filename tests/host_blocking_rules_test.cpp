// What quillhost reads from system.ini to decide which requests may block and
// which response bodies the filter's raw-data stages can touch: a body the
// host wrongly thinks untouched would skip the advertisement, the word filter
// or the throttle.
#include "host/blocking_requests.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/html_type_cases.h"

namespace {

namespace fs = std::filesystem;

class BlockingRulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quill-rules-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    BlockingRules rules_for(const std::string& ini) {
        FILE* file = std::fopen((dir_ + "/system.ini").c_str(), "w");
        std::fputs(ini.c_str(), file);
        std::fclose(file);
        return load_blocking_rules(dir_);
    }

    std::string dir_;
};

TEST_F(BlockingRulesTest, HtmlStagesFollowTheAdvertisementAndWordFilterSwitches) {
    struct Case {
        const char* ini;
        bool html_stages;
    };
    const Case cases[] = {
        {"$allow_ad=\"0\"\n$allow_filt=\"0\"\n", false},
        {"$allow_ad=\"1\"\n$allow_filt=\"0\"\n", true},
        {"$allow_ad=\"0\"\n$allow_filt=\"1\"\n", true},
        {"$allow_ad=\" 7\"\n", true},
        {"$allow_download_control=\"1\"\n", false},  // the throttle is told by may_block
        // Read generously: any line that switches a stage on counts.
        {"$allow_filt=\"1\"\n$allow_filt=\"0\"\n", true},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(rules_for(c.ini).html_stages, c.html_stages) << c.ini;
    // Without a system.ini the host cannot tell, and counts the stages on.
    EXPECT_TRUE(load_blocking_rules(dir_ + "/missing").html_stages);
}

TEST_F(BlockingRulesTest, HtmlStagesApplyToWhatTheFilterTakesForHtml) {
    BlockingRules on = rules_for("$allow_ad=\"1\"\n");
    BlockingRules off = rules_for("$allow_ad=\"0\"\n");
    for (const HtmlTypeCase& c : HTML_TYPE_CASES) {
        EXPECT_EQ(html_stages_apply(on, c.type), c.is_html) << c.type << ": " << c.reason;
        EXPECT_FALSE(html_stages_apply(off, c.type)) << c.type;
    }
    // Longer than the filter's buffer, which then reads the type as empty:
    // still sent through the filter, which leaves it alone.
    EXPECT_TRUE(html_stages_apply(on, "text/html; p=" + std::string(300, 'a')));
}

TEST_F(BlockingRulesTest, ControlledDownloadsNeedTheSwitchAndASuffix) {
    BlockingRules control = rules_for("$allow_download_control=\"1\"\n$download_suffix_name=\".zip,.RAR\"\n");
    EXPECT_TRUE(may_block(control, "/files/a.zip"));
    EXPECT_TRUE(may_block(control, "/files/A.rar"));
    EXPECT_TRUE(may_block(control, "/files/a%2ezip"));
    EXPECT_FALSE(may_block(control, "/files/a.bin"));
    BlockingRules off = rules_for("$allow_download_control=\"0\"\n$download_suffix_name=\".zip\"\n");
    EXPECT_FALSE(may_block(off, "/files/a.zip"));
}

}  // namespace
