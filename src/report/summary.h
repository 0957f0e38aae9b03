// What the report concludes from the indices of all counts, and the two
// plain outputs that say it: summary.csv and the text on standard output.
// The conclusion is the one of report/recommend.h: which index marks which
// count as its best (eligible counts only; none for a degenerate index,
// with its note) and the one recommended count with its runner-up.
#pragma once

#include <string>
#include <vector>

#include "report/recommend.h"
#include "report/replay.h"

class output_dir;

struct report_choice {
    std::vector<int> n_clusts;            // the counts, in rd.counts order
    std::vector<index_verdict> verdicts;  // one per CHOICE_TABLE entry
    std::vector<std::string> notes;       // why a degenerate index marks nothing
    recommendation rec;
    std::string line;                     // "Empfehlung: ..."
    // Without a recommended count: why each count is ruled out, and what to try.
    std::vector<std::string> ruled_out;
    std::string next_step;

    // Position in rd.counts of the count index CHOICE_TABLE[x] marks, or -1.
    int best(int x) const { return verdicts[static_cast<std::size_t>(x)].best; }
    // The indices that mark the count at position k, e.g. "PC;XB".
    std::string best_for(int k) const;
};

report_choice choose_count(const report_data& rd);

// Whether CHOICE_TABLE[x] has a value at some count (FHV without AGG and
// ARI without labels have none): only those are shown.
bool index_applies(const report_data& rd, int x);

// A warning for every count that may not be recommended, naming why.
void note_ineligible_counts(report_data& rd);

// One row per count, every column of one type (README: "summary.csv").
void write_summary_csv(const report_data& rd, const report_choice& choice, output_dir& out);

std::string summary_text(const report_data& rd, const report_choice& choice);

// The .mem comparison of a count in words.
std::string mem_text(const count_report& cr);
