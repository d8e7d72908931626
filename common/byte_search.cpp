/*
 * Scans start positions in order, testing the first byte before the full memcmp; an empty pattern
 * matches at offset 0.
 */
#include "common/byte_search.h"

#include <cstring>

int find_bytes(const char* start, int positions, const char* pattern, int pattern_length) {
    if (positions <= 0) return -1;
    if (pattern_length <= 0) return 0;
    for (int p = 0; p < positions; ++p) {
        if (start[p] == pattern[0] && memcmp(start + p, pattern, static_cast<size_t>(pattern_length)) == 0)
            return p;
    }
    return -1;
}
