// The run from start to end: the user's choices, the parameter file, the
// conversion, the centre search, and for every cluster count its starting
// centres, the chosen method, the hypervolume, the pause and the results.
#pragma once

#include "run/run_state.h"

enum method_id { METHOD_FCM = 0, METHOD_AGG = 1, METHOD_BOTH = 2 };

// Integer value of a command-line word that is a whole integer: blanks
// around it, an optional sign and digits, within int. Anything else
// (`agg`, `1.9`, `2abc`, an empty word, a value beyond int) is false.
bool word_value(const char* word, int& value);

// Runs the program on a fresh state; returns the exit status (0 completed,
// 1 stopped with a "Fehler: " message, 0 for a requested usage text).
int run_program(run_state& rs, int argc, char** argv);
