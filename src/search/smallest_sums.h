// The density score of a candidate: the sum of its k smallest distances,
// added smallest first from 0.0, for several k from one set of distances.
//
// Adding in ascending order is what k selection passes give, so every
// score must come out bit for bit as that sequence of roundings. Sorting
// the k values would cost far more than computing the distances; instead
// the values are grouped into buckets by size, and wherever the running
// sum stays within one binade for a whole bucket, the bucket's values are
// added as a block: with the result on one grid of doubles, each addition
// rounds its value to that grid on its own, whatever came before -- but
// for a value exactly halfway between two grid points, whose rounding to
// even depends on the smaller values (smallest_sums.cpp proves it). Only
// the buckets where the sum leaves its binade, or where a k ends, are
// sorted and added one by one.
#pragma once

#include <cstdint>
#include <vector>

// Which passes over the values run: the widest vectors the processor has
// (512 or 256 bits), 256-bit vectors where it has them, or plain code
// everywhere. The numbers are the same; tests run every path.
enum class value_path { fastest, vectors_256, plain };

// One caller's work space, for calls of up to `capacity` values.
class sums_scratch {
public:
    explicit sums_scratch(int capacity = 0);
    void reserve(int capacity);

private:
    friend void smallest_sums(const double*, int, double, const int*, int, double*,
                              sums_scratch&, value_path);
    std::vector<std::uint32_t> count;    // values per bucket
    std::vector<std::uint32_t> start;    // per bucket: where its values go in `grouped`
    std::vector<std::uint64_t> upper;    // per bucket: the upper edges of the values before it
    std::vector<double> grouped;         // the values bucket by bucket
    std::vector<std::uint64_t> picked;   // the general selection, below
    std::vector<std::uint16_t> bits_count;
    std::vector<int> large;
};

// For each j below nk: sums[j] = the sum of the ks[j] smallest of
// values[0 .. n-1], added smallest first from 0.0. The ks are ascending,
// from 0 to n. The values are sums of squares: not negative, never NaN,
// possibly +infinity, and none is above `top`.
void smallest_sums(const double* values, int n, double top, const int* ks, int nk, double* sums,
                   sums_scratch& s, value_path path = value_path::fastest);

// kept[0 .. m-1] = those of values[0 .. n-1] that are at most `cut`, in
// order; returns m. Up to four slots behind them may be written.
int keep_at_most(const double* values, int n, double cut, double* kept,
                 value_path path = value_path::fastest);
