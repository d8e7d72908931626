// Validators of site files, HTTP dates, and the conditional fields that
// turn an answer into 304 or allow a range.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "host/revalidation.h"

namespace {

// Sets inode, size and the modification time to the nanosecond, and leaves every other field zero;
// these are the fields the cases below vary.
struct stat file_info(unsigned long long inode, unsigned long long size, long long seconds, long nanoseconds) {
    struct stat info {};
    info.st_ino = inode;
    info.st_size = static_cast<off_t>(size);
    info.st_mtim.tv_sec = seconds;
    info.st_mtim.tv_nsec = nanoseconds;
    return info;
}

// parse_http_date takes three forms of the same instant: the fixed form, the form with a full day
// name and a two-digit year, and the asctime form. It returns seconds since 1970 in UTC. Blanks
// around the date are allowed. A zone other than GMT, missing seconds, an unknown month, hour 25,
// day 0 and two dates in a list are all refused. The 2028 row shows February 29 is taken in a leap
// year.
TEST(Revalidation, HttpDatesInTheirThreeForms) {
    struct Case {
        const char* text;
        bool ok;
        long long seconds;
    };
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true, 784111777},
        {"Sun Nov  6 08:49:37 1994", true, 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
        {"Tue, 29 Feb 2028 23:59:59 GMT", true, 1835481599},
        {"  Sun, 06 Nov 1994 08:49:37 GMT ", true, 784111777},
        {"Sun, 06 Nov 1994 08:49:37 UTC", false, 0},
        {"Sun, 06 Nov 1994 08:49 GMT", false, 0},
        {"Sun, 06 Foo 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 Nov 1994 25:49:37 GMT", false, 0},
        {"Sun, 00 Nov 1994 08:49:37 GMT", false, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT, Mon, 07 Nov 1994 08:49:37 GMT", false, 0},
        {"yesterday", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        // Starts at -1 so that a success which never wrote the value cannot pass for the epoch
        // row.
        long long seconds = -1;
        EXPECT_EQ(parse_http_date(c.text, seconds), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(seconds, c.seconds) << c.text;
        }
    }
    EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// The tag changes with the inode, the size and the nanoseconds of the modification time. A nonzero
// second argument marks a page rewritten by filters. Such a page gets no Last-Modified, and the
// value is mixed into its tag, so each different value gives its own tag, still a quoted, strong
// one.
TEST(Revalidation, TheEntityTagFollowsTheFilesIdentityAndTheFiltersFiles) {
    FileValidators plain = file_validators(file_info(7, 100, 784111777, 5), 0);
    EXPECT_EQ(plain.last_modified, "Sun, 06 Nov 1994 08:49:37 GMT");
    // Each part of the identity changes the tag: inode, size, nanoseconds.
    for (const struct stat& other : {file_info(8, 100, 784111777, 5), file_info(7, 101, 784111777, 5),
                                     file_info(7, 100, 784111777, 6)})
        EXPECT_NE(file_validators(other, 0).etag, plain.etag);
    // A rewritten page: another tag for other filter files, and no date.
    FileValidators rewritten = file_validators(file_info(7, 100, 784111777, 5), 0x1234);
    EXPECT_TRUE(rewritten.last_modified.empty());
    EXPECT_NE(rewritten.etag, plain.etag);
    EXPECT_NE(file_validators(file_info(7, 100, 784111777, 5), 0x1235).etag, rewritten.etag);
    EXPECT_EQ(rewritten.etag.front(), '"');
    EXPECT_EQ(rewritten.etag.back(), '"');
}

// When If-None-Match is present it decides alone. It matches any listed tag or "*", and it
// compares weakly, so a W/ prefix still matches. Otherwise If-Modified-Since counts the copy
// current when the file's time, in whole seconds, is not after the date. The 5 nanoseconds past
// 08:49:37 therefore do not make the file later. An unreadable date counts as changed.
TEST(Revalidation, ConditionalFields) {
    FileValidators plain = file_validators(file_info(7, 100, 784111777, 5), 0);
    FileValidators rewritten = file_validators(file_info(7, 100, 784111777, 5), 0x1234);
    const std::string tag = plain.etag;
    struct Case {
        HeaderList fields;
        bool current;  // for the plain file
        const char* why;
    };
    const Case cases[] = {
        {{}, false, "unconditional"},
        {{{"If-None-Match", tag}}, true, "our tag"},
        {{{"If-None-Match", "W/" + tag}}, true, "our tag, weak: compared weakly"},
        {{{"If-None-Match", "\"x\", " + tag}}, true, "our tag in a list"},
        {{{"If-None-Match", "*"}}, true, "any"},
        {{{"If-None-Match", "\"x\""}}, false, "another tag"},
        {{{"If-None-Match", "\"x\""}, {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, false,
         "If-None-Match decides, the date is not looked at"},
        {{{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, true, "not modified since its own date"},
        {{{"If-Modified-Since", "Mon, 07 Nov 1994 08:49:37 GMT"}}, true, "nor since a later one"},
        {{{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}, false, "modified a second after"},
        {{{"If-Modified-Since", "garbage"}}, false, "a date that cannot be read"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client_copy_current(c.fields, plain), c.current) << c.why;
    }
    // A rewritten page has no date to compare: only its tag makes a 304.
    EXPECT_FALSE(client_copy_current({{"If-Modified-Since", "Mon, 07 Nov 1994 08:49:37 GMT"}}, rewritten));
    EXPECT_TRUE(client_copy_current({{"If-None-Match", rewritten.etag}}, rewritten));
    EXPECT_FALSE(client_copy_current({{"If-None-Match", plain.etag}}, rewritten));
}

// If-Range compares tags strongly, so a weak tag never matches, and a date must equal the file's
// time exactly. A later date therefore fails here, unlike with If-Modified-Since. With no If-Range
// the range stands.
TEST(Revalidation, IfRangeNamesThisVeryFile) {
    FileValidators plain = file_validators(file_info(7, 100, 784111777, 5), 0);
    struct Case {
        HeaderList fields;
        bool holds;
        const char* why;
    };
    const Case cases[] = {
        {{}, true, "no If-Range"},
        {{{"If-Range", plain.etag}}, true, "our tag"},
        {{{"If-Range", "W/" + plain.etag}}, false, "a weak tag never allows a range"},
        {{{"If-Range", "\"stale\""}}, false, "an older tag: the whole file"},
        {{{"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}}, true, "exactly our date"},
        {{{"If-Range", "Mon, 07 Nov 1994 08:49:37 GMT"}}, false, "another date"},
        {{{"If-Range", "garbage"}}, false, "neither"},
    };
    for (const Case& c : cases) EXPECT_EQ(if_range_holds(c.fields, plain), c.holds) << c.why;
}

}  // namespace
