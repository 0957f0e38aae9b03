// The chunks passed over by their boxes: the distances kept in the near
// order with the boxes are those kept without them, as a multiset, for
// centres on box edges and corners and cuts exactly at a kept distance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "search/center_search.h"
#include "search/search_kernels.h"

using namespace density;

namespace {

// Blobs far apart, some values on a coarse grid so that distances tie.
working_set blob_set(int h, int dim, unsigned seed)
{
    std::mt19937 gen(seed);
    std::normal_distribution<double> spread(0.0, 1.0);
    working_set ws;
    ws.h = h;
    ws.dim = dim;
    ws.set.shape(h, dim);
    for (int f = 0; f < h; ++f)
        for (int d = 0; d < dim; ++d) {
            const double v = 20.0 * ((f + d) % 4) + spread(gen);
            ws.set.at(d, f) = f % 3 == 0 ? std::round(v * 4.0) / 4.0 : v;
        }
    ws.set.pad(dim);
    return ws;
}

std::vector<double> kept_sorted(const column_rows& rows, int dim, const double* centre, double cut,
                                const chunk_boxes& boxes)
{
    std::vector<double> kept(static_cast<std::size_t>(rows.rows + FILL_CHUNK));
    int n = 0;
    keep_within_one(rows, dim, centre, cut, kept.data(), &n, boxes);
    kept.resize(static_cast<std::size_t>(n));
    std::sort(kept.begin(), kept.end());
    return kept;
}

}  // namespace

TEST(NearOrder, BoxesPassOverNoDistanceWithinTheCut)
{
    struct set_case {
        int h, dim;
    };
    for (const set_case sc : {set_case{3000, 2}, set_case{2049, 4}, set_case{1500, 9}}) {
        SCOPED_TRACE("h " + std::to_string(sc.h) + ", dim " + std::to_string(sc.dim));
        const working_set ws = blob_set(sc.h, sc.dim, 7u + static_cast<unsigned>(sc.dim));
        near_order near;
        order_near(ws, near);
        ASSERT_FALSE(near.boxes.empty());
        // Every row once, each at its position.
        std::vector<int> seen(near.position);
        std::sort(seen.begin(), seen.end());
        for (int s = 0; s < sc.h; ++s)
            ASSERT_EQ(seen[static_cast<std::size_t>(s)], s);

        const chunk_boxes none;
        const int chunks = (sc.h + FILL_CHUNK - 1) / FILL_CHUNK;
        for (int q = 0; q < chunks; ++q) {
            // Rows of the set, a box corner and a point on a box face.
            std::vector<std::vector<double>> centres;
            centres.emplace_back();
            centres.emplace_back();
            centres.emplace_back();
            for (int d = 0; d < sc.dim; ++d) {
                const std::size_t at = static_cast<std::size_t>(q * sc.dim + d);
                centres[0].push_back(near.set.at(d, q * FILL_CHUNK));
                centres[1].push_back(d % 2 == 0 ? near.boxes.lo[at] : near.boxes.hi[at]);
                centres[2].push_back(d == 0 ? near.boxes.hi[at] : 0.5 * (near.boxes.lo[at] +
                                                                         near.boxes.hi[at]));
            }
            for (const auto& c : centres) {
                std::vector<double> dist(static_cast<std::size_t>(near.set.stride));
                distances_to(near.set, sc.dim, c.data(), dist.data());
                dist.resize(static_cast<std::size_t>(sc.h));
                std::sort(dist.begin(), dist.end());
                // Cuts exactly at a distance, so that the rows at the cut count.
                for (int rank : {0, sc.h / 5, sc.h / 2}) {
                    const double cut = dist[static_cast<std::size_t>(rank)];
                    const std::vector<double> want = kept_sorted(ws.set, sc.dim, c.data(), cut, none);
                    const std::vector<double> got =
                        kept_sorted(near.set, sc.dim, c.data(), cut, near.boxes);
                    ASSERT_EQ(got, want) << "chunk " << q << ", rank " << rank;
                }
            }
        }
    }
}

// A value that is not a number leaves the set in its order, without boxes.
TEST(NearOrder, NotANumberKeepsTheOrderWithoutBoxes)
{
    working_set ws = blob_set(1100, 2, 3u);
    ws.set.at(1, 700) = std::nan("");
    near_order near;
    order_near(ws, near);
    EXPECT_TRUE(near.boxes.empty());
    for (int s = 0; s < ws.h; ++s)
        ASSERT_EQ(near.position[static_cast<std::size_t>(s)], s);
}

