/*
 * Finds exact medians and MADs by reading the spool file repeatedly instead of sorting it.
 * column_medians calls select_ranks twice: first on the values, then on their distances from the
 * medians just found, which are computed while reading and never stored. Each call narrows two
 * ranks per column from the highest byte of the key to the lowest, and mean_of_two joins the two
 * results when the row count is even.
 */
#include "import/robust_scale.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

namespace {

constexpr int DIGIT_BITS = 8;
constexpr int DIGITS = 64 / DIGIT_BITS;
constexpr std::size_t BUCKETS = std::size_t{1} << DIGIT_BITS;
constexpr std::size_t ROWS_PER_READ = 4096;
constexpr std::uint64_t SIGN = std::uint64_t{1} << 63;

// Negative values with all bits flipped, others with the sign bit set:
// unsigned order is then numeric order.
std::uint64_t order_key(double v)
{
    // For example -2 becomes 0x3FFF..., -1 becomes 0x400F... and 1 becomes 0xBFF0..., which is
    // ascending. -0 and +0 would get different keys.
    const auto u = std::bit_cast<std::uint64_t>(v);
    return (u & SIGN) != 0 ? ~u : u | SIGN;
}

double from_key(std::uint64_t k)
{
    // A set top bit marks a key made from a value without sign, the reverse of the bit in the
    // double itself.
    return std::bit_cast<double>((k & SIGN) != 0 ? k & ~SIGN : ~k);
}

// One order statistic of one column being narrowed down: the key's bytes
// found so far, and the rank it still has among the values that share them.
struct target {
    std::uint64_t prefix = 0;
    // Stays between 1 and the number of values that share the prefix, which ends the bucket search
    // below.
    long long rank = 0;  // from 1
};

// The values of ranks lo and hi (from 1) of every column, each value
// taken as value_of(column, raw value).
template <class ValueOf>
std::vector<std::array<double, 2>> select_ranks(spool_file& values, std::size_t dim, long long lo,
                                                long long hi, ValueOf value_of)
{
    // Without columns there is nothing to select, and k % dim would divide by zero.
    if (dim == 0)
        return {};
    std::vector<target> targets(2 * dim);
    for (std::size_t d = 0; d < dim; ++d) {
        targets[2 * d].rank = lo;
        targets[2 * d + 1].rank = hi;
    }
    std::vector<long long> counts(2 * dim * BUCKETS);
    std::vector<double> buf(ROWS_PER_READ * dim);
    for (int digit = DIGITS - 1; digit >= 0; --digit) {
        std::fill(counts.begin(), counts.end(), 0);
        const int shift = digit * DIGIT_BITS;
        values.rewind();
        for (;;) {
            const std::size_t bytes = values.read(buf.data(), buf.size() * sizeof(double));
            const std::size_t n = bytes / sizeof(double);
            for (std::size_t k = 0; k < n; ++k) {
                // The buffer holds whole rows, so the position alone gives the column.
                const std::size_t d = k % dim;
                const std::uint64_t key = order_key(value_of(d, buf[k]));
                for (std::size_t t = 2 * d; t < 2 * d + 2; ++t) {
                    // The top digit is tested first because every value counts there and the shift
                    // would be by 64 bits, which is undefined.
                    if (digit == DIGITS - 1 || key >> (shift + DIGIT_BITS) == targets[t].prefix)
                        ++counts[t * BUCKETS + ((key >> shift) & (BUCKETS - 1))];
                }
            }
            // A short read marks the end of the file.
            if (bytes < buf.size() * sizeof(double))
                break;
        }
        for (std::size_t t = 0; t < targets.size(); ++t) {
            std::size_t b = 0;
            // With counts 3 and 5 and rank 6, bucket 0 is passed, the rank becomes 3, and the
            // search stops at bucket 1.
            while (counts[t * BUCKETS + b] < targets[t].rank) {
                targets[t].rank -= counts[t * BUCKETS + b];
                ++b;
            }
            targets[t].prefix = targets[t].prefix << DIGIT_BITS | b;
        }
    }
    std::vector<std::array<double, 2>> out(dim);
    for (std::size_t d = 0; d < dim; ++d)
        out[d] = {from_key(targets[2 * d].prefix), from_key(targets[2 * d + 1].prefix)};
    return out;
}

}  // namespace

double mean_of_two(double a, double b)
{
    long double s = static_cast<long double>(a) + static_cast<long double>(b);
    s /= 2;
    // An infinite mean is left alone, as the correction would turn it into NaN.
    if (std::isfinite(static_cast<double>(s))) {
        const long double t = (static_cast<long double>(a) - s) + (static_cast<long double>(b) - s);
        s += t / 2;
    }
    return static_cast<double>(s);
}

bool scaled_extremes_finite(double min, double max, double center, double scale)
{
    return std::isfinite((min - center) / scale) && std::isfinite((max - center) / scale);
}

std::vector<median_mad> column_medians(spool_file& values, std::size_t dim, long long rows)
{
    // Five rows give ranks 3 and 3, six rows give 3 and 4.
    const long long lo = (rows + 1) / 2, hi = rows / 2 + 1;
    const auto middle = [&](const std::array<double, 2>& two) {
        return rows % 2 == 1 ? two[0] : mean_of_two(two[0], two[1]);
    };
    std::vector<median_mad> out(dim);
    const auto medians = select_ranks(values, dim, lo, hi, [](std::size_t, double v) { return v; });
    for (std::size_t d = 0; d < dim; ++d)
        out[d].median = middle(medians[d]);
    // Needs the medians to be complete. For 1, 2, 4, 8, 9 the median is 4, the distances are 3, 2,
    // 0, 4, 5 and the MAD is 3.
    const auto mads = select_ranks(values, dim, lo, hi, [&](std::size_t d, double v) {
        return std::fabs(v - out[d].median);
    });
    for (std::size_t d = 0; d < dim; ++d)
        out[d].mad = middle(mads[d]);
    return out;
}
