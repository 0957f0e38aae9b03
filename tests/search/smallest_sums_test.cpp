// The score sums against the plain way: sort the values, add the k
// smallest one by one from 0.0. Bit for bit, on value sets built to hit
// every path: block sums, running sums crossing powers of two, values
// halfway between grid points, duplicates, zeros, huge ranges, infinity.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "search/smallest_sums.h"

namespace {

std::vector<double> plain_sums(std::vector<double> values, const std::vector<int>& ks)
{
    std::sort(values.begin(), values.end());
    std::vector<double> sums;
    for (int k : ks) {
        double s = 0.0;
        for (int i = 0; i < k; ++i)
            s = s + values[static_cast<std::size_t>(i)];
        sums.push_back(s);
    }
    return sums;
}

std::vector<std::uint64_t> bit_patterns(const std::vector<double>& v)
{
    std::vector<std::uint64_t> b;
    for (double x : v)
        b.push_back(std::bit_cast<std::uint64_t>(x));
    return b;
}

// One work space for every call of a test, as a worker keeps it from one
// candidate to the next: nothing may leak from one call into another.
sums_scratch& shared_scratch(int n)
{
    static sums_scratch scratch;
    scratch.reserve(n);
    return scratch;
}

// Checks the ks, and the same ks as single calls, against the plain sums.
void expect_plain(const std::vector<double>& values, double top, const std::vector<int>& ks,
                  value_path path = value_path::fastest)
{
    const int n = static_cast<int>(values.size());
    sums_scratch& scratch = shared_scratch(n);
    std::vector<double> got(ks.size());
    smallest_sums(values.data(), n, top, ks.data(), static_cast<int>(ks.size()), got.data(),
                  scratch, path);
    const std::vector<double> want = plain_sums(values, ks);
    EXPECT_EQ(bit_patterns(got), bit_patterns(want));
    for (std::size_t j = 0; j < ks.size(); ++j) {
        double one = -1.0;
        smallest_sums(values.data(), n, top, &ks[j], 1, &one, scratch, path);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(one), std::bit_cast<std::uint64_t>(want[j]))
            << "k " << ks[j];
    }
}

double largest(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

struct value_case {
    const char* name;
    int n;
    std::function<double(std::mt19937_64&, int)> value;
};

}  // namespace

TEST(SmallestSums, EqualsSortedAdditionOnEveryKindOfValueSet)
{
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const value_case cases[] = {
        // Squared distances in four dimensions: the running sum grows through
        // many binades, most buckets are blocks.
        {"distances", 30000,
         [&](std::mt19937_64& g, int) {
             double s = 0.0;
             for (int d = 0; d < 4; ++d) {
                 const double t = 3.0 * normal(g) + (g() % 3 == 0 ? 6.0 : 0.0);
                 s = s + t * t;
             }
             return s;
         }},
        // Multiples of 2^-20 below 2^20: once the running sum passes 2^33
        // its grid is 2^-19, and half the values lie halfway between two
        // grid points.
        {"halfway", 40000,
         [](std::mt19937_64& g, int) {
             return std::ldexp(static_cast<double>(g() >> 24), -20);
         }},
        // The same, but only one value in 2,000 an odd multiple of 2^-20: a
        // block of many buckets holds one or two halfway values, each
        // rounded by the units of the values below it in the block.
        {"rare halfway", 40000,
         [](std::mt19937_64& g, int) {
             const double odd = g() % 2000 == 0 ? 1.0 : 0.0;
             return std::ldexp(2.0 * static_cast<double>(g() >> 25) + odd, -20);
         }},
        // A few levels, so whole buckets of equal values, zeros among them.
        {"levels", 20000,
         [](std::mt19937_64& g, int) {
             const double level[] = {0.0, 0.25, 1.0, 2.5, 7.0, 7.0000000000000009};
             return level[g() % 6];
         }},
        // Ones: running sums land exactly on powers of two.
        {"ones", 9000, [](std::mt19937_64&, int) { return 1.0; }},
        // Just above and below 1.
        {"near one", 9000,
         [](std::mt19937_64& g, int) {
             return 1.0 + std::ldexp(static_cast<double>(g() % 64) - 32.0, -52);
         }},
        // From subnormal to huge.
        {"wide range", 12000,
         [&](std::mt19937_64& g, int) { return std::exp2(unit(g) * 2000.0 - 1070.0); }},
        // Tiny values under one large one: all in the first bucket.
        {"one outlier", 5000,
         [&](std::mt19937_64& g, int i) { return i == 77 ? 1e200 : unit(g); }},
        // Mostly zeros.
        {"zeros", 6000,
         [&](std::mt19937_64& g, int) { return g() % 8 == 0 ? unit(g) : 0.0; }},
    };
    for (value_path path : {value_path::fastest, value_path::vectors_256, value_path::plain}) {
        for (const value_case& vc : cases) {
            SCOPED_TRACE(std::string(vc.name) +
                         (path == value_path::plain         ? ", plain passes"
                          : path == value_path::vectors_256 ? ", 256-bit passes"
                                                            : ""));
            std::mt19937_64 g(7);
            std::vector<double> values;
            for (int i = 0; i < vc.n; ++i)
                values.push_back(vc.value(g, i));
            const int n = vc.n;
            const std::vector<int> ks = {0, 1, n / 7, n / 4, n / 4, n / 3 + 1, n / 2, n - 1, n};
            expect_plain(values, largest(values), ks, path);
            // A bound above every value, as the search's cut is.
            expect_plain(values, 3.0 * largest(values), {n / 5, n / 2}, path);
        }
    }
}

