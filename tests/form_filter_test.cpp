// Form body filtering: parsing, decoding, encoding, the character-set
// evidence and the rebuilt body with words masked.
#include "extension/form_filter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/word_lists.h"

namespace {

// "测试" (test) in GBK, and the same word in UTF-8.
const std::string GBK_TEST = "\xB2\xE2\xCA\xD4";
const std::string UTF8_TEST = "\xE6\xB5\x8B\xE8\xAF\x95";
// "中" (middle) in UTF-8; not a dictionary word.
const std::string UTF8_MIDDLE = "\xE4\xB8\xAD";

const unsigned char* bytes(const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// A dictionary of the given words, built by the shared loader.
FilterDictionary* make_dictionary(const std::vector<std::string>& words) {
    std::string plain;
    for (const std::string& word : words) plain += word + std::string(1, '\0');
    return load_dictionary(bytes(plain), (int)plain.size());
}

struct Rebuilt {
    std::string body;
    int hits;
};

// Runs a body through parse and filter with the areas sized as the handler
// sizes them: a table of form_field_bound records, L + 1 and 3 x length + 1 bytes.
Rebuilt rebuild(const std::string& body, const FilterDictionary* dictionary,
                const uint16_t* frequency = nullptr) {
    int32_t length = (int32_t)body.size();
    std::vector<FormField> fields(form_field_bound(bytes(body), length));
    int32_t longest = -1;
    int32_t count = parse_form_body(bytes(body), length, fields.data(), (int32_t)fields.size(),
                                    &longest);
    std::vector<unsigned char> decode_area(longest + 1);
    std::vector<unsigned char> body_area(3 * body.size() + 1);
    int32_t rebuilt_length = -1;
    int hits = filter_form_fields(fields.data(), count, decode_area.data(), body_area.data(),
                                  &rebuilt_length, dictionary, frequency);
    EXPECT_EQ(body_area[rebuilt_length], 0) << "rebuilt body is followed by a NUL";
    return {std::string(reinterpret_cast<char*>(body_area.data()), rebuilt_length), hits};
}

class FormFilterTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dictionary = make_dictionary({"abc", "wxyz", GBK_TEST});
    }
    static void TearDownTestSuite() {
        free_dictionary(dictionary);
        dictionary = nullptr;
    }
    static FilterDictionary* dictionary;
};
FilterDictionary* FormFilterTest::dictionary = nullptr;

TEST(FormParseTest, FieldsNamesAndLongestValue) {
    struct Case {
        std::string body;
        std::vector<std::pair<std::string, std::string>> fields;
        int32_t longest;
    };
    const Case cases[] = {
        {"", {}, 0},
        {"{\"json\":1}", {}, 0},                          // no '=': no field
        {"a=1&flag", {{"a", "1"}}, 1},                    // tail without '=' belongs to no field
        {"a&b=1", {{"a&b", "1"}}, 1},                     // the '=' search crosses '&'
        {"x=1&&y=2", {{"x", "1"}, {"&y", "2"}}, 1},
        {"=v", {{"", "v"}}, 1},
        {"a=1=2&b=", {{"a", "1=2"}, {"b", ""}}, 3},       // further '=' stay in the value
        {"a=1&b=12345&c=", {{"a", "1"}, {"b", "12345"}, {"c", ""}}, 5},
        {"a=1&", {{"a", "1"}}, 1},
    };
    for (const Case& c : cases) {
        FormField fields[8];
        int32_t longest = -1;
        int32_t count =
            parse_form_body(bytes(c.body), (int32_t)c.body.size(), fields, 8, &longest);
        ASSERT_EQ(count, (int32_t)c.fields.size()) << c.body;
        EXPECT_EQ(longest, c.longest) << c.body;
        for (int32_t i = 0; i < count; i++) {
            std::string name(reinterpret_cast<const char*>(fields[i].name), fields[i].name_length);
            std::string value(reinterpret_cast<const char*>(fields[i].value),
                              fields[i].value_length);
            EXPECT_EQ(name, c.fields[i].first) << c.body;
            EXPECT_EQ(value, c.fields[i].second) << c.body;
        }
    }
}

