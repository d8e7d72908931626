// Throughput of the response word filter on a 64 KB page, in GBK and in
// UTF-8, with a dictionary of about 2,000 words: a page with a word after
// every 200 characters (mostly the cost of scanning) and one with a word
// after every 8 characters (the cost of masking). Each iteration restores
// the page first (one 64 KB copy, included in the time), since the filter
// masks in place.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench/response_pages.h"
#include "filter/filter_state.h"
#include "filter/word_filter.h"

namespace {

constexpr size_t PAGE_SIZE = 64 * 1024;
constexpr int FEW_HITS = 200;
constexpr int MANY_HITS = 8;

struct Material {
    std::vector<bench_pages::Word> words = bench_pages::make_words();
    bench_pages::Page few = bench_pages::make_page(words, PAGE_SIZE, FEW_HITS);
    bench_pages::Page many = bench_pages::make_page(words, PAGE_SIZE, MANY_HITS);
    Material() { filter_dictionary = bench_pages::load_words(words); }
};

const Material& material() {
    static Material loaded;
    return loaded;
}

void run(benchmark::State& state, const std::string& page, bool utf8) {
    material();
    std::vector<unsigned char> buffer(page.size());
    int32_t carry = 0;
    for (auto _ : state) {
        memcpy(buffer.data(), page.data(), page.size());
        if (utf8) {
            filter_utf8_text(buffer.data(), buffer.data() + buffer.size());
        } else {
            carry = 0;
            filter_gbk_text(buffer.data(), buffer.data() + buffer.size(), &carry);
        }
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.counters["masked_bytes"] = static_cast<double>(std::count(buffer.begin(), buffer.end(), '*'));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
}

void BM_GbkFewHits(benchmark::State& state) {
    run(state, material().few.gbk, false);
}
void BM_GbkManyHits(benchmark::State& state) {
    run(state, material().many.gbk, false);
}
void BM_Utf8FewHits(benchmark::State& state) {
    run(state, material().few.utf8, true);
}
void BM_Utf8ManyHits(benchmark::State& state) {
    run(state, material().many.utf8, true);
}

BENCHMARK(BM_GbkFewHits);
BENCHMARK(BM_GbkManyHits);
BENCHMARK(BM_Utf8FewHits);
BENCHMARK(BM_Utf8ManyHits);

}  // namespace
