/*
 * Streams the data file in blocks to get the column means, deviations, correlations and, on
 * request, the BIC of a single Gaussian, without holding all records in memory. The order in run
 * matters: the means must be complete before the deviation products in cross_ are summed, and
 * those products feed both the correlations and the Gaussian's variances. The first pass also
 * reads the labels in step with the records, while two row_pickers copy out the scatter and
 * silhouette records.
 */
#include "report/data_stats.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "cluster/count.h"
#include "files/dataset_files.h"
#include "files/scratch_io.h"
#include "report/stream_blocks.h"
#include "report/validity.h"

namespace {

// Copies the records of `rows` (ascending record numbers) into `into`,
// [k * dim + d], as the records pass by in record order.
class row_picker {
public:
    // Sizes the target up front so that take can copy into fixed places. Both vectors are held by
    // reference and must outlive the picker.
    row_picker(const std::vector<std::int64_t>& rows, std::vector<double>& into, int dim)
        : rows_(rows), into_(into), dim_(dim)
    {
        into_.resize(rows.size() * static_cast<std::size_t>(dim));
    }

    // Record j with its values x; returns whether it is one of the rows.
    bool take(std::int64_t j, const double* x)
    {
        // Only the next wanted number is compared, so rows must rise strictly. With rows 2 and 5,
        // record 2 fills the first place and the cursor then waits for 5; a repeated number would
        // never match, and everything after it would stay zero.
        if (next_ >= rows_.size() || rows_[next_] != j)
            return false;
        std::copy(x, x + dim_, into_.begin() + static_cast<std::ptrdiff_t>(next_ * static_cast<std::size_t>(dim_)));
        ++next_;
        return true;
    }

private:
    const std::vector<std::int64_t>& rows_;
    std::vector<double>& into_;
    int dim_;
    std::size_t next_ = 0;
};

}  // namespace

void data_pass::run(long sample, bool one_gaussian)
{
    const int dim = rs.dim;
    const std::int64_t n = rs.n_data;
    // A negative sample counts as 0 and one above n as n. With 0 the loop below never runs, so
    // nothing is divided by it.
    const std::int64_t drawn = std::min<std::int64_t>(std::max<long>(sample, 0), n);
    // Spreads the drawn records evenly: n = 10 and drawn = 4 give records 0, 2, 5 and 7. As drawn
    // is at most n, the numbers rise strictly, as row_picker requires.
    for (std::int64_t j = 0; j < drawn; ++j)
        rd.sample_rows.push_back(j * n / drawn);
    rd.mean.assign(static_cast<std::size_t>(dim), 0.0);
    cross_.assign(static_cast<std::size_t>(dim) * static_cast<std::size_t>(dim), 0.0);
    row_picker samples(rd.sample_rows, rd.sample_x, dim), rated_rows(rated, rated_x, dim);
    labels.rewind();
    each_record([&](std::int64_t j, const double* x) {
        for (int d = 0; d < dim; ++d)
            rd.mean[static_cast<std::size_t>(d)] += x[d];
        std::string text;
        int code = -1;
        // A label is read for every record, drawn or not, to keep the label file in step with the
        // data.
        if (labels.present())
            labels.next(text, code);
        // take stands first in the condition because it also copies the values, which must happen
        // without labels too.
        if (samples.take(j, x) && labels.present())
            rd.sample_class.push_back(code);
        rated_rows.take(j, x);
    });
    for (auto& m : rd.mean)
        m /= static_cast<double>(n);
    each_record([&](std::int64_t, const double* x) {
        for (int a = 0; a < dim; ++a) {
            const double ta = x[a] - rd.mean[static_cast<std::size_t>(a)];
            // Only b >= a is summed, since the products are symmetric; deviations_and_correlations
            // mirrors the result.
            for (int b = a; b < dim; ++b)
                cross_[static_cast<std::size_t>(a * dim + b)] +=
                    ta * (x[b] - rd.mean[static_cast<std::size_t>(b)]);
        }
    });
    deviations_and_correlations();
    if (one_gaussian)
        rd.bic_one = one_gaussian_bic();
}

template <class F>
void data_pass::each_record(F&& take)
{
    const int dim = rs.dim;
    std::vector<double> rows(static_cast<std::size_t>(BLOCK_ROWS) * static_cast<std::size_t>(dim));
    // Each call opens the file anew, so every pass starts at record 0 whatever the previous one
    // read.
    binary_file zx(DATA_FILE, "rb");
    for (std::int64_t first = 0; first < rs.n_data; first += BLOCK_ROWS) {
        const int count = static_cast<int>(std::min<std::int64_t>(BLOCK_ROWS, rs.n_data - first));
        read_rows(zx.get(), DATA_FILE, rows.data(), first, count, dim);
        for (int r = 0; r < count; ++r)
            take(first + r, rows.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(dim));
    }
}

void data_pass::deviations_and_correlations()
{
    const int dim = rs.dim;
    const std::int64_t n = rs.n_data;
    rd.sd.assign(static_cast<std::size_t>(dim), 0.0);
    // The sample deviation divides by n - 1; a single record uses 1 instead to avoid dividing by
    // zero.
    const double denom = n > 1 ? static_cast<double>(n - 1) : 1.0;
    for (int d = 0; d < dim; ++d) {
        const double s = std::sqrt(cross_[static_cast<std::size_t>(d * dim + d)] / denom);
        // A constant column has nothing to scale; it adds nothing to the axes.
        rd.sd[static_cast<std::size_t>(d)] = s > 0.0 ? s : 1.0;
    }
    rd.corr.assign(cross_.size(), 0.0);
    for (int a = 0; a < dim; ++a)
        for (int b = a; b < dim; ++b) {
            // For a column whose deviation was replaced by 1 the products are zero, so its
            // correlations come out as 0, the diagonal included, and not as NaN.
            const double c = cross_[static_cast<std::size_t>(a * dim + b)] / denom /
                             (rd.sd[static_cast<std::size_t>(a)] * rd.sd[static_cast<std::size_t>(b)]);
            rd.corr[static_cast<std::size_t>(a * dim + b)] = c;
            rd.corr[static_cast<std::size_t>(b * dim + a)] = c;
        }
}

double data_pass::one_gaussian_bic()
{
    const int dim = rs.dim;
    std::vector<double> var(static_cast<std::size_t>(dim));
    // rd.sd cannot serve here: it divides by n - 1 and puts 1 in place of 0.
    for (int d = 0; d < dim; ++d)
        var[static_cast<std::size_t>(d)] =
            cross_[static_cast<std::size_t>(d * dim + d)] / static_cast<double>(rs.n_data);
    const auto one = std::make_unique<one_cluster>(rd.mean.data(), var.data(), dim);
    const double whole = 1.0;
    const mixture_model mm(one->model(), &whole);
    mixture_sums sums;
    each_record([&](std::int64_t, const double* x) { sums.add(mm, x); });
    return finish_mixture(mm, sums).bic;
}
