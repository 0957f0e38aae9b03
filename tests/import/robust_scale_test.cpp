// The radix selection of the medians against a plain sort, on awkward
// columns: ties, negatives beside positives, zeros of both signs folded,
// values near the smallest doubles and near the largest, odd and even
// counts, a single row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

#include "files/spool_file.h"
#include "import/robust_scale.h"
#include "support/work_dir.h"

namespace {

// R's median of a column, by sorting it.
double sorted_median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : mean_of_two(v[n / 2 - 1], v[n / 2]);
}

TEST(RobustScale, SelectionEqualsASortBitForBit)
{
    work_dir wd;
    std::mt19937_64 gen(5);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (long long rows : {1LL, 2LL, 7LL, 1000LL, 4097LL}) {
        SCOPED_TRACE(rows);
        // Column 0: normal noise; 1: few distinct values (ties); 2: tiny
        // values around zero; 3: huge values of both signs; 4: constant.
        std::vector<std::vector<double>> cols(5);
        spool_file spool(".", "Testdatei");
        for (long long r = 0; r < rows; ++r) {
            const double row[5] = {normal(gen), static_cast<double>(gen() % 4) - 1.5,
                                   normal(gen) * 1e-310 + 0.0, normal(gen) * 1e307, 2.5};
            spool.write(row, sizeof row);
            for (std::size_t d = 0; d < 5; ++d)
                cols[d].push_back(row[d]);
        }
        const auto got = column_medians(spool, 5, rows);
        for (std::size_t d = 0; d < 5; ++d) {
            SCOPED_TRACE(d);
            const double median = sorted_median(cols[d]);
            std::vector<double> dev;
            for (double v : cols[d])
                dev.push_back(std::fabs(v - median));
            EXPECT_EQ(got[d].median, median);
            EXPECT_EQ(got[d].mad, sorted_median(dev));
        }
    }
}

// R's mean() of two values sums in long double: no overflow where the
// double sum would pass the largest double.
TEST(RobustScale, MeanOfTwoAsR)
{
    EXPECT_EQ(mean_of_two(1.0, 2.0), 1.5);
    EXPECT_EQ(mean_of_two(DBL_MAX, DBL_MAX), DBL_MAX);
    EXPECT_EQ(mean_of_two(-DBL_MAX, DBL_MAX), 0.0);
}

}  // namespace
