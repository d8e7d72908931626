// The AllocMem memory of a connection (module_host/filter_session.h): pieces
// aligned for any record, a limit per request, the same memory handed out
// again after filter_arena_reset, and only a little of it kept between
// requests.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "module_host/filter_session.h"

namespace {

class FilterArenaTest : public ::testing::Test {
protected:
    void SetUp() override { filter_session_open(session_, modules_, connection_); }
    void TearDown() override { filter_session_close(session_); }

    void* alloc(size_t size) { return session_.pfc.AllocMem(&session_.pfc, static_cast<DWORD>(size), 0); }
    size_t kept_bytes() const {
        size_t total = 0;
        for (const FilterArena::Block& block : session_.arena.blocks) total += block.size;
        return total;
    }

    LoadedModules modules_;  // no filter: only the callbacks are used
    ConnectionInfo connection_;
    FilterSession session_;
};

TEST_F(FilterArenaTest, PiecesAreAlignedAndApart) {
    const size_t sizes[] = {1, 3, 16, 17, 100, 4095, 4096, 4097, 40000, 7};
    std::vector<std::pair<char*, size_t>> pieces;
    for (size_t size : sizes) {
        char* piece = static_cast<char*>(alloc(size));
        ASSERT_NE(piece, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(piece) % 16, 0u) << size;
        std::memset(piece, static_cast<int>(pieces.size()), size);
        pieces.emplace_back(piece, size);
    }
    // No piece was written over by a later one.
    for (size_t i = 0; i < pieces.size(); ++i) {
        for (size_t j = 0; j < pieces[i].second; ++j)
            ASSERT_EQ(pieces[i].first[j], static_cast<char>(i)) << "piece " << i << " byte " << j;
    }
}

TEST_F(FilterArenaTest, RequestGetsUpToTheLimitAndNoMore) {
    EXPECT_EQ(alloc(0), nullptr);
    EXPECT_EQ(alloc(FILTER_ARENA_LIMIT + 1), nullptr);
    ASSERT_NE(alloc(100), nullptr);
    // The limit counts what was asked for, not the rounding.
    EXPECT_EQ(alloc(FILTER_ARENA_LIMIT - 99), nullptr);
    ASSERT_NE(alloc(FILTER_ARENA_LIMIT - 100), nullptr);
    EXPECT_EQ(alloc(1), nullptr);
    // The next request starts from nothing.
    filter_arena_reset(session_);
    EXPECT_NE(alloc(1), nullptr);
}

TEST_F(FilterArenaTest, NextRequestReusesTheSameMemory) {
    std::vector<void*> first;
    for (int i = 0; i < 20; ++i) first.push_back(alloc(1000));
    filter_arena_reset(session_);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(alloc(1000), first[i]) << i;
}

TEST_F(FilterArenaTest, OnlyTheFirstBlocksUpTo32KBAreKept) {
    struct Case {
        std::vector<size_t> pieces;
        size_t kept;
        const char* reason;
    };
    const Case cases[] = {
        {{}, 0, "nothing asked for"},
        {{10}, 4096, "one small piece: one block"},
        {{4096, 4096, 4096}, 3 * 4096, "three blocks"},
        {{32 * 1024}, 32 * 1024, "one block of exactly the kept size"},
        {{32 * 1024 + 1}, 0, "one block just over it"},
        {{4096, 100 * 1024}, 4096, "a large block after a small one goes"},
        {{100 * 1024, 4096}, 0, "blocks after a large one go with it"},
        {std::vector<size_t>(9, 4096), 8 * 4096, "the ninth block of 4 KB goes"},
    };
    for (const Case& c : cases) {
        filter_session_close(session_);
        filter_session_open(session_, modules_, connection_);
        for (size_t size : c.pieces) ASSERT_NE(alloc(size), nullptr) << c.reason;
        filter_arena_reset(session_);
        EXPECT_EQ(kept_bytes(), c.kept) << c.reason;
        // What is kept serves the next request before anything new is taken.
        const size_t blocks = session_.arena.blocks.size();
        ASSERT_NE(alloc(16), nullptr);
        EXPECT_EQ(session_.arena.blocks.size(), blocks ? blocks : 1) << c.reason;
    }
}

}  // namespace
