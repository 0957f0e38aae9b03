// The run from start to end: the user's choices, the parameter file, the
// conversion, the centre search, and for every cluster count its starting
// centres, the chosen method, the hypervolume, the pause and the results.
#pragma once

#include "base/run_state.h"

class spread_link;

// Runs the program on a fresh state; returns the exit status (0 completed,
// 1 stopped with a "Fehler: " message, 0 for a requested usage text).
// Rank 0 of several (`link`) spreads the cluster counts of a command-line
// run over the ranks; an interactive run stays on rank 0 alone.
int run_program(run_state& rs, int argc, char** argv, const spread_link* link = nullptr);
