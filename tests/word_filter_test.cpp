// The response word filter: how the character set is decided, and what the
// raw-data handler masks in GBK and UTF-8 bodies arriving in chunks.
#include "filter/word_filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/word_lists.h"
#include "common/word_scan.h"
#include "filter/filter_state.h"
#include "tests/support/response_fixture.h"

namespace {

// GBK bytes of four characters: X = 中, Y = 国, Z = 人, W = 大.
const std::string X = "\xD6\xD0", Y = "\xB9\xFA", Z = "\xC8\xCB", W = "\xB4\xF3";
// The same characters in UTF-8.
const std::string UX = "\xE4\xB8\xAD", UY = "\xE5\x9B\xBD", UZ = "\xE4\xBA\xBA";
// The UTF-8 byte-order mark.
const std::string BOM = "\xEF\xBB\xBF";

// Copies head and body into one buffer of exactly the chunk's bytes, with no terminator, and
// passes its start, the body's start and its end, so a read past the end leaves the allocation; an
// empty chunk still gets one byte so the pointers are valid.
int detect(const std::string& head, const std::string& body, int mode) {
    const std::string chunk = head + body;
    std::unique_ptr<unsigned char[]> copy(new unsigned char[chunk.size() ? chunk.size() : 1]);
    memcpy(copy.get(), chunk.data(), chunk.size());
    return detect_charset(copy.get(), copy.get() + head.size(), copy.get() + chunk.size(), mode);
}

TEST(DetectCharset, FirstChunk) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string html = "Content-Type: text/html\r\n\r\n";
    const std::string page = "<html><body>some text of the page</body></html>";
    struct Case {
        std::string head;
        std::string body;
        int expected;
        const char* why;
    };
    // In a first chunk only gb2312 and utf-8, in any case, decide; gbk, GB18030, a quoted value or
    // a blank after '=' leave it undecided, and the first charset= found decides alone, so a
    // header gbk hides a later body meta tag.
    const Case cases[] = {
        {ok + "Content-Type: text/html; charset=gb2312\r\nX-A: b\r\n\r\n", page, CHARSET_GBK,
         "declared in the headers"},
        {ok + "Content-Type: text/html; charset=UTF-8\r\nX-A: b\r\n\r\n", page, CHARSET_UTF8,
         "value compared ignoring case"},
        {ok + "Content-Type: text/html; charset=GB2312\r\nX-A: b\r\n\r\n", "ab", CHARSET_GBK,
         "a header declaration decides even with a tiny body"},
        {ok + "Content-Type: text/html; charset=gbk\r\nX-A: b\r\n\r\n", page, CHARSET_UNDECIDED, "gbk"},
        {ok + "Content-Type: text/html; charset=GB18030\r\nX-A: b\r\n\r\n", page, CHARSET_UNDECIDED,
         "GB18030"},
        {ok + "Content-Type: text/html; charset=\"utf-8\"\r\nX-A: b\r\n\r\n", page, CHARSET_UNDECIDED,
         "quoted value"},
        {ok + "Content-Type: text/html; charset= utf-8\r\nX-A: b\r\n\r\n", page, CHARSET_UNDECIDED,
         "blank after '='"},
        {ok + html, "<meta charset=gb2312><p>text after the tag", CHARSET_GBK, "meta tag in the body"},
        {ok + "Content-Type: text/html;charset=utf-8\r\n\r\n", page, CHARSET_UTF8,
         "declaration within 20 bytes of the body, read as a body one"},
        {ok + "Content-Type: text/html;charset=utf-8\r\n\r\n", "abc", CHARSET_UNDECIDED,
         "near the body and at most 3 body bytes"},
        // A header declaration counts only when it starts more than 20 bytes
        // before the body; at exactly 20 the tiny body leaves it undecided.
        {ok + "Content-Type: text/html; charset=gb2312  \r\n\r\n", "ab", CHARSET_UNDECIDED,
         "declaration exactly 20 bytes before the body"},
        {ok + "Content-Type: text/html; charset=gb2312   \r\n\r\n", "ab", CHARSET_GBK,
         "declaration 21 bytes before the body"},
        {ok + html, BOM + "<meta charset=gb2312><p>text after the tag", CHARSET_UTF8,
         "byte-order mark before a body declaration"},
        {ok + html, BOM + page, CHARSET_UNDECIDED, "byte-order mark but no charset= at all"},
        {ok + "Content-Type: text/html; charset=gbk\r\nX-A: b\r\n\r\n", "<meta charset=utf-8>" + page,
         CHARSET_UNDECIDED, "the first declaration hides a later one"},
        {ok + html, "some text <meta charset=utf-8>", CHARSET_UNDECIDED,
         "body declaration within 20 bytes of the chunk's end"},
        {ok + html, "some text <meta charset=utf-8" + std::string(7, ' '), CHARSET_UNDECIDED,
         "body declaration exactly 20 bytes before the chunk's end"},
        {ok + html, "some text <meta charset=utf-8" + std::string(8, ' '), CHARSET_UTF8,
         "body declaration 21 bytes before the chunk's end"},
        {"", ok + "Content-Type: text/html; charset=gb2312\r\n\r\n" + page, CHARSET_UNDECIDED,
         "no end of headers: the body starts at the chunk's start"},
    };
    // Worked margins: charset=gb2312, two blanks and the blank line make 14 + 2 + 4 = 20 bytes and
    // fail with a 2-byte body, three blanks make 21 and succeed; in a body, charset=utf-8 plus 7
    // blanks is 20 bytes to the end and fails, plus 8 is 21. A byte-order mark gives UTF-8 only
    // when some charset= is present, and then wins over a gb2312 meta tag.
    for (const Case& c : cases) EXPECT_EQ(detect(c.head, c.body, DETECT_FIRST_CHUNK), c.expected) << c.why;
}

