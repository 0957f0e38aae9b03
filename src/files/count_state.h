// The exact final state of one cluster count, as the run leaves it:
// "NAMEc<c>.state" beside the count's .mem and .zen files (the name from
// files/count_files.h). With it fuzzclust-report computes the count's
// memberships and indices in one pass over the records instead of running
// the count's passes again; every value is kept bit for bit.
//
// Text, one line per entry, fields split by one blank, lines ending in
// "\n"; every real as "%a" (a hexadecimal float, which reads back as the
// same double):
//   fuzzclust-state 1            the format and its version
//   method <m>                   0 FCM, 1 AGG, 2 FCM & AGG
//   count <c>
//   dim <d>
//   records <n>                  the data set's record count
//   digest crc32:<c>:<d>         of NAME.columns and NAME.ind (files/model_file.h)
//   start searched|stored        how the run got its starting centres
//   passes <fcm> <agg>           the passes each method made
//   fhv <v>|none                 the hypervolume (methods with AGG)
//   start_centre <i> <d values>  per cluster i (from 1): where the passes began,
//   centre <i> <d values>        the final centre,
//   pass_centre <i> <d values>   the centre the last pass weighed from;
//   variance <i> <d values>      with AGG also its variances of the last pass
//   log_det <c values>           with AGG: the last pass's log-determinants,
//   prior <c values>             priors
//   weight <c values>            and weight sums
//   end
// A file that does not read so whole is not taken.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/run_state.h"

struct count_state {
    int method = 0;
    int n_clust = 0;
    int dim = 0;
    long long records = 0;
    std::string digest;
    bool searched = false;              // the starting centres were searched, not read
    int fcm_passes = 0, agg_passes = 0;
    std::optional<double> fhv;
    std::vector<double> start;          // starting centres, [i * dim + d]
    std::vector<double> centers;        // final centres, [i * dim + d]
    std::vector<double> pass_centers;   // centres the last pass weighed from, [i * dim + d]
    std::vector<double> var;            // AGG variances, [i * dim + d]; empty without AGG
    std::vector<double> log_det, prior, n_i;  // AGG, [i]; empty without AGG
};

// The state of count rs.n_clust after its passes, started from the models
// behind those of counts c_min .. n_clust - 1; `agg`: the method ran AGG.
count_state state_of_count(const run_state& rs, int method, bool agg, int fcm_passes,
                           int agg_passes, std::optional<double> fhv, const std::string& digest);

// Whether the count's starting centres in `rs` are bit for bit those `st` began from.
bool same_start(const count_state& st, const run_state& rs);

// Puts the partition of `st` into `rs` as the passes left it: the count,
// the centres, the last pass's centres and, with AGG, its variances,
// log-determinants, priors and weight sums.
void restore_partition(const count_state& st, run_state& rs);

// The whole file for `st`; nothing when a value would not read back as
// the same bits (a NaN may lose its payload).
std::optional<std::string> count_state_text(const count_state& st);

// The state a file's text holds; nothing when it is not whole and of this
// format and version.
std::optional<count_state> parse_count_state(const std::string& text);

// Writes the state to `path` under a temporary name and renames it into
// place. Where the state cannot be kept exactly or the file not be written
// (a full disk), removes an older file there instead, so that none stands
// for this run, and returns false: the state only spares the report its
// replay, so the run goes on as it always did.
bool write_count_state(const std::string& path, const count_state& st);

// Removes an older state file at `path` (none there is no failure), for a
// count whose state is not kept.
void remove_count_state(const std::string& path);

// The state in the file at `path`; nothing when it is absent, not a
// regular file, too large for a state, or not whole.
std::optional<count_state> read_count_state(const std::string& path);
