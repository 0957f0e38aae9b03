// The model of one cluster count, as fuzzclust-report writes it beside its
// memberships and fuzzclust-assign reads it back: "NAMEc<c>-model.csv" in
// the report's folder (<dats>/NAME-report/ unless --out moved it; the name
// from files/count_files.h).
//
// CSV, comma-separated, every real as "%.17g" (it reads back as the same
// double), lines ending in "\n":
//   cluster,kind,<column 1>,...,<column dim>   names as the report shows them
//   i,centre,<dim values>        per cluster i (from 1): its final centre,
//   i,variance,<dim values>      and for AGG its variances of the last pass
//   i,centre_original,<dim>      when the import scaled the columns: the
//   i,variance_original,<dim>    same in the source's units (centre * scale
//                                + center, variance * scale^2), to be read
//                                by people; assign passes over them.
//                                For a data set of principal components
//                                the header names the source's columns
//                                after the dim components, every row has
//                                2 + dim + <sources> fields, and these two
//                                rows fill only the source's: the centre
//                                rotated back (center + axes^T * centre,
//                                then unscaled) and, as the variances of
//                                the components alone give no covariance,
//                                the diagonal of axes^T diag(variance)
//                                axes, times scale^2 (the spread the kept
//                                components give each column)
//   ,method,<m>,,...             the method fitted (0 FCM, 1 AGG, 2 FCM & AGG)
//   ,records,<n>,,...            the data set it was fitted on: its record
//   ,digest,crc32:<c>:<d>,,...   count, and the CRC-32 of NAME.columns (<c>)
//                                and of NAME.ind (<d>), 8 lower-case hex
//                                digits each (an absent NAME.columns counts
//                                as empty); assign refuses the model for a
//                                data set that differs
//   i,pass_centre,<dim values>   per cluster: the centre the last pass
//                                weighed from, before its update
//   i,log_det,<v>,,...           AGG, per cluster: the centred log-determinant
//   i,prior,<v>,,...             and the prior of the last pass
// The centre and variance rows come first, cluster by cluster, as they
// always did; the rows after them carry the kernel of the last pass, from
// which the report's memberships are computed: with them the memberships
// of any record follow bit for bit. A row of one value has it in the first
// value column and leaves the others empty, so every row has 2 + dim fields.
#pragma once

#include <string>
#include <vector>

namespace model_kind {
constexpr const char* CENTRE = "centre";
constexpr const char* VARIANCE = "variance";
constexpr const char* CENTRE_ORIGINAL = "centre_original";
constexpr const char* VARIANCE_ORIGINAL = "variance_original";
constexpr const char* METHOD = "method";
constexpr const char* RECORDS = "records";
constexpr const char* DIGEST = "digest";
constexpr const char* PASS_CENTRE = "pass_centre";
constexpr const char* LOG_DET = "log_det";
constexpr const char* PRIOR = "prior";
}  // namespace model_kind

struct fitted_model {
    int method = 0;                     // method_id
    int n_clust = 0;
    int dim = 0;
    std::vector<std::string> columns;   // dim names
    std::vector<double> centers;        // final centres, [i * dim + d]
    std::vector<double> var;            // AGG variances of the last pass, [i * dim + d]; FCM: empty
    std::vector<double> original_centers;  // centers in the source's units, or empty
    std::vector<double> original_var;      // var in the source's units, or empty
    // With a rotation: the source's columns, which the two above are over
    // ([i * sources + d]); empty otherwise.
    std::vector<std::string> source_columns;
    std::vector<double> pass_centers;   // centres of the last pass, [i * dim + d]
    std::vector<double> log_det;        // AGG, [i]; empty for FCM
    std::vector<double> prior;          // AGG, [i]; empty for FCM
    long long records = 0;              // of the data set fitted on
    std::string digest;                 // of its files, as dataset_digest gives it
};

// "<dats>/<name>-report", the report's folder by default.
std::string default_report_dir(const std::string& dats, const std::string& name);

// "crc32:<c>:<d>" of the data set whose files are `base` + ".columns" and
// `base` + ".ind" ("../dats/iris"), each read in pieces; a file that
// cannot be read stops the run with a run_error. `workers` threads read a
// large ".ind" in parts; the value is the same for any number.
std::string dataset_digest(const std::string& base, int workers = 1);

// The whole file for `m`.
std::string model_file_text(const fitted_model& m);
