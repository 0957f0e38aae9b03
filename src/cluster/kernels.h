// The arithmetic of the passes on plain values: membership kernels, the
// normalisation into weights, the weighted sums and the variance sums.
// Every sum starts from 0.0 (or the value it continues) and runs in the
// order the loops below show; nothing here depends on how a block of
// records is split among workers.
#pragma once

#include "run/run_state.h"

constexpr double WEIGHT_EXPONENT = 1.5;  // "data.zw" holds memberships^1.5, never plain memberships
constexpr double KERNEL_FLOOR = 1e-100;  // smallest squared distance, and smallest kernel sum normalised
constexpr double VAR_FLOOR = 1e-9;       // smallest variance AGG uses
constexpr int OVERFLOW_SCALE = -8;       // 2^-8: ten kernel values near DBL_MAX then sum finitely

using table = double[MAX_CLUST];  // a row [d] of a [d][i] table

// u[i] = 1 / max(sum_d (x[d] - centers[d][i])^2, floor) for i < n_clust.
void fcm_kernel(const double* x, const table* centers, int dim, int n_clust, double* u);

// The AGG kernel value of one cluster from its scaled squared distance s:
// exp(-exp_factor * (s + log_det)) * prior; an empty cluster (prior 0) gets
// 0 even where the exponential overflows.
double agg_value(double s, double log_det, double prior, double exp_factor);

// u[i] = exp(-exp_factor * (s_i + log_det[i])) * prior[i], s_i the
// variance-scaled squared distance; a cluster with prior 0 gets 0.
void agg_kernel(const double* x, const table* centers, const table* var, const double* log_det,
                const double* prior, double exp_factor, int dim, int n_clust, double* u);

// Kernel values to normalised memberships, in place: normalize without the
// final power.
void normalize_shares(double* u, int n_clust);

// The weight of one normalised membership: membership^WEIGHT_EXPONENT.
double membership_weight(double membership);

// Kernel values to weights, in place: u[i] / sum (or 1/n_clust when the sum
// is not above the floor), raised to WEIGHT_EXPONENT. An infinite sum is
// resolved into the true proportions instead of inf/inf.
void normalize(double* u, int n_clust);

// Accumulators of the weighted sums, numbered k = (d + 1) * n_clust + i for
// d = -1 .. dim-1: k < n_clust are the weight sums n_i, the rest sum_ux[d][i].
// Adds `rows` records (x rows of dim, u rows of n_clust) into accumulators
// k_begin .. k_end-1, record after record.
void add_weighted(const double* x, const double* u, int rows, int dim, int n_clust, double* n_i,
                  table* sum_ux, int k_begin, int k_end);

