#include "search/search_kernels.h"

#include <algorithm>
#include <cmath>

#include "search/smallest_sums.h"

namespace density {

namespace {

constexpr double CUT_SLACK = 3.0;  // standard deviations of the sampled share added to the cut
constexpr int CUT_BINS = 256;      // resolution of the cut between 0 and the largest sample distance

// Distances side by side in one vector, each rounded alone.
using lanes = simd::vec;
using simd::load;
using simd::store;

lanes broadcast(double x) { return simd::splat(x); }

// dist[g][f - f0] = sq_distance(row f, centre g) for the rows f0 .. f1 - 1
// of `rows` (f1 - f0 a multiple of LANES) and G centres at once, so that
// each value is loaded once for all of them.
template <int G>
[[gnu::always_inline]] inline void distances_between(const column_rows& rows, int dim, int f0,
                                                     int f1, const double* const* centre,
                                                     double* const* dist)
{
    const lanes zero = broadcast(0.0);
    // Local copies: the stores below could otherwise alias the pointers.
    double* out[G];
    lanes c[G];
    for (int g = 0; g < G; ++g)
        out[g] = dist[g] - f0;
    const double* col = rows.cols.data();
    for (int g = 0; g < G; ++g)
        c[g] = broadcast(centre[g][0]);
    for (int f = f0; f < f1; f += LANES) {
        const lanes x = load(col + f);
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            const lanes t = x - c[g];
            store(out[g] + f, zero + t * t);
        }
    }
    for (int d = 1; d < dim; ++d) {
        col += rows.stride;
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g)
            c[g] = broadcast(centre[g][d]);
        for (int f = f0; f < f1; f += LANES) {
            const lanes x = load(col + f);
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) {
                const lanes t = x - c[g];
                store(out[g] + f, load(out[g] + f) + t * t);
            }
        }
    }
}

// distances_between for sets of few dimensions: each sum stays in a
// register over all dimensions, the centre values broadcast beforehand.
constexpr int REGISTER_DIMS = 16;

template <int G>
[[gnu::always_inline]] inline void distances_in_registers(const column_rows& rows, int dim, int f0,
                                                          int f1, const double* const* centre,
                                                          double* const* dist)
{
    lanes c[REGISTER_DIMS][G];
    for (int d = 0; d < dim; ++d)
        for (int g = 0; g < G; ++g)
            c[d][g] = broadcast(centre[g][d]);
    const lanes zero = broadcast(0.0);
    const double* col = rows.cols.data();
    const std::size_t stride = static_cast<std::size_t>(rows.stride);
    for (int f = f0; f < f1; f += LANES) {
        lanes sum[G];
        const lanes x0 = load(col + f);
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            const lanes t = x0 - c[0][g];
            sum[g] = zero + t * t;
        }
        for (int d = 1; d < dim; ++d) {
            const lanes x = load(col + static_cast<std::size_t>(d) * stride + f);
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) {
                const lanes t = x - c[d][g];
                sum[g] = sum[g] + t * t;
            }
        }
        for (int g = 0; g < G; ++g)
            store(dist[g] + (f - f0), sum[g]);
    }
}

// kept[g][0 .. n_kept[g] - 1] = the distances from centre g to the rows of
// the set that are at most cut[g], in row order.
template <int G>
[[gnu::always_inline]] inline void keep_within(const column_rows& rows, int dim,
                                               const double* const* centre, const double* cut,
                                               double* const* kept, int* n_kept)
{
    double buf[G][FILL_CHUNK];
    double* to[G];
    int n[G];
    for (int g = 0; g < G; ++g) {
        to[g] = buf[g];
        n[g] = 0;
    }
    for (int f0 = 0; f0 < rows.rows; f0 += FILL_CHUNK) {
        const int f1 = std::min(rows.stride, f0 + FILL_CHUNK);
        if (dim <= REGISTER_DIMS)
            distances_in_registers<G>(rows, dim, f0, f1, centre, to);
        else
            distances_between<G>(rows, dim, f0, f1, centre, to);
        const int real = std::min(FILL_CHUNK, rows.rows - f0);
        for (int g = 0; g < G; ++g)
            n[g] += keep_at_most(buf[g], real, cut[g], kept[g] + n[g]);
    }
    for (int g = 0; g < G; ++g)
        n_kept[g] = n[g];
}

// The largest of v[0 .. n-1], all not negative; n a multiple of LANES.
FAST_KERNEL double largest(const double* v, int n)
{
    lanes top = broadcast(0.0);
    for (int f = 0; f < n; f += LANES) {
        const lanes x = load(v + f);
        top = x > top ? x : top;
    }
    double t = 0.0;
    for (int l = 0; l < LANES; ++l)
        t = std::max(t, top[l]);
    return t;
}

}  // namespace

// dist[f] = sq_distance(row f, centre) for every row of `rows` and its padding.
FAST_KERNEL void distances_to(const column_rows& rows, int dim, const double* centre, double* dist)
{
    const double* from[1] = {centre};
    for (int f0 = 0; f0 < rows.stride; f0 += FILL_CHUNK) {
        double* to[1] = {dist + f0};
        distances_between<1>(rows, dim, f0, std::min(rows.stride, f0 + FILL_CHUNK), from, to);
    }
}

FAST_KERNEL void keep_within_group(const column_rows& rows, int dim, const double* const* centre,
                                   const double* cut, double* const* kept, int* n_kept)
{
    keep_within<CANDIDATE_GROUP>(rows, dim, centre, cut, kept, n_kept);
}

FAST_KERNEL void keep_within_one(const column_rows& rows, int dim, const double* centre,
                                 double cut, double* kept, int* n_kept)
{
    const double* from[1] = {centre};
    double* to[1] = {kept};
    keep_within<1>(rows, dim, from, &cut, to, n_kept);
}

// A cut below which the kmax nearest of the h records very likely lie:
// the distance that CUT_SLACK standard deviations more than their share of
// the sample stay within, to one of CUT_BINS even steps. Infinity keeps
// every record. Any cut gives the same scores; a low one costs a second
// sweep, a high one keeps more distances than needed.
double sample_cut(const working_set& ws, const double* centre, int kmax, double* dist)
{
    const int m = ws.sample.rows;
    if (kmax >= ws.h)
        return KEEP_ALL;
    const double share = static_cast<double>(kmax) / ws.h;
    const double want = m * share + CUT_SLACK * std::sqrt(m * share * (1.0 - share)) + 1.0;
    if (want >= m)
        return KEEP_ALL;
    const int rank = static_cast<int>(want);
    distances_to(ws.sample, ws.dim, centre, dist);
    const double top = largest(dist, ws.sample.stride);  // the padding repeats row 0
    if (!(top > 0.0) || !std::isfinite(top))
        return top;
    const double to_bin = CUT_BINS / top;
    if (!std::isfinite(to_bin))
        return top;
    int bins[CUT_BINS] = {};
    for (int f = 0; f < m; ++f)
        ++bins[static_cast<int>(std::min(dist[f] * to_bin, CUT_BINS - 1.0))];
    int below = 0;
    for (int b = 0; b < CUT_BINS - 1; ++b) {
        below += bins[b];
        if (below > rank)
            return (b + 1) / to_bin;
    }
    return top;
}

}  // namespace density
