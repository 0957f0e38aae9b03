// The FCM and AGG passes as fcm() and agg() run them, for the benchmarks
// that time whole passes: without the pass header, the stop rule and the
// checks of the numbers.
#pragma once

#include <cstring>
#include <memory>

#include "base/run_state.h"
#include "base/workers.h"
#include "cluster/agg.h"
#include "cluster/pass.h"
#include "files/dataset_files.h"
#include "timing.h"

// The run state of n records of `dim` values and `clust` clusters at the
// starting centres, fuzzifier 2; data.zx is opened by the caller.
inline std::unique_ptr<run_state> pass_state(long n, int dim, int clust,
                                             const double (&start)[MAX_DIM][MAX_CLUST],
                                             int threads)
{
    auto rs = std::make_unique<run_state>();
    rs->n_data = static_cast<int>(n);
    rs->dim = dim;
    rs->n_clust = clust;
    rs->m = 2.0;
    rs->exp_factor = 1.0;
    rs->n_threads = threads;
    std::memcpy(rs->centers, start, sizeof rs->centers);
    return rs;
}

// One FCM pass as fcm() runs it, without its header and stop rule.
inline void fcm_pass(run_state& rs, worker_team& team)
{
    stream_pass(rs, team, kernel_kind::fcm, "fcm() dat.zw-r2-error");
    update_centers(rs);
}

// The start of AGG as a run of AGG alone makes it: the weights seeded at
// the starting centres.
inline void agg_start(run_state& rs, const double (&start)[MAX_DIM][MAX_CLUST])
{
    std::memcpy(rs.centers, start, sizeof rs.centers);
    seed_weights(rs);
    rs.n_total = static_cast<double>(rs.n_clust) * rs.n_data;
}

// One AGG pass as agg() runs it, without its header and stop rule; returns
// the ms of its a_mtrx_pi part.
inline double agg_pass(run_state& rs, worker_team& team)
{
    auto t0 = clock_type::now();
    a_mtrx_pi(rs, team);
    const double var_ms = ms_since(t0);
    stream_pass(rs, team, kernel_kind::agg, "agg() dat.zw-r2-error");
    rs.n_total = 0.0;
    for (int i = 0; i < rs.n_clust; ++i)
        rs.n_total = rs.n_total + rs.n_i[i];
    update_centers(rs);
    return var_ms;
}

