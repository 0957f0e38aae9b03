// Fuzzy c-means for the current cluster count: passes until the centres
// settle (change not above STOP_CHANGE) or MAX_PASSES passes are done.
#pragma once

#include "base/run_state.h"
#include "base/workers.h"
#include "cluster/pass.h"

// Kernel of one record: r.u[i] = 1 / squared distance of r.x to centre i.
void fcm_memberships(const partition& part, int dim, record_scratch& r);

// One FCM pass: the weights of every record into "data.zw" and their sums,
// then the centres moved to the weighted means.
void fcm_pass(run_state& rs, const pass_env& env);

// The FCM loop; an interactive run pauses after every pass header.
// Returns the number of passes made.
int fcm(run_state& rs, const loop_env& env);
