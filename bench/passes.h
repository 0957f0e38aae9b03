// The set-up of the benchmarks that time whole passes; the passes
// themselves are the engine's own steps (fcm_pass, variance_step and
// agg_weights_step), without the pass header, the stop rule and the checks
// of the numbers.
#pragma once

#include <cstring>
#include <memory>

#include "base/run_state.h"
#include "base/workers.h"
#include "cluster/agg.h"
#include "cluster/block_stream.h"
#include "cluster/fcm.h"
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

// The start of AGG as a run of AGG alone makes it: the weights seeded at
// the starting centres.
inline void agg_start(run_state& rs, const double (&start)[MAX_DIM][MAX_CLUST])
{
    std::memcpy(rs.centers, start, sizeof rs.centers);
    seed_weights(rs);
    rs.n_total = static_cast<double>(rs.n_clust) * rs.n_data;
}

// One AGG pass as agg() runs it (agg_pass), its two steps timed apart;
// returns the ms of the variance step. The workers' times per step of the
// two streams go to var_steps and weight_steps where given (one per worker).
inline double timed_agg_pass(run_state& rs, std::FILE* zx, worker_team& team,
                             step_times* var_steps = nullptr, step_times* weight_steps = nullptr)
{
    auto t0 = clock_type::now();
    variance_step(rs, {zx, team, trace(), var_steps});
    const double var_ms = ms_since(t0);
    agg_weights_step(rs, {zx, team, trace(), weight_steps});
    return var_ms;
}

