// The report's replay: the data set is read with the program's own readers
// and every cluster count is run with the program's own engine, silently,
// in a private scratch tree, unless the run left the count's exact state
// (files/count_state.h) for this data set, method and start; then one
// streamed pass per count recomputes the normalised memberships of the last
// pass (after a replay checked bit for bit against the weights the engine
// wrote), writes them and gathers the indices, the fuzzy silhouette and,
// with variances, the Gaussian mixture's BIC. Either way every file gets
// the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report/indices.h"
#include "report/recommend.h"
#include "report/side_files.h"

class idle_ranks;
class output_dir;
class scratch_tree;
class spread_link;

struct report_options {
    std::string name;
    int method = 0;
    bool search = false;        // --start search: fresh centres in a private parameter file
    bool gzip = false;          // --gzip: the memberships as NAMEc<c>.csv.gz
    std::string dats = "../dats";
    std::string out;            // empty: <dats>/<name>-report
    long sample = 5000;         // records drawn per scatter
};

// other_data_set: the .mem file holds another number of records.
enum class mem_check { equal, differ, missing, other_data_set };

struct count_report {
    int n_clust = 0;
    int passes_fcm = 0, passes_agg = 0;
    double seconds = 0.0;
    count_indices ind;                // with fs, log_lik and bic
    count_flags flags;                // whether it may be recommended
    mem_check mem = mem_check::missing;
    std::int64_t mem_first_diff = 0;  // first differing record (from 1)
    std::int64_t mem_records = 0;     // records the .mem file holds
    std::vector<double> centers;      // final centres, [i * dim + d]
    std::vector<double> var;          // AGG variances of the last pass, [i * dim + d]
    std::vector<double> pass_centers; // centres the last pass weighed from, [i * dim + d]
    std::vector<double> log_det;      // AGG log-determinants of the last pass, [i]
    std::vector<double> prior;        // AGG priors of the last pass, [i]
    std::vector<int> sample_hard;     // per sampled record: its cluster
    std::vector<double> sample_top;   // per sampled record: its largest membership
    std::vector<std::int64_t> classes;  // records per cluster and class, [i * n_classes + k]
};

struct report_data {
    std::string name;
    int method = 0;
    bool search = false;
    bool gzip = false;                      // the memberships files are gzip-compressed
    int n_data = 0, dim = 0, c_min = 0, c_max = 0;
    bool labels = false;
    bool ids = false;                       // the memberships carry NAME.ids
    std::vector<std::string> classes;       // the distinct labels, when comparable
    std::vector<std::string> columns;
    column_scaling scaling;                 // from NAME.columns, when the import scaled
    std::string digest;                     // of NAME.columns and NAME.ind (files/model_file.h)
    std::vector<std::int64_t> sample_rows;  // records drawn, ascending
    std::vector<double> sample_x;           // their values, [k * dim + d]
    std::vector<int> sample_class;          // their label codes (-1: none), with classes only
    std::vector<double> mean, sd;           // per dimension, for the standardised data
    std::vector<double> corr;               // correlation matrix, [a * dim + b]
    double bic_one = NO_VALUE;              // BIC of one Gaussian for all records (with variances)
    std::vector<count_report> counts;
    std::vector<std::string> notes;         // warnings for the summary
};

// Runs the whole replay, the engine inside `tree` (entered once the data
// set's files are read); writes NAMEc<c>.csv or NAMEc<c>.csv.gz (memberships),
// NAMEc<c>-model.csv (files/model_file.h; centres and AGG variances also in
// the source's units when the import scaled) and, with labels,
// NAMEc<c>-classes.csv into `out` (uncommitted). Under mpirun with several
// ranks and counts the counts go to the other ranks too (serve_report),
// every file still written here; otherwise `others` lets them go.
report_data run_replay(const report_options& opt, output_dir& out, scratch_tree& tree,
                       idle_ranks& others);

// A rank other than 0: replays the counts rank 0 hands it; the exit status.
int serve_report(const spread_link& link);
