// The AGG loop: every cluster has, besides its centre, a variance per
// dimension, a log-determinant and a prior, re-estimated from the previous
// pass's weights at the start of every pass.
#pragma once

#include "base/run_state.h"
#include "base/workers.h"
#include "cluster/pass.h"

constexpr double VAR_FLOOR = 1e-9;  // smallest variance AGG uses

// The variance step: prior, var and log_det from n_i, n_total, the records
// and the stored weights in "data.zw".
void variance_step(run_state& rs, const pass_env& env);

// Kernel of one record: r.u[i] = exp(-exp_factor (s_i + log_det[i])) prior[i].
void agg_memberships(const partition& part, int dim, record_scratch& r);

// An AGG pass after its variance step: the new weights into "data.zw" and
// their sums, n_total from them, then the centres moved to the weighted
// means.
void agg_weights_step(run_state& rs, const pass_env& env);

// One AGG pass: the variance step from the previous pass's weights, the
// new weights into "data.zw" and their sums, n_total from them, then the
// centres moved to the weighted means.
void agg_pass(run_state& rs, const pass_env& env);

// The AGG loop; an interactive run pauses after every pass header.
// Returns the number of passes made.
int agg(run_state& rs, const loop_env& env);
