// The median and the median absolute deviation (MAD) of every column of a
// table of doubles too long to hold in memory: the rows, `dim` values each,
// lie in a spool file (files/spool_file.h), and each order statistic is
// found exactly by radix selection on the values' bit patterns, mapped so
// that their order as integers is their order as numbers: eight passes of
// one byte each, 256 counters per column and rank, so memory does not grow
// with the rows. The median is R's: the middle value, or for an even count
// the mean of the two middle ones as R's mean() forms it.
#pragma once

#include <cstddef>
#include <vector>

#include "files/spool_file.h"

// The MAD of normal data times this estimates the standard deviation
// (1 / qnorm(3/4)); the robust scale is MAD * MAD_TO_SIGMA.
constexpr double MAD_TO_SIGMA = 1.482602218505602;

struct median_mad {
    double median = 0.0;
    double mad = 0.0;  // median of |value - median|, not yet times MAD_TO_SIGMA
};

// Of the `rows` rows in `values` (rows >= 1; no NaN, -0 as +0).
std::vector<median_mad> column_medians(spool_file& values, std::size_t dim, long long rows);

// Whether (value - center) / scale is finite for every value from `min` to
// `max`. It is monotone in the value, so the two extremes decide: values
// near the largest doubles overflow in the difference, a scale far below
// the spread in the quotient.
bool scaled_extremes_finite(double min, double max, double center, double scale);

// The mean of a and b as R's mean() gives it: summed in long double,
// divided, then corrected by the mean deviation from that.
double mean_of_two(double a, double b);
