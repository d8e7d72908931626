// The worker pool's bounds: a job is refused, not queued without end, when
// every worker is busy and the queue is full, or when its owner (a client
// address) holds its share already; a refused job leaves nothing behind.
#include "host/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

// Jobs that wait until the test lets them go.
class Gate {
public:
    void open() { opened_.set_value(); }
    std::function<void()> job(std::atomic<int>& ran) {
        return [this, &ran] {
            passed_.wait();
            ++ran;
        };
    }

private:
    std::promise<void> opened_;
    std::shared_future<void> passed_ = opened_.get_future().share();
};

// Waits (at most ten seconds) until `busy` workers run a job and `queued` wait.
bool reaches(const WorkerPool& pool, int busy, size_t queued) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        int now_busy = 0;
        size_t now_queued = 0;
        pool.usage(&now_busy, &now_queued);
        if (now_busy == busy && now_queued == queued) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(WorkerPool, FullQueueRefusesTheJob) {
    std::atomic<int> ran{0};
    Gate gate;
    {
        WorkerPool pool(2, 2);
        ASSERT_TRUE(pool.submit(gate.job(ran)));
        ASSERT_TRUE(pool.submit(gate.job(ran)));
        ASSERT_TRUE(reaches(pool, 2, 0));
        EXPECT_TRUE(pool.submit(gate.job(ran)));
        EXPECT_TRUE(pool.submit(gate.job(ran)));
        EXPECT_FALSE(pool.submit(gate.job(ran)));  // two running, two waiting
        ASSERT_TRUE(reaches(pool, 2, 2));
        gate.open();
        ASSERT_TRUE(reaches(pool, 0, 0));
        EXPECT_EQ(ran.load(), 4);  // the refused job never ran
        // Room again once the queue has drained.
        EXPECT_TRUE(pool.submit(gate.job(ran)));
        EXPECT_TRUE(reaches(pool, 0, 0));
    }
    EXPECT_EQ(ran.load(), 5);
}

TEST(WorkerPool, OwnerHoldsAtMostItsShareRunningOrWaiting) {
    std::atomic<int> ran{0};
    Gate gate;
    WorkerPool pool(1, 10, 2);
    ASSERT_TRUE(pool.submit(gate.job(ran), "192.0.2.1"));
    ASSERT_TRUE(reaches(pool, 1, 0));
    EXPECT_TRUE(pool.submit(gate.job(ran), "192.0.2.1"));   // one running, one waiting
    EXPECT_FALSE(pool.submit(gate.job(ran), "192.0.2.1"));  // its share is taken
    EXPECT_TRUE(pool.submit(gate.job(ran), "192.0.2.2"));   // another owner's is not
    gate.open();
    ASSERT_TRUE(reaches(pool, 0, 0));
    EXPECT_EQ(ran.load(), 3);
    // Finished jobs give their owner's share back.
    EXPECT_TRUE(pool.submit(gate.job(ran), "192.0.2.1"));
    EXPECT_TRUE(pool.submit(gate.job(ran), "192.0.2.1"));
}

TEST(WorkerPool, StoppingRunsTheQueuedJobs) {
    std::atomic<int> ran{0};
    Gate gate;
    {
        WorkerPool pool(1, 3);
        ASSERT_TRUE(pool.submit(gate.job(ran)));
        ASSERT_TRUE(reaches(pool, 1, 0));
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit(gate.job(ran)));
        gate.open();
    }
    EXPECT_EQ(ran.load(), 4);
}

TEST(WorkerPool, ShareOfOneAddressIsAQuarterOfTheWorkersAndAtLeastTwo) {
    const std::pair<int, size_t> cases[] = {{1, 2}, {4, 2}, {8, 2}, {11, 2}, {12, 3}, {64, 16}};
    for (const auto& [workers, share] : cases) EXPECT_EQ(workers_per_address(workers), share) << workers;
}

}  // namespace
