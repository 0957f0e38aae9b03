// The fast path of a pass: the kernels, the normalisation and the sums for
// a block of records at once, several clusters side by side in one SIMD
// vector. Lanes are independent values, each computed with exactly the
// operations of the one-record functions in kernels.h, so the results are
// the same bits.
#pragma once

#include "run/run_state.h"

constexpr int LANES = 4;                                  // doubles per vector
constexpr int MAX_VECS = (MAX_CLUST + LANES - 1) / LANES;  // vectors for MAX_CLUST clusters
constexpr int PAD_CLUST = MAX_VECS * LANES;                // cluster slots of a padded row

using padded = double[PAD_CLUST];

// Slots of a padded row of weights for n_clust clusters: whole vectors.
inline int padded_width(int n_clust) { return (n_clust + LANES - 1) / LANES * LANES; }

// What a pass holds fixed: centres (and for AGG variances, log-determinants
// and priors) copied into rows padded to whole vectors. Padding lanes hold
// finite values whose results nobody reads.
struct pass_params {
    int dim = 0;
    int n_clust = 0;
    int vecs = 0;
    double exp_factor = 0.0;
    alignas(32) padded centers[MAX_DIM];
    alignas(32) padded var[MAX_DIM];
    alignas(32) padded log_det;
    alignas(32) padded prior;
};

void load_fcm_params(const run_state& rs, pass_params& p);
void load_agg_params(const run_state& rs, pass_params& p);

// Kernel and normalisation of `rows` records; u rows have
// padded_width(n_clust) slots, the lanes from n_clust on come out 0.
void fcm_weights(const pass_params& p, const double* x, int rows, double* u);
void agg_weights(const pass_params& p, const double* x, int rows, double* u);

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
