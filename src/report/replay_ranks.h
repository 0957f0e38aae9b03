// The report's counts over the ranks of an MPI launch.
#pragma once

#include <string>

#include "report/replay_count.h"

class output_dir;
class spread_link;

// Rank 0: the counts c_min .. c_max over the ranks, this rank running the
// largest one and any left; every count's files are written into `out`
// here and its report is added to `rd` in count order. `dats`: the data
// folder's absolute path.
void spread_replay(run_state& rs, report_data& rd, const std::string& dats,
                   const replay_inputs& in, count_steps& steps, const spread_link& link,
                   output_dir& out);
