// Which column of the CSV file plays which part. Before any record is read,
// the options name the label, the ids, the columns listed and skipped
// (column_roles); once the first pass has counted every column's cells,
// the columns used for NAME.ind follow, and why each other one is left out
// (column_choice).
#pragma once

#include <string>
#include <vector>

#include "import/import_plan.h"

struct column_roles {
    int label = -1;               // column of --label, or -1
    int id = -1;                  // column of the ids (--id or R's row names), or -1: line numbers
    int row_names = -1;           // R's row names, left out when the ids come from elsewhere
    std::vector<int> listed;      // columns of --columns, in the order given
    std::vector<bool> skipped;    // columns of --skip

    // Neither a value column nor one to survey: the label, the ids, unused row names.
    bool aside(int j) const { return j == label || j == id || j == row_names; }
};

// The roles the options give; a name or number that is no column, or a
// column named for two parts, stops with a run_error.
column_roles resolve_columns(const plan& p);

// What the first pass found in one column's cells.
struct cell_counts {
    long long numbers = 0, missing = 0, texts = 0;
    long long text_line = 0, missing_line = 0;  // first of each, 0 for none
    std::string text_value, missing_value;
};

struct column_choice {
    std::vector<int> used;              // column indices in the order of NAME.ind
    std::vector<const char*> reasons;   // per column why it is left out (the NAME.columns word), nullptr when used
};

// The used columns: those of --columns, else every one with numbers and
// no text. Stops with a run_error for a listed column with text, when no
// column or more than the data file holds remain, and (unless records
// with missing values are dropped) at the first missing value.
column_choice choose_columns(const plan& p, const column_roles& roles,
                             const std::vector<cell_counts>& counts);
