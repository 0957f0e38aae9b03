// One count's replay, as the replay on one rank and the report's other
// ranks both run it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/run_state.h"
#include "cluster/count.h"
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

// One cluster count: its step, then its analysis (the .mem file read from
// `dats`); the clock covers both.
count_report replay_count(run_state& rs, count_steps& steps, const report_data& rd,
                          const std::string& dats, const replay_inputs& in, output_dir& out, int c);

// A finished count joins the report, in count order: its progress line and
// the warnings of its sizes (empty clusters and those of one record).
void add_count(report_data& rd, count_report cr);

// The files of count c of data set `name`.
std::string csv_name(const std::string& name, int c);
std::string classes_name(const std::string& name, int c);
std::string mem_name(const std::string& name, int c);
