// Finding a run of bytes in a block that is not a zero-terminated text
// (response headers and bodies).
#pragma once

// Offset of the first start position p in [0, positions) where the
// `pattern_length` bytes of `pattern` match at start + p, or -1. Callers pass
// at most (bytes available - pattern_length + 1) positions.
int find_bytes(const char* start, int positions, const char* pattern, int pattern_length);
