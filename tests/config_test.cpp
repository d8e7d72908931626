// The system.ini grammar: section ends, quoting, key matching, value kinds,
// last line wins, and values too large for their fields.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/setting_value.h"
#include "filter/config_mends.h"
#include "filter/filter_config.h"

namespace {

struct Loaded {
    std::unique_ptr<FilterConfig> config = std::make_unique<FilterConfig>();
    ConfigNotes notes{};
    std::string printed;
};

Loaded load(const std::string& text) {
    Loaded loaded;
    std::string bytes = text;
    FILE* file = fmemopen(bytes.data(), bytes.size(), "r");
    if (bytes.empty()) file = fopen("/dev/null", "r");
    memset(loaded.config.get(), 0x5A, sizeof(FilterConfig));  // load_config zero-fills first
    testing::internal::CaptureStdout();
    load_config(file, loaded.config.get(), &loaded.notes);
    loaded.printed = testing::internal::GetCapturedStdout();
    fclose(file);
    return loaded;
}

TEST(LoadConfig, EmptyFileGivesZeroRecordAndReportsTheEnd) {
    Loaded loaded = load("");
    FilterConfig zero{};
    EXPECT_EQ(memcmp(loaded.config.get(), &zero, sizeof zero), 0);
    EXPECT_EQ(loaded.printed, "Quillgate: system.ini read to its end, file errcode:0\n");
    EXPECT_EQ(loaded.notes.cut_count, 0);
}

TEST(LoadConfig, SectionEndStopsOnlyAfterTheFirstSetting) {
    Loaded loaded = load(
        "# Quillgate settings\n"
        "#----\n"
        "$allow_ad = \"1\"\n"
        "#$allow_filt = \"1\"\n"
        "$allow_anti_steal = \"1\"\n");
    EXPECT_EQ(loaded.config->allow_ad, 1) << "'#' lines before the first setting are skipped";
    EXPECT_EQ(loaded.config->allow_filt, 0);
    EXPECT_EQ(loaded.config->allow_anti_steal, 0) << "settings after the section end are ignored";
    EXPECT_EQ(loaded.printed, "") << "a section end is not the end of the file";

    // A line that sets nothing does not count as a setting.
    loaded = load("junk line\n$allow_ad = 1\n#\n$allow_filt = \"1\"\n");
    EXPECT_EQ(loaded.config->allow_filt, 1);
}

TEST(LoadConfig, WhatALineMustLookLikeToSetAKey) {
    struct Case {
        const char* line;
        int32_t allow_ad;
    } cases[] = {
        {"$allow_ad = \"1\"\n", 1},
        {"$allow_ad=\"1\"\n", 1},           // '=' right after the key
        {"$allow_ad \"1\"\n", 1},           // a blank is enough
        {"\"1\" value first $allow_ad \n", 1},  // quotes may stand before the key
        {"$allow_ad = \"1\n", 0},          // one quote only
        {"x=\"1\" $allow_ad ignored\"\n", 1},  // quotes anywhere in the line
        {"$allow_ad = 1\n", 0},             // unquoted
        {"$allow_adx = \"1\"\n", 0},        // key followed by a letter
        {"$allow_adx $allow_ad = \"1\"\n", 0},  // only the first occurrence counts
        {"$Allow_Ad = \"1\"\n", 0},         // letter case counts
        {"  $allow_ad = \" 12abc\"\n", 12},  // decimal rules
        {"$allow_ad = \"-3\"\n", -3},
        {"$allow_ad = \"abc\"\n", 0},
        {"$allow_ad = \"\"\n", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(load(c.line).config->allow_ad, c.allow_ad) << c.line;

    // The form module's switch does not set the filter's.
    EXPECT_EQ(load("$allow_filt_post = \"1\"\n").config->allow_filt, 0);
}

TEST(LoadConfig, TextValues) {
    Loaded loaded = load(
        "$ad_file_path = \"ad.txt\"\n"
        "$anti_steal_dummy_path = \"/a\"b\"c\"\n"   // three quotes: first to last
        "$anti_injection_error_page=\"/err.htm\"\n");
    EXPECT_STREQ(loaded.config->ad_file_path, "ad.txt");
    EXPECT_STREQ(loaded.config->anti_steal_dummy_path, "/a\"b\"c");
    EXPECT_STREQ(loaded.config->anti_injection_error_page, "/err.htm");

    // A later line without quotes empties the field.
    loaded = load("$ad_file_path = \"ad.txt\"\n$ad_file_path = ad2.txt\n");
    EXPECT_STREQ(loaded.config->ad_file_path, "");
    // The last line that sets a key wins.
    loaded = load("$ad_file_path = \"ad.txt\"\n$ad_file_path = \"ad2.txt\"\n");
    EXPECT_STREQ(loaded.config->ad_file_path, "ad2.txt");
}

TEST(LoadConfig, InjectionFileKeyWithAndWithoutDollar) {
    for (const char* line : {"$anti_injection_file_path = \"sql.txt\"\n", "anti_injection_file_path = \"sql.txt\"\n"})
        EXPECT_STREQ(load(line).config->anti_injection_file_path, "sql.txt") << line;
}

TEST(LoadConfig, NumbersAndSpeedInKilobytes) {
    Loaded loaded = load(
        "$download_speed_per_thread = \"50\"\n"
        "$download_count_per_ip = \"2\"\n"
        "$post_data_limit = \"1048576\"\n"
        "$anti_cc_max_count = \"5\"\n"
        "$ddos_site_pagecount = \"30\"\n");
    EXPECT_EQ(loaded.config->download_speed_per_thread, 51200);
    EXPECT_EQ(loaded.config->download_count_per_ip, 2);
    EXPECT_EQ(loaded.config->post_data_limit, 1048576);
    EXPECT_EQ(loaded.config->anti_cc_max_count, 5);
    EXPECT_EQ(loaded.config->ddos_site_pagecount, 30);

    // A speed too large for 32 bits stays at the largest value instead of wrapping.
    EXPECT_EQ(load("$download_speed_per_thread = \"4194304\"\n").config->download_speed_per_thread, INT32_MAX);
}

TEST(LoadConfig, ListsKeepEntriesAsWritten) {
    Loaded loaded = load("$allow_request_method = \"GET, POST\"\n");
    const SettingList& methods = loaded.config->allow_request_method;
    ASSERT_EQ(methods.count, 2);
    EXPECT_STREQ(methods.entry[0], "GET");
    EXPECT_STREQ(methods.entry[1], " POST");

    loaded = load("$allow_request_method = \"\"\n");
    EXPECT_EQ(loaded.config->allow_request_method.count, 1);
    EXPECT_STREQ(loaded.config->allow_request_method.entry[0], "");

    loaded = load("$download_suffix_name = \".zip,,.rar,\"\n");
    const SettingList& suffixes = loaded.config->download_suffix_name;
    ASSERT_EQ(suffixes.count, 4);
    EXPECT_STREQ(suffixes.entry[1], "");
    EXPECT_STREQ(suffixes.entry[2], ".rar");
    EXPECT_STREQ(suffixes.entry[3], "");

    // A list set again is rebuilt from the first entry.
    loaded = load("$anti_steal_suffix_name = \".a,.b,.c\"\n$anti_steal_suffix_name = \".d\"\n");
    EXPECT_EQ(loaded.config->anti_steal_suffix_name.count, 1);
    EXPECT_STREQ(loaded.config->anti_steal_suffix_name.entry[0], ".d");
}

TEST(LoadConfig, ValuesTooLargeAreCutToFitAndNoted) {
    // A text value of 1024 bytes or more: cut to 1023, the next field untouched.
    Loaded loaded = load("$ad_file_path = \"" + std::string(1500, 'a') + "\"\n$allow_ad = \"1\"\n");
    EXPECT_EQ(strlen(loaded.config->ad_file_path), 1023u);
    EXPECT_STREQ(loaded.config->filt_dict_file_path, "");
    EXPECT_EQ(loaded.config->allow_ad, 1);
    ASSERT_EQ(loaded.notes.cut_count, 1);
    EXPECT_STREQ(loaded.notes.cut_keys[0], "$ad_file_path");

    // More than 64 entries: 64 kept; an entry longer than 63 bytes: cut to 63.
    std::string many;
    for (int i = 0; i < 70; ++i) many += (i ? "," : "") + std::to_string(i);
    loaded = load("$allow_request_method = \"" + many + "\"\n$anti_steal_referer_host = \"" +
                  std::string(100, 'h') + ",b\"\n");
    EXPECT_EQ(loaded.config->allow_request_method.count, SETTING_LIST_ENTRIES);
    EXPECT_STREQ(loaded.config->allow_request_method.entry[63], "63");
    EXPECT_EQ(strlen(loaded.config->anti_steal_referer_host.entry[0]), 63u);
    EXPECT_STREQ(loaded.config->anti_steal_referer_host.entry[1], "b");
    ASSERT_EQ(loaded.notes.cut_count, 2);
    EXPECT_STREQ(loaded.notes.cut_keys[0], "$allow_request_method");
    EXPECT_STREQ(loaded.notes.cut_keys[1], "$anti_steal_referer_host");

    // A list value over 1024 bytes is cut before it is split; noted once.
    loaded = load("$download_suffix_name = \"" + std::string(2000, 'x') + "\"\n");
    EXPECT_EQ(strlen(loaded.config->download_suffix_name.entry[0]), 63u);
    EXPECT_EQ(loaded.notes.cut_count, 1);
}

TEST(SettingValue, BufferAndQuotes) {
    char value[8] = "stale";
    EXPECT_EQ(setting_value("$k = \"abcdefghij\"", "$k", value, sizeof value), SETTING_CUT);
    EXPECT_STREQ(value, "abcdefg");
    strcpy(value, "stale");
    EXPECT_EQ(setting_value("$other = \"x\"", "$k", value, sizeof value), SETTING_ABSENT);
    EXPECT_STREQ(value, "stale") << "a line without the key leaves the buffer alone";
    EXPECT_EQ(setting_value("$k = x", "$k", value, sizeof value), SETTING_ABSENT);
    EXPECT_STREQ(value, "") << "the key without two quotes empties it";
    EXPECT_EQ(setting_value("$k=\"\"", "$k", value, sizeof value), SETTING_TAKEN);
}

}  // namespace

// A zero separator used to be searched for with strchr, which finds the
// terminating zero and ran the next entry past the end of the text.
TEST(SplitSettingList, ZeroSeparatorKeepsTheWholeValueAsOneEntry) {
    SettingList list;
    EXPECT_EQ(split_setting_list("a,b", '\0', &list), 1);
    EXPECT_EQ(list.count, 1);
    EXPECT_STREQ(list.entry[0], "a,b");
}

namespace {

TEST(LoadConfig, AddressSettingsTakeGoodEntriesAndNoteTheOthers) {
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "10." + std::to_string(i) + ".0.0/16,";
    hundred += "fd00::/8";
    Loaded loaded = load("$trusted_proxy_list=\"10.0.0.0/8,bad\"\n"
                         "$trusted_proxy_list=\"" + hundred + "\"\n"
                         "$exempt_address_list=\"192.0.2.7, 2001:db8::/33x ,198.51.100.0/24\"\n"
                         "$ipv6_client_prefix=\"64\"\n"
                         "$detect_only=\"1\"\n");
    EXPECT_EQ(loaded.config->trusted_proxy_list.count, 101) << "a long line is read whole";
    EXPECT_EQ(loaded.config->exempt_address_list.count, 2);
    EXPECT_EQ(loaded.config->ipv6_client_prefix, 64);
    EXPECT_EQ(loaded.config->detect_only, 1);
    ASSERT_EQ(loaded.notes.bad_count, 1) << "the replaced line's bad entry is forgotten";
    EXPECT_STREQ(loaded.notes.bad_entries[0].key, "$exempt_address_list");
    EXPECT_STREQ(loaded.notes.bad_entries[0].entry, "2001:db8::/33x");
    EXPECT_EQ(loaded.notes.bad_entries[0].reason, RANGE_MALFORMED);
}

TEST(LoadConfig, Ipv6PrefixIsStrict) {
    struct Case {
        const char* value;
        int32_t prefix;
        int noted;
    } cases[] = {
        {"64", 64, 0},  {"1", 1, 0},     {"128", 128, 0}, {"", 0, 0},      {" 48 ", 48, 0},
        {"0", 0, 1},    {"129", 0, 1},   {"064", 0, 1},   {"64x", 0, 1},   {"-64", 0, 1},
        {"99999999999", 0, 1},
    };
    for (const Case& c : cases) {
        Loaded loaded = load(std::string("$ipv6_client_prefix=\"") + c.value + "\"\n");
        EXPECT_EQ(loaded.config->ipv6_client_prefix, c.prefix) << c.value;
        EXPECT_EQ(loaded.notes.bad_count, c.noted) << c.value;
    }
}

}  // namespace

// Settings that would refuse every client turn their rule off; every other
// setting keeps its meaning.
TEST(MendRefusingSettings, OnlySettingsThatRefuseEveryClientAreMended) {
    const std::string flood = "$allow_anti_ddos_cc=\"1\"\n$ddos_block_time=\"5\"\n";
    struct Case {
        std::string text;
        std::vector<std::string> keys;  // of every mend, in order
    } cases[] = {
        {flood + "$ddos_site_pagecount=\"20\"\n$ddos_site_interval=\"10\"\n", {}},
        {flood + "$ddos_site_pagecont=\"20\"\n$ddos_site_interval=\"10\"\n", {"$ddos_site_pagecount"}},
        {flood + "$ddos_site_pagecount=\"-5\"\n$ddos_site_interval=\"10\"\n", {"$ddos_site_pagecount"}},
        {flood + "$ddos_site_pagecount=\"20\"\n$ddos_site_interval=\"0\"\n", {"$ddos_site_interval"}},
        {flood, {"$ddos_site_pagecount", "$ddos_site_interval"}},
        {"$allow_anti_ddos_cc=\"0\"\n$allow_request_method=\"GET\"\n", {}},
        {"$allow_request_method=\"\"\n", {"$allow_request_method"}},
        {"$allow_request_method=\",\"\n", {"$allow_request_method"}},
        {"$allow_request_method=\"GET,\"\n", {}},
        {"$allow_ad=\"1\"\n", {}},  // no list at all: left as the filter always read it
        {"$allow_download_control=\"1\"\n$download_count_per_ip=\"0\"\n", {}},  // downloads only
        {"$allow_download_control=\"1\"\n$download_count_per_ip=\"2\"\n", {}},
        {"$allow_download_control=\"0\"\n", {}},
    };
    for (const Case& c : cases) {
        Loaded loaded = load(c.text);
        FilterConfig before = *loaded.config;
        ConfigMends mends;
        const int count = mend_refusing_settings(loaded.config.get(), &mends);
        std::vector<std::string> keys;
        for (int i = 0; i < count; ++i) {
            for (const char* key : mends.mend[i].keys) {
                if (key) keys.push_back(key);
            }
            EXPECT_NE(strstr(mends.mend[i].text, " is off"), nullptr) << mends.mend[i].text;
        }
        EXPECT_EQ(keys, c.keys) << c.text;
        if (c.keys.empty()) {
            EXPECT_EQ(memcmp(&before, loaded.config.get(), sizeof before), 0) << c.text;
        }
    }
}
