// The AGG loop: every cluster has, besides its centre, a variance per
// dimension, a log-determinant and a prior, re-estimated from the previous
// pass's weights at the start of every pass.
#pragma once

#include "base/run_state.h"
#include "base/workers.h"

// The variance step: prior, var and log_det from n_i, n_total, the records
// and the stored weights in "data.zw".
void a_mtrx_pi(run_state& rs, worker_team& team);

// Kernel of one record: u[i] = exp(-exp_factor (s_i + log_det[i])) prior[i].
void agg_memberships(run_state& rs);

// argc is the program's argument count; 1 (interactive) pauses every pass.
// Returns the number of passes made.
int agg(run_state& rs, int argc);
