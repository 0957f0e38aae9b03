// The arithmetic of the density search: squared distances from candidate
// centres to a working set held dimension-major, many side by side in one
// vector, each still summed over d = 0, 1, ... from 0.0 as one distance at
// a time would be; the distances at most a cut kept in row order; and the
// cut itself, from the distances to the set's sample.
#pragma once

#include <functional>
#include <limits>
#include <vector>

#include "base/simd.h"
#include "search/smallest_sums.h"

namespace density {

constexpr int CANDIDATE_GROUP = 4;  // candidates whose distances are computed in one sweep
constexpr int FILL_CHUNK = 128;     // records whose distances stay in cache over all dimensions
// Each candidate first measures its distances to an evenly spread sample
// of the set, to learn below which distance its k nearest lie; only the
// distances below that cut are kept for its score. The sample is a small
// share of the set, within bounds.
constexpr int SAMPLE_ROWS = 1024;
constexpr int MIN_SAMPLE_ROWS = 256;
constexpr int SAMPLE_SHARE = 16;  // at most one record in this many
constexpr double KEEP_ALL = std::numeric_limits<double>::infinity();  // a cut that keeps every distance

// Rows of `cols` in the dimension-major layout of a working set: value d of
// row f at cols[d * stride + f]. The stride is the row count rounded up to
// LANES; the slots after the rows hold copies of row 0, so the padding
// lanes compute ordinary numbers.
struct column_rows {
    std::vector<double> cols;
    int rows = 0;
    int stride = 0;

    void shape(int n, int dim)
    {
        rows = n;
        stride = (n + LANES - 1) / LANES * LANES;
        cols.resize(static_cast<std::size_t>(stride) * static_cast<std::size_t>(dim));
    }

    double& at(int d, int f)
    {
        return cols[static_cast<std::size_t>(d) * static_cast<std::size_t>(stride) +
                    static_cast<std::size_t>(f)];
    }

    void pad(int dim)
    {
        for (int d = 0; d < dim; ++d)
            for (int f = rows; f < stride; ++f)
                at(d, f) = at(d, 0);
    }
};

// The working set of one stage, dimension-major, so that the distances from
// one record to all records are computed side by side, each still summed
// over d = 0, 1, ... from 0.0; and its evenly spread sample of m rows,
// floor(j * h / m) (all rows of a small set).
struct working_set {
    column_rows set;
    column_rows sample;
    int h = 0;
    int dim = 0;
    double reach = 0.0;  // sum over d of (largest - smallest value)^2: no distance exceeds it
};

// The box of each chunk of FILL_CHUNK rows: per dimension the smallest and
// largest value of its rows. A chunk whose box lies farther from a centre
// than the centre's cut holds no distance to keep; none (empty) when the
// set holds a value that is not a finite number.
struct chunk_boxes {
    std::vector<double> lo, hi;  // value d of chunk q at [q * dim + d]

    bool empty() const { return lo.empty(); }
};

// The working set in an order where the rows of a chunk lie close
// together (halved along the widest dimension down to chunks), so that
// the boxes of most chunks are far from a centre; the scores do not
// depend on the order in which the distances are kept.
struct near_order {
    column_rows set;
    std::vector<int> position;  // row s here is row position[s] of the working set
    chunk_boxes boxes;
};

// Runs body(i) once for every i below count, on any thread, in any order;
// returns when all have returned. The near order's ranges and chunks are
// disjoint, so it comes out the same however they are shared.
using each_index = std::function<void(int count, const std::function<void(int)>& body)>;

void order_near(const working_set& ws, near_order& out, const each_index& each = {});

// dist[f] = sq_distance(row f, centre) for every row of `rows` and its padding.
void distances_to(const column_rows& rows, int dim, const double* centre, double* dist);

// kept[g][0 .. n_kept[g] - 1] = the distances from centre g (of
// CANDIDATE_GROUP) to the rows of the set that are at most cut[g], in row
// order; up to FILL_CHUNK slots behind them may be written. The chunks
// whose boxes (if any) lie beyond the cut of every centre are passed over.
// Every path keeps the same distances; tests run each.
void keep_within_group(const column_rows& rows, int dim, const double* const* centre,
                       const double* cut, double* const* kept, int* n_kept,
                       const chunk_boxes& boxes, value_path path = value_path::fastest);

// The same for one centre.
void keep_within_one(const column_rows& rows, int dim, const double* centre, double cut,
                     double* kept, int* n_kept, const chunk_boxes& boxes,
                     value_path path = value_path::fastest);

// A cut below which the kmax nearest of the set's h records very likely
// lie (KEEP_ALL: every record); `dist` holds the sample's stride of
// values. Any cut gives the same scores.
double sample_cut(const working_set& ws, const double* centre, int kmax, double* dist);

}  // namespace density
