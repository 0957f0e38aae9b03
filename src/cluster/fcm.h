// Fuzzy c-means for the current cluster count: passes until the centres
// settle (change not above STOP_CHANGE) or MAX_PASSES passes are done.
#pragma once

#include "run/run_state.h"

// Kernel of one record: u[i] = 1 / squared distance of rs.x to centre i.
void fcm_memberships(run_state& rs);

// argc is the program's argument count; 1 (interactive) pauses every pass.
// Returns the number of passes made.
int fcm(run_state& rs, int argc);

// The advice of every stop for numbers that overflowed.
constexpr const char* SCALE_HINT =
    "die Werte sind zu gross oder zu weit gestreut; die Daten skalieren (etwa jede Dimension auf "
    "Mittelwert 0 und Streuung 1)";

// Stops the run after pass p of a loop ("FCM" or "AGG") when its numbers
// broke down: a change that is not finite, or a weight sum that is not a
// number. Later passes and results would only carry the overflow on.
void check_pass_numbers(const run_state& rs, const char* method, int p);
