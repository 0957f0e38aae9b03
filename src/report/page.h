// The report's outputs besides the memberships: summary.csv, the plain-text
// table on standard output and the self-contained page index.html with its
// plots (SVG drawn by PLplot, inlined).
#pragma once

#include <string>
#include <vector>

#include "report/replay.h"

class output_dir;

// Whether two final centres of a count coincide (judge_count).
bool centres_coincide(const report_data& rd, const count_report& cr);

// A note for every count with coinciding centres.
void note_coinciding_centres(report_data& rd);

// Best count per index (position in rd.counts, or -1); never a count with
// coinciding centres.
std::vector<int> best_positions(const report_data& rd);

void write_summary_csv(const report_data& rd, const std::vector<int>& best, output_dir& out);

void write_page(const report_data& rd, const std::vector<int>& best, output_dir& out);

std::string summary_text(const report_data& rd, const std::vector<int>& best);
