// Runs the built quilldict program on lists written here, and loads what it
// writes with the modules' own reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/word_lists.h"
#include "tests/support/test_files.h"
#include "tests/support/tool_run.h"

namespace {

const std::string TOOL = QUILL_BINARY_DIR "/tools/quilldict";

std::string temp_path(const std::string& name) {
    return testing::TempDir() + "quilldict_test_" + std::to_string(getpid()) + "_" + name;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

ToolRun run(const std::string& arguments) { return run_tool(TOOL, arguments); }

// Loads a dictionary file as the modules do; returns the printed count line.
std::string load_count(const std::string& path, FilterDictionary** dictionary) {
    int count = 0;
    unsigned char* plain = read_scrambled_list(path.c_str(), &count);
    testing::internal::CaptureStdout();
    *dictionary = load_dictionary(plain, count);
    const std::string console = testing::internal::GetCapturedStdout();
    free_scrambled_list(plain);
    return console;
}

TEST(Quilldict, Utf8ListRoundTripAndLoadsInTheModules) {
    const std::string list = temp_path("list.txt"), dict = temp_path("dict.dat");
    // 测试 (test), café and 中 (middle), whose GBK codes best-fit substitutes
    // share (É, ㆗), CR LF, an empty line, a last line without a line feed.
    write_file(list, "\xE6\xB5\x8B\xE8\xAF\x95\r\nabc\n\ncaf\xC3\xA9\n\xE4\xB8\xAD\nSELECT");
    const ToolRun encoded = run("encode '" + list + "' '" + dict + "'");
    ASSERT_EQ(encoded.status, 0) << encoded.err;
    EXPECT_NE(encoded.err.find(":3: warning: empty line"), std::string::npos) << encoded.err;

    const ToolRun decoded = run("decode '" + dict + "'");
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(decoded.out, "\xE6\xB5\x8B\xE8\xAF\x95\nabc\ncaf\xC3\xA9\n\xE4\xB8\xAD\nSELECT\n");

    const ToolRun raw = run("decode --gbk '" + dict + "'");
    EXPECT_EQ(raw.out, "\xB2\xE2\xCA\xD4\nabc\ncaf\xA8\xA6\n\xD6\xD0\nSELECT\n");

    FilterDictionary* dictionary = nullptr;
    EXPECT_EQ(load_count(dict, &dictionary), "dictionary loaded: wordcount=5\n");
    ASSERT_NE(dictionary, nullptr);
    EXPECT_EQ(dictionary_has(dictionary, "\xB2\xE2\xCA\xD4", 4), 1);
    EXPECT_EQ(dictionary_has(dictionary, "caf\xA8\xA6", 5), 1);
    EXPECT_EQ(dictionary_has(dictionary, "SELECT", 6), 1);
    free_dictionary(dictionary);
    std::remove(list.c_str());
    std::remove(dict.c_str());
}

TEST(Quilldict, GbkListPassesBytesUnchanged) {
    const std::string list = temp_path("gbk.txt"), dict = temp_path("gbk.dat");
    // Bytes that are not UTF-8 at all: --gbk must neither refuse nor convert them.
    const std::string words = "\xB2\xE2\xCA\xD4\n\xFF\xFE\n";
    write_file(list, words);
    ASSERT_EQ(run("encode --gbk '" + list + "' '" + dict + "'").status, 0);
    EXPECT_EQ(run("decode --gbk '" + dict + "'").out, words);
    // Not GBK on the way back to UTF-8: replaced, and said so.
    const ToolRun decoded = run("decode '" + dict + "'");
    EXPECT_EQ(decoded.status, 1);
    EXPECT_EQ(decoded.out, "\xE6\xB5\x8B\xE8\xAF\x95\n\xEF\xBF\xBD\xEF\xBF\xBD\n");
    std::remove(list.c_str());
    std::remove(dict.c_str());
}

TEST(Quilldict, DecodesSharedCodesToTheCodePagesOwnCharacter) {
    // GBK codes that best-fit substitutes share with the real character.
    const std::string list = temp_path("shared.txt"), dict = temp_path("shared.dat");
    write_file(list,
              "\xD6\xD0\n"   // 中 U+4E2D, not U+3197
              "\xA8\xA6\n"   // é U+00E9, not É U+00C9
              "\xB8\xFC\n"   // 更 U+66F4, not the compatibility ideograph U+F901
              "\xA1\xE9\n"   // ￠ U+FFE0, not ¢ U+00A2
              "\xA1\xE3\n"   // ° U+00B0, not ∘ U+2218
              "2\n");        // '2', not ² U+00B2
    ASSERT_EQ(run("encode --gbk '" + list + "' '" + dict + "'").status, 0);
    EXPECT_EQ(run("decode '" + dict + "'").out,
              "\xE4\xB8\xAD\n\xC3\xA9\n\xE6\x9B\xB4\n\xEF\xBF\xA0\n\xC2\xB0\n2\n");
    std::remove(list.c_str());
    std::remove(dict.c_str());
}

TEST(Quilldict, RefusedListsWriteNoFile) {
    const struct {
        std::string content;
        const char* options;
        const char* message;
        const char* why;
    } cases[] = {
        {"ok\n\xE2\x82\xAC\n", "", ":2: refused: character U+20AC", "euro sign has no GBK form"},
        {"ok\n?\n\xF0\x9F\x98\x80\n", "", ":3: refused: character U+1F600", "beyond the BMP"},
        {"ok\nab\xC3\n", "", ":2: refused: invalid UTF-8", "cut-off sequence"},
        {"\xC0\xAF\n", "", ":1: refused: invalid UTF-8", "overlong form"},
        {"\xED\xA0\x80\n", "", ":1: refused: invalid UTF-8", "surrogate"},
        {std::string("a\0b\n", 4), "", ":1: refused: NUL byte", "NUL would split the word"},
        {std::string("a\0b\n", 4), "--gbk", ":1: refused: NUL byte", "NUL also in GBK lists"},
    };
    const std::string list = temp_path("bad.txt"), dict = temp_path("bad.dat");
    for (const auto& c : cases) {
        write_file(list, c.content);
        const ToolRun result = run(std::string("encode ") + c.options + " '" + list + "' '" + dict + "'");
        EXPECT_EQ(result.status, 1) << c.why;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.why << ": " << result.err;
        EXPECT_FALSE(exists(dict)) << c.why;
        EXPECT_FALSE(exists(dict + ".tmp")) << c.why;
    }
    // A refused list leaves an earlier dictionary as it was.
    write_file(dict, "earlier");
    write_file(list, "ok\n\xE2\x82\xAC\n");
    EXPECT_EQ(run("encode '" + list + "' '" + dict + "'").status, 1);
    EXPECT_EQ(read_file(dict), "earlier");
    std::remove(list.c_str());
    std::remove(dict.c_str());
}

TEST(Quilldict, WarnsAboutWordsThatCanNeverMatchOrLoad) {
    const std::string list = temp_path("warn.txt"), dict = temp_path("warn.dat");
    std::string content = "abcdefghijklm\n";  // 13 bytes
    while (content.size() < 21000) content += "wordword\n";
    write_file(list, content);
    const ToolRun result = run("encode '" + list + "' '" + dict + "'");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find(":1: warning: word of 13 bytes"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("only the first 20480"), std::string::npos) << result.err;
    EXPECT_EQ(read_file(dict).size(), content.size());  // LF became NUL, nothing dropped
    std::remove(list.c_str());
    std::remove(dict.c_str());
}

TEST(Quilldict, Usage) {
    const struct {
        const char* arguments;
        int status;
    } cases[] = {
        {"--help", 0}, {"", 2}, {"frobnicate x", 2}, {"encode onlyone", 2},
        {"decode", 2}, {"decode a b", 2}, {"encode --fast a b", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.arguments).status, c.status) << c.arguments;
    EXPECT_NE(run("--help").out.find("quilldict encode [--gbk] LIST OUT"), std::string::npos);
    EXPECT_EQ(run("decode '" + temp_path("absent.dat") + "'").status, 1);
}

}  // namespace
