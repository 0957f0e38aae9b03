// Interruption: centre searches stopped by SIGINT or SIGTERM at seeded
// random moments. The search stores its whole set at once, so afterwards
// the parameter file holds its earlier bytes and then either nothing or
// every row of an uninterrupted search; and a new search run over the
// scratch files left behind works and stores all of its rows again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "reliability/damage_checks.h"
#include "support/child_process.h"
#include "support/run_tree.h"

namespace {

using namespace std::chrono_literals;
using reliability::appended_rows;

constexpr int RECORDS = 4000;  // big enough that the search takes a noticeable time
constexpr int TRIALS = 6;
constexpr unsigned SEED = 20261218;
const std::string HEADER = "4000 2 5 2\n";  // 2 + 3 + 4 + 5 centres, two values each

// Five tight, well separated clouds, so that the clustering after the
// search settles in a few passes; three decimals from a fixed generator.
std::string points()
{
    static const int corner[5][2] = {{0, 0}, {20, 0}, {0, 20}, {20, 20}, {10, 40}};
    std::mt19937 gen(SEED);
    std::string text;
    char line[64];
    for (int l = 0; l < RECORDS; ++l) {
        const int* c = corner[l % 5];
        const int a = static_cast<int>(gen() % 2000);
        const int b = static_cast<int>(gen() % 2000);
        std::snprintf(line, sizeof line, "%.3f %.3f\n", c[0] + a / 1000.0, c[1] + b / 1000.0);
        text += line;
    }
    return text;
}

void put_data_set(const run_tree& t)
{
    t.put("dats/pts.ind", points());
    t.put("dats/pts.inz", HEADER);
}

// With standard input closed at once, every pause returns immediately.
child_process start_search(const run_tree& t)
{
    return child_process(t.work, {"pts", "0", "0"});
}

TEST(Interruption, InterruptedSearchLeavesNoPartOfItsSetAndAFreshSearchWorks)
{
    // The uninterrupted search: its rows, and how long it takes: the first
    // pass header follows its end at once.
    std::vector<std::string> full_rows;
    std::chrono::milliseconds search_time{};
    {
        run_tree t;
        put_data_set(t);
        const auto start = std::chrono::steady_clock::now();
        child_process run(t.work, {"pts", "0", "0"});
        run.close_stdin();
        ASSERT_TRUE(run.read_until("FCM-Iteration Nr. 1", 300s)) << run.out();
        search_time = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        const run_result r = run.wait();
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(appended_rows(HEADER, t.get("dats/pts.inz"), 2, &full_rows));
        ASSERT_EQ(full_rows.size(), 14u);
    }

    std::mt19937 gen(SEED);
    std::uniform_int_distribution<long> moment(0, search_time.count());
    for (int trial = 0; trial < TRIALS; ++trial) {
        const int sig = trial % 2 == 0 ? SIGINT : SIGTERM;
        const long delay_ms = moment(gen);
        SCOPED_TRACE("trial " + std::to_string(trial) + ": signal " + std::to_string(sig) +
                     " after " + std::to_string(delay_ms) + " ms of " +
                     std::to_string(search_time.count()));
        run_tree t;
        put_data_set(t);
        const std::string ind = t.get("dats/pts.ind");
        {
            child_process run = start_search(t);
            run.close_stdin();
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            run.signal(sig);
            const run_result r = run.wait();
            // Either the signal ended it, or the run was already past it.
            EXPECT_TRUE(r.signal == sig || r.status == 0) << r.status << " " << r.signal;
        }
        std::vector<std::string> rows;
        const std::string interrupted = t.get("dats/pts.inz");
        ASSERT_TRUE(appended_rows(HEADER, interrupted, 2, &rows));
        if (!rows.empty()) {
            EXPECT_EQ(rows, full_rows);
        }
        EXPECT_EQ(t.get("dats/pts.ind"), ind);

        // A new search over what the interrupted one left behind.
        child_process again = start_search(t);
        again.close_stdin();
        const run_result r = again.wait();
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 0) << r.out;
        std::vector<std::string> added;
        EXPECT_TRUE(appended_rows(interrupted, t.get("dats/pts.inz"), 2, &added));
        EXPECT_EQ(added, full_rows);
    }
}

}  // namespace
