#include "common/word_lists.h"

#include <cstdlib>

unsigned char* read_scrambled_list(const char*, int* count) {
    *count = -1;
    return nullptr;
}
void free_scrambled_list(unsigned char* plain) { free(plain); }
FilterDictionary* load_dictionary(const unsigned char*, int) {
    auto* dictionary = static_cast<FilterDictionary*>(calloc(1, sizeof(FilterDictionary)));
    if (dictionary) dictionary->words = key_table_create(DICTIONARY_BUCKETS, 0);
    return dictionary;
}
void free_dictionary(FilterDictionary* dictionary) {
    if (!dictionary) return;
    key_table_destroy(dictionary->words);
    free(dictionary);
}
int dictionary_has(const FilterDictionary*, const char*, int) { return 0; }
KeyTable* load_injection_list(const char*, int* opened) {
    *opened = 0;
    return key_table_create(INJECTION_BUCKETS, 0);
}