TEST(DetectCharset, LaterChunkReadsNothingPastItsEnd) {
    struct Case {
        std::string body;
        int expected;
        const char* why;
    };
    // Unlike the first chunk, a value ending exactly at the chunk's end decides, though a cut-off
    // value does not. A byte-order mark counts only at the chunk's first byte, and three bytes or
    // fewer are not examined, so the mark plus one byte is the shortest chunk that decides.
    const Case cases[] = {
        {"<meta charset=gb2312>", CHARSET_GBK, "meta tag"},
        {"<meta content=\"text/html; charset=Utf-8\">", CHARSET_UTF8, "inside a content attribute"},
        {BOM + "<html>", CHARSET_UTF8, "byte-order mark at the chunk's start"},
        {"ab" + BOM + "<html>", CHARSET_UNDECIDED, "byte-order mark not at the start"},
        {"abc", CHARSET_UNDECIDED, "three bytes or fewer"},
        {BOM + "x", CHARSET_UTF8, "four bytes are examined"},
        {"<meta charset=windows-1252>", CHARSET_UNDECIDED, "another value"},
        {"<p>no declaration here</p>", CHARSET_UNDECIDED, "nothing"},
        {"tail charset=utf-8", CHARSET_UTF8, "value ends exactly at the chunk's end"},
        {"tail charset=gb2312", CHARSET_GBK, "value ends exactly at the chunk's end"},
        {"tail charset=utf-", CHARSET_UNDECIDED, "value cut off by the chunk's end"},
        {"tail charset=gb231", CHARSET_UNDECIDED, "value cut off by the chunk's end"},
        {"tail charset=u", CHARSET_UNDECIDED, "one byte of value"},
        {"tail charset=", CHARSET_UNDECIDED, "no byte after the name"},
    };
    // An empty head, so the body starts at the chunk's start.
    for (const Case& c : cases) EXPECT_EQ(detect("", c.body, DETECT_LATER_CHUNK), c.expected) << c.why;
}

// Drives the raw-data handler with a dictionary of a few words.
class ResponseWordFilter : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // NUL-separated words XY, XYZ and QQ, loaded once for the suite and freed after it.
        const std::string words = X + Y + '\0' + X + Y + Z + '\0' + "QQ" + '\0';
        dictionary_ = load_dictionary(reinterpret_cast<const unsigned char*>(words.data()),
                                      static_cast<int>(words.size()));
    }
    static void TearDownTestSuite() { free_dictionary(dictionary_); }

    void SetUp() override {
        // filter_config and filter_dictionary are globals, pointed here for each test and nulled
        // in TearDown so neither is left pointing at the config_ the fixture frees.
        config_ = std::make_unique<FilterConfig>();
        config_->allow_filt = 1;
        config_->ad_text_length = -1;
        filter_config = config_.get();
        filter_dictionary = dictionary_;
        // A host without is_html is passed through unprobed, so every host in these tests is
        // marked HTML, including the ones the table tests build for themselves.
        host_.context.is_html = 1;
    }
    void TearDown() override {
        filter_config = nullptr;
        filter_dictionary = nullptr;
    }

    static FilterDictionary* dictionary_;
    std::unique_ptr<FilterConfig> config_;
    FakeResponseHost host_;
};
FilterDictionary* ResponseWordFilter::dictionary_ = nullptr;

