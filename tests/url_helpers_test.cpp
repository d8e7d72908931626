// URL and text helpers on their edge cases, one table per helper.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/byte_search.h"
#include "common/file_read.h"
#include "common/url_helpers.h"
#include "tests/support/test_files.h"

namespace {

// Only the first '?' splits: later ones stay in the query, and a missing or trailing '?' leaves
// the query empty.
TEST(SplitUrlQuery, SplitsAtTheFirstQuestionMark) {
    struct Case {
        const char* url;
        const char* base;
        const char* query;
    } cases[] = {
        {"/a.asp?id=1?x", "/a.asp", "id=1?x"},
        {"/a.asp", "/a.asp", ""},
        {"/a.asp?", "/a.asp", ""},
        {"?only", "", "only"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        // Both outputs start as "stale", so every case shows each one is written, even when it
        // comes back empty.
        char base[1024] = "stale";
        char query[1024] = "stale";
        split_url_query(c.url, base, sizeof base, query, sizeof query);
        EXPECT_STREQ(base, c.base) << c.url;
        EXPECT_STREQ(query, c.query) << c.url;
    }
}

TEST(SplitUrlQuery, CutsToTheBuffers) {
    char base[4];
    char query[3];
    // Buffers of 4 and 3 bytes hold 3 and 2 characters plus the terminator.
    split_url_query("/abcdef?123456", base, sizeof base, query, sizeof query);
    EXPECT_STREQ(base, "/ab");
    EXPECT_STREQ(query, "12");
}

// Messages handed to the error sink; record_url_error is a plain function, so what it records
// lives in a global.
std::vector<std::string> url_errors;
void record_url_error(const char* message) { url_errors.push_back(message); }

TEST(SplitHttpUrl, HostAndRest) {
    struct Case {
        const char* text;
        int result;
        const char* host;
        const char* rest;
    } cases[] = {
        {"HTTP://Site/a?b", 1, "Site", "/a?b"},
        {"http://site?x=/y", 1, "site?x=", "/y"},  // a '/' anywhere wins over an earlier '?'
        {"http://site?x", 1, "site", "?x"},
        {"http://site#", 1, "site", "#"},
        {"http://site", 1, "site", "/"},
        {"http://", 1, "", "/"},
        {"http://site:81/", 1, "site:81", "/"},
        {"https://site/", 1, "site", "/"},
        {"HTTPS://Site:8443?q", 1, "Site:8443", "?q"},
        {"https:/site/", 0, "", ""},
        {"ftp://site/", 0, "", ""},
        {"site/a", 0, "", ""},
        {"", 0, "", ""},
    };
    set_url_error_sink(record_url_error);
    for (const Case& c : cases) {
        url_errors.clear();
        char host[256] = "stale";
        char rest[256] = "stale";
        EXPECT_EQ(split_http_url(c.text, host, sizeof host, rest, sizeof rest), c.result) << c.text;
        EXPECT_STREQ(host, c.host) << c.text;
        EXPECT_STREQ(rest, c.rest) << c.text;
        if (c.result == 0) {
            ASSERT_EQ(url_errors.size(), 1u) << c.text;
            EXPECT_EQ(url_errors[0], std::string("SplitPath() is error:path=") + c.text);
        } else {
            EXPECT_TRUE(url_errors.empty()) << c.text;
        }
    }
    // Clears the sink so later tests run without it.
    set_url_error_sink(nullptr);
}

TEST(SplitHttpUrl, ClientTextIsNeverAFormatAndOutputsAreCut) {
    set_url_error_sink(record_url_error);
    url_errors.clear();
    char host[8];
    char rest[8];
    // %s%n%x comes back literally in the message, so the client's text is treated as data, never
    // as a format.
    EXPECT_EQ(split_http_url("ftp://%s%n%x", host, sizeof host, rest, sizeof rest), 0);
    ASSERT_EQ(url_errors.size(), 1u);
    EXPECT_EQ(url_errors[0], "SplitPath() is error:path=ftp://%s%n%x");

    // Host and rest of 8 bytes each keep 7 characters.
    EXPECT_EQ(split_http_url("http://a-long-host-name/and/a/long/rest", host, sizeof host, rest, sizeof rest), 1);
    EXPECT_STREQ(host, "a-long-");
    EXPECT_STREQ(rest, "/and/a/");
    set_url_error_sink(nullptr);

    // Without a sink the error is dropped.
    EXPECT_EQ(split_http_url("ftp://x/", host, sizeof host, rest, sizeof rest), 0);
}

TEST(SplitHostPort, CutsAtTheColonAndReadsThePort) {
    struct Case {
        const char* text;
        const char* host;
        int port;
    } cases[] = {
        {"site:81", "site", 81},
        {"site", "site", 80},
        {"site:0x10", "site", 16},
        {"site:010", "site", 8},
        {"site:-1", "site", -1},
        {"site:x", "site", 1234},  // no number: the caller's value stays
        {"site:", "site", 1234},
        {"a:1:2", "a", 1},
    };
    // The port reads like a C integer literal: 0x10 is 16, 010 is 8, and -1 is taken as given.
    // Without a colon the port becomes 80; with no digits after it the caller's 1234 stays. Only
    // the first colon cuts, and reading stops at the second, so a:1:2 gives a and 1.
    for (const Case& c : cases) {
        char host[64];
        // The host text is cut in place, so it is copied into a writable buffer first.
        strcpy(host, c.text);
        int port = 1234;
        split_host_port(host, &port);
        EXPECT_STREQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

TEST(FileSuffixOf, LastDotOfTheFileName) {
    struct Case {
        const char* path;
        const char* suffix;
    } cases[] = {
        {"C:\\site\\a.tar.gz", ".gz"},
        {"/dir.x/file", ""},
        {"/a/b.", "."},
        {"/files/a.ZIP", ".ZIP"},
        {"C:.htaccess", ".htaccess"},
        {"dir\\x.y/name", ""},
        {"", ""},
        // File names on Linux are UTF-8: no byte joins the next one, so the
        // '.' or '/' right after a character whose last byte is 0x81-0xFE
        // still counts ("\xe4\xb8\xad" is the character for "middle").
        {"/data/\xe4\xb8\xad.mdb", ".mdb"},
        {"/files/\xe4\xb8\xad\xe6\x96\x87.ZIP", ".ZIP"},
        {"/m\xe4\xb8\xad/name", ""},
        {"/up/a.b\xe4\xb8\xad", ".b\xe4\xb8\xad"},
    };
    // The suffix starts at the last '.' of the final name, with '/' and '\\' both ending a folder:
    // a dot in a folder name gives no suffix, a trailing dot gives ".", and case is kept.
    for (const Case& c : cases) {
        char suffix[FILE_SUFFIX_SIZE] = "stale";
        file_suffix_of(c.path, suffix);
        EXPECT_STREQ(suffix, c.suffix) << c.path;
    }

    // A suffix of 401 bytes, a dot and 400 x, comes back cut to 255 bytes that still start with
    // the dot.
    std::string long_name = "/a." + std::string(400, 'x');
    char suffix[FILE_SUFFIX_SIZE];
    file_suffix_of(long_name.c_str(), suffix);
    EXPECT_EQ(strlen(suffix), 255u);
    EXPECT_EQ(suffix[0], '.');
}

TEST(SplitFilePath, DriveFolderNameAndExtension) {
    struct Case {
        const char* path;
        const char* drive;
        const char* dir;
        const char* name;
        const char* ext;
    } cases[] = {
        {"C:\\site\\filter\\Quillgate.dll", "C:", "\\site\\filter\\", "Quillgate", ".dll"},
        {"/tmp/x/Quillgate.so", "", "/tmp/x/", "Quillgate", ".so"},
        {"name", "", "", "name", ""},
        // A module folder named with a UTF-8 character keeps its own separator.
        {"/srv/m\xe4\xb8\xad/Quillgate.so", "", "/srv/m\xe4\xb8\xad/", "Quillgate", ".so"},
    };
    // The drive keeps its colon, the folder runs through the last separator, and the extension
    // starts at the last dot of the name; a bare name fills only name.
    for (const Case& c : cases) {
        char drive[8], dir[260], name[260], ext[260];
        split_file_path(c.path, drive, sizeof drive, dir, sizeof dir, name, sizeof name, ext, sizeof ext);
        EXPECT_STREQ(drive, c.drive) << c.path;
        EXPECT_STREQ(dir, c.dir) << c.path;
        EXPECT_STREQ(name, c.name) << c.path;
        EXPECT_STREQ(ext, c.ext) << c.path;
    }
}

TEST(ReadWholeFile, ReadsUpToTheCapAndTerminates) {
    TempFolder folder;
    write_file(folder.file("big.txt"), std::string(10300, 'a') + "\r\n");
    write_file(folder.file("empty.txt"), "");
    write_file(folder.file("crlf.txt"), "a\r\nb");

    // One byte more than the 10240-byte cap, for the terminator written after what was read.
    std::vector<char> buffer(10241, 'z');
    int count = 0;
    // The file holds 10302 bytes; only the first 10240 are read.
    read_whole_file(folder.file("big.txt").c_str(), buffer.data(), 10240, &count);
    EXPECT_EQ(count, 10240);
    EXPECT_EQ(buffer[10239], 'a');
    EXPECT_EQ(buffer[10240], 0);

    // Resets the first byte so the check below shows the terminator was written.
    buffer[0] = 'z';
    read_whole_file(folder.file("empty.txt").c_str(), buffer.data(), 10240, &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(buffer[0], 0);

    read_whole_file(folder.file("crlf.txt").c_str(), buffer.data(), 10240, &count);
    EXPECT_EQ(count, 4) << "no newline translation";
    EXPECT_STREQ(buffer.data(), "a\r\nb");

    buffer[0] = 'q';
    // A missing file gives -1 and leaves the buffer as it was.
    read_whole_file(folder.file("missing.txt").c_str(), buffer.data(), 10240, &count);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(buffer[0], 'q') << "buffer untouched";
}

TEST(HexPairValue, TwoDigitsOrMinusOne) {
    struct Case {
        char first;
        char second;
        int value;
    } cases[] = {
        {'4', 'f', 79}, {'4', 'F', 79}, {'0', '0', 0}, {'f', 'f', 255}, {'A', '0', 160},
        {'4', 'G', -1}, {'G', '4', -1}, {'g', '0', -1}, {'%', '2', -1}, {'2', 0, -1},
    };
    // Both characters must be hex digits of either case: '4','f' is 0x4F = 79 and 'A','0' is 160;
    // any other character, a NUL included, gives -1.
    for (const Case& c : cases) EXPECT_EQ(hex_pair_value(c.first, c.second), c.value) << c.first << c.second;
}

TEST(FindBytes, FirstMatchWithinThePositions) {
    const char text[] = "abcabcXYZ";
    struct Case {
        int positions;
        const char* pattern;
        int length;
        int found;
    } cases[] = {
        {7, "abc", 3, 0},
        {7, "cab", 3, 2},
        {7, "XYZ", 3, 6},   // starts at the last allowed position
        {6, "XYZ", 3, -1},  // one position short
        {7, "xyz", 3, -1},  // case counts
        {0, "abc", 3, -1},
        {-1, "abc", 3, -1},
        {5, "", 0, 0},
        {5, "abc", -2, 0},
        {0, "", 0, -1},
        {9, "Z", 1, 8},
    };
    // positions counts the start offsets tried, 0 to positions - 1, and a match may run past them:
    // XYZ starting at 6 with 7 positions reads bytes 6 to 8. Zero or negative positions find
    // nothing, while an empty or negative-length pattern matches at 0 once there is a position to
    // try.
    for (const Case& c : cases)
        EXPECT_EQ(find_bytes(text, c.positions, c.pattern, c.length), c.found)
            << c.pattern << " " << c.positions;
}

}  // namespace
