// Media types of site files: the built-in table, and a mime.types file laid
// over it with its bad lines skipped.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "host/media_types.h"

namespace {

TEST(MediaTypes, BuiltInTableCoversTodaysWebTypes) {
    const MediaTypeTable& table = builtin_media_types();
    const std::pair<const char*, const char*> expected[] = {
        {"webp", "image/webp"},   {"avif", "image/avif"},       {"svg", "image/svg+xml"},
        {"woff2", "font/woff2"},  {"mp4", "video/mp4"},         {"webm", "video/webm"},
        {"wasm", "application/wasm"}, {"json", "application/json"}, {"mjs", "text/javascript"},
        {"htm", "text/html"},     {"zip", "application/zip"},
    };
    for (const auto& [suffix, type] : expected) {
        auto found = table.find(suffix);
        ASSERT_NE(found, table.end()) << suffix;
        EXPECT_EQ(found->second, type) << suffix;
    }
}

TEST(MediaTypes, ASystemTableIsLaidOverTheBuiltInOne) {
    std::string path = testing::TempDir() + "/quill-mime.types";
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("# comment line\n"
               "application/x-custom\tcus cu2   # trailing comment\n"
               "Image/WebP webp\n"                     // case folded
               "text/plain html htm txt\n"             // HTML keeps its type
               "not-a-type foo\n"                      // no slash: skipped
               "bad/ty pe bar\n"                       // "bad/ty" with suffixes "pe" "bar"
               "text/x-evil e\\vil ok1\n"              // a suffix with a backslash is skipped
               "application/empty\n",                  // no suffix: nothing
               file);
    std::fputs(("application/too-long " + std::string(5000, 'x') + " long\n").c_str(), file);
    std::fputs("application/after after\n", file);
    std::fclose(file);
    MediaTypeTable table = load_media_types(path.c_str());
    EXPECT_EQ(table["cus"], "application/x-custom");
    EXPECT_EQ(table["cu2"], "application/x-custom");
    EXPECT_EQ(table["webp"], "image/webp");
    EXPECT_EQ(table["htm"], "text/html");
    EXPECT_EQ(table["txt"], "text/plain");
    EXPECT_EQ(table.count("foo"), 0u);
    EXPECT_EQ(table["bar"], "bad/ty");
    EXPECT_EQ(table.count("e\\vil"), 0u);
    EXPECT_EQ(table["ok1"], "text/x-evil");
    EXPECT_EQ(table.count("long"), 0u);  // the over-long line is skipped whole
    EXPECT_EQ(table["after"], "application/after");  // and the next one read
    EXPECT_EQ(table["woff2"], "font/woff2");  // built-in entries stay
    std::remove(path.c_str());
    // No file: the built-in table.
    EXPECT_EQ(load_media_types("/nonexistent/mime.types").size(), builtin_media_types().size());
}

TEST(MediaTypes, ByTheLastSuffixInAnyCase) {
    EXPECT_EQ(media_type_of("/srv/www/a.tar.GZ"), "application/gzip");
    EXPECT_EQ(media_type_of("/srv/www/INDEX.HTM"), "text/html");
    EXPECT_EQ(media_type_of("/srv/www.d/readme"), "application/octet-stream");
    EXPECT_EQ(media_type_of("/srv/www/file."), "application/octet-stream");
}

}  // namespace
