// The validity indices on a case small enough to work by hand, and the
// adjusted Rand index and the choice of the best count on tables of cases.
#include <gtest/gtest.h>

#include <cmath>

#include "report/indices.h"
#include "report/recommend.h"

namespace {

// Four records on a line, two clusters at 0.5 and 3.5 with variances 0.5
// and 1; by hand:
//   PC  = (0.81+0.01+0.64+0.04+0.04+0.64+0.01+0.81) / 4 = 0.75
//   PE  = -2 (0.9 ln 0.9 + 0.1 ln 0.1 + 0.8 ln 0.8 + 0.2 ln 0.2) / 4
//   XB  = 2 (0.81*0.25 + 0.01*12.25 + 0.64*0.25 + 0.04*6.25) / (4 * 9) = 1.47 / 36
//   central members: records 1 and 2 of cluster 1 ((x-0.5)^2/0.5 = 0.5),
//   records 3 and 4 of cluster 2 (0.25); S = 1.7 each
//   FHV = sqrt(0.5) + 1, APD = (1.7/sqrt(0.5) + 1.7) / 2, PD = 3.4 / FHV
struct hand_case {
    double centers[MAX_DIM][MAX_CLUST] = {};
    double var[MAX_DIM][MAX_CLUST] = {};
    double x[4] = {0.0, 1.0, 3.0, 4.0};
    double u[4][2] = {{0.9, 0.1}, {0.8, 0.2}, {0.2, 0.8}, {0.1, 0.9}};
    int hard[4] = {0, 0, 1, 1};
    hand_case()
    {
        centers[0][0] = 0.5;
        centers[0][1] = 3.5;
        var[0][0] = 0.5;
        var[0][1] = 1.0;
    }
    partition_model model(bool agg) const
    {
        partition_model pm;
        pm.n_clust = 2;
        pm.dim = 1;
        pm.agg = agg;
        pm.centers = centers;
        pm.var = var;
        return pm;
    }
};

TEST(ReportIndices, HandWorkedCase)
{
    const hand_case h;
    const partition_model pm = h.model(true);
    // Two chunks merged give the same sums as one pass over the records.
    index_sums first(2, 2), second(2, 2);
    const int labels[4] = {0, 0, 1, 1};
    for (int k = 0; k < 4; ++k)
        (k < 2 ? first : second).add(pm, &h.x[k], h.u[k], h.hard[k], labels[k]);
    first.merge(second);
    const double fhv = std::sqrt(0.5) + 1.0;
    const count_indices ci = finish_indices(pm, first, fhv);
    const double pe = -2.0 *
                      (0.9 * std::log(0.9) + 0.1 * std::log(0.1) + 0.8 * std::log(0.8) +
                       0.2 * std::log(0.2)) /
                      4.0;
    EXPECT_NEAR(ci.pc, 0.75, 1e-15);
    EXPECT_NEAR(ci.pe, pe, 1e-15);
    EXPECT_NEAR(ci.xb, 1.47 / 36.0, 1e-15);
    EXPECT_EQ(ci.fhv, fhv);
    EXPECT_NEAR(ci.apd, (1.7 / std::sqrt(0.5) + 1.7) / 2.0, 1e-14);
    EXPECT_NEAR(ci.pd, 3.4 / fhv, 1e-14);
    EXPECT_EQ(ci.ari, 1.0);
    EXPECT_EQ(ci.sizes[0], 2);
    EXPECT_EQ(ci.sizes[1], 2);
    EXPECT_EQ(ci.smallest, 2);

    // FCM: no variances, so no hypervolume and no densities; no labels, no ARI.
    index_sums plain(2, 0);
    const partition_model fcm = h.model(false);
    for (int k = 0; k < 4; ++k)
        plain.add(fcm, &h.x[k], h.u[k], h.hard[k], -1);
    const count_indices cf = finish_indices(fcm, plain, NO_VALUE);
    EXPECT_EQ(cf.pc, ci.pc);
    EXPECT_EQ(cf.xb, ci.xb);
    EXPECT_TRUE(std::isnan(cf.fhv) && std::isnan(cf.apd) && std::isnan(cf.pd) &&
                std::isnan(cf.ari));
}

TEST(ReportIndices, MembershipZeroAndOneCluster)
{
    // 0 ln 0 counts as 0; one cluster has no separation, so no XB.
    double centers[MAX_DIM][MAX_CLUST] = {};
    partition_model pm;
    pm.n_clust = 1;
    pm.dim = 1;
    pm.centers = centers;
    index_sums s(1, 0);
    const double x = 2.0, u = 1.0;
    s.add(pm, &x, &u, 0, -1);
    const count_indices ci = finish_indices(pm, s, NO_VALUE);
    EXPECT_EQ(ci.pc, 1.0);
    EXPECT_EQ(ci.pe, 0.0);
    EXPECT_TRUE(std::isnan(ci.xb));
}

TEST(ReportIndices, AdjustedRandTable)
{
    struct {
        std::vector<std::int64_t> table;
        int rows, cols;
        double expected;
    } cases[] = {
        {{2, 0, 0, 2}, 2, 2, 1.0},                 // clusters are the labels
        {{2, 0, 0, 0, 1, 1}, 2, 3, 4.0 / 7.0},     // one class split in two
        {{2, 2, 2, 2}, 2, 2, -1.0 / 6.0},          // clusters cut across the labels
        {{4}, 1, 1, NO_VALUE},                     // one cluster, one label: undefined
    };
    for (const auto& c : cases) {
        const double v = adjusted_rand(c.table, c.rows, c.cols);
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(v));
        else
            EXPECT_NEAR(v, c.expected, 1e-15);
    }
}

TEST(ReportIndices, BestCountPerDirection)
{
    std::vector<count_indices> counts(3);
    const double pc[3] = {0.9, 0.95, 0.95};  // equal values: the smaller count
    const double xb[3] = {0.3, 0.1, 0.2};
    for (int k = 0; k < 3; ++k) {
        counts[static_cast<std::size_t>(k)].pc = pc[k];
        counts[static_cast<std::size_t>(k)].xb = xb[k];
    }
    counts[0].fhv = NO_VALUE;  // a count without the index is passed over
    counts[1].fhv = 2.0;
    counts[2].fhv = 1.0;
    EXPECT_EQ(best_position(counts, CHOICE_TABLE[static_cast<int>(index_id::pc)]), 1);
    EXPECT_EQ(best_position(counts, CHOICE_TABLE[static_cast<int>(index_id::xb)]), 1);
    EXPECT_EQ(best_position(counts, CHOICE_TABLE[static_cast<int>(index_id::fhv)]), 2);
    EXPECT_EQ(best_position(counts, CHOICE_TABLE[static_cast<int>(index_id::ari)]), -1);
}

}  // namespace
