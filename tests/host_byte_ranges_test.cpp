// The Range field read against a file's size: one range, or the whole file,
// or 416.
#include <gtest/gtest.h>

#include "host/byte_ranges.h"

namespace {

// NONE means the field is ignored and the whole file is sent, PART means one range is sent, and
// BEYOND means the range starts outside the file, which is a 416.
constexpr auto NONE = ByteRange::none;
constexpr auto PART = ByteRange::satisfiable;
constexpr auto BEYOND = ByteRange::unsatisfiable;

// For a suffix range, the start is size minus the count: "bytes=-10" of 100 gives first 90 and
// length 10. A last byte past the end is cut, so "bytes=50-1000" gives length 100 - 50 = 50. A
// number too large for 64 bits counts as the end when it is the last byte, but is unsatisfiable
// when it is the first.
TEST(ByteRanges, OneRangeOfAFile) {
    struct Case {
        const char* field;
        unsigned long long size;
        ByteRange::Kind kind;
        unsigned long long first, length;
        const char* why;
    };
    const Case cases[] = {
        {"bytes=0-9", 100, PART, 0, 10, "the first ten"},
        {"bytes=10-10", 100, PART, 10, 1, "one byte"},
        {"bytes=90-", 100, PART, 90, 10, "open-ended: to the end"},
        {"bytes=0-", 100, PART, 0, 100, "open-ended from the start: all of it"},
        {"bytes=-10", 100, PART, 90, 10, "suffix: the last ten"},
        {"bytes=-1000", 100, PART, 0, 100, "suffix longer than the file: all of it"},
        {"bytes=50-1000", 100, PART, 50, 50, "last past the end is cut to the end"},
        {"bytes=99-99999999999999999999999", 100, PART, 99, 1, "a last beyond 64 bits is the end"},
        {"BYTES=0-0", 100, PART, 0, 1, "the unit in any case"},
        {" bytes = 5-6 ", 100, PART, 5, 2, "blanks around the field and '='"},
        {"bytes=100-", 100, BEYOND, 0, 0, "starts at the end"},
        {"bytes=100-200", 100, BEYOND, 0, 0, "starts beyond the end"},
        {"bytes=99999999999999999999999-", 100, BEYOND, 0, 0, "a first beyond 64 bits"},
        {"bytes=-0", 100, BEYOND, 0, 0, "the last 0 bytes"},
        {"bytes=0-9", 0, BEYOND, 0, 0, "an empty file has no byte 0"},
        {"bytes=-5", 0, BEYOND, 0, 0, "nor a last byte"},
        {"bytes=5-2", 100, NONE, 0, 0, "last before first: no range"},
        {"bytes=0-1,5-6", 100, NONE, 0, 0, "several ranges: the whole file"},
        {"bytes=-", 100, NONE, 0, 0, "neither end"},
        {"bytes=a-5", 100, NONE, 0, 0, "not a number"},
        {"bytes=+1-5", 100, NONE, 0, 0, "a sign"},
        {"bytes=1 - 5", 100, NONE, 0, 0, "blanks inside the range"},
        {"bytes 0-5", 100, NONE, 0, 0, "no '='"},
        {"items=0-5", 100, NONE, 0, 0, "another unit"},
        {"", 100, NONE, 0, 0, "empty"},
    };
    for (const Case& c : cases) {
        ByteRange range = parse_byte_range(c.field, c.size);
        EXPECT_EQ(range.kind, c.kind) << c.field << ": " << c.why;
        // The first byte and the length are only expected when a range is satisfiable, so they are
        // not checked for the other cases.
        if (c.kind != PART) continue;
        EXPECT_EQ(range.first, c.first) << c.field;
        EXPECT_EQ(range.length, c.length) << c.field;
    }
}

TEST(ByteRanges, ContentRangeText) {
    EXPECT_EQ(content_range_text(parse_byte_range("bytes=0-9", 43), 43), "bytes 0-9/43");
    // A suffix of 3 bytes on 43 gives first 40 and length 3, which prints as "40-42", the last
    // byte inclusive.
    EXPECT_EQ(content_range_text(parse_byte_range("bytes=-3", 43), 43), "bytes 40-42/43");
    EXPECT_EQ(content_range_text(parse_byte_range("bytes=50-", 43), 43), "bytes */43");
}

}  // namespace