TEST(FormParseTest, StopsAtCapacity) {
    std::string body = "a=1&b=2&c=3";
    FormField fields[2];
    int32_t longest = 0;
    EXPECT_EQ(parse_form_body(bytes(body), (int32_t)body.size(), fields, 2, &longest), 2);
}

TEST(FormParseTest, FieldBoundIsNeverBelowTheFieldCount) {
    struct Case {
        std::string body;
        int32_t equals;
        int32_t bound;
    };
    const Case cases[] = {
        {"", 0, 0},
        {"a=1&b=2&c=3", 3, 3},
        {"a&b&c=1", 1, 1},
        {"====", 4, 1},       // one field whose value is "==="
        {"a=1=2&&b=", 3, 3},  // '&&' adds no field but the bound allows it
    };
    for (const Case& c : cases) {
        int32_t length = (int32_t)c.body.size();
        EXPECT_EQ(count_form_equals(bytes(c.body), length), c.equals) << c.body;
        EXPECT_EQ(form_field_bound(bytes(c.body), length), c.bound) << c.body;
        std::vector<FormField> fields(c.equals + 1);
        int32_t longest = 0;
        EXPECT_LE(parse_form_body(bytes(c.body), length, fields.data(), (int32_t)fields.size(),
                                  &longest),
                  c.bound)
            << c.body;
    }
}

TEST(FormCodecTest, DecodeValue) {
    struct Case {
        std::string raw;
        std::string decoded;
    };
    const Case cases[] = {
        {"a b+c", "a b c"},
        {"%2B", "+"},
        {"%41%61", "Aa"},
        {"%4f%4F", "OO"},
        {"%zz", "%zz"},    // not hex: '%' stays, the rest is ordinary
        {"%4G", "%4G"},
        {"x%", "x%"},      // '%' as the last byte
        {"x%4", "x%4"},    // '%' as the second-to-last byte
        {"%%41", "%A"},
        {"a%00b", std::string("a\0b", 3)},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> out(c.raw.size() + 1, 0xEE);
        int32_t length = decode_form_value(bytes(c.raw), (int32_t)c.raw.size(), out.data());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), length), c.decoded) << c.raw;
        EXPECT_EQ(out[length], 0) << c.raw;
    }
}

TEST(FormCodecTest, EncodeValue) {
    struct Case {
        std::string text;
        std::string encoded;
    };
    const Case cases[] = {
        {"", ""},
        {"a b", "%61+%62"},
        {"+", "%2B"},
        {"\n\xFF*", "%0A%FF%2A"},  // upper-case digits, a leading zero kept
        {std::string("a\0b", 3), "%61"},  // the text ends at its first NUL
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> out(3 * c.text.size() + 1, 0xEE);
        std::string text = c.text + std::string(1, '\0');
        int32_t length = encode_form_value(bytes(text), out.data());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), length), c.encoded);
        EXPECT_EQ(out[length], 0);
    }
}

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; i++) out += text;
    return out;
}

