// The plain word scanner: same contract as mask_gbk_words and mask_utf8_words,
// written without fast paths, as the reference for differential tests.
#pragma once
#include "common/word_lists.h"

int reference_mask_gbk_words(const FilterDictionary* dictionary, unsigned char* start,
                             unsigned char* end, int* carry);
int reference_mask_utf8_words(const FilterDictionary* dictionary, unsigned char* start,
                              unsigned char* end);