// X-Title carries XY inside the header block, which must come back unmasked.
const std::string GBK_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=gb2312\r\nX-Title: " + X + Y + "\r\n\r\n";
const std::string UTF8_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nX-Title: " + UX + UY + "\r\n\r\n";

TEST_F(ResponseWordFilter, MasksBodyWordsButNotTheHeaderBlock) {
    struct Case {
        std::string head;
        std::string body;
        std::string expected;
        const char* why;
    };
    // Each masked byte becomes one '*': XY is 4 GBK bytes, X, a comma, a blank and Y are 6, XYZ is
    // 6; with XYW the longer XYZ fails at W, so XY is masked and W kept. In UTF-8, UX, ", " and
    // UYUZ make 3 + 2 + 6 = 11 stars.
    const Case cases[] = {
        {GBK_HEAD, "<p>" + X + Y + "</p>", "<p>****</p>", "GBK word"},
        {GBK_HEAD, "<p>" + X + ", " + Y + "</p>", "<p>******</p>", "separators inside a word"},
        {GBK_HEAD, "<p>" + X + Y + Z + "</p>", "<p>******</p>", "longest word first"},
        {GBK_HEAD, "<p>" + X + Y + W + "</p>", "<p>****" + W + "</p>", "shorter word when the longer fails"},
        {GBK_HEAD, "<p>myQQ</p>", "<p>my**</p>", "ASCII word in GBK text"},
        {UTF8_HEAD, "<p>" + UX + UY + "</p>", "<p>******</p>", "UTF-8 word, masked byte for byte"},
        {UTF8_HEAD, "<p>" + UX + ", " + UY + UZ + "</p>", "<p>***********</p>",
         "UTF-8 separators and longest first"},
    };
    for (const Case& c : cases) {
        // A fresh host for each case, so a charset decided in one case never reaches the next.
        FakeResponseHost host;
        host.context.is_html = 1;
        EXPECT_EQ(host.send_raw(c.head + c.body), c.head + c.expected) << c.why;
    }
}

TEST_F(ResponseWordFilter, MasksEveryWordOfABodyCutIntoWholeLines) {
    // Each line is 12 bytes, so chunks of whole lines never cut a word.
    std::string gbk_body, gbk_masked, utf8_body, utf8_masked;
    for (int i = 0; i < 30; ++i) {
        gbk_body += "<p>" + X + Y + "</p>\n";
        gbk_masked += "<p>****</p>\n";
        // A UTF-8 line is 3 + 6 + 4 = 13 bytes, so its chunks take 13 bytes per line.
        utf8_body += "<b>" + UX + UY + "</b>";
        utf8_masked += "<b>******</b>";
    }
    // On every candidate search the processor offers, not only the widest.
    for (int path = SCAN_PATH_SCALAR; path <= SCAN_PATH_AVX512; ++path) {
        if (!word_scan_path_available(path)) continue;
        SCOPED_TRACE("path " + std::to_string(path));
        // Pins the search to this path; the check below confirms it took.
        word_scan_limit(path);
        EXPECT_EQ(word_scan_best_path(), path);
        for (size_t lines : {1u, 2u, 5u, 30u}) {
            FakeResponseHost gbk;
            gbk.context.is_html = 1;
            // The header block goes alone first and decides the charset before any body chunk.
            EXPECT_EQ(gbk.send_raw(GBK_HEAD), GBK_HEAD);
            EXPECT_EQ(gbk.send_in_chunks(gbk_body, 12 * lines), gbk_masked) << lines << " lines per chunk";

            FakeResponseHost utf8;
            utf8.context.is_html = 1;
            EXPECT_EQ(utf8.send_raw(UTF8_HEAD), UTF8_HEAD);
            EXPECT_EQ(utf8.send_in_chunks(utf8_body, 13 * lines), utf8_masked) << lines << " lines per chunk";
        }
    }
    // Puts the limit back at the widest path so later tests are not left on the last path tried.
    word_scan_limit(SCAN_PATH_AVX512);
}

