// Made-up data with known clusters, and a plain partition of it for any
// count, rated with the report's functions as its replay rates the
// engine's partitions: seeded Gaussian blobs; farthest-first seeds and
// Lloyd's iterations; memberships 1 / d^2 (as FCM's); per cluster the mean
// and the variances of its hard members.
#pragma once

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "report/indices.h"
#include "report/recommend.h"
#include "report/validity.h"

namespace test_data {

// Makes clustered data and rates partitions of it, so that tests can run the report's judging on
// sets whose right count is known. The functions work on a data_set of rows laid end to end: blobs
// fills it, standardise may then rescale it in place, and partition reads it. For each count
// choose calls partition, which clusters the records, passes them one by one to the report's index
// and mixture sums and flags the count. Only when all counts are rated can judge_indices compare
// them and recommend pick one. dim must be set before n() is called, since n() divides by it.
struct data_set {
    int dim = 0;
    std::vector<double> x;  // [j * dim + d]
    std::int64_t n() const { return static_cast<std::int64_t>(x.size()) / dim; }
    const double* row(std::int64_t j) const { return x.data() + j * dim; }
};

// Blob b has sizes[b] records around a centre drawn in [-box, box]^dim
// with spread spreads[b]; records in blob order.
inline data_set blobs(unsigned seed, int dim, const std::vector<int>& sizes,
                      const std::vector<double>& spreads, double box = 10.0)
{
    // The engine gives the same numbers for a seed everywhere, but the standard leaves the
    // distributions' method open, so the exact records may differ between standard libraries.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> where(-box, box);
    std::normal_distribution<double> noise(0.0, 1.0);
    data_set ds;
    ds.dim = dim;
    // A blob's centre is drawn just before its records from the same generator, so changing the
    // size of one blob also moves the centres of those after it. spreads needs an entry for each
    // size.
    for (std::size_t b = 0; b < sizes.size(); ++b) {
        std::vector<double> centre(static_cast<std::size_t>(dim));
        for (auto& v : centre)
            v = where(gen);
        for (int k = 0; k < sizes[b]; ++k)
            for (int d = 0; d < dim; ++d)
                ds.x.push_back(centre[static_cast<std::size_t>(d)] + spreads[b] * noise(gen));
    }
    return ds;
}

// z-scores per column (deviation over n - 1), as the import's --standardize.
inline void standardise(data_set& ds)
{
    // Needs at least two records and no constant column, or the deviation divided by is 0 or
    // undefined. Mean and deviation are complete before the column is overwritten.
    const std::int64_t n = ds.n();
    for (int d = 0; d < ds.dim; ++d) {
        double mean = 0.0, ss = 0.0;
        for (std::int64_t j = 0; j < n; ++j)
            mean += ds.row(j)[d];
        mean /= static_cast<double>(n);
        for (std::int64_t j = 0; j < n; ++j)
            ss += (ds.row(j)[d] - mean) * (ds.row(j)[d] - mean);
        const double sd = std::sqrt(ss / static_cast<double>(n - 1));
        for (std::int64_t j = 0; j < n; ++j)
            ds.x[static_cast<std::size_t>(j * ds.dim + d)] = (ds.row(j)[d] - mean) / sd;
    }
}

inline double dist2(const double* a, const double* b, int dim)
{
    double s = 0.0;
    for (int d = 0; d < dim; ++d)
        s += (a[d] - b[d]) * (a[d] - b[d]);
    return s;
}

// One rated partition: what judge_count and recommend need.
struct rated_count {
    count_indices ind;
    std::vector<double> centers;  // [i * dim + d]
    count_flags flags;
};

inline rated_count partition(const data_set& ds, int c)
{
    const int dim = ds.dim;
    const std::int64_t n = ds.n();
    std::vector<double> v(ds.row(0), ds.row(0) + dim);
    // Each round adds the record whose nearest seed is farthest away, starting from record 0; with
    // c = 3 and dim = 2, v grows from 2 to 4 to 6 numbers.
    while (static_cast<int>(v.size()) < c * dim) {
        std::int64_t far = 0;
        // Below any squared distance, so a record is found even when all of them lie on seeds; the
        // seeds then repeat.
        double far_d = -1.0;
        for (std::int64_t j = 0; j < n; ++j) {
            double near = HUGE_VAL;
            for (std::size_t i = 0; i < v.size() / static_cast<std::size_t>(dim); ++i)
                near = std::min(near, dist2(ds.row(j), v.data() + i * static_cast<std::size_t>(dim), dim));
            if (near > far_d) {
                far_d = near;
                far = j;
            }
        }
        v.insert(v.end(), ds.row(far), ds.row(far) + dim);
    }
    std::vector<int> hard(static_cast<std::size_t>(n));
    // A fixed number of passes with no test for convergence. hard holds the assignment to the
    // centres as they were before the last update; the two agree once the passes have settled.
    for (int pass = 0; pass < 50; ++pass) {
        std::vector<double> sum(static_cast<std::size_t>(c * dim), 0.0);
        std::vector<int> size(static_cast<std::size_t>(c), 0);
        for (std::int64_t j = 0; j < n; ++j) {
            // The strict comparison below leaves ties with the lower cluster, so the second of two
            // equal centres gets no records.
            int best = 0;
            for (int i = 1; i < c; ++i)
                if (dist2(ds.row(j), &v[static_cast<std::size_t>(i * dim)], dim) <
                    dist2(ds.row(j), &v[static_cast<std::size_t>(best * dim)], dim))
                    best = i;
            hard[static_cast<std::size_t>(j)] = best;
            ++size[static_cast<std::size_t>(best)];
            for (int d = 0; d < dim; ++d)
                sum[static_cast<std::size_t>(best * dim + d)] += ds.row(j)[d];
        }
        for (int i = 0; i < c; ++i)
            for (int d = 0; d < dim; ++d)
                if (size[static_cast<std::size_t>(i)] > 0)
                    v[static_cast<std::size_t>(i * dim + d)] =
                        sum[static_cast<std::size_t>(i * dim + d)] / size[static_cast<std::size_t>(i)];
    }
    // Indexed [dimension][cluster], the transpose of v. Being static, the arrays are shared by all
    // calls: each call resets the cells it uses, and two threads must not run partition at once.
    static double centers[MAX_DIM][MAX_CLUST], var[MAX_DIM][MAX_CLUST];
    std::vector<double> u(static_cast<std::size_t>(n * c));
    double share[MAX_CLUST] = {};
    for (int i = 0; i < c; ++i)
        for (int d = 0; d < dim; ++d) {
            centers[d][i] = v[static_cast<std::size_t>(i * dim + d)];
            var[d][i] = 0.0;
        }
    for (std::int64_t j = 0; j < n; ++j) {
        const int h = hard[static_cast<std::size_t>(j)];
        share[h] += 1.0 / static_cast<double>(n);
        double total = 0.0;
        for (int i = 0; i < c; ++i) {
            // The floor keeps 1 / d2 finite for a record lying on a centre. Its membership there
            // comes out as practically 1, or as 0.5 each if two centres coincide under it.
            const double d2 = std::max(dist2(ds.row(j), &v[static_cast<std::size_t>(i * dim)], dim), 1e-100);
            u[static_cast<std::size_t>(j * c + i)] = 1.0 / d2;
            total += 1.0 / d2;
        }
        for (int i = 0; i < c; ++i)
            u[static_cast<std::size_t>(j * c + i)] /= total;
        // var holds sums of squares until the loop after the sizes are counted divides them.
        for (int d = 0; d < dim; ++d)
            var[d][h] += (ds.row(j)[d] - centers[d][h]) * (ds.row(j)[d] - centers[d][h]);
    }
    std::int64_t sizes[MAX_CLUST] = {};
    for (int h : hard)
        ++sizes[h];
    for (int i = 0; i < c; ++i)
        for (int d = 0; d < dim; ++d)
            var[d][i] = std::max(1e-9, sizes[i] > 0 ? var[d][i] / static_cast<double>(sizes[i]) : 0.0);

    partition_model pm;
    pm.n_clust = c;
    pm.dim = dim;
    pm.agg = true;
    pm.centers = centers;
    pm.var = var;
    index_sums sums(c, 0);
    const mixture_model mm(pm, share);
    mixture_sums ms;
    for (std::int64_t j = 0; j < n; ++j) {
        sums.add(pm, ds.row(j), &u[static_cast<std::size_t>(j * c)], hard[static_cast<std::size_t>(j)], -1);
        ms.add(mm, ds.row(j));
    }
    double fhv = 0.0;
    for (int i = 0; i < c; ++i) {
        double prod = 1.0;
        for (int d = 0; d < dim; ++d)
            prod *= var[d][i];
        // The root of the product of the variances, which is the determinant of a diagonal
        // covariance: variances 4 and 9 add 6.
        fhv += std::sqrt(prod);
    }
    rated_count rc;
    // Sets ind as a whole, so fs, log_lik and bic must be filled in after it, and judge_count must
    // come after them.
    rc.ind = finish_indices(pm, sums, fhv);
    const auto rows = silhouette_rows(n);
    // The records silhouette_rows chose, copied in the order of rows; the pass then gets the whole
    // set as a single block starting at record 0.
    std::vector<double> rated_x;
    for (auto j : rows)
        rated_x.insert(rated_x.end(), ds.row(j), ds.row(j) + dim);
    silhouette_pass sil(rows, rated_x, dim, c);
    sil.add_block(0, static_cast<int>(n), ds.x.data(), hard.data(), u.data());
    rc.ind.fs = sil.finish();
    const mixture_fit fit = finish_mixture(mm, ms);
    rc.ind.log_lik = fit.log_lik;
    rc.ind.bic = fit.bic;
    rc.centers = v;
    rc.flags = judge_count(rc.ind, c, dim, v.data());
    return rc;
}

// Every count from c_min to c_max judged and the recommendation made.
struct choice {
    // n_clusts, counts and flags run in parallel: position k stands for count c_min + k. verdicts
    // has an entry per index instead, and rec names positions, not counts.
    std::vector<int> n_clusts;
    std::vector<count_indices> counts;
    std::vector<count_flags> flags;
    std::vector<index_verdict> verdicts;
    recommendation rec;
};

inline choice choose(const data_set& ds, int c_min, int c_max)
{
    choice ch;
    for (int c = c_min; c <= c_max; ++c) {
        const rated_count rc = partition(ds, c);
        ch.n_clusts.push_back(c);
        ch.counts.push_back(rc.ind);
        ch.flags.push_back(rc.flags);
    }
    ch.verdicts = judge_indices(ch.counts, ch.flags, ds.dim);
    ch.rec = recommend(ch.counts, ch.n_clusts, ch.flags, ch.verdicts);
    return ch;
}

}  // namespace test_data
