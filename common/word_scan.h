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
