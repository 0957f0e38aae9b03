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

#include <vector>

#include "base/run_state.h"
#include "base/trace.h"

constexpr int NEIGHBOUR_PCT = 85;  // neighbourhood: this share of an even split n_data / c

// Squared Euclidean distance of two rows of `dim` values, summed in order.
double sq_distance(int dim, const double* a, const double* b);

// Neighbourhood size of one cluster count: ((h / c) * pct) / 100, each step
// a truncating int division on purpose (99 records, c = 2: 41, not 42).
int neighbourhood_size(int h, int c, int neighbour_pct);

// What to search: the counts c_from .. c_to of a search whose first count
// is c_first. Their models land in the slots that search gives them, and
// every traced digit and scratch file byte of each count is that search's
// own, so the counts of one search can be searched apart (on other ranks).
struct search_request {
    int n_data = 0;    // records in "data.zx"
    int dim = 0;       // values per record
    int c_first = 0;   // the whole search's first count: its models start at slot 0, and its
                       // trace opens the search (the sample line, "try my best...")
    int c_from = 0;    // the counts searched here
    int c_to = 0;
    int neighbour_pct = NEIGHBOUR_PCT;
    int set_limit = MAX_SEARCH;  // records held (1 to MAX_SEARCH); a larger data set is
                                 // searched through its evenly spread sample of that many rows
    int n_threads = 1;           // workers (1 when not above 0)
};

// The search of every count of a run, c_min .. c_max.
search_request whole_search(const run_state& rs);

// The search of count c alone, as the whole search of the run finds it.
search_request count_search(const run_state& rs, int c);

// The centres a search found: for each count its c models, one row of dim
// values each, in slot order from slot `first` of the run's model table.
struct found_models {
    int first = 0;
    int dim = 0;
    std::vector<double> rows;  // value d of row r at [r * dim + d]

    int count() const { return dim > 0 ? static_cast<int>(rows.size()) / dim : 0; }
    // Into models[d][first + r].
    void copy_into(run_state& rs) const;
};

// Searches the counts of `r`, tracing each centre found into `out`; a
// sampled search whose first count is c_first first traces a line naming
// the sample. A count whose centres are not all different is named in a
// warning. Storing the models is the caller's (store_models), as is the
// pause behind the search.
found_models search_centres(const search_request& r, const trace& out);
