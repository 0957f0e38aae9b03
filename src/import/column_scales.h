// The centre and scale of every used column, as --scale asks: none, z-scores
// (a further pass for the deviations), onto 0 to 1 (from the extremes the
// pass that took the records found), or robust (a further pass that spools
// the values for their medians).
#pragma once

#include <vector>

#include "import/csv_input.h"
#include "import/import_plan.h"
#include "import/record_passes.h"

// One per used column, in the order of NAME.ind; `taken` is the pass that
// took the records, `kept` their number. A column that cannot be scaled
// (constant, values too large, a MAD of 0, too few records) stops with a
// run_error.
std::vector<column_scale> scale_columns(const plan& p, const std::vector<int>& used,
                                        const kept_records& taken, long long kept,
                                        const kept_pass& pass, csv_input& in);
