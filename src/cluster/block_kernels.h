// The arithmetic of the passes, the only copy of it: the membership
// kernels, the normalisation into weights, the weighted sums and the
// variance sums, for a block of records at once, several clusters side by
// side in one SIMD vector. Lanes are independent values, every sum starts
// from 0.0 (or the value it continues) and takes its terms in the order the
// loops show, so a block gives the same bits as its records one at a time,
// and nothing depends on how a pass splits its blocks among workers.
#pragma once

#include <limits>

#include "base/run_state.h"
#include "base/simd.h"

constexpr double WEIGHT_EXPONENT = 1.5;  // "data.zw" holds memberships^1.5, never plain memberships
constexpr double KERNEL_FLOOR = 1e-100;  // smallest squared distance, and smallest kernel sum normalised
constexpr int OVERFLOW_SCALE = -8;       // 2^-8: ten kernel values near DBL_MAX then sum finitely

constexpr int MAX_VECS = (MAX_CLUST + LANES - 1) / LANES;  // vectors for MAX_CLUST clusters
constexpr int PAD_CLUST = MAX_VECS * LANES;                // cluster slots of a padded row

using padded = double[PAD_CLUST];

// Slots of a padded row of weights for n_clust clusters: whole vectors.
inline int padded_width(int n_clust) { return (n_clust + LANES - 1) / LANES * LANES; }

// What a pass holds fixed: the kernel, the centres (and for AGG variances,
// log-determinants and priors) copied into rows padded to whole vectors.
// Padding lanes hold finite values whose results nobody reads.
struct pass_params {
    bool agg = false;
    int dim = 0;
    int n_clust = 0;
    int vecs = 0;
    double exp_factor = 0.0;
    alignas(32) padded centers[MAX_DIM];
    alignas(32) padded var[MAX_DIM];
    // AGG's divisions by the variances as multiplications (prepare_divisor
    // in exact_math.h): whether the processor and the centres allow them,
    // each variance's reciprocal as inv_hi + inv_lo, and per dimension the
    // clusters (bit i) whose variance is still divided by (rare), if any.
    bool quick_quotients = false;
    bool some_divisions = false;
    alignas(32) padded inv_hi[MAX_DIM];
    alignas(32) padded inv_lo[MAX_DIM];
    unsigned divide_by[MAX_DIM];
    alignas(32) padded log_det;
    alignas(32) padded prior;
    // AGG's exact-zero skips (block_kernels.cpp): whether this pass's
    // numbers let them hold, and per cluster the smallest exponent
    // argument whose kernel value is certainly above KERNEL_FLOOR.
    bool zero_skips = false;
    alignas(32) padded sole_floor;
};

void load_fcm_params(const partition& part, int dim, pass_params& p);
// With `zero_skips` false the AGG kernel computes every value in full;
// the results are the same bits (the benchmark and the tests compare both).
void load_agg_params(const partition& part, int dim, pass_params& p, bool zero_skips = true);

// Kernel values of `rows` records, not normalised: FCM 1 / max(s, floor)
// with s the squared distance, AGG exp(-exp_factor (s + log_det)) prior with
// s scaled by the variances (0 for a cluster with prior 0, even where the
// exponential overflows). u rows have padded_width(n_clust) slots.
void kernel_values(const pass_params& p, const double* x, int rows, double* u);

// Kernel values to normalised memberships, in place: u[i] / sum (or
// 1/n_clust when the sum is not above the floor); an infinite sum is
// resolved into the true proportions instead of inf/inf.
void normalize_shares(double* u, int n_clust);

// Whether normalize_shares gives this row of kernel values the tie
// 1/n_clust for want of any share: their sum, taken as it takes it, is
// finite and not above KERNEL_FLOOR (every value 0 or nearly, a record far
// from every centre). Such memberships say nothing; the files flag them.
inline bool far_from_every_center(const double* u, int n_clust)
{
    double t = 0.0;
    for (int i = 0; i < n_clust; ++i)
        t = t + u[i];
    return t != std::numeric_limits<double>::infinity() && !(t > KERNEL_FLOOR);
}

// Kernel values to weights, in place, for rows of n_clust values `stride`
// apart: normalize_shares, then every share raised to WEIGHT_EXPONENT.
void kernel_rows_to_weights(double* u, int rows, int n_clust, int stride);

// kernel_values, then kernel_rows_to_weights, record by record; the lanes from
// n_clust on come out 0.
void block_weights(const pass_params& p, const double* x, int rows, double* u);

// Weighted sums of `rows` records into acc rows row_begin .. row_end-1:
// row 0 takes the weights themselves (n_i), row 1 + d the weights times
// coordinate d (sum_ux[d]). Every sum takes the records in order.
void add_weighted_rows(const double* x, const double* u, int rows, int dim, int vecs,
                       padded* acc, int row_begin, int row_end);

// Variance sums u[i] * (x[d] - centre[d][i])^2 into acc rows d_begin .. d_end-1.
void add_variance_rows(const pass_params& p, const double* x, const double* u, int rows,
                       padded* acc, int d_begin, int d_end);

// Rows of n_clust weights to padded rows and back.
void pad_rows(const double* packed, int rows, int n_clust, double* u);
void pack_rows(const double* u, int rows, int n_clust, double* packed);
