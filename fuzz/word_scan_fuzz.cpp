// The word scanners' candidate search over arbitrary text: every path the
// processor offers (SSE2, AVX2, AVX-512) must mask exactly what the one-at-a-time path
// masks, with the same hit count and GBK carry. The first input byte picks
// the dictionary (short keys only, or with long hashed keys as well, whose
// presence changes what the search may pass over, or Chinese words only,
// with which the search drops every ASCII start and every character that
// ASCII text follows unless a separator comes first), the carry and, for
// GBK, where the text is cut into two chunks. Each chunk is scanned in an
// exact-size heap block, so a read past it is caught.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/word_lists.h"
#include "common/word_scan.h"
#include "fuzz/fuzz_support.h"

using fuzz::require;

static FilterDictionary* dictionaries[3];

static bool all_high_bytes(const std::string& word) {
    for (const char byte : word) {
        if (static_cast<unsigned char>(byte) < 0x80) return false;
    }
    return true;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_stdout();
    for (int kind = 0; kind < 3; ++kind) {
        const bool with_long = kind == 1;
        const bool chinese = kind == 2;
        std::string plain;
        for (const std::string& word : fuzz::sample_dictionary_words()) {
            if (chinese ? all_high_bytes(word) : with_long || word.size() <= 8) plain += word + '\0';
        }
        // UTF-8 words seen through the conversion: their GBK bytes.
        plain += std::string("\xD6\xD0\xCE\xC4") + '\0' + std::string("\xA3\xAC\xB2\xE2") + '\0';
        dictionaries[kind] = load_dictionary(reinterpret_cast<const unsigned char*>(plain.data()),
                                                  static_cast<int>(plain.size()));
        require(dictionaries[kind] != nullptr, "dictionary built");
    }
    return 0;
}

struct Outcome {
    std::string text;
    int hits;
    int carry;
};

static Outcome scan(int path, const FilterDictionary* dictionary, bool utf8, const std::string& text, size_t cut,
                    int carry) {
    Outcome outcome{std::string(), 0, carry};
    for (const auto& [from, to] : {std::pair{size_t{0}, cut}, std::pair{cut, text.size()}}) {
        std::vector<unsigned char> chunk(text.begin() + static_cast<long>(from), text.begin() + static_cast<long>(to));
        unsigned char* start = chunk.data();
        unsigned char* end = start + chunk.size();
        outcome.hits += utf8 ? mask_utf8_words_on(path, dictionary, start, end)
                             : mask_gbk_words_on(path, dictionary, start, end, &outcome.carry);
        outcome.text.append(chunk.begin(), chunk.end());
    }
    return outcome;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (size < 2) return 0;
    const unsigned char control = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    const FilterDictionary* dictionary = dictionaries[(control >> 3) & 1 ? 2 : control & 1];
    const bool utf8 = (control >> 1) & 1;
    const int carry = (control >> 2) & 1;
    const size_t cut = text.empty() ? 0 : data[1] * text.size() / 256;
    const Outcome plain = scan(SCAN_PATH_SCALAR, dictionary, utf8, text, cut, carry);
    for (const int path : {SCAN_PATH_SSE2, SCAN_PATH_AVX2, SCAN_PATH_AVX512}) {
        if (!word_scan_path_available(path)) continue;
        const Outcome fast = scan(path, dictionary, utf8, text, cut, carry);
        require(fast.text == plain.text, "same bytes masked as the scalar path");
        require(fast.hits == plain.hits, "same hit count as the scalar path");
        require(fast.carry == plain.carry, "same carry as the scalar path");
    }
    return 0;
}
