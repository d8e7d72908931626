// The Range field of a request for a file: one byte range of it, or none.
//
// Only the "bytes" unit and a single range are served ("bytes=0-99",
// "bytes=100-" from an offset to the end, "bytes=-100" the last 100 bytes).
// A field that cannot be read, names another unit or asks for several ranges
// is ignored, and the whole file is sent: the client is always allowed to
// get more than it asked for. A readable range that starts at or beyond the
// end of the file (or asks for the last 0 bytes) cannot be satisfied: 416.
#pragma once
#include <string>
#include <string_view>

struct ByteRange {
    enum Kind { none, satisfiable, unsatisfiable } kind = none;
    unsigned long long first = 0;  // of the bytes served, when satisfiable
    unsigned long long length = 0;  // how many, at least 1 when satisfiable
};

// The range `field` (the Range value) asks of a file of `size` bytes.
ByteRange parse_byte_range(std::string_view field, unsigned long long size);

// "bytes FIRST-LAST/SIZE" for a 206, "bytes */SIZE" for a 416.
std::string content_range_text(const ByteRange& range, unsigned long long size);
