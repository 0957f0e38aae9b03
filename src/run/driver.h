// The run from start to end: the user's choices, the parameter file, the
// conversion, the centre search, and for every cluster count its starting
// centres, the chosen method, the hypervolume, the pause and the results.
#pragma once

#include "base/run_state.h"

// Runs the program on a fresh state; returns the exit status (0 completed,
// 1 stopped with a "Fehler: " message, 0 for a requested usage text).
int run_program(run_state& rs, int argc, char** argv);
