// The quick routes to exp and pow(u, 1.5) against the library, bit for bit:
// the edges and a sample of random arguments and memberships here, 10^9 values in
// bench/exact_math_bench; the quick quotients against the division; and AGG's
// exact-zero skips and quick quotients against the full computation of every
// kernel value.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/run_state.h"
#include "cluster/block_kernels.h"
#include "cluster/exact_math.h"
#include "cluster/exact_quotient_cases.h"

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
        0x1p-680, down(0x1p-680), up(0x1p-680),                                // ends of the quick range
        0x1p-679, down(0x1p-679), 0x1p-300, down(0x1p-300),                    // its scaling's steps
        POW15_ZERO_AT, down(POW15_ZERO_AT), up(POW15_ZERO_AT), up(up(POW15_ZERO_AT)),
        -POW15_ZERO_AT, -denorm,
    };
    // Powers of two and their neighbours, where the rounding step changes.
    for (int e = -1074; e <= 0; ++e) {
        const double p = std::ldexp(1.0, e);
        in.insert(in.end(), {p, up(p), down(p)});
    }
    // Squares of doubles: u^1.5 is then exact or close to it, also scaled
    // down into the octaves where the quick route scales.
    for (int k = 1; k < 4000; ++k) {
        const double r = k / 4096.0;
        for (double s : {1.0, 0x1p-400, 0x1p-677})
            in.insert(in.end(), {r * r * s, up(r * r * s), down(r * r * s)});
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

// Counts the values whose quick exponential differs from the library's,
// fed in runs of 1 to 9 like the powers.
long exp_mismatches(const std::vector<double>& in)
{
    std::vector<double> got = in;
    for (std::size_t k = 0, len = 1; k < got.size(); k += len, len = len % 9 + 1)
        exp_in_place(got.data() + k, static_cast<int>(std::min(len, got.size() - k)));
    long bad = 0;
    for (std::size_t k = 0; k < in.size(); ++k)
        if (bits(got[k]) != bits(std::exp(in[k]))) {
            if (bad < 5)
                ADD_FAILURE() << std::hexfloat << "exp(" << in[k] << "): " << got[k]
                              << " instead of " << std::exp(in[k]);
            ++bad;
        }
    return bad;
}

TEST(ExactMath, ExpEdgesAreTheLibrary)
{
    const double denorm = std::numeric_limits<double>::denorm_min();
    std::vector<double> in = {
        0.0, -0.0, denorm, -denorm, 0x1p-60, -0x1p-60, 0x1p-30, -0x1p-30, 1.0, -1.0,
        -708.0, down(-708.0), up(-708.0), 709.0, down(709.0), up(709.0),  // ends of the quick route
        EXP_ZERO_AT, up(EXP_ZERO_AT), down(EXP_ZERO_AT), -745.0, -720.0, 709.7, 709.8, 710.0,
        -inf, inf, nan, -1e300, 1e300,
    };
    // On and beside every multiple of ln2/8 in the quick range, where the
    // reduction's integer and the table's entry change.
    for (int k = -8170; k <= 8182; ++k) {
        const double b = k * 0.08664339756999316;
        in.insert(in.end(), {b, up(b), down(b), up(up(b)), down(down(b))});
    }
    // Logarithms of doubles: e^x is then a double or close to one.
    for (int k = 1; k < 20000; ++k) {
        const double l = std::log(k / 64.0);
        in.insert(in.end(), {l, up(l), down(l), -l});
    }
    EXPECT_EQ(exp_mismatches(in), 0);
}

TEST(ExactMath, ExpRandomArgumentsAreTheLibrary)
{
    std::mt19937_64 rng(20261219);
    std::vector<double> in(4'000'000);
    for (std::size_t k = 0; k < in.size(); ++k) {
        const double u = static_cast<double>(rng() >> 11) * 0x1p-53;
        switch (k % 3) {
        case 0: in[k] = -760.0 + 1480.0 * u; break;  // the whole range and beyond both ends
        case 1: in[k] = -50.0 + 55.0 * u; break;     // where AGG's arguments mostly lie
        default: {                                   // any octave below 2^6, either sign
            const std::uint64_t r = rng();
            in[k] = std::ldexp(1.0 + u, -static_cast<int>(r % 70) + 5) * (r >> 63 ? -1.0 : 1.0);
        }
        }
    }
    EXPECT_EQ(exp_mismatches(in), 0);
}

// AGG weights of `rows` records with the skips and without them.
struct agg_pair {
    std::unique_ptr<pass_params> on = std::make_unique<pass_params>();
    std::unique_ptr<pass_params> off = std::make_unique<pass_params>();
    explicit agg_pair(const run_state& rs)
    {
        load_agg_params(rs, rs.dim, *on, true);
        load_agg_params(rs, rs.dim, *off, false);
    }
    // Values and weights that differ in any bit; `sole`: rows with one weight 1.
    long mismatches(const std::vector<double>& x, int dim, long& sole) const
    {
        const int rows = static_cast<int>(x.size() / static_cast<std::size_t>(dim));
        const int stride = padded_width(on->n_clust);
        std::vector<double> a(static_cast<std::size_t>(rows) * stride);
        std::vector<double> b(a.size());
        long bad = 0;
        // The kernel values themselves (the one-record step) take the early
        // exit too, where a NaN in a skipped dimension would show.
        kernel_values(*on, x.data(), rows, a.data());
        kernel_values(*off, x.data(), rows, b.data());
        for (int r = 0; r < rows; ++r)
            for (int i = 0; i < on->n_clust; ++i) {
                const std::size_t k = static_cast<std::size_t>(r) * stride + i;
                if (bits(a[k]) != bits(b[k]) && bad++ < 5)
                    ADD_FAILURE() << "kernel value, row " << r << " cluster " << i;
            }
        block_weights(*on, x.data(), rows, a.data());
        block_weights(*off, x.data(), rows, b.data());
        sole = 0;
        for (int r = 0; r < rows; ++r) {
            int ones = 0;
            for (int i = 0; i < on->n_clust; ++i) {
                const std::size_t k = static_cast<std::size_t>(r) * stride + i;
                ones += a[k] == 1.0;
                if (bits(a[k]) != bits(b[k]) && bad++ < 5)
                    ADD_FAILURE() << "row " << r << " cluster " << i << std::hexfloat << ": "
                                  << a[k] << " instead of " << b[k];
            }
            sole += ones == 1;
        }
        return bad;
    }
};

// Centres far apart, variances from 0.05 to 20, unequal priors; cluster
// 0's log-determinant and prior put a record on its centre at the edges
// of the sole-cluster bounds when `edge` is given.
std::unique_ptr<run_state> agg_state(int dim, int nc, std::mt19937_64& rng)
{
    auto rs = std::make_unique<run_state>();
    rs->dim = dim;
    rs->n_clust = nc;
    rs->exp_factor = 1.0;
    std::uniform_real_distribution<double> pos(-10.0, 10.0), lv(std::log(0.05), std::log(20.0));
    double prior_sum = 0.0;
    for (int i = 0; i < nc; ++i) {
        rs->log_det[i] = 0.0;
        for (int d = 0; d < dim; ++d) {
            rs->centers[d][i] = pos(rng);
            rs->var[d][i] = std::exp(lv(rng));
            rs->log_det[i] += std::log(rs->var[d][i]);
        }
        rs->prior[i] = 0.5 + i;
        prior_sum += rs->prior[i];
    }
    for (int i = 0; i < nc; ++i)
        rs->prior[i] = std::pow(rs->prior[i] / prior_sum, 2.0);
    return rs;
}

TEST(ExactMath, AggSkipsGiveTheFullComputation)
{
    struct shape {
        int dim, nc;
    };
    for (const shape sh : {shape{3, 3}, shape{16, 10}, shape{5, 7}, shape{150, 10}}) {
        SCOPED_TRACE(std::to_string(sh.dim) + " dims, " + std::to_string(sh.nc) + " clusters");
        std::mt19937_64 rng(static_cast<unsigned>(sh.dim * 100 + sh.nc));
        auto rs = agg_state(sh.dim, sh.nc, rng);
        // Records around a random centre at spreads from far inside the
        // cluster to far outside all, a few with an infinite or NaN value.
        std::vector<double> x;
        std::uniform_int_distribution<int> which(0, sh.nc - 1);
        std::uniform_real_distribution<double> spread(-4.0, 2.0);
        std::normal_distribution<double> noise(0.0, 1.0);
        for (int r = 0; r < 20000; ++r) {
            const int i = which(rng);
            const double sd = std::pow(10.0, spread(rng));
            for (int d = 0; d < sh.dim; ++d)
                x.push_back(rs->centers[d][i] + sd * noise(rng));
            if (r % 997 == 3)
                x[x.size() - 1 - static_cast<std::size_t>(r % sh.dim)] = r % 2 ? nan : inf;
        }
        // On centre 0 exactly (scaled distance 0): its argument is then
        // -log_det[0], put at the sole-cluster bounds and on either side,
        // with every other centre moved far away.
        auto edge = std::make_unique<run_state>(*rs);
        for (int i = 1; i < sh.nc; ++i)
            for (int d = 0; d < sh.dim; ++d)
                edge->centers[d][i] = 1e6 * (i + 1);
        const double floor_at = std::log(KERNEL_FLOOR) - std::log(edge->prior[0]);
        long sole = 0;
        for (double a : {floor_at - 1e-3, floor_at, floor_at + 1e-7, floor_at + 1e-3, 699.999, 700.0,
                         700.001, 709.7, 709.8, -745.2, -700.0, 0.0}) {
            edge->log_det[0] = -a;
            const agg_pair pe(*edge);
            std::vector<double> on_centre;
            for (int d = 0; d < sh.dim; ++d)
                on_centre.push_back(edge->centers[d][0]);
            long s1 = 0;
            EXPECT_EQ(pe.mismatches(on_centre, sh.dim, s1), 0) << a;
            sole += s1;
        }
        EXPECT_GT(sole, 0);
        const agg_pair p(*rs);
        ASSERT_TRUE(p.on->zero_skips);
        EXPECT_EQ(p.mismatches(x, sh.dim, sole), 0);
        EXPECT_GT(sole, 1000);  // the sole-cluster skip was taken, not just allowed
    }
}

TEST(ExactMath, AggSkipsStayOffOutsideTheirFence)
{
    std::mt19937_64 rng(5);
    auto base = agg_state(4, 3, rng);
    const struct {
        const char* name;
        void (*spoil)(run_state&);
    } cases[] = {
        {"centre not a number", [](run_state& rs) { rs.centers[2][1] = nan; }},
        {"infinite variance", [](run_state& rs) { rs.var[0][2] = inf; }},
        {"prior above 1", [](run_state& rs) { rs.prior[0] = 1.5; }},
        {"prior not a number", [](run_state& rs) { rs.prior[1] = nan; }},
        {"log-determinant infinite", [](run_state& rs) { rs.log_det[2] = -inf; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rs = std::make_unique<run_state>(*base);
        c.spoil(*rs);
        const agg_pair p(*rs);
        EXPECT_FALSE(p.on->zero_skips);
    }
}

// Quotients by one divisor that differ from the division in any bit;
// `quick` counts those that took the quick route.
long quotient_mismatches(double b, const std::vector<double>& a, long& quick)
{
    std::vector<double> q(a.size());
    quick += quotients(a.data(), b, q.data(), static_cast<long>(a.size()));
    long bad = 0;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (bits(q[k]) != bits(a[k] / b) && bad++ < 3)
            ADD_FAILURE() << std::hexfloat << a[k] << " / " << b << ": " << q[k] << " instead of "
                          << a[k] / b;
    return bad;
}

// A double of random significand (its last `zeros` bits 0) and binade.
double random_double(std::mt19937_64& rng, int e_min, int e_max, int zeros = 0)
{
    const std::uint64_t m = (rng() >> 12) >> zeros << zeros;
    const int e = e_min + static_cast<int>(rng() % static_cast<unsigned>(e_max - e_min + 1));
    return std::ldexp(1.0 + static_cast<double>(m) * 0x1p-52, e);
}

TEST(ExactMath, QuotientsAreTheDivision)
{
    const double denorm = std::numeric_limits<double>::denorm_min();
    std::mt19937_64 rng(20261220);
    std::vector<double> divisors = {
        1.0, 3.0, 1.5, 0.1, 10.0, 1.0 + 0x1p-52, down(2.0), 0x1p-400, 0x1p400, 0x1.8p-400,
        down(0x1p-400), up(0x1p400), 1e-300, 1e300, DBL_MIN, denorm, 0.0, -0.0, -2.5, inf, nan,
    };
    // Random significands, some with their last 1 to 4 bits 0 (where the
    // boundaries' residues repeat), over the quick range and beyond it.
    for (int k = 0; k < 2000; ++k)
        divisors.push_back(random_double(rng, -420, 420, k % 8 < 4 ? 0 : k % 8 - 3));
    long bad = 0, quick = 0, values = 0, quick_divisors = 0, in_range = 0;
    for (const double b : divisors) {
        std::vector<double> a = {0.0, -0.0, QUOTIENT_A_MIN, down(QUOTIENT_A_MIN), up(QUOTIENT_A_MIN),
                                 QUOTIENT_A_MAX, down(QUOTIENT_A_MAX), up(QUOTIENT_A_MAX), denorm,
                                 DBL_MIN, DBL_MAX, inf, -inf, nan, -1.0, 1.0, b, 2 * b, 3 * b, up(b),
                                 down(b), 0x1p-460, 0x1p460};
        // Next to the rounding boundaries, where a single rounding goes
        // wrong first, at the divisor's own scale, scaled to both ends of
        // the quick range and out of it.
        int e;
        std::frexp(b, &e);
        if (std::isfinite(b) && b > 0.0)
            for (int shift : {0, 7, -13, -499 - e, 499 - e, -540 - e, 530 - e}) {
                const std::vector<double> near = near_boundary_dividends(b, shift);
                a.insert(a.end(), near.begin(), near.end());
            }
        for (int k = 0; k < 1000; ++k)  // any binade, either side of the quick range
            a.push_back(random_double(rng, -560, 560) * (k % 16 == 0 ? -1.0 : 1.0));
        const bool range = b >= 0x1p-400 && b <= 0x1p400;
        in_range += range;
        quick_divisors += prepare_divisor(b).quick;
        long q = 0;
        bad += quotient_mismatches(b, a, q);
        quick += q;
        values += static_cast<long>(a.size());
    }
    EXPECT_EQ(bad, 0);
    // Not vacuous: nearly every divisor in range is quick, and most values.
    if (has_quick_quotients()) {
        EXPECT_GT(quick_divisors, in_range * 99 / 100);
        EXPECT_GT(quick, values / 2);
    }
}

// The divisors whose plain reciprocal pair gets a quotient next to a
// boundary wrong: prepare_divisor has to find them, and move or refuse
// them.
TEST(ExactMath, QuickDivisorsHoldNextToEveryBoundary)
{
    std::mt19937_64 rng(7);
    int plain_fails = 0, refused = 0;
    for (int k = 0; k < 20000; ++k) {
        const double b = random_double(rng, -3, 3, k % 4);
        const double hi = 1.0 / b, lo = std::fma(-b, hi, 1.0) / b;
        const quick_divisor d = prepare_divisor(b);
        bool plain_ok = true;
        for (int shift : {0, 5})
            for (double a : near_boundary_dividends(b, shift)) {
                plain_ok = plain_ok && std::fma(a, hi, a * lo) == a / b;
                if (d.quick) {
                    ASSERT_EQ(bits(std::fma(a, d.hi, a * d.lo)), bits(a / b))
                        << std::hexfloat << a << " / " << b;
                }
            }
        plain_fails += !plain_ok;
        refused += !d.quick;
    }
    EXPECT_GT(plain_fails, 20);          // the search has work to do
    EXPECT_LT(refused, plain_fails / 4); // and moving lo saves most of them
}

// AGG's weights with the quick quotients and with the divisions.
long quotient_route_mismatches(const run_state& rs, const std::vector<double>& x, bool& quick)
{
    auto on = std::make_unique<pass_params>(), off = std::make_unique<pass_params>();
    load_agg_params(rs, rs.dim, *on);
    load_agg_params(rs, rs.dim, *off);
    off->quick_quotients = false;
    quick = on->quick_quotients;
    const int rows = static_cast<int>(x.size() / static_cast<std::size_t>(rs.dim));
    std::vector<double> a(static_cast<std::size_t>(rows) * padded_width(rs.n_clust)), b(a.size());
    block_weights(*on, x.data(), rows, a.data());
    block_weights(*off, x.data(), rows, b.data());
    long bad = 0;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (bits(a[k]) != bits(b[k]) && bad++ < 5)
            ADD_FAILURE() << "weight " << k << std::hexfloat << ": " << a[k] << " instead of " << b[k];
    return bad;
}

TEST(ExactMath, AggQuickQuotientsGiveTheDivisions)
{
    for (const int nc : {1, 3, 10}) {
        const int dim = nc == 3 ? 4 : 16;
        SCOPED_TRACE(std::to_string(nc) + " clusters");
        std::mt19937_64 rng(static_cast<unsigned>(nc));
        auto rs = agg_state(dim, nc, rng);
        // Records near and between the clusters, on a centre (t = 0), and
        // a few with a coordinate 0 or -0, out of the quick range (tiny,
        // huge), infinite or NaN: their groups divide.
        std::vector<double> x;
        std::uniform_int_distribution<int> which(0, nc - 1);
        std::uniform_real_distribution<double> spread(-3.0, 1.5);
        std::normal_distribution<double> noise(0.0, 1.0);
        const double odd[] = {0.0, -0.0, 1e-70, -1e-60, 1e80, inf, nan};
        // Cluster 0's centre at 0 in dimension 0: a record's tiny
        // coordinate there makes a tiny or subnormal t * t.
        rs->centers[0][0] = 0.0;
        std::uniform_real_distribution<double> tiny(-330.0, -150.0);
        for (int r = 0; r < 4001; ++r) {
            const int i = which(rng);
            const double sd = r % 50 == 1 ? 0.0 : std::pow(10.0, spread(rng));
            for (int d = 0; d < dim; ++d)
                x.push_back(rs->centers[d][i] + sd * noise(rng));
            if (r % 101 == 5)
                x[x.size() - 1 - static_cast<std::size_t>(r % dim)] = odd[r % 7];
            if (i == 0 && r % 3 == 0)
                x[x.size() - static_cast<std::size_t>(dim)] = std::pow(10.0, tiny(rng)) * noise(rng);
        }
        bool quick = false;
        EXPECT_EQ(quotient_route_mismatches(*rs, x, quick), 0);
        EXPECT_EQ(quick, has_quick_quotients());
        // Variances the route cannot take (out of its range, and one of
        // the rare divisors it refuses) are divided by, the rest not.
        for (const double v : {0x1p401, 0x1p-401, 0x1.99910412fdd37p-3}) {
            ASSERT_FALSE(prepare_divisor(v).quick);
            auto spoilt = std::make_unique<run_state>(*rs);
            spoilt->var[dim - 1][nc - 1] = v;
            spoilt->var[0][0] = v;
            EXPECT_EQ(quotient_route_mismatches(*spoilt, x, quick), 0);
            EXPECT_EQ(quick, has_quick_quotients());
        }
        // A centre out of range turns the route off for the pass.
        auto far = std::make_unique<run_state>(*rs);
        far->centers[0][0] = 1e-100;
        EXPECT_EQ(quotient_route_mismatches(*far, x, quick), 0);
        EXPECT_FALSE(quick);
    }
}

}  // namespace
