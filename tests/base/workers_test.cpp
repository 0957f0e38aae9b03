// The worker team: every share of a job runs exactly once, whichever thread
// takes it up, also when jobs follow each other at once or after a pause,
// and an exception from any share reaches the caller after all are done.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/workers.h"

namespace {

TEST(WorkerTeam, EveryShareRunsOnceInEveryJob)
{
    worker_team team(8);
    ASSERT_EQ(team.size(), 8);
    for (int job = 0; job < 300; ++job) {
        std::vector<std::atomic<int>> runs(8);
        team.run([&](int w) {
            // Now and then share 0 is slow, so the others are taken up by
            // workers; now and then the pause lets the workers fall asleep.
            if (w == 0 && job % 50 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            runs[static_cast<std::size_t>(w)].fetch_add(1);
        });
        for (int w = 0; w < 8; ++w)
            ASSERT_EQ(runs[static_cast<std::size_t>(w)].load(), 1) << "job " << job << " share " << w;
        if (job % 100 == 99)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST(WorkerTeam, AnExceptionFromAShareIsRethrownAfterEveryShareIsDone)
{
    worker_team team(5);
    std::atomic<int> done{0};
    EXPECT_THROW(team.run([&](int w) {
        if (w == 3)
            throw std::runtime_error("share 3");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        done.fetch_add(1);
    }),
                 std::runtime_error);
    EXPECT_EQ(done.load(), 4);
    // The team goes on with the next job.
    std::atomic<int> again{0};
    team.run([&](int) { again.fetch_add(1); });
    EXPECT_EQ(again.load(), 5);
}

// Waiters asleep on one ticket: one notify() releases them all, and as
// many notify_one() as there are waiters release them all too (each wakes
// at least one; a waiter already woken, or still spinning, takes no wake
// from the others). No spin, so every waiter really sleeps.
TEST(WakeSignal, NoWaiterIsLeftAsleep)
{
    constexpr int WAITERS = 6;
    for (bool one_by_one : {false, true}) {
        SCOPED_TRACE(one_by_one ? "notify_one" : "notify");
        wake_signal signal(std::chrono::microseconds(0));
        const unsigned ticket = signal.ticket();
        std::atomic<int> woken{0};
        std::vector<std::thread> waiters;
        for (int k = 0; k < WAITERS; ++k)
            waiters.emplace_back([&] {
                signal.wait(ticket);
                woken.fetch_add(1);
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(woken.load(), 0);
        if (one_by_one)
            for (int k = 0; k < WAITERS; ++k)
                signal.notify_one();
        else
            signal.notify();
        // A waiter left asleep fails the test instead of hanging it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (woken.load() < WAITERS && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(woken.load(), WAITERS);
        signal.notify();
        for (auto& t : waiters)
            t.join();
        // A ticket taken before a notify never waits.
        signal.wait(ticket);
    }
}

}  // namespace
