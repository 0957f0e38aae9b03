// Fuzzy hypervolume of an AGG partition: sum over the clusters of the
// square root of the product of their variances; smaller is better.
#pragma once

#include "base/run_state.h"

// Prints its intermediate values and returns FHV; changes nothing. An FHV
// that is not a number stops the run (the data need scaling).
double fuzzy_hypervolume(const run_state& rs);