// One block of several buckets, a bucket of one unit width each: the
// running sum 400 has the grid 2^-44, on which 2 + 2^-45 lies halfway; it
// comes first in its bucket, right behind three values of the bucket below
// whose units are odd, so it rounds up or down by them.
TEST(SmallestSums, HalfwayValueRoundsByEveryValueBelowIt)
{
    const double u = std::ldexp(1.0, -44);
    std::vector<double> values(800, 0.5);
    for (double v : {1.0 + 3 * u, 1.0 + 5 * u, 1.0 + u, 2.0 + u / 2, 2.25, 2.5})
        values.push_back(v);
    for (int b = 3; b < 64; ++b)
        for (double f : {0.125, 0.5, 0.875})
            values.push_back(b + f);
    values.back() = 64.0;
    const int n = static_cast<int>(values.size());
    for (value_path path : {value_path::fastest, value_path::vectors_256, value_path::plain}) {
        SCOPED_TRACE(path == value_path::plain ? "plain passes" : "vector passes");
        expect_plain(values, 64.0, {818, 821, n}, path);
    }
}

TEST(SmallestSums, KeepsTheValuesAtMostTheCutInOrder)
{
    std::mt19937_64 g(3);
    std::vector<double> values;
    for (int i = 0; i < 1003; ++i)
        values.push_back(static_cast<double>(g() % 100));
    for (value_path path : {value_path::fastest, value_path::plain}) {
        for (double cut : {-1.0, 0.0, 37.0, 99.0}) {
            std::vector<double> kept(values.size() + 4), want;
            for (double v : values)
                if (v <= cut)
                    want.push_back(v);
            const int m = keep_at_most(values.data(), static_cast<int>(values.size()), cut,
                                       kept.data(), path);
            kept.resize(static_cast<std::size_t>(m));
            EXPECT_EQ(kept, want) << "cut " << cut;
        }
    }
}

TEST(SmallestSums, InfiniteZeroAndSubnormalValues)
{
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> values;
    for (int i = 0; i < 3000; ++i)
        values.push_back(i % 5 == 0 ? inf : 0.5 * (i % 17));
    expect_plain(values, inf, {0, 10, 2000, 2400, 3000});
    expect_plain(std::vector<double>(500, 0.0), 0.0, {0, 1, 250, 500});
    // Subnormal values only: no even step between 0 and the largest.
    std::vector<double> tiny;
    for (int i = 0; i < 700; ++i)
        tiny.push_back(std::ldexp(static_cast<double>(i % 13), -1074));
    expect_plain(tiny, largest(tiny), {0, 5, 350, 700});
    expect_plain({2.0}, 2.0, {0, 1});
}
