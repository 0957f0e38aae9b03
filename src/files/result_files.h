// The result files of one cluster count, beside the data set: "<name>c<n>.mem"
// (record number and its cluster of largest weight) and "<name>c<n>.zen"
// (the final centres). Each appears complete or not at all.
#pragma once

#include "base/run_state.h"

// Index of the cluster with the largest weight; strictly greater wins, from
// 0.0, so ties go to the lower cluster and a row with nothing above 0.0 to 0.
int best_cluster(const double* w, int n_clust);

void write_results(run_state& rs);

// Stops the run, naming `dir`, when no file can be created in the data
// directory: checked before the first count, so that a read-only directory
// is not found only when the first count's results are written.
void check_results_writable(const char* dir);
