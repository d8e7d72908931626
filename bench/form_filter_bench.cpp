// Form filtering throughput: parse and rebuild a 64 KB form body of Chinese
// text, percent-encoded as a browser sends it, in GBK and in UTF-8. Reports
// bytes of the incoming body per second. QUILL_SCAN_PATH=0 to 3 caps the
// word scanners' candidate search, as in module_floor_bench.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/word_lists.h"
#include "common/word_scan.h"
#include "extension/form_filter.h"

namespace {

const bool scan_path_capped = [] {
    const char* path = getenv("QUILL_SCAN_PATH");
    if (path && *path) word_scan_limit(atoi(path));
    return path != nullptr;
}();

// "这是一个用于测试表单过滤速度的中文句子，其中包含敏感词汇和普通内容。"
// (a Chinese sentence for timing the form filter that holds the words
// "测试" test, "敏感" sensitive and "词汇" vocabulary), in GBK and in UTF-8.
const std::string SENTENCE_GBK =
    "\xD5\xE2\xCA\xC7\xD2\xBB\xB8\xF6\xD3\xC3\xD3\xDA\xB2\xE2\xCA\xD4\xB1\xED\xB5\xA5\xB9\xFD"
    "\xC2\xCB\xCB\xD9\xB6\xC8\xB5\xC4\xD6\xD0\xCE\xC4\xBE\xE4\xD7\xD3\xA3\xAC\xC6\xE4\xD6\xD0"
    "\xB0\xFC\xBA\xAC\xC3\xF4\xB8\xD0\xB4\xCA\xBB\xE3\xBA\xCD\xC6\xD5\xCD\xA8\xC4\xDA\xC8\xDD"
    "\xA1\xA3";
const std::string SENTENCE_UTF8 =
    "\xE8\xBF\x99\xE6\x98\xAF\xE4\xB8\x80\xE4\xB8\xAA\xE7\x94\xA8\xE4\xBA\x8E\xE6\xB5\x8B\xE8"
    "\xAF\x95\xE8\xA1\xA8\xE5\x8D\x95\xE8\xBF\x87\xE6\xBB\xA4\xE9\x80\x9F\xE5\xBA\xA6\xE7\x9A"
    "\x84\xE4\xB8\xAD\xE6\x96\x87\xE5\x8F\xA5\xE5\xAD\x90\xEF\xBC\x8C\xE5\x85\xB6\xE4\xB8\xAD"
    "\xE5\x8C\x85\xE5\x90\xAB\xE6\x95\x8F\xE6\x84\x9F\xE8\xAF\x8D\xE6\xB1\x87\xE5\x92\x8C\xE6"
    "\x99\xAE\xE9\x80\x9A\xE5\x86\x85\xE5\xAE\xB9\xE3\x80\x82";
// The dictionary words in GBK: "测试", "敏感", "词汇".
const char* const WORDS[] = {"\xB2\xE2\xCA\xD4", "\xC3\xF4\xB8\xD0", "\xB4\xCA\xBB\xE3"};

constexpr size_t BODY_SIZE = 64 * 1024;

std::string percent_encode(const std::string& text) {
    std::string out;
    char escape[4];
    for (unsigned char byte : text) {
        snprintf(escape, sizeof escape, "%%%02X", byte);
        out += escape;
    }
    return out;
}

// Fields of about 1 KB each until the body holds BODY_SIZE bytes.
std::string make_body(const std::string& sentence) {
    std::string value = percent_encode(sentence);
    std::string body;
    for (int field = 0; body.size() < BODY_SIZE; field++) {
        if (!body.empty()) body += '&';
        body += "field" + std::to_string(field) + "=";
        for (int i = 0; i < 4; i++) body += value;
    }
    body.resize(BODY_SIZE);
    return body;
}

struct FilterInputs {
    FilterDictionary* dictionary;
    std::vector<uint16_t> frequency;  // every character of the GBK sentence is common
};

FilterInputs& inputs() {
    static FilterInputs shared = [] {
        FilterInputs made{nullptr, std::vector<uint16_t>(65536, 0)};
        std::string plain;
        for (const char* word : WORDS) plain += std::string(word) + '\0';
        made.dictionary = load_dictionary(reinterpret_cast<const unsigned char*>(plain.data()),
                                          static_cast<int>(plain.size()));
        for (size_t i = 0; i + 1 < SENTENCE_GBK.size(); i += 2) {
            unsigned char first = static_cast<unsigned char>(SENTENCE_GBK[i]);
            unsigned char second = static_cast<unsigned char>(SENTENCE_GBK[i + 1]);
            made.frequency[first + 256 * second] = 1;
        }
        return made;
    }();
    return shared;
}

void filter_body(benchmark::State& state, const std::string& sentence) {
    FilterInputs& shared = inputs();
    const std::string body = make_body(sentence);
    const auto* raw = reinterpret_cast<const unsigned char*>(body.data());
    const int32_t length = static_cast<int32_t>(body.size());
    std::vector<FormField> fields(form_field_bound(raw, length));
    std::vector<unsigned char> decode_area(body.size() + 1);
    std::vector<unsigned char> body_area(3 * body.size() + 1);
    int hits = 0;
    for (auto _ : state) {
        int32_t longest = 0;
        int32_t count = parse_form_body(raw, length, fields.data(),
                                        static_cast<int32_t>(fields.size()), &longest);
        int32_t rebuilt = 0;
        hits = filter_form_fields(fields.data(), count, decode_area.data(), body_area.data(),
                                  &rebuilt, shared.dictionary, shared.frequency.data());
        benchmark::DoNotOptimize(rebuilt);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
    state.counters["hits_per_field"] = hits;
}

void BM_FormFilterGbk(benchmark::State& state) { filter_body(state, SENTENCE_GBK); }
void BM_FormFilterUtf8(benchmark::State& state) { filter_body(state, SENTENCE_UTF8); }

BENCHMARK(BM_FormFilterGbk);
BENCHMARK(BM_FormFilterUtf8);

}  // namespace
