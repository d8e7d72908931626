// The peer benchmark's fixture as the micro-benchmarks see it: the pages and
// the scrambled 2,000-word dictionary that bench/peers/make_fixture.py writes
// (the build runs it; QUILL_BENCH_FIXTURE names the folder), and the same
// GBK pages in UTF-8.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/gbk_convert.h"
#include "common/word_lists.h"

namespace bench_fixture {

inline std::string folder() { return QUILL_BENCH_FIXTURE; }

inline std::string read_file(const std::string& path) {
    std::string bytes;
    if (FILE* file = fopen(path.c_str(), "rb")) {
        char buffer[65536];
        size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
        fclose(file);
    }
    return bytes;
}

// "page4k.htm" or "page64k.htm" of the fixture's site.
inline std::string page(const char* name) { return read_file(folder() + "site/" + name); }

// The fixture's dictionary, loaded as the modules load it.
inline FilterDictionary* load_fixture_dictionary() {
    int count = 0;
    unsigned char* plain = read_scrambled_list((folder() + "dict.dat").c_str(), &count);
    FilterDictionary* dictionary = load_dictionary(plain, count);
    free_scrambled_list(plain);
    return dictionary;
}

inline void append_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A GBK text in UTF-8, each double-byte character as the lowest code point
// that converts to it ("charset=gb2312" is left as it stands).
inline std::string gbk_to_utf8(const std::string& gbk) {
    std::vector<uint32_t> code_of(65536, 0);
    for (uint32_t c = 0xFFFF; c >= 0x80; --c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        unsigned char out[3];
        if (unicode_to_gbk(out, static_cast<uint16_t>(c)) == 2) code_of[out[0] | out[1] << 8] = c;
    }
    std::string utf8;
    for (size_t i = 0; i < gbk.size(); ++i) {
        const unsigned char lead = static_cast<unsigned char>(gbk[i]);
        if (lead >= 0x81 && i + 1 < gbk.size()) {
            const uint32_t c = code_of[lead | static_cast<unsigned char>(gbk[i + 1]) << 8];
            if (c) {
                append_utf8(utf8, c);
                ++i;
                continue;
            }
        }
        utf8 += static_cast<char>(lead);
    }
    return utf8;
}

}  // namespace bench_fixture
