// The list loaders over arbitrary bytes. The input is taken as a stored
// (scrambled) dictionary file: descrambled, scrambled back (which must give
// the input again), loaded with load_dictionary, and checked word by word.
// The same bytes are then written to a file and loaded as an injection list.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common/key_table.h"
#include "common/word_lists.h"
#include "fuzz/fuzz_support.h"

using fuzz::require;

static std::string injection_path;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_stdout();
    injection_path = fuzz::make_scratch_folder("lists") + "injection.txt";
    return 0;
}

// Every word of the plain bytes must be present, and its first unit must be
// marked in position table 0 and in its bitmap; a word of one or two bytes
// must be in the bitmap of one-unit keys, one of 3 to 8 bytes in the pair
// bitmap, and a longer one must raise long_keys.
static void check_words(const FilterDictionary* dictionary, const unsigned char* plain, int count) {
    int at = 0;
    while (at < count) {
        int length = 0;
        while (at + length < count && plain[at + length]) length++;
        if (length > 0 && length <= DICTIONARY_WORD_MAX) {
            std::string word(reinterpret_cast<const char*>(plain + at), length);
            require(dictionary_has(dictionary, word.c_str(), length) == 1, "a loaded word is found");
            uint16_t unit = static_cast<uint16_t>(plain[at] | (length > 1 ? plain[at + 1] << 8 : 0));
            require(dictionary->position[0][unit] == 1, "first unit marked in table 0");
            require(unit_bit_is_set(dictionary->start_bits, unit), "first unit in the start bitmap");
            require(length > 2 || unit_bit_is_set(dictionary->one_unit_bits, unit),
                    "a one-unit word is in the one-unit bitmap");
            // The scanners pass over starts whose first two units are not in
            // the pair bitmap: every key of 3 to 8 bytes must be there.
            if (length >= 3 && length <= 8) {
                const auto* w = reinterpret_cast<const unsigned char*>(word.c_str());
                const uint32_t pair = w[0] | w[1] << 8 | w[2] << 16 | static_cast<uint32_t>(length > 3 ? w[3] : 0) << 24;
                require(unit_bit_is_set(dictionary->pair_bits, pair_bit_index(pair)),
                        "first two units in the pair bitmap");
            }
            if (length > 8) require(dictionary->long_keys == 1, "a key of more than 8 bytes raises long_keys");
        }
        at += length + 1;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (size > static_cast<size_t>(SCRAMBLED_READ_LIMIT)) size = SCRAMBLED_READ_LIMIT;
    int count = static_cast<int>(size);

    // Exact-size buffers: the loader must not read past `count` bytes.
    std::unique_ptr<unsigned char[]> plain(new unsigned char[size ? size : 1]);
    std::unique_ptr<unsigned char[]> stored(new unsigned char[size ? size : 1]);
    descramble_bytes(data, plain.get(), count);
    scramble_bytes(plain.get(), stored.get(), count);
    require(memcmp(stored.get(), data, size) == 0, "scramble undoes descramble");

    FilterDictionary* dictionary = load_dictionary(plain.get(), count);
    require(dictionary != nullptr && dictionary->words != nullptr, "dictionary built");
    check_words(dictionary, plain.get(), count);
    free_dictionary(dictionary);

    fuzz::write_file(injection_path, std::string(reinterpret_cast<const char*>(data), size));
    int opened = 0;
    KeyTable* injection = load_injection_list(injection_path.c_str(), &opened);
    require(injection != nullptr && opened == 1, "injection list loaded");
    key_table_destroy(injection);
    return 0;
}