TEST(FormEvidenceTest, Utf8Count) {
    struct Case {
        std::string text;
        int count;
        const char* why;
    };
    const Case cases[] = {
        {"plain ascii", 0, "no byte of 0x80 or more"},
        {UTF8_TEST, 2, "two three-byte characters"},
        {"\xE4", 0, "lead at the end"},
        {"\xE4\x41", 0, "lead without continuation"},
        {"\xE4\xE4\xB8", 1, "a non-continuation is looked at again as a lead"},
        {"\xC3\xA9\xF0\x9F\x98\x80", 0, "only three-byte leads count"},
        {"\xE0\x80\xEF\xBF", 2, "leads 0xE0 and 0xEF, continuations 0x80 and 0xBF"},
        {"\xDF\x80\xF0\x80", 0, "0xDF and 0xF0 are no three-byte leads"},
        {"\xE4\x7F\xE4\xC0", 0, "0x7F and 0xC0 do not continue a sequence"},
        {repeat(UTF8_MIDDLE, 200), 101, "stops after 101 leads"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(count_utf8_evidence(bytes(c.text), (int32_t)c.text.size()), c.count) << c.why;
}

// The decoder as written out, one byte or escape at a time.
std::string plain_decode(const std::string& raw) {
    auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    std::string out;
    for (size_t i = 0; i < raw.size();) {
        if (raw[i] == '%' && i + 2 < raw.size() && digit(raw[i + 1]) >= 0 && digit(raw[i + 2]) >= 0) {
            out += static_cast<char>(digit(raw[i + 1]) * 16 + digit(raw[i + 2]));
            i += 3;
        } else {
            out += raw[i] == '+' ? ' ' : raw[i];
            i += 1;
        }
    }
    return out;
}

TEST(FormDecodeTest, LongRunsOfEscapesDecodeAsOneAtATime) {
    // Runs of escapes long enough to be taken sixteen at a time, broken by
    // near-escapes at every place in a run: a bad digit, a '%' cut short, a
    // plus, a plain byte, both cases of the letters.
    const std::string pieces[] = {"%E4", "%b8", "%Ad", "%00", "%zz", "%4", "%", "+", "a", "%4G", "%FF", "%2B"};
    std::mt19937 random(4242);
    for (int round = 0; round < 2000; ++round) {
        std::string raw;
        const int length = static_cast<int>(random() % 300);
        while (static_cast<int>(raw.size()) < length) raw += pieces[random() % 5 == 0 ? random() % 12 : random() % 3];
        // The raw bytes in a block of their own size, as the handler cuts them.
        std::vector<unsigned char> in(raw.begin(), raw.end());
        std::vector<unsigned char> out(raw.size() + 1);
        const int32_t decoded = decode_form_value(in.data(), static_cast<int32_t>(in.size()), out.data());
        const std::string expected = plain_decode(raw);
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(out.data()), decoded), expected) << raw;
        ASSERT_EQ(out[decoded], 0);
    }
}

TEST(FormEncodeTest, LongTextsEncodeAsOneByteAtATime) {
    // Texts long enough to be written sixteen bytes at a time, with spaces at
    // every place, every byte value, and the NUL that ends the text.
    std::mt19937 random(777);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 200);
        for (int i = 0; i < length; ++i) {
            text += random() % 10 == 0 ? ' ' : static_cast<char>(1 + random() % 255);
        }
        std::string expected;
        char escape[4];
        for (unsigned char byte : text) {
            if (byte == ' ') {
                expected += '+';
            } else {
                snprintf(escape, sizeof escape, "%%%02X", byte);
                expected += escape;
            }
        }
        std::vector<unsigned char> in(text.begin(), text.end());
        in.push_back(0);
        std::vector<unsigned char> out(3 * text.size() + 1);
        const int32_t written = encode_form_value(in.data(), out.data());
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(out.data()), written), expected) << round;
        ASSERT_EQ(out[written], 0);
    }
}

// The walk as written out: bytes below 0x80 are passed over, a lead
// (0xE0-0xEF) followed by a continuation byte counts and takes it, and the
// walk stops at a byte of 0x80 or more once more than 100 leads were seen.
int plain_utf8_evidence(const std::string& text) {
    int leads = 0, count = 0;
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            i += 1;
            continue;
        }
        if (leads > 100) break;
        i += 1;
        if (byte < 0xE0 || byte > 0xEF) continue;
        leads += 1;
        if (i >= text.size()) break;
        const unsigned char next = static_cast<unsigned char>(text[i]);
        if (next >= 0x80 && next <= 0xBF) {
            count += 1;
            i += 1;
        }
    }
    return count;
}

TEST(FormEvidenceTest, Utf8CountAgreesWithTheWalkAroundTheLeadLimit) {
    // Texts of leads, continuations and other bytes whose 101st lead falls
    // anywhere in an eight-byte word, and at the end.
    const std::string pieces[] = {"\xE4\xB8\xAD", "\xE4", "\xB8", "a", "\xC3\xA9", "\xEF\xBF", "\xD6\xD0"};
    std::mt19937 random(99);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 400);
        while (static_cast<int>(text.size()) < length) text += pieces[random() % 7];
        EXPECT_EQ(count_utf8_evidence(bytes(text), static_cast<int32_t>(text.size())), plain_utf8_evidence(text))
            << "round " << round;
    }
}

