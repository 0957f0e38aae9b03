// The run from start to end: the user's choices, the parameter file, the
// conversion, the centre search, and for every cluster count its starting
// centres, the chosen method, the hypervolume, the pause and the results.
#pragma once

#include "run/run_state.h"

enum method_id { METHOD_FCM = 0, METHOD_AGG = 1, METHOD_BOTH = 2 };

// Integer value of a command-line word the standard decimal way: leading
// blanks, an optional sign, digits up to the first other character; no
// digits gives 0. Values beyond int saturate.
int word_value(const char* word);

// Runs the program on a fresh state; returns the exit status (0 completed,
// 1 stopped with a "Fehler: " message, 0 for a requested usage text).
int run_program(run_state& rs, int argc, char** argv);
