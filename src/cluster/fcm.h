// Fuzzy c-means for the current cluster count: passes until the centres
// settle (change not above STOP_CHANGE) or MAX_PASSES passes are done.
#pragma once

#include "base/run_state.h"

// Kernel of one record: u[i] = 1 / squared distance of rs.x to centre i.
void fcm_memberships(run_state& rs);

// argc is the program's argument count; 1 (interactive) pauses every pass.
// Returns the number of passes made.
int fcm(run_state& rs, int argc);
