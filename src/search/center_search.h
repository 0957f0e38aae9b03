// Density search for starting centres: for every cluster count, c stages
// each pick the record with the densest neighbourhood and remove that
// centre's neighbourhood from the working set.
//
// A stage reads its working set from "data.zx", "out1.zx" or "out2.zx",
// writes one score record per candidate to "sum5.zw" and the records it did
// not remove, in source order, to the other working-set file. The working
// set of a stage is held in memory (at most MAX_SEARCH x MAX_DIM doubles)
// and the candidates are scored in parallel (the sums in smallest_sums.h);
// every file byte and every printed digit is the same as for one candidate
// after another. The first stage of every cluster count scores the same
// set with another k: the first count's first stage scores it for all
// counts at once, from one set of distances, and each count's first stage
// then writes its own scores, reads and writes its files as before.
//
// A data set of more than MAX_SEARCH records is searched through its evenly
// spread sample, the rows floor(j * n_data / MAX_SEARCH) for j = 0 ..
// MAX_SEARCH - 1 (the product in 64 bits): every stage, file and centre is
// that of a search over a "data.zx" holding only those rows.
#pragma once

#include "base/run_state.h"

constexpr int NEIGHBOUR_PCT = 85;  // neighbourhood: this share of an even split n_data / c

// Squared Euclidean distance of two rows of rs.dim values, summed in order.
double sq_distance(const run_state& rs, const double* a, const double* b);

// Neighbourhood size of one cluster count: ((h / c) * pct) / 100, each step
// a truncating int division on purpose (99 records, c = 2: 41, not 42).
int neighbourhood_size(int h, int c, int neighbour_pct);

// Fills models from slot 0 with the centres of c_min .. c_max and prints
// them; once the last count is searched, stores the whole set in the
// parameter file (store_models); the pause behind the search is the
// driver's. A count whose centres are not all different is named in a
// warning. A sampled search first prints a line naming the sample. Uses
// rs.n_threads workers (1 when not above 0).
void search_centers(run_state& rs, int n_data, int c_min, int c_max, int neighbour_pct);

// search_centers holding at most `set_limit` records (1 to MAX_SEARCH; a run
// uses MAX_SEARCH): a larger data set is searched through its evenly spread
// sample of set_limit rows.
void search_centers_within(run_state& rs, int n_data, int c_min, int c_max, int neighbour_pct,
                           int set_limit);

// A share of a search whose other counts are searched elsewhere.
struct search_share {
    int c_run_min;  // the whole search's first count: its models start at slot 0, and
                    // its trace opens the search (the sample line, "try my best...")
    bool store;     // whether the searched set goes to the parameter file at its end
};

// search_centers for the counts c_from .. c_to only: their models land in
// the slots a search from share.c_run_min gives them, and every printed
// digit and scratch file byte of each count is that search's own.
void search_counts(run_state& rs, int n_data, int c_from, int c_to, int neighbour_pct,
                   search_share share);