TEST(FormEvidenceTest, GbkCountOnlyCommonPairs) {
    std::vector<uint16_t> frequency(65536, 0);
    frequency[0xB2 + 256 * 0xE2] = 1;  // the first character of GBK_TEST
    frequency[0xB2 + 256 * 0x41] = 1;
    frequency[0x81 + 256 * 0x40] = 1;  // the lowest lead and second byte
    frequency[0xFE + 256 * 0xFE] = 1;  // the highest
    frequency[0x81 + 256 * 0x7E] = 1;
    frequency[0x81 + 256 * 0x80] = 1;
    // Marked, yet no pairs: their second bytes lie outside the ranges.
    frequency[0x81 + 256 * 0x7F] = 1;
    frequency[0x81 + 256 * 0xFF] = 1;
    frequency[0x81 + 256 * 0x3F] = 1;
    struct Case {
        std::string text;
        int count;
        const char* why;
    };
    const Case cases[] = {
        {GBK_TEST, 1, "second pair is not marked"},
        {"\xB2\x41", 1, "second byte from 0x40 to 0x7E"},
        {"\xB2\x30\xB2\xE2", 1, "0x30 is no second byte; it is looked at again"},
        {"\xCA\xB2\xE2", 0, "pairs step two bytes: CA B2, then E2 alone"},
        {"\x80\xB2\xE2\xFF", 1, "0x80 and 0xFF are no leads"},
        {"\x81\x40\xFE\xFE", 2, "lead and second-byte range ends"},
        {"\x81\x7E\x81\x80", 2, "0x7E and 0x80 are second bytes"},
        {"\x81\x7F\x81\xFF\x81\x3F", 0, "0x7F, 0xFF and 0x3F are not"},
        {"\xB2", 0, "lead at the end"},
        {repeat("\xB2\xE2", 200), 101, "stops after 101 leads"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(count_gbk_evidence(bytes(c.text), (int32_t)c.text.size(), frequency.data()),
                  c.count)
            << c.why;
    }
    EXPECT_EQ(count_gbk_evidence(bytes(GBK_TEST), 4, nullptr), 0);
}

TEST(FormFieldNameTest, ReservedNamesWholeAndIgnoringCase) {
    struct Case {
        std::string name;
        int skipped;
    };
    const Case cases[] = {
        {"__VIEWSTATE", 1},
        {"__viewstate", 1},
        {"__EventTarget", 1},
        {"__EVENTARGUMENT", 1},
        {"__VIEWSTATEX", 0},
        {"__VIEWSTAT", 0},
        {std::string("__VIEWSTATE\0", 12), 0},
        {"__VIEWSTATE" + std::string(289, 'x'), 0},  // beyond the 260-byte name buffer
        {"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_skipped_field_name(bytes(c.name), (int32_t)c.name.size()), c.skipped)
            << c.name.size();
}

TEST_F(FormFilterTest, RebuiltBodyWithoutWords) {
    struct Case {
        std::string body;
        std::string rebuilt;
    };
    const Case cases[] = {
        {"", ""},
        {"{\"json\":1}", ""},
        {"a=1&flag", "a=%31"},
        {"a&b=1", "a&b=%31"},
        {"x=1&&y=2", "x=%31&&y=%32"},
        {"=v", "=%76"},
        {"a=a b+c", "a=%61+%62+%63"},
        {"a=%2B", "a=%2B"},
        {"a=%41%61", "a=%41%61"},
        {"a=%zz", "a=%25%7A%7A"},
        {"a=a%00b", "a=%61"},
        {"a=1&__VIEWSTATE=x", "a=%31&__VIEWSTATE=x&"},
        {"__viewstate=%41+abc&c=1", "__viewstate=%41+abc&c=%31"},
        {"__EVENTTARGET=t&__EVENTARGUMENT=u", "__EVENTTARGET=t&__EVENTARGUMENT=u&"},
        {"n%41me+abc=1", "n%41me+abc=%31"},  // names are copied raw, never scanned
        {"a=1=2&b=", "a=%31%3D%32&b="},
    };
    for (const Case& c : cases) {
        Rebuilt out = rebuild(c.body, dictionary);
        EXPECT_EQ(out.body, c.rebuilt) << c.body;
        EXPECT_EQ(out.hits, 0) << c.body;
    }
}

TEST_F(FormFilterTest, MasksWordsInValues) {
    struct Case {
        std::string body;
        std::string rebuilt;
        int hits;
        const char* why;
    };
    const Case cases[] = {
        {"v=xabc+d", "v=%78%2A%2A%2A+%64", 1, "GBK steps one byte over ASCII"},
        {"v=abc+abc", "v=%2A%2A%2A+%61%62%63", 1, "last letter needs two bytes after it"},
        {"v=zabc!", "v=%7A%61%62%63%21", 0, "one byte after the last letter"},
        {"v=zabc!!", "v=%7A%2A%2A%2A%21%21", 1, "two bytes after the last letter"},
        {"v=zwxyz", "v=%7A%2A%2A%2A%2A", 1, "an even word is masked at the very end"},
        {"v=" + GBK_TEST, "v=%2A%2A%2A%2A", 1, "GBK word"},
        {"v=\xB2\xE2-\xCA\xD4", "v=%2A%2A%2A%2A%2A", 1, "separator inside the word is masked"},
        {"v=" + UTF8_TEST, "v=%2A%2A%2A%2A%2A%2A", 1, "UTF-8 word, three stars a character"},
        {"v=" + UTF8_MIDDLE + "xabc+d", "v=%E4%B8%AD%78%61%62%63+%64", 0,
         "UTF-8 takes letters in pairs: 'abc' at an odd distance is kept"},
        {"x=zabc!!&y=1&z=abc+abc!!&abc=abc++",
         "x=%7A%2A%2A%2A%21%21&y=%31&z=%2A%2A%2A+%2A%2A%2A%21%21&abc=%2A%2A%2A++", 2,
         "highest count of one field"},
        {"__VIEWSTATE=abc+abc!!", "__VIEWSTATE=abc+abc!!&", 0, "reserved fields are not scanned"},
    };
    for (const Case& c : cases) {
        Rebuilt out = rebuild(c.body, dictionary);
        EXPECT_EQ(out.body, c.rebuilt) << c.why;
        EXPECT_EQ(out.hits, c.hits) << c.why;
    }
}

// GBK wins ties (also 0 against 0); a value is scanned as UTF-8 only with
// more UTF-8 than common-GBK evidence.
TEST_F(FormFilterTest, CharacterSetChoice) {
    std::vector<uint16_t> frequency(65536, 0);
    std::string body = "v=" + UTF8_TEST;
    EXPECT_EQ(rebuild(body, dictionary, frequency.data()).hits, 1);  // gbk 0 < utf8 2
    // The GBK walk over the UTF-8 bytes E6 B5 8B E8 AF 95 sees the pairs
    // E6B5, 8BE8 and AF95; two marked pairs make a tie.
    frequency[0xE6 + 256 * 0xB5] = 1;
    frequency[0x8B + 256 * 0xE8] = 1;
    Rebuilt tie = rebuild(body, dictionary, frequency.data());
    EXPECT_EQ(tie.hits, 0);
    EXPECT_EQ(tie.body, "v=%E6%B5%8B%E8%AF%95");
}

TEST_F(FormFilterTest, LongFieldNameIsScanned) {
    std::string name = "__VIEWSTATE" + std::string(289, 'n');
    Rebuilt out = rebuild(name + "=zabc!!", dictionary);
    EXPECT_EQ(out.body, name + "=%7A%2A%2A%2A%21%21");
    EXPECT_EQ(out.hits, 1);
}

TEST_F(FormFilterTest, WorstCaseFitsBodyArea) {
    // Every value byte becomes three; names and separators stay one each.
    for (const std::string& body : {std::string("="), std::string("=\x01"),
                                    std::string("a=\x01\x02&=\x03"), std::string(300, '=')}) {
        Rebuilt out = rebuild(body, dictionary);
        EXPECT_LE(out.body.size() + 1, 3 * body.size() + 1);
    }
}

}  // namespace
