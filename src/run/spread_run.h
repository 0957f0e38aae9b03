// The cluster counts of one command-line run over several ranks (mpirun),
// printing and writing every byte that one process does.
//
// Rank 0 runs the largest count itself, in the working directory, so that
// the scratch files left there are those of the last count, as in one
// process; every other count runs in a private directory of its rank. Each
// count's console trace, final centres and the cluster of every record
// come back to rank 0, which prints the traces, FHV lines and pauses and
// writes the result files in count order, and appends the searched models
// to the parameter file once all are there. A count that fails on another
// rank stops the run at that count with its message, prefixed by the rank
// and the count.
#pragma once

#include <string>

#include "base/run_state.h"
#include "cluster/count.h"
#include "spread/records.h"

class spread_link;

// Loads count c, traces its centres, runs it and traces the FHV line, all
// into the steps' trace: what one count shows before its pause.
count_outcome show_count(run_state& rs, count_steps& steps, int c);

// Rank 0, after the conversion: the search (unless the models are read)
// and the counts c_min .. c_max (at least two) over the ranks; `wait_key`
// is the driver's pause.
void spread_counts(run_state& rs, int method, const spread_link& link, void (*wait_key)());

// What every other rank gets at the start: the run's set-up and which way
// it serves.
std::string rank_payload(const run_state& rs, int method, spread_kind kind);

// Every other rank: serves rank 0 until the run ends; the exit status.
int serve_program(const spread_link& link);