// The fused pass (distances compared with the cut as they are summed)
// against distances through a buffer: the same distances in the same
// order, for a group of centres and for one, on sets whose last vector is
// part padding.
TEST(NearOrder, FusedAndBufferedPassesKeepTheSameDistancesInOrder)
{
    struct set_case {
        int h, dim;
    };
    for (const set_case sc : {set_case{1030, 3}, set_case{701, 16}, set_case{513, 1},
                              set_case{1026, 5}}) {
        SCOPED_TRACE("h " + std::to_string(sc.h) + ", dim " + std::to_string(sc.dim));
        const working_set ws = blob_set(sc.h, sc.dim, 11u + static_cast<unsigned>(sc.h));
        near_order near;
        order_near(ws, near);
        double centre[CANDIDATE_GROUP][MAX_DIM];
        const double* centres[CANDIDATE_GROUP];
        double cut[CANDIDATE_GROUP];
        for (int g = 0; g < CANDIDATE_GROUP; ++g) {
            const int row = g * (sc.h - 1) / (CANDIDATE_GROUP - 1);
            for (int d = 0; d < sc.dim; ++d)
                centre[g][d] = near.set.at(d, row) + (g == 1 ? 0.5 : 0.0);
            centres[g] = centre[g];
            std::vector<double> dist(static_cast<std::size_t>(near.set.stride));
            distances_to(near.set, sc.dim, centre[g], dist.data());
            dist.resize(static_cast<std::size_t>(sc.h));
            std::sort(dist.begin(), dist.end());
            cut[g] = dist[static_cast<std::size_t>(g * sc.h / 5)];
        }
        std::vector<std::vector<double>> kept(2 * CANDIDATE_GROUP,
                                              std::vector<double>(static_cast<std::size_t>(sc.h + FILL_CHUNK), -1.0));
        double* fused[CANDIDATE_GROUP];
        double* buffered[CANDIDATE_GROUP];
        for (int g = 0; g < CANDIDATE_GROUP; ++g) {
            fused[g] = kept[static_cast<std::size_t>(g)].data();
            buffered[g] = kept[static_cast<std::size_t>(CANDIDATE_GROUP + g)].data();
        }
        int n_fused[CANDIDATE_GROUP], n_buffered[CANDIDATE_GROUP];
        keep_within_group(near.set, sc.dim, centres, cut, buffered, n_buffered, near.boxes,
                          value_path::plain);
        // The widest vectors the processor has, and 256-bit ones.
        for (value_path path : {value_path::fastest, value_path::vectors_256}) {
            SCOPED_TRACE(path == value_path::fastest ? "fastest" : "256-bit vectors");
            keep_within_group(near.set, sc.dim, centres, cut, fused, n_fused, near.boxes, path);
            for (int g = 0; g < CANDIDATE_GROUP; ++g) {
                ASSERT_EQ(n_fused[g], n_buffered[g]) << "centre " << g;
                ASSERT_GE(n_fused[g], g * sc.h / 5 + 1);
                EXPECT_TRUE(std::equal(fused[g], fused[g] + n_fused[g], buffered[g]));
                int n_one = 0;
                std::vector<double> alone(static_cast<std::size_t>(sc.h + FILL_CHUNK));
                keep_within_one(near.set, sc.dim, centres[g], cut[g], alone.data(), &n_one,
                                near.boxes, path);
                ASSERT_EQ(n_one, n_buffered[g]);
                EXPECT_TRUE(std::equal(alone.begin(), alone.begin() + n_one, buffered[g]));
            }
        }
    }
}

// The near order shared out, its ranges taken last first: the same rows,
// values and boxes as one after the other.
TEST(NearOrder, SharedOutInAnyOrderIsTheSame)
{
    const working_set ws = blob_set(12000, 3, 5u);
    near_order alone, shared;
    order_near(ws, alone);
    int shares = 0;
    order_near(ws, shared, [&shares](int count, const std::function<void(int)>& body) {
        shares += count;
        for (int i = count - 1; i >= 0; --i)
            body(i);
    });
    EXPECT_GT(shares, 2);
    EXPECT_EQ(shared.position, alone.position);
    EXPECT_EQ(shared.set.cols, alone.set.cols);
    EXPECT_EQ(shared.boxes.lo, alone.boxes.lo);
    EXPECT_EQ(shared.boxes.hi, alone.boxes.hi);
}
