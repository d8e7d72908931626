// The dictionary word scanners shared by the response filter and the form
// filter: mask every dictionary word found in a byte range with '*'.
#pragma once
#include "common/word_lists.h"

// GBK text [start, end). `carry` may be null (form values); for response
// chunks it is the request's flag: read (1 = skip the first byte, the trail
// of a character begun in the previous chunk), cleared, and set again when
// the range ends on a lead byte that the scan stepped onto. Returns the
// number of words masked.
int mask_gbk_words(const FilterDictionary* dictionary, unsigned char* start, unsigned char* end,
                   int* carry);

// UTF-8 text [start, end), converted to GBK a character at a time for
// matching; the mask covers the UTF-8 bytes. Returns the number masked.
int mask_utf8_words(const FilterDictionary* dictionary, unsigned char* start, unsigned char* end);

// ---- the candidate search ---------------------------------------------------------

// How the scanners find the positions where a word may start: one at a time
// (SCAN_PATH_SCALAR), or 64 at a time with the SSE2, AVX2 or AVX-512
// instructions. The result is the same on every path; the functions above
// take the widest path the processor offers.
enum WordScanPath { SCAN_PATH_SCALAR = 0, SCAN_PATH_SSE2 = 1, SCAN_PATH_AVX2 = 2, SCAN_PATH_AVX512 = 3 };

// 1 when `path` can run on this processor and build, else 0.
int word_scan_path_available(int path);
// The path the scanners take by themselves: the widest available one, and
// no wider than the limit below.
int word_scan_best_path();
// Sets the widest path that mask_gbk_words and mask_utf8_words may take in
// this process (SCAN_PATH_AVX512, the default, leaves the choice to the
// processor), so that tests and benchmarks can run the filters on each
// path. The result is the same on every path.
void word_scan_limit(int path);

// mask_gbk_words and mask_utf8_words on a chosen path; an unavailable path
// runs as SCAN_PATH_SCALAR.
int mask_gbk_words_on(int path, const FilterDictionary* dictionary, unsigned char* start,
                      unsigned char* end, int* carry);
int mask_utf8_words_on(int path, const FilterDictionary* dictionary, unsigned char* start,
                       unsigned char* end);
