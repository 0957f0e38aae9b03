// The principal axes of the used, scaled columns (--components): their
// covariance from one more pass (a dim x dim sum, whatever the number of
// records), its eigenvectors by Eigen, sorted by variance, each signed so
// that its largest loading is positive (the bytes repeat run after run),
// and how many of them are kept.
#pragma once

#include <vector>

#include "files/column_rotation.h"
#include "import/csv_input.h"
#include "import/import_plan.h"
#include "import/record_passes.h"

// A K of --components above the `dim` used columns stops with a run_error
// naming the option; known before any pass for the values.
void check_component_count(const import_options& o, std::size_t dim);

// The axes of the covariance `cov` (dim x dim, [a * dim + b]) of records
// whose scaled columns have the means `center`, as many as `o` asks:
// its K, or the fewest that keep its share.
column_rotation rotation_of(const std::vector<double>& cov, const std::vector<double>& center,
                            const import_options& o);

// One pass over the kept records for their covariance, then rotation_of.
// Fewer than two records stop with a run_error.
column_rotation principal_components(const plan& p, const kept_records& taken, long long kept,
                                     const std::vector<column_scale>& scales,
                                     const kept_pass& pass, csv_input& in);
