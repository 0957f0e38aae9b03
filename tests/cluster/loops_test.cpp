// Whole loops on tiny data sets: one cluster, and an AGG cluster that has
// lost all its weight; and the stop for numbers that broke down.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "cluster/agg.h"
#include "cluster/fcm.h"
#include "cluster/pass.h"
#include "support/work_dir.h"
#include "files/dataset_files.h"
#include "files/scratch_io.h"
#include "support/files.h"
#include "base/console.h"

namespace {

// Five records in two dimensions; the second dimension is constant.
const std::vector<double> five = {1.0, 4.0, 2.0, 4.0, 4.0, 4.0, 8.0, 4.0, 0.5, 4.0};

std::unique_ptr<run_state> state_for(const std::vector<double>& data, int dim, int n_clust)
{
    write_doubles(DATA_FILE, data);
    auto rs = std::make_unique<run_state>();
    rs->n_data = static_cast<int>(data.size()) / dim;
    rs->dim = dim;
    rs->n_clust = n_clust;
    rs->m = 2.0;
    rs->exp_factor = 1.0;
    rs->n_threads = 2;
    return rs;
}

TEST(Loops, OneClusterEndsAfterTwoPassesAtThePlainMean)
{
    for (bool use_agg : {false, true}) {
        SCOPED_TRACE(use_agg ? "AGG" : "FCM");
        work_dir wd;
        auto rs = state_for(five, 2, 1);
        rs->centers[0][0] = 7.0;
        rs->centers[1][0] = 4.0;
        binary_file zx(DATA_FILE, "rb");
        std::string out;
        if (use_agg) {
            seed_weights(*rs);
            rs->n_total = rs->n_data;
            agg(*rs, {zx.get(), {}, trace::into(out)});
        } else {
            fcm(*rs, {zx.get(), {}, trace::into(out)});
        }
        const char* method = use_agg ? "AGG" : "FCM";
        // (7 - 3.1)^2 = 15.21, then nothing moves
        EXPECT_EQ(out, std::string("\n ") + method + "-Iteration Nr. 1: \n----------------------\n" +
                           "Change:  1.521e+01\n\n " + method +
                           "-Iteration Nr. 2: \n----------------------\nChange:  0.000e+00\n");
        EXPECT_EQ(rs->centers[0][0], 15.5 / 5);  // every weight is exactly 1
        EXPECT_EQ(rs->centers[1][0], 4.0);
        for (double w : read_doubles(WEIGHT_FILE))
            EXPECT_EQ(w, 1.0);
        if (use_agg) {
            EXPECT_EQ(rs->prior[0], 1.0);
            EXPECT_EQ(rs->log_det[0], 0.0);
            // the constant dimension's variance hits the floor
            EXPECT_EQ(rs->var[1][0], 1e-9);
        }
    }
}

TEST(Loops, AggClusterWithoutWeightStaysEmptyAndHarmsNoOther)
{
    work_dir wd;
    auto rs = state_for(five, 2, 2);
    rs->centers[0][0] = 2.0;
    rs->centers[1][0] = 4.0;
    rs->centers[0][1] = 50.0;
    rs->centers[1][1] = 4.0;
    // The previous pass gave cluster 1 nothing at all.
    std::vector<double> w;
    for (int j = 0; j < 5; ++j) {
        w.push_back(1.0);
        w.push_back(0.0);
    }
    write_doubles(WEIGHT_FILE, w);
    rs->n_i[0] = 5.0;
    rs->n_i[1] = 0.0;
    rs->n_total = 5.0;
    binary_file zx(DATA_FILE, "rb");
    worker_team team(2);
    agg_pass(*rs, {zx.get(), team, trace()});
    EXPECT_EQ(rs->prior[1], 0.0);
    EXPECT_EQ(rs->var[0][1], 1e-9);  // 0 / 0 replaced by the floor
    const std::vector<double> after = read_doubles(WEIGHT_FILE);
    ASSERT_EQ(after.size(), 10u);
    for (int j = 0; j < 5; ++j) {
        EXPECT_EQ(after[2 * j], 1.0);
        EXPECT_EQ(after[2 * j + 1], 0.0);
    }
    EXPECT_EQ(rs->centers[0][1], 50.0);  // kept, not 0/0
    EXPECT_EQ(rs->centers[0][0], 15.5 / 5);
    EXPECT_FALSE(std::isnan(rs->change));
}

int waits = 0;
void count_wait() { ++waits; }

// The loops wait only through the caller's wait, once behind every pass
// header when told to pause, never else; the engine reads no input itself.
TEST(Loops, PauseAfterEveryPassHeaderOnlyWhenTold)
{
    for (pauses when : {pauses::none, pauses::every_pass}) {
        for (bool use_agg : {false, true}) {
            SCOPED_TRACE(use_agg ? "AGG" : "FCM");
            work_dir wd;
            auto rs = state_for(five, 2, 2);
            rs->centers[0][0] = 1.0;
            rs->centers[0][1] = 8.0;
            rs->centers[1][0] = rs->centers[1][1] = 4.0;
            binary_file zx(DATA_FILE, "rb");
            waits = 0;
            int passes = 0;
            if (use_agg) {
                seed_weights(*rs);
                rs->n_total = 2.0 * rs->n_data;
                passes = agg(*rs, {zx.get(), {when, count_wait}, trace()});
            } else {
                passes = fcm(*rs, {zx.get(), {when, count_wait}, trace()});
            }
            EXPECT_GT(passes, 1);
            EXPECT_EQ(waits, when == pauses::every_pass ? passes : 0);
        }
    }
}

}  // namespace

// After a pass: a change that is not finite, or a weight sum that is not a
// number, stops the run; large but finite numbers and an empty cluster do not.
TEST(Loops, PassNumbersThatBrokeDownStopTheRun)
{
    const double inf = HUGE_VAL, nan = std::nan("");
    struct row {
        double change, n_i1;
        const char* stop;  // start of the message, or null
    };
    const row rows[] = {
        {1e300, 2.0, nullptr},
        {0.0, 0.0, nullptr},
        {inf, 2.0, "Fehler: 2 Cluster, AGG-Iteration Nr. 7: Change inf ist keine endliche Zahl; "},
        {nan, 2.0, "Fehler: 2 Cluster, AGG-Iteration Nr. 7: Change "},
        {1e-3, nan, "Fehler: 2 Cluster, AGG-Iteration Nr. 7: die Gewichtssumme von Cluster 2 ist "
                    "keine Zahl; "},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.change);
        auto rs = std::make_unique<run_state>();
        rs->n_clust = 2;
        rs->change = r.change;
        rs->n_i[0] = 3.0;
        rs->n_i[1] = r.n_i1;
        try {
            check_pass_numbers(*rs, "AGG", 7);
            EXPECT_EQ(r.stop, nullptr);
        } catch (const run_error& e) {
            ASSERT_NE(r.stop, nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(r.stop, 0), 0u) << e.what();
        }
    }
}
