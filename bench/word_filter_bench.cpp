// Throughput of the response word filter on a 64 KB page, in GBK and in
// UTF-8, with a dictionary of about 2,000 words: a page with a word after
// every 200 characters (mostly the cost of scanning) and one with a word
// after every 8 characters (the cost of masking); and the peer benchmark's
// fixture, a dense page whose characters are drawn from the same 3,760 as
// its 2,000 two-character words, so that about 40% of them may start a
// word. Each iteration restores the page first (one 64 KB copy, included in
// the time), since the filter masks in place. The first argument of each
// benchmark picks the candidate search: 0 one position at a time, 1 SSE2,
// 2 AVX2, 3 AVX-512 (the filter itself takes the widest the processor has).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench/fixture.h"
#include "bench/response_pages.h"
#include "common/word_scan.h"

namespace {

constexpr size_t PAGE_SIZE = 64 * 1024;
constexpr int FEW_HITS = 200;
constexpr int MANY_HITS = 8;

struct Material {
    std::vector<bench_pages::Word> words = bench_pages::make_words();
    bench_pages::Page few = bench_pages::make_page(words, PAGE_SIZE, FEW_HITS);
    bench_pages::Page many = bench_pages::make_page(words, PAGE_SIZE, MANY_HITS);
    FilterDictionary* dictionary = bench_pages::load_words(words);
    std::string dense_gbk = bench_fixture::page("page64k.htm");
    std::string dense_utf8 = bench_fixture::gbk_to_utf8(dense_gbk).substr(0, PAGE_SIZE);
    FilterDictionary* dense_dictionary = bench_fixture::load_fixture_dictionary();
};

const Material& material() {
    static Material loaded;
    return loaded;
}

void run(benchmark::State& state, const std::string& page, bool utf8, const FilterDictionary* dictionary) {
    const int path = static_cast<int>(state.range(0));
    if (!word_scan_path_available(path)) {
        state.SkipWithError("the processor lacks this path");
        return;
    }
    if (page.size() < PAGE_SIZE) {
        state.SkipWithError("the fixture page is missing");
        return;
    }
    std::vector<unsigned char> buffer(page.size());
    int carry = 0;
    for (auto _ : state) {
        memcpy(buffer.data(), page.data(), page.size());
        if (utf8) {
            mask_utf8_words_on(path, dictionary, buffer.data(), buffer.data() + buffer.size());
        } else {
            carry = 0;
            mask_gbk_words_on(path, dictionary, buffer.data(), buffer.data() + buffer.size(), &carry);
        }
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.counters["masked_bytes"] = static_cast<double>(std::count(buffer.begin(), buffer.end(), '*'));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
}

void BM_GbkFewHits(benchmark::State& state) { run(state, material().few.gbk, false, material().dictionary); }
void BM_GbkManyHits(benchmark::State& state) { run(state, material().many.gbk, false, material().dictionary); }
void BM_Utf8FewHits(benchmark::State& state) { run(state, material().few.utf8, true, material().dictionary); }
void BM_Utf8ManyHits(benchmark::State& state) { run(state, material().many.utf8, true, material().dictionary); }
void BM_GbkFixtureDense(benchmark::State& state) {
    run(state, material().dense_gbk, false, material().dense_dictionary);
}
void BM_Utf8FixtureDense(benchmark::State& state) {
    run(state, material().dense_utf8, true, material().dense_dictionary);
}

// Every path: 0 one at a time, 1 SSE2, 2 AVX2, 3 AVX-512.
BENCHMARK(BM_GbkFewHits)->DenseRange(0, 3);
BENCHMARK(BM_GbkManyHits)->DenseRange(0, 3);
BENCHMARK(BM_Utf8FewHits)->DenseRange(0, 3);
BENCHMARK(BM_Utf8ManyHits)->DenseRange(0, 3);
BENCHMARK(BM_GbkFixtureDense)->DenseRange(0, 3);
BENCHMARK(BM_Utf8FixtureDense)->DenseRange(0, 3);

}  // namespace
