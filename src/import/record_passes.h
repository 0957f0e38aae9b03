// The importer's passes over the CSV file, one record in memory at a time.
//
// The first (survey_records) checks that every record has the fields of the
// first, counts every column's cells and, on the guess that the columns
// whose first cells are numbers (or those of --columns) are the ones used,
// already takes the records: their statistics and, given the files, their
// lines. When the guess holds to the end no further pass is needed for
// that. A later pass (kept_pass) reads only the records that go into the
// data set and stops when the file no longer reads as the first pass saw
// it; take_records and write_scaled are the two the import makes of it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/column_rotation.h"
#include "files/temp_files.h"
#include "import/column_choice.h"
#include "import/csv_input.h"
#include "import/csv_values.h"
#include "import/id_check.h"
#include "import/import_files.h"
#include "import/import_plan.h"

// Dropped records named in the summary by their lines.
constexpr std::size_t DROPPED_LINES_SHOWN = 10;

// The records left out for a missing value.
struct dropped_records {
    long long count = 0;
    std::vector<long long> lines;  // the lines of the first DROPPED_LINES_SHOWN

    void note(long long line);
};

// A used column's source values over the kept records.
struct value_stats {
    double min = 0.0, max = 0.0, sum = 0.0;
};

// What a pass that takes the kept records found.
struct kept_records {
    dropped_records dropped;
    std::vector<value_stats> stats;  // per used column, in the order of NAME.ind
    rounding rounded;                // of the values written as read; none when scaled
};

// NAME.ind, NAME.labels (with a label) and NAME.ids under their temporary
// names; open() starts them afresh.
struct data_files {
    const outputs& out;
    bool with_labels = false;
    std::optional<temp_file> ind, labels, ids;
    std::string dir;                   // the data directory
    bool ids_from_column = false;      // R's row names or --id, not line numbers
    std::optional<id_check> ids_seen;  // those ids, for repeats and empty ones

    void open();
    // The files in the order they are renamed.
    std::vector<temp_file*> written();
};

// How a used column's values are written: (source - center) / scale.
struct column_scale {
    double center = 0.0, scale = 1.0;
    double mad = 0.0;  // --scale robust: median of |value - median|
};

struct survey {
    std::vector<cell_counts> counts;  // per column
    long long records = 0;            // data records in the file
    bool compressed = false;          // it was gzip
    // The columns the first pass took the records for, and what it took;
    // no value when the guess failed on the way.
    std::vector<int> guessed;
    std::optional<kept_records> taken;
};

// The first pass; with `files`, it writes the guessed columns' records as
// read. Stops with a run_error for a record of other fields, a label or id
// with a line end, no records or more than a data set holds.
survey survey_records(const plan& p, const column_roles& roles, csv_input& in, data_files* files);

// A later pass over the records that go into the data set, as the first
// pass counted them.
class kept_pass {
public:
    // `take` gets the used columns' cells (in the order of NAME.ind), the
    // label field and the id.
    using take_fn = std::function<void(const std::vector<cell_value>& cells,
                                       std::string_view label, std::string_view id)>;

    kept_pass(const plan& p, const column_roles& roles, const std::vector<int>& used,
              long long records)
        : p_(p), roles_(roles), used_(used), records_(records)
    {
    }

    std::size_t dim() const { return used_.size(); }

    // The records left out for a missing value.
    dropped_records run(csv_input& in, const take_fn& take) const;

private:
    const plan& p_;
    const column_roles& roles_;
    const std::vector<int>& used_;
    long long records_;
};

// The statistics of the used columns; with `files`, the records as read
// written there too.
kept_records take_records(const kept_pass& pass, csv_input& in, data_files* files);

// The records with every value scaled (`scaled`) and, given a rotation
// that is present, projected onto its axes, written to `files`.
void write_scaled(const kept_pass& pass, csv_input& in, bool scaled,
                  const std::vector<column_scale>& scales, const column_rotation& rotation,
                  data_files& files);
