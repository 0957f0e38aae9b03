// The density score of a candidate: the sum of its k smallest distances,
// added smallest first from 0.0, for several k from one set of distances.
//
// Adding in ascending order is what k selection passes give, so every
// score must come out bit for bit as that sequence of roundings. Sorting
// the k values would cost far more than computing the distances; instead
// the values are counted into buckets by size, and wherever the running
// sum is known to stay within one binade for a whole bucket, the bucket's
// values are added as a block: with the result on one grid of doubles,
// each addition rounds its value to that grid on its own, whatever came
// before (smallest_sums.cpp proves it). Only the buckets where the sum
// crosses a power of two, where a value lies exactly halfway between two
// grid points, or where a k ends are sorted and added one by one.
#pragma once

#include <cstdint>
#include <vector>

// One caller's work space, for calls of up to `capacity` values.
class sums_scratch {
public:
    explicit sums_scratch(int capacity = 0);
    void reserve(int capacity);

private:
    friend void smallest_sums(const double*, int, double, const int*, int, double*,
                              sums_scratch&);
    std::vector<std::uint32_t> count;    // values per bucket
    std::vector<std::uint32_t> start;    // per bucket: where its values added one by one go
    std::vector<double> scale;           // per bucket: 2^(52-e) for a block sum, -1 sorted, 0 unused
    std::vector<double> block;           // per bucket: the block sum, in units of the grid
    std::vector<std::int16_t> grid;      // per bucket: binade e of the running sum
    std::vector<std::uint8_t> tie;       // per bucket: a value lies halfway between grid points
    std::vector<int> which;              // the buckets added value by value, ascending
    std::vector<int> tied;               // the buckets flagged in tie
    std::vector<double> aside;           // values of the buckets added one by one, as found
    std::vector<double> in_order;        // the same, in ascending order
    std::vector<std::uint64_t> picked;   // the general selection, below
    std::vector<std::uint16_t> bits_count;
    std::vector<int> large;
};

// For each j below nk: sums[j] = the sum of the ks[j] smallest of
// values[0 .. n-1], added smallest first from 0.0. The ks are ascending,
// from 0 to n. The values are sums of squares: not negative, never NaN,
// possibly +infinity, and none is above `top`.
void smallest_sums(const double* values, int n, double top, const int* ks, int nk, double* sums,
                   sums_scratch& s);

// kept[0 .. m-1] = those of values[0 .. n-1] that are at most `cut`, in
// order; returns m. Up to four slots behind them may be written.
int keep_at_most(const double* values, int n, double cut, double* kept);

// The passes over the values use 256-bit vectors where the processor has
// them; with `plain_only` they run without (tests run both; the numbers
// are the same).
void use_plain_passes(bool plain_only);
