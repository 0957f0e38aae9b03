// The quick routes to exp and pow(u, 1.5) against the library, bit for bit:
// the edges and a sample of random memberships here, 10^9 values in
// bench/exact_math_bench.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "cluster/exact_math.h"

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::uint64_t bits(double v)
{
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

double up(double v) { return std::nextafter(v, inf); }
double down(double v) { return std::nextafter(v, -inf); }

// Counts the values whose quick power differs from the library's, feeding
// them in runs of 1 to 9 so that whole vectors and every tail length occur.
long pow_mismatches(const std::vector<double>& in)
{
    std::vector<double> got = in;
    for (std::size_t k = 0, len = 1; k < got.size(); k += len, len = len % 9 + 1)
        pow15_in_place(got.data() + k, static_cast<int>(std::min(len, got.size() - k)));
    long bad = 0;
    for (std::size_t k = 0; k < in.size(); ++k)
        if (bits(got[k]) != bits(std::pow(in[k], 1.5))) {
            if (bad < 5)
                ADD_FAILURE() << std::hexfloat << "pow(" << in[k] << ", 1.5): " << got[k]
                              << " instead of " << std::pow(in[k], 1.5);
            ++bad;
        }
    return bad;
}

TEST(ExactMath, ZeroThresholdsAreTight)
{
    EXPECT_EQ(bits(std::exp(EXP_ZERO_AT)), 0u);
    EXPECT_EQ(std::exp(up(EXP_ZERO_AT)), std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(bits(std::pow(POW15_ZERO_AT, 1.5)), 0u);
    EXPECT_EQ(std::pow(up(POW15_ZERO_AT), 1.5), std::numeric_limits<double>::denorm_min());
}

TEST(ExactMath, ExpOrZeroIsTheLibrary)
{
    const double cases[] = {EXP_ZERO_AT, up(EXP_ZERO_AT), down(EXP_ZERO_AT), up(up(EXP_ZERO_AT)),
                            -745.0, -746.0, -708.5, -1e300, -inf, -0.0, 0.0, 1.0, 709.0, 710.0,
                            inf, nan, -nan};
    for (double x : cases)
        EXPECT_EQ(bits(exp_or_zero(x)), bits(std::exp(x))) << std::hexfloat << x;
}

TEST(ExactMath, PowEdgesAreTheLibrary)
{
    const double denorm = std::numeric_limits<double>::denorm_min();
    std::vector<double> in = {
        0.0, -0.0, 1.0, -1.0, 0.5, 0.25, 0.5625, 2.0, inf, -inf, nan,
        denorm, 2 * denorm, 0x1.8p-1060, down(DBL_MIN), DBL_MIN, up(DBL_MIN),  // subnormals, 2^-1022
        1.0 - 0x1p-53, 1.0 - 0x1p-52, up(1.0),                                 // next to 1
        0x1p-300, down(0x1p-300), up(0x1p-300),                                // ends of the quick range
        POW15_ZERO_AT, down(POW15_ZERO_AT), up(POW15_ZERO_AT), up(up(POW15_ZERO_AT)),
        -POW15_ZERO_AT, -denorm,
    };
    // Powers of two and their neighbours, where the rounding step changes.
    for (int e = -1074; e <= 0; ++e) {
        const double p = std::ldexp(1.0, e);
        in.insert(in.end(), {p, up(p), down(p)});
    }
    // Squares of doubles: u^1.5 is then exact or close to it.
    for (int k = 1; k < 4000; ++k) {
        const double r = k / 4096.0;
        in.insert(in.end(), {r * r, up(r * r), down(r * r)});
    }
    EXPECT_EQ(pow_mismatches(in), 0);
}

TEST(ExactMath, PowRandomMembershipsAreTheLibrary)
{
    std::mt19937_64 rng(20261218);
    std::vector<double> in(4'000'000);
    for (std::size_t k = 0; k < in.size(); ++k) {
        const std::uint64_t r = rng();
        if (k % 2 == 0) {
            // Uniform in [0, 1) on the full 53-bit grid.
            in[k] = static_cast<double>(r >> 11) * 0x1p-53;
        } else {
            // Any octave from the subnormals up to 1, the mantissa at random.
            const int e = -static_cast<int>(r % 1075) - 1;
            in[k] = std::ldexp(1.0 + static_cast<double>(rng() >> 12) * 0x1p-52, e);
        }
    }
    EXPECT_EQ(pow_mismatches(in), 0);
}

}  // namespace
