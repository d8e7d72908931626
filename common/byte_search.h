// Finding a run of bytes in a block that is not a zero-terminated text
// (response headers and bodies).
#pragma once
#include <cstdint>

// Offset of the first start position p in [0, positions) where the
// `pattern_length` bytes of `pattern` match at start + p, or -1. Callers pass
// at most (bytes available - pattern_length + 1) positions.
int find_bytes(const char* start, int positions, const char* pattern, int pattern_length);

// Number of start positions from `first` to `last` inclusive, as find_bytes
// takes it: 0 when the range is empty, so that no search starts where the
// whole pattern does not fit; capped at what an int holds.
inline int positions_between(int64_t first, int64_t last) {
    if (last < first) return 0;
    const int64_t count = last - first + 1;
    return count > INT32_MAX ? INT32_MAX : static_cast<int>(count);
}

// The blank line that ends the header block of an HTTP message.
constexpr char HEADER_END[] = "\r\n\r\n";
constexpr int HEADER_END_SIZE = 4;
