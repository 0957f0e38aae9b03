// Density search for starting centres: for every cluster count, c stages
// each pick the record with the densest neighbourhood and remove that
// centre's neighbourhood from the working set.
#pragma once

#include "run/run_state.h"

constexpr int NEIGHBOUR_PCT = 85;  // neighbourhood: this share of an even split n_data / c

// Squared Euclidean distance of two rows of rs.dim values, summed in order.
double sq_distance(const run_state& rs, const double* a, const double* b);

// Fills models from slot 0 with the centres of c_min .. c_max, prints them,
// appends each to the parameter file and ends with a pause.
void search_centers(run_state& rs, int n_data, int c_min, int c_max, int neighbour_pct);
