// The analysis of one cluster count after the engine ran it: the
// memberships of every record recomputed from the kernel of the last pass
// in chunks on the workers, checked against the stored weights and the
// .mem file, summed into the indices, and written with the count's other
// files (report/count_outputs.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/run_state.h"
#include "report/replay.h"
#include "report/side_files.h"

class output_dir;

// The side files and the silhouette's records, the same for every count.
struct replay_inputs {
    label_file& labels;
    line_file& ids;
    const std::vector<std::int64_t>& rated;  // silhouette_rows()
    const std::vector<double>& rated_x;      // their values
};

// One cluster count after its step (or restored from its state file): the
// memberships file, the checks against "data.zw" and the .mem file, the indices (with the step's `fhv`),
// the fuzzy silhouette and the mixture's BIC, whether the count may be
// recommended, and the model and classes files. `stored_weights`: the
// count's passes ran here and left "data.zw" to check against; otherwise
// its state came from the run's state file (files/count_state.h).
void analyse_count(run_state& rs, const report_data& rd, const std::string& dats_dir,
                   const replay_inputs& in, output_dir& out, count_report& cr, double fhv,
                   bool stored_weights = true);
