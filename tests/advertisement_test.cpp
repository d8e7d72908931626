// Advertisement detection and rebuild arithmetic, on exact-size chunks.
#include "filter/advertisement.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/support/response_fixture.h"

namespace {

// The chunk in a heap block of exactly its size, so an overread is caught.
AdSpot spot_of(const std::string& chunk) {
    // An empty chunk still gets a one-byte block so there is a pointer to pass. find_ad_spot is
    // told the length 0 and must read none of it.
    std::unique_ptr<char[]> copy(new char[chunk.size() ? chunk.size() : 1]);
    memcpy(copy.get(), chunk.data(), chunk.size());
    AdSpot spot;
    find_ad_spot(copy.get(), static_cast<DWORD>(chunk.size()), &spot);
    return spot;
}

// The status line is 17 bytes and "Content-Length: " 16, so the value starts at 33. After the four
// digits, CR LF and the 23-byte "Content-Type: text/html", the blank line's CR LF CR LF begins at
// 62.
const std::string HEAD_1000 =
    "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nContent-Type: text/html\r\n\r\n<html>body";
const std::string TAIL = "\r\nContent-Type: text/html\r\n\r\n<html>body";

TEST(FindAdSpot, TakesTheLengthAndTheEndOfHeaders) {
    struct Case {
        std::string chunk;
        int64_t length;
        int32_t offset;
        int32_t chars;
        int32_t header_end;
        const char* why;
    };
    const std::string plain = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\nbody";
    // header_end is the offset where CR LF CR LF begins, or 0 when none is found. It is reported
    // even when the length is refused: in the zero case, 34 + 2 + 23 = 59. value_chars is checked
    // only when a length was taken.
    const Case cases[] = {
        {HEAD_1000, 1000, 33, 4, 62, "the value, then the blank line after it"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 999" + TAIL, 999, 33, 3, 61, "three digits"},
        {"HTTP/1.1 200 OK\r\nContent-Length:  +42" + TAIL, 42, 33, 4, 62, "white space and sign"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12ab" + TAIL, 12, 33, 4, 62, "stops at a non-digit"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12345678901" + TAIL, 12345678901LL, 33, 11, 69,
         "eleven characters, beyond 32 bits"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 123456789012" + TAIL, -1, 0, 0, 70,
         "twelve characters are refused"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0" + TAIL, -1, 0, 0, 59, "zero is no length"},
        {"HTTP/1.1 200 OK\r\nContent-Length: -5" + TAIL, -1, 0, 0, 60, "negative is no length"},
        {"HTTP/1.1 200 OK\r\nContent-Length: " + TAIL, -1, 0, 0, 58, "empty value"},
        {"HTTP/1.1 200 OK\r\ncontent-length: 1000" + TAIL, -1, 0, 0, 62, "the name's case matters"},
        {"HTTP/1.1 200 OK\r\nContent-Length:1000" + TAIL, -1, 0, 0, 61, "one space is part of the name"},
        {plain, -1, 0, 0, 40, "no length header"},
        // A length line after an earlier blank line: the end of the headers
        // is searched from the value, not from the chunk's start.
        {"HTTP/1.1 200 OK\r\n\r\n<pre>Content-Length: 7\r\n\r\nX-Padding: 0123456789</pre>", 7, 40, 1, 41,
         "end of headers searched from the value"},
        // The length line is the last header: its CR lies 4 bytes before the end.
        {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", -1, 0, 0, 37, "CR within the last 17 bytes"},
        // CR exactly 18 bytes before the end: the last position tried.
        {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nX: 01234567890\r\n", 1000, 33, 4, 0,
         "CR at n - 18 is found; no end of headers"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nX: 0123456789\r\n", -1, 0, 0, 0,
         "CR at n - 17 is too near the end"},
        {"Content-Length: ", -1, 0, 0, 0, "the name alone at the end of the chunk"},
        {"Content-Length:", -1, 0, 0, 0, "shorter than the name"},
        {"", -1, 0, 0, 0, "empty chunk"},
        {"\r\n\r", -1, 0, 0, 0, "three bytes of a header end"},
    };
    // In both last-position cases the CR after "1000" sits at offset 37. The 55-byte chunk leaves
    // it 18 bytes before the end, so the length is taken; the 54-byte one leaves 17, so it is
    // dropped.
    for (const Case& c : cases) {
        const AdSpot spot = spot_of(c.chunk);
        EXPECT_EQ(spot.old_length, c.length) << c.why;
        EXPECT_EQ(spot.value_offset, c.offset) << c.why;
        if (c.length > 0) {
            EXPECT_EQ(spot.value_chars, c.chars) << c.why;
        }
        EXPECT_EQ(spot.header_end, c.header_end) << c.why;
    }
}

TEST(AdBufferSize, GrowsByTheNewDigitsAndTheAdAndRefusesWhatIsNoDword) {
    struct Case {
        DWORD buffer;
        DWORD data;
        int digits;
        int32_t chars;
        int32_t ad;
        int ok;
        DWORD size;
        const char* why;
    };
    const Case cases[] = {
        {100, 80, 4, 4, 50, 1, 151, "1000 -> 1050: same digits, ad and a spare byte"},
        {100, 80, 4, 3, 5, 1, 107, "999 -> 1004: one more digit"},
        {100, 80, 4, 4, 0, 1, 101, "empty ad"},
        {60, 80, 4, 4, 50, 1, 131, "a buffer smaller than its data counts as the data"},
        {0xFFFFFFFFu - 51, 10, 4, 4, 50, 1, 0xFFFFFFFFu, "the largest DWORD"},
        {0xFFFFFFFFu - 50, 10, 4, 4, 50, 0, 0, "one past the largest DWORD"},
        {0xFFFFFFF0u, 10, 11, 1, AD_TEXT_MAX, 0, 0, "wraps in 32 bits"},
        {100, 80, 4, 4, -1, 0, 0, "no ad file"},
    };
    // The size is the larger of buffer and data, plus new digits minus old chars, plus the ad,
    // plus one spare byte. For example 100 + (4 - 4) + 50 + 1 = 151, and for 999 -> 1004 it is 100
    // + (4 - 3) + 5 + 1 = 107. A sum past 0xFFFFFFFF, or an ad length of -1, returns 0.
    for (const Case& c : cases) {
        // size starts at 0 and is compared only when the call returns 1.
        DWORD size = 0;
        EXPECT_EQ(ad_buffer_size(c.buffer, c.data, c.digits, c.chars, c.ad, &size), c.ok) << c.why;
        if (c.ok) {
            EXPECT_EQ(size, c.size) << c.why;
        }
    }
}

struct Rebuilt {
    int status;
    std::string bytes;
    HTTP_FILTER_RAW_DATA raw;
    int alloc_calls;
};

// Runs find_ad_spot and then insert_ad on one chunk, the same two steps in the same order. A
// nonzero buffer_size replaces the chunk's size as cbInBuffer, which is how the oversize refusal
// is reached.
Rebuilt rebuild(const std::string& chunk, const std::string& ad, int32_t ad_length, int fail_alloc = 0,
                DWORD buffer_size = 0) {
    FakeResponseHost host;
    // When set, the host's AllocMem returns nothing, so the allocation-failure path can be
    // reached.
    host.set_alloc_fails(fail_alloc != 0);
    // The chunk in a block of exactly its size, as the server hands it over.
    std::unique_ptr<char[]> block(new char[chunk.size()]);
    memcpy(block.get(), chunk.data(), chunk.size());
    HTTP_FILTER_RAW_DATA raw{};
    raw.pvInData = block.get();
    raw.cbInData = static_cast<DWORD>(chunk.size());
    raw.cbInBuffer = buffer_size ? buffer_size : static_cast<DWORD>(chunk.size());
    AdSpot spot;
    find_ad_spot(static_cast<const char*>(raw.pvInData), raw.cbInData, &spot);
    Rebuilt out;
    out.status = insert_ad(&host.pfc, &raw, &spot, ad.data(), ad_length);
    // Read through raw after the call, so whichever block insert_ad left in pvInData is the one
    // compared.
    out.bytes = std::string(static_cast<const char*>(raw.pvInData), raw.cbInData);
    out.raw = raw;
    out.alloc_calls = host.alloc_calls();
    return out;
}

TEST(InsertAd, RaisesTheLengthAndPutsTheAdAfterTheBlankLine) {
    const std::string ad(50, 'A');
    const Rebuilt out = rebuild(HEAD_1000, ad, 50);
    EXPECT_EQ(out.status, AD_INSERTED);
    EXPECT_EQ(out.bytes, "HTTP/1.1 200 OK\r\nContent-Length: 1050\r\nContent-Type: text/html\r\n\r\n" + ad +
                             "<html>body");
    // cbInData grows by exactly the ad's 50 bytes. cbInBuffer is the computed size, which includes
    // the spare byte.
    EXPECT_EQ(out.raw.cbInData, HEAD_1000.size() + 50);
    EXPECT_EQ(out.raw.cbInBuffer, HEAD_1000.size() + 51);

    const std::string head_999 = "HTTP/1.1 200 OK\r\nContent-Length: 999" + TAIL;
    const Rebuilt longer = rebuild(head_999, "12345", 5);
    EXPECT_EQ(longer.status, AD_INSERTED);
    EXPECT_EQ(longer.bytes, "HTTP/1.1 200 OK\r\nContent-Length: 1004" +
                                std::string("\r\nContent-Type: text/html\r\n\r\n12345<html>body"));
    // One more digit plus the five ad bytes makes the chunk six bytes longer.
    EXPECT_EQ(longer.raw.cbInData, head_999.size() + 6);

    const Rebuilt empty_ad = rebuild(HEAD_1000, "", 0);
    EXPECT_EQ(empty_ad.status, AD_INSERTED);
    EXPECT_EQ(empty_ad.bytes, HEAD_1000);
    // Even an empty ad goes through one AllocMem call and rewrites the chunk to the same bytes.
    EXPECT_EQ(empty_ad.alloc_calls, 1);
}

TEST(InsertAd, LeavesTheChunkUntouchedWhenItCannotRebuild) {
    const std::string no_header_end =
        "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nContent-Type: text/html\r\n";
    struct Case {
        std::string chunk;
        int32_t ad_length;
        int fail_alloc;
        DWORD buffer_size;
        int status;
        const char* why;
    };
    const Case cases[] = {
        {HEAD_1000, -1, 0, 0, AD_SKIPPED, "the ad file was unreadable"},
        {no_header_end, 5, 0, 0, AD_SKIPPED, "the headers go on in the next chunk"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0" + TAIL, 5, 0, 0, AD_SKIPPED, "no length taken"},
        {HEAD_1000, 5, 1, 0, AD_ALLOC_FAILED, "AllocMem gives nothing"},
        {HEAD_1000, 5, 0, 0xFFFFFFFFu, AD_ALLOC_FAILED, "the size is no DWORD"},
    };
    // Every refusal keeps the chunk's bytes and cbInData as they were. Only the skipped cases must
    // also avoid AllocMem, since a failed allocation has already called it.
    for (const Case& c : cases) {
        const Rebuilt out = rebuild(c.chunk, "12345", c.ad_length, c.fail_alloc, c.buffer_size);
        EXPECT_EQ(out.status, c.status) << c.why;
        EXPECT_EQ(out.bytes, c.chunk) << c.why;
        EXPECT_EQ(out.raw.cbInData, c.chunk.size()) << c.why;
        if (c.status == AD_SKIPPED) {
            EXPECT_EQ(out.alloc_calls, 0) << c.why;
        }
    }
    // An oversize request is refused before AllocMem is asked.
    EXPECT_EQ(rebuild(HEAD_1000, "12345", 5, 0, 0xFFFFFFFFu).alloc_calls, 0);
}

TEST(LoadAdText, ReadsUpToTheCapAndMarksAMissingFile) {
    // The folder name carries the process id, so runs in separate processes use separate folders.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("quill_ad_text_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string big(AD_TEXT_MAX + 60, 'x');
    std::ofstream(folder / "big.txt", std::ios::binary) << big;
    std::ofstream(folder / "empty.txt", std::ios::binary);

    auto config = std::make_unique<FilterConfig>();
    load_ad_text(config.get(), (folder / "big.txt").string().c_str());
    // A file 60 bytes over the cap is read only up to AD_TEXT_MAX. The text is terminated right
    // after, so ad_text holds AD_TEXT_MAX + 1 bytes.
    EXPECT_EQ(config->ad_text_length, AD_TEXT_MAX);
    EXPECT_EQ(config->ad_text[AD_TEXT_MAX], '\0');

    load_ad_text(config.get(), (folder / "empty.txt").string().c_str());
    EXPECT_EQ(config->ad_text_length, 0);

    load_ad_text(config.get(), (folder / "missing.txt").string().c_str());
    // A missing file gives -1, the ad length that ad_buffer_size and insert_ad refuse, and leaves
    // ad_text empty.
    EXPECT_EQ(config->ad_text_length, -1);
    EXPECT_STREQ(config->ad_text, "");
    std::filesystem::remove_all(folder);
}

}  // namespace