TEST_F(ResponseWordFilter, WordsCutByAChunkEdgeStayAndNothingIsReadPastAChunk) {
    const std::string body = "<p>" + X + Y + "</p>" + X + Y;
    // One byte at a time: every word is cut, nothing is masked.
    EXPECT_EQ(host_.send_raw(GBK_HEAD), GBK_HEAD);
    // With one-byte chunks no word lies wholly inside a chunk, so the body returns unchanged.
    EXPECT_EQ(host_.send_in_chunks(body, 1), body);

    // A word split after its first character.
    FakeResponseHost split;
    split.context.is_html = 1;
    EXPECT_EQ(split.send_raw(GBK_HEAD + "<p>" + X), GBK_HEAD + "<p>" + X);
    // XY split across two chunks is not joined, so neither half is masked.
    EXPECT_EQ(split.send_raw(Y + "</p>"), Y + "</p>");

    // A UTF-8 character cut by the chunk's end.
    FakeResponseHost cut;
    cut.context.is_html = 1;
    // UX is no word on its own, and the two bytes of UY at the chunk's end come back as they were.
    EXPECT_EQ(cut.send_raw(UTF8_HEAD + UX + UY.substr(0, 2)), UTF8_HEAD + UX + UY.substr(0, 2));
}

TEST_F(ResponseWordFilter, GbkCarrySkipsTheTrailByteOfACharacterCutByTheChunk) {
    // The first body chunk ends on W's lead byte; the next starts with its
    // trail byte. Read from there without the carry, the units would pair
    // W's trail with X's lead and XY would be missed.
    EXPECT_EQ(host_.send_raw(GBK_HEAD + "<p>" + W.substr(0, 1)), GBK_HEAD + "<p>" + W.substr(0, 1));
    // The chunk ended on a lead byte, so the carry makes the next chunk's first byte be read as
    // that character's trail.
    EXPECT_EQ(host_.context.gbk_carry, 1);
    EXPECT_EQ(host_.send_raw(W.substr(1) + X + Y + "</p>"), W.substr(1) + "****</p>");
    EXPECT_EQ(host_.context.gbk_carry, 0);
}

TEST_F(ResponseWordFilter, CharsetDecidedByHeaderMetaTagOrByteOrderMark) {
    const std::string plain_head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";
    struct Case {
        std::string first;
        std::string later;
        std::string later_out;
        int charset;
        const char* why;
    };
    // Each first chunk comes back unchanged and decides the charset or leaves it open; the later
    // chunk is masked only when a charset is decided, whether by a meta tag, a byte-order mark, or
    // a declaration in that later chunk itself, which is masked in the same call. charset=gbk and
    // a quoted gb2312 leave both chunks untouched.
    const Case cases[] = {
        {plain_head + "<meta charset=gb2312><p>body text here", X + Y, "****", CHARSET_GBK, "meta tag"},
        {plain_head + BOM + "<meta charset=x><p>body text", UX + UY, "******", CHARSET_UTF8,
         "byte-order mark"},
        {plain_head + "<p>nothing declared in this first chunk", "<meta charset=UTF-8>" + UX + UY,
         "<meta charset=UTF-8>******", CHARSET_UTF8, "decided by a later chunk"},
        {plain_head + BOM + "<p>nothing declared", BOM + UX + UY, BOM + "******", CHARSET_UTF8,
         "later chunk starting with a byte-order mark"},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=gbk\r\nX-A: b\r\n\r\n<p>text", X + Y, X + Y,
         CHARSET_UNDECIDED, "charset=gbk leaves the response alone"},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=\"gb2312\"\r\nX-A: b\r\n\r\n<p>text",
         X + Y + "</p>", X + Y + "</p>", CHARSET_UNDECIDED, "a quoted value too"},
    };
    for (const Case& c : cases) {
        FakeResponseHost host;
        host.context.is_html = 1;
        EXPECT_EQ(host.send_raw(c.first), c.first) << c.why;
        EXPECT_EQ(host.send_raw(c.later), c.later_out) << c.why;
        EXPECT_EQ(host.context.charset, c.charset) << c.why;
        // charset_probed is 1 even when no charset was decided.
        EXPECT_EQ(host.context.charset_probed, 1) << c.why;
    }
}

TEST_F(ResponseWordFilter, LeavesOtherResponsesAlone) {
    const std::string chunk = GBK_HEAD + "<p>" + X + Y + "</p>";
    FakeResponseHost not_html;
    EXPECT_EQ(not_html.send_raw(chunk), chunk);
    // Without is_html the response is not probed at all.
    EXPECT_EQ(not_html.context.charset_probed, 0);

    // With filtering off, even an HTML response passes through unprobed.
    config_->allow_filt = 0;
    EXPECT_EQ(host_.send_raw(chunk), chunk);
    EXPECT_EQ(host_.context.charset_probed, 0);
}

}  // namespace
