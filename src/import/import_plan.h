// What fuzzclust-import found in the CSV file and decided about it, shared
// by the passes (importer.cpp) and the summary (import_summary.cpp).
#pragma once

#include <string>
#include <vector>

#include "import/csv_values.h"
#include "import/dialect.h"
#include "import/import_options.h"

struct column {
    std::string name;  // header text, or "Spalte <number>"
    int number = 0;    // from 1
    long long numbers = 0, missing = 0, texts = 0;
    long long text_line = 0, missing_line = 0;  // first of each, 0 for none
    std::string text_value, missing_value;
    const char* reason = nullptr;  // why it is left out (the NAME.columns word)
    // Used columns: statistics of the source values of the kept records.
    double min = 0.0, max = 0.0, sum = 0.0, sq_dev = 0.0;
    double sq_rel = 0.0;  // sq_dev in units of (max - min), for values near the smallest doubles
    double mad = 0.0;     // --scale robust: median of |value - median|
    double center = 0.0, scale = 1.0;  // written = (source - center) / scale
};

// Dropped records named in the summary by their lines.
constexpr std::size_t DROPPED_LINES_SHOWN = 10;

struct plan {
    explicit plan(const import_options& opts) : options(opts) {}
    const import_options& options;  // the command line
    std::string source;            // the CSV file in messages ("Standardeingabe" for -)
    bool compressed = false;       // it was gzip
    char delimiter = ',';
    bool decimal_comma = false;
    bool header = false;
    std::size_t fields = 0;        // of every record
    std::size_t header_fields = 0; // of the header line
    std::vector<column> cols;
    int label = -1;                // column of --label, or -1
    int id = -1;                   // column of the ids (--id or R's row names), or -1: line numbers
    int row_names = -1;            // R's row names, left out when the ids come from elsewhere
    std::vector<int> listed;       // columns of --columns, in the order given
    std::vector<bool> skipped;     // columns of --skip
    std::vector<int> used;         // column indices in the order of NAME.ind
    long long records = 0;         // data records in the file
    long long dropped = 0;         // of them, left out for a missing value
    std::vector<long long> dropped_lines;  // the lines of the first DROPPED_LINES_SHOWN
    rounding rounded;

    long long kept() const { return records - dropped; }
    double mean(const column& c) const { return c.sum / static_cast<double>(kept()); }
    // Neither a value column nor one to survey: the label, the ids, unused row names.
    bool aside(int j) const { return j == label || j == id || j == row_names; }
};

class csv_input;

// The dialect of `in` (delimiter, decimal sign, header line) as the options
// give it or as guessed from the first records, and its columns with their
// names, into p.
void read_dialect(plan& p, csv_input& in);
