// The SEND_RAW_DATA handler's cost per 16 KB chunk of a GBK HTML response
// with the advertisement (1 KB) and the word filter on (about 2,000 words, a
// dictionary word after every 8 characters): the first chunk, which carries
// the headers and is rebuilt with the advertisement, and a later chunk,
// which is only filtered. Each iteration starts a fresh request and restores
// the chunk, since the filter masks in place.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/response_pages.h"
#include "filter/filter_handlers.h"
#include "filter/filter_state.h"
#include "filter/request_context.h"
#include "module_host/filter_context.h"

namespace {

constexpr size_t CHUNK_SIZE = 16 * 1024;
constexpr size_t AD_SIZE = 1024;
constexpr int MANY_HITS = 8;

// AllocMem from one block reused by every iteration.
std::vector<char> arena(CHUNK_SIZE + AD_SIZE + 256);
VOID* WINAPI alloc_mem(HTTP_FILTER_CONTEXT*, DWORD size, DWORD) {
    return size <= arena.size() ? arena.data() : nullptr;
}

struct Material {
    std::unique_ptr<FilterConfig> config = std::make_unique<FilterConfig>();
    std::string first;
    std::string later;
    Material() {
        const std::vector<bench_pages::Word> words = bench_pages::make_words();
        filter_dictionary = bench_pages::load_words(words);
        const bench_pages::Page page = bench_pages::make_page(words, 2 * CHUNK_SIZE, MANY_HITS);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(2 * CHUNK_SIZE) +
                                 "\r\nContent-Type: text/html; charset=gb2312\r\nServer: myserver\r\n\r\n";
        first = head + page.gbk.substr(0, CHUNK_SIZE - head.size());
        later = page.gbk.substr(CHUNK_SIZE, CHUNK_SIZE);
        config->allow_ad = 1;
        config->allow_filt = 1;
        memset(config->ad_text, 'A', AD_SIZE);
        config->ad_text_length = AD_SIZE;
        filter_config = config.get();
    }
};

const Material& material() {
    static Material loaded;
    return loaded;
}

// Sends `chunk` as the first chunk of a new response (first = true) or as a
// later chunk of one whose first chunk has been seen.
void run(benchmark::State& state, const std::string& chunk, bool first) {
    material();
    std::vector<char> buffer(chunk.size());
    RequestContext context;
    HTTP_FILTER_CONTEXT pfc;
    filter_context_open(pfc, FilterCallbacks{.alloc_mem = alloc_mem}, nullptr, false);
    pfc.pFilterContext = &context;
    DWORD sent = 0;
    size_t masked = 0;
    for (auto _ : state) {
        memset(&context, 0, sizeof context);
        context.is_html = 1;
        if (!first) {
            context.ad_done = 1;
            context.charset_probed = 1;
            context.charset = CHARSET_GBK;
        }
        memcpy(buffer.data(), chunk.data(), chunk.size());
        HTTP_FILTER_RAW_DATA raw{};
        raw.pvInData = buffer.data();
        raw.cbInData = static_cast<DWORD>(buffer.size());
        raw.cbInBuffer = static_cast<DWORD>(buffer.size());
        on_send_raw_data(&pfc, &raw);
        benchmark::DoNotOptimize(raw.pvInData);
        benchmark::ClobberMemory();
        sent = raw.cbInData;
        masked = static_cast<size_t>(std::count(buffer.begin(), buffer.end(), '*'));
    }
    // The figures only count when the stages did their work.
    if (sent != chunk.size() + (first ? AD_SIZE : 0) || masked == 0)
        state.SkipWithError("stages did not run");
    state.counters["masked_bytes"] = static_cast<double>(masked);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk.size()));
}

void BM_FirstChunkWithAd(benchmark::State& state) {
    run(state, material().first, true);
}
void BM_LaterChunk(benchmark::State& state) {
    run(state, material().later, false);
}

BENCHMARK(BM_FirstChunkWithAd);
BENCHMARK(BM_LaterChunk);

}  // namespace
