// Test material for the response benchmarks: a dictionary of about 2,000
// Chinese words and HTML pages of a given size in GBK and in UTF-8, built
// from the same characters so both encodings carry the same text. Every
// choice comes from a fixed-seed generator, so runs compare.
#pragma once
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/gbk_convert.h"
#include "common/word_lists.h"

namespace bench_pages {

constexpr int DICTIONARY_WORDS = 2000;
constexpr uint16_t CJK_FIRST = 0x4E00;
constexpr uint16_t CJK_LAST = 0x9FA5;

inline std::string gbk_of(uint16_t c) {
    unsigned char out[3];
    const int length = unicode_to_gbk(out, c);
    return std::string(reinterpret_cast<const char*>(out), length);
}

inline std::string utf8_of(uint16_t c) {
    std::string out;
    if (c < 0x80) return std::string(1, static_cast<char>(c));
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
    return out;
}

// A CJK character that GBK encodes in two bytes.
inline uint16_t random_character(std::mt19937& random) {
    std::uniform_int_distribution<int> pick(CJK_FIRST, CJK_LAST);
    for (;;) {
        const uint16_t c = static_cast<uint16_t>(pick(random));
        if (gbk_of(c).size() == 2) return c;
    }
}

using Word = std::vector<uint16_t>;

// Words of two or three characters.
inline std::vector<Word> make_words() {
    std::mt19937 random(20090403);
    std::vector<Word> words;
    for (int i = 0; i < DICTIONARY_WORDS; ++i) {
        Word word;
        const int length = 2 + i % 2;
        for (int j = 0; j < length; ++j) word.push_back(random_character(random));
        words.push_back(word);
    }
    return words;
}

inline FilterDictionary* load_words(const std::vector<Word>& words) {
    std::string plain;
    for (const Word& word : words) {
        for (uint16_t c : word) plain += gbk_of(c);
        plain += '\0';
    }
    return load_dictionary(reinterpret_cast<const unsigned char*>(plain.data()),
                           static_cast<int>(plain.size()));
}

struct Page {
    std::string gbk;
    std::string utf8;
};

// An HTML page of `size` bytes in each encoding (the UTF-8 one holds less
// of the text): paragraphs of Chinese text with punctuation and markup. With
// `hit_every` above 0, a dictionary word is put in after every `hit_every`
// characters of text.
inline Page make_page(const std::vector<Word>& words, size_t size, int hit_every) {
    std::mt19937 random(19700101);
    std::uniform_int_distribution<size_t> pick_word(0, words.size() - 1);
    Page page;
    auto add_ascii = [&page](const std::string& text) {
        page.gbk += text;
        page.utf8 += text;
    };
    auto add_character = [&page](uint16_t c) {
        page.gbk += gbk_of(c);
        page.utf8 += utf8_of(c);
    };
    add_ascii("<html><head><title>news</title></head><body>\n");
    int since_hit = 0;
    while (page.gbk.size() < size) {
        add_ascii("<p class=\"text\">");
        for (int i = 0; i < 40 && page.gbk.size() < size; ++i) {
            if (hit_every > 0 && ++since_hit >= hit_every) {
                since_hit = 0;
                for (uint16_t c : words[pick_word(random)]) add_character(c);
                continue;
            }
            add_character(random_character(random));
            if (i % 9 == 8) add_character(0x3002);  // ideographic full stop
        }
        add_ascii("</p>\n");
    }
    page.gbk.resize(size);
    page.utf8.resize(size);
    return page;
}

}  // namespace bench_pages
