// One count's replay, as the replay on one rank and the report's other
// ranks both run it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/run_state.h"
#include "cluster/count.h"
#include "report/count_analysis.h"
#include "report/replay.h"
#include "report/side_files.h"

class output_dir;

// One cluster count: its step, then its analysis (the .mem file read from
// `dats`); the clock covers both.
count_report replay_count(run_state& rs, count_steps& steps, const report_data& rd,
                          const std::string& dats, const replay_inputs& in, output_dir& out, int c);

// A finished count joins the report, in count order: its progress line and
// the warnings of its sizes (empty clusters and those of one record).
void add_count(report_data& rd, count_report cr);

