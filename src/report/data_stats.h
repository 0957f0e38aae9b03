// The statistics of the whole data set the report needs before any count
// runs: the means, standard deviations and correlations of the columns,
// the records drawn for the scatters and those the silhouette rates, and
// for the methods with variances the BIC of one Gaussian for all records.
#pragma once

#include <cstdint>
#include <vector>

#include "base/run_state.h"
#include "report/replay.h"
#include "report/side_files.h"

// What the data set gives before any count runs, in streamed passes over
// the records: the means (pass 1), then the cross products of the
// deviations (pass 2, so the products stay small), and for the methods
// with variances the log-likelihood of one Gaussian for all records
// (pass 3). The first pass also takes the records drawn for the scatters
// (with their label codes) and those the silhouette rates.
class data_pass {
public:
    // rated: silhouette_rows(); rated_x takes their values.
    data_pass(run_state& rs_, report_data& rd_, label_file& labels_,
              const std::vector<std::int64_t>& rated_, std::vector<double>& rated_x_)
        : rs(rs_), rd(rd_), labels(labels_), rated(rated_), rated_x(rated_x_)
    {
    }

    // Fills rd's sample_rows, sample_x, sample_class, mean, sd, corr and,
    // with `one_gaussian`, bic_one.
    void run(long sample, bool one_gaussian);

private:
    // take(j, x) for every record j with its values x, in record order.
    template <class F>
    void each_record(F&& take);
    void deviations_and_correlations();
    // The mean and the variances over n: the maximum-likelihood Gaussian.
    double one_gaussian_bic();

    run_state& rs;
    report_data& rd;
    label_file& labels;
    const std::vector<std::int64_t>& rated;
    std::vector<double>& rated_x;
    std::vector<double> cross_;  // sums of products of deviations, [a * dim + b], a <= b
};
