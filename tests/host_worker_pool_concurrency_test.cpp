// The worker pool's bounds: a job is refused, not queued without end, when
// every worker is busy and the queue is full, or when its owner (a client
// address) holds its share already; a refused job leaves nothing behind. A
// later step of a request already taken is never refused, and takes its turn.
#include "host/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

TEST(WorkerPool, LaterStepsAreNeverRefusedAndTakeTheirTurn) {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    bool started = false;
    std::vector<std::string> order;
    auto record = [&](const char* name) {
        return [&, name] {
            std::lock_guard<std::mutex> hold(lock);
            order.push_back(name);
            changed.notify_all();
        };
    };
    {
        // One worker, one job may wait, one job per owner.
        WorkerPool pool(1, 1, 1);
        ASSERT_TRUE(pool.submit(
            [&] {
                std::unique_lock<std::mutex> hold(lock);
                started = true;
                changed.notify_all();
                changed.wait(hold, [&] { return open; });
            },
            "a"));
        {
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [&] { return started; });
        }
        EXPECT_FALSE(pool.submit(record("a again"), "a"));  // a's share is taken
        EXPECT_TRUE(pool.submit(record("b"), "b"));
        EXPECT_FALSE(pool.submit(record("c"), "c"));  // the queue is full
        EXPECT_TRUE(pool.submit(record("a's next step"), "a", true));
        EXPECT_TRUE(pool.submit(record("b's next step"), "b", true));
        int busy = 0;
        size_t queued = 0;
        pool.usage(&busy, &queued);
        EXPECT_EQ(busy, 1);
        EXPECT_EQ(queued, 3u);
        {
            std::lock_guard<std::mutex> hold(lock);
            open = true;
            changed.notify_all();
        }
    }  // the pool runs what was queued, then joins
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a's next step", "b's next step"}));
}

}  // namespace
