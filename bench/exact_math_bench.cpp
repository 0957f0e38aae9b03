// The quick routes of exact_math.h against the library: the mismatch count
// over 10^9 random memberships (the power) and 10^9 random arguments (the
// exponential) and their edges, on every hardware thread, and the time per
// call on one thread; the quick quotients against the division over N
// random pairs (with every dividend next to a rounding boundary of each
// random divisor). Then AGG's exact-zero skips against the
// full computation of every kernel value (load_agg_params with and without
// them): 10^9 kernel values of random records around random clusters.
//
//   exact_math_bench [--count N] [--threads T]
//
// Exit status 1 when any value differs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/run_state.h"
#include "cluster/block_kernels.h"
#include "cluster/exact_math.h"
#include "cluster/exact_quotient_cases.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Values per unit of work in the pow and exp passes, and the size of each thread's buffers there.
// Since a chunk's index seeds its generator, changing this number changes which random values are
// tested.
constexpr int CHUNK = 4096;

// Comparing representations is stricter than ==: 0.0 and -0.0 count as different, while a NaN
// equals a NaN of the same pattern. memcpy reads the bits without breaking the aliasing rules.
std::uint64_t bits(double v)
{
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// splitmix64: fast enough that generating the inputs costs little beside
// the library calls.
struct rng64 {
    // The state is a plain counter that steps by an odd constant, so it passes through all 2^64
    // values before repeating, and any seed will do, 0 included. Only the returned copy is mixed.
    std::uint64_t s;
    std::uint64_t operator()()
    {
        std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
};

// Memberships as the passes make them: half uniform in [0, 1) on the full
// 53-bit grid, half in any octave from the subnormals up to 1.
void fill(rng64& rng, double* u, int n)
{
    for (int k = 0; k < n; ++k) {
        // Bit 0 chooses the half and the value comes from bits 11 to 63, so the choice does not
        // bias the value. The largest result is (2^53 - 1) * 2^-53, just below 1.
        const std::uint64_t r = rng();
        if ((r & 1) == 0) {
            u[k] = static_cast<double>(r >> 11) * 0x1p-53;
        } else {
            // The exponent runs from -1, which gives [0.5, 1), down to -1075. From -1023 down
            // ldexp has to round to the subnormal grid; at -1075 the result is the smallest
            // subnormal, or 0 when the significand is exactly 1.
            const int e = -static_cast<int>((r >> 1) % 1075) - 1;
            u[k] = std::ldexp(1.0 + static_cast<double>(rng() >> 12) * 0x1p-52, e);
        }
    }
}

// Counts of one check call or the sum of several. `quick` is the number of values that took no
// library call; it feeds the printed percentage and plays no part in pass or fail.
struct tally {
    long values = 0, mismatches = 0, quick = 0;
};

// Runs the quick route on a copy in `out`, because pow15_in_place overwrites its argument, and
// then takes the library's result from the untouched `in`. `out` needs room for n doubles and must
// not overlap `in`.
tally check(const double* in, int n, double* out)
{
    tally t;
    std::memcpy(out, in, sizeof(double) * static_cast<std::size_t>(n));
    pow15_in_place(out, n);
    for (int k = 0; k < n; ++k)
        if (bits(out[k]) != bits(std::pow(in[k], 1.5))) {
            // One line per call is enough to reproduce a failure, and a broken route does not
            // flood the output. %a prints the doubles exactly, so that a difference in the last
            // bit shows.
            if (t.mismatches == 0)
                std::printf("  mismatch: pow(%a, 1.5) = %a, quick route %a\n", in[k],
                            std::pow(in[k], 1.5), out[k]);
            ++t.mismatches;
        }
    t.values = n;
    // Counted from `in`, since `out` holds results by now and no longer the memberships.
    t.quick = pow15_quick_count(in, n);
    return t;
}

// Arguments of exp: a third uniform over the whole range and beyond both
// ends, a third where AGG's arguments mostly lie, a third in any octave
// below 2^6 of either sign.
void fill_exp(rng64& rng, double* x, int n)
{
    for (int k = 0; k < n; ++k) {
        const std::uint64_t r = rng();
        const double u = static_cast<double>(r >> 11) * 0x1p-53;
        // Case 0 covers [-760, 720), past the points where exp rounds to 0 (about -745.1) and
        // overflows (about 709.8). Case 1 covers [-50, 5).
        switch (r % 3) {
        case 0: x[k] = -760.0 + 1480.0 * u; break;
        case 1: x[k] = -50.0 + 55.0 * u; break;
        default: {
            // A second draw gives the significand and an exponent from 5 down to -64, so
            // magnitudes lie in [2^-64, 2^6). The sign comes from bit 2 of the first draw.
            const std::uint64_t q = rng();
            x[k] = std::ldexp(1.0 + static_cast<double>(q >> 12) * 0x1p-52,
                              5 - static_cast<int>(q % 70)) * ((r >> 2 & 1) != 0 ? -1.0 : 1.0);
        }
        }
    }
}

// Same scheme as check(): the quick route works on the copy, the library on the original, and the
// two are compared bit by bit. The quick count again has to come from `in`.
tally check_exp(const double* in, int n, double* out)
{
    tally t;
    std::memcpy(out, in, sizeof(double) * static_cast<std::size_t>(n));
    exp_in_place(out, n);
    for (int k = 0; k < n; ++k)
        if (bits(out[k]) != bits(std::exp(in[k]))) {
            if (t.mismatches == 0)
                std::printf("  mismatch: exp(%a) = %a, quick route %a\n", in[k], std::exp(in[k]),
                            out[k]);
            ++t.mismatches;
        }
    t.values = n;
    t.quick = exp_quick_count(in, n);
    return t;
}

// Every multiple of ln2/8 in the quick range and its neighbours, where the
// reduction's integer and the table's entry change; the ends of the range.
std::vector<double> exp_edges()
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    std::vector<double> v = {0.0, -0.0, -708.0, 709.0, EXP_ZERO_AT, -inf, inf};
    // The constant is ln2/8 as a double. k = -8170 gives about -707.88 and k = 8182 about 708.92,
    // so the multiples stay inside the ends -708 and 709, which are listed separately above.
    for (int k = -8170; k <= 8182; ++k) {
        double b = k * 0x1.62e42fefa39efp-4;
        // Stepping 64 doubles down and then collecting 128 upwards gives the 64 below the
        // multiple, the multiple itself and the 63 above it. For k = 0 these are subnormals of
        // both signs around 0.
        for (int step = 0; step < 64; ++step)
            b = std::nextafter(b, -inf);
        for (int step = 0; step < 128; ++step, b = std::nextafter(b, inf))
            v.push_back(b);
    }
    // Adds the lower neighbour of each value, which matters for the single values at the top of
    // the list. The loop runs over a temporary copy because push_back on `v` may reallocate and
    // would invalidate its iterators.
    for (double& x : std::vector<double>(v))
        v.push_back(std::nextafter(x, -inf));
    return v;
}

std::vector<double> edges()
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    auto up = [](double v) { return std::nextafter(v, inf); };
    auto down = [](double v) { return std::nextafter(v, -inf); };
    const double denorm = std::numeric_limits<double>::denorm_min();
    std::vector<double> v = {0.0, -0.0, 1.0, denorm, down(DBL_MIN), DBL_MIN, up(DBL_MIN),
                             1.0 - 0x1p-53, 0x1p-680, down(0x1p-680), up(0x1p-680), 0x1p-300,
                             POW15_ZERO_AT, down(POW15_ZERO_AT), up(POW15_ZERO_AT)};
    // Every power of two from the smallest subnormal up to 1, where the exponent changes between
    // neighbours. At the ends, down(2^-1074) is 0 and up(1.0) lies one step above 1.
    for (int e = -1074; e <= 0; ++e) {
        const double p = std::ldexp(1.0, e);
        v.insert(v.end(), {p, up(p), down(p)});
    }
    for (int k = 1; k < (1 << 20); ++k) {  // squares, where u^1.5 is exact or nearly, also scaled
        // k * k stays below 2^40, so r * r is exact. For k = 3 it is 9 * 2^-40, whose power 1.5 is
        // exactly 27 * 2^-60. The scales have even exponents, so they keep this property: 2^-400
        // becomes 2^-600 and 2^-638 becomes 2^-957.
        const double r = k * 0x1p-20;
        for (double s : {1.0, 0x1p-400, 0x1p-638})
            v.insert(v.end(), {r * r * s, up(r * r * s), down(r * r * s)});
    }
    return v;
}

// Reads the clock itself, so it has to be called straight after the timed loop; work placed in
// between would be counted.
double ns_per(clock_type::time_point t0, long calls)
{
    return std::chrono::duration<double, std::nano>(clock_type::now() - t0).count() /
           static_cast<double>(calls);
}

// One thread, ns per value: the quick route and the library on the same
// uniform memberships, and exp where its result is 0.
void timing()
{
    constexpr int N = 1 << 16;
    // 60 passes over 65536 values, about 3.9 million calls behind each figure. The fixed seed
    // below gives the same inputs on each run.
    constexpr int REPS = 60;
    std::vector<double> in(N), out(N);
    rng64 rng{7};
    for (double& u : in)
        u = static_cast<double>(rng() >> 11) * 0x1p-53;
    // Takes one result from each pass and is tested in the last printf. Without a use of the
    // results the compiler could drop the timed loops.
    double sink = 0.0;
    auto t0 = clock_type::now();
    for (int r = 0; r < REPS; ++r) {
        // The copy has to be repeated in each pass, as the previous one turned the inputs into
        // results. Its time is part of the quick figure; the library loop reads `in` directly and
        // needs no copy.
        std::memcpy(out.data(), in.data(), sizeof(double) * N);
        pow15_in_place(out.data(), N);
        sink += out[static_cast<std::size_t>(r)];
    }
    const double quick = ns_per(t0, static_cast<long>(N) * REPS);
    // Has to be taken before `in` is refilled with arguments for exp below.
    const double share = static_cast<double>(pow15_quick_count(in.data(), N)) / N;
    t0 = clock_type::now();
    for (int r = 0; r < REPS; ++r) {
        for (int k = 0; k < N; ++k)
            out[static_cast<std::size_t>(k)] = std::pow(in[static_cast<std::size_t>(k)], 1.5);
        sink += out[static_cast<std::size_t>(r)];
    }
    const double library = ns_per(t0, static_cast<long>(N) * REPS);
    // Reuses the buffer for exponents from -50 to 0. The pow figures are complete by now.
    for (double& x : in)
        x = -50.0 * static_cast<double>(rng() >> 11) * 0x1p-53;
    t0 = clock_type::now();
    for (int r = 0; r < REPS; ++r) {
        std::memcpy(out.data(), in.data(), sizeof(double) * N);
        exp_in_place(out.data(), N);
        sink += out[static_cast<std::size_t>(r)];
    }
    const double exp_in_range = ns_per(t0, static_cast<long>(N) * REPS);
    const double exp_share = static_cast<double>(exp_quick_count(in.data(), N)) / N;
    t0 = clock_type::now();
    for (int r = 0; r < REPS; ++r) {
        for (int k = 0; k < N; ++k)
            out[static_cast<std::size_t>(k)] = std::exp(in[static_cast<std::size_t>(k)]);
        sink += out[static_cast<std::size_t>(r)];
    }
    const double exp_in_range_library = ns_per(t0, static_cast<long>(N) * REPS);
    // Arguments from -746 down to about -1046, all below the point near -745.13 where exp rounds
    // to 0. Both loops therefore add zeros, and `sink` keeps its value while still depending on
    // the calls.
    for (double& x : in)
        x = -746.0 - static_cast<double>(rng() >> 11) * 0x1p-53 * 300.0;
    t0 = clock_type::now();
    for (int r = 0; r < REPS; ++r)
        for (int k = 0; k < N; ++k)
            sink += exp_or_zero(in[static_cast<std::size_t>(k)]);
    const double exp_quick = ns_per(t0, static_cast<long>(N) * REPS);
    t0 = clock_type::now();
    for (int r = 0; r < REPS; ++r)
        for (int k = 0; k < N; ++k)
            sink += std::exp(in[static_cast<std::size_t>(k)]);
    const double exp_library = ns_per(t0, static_cast<long>(N) * REPS);
    std::printf("one thread, ns per value: pow(u, 1.5) on uniform u: quick route %.2f, library %.2f"
                " (%.1fx; %.1f%% without a library call)\n",
                quick, library, library / quick, 100.0 * share);
    std::printf("                          exp(x) on uniform x in [-50, 0]: quick route %.2f, "
                "library %.2f (%.1fx; %.1f%% without a library call)\n",
                exp_in_range, exp_in_range_library, exp_in_range_library / exp_in_range,
                100.0 * exp_share);
    std::printf("                          exp(x) where it is 0: %.2f, library %.2f%s\n", exp_quick,
                exp_library, sink == 1.0 ? " " : "");
}

// A double of random significand (its last `zeros` bits 0) and binade.
double random_double(rng64& rng, int e_min, int e_max, int zeros = 0)
{
    // Keeps 52 random fraction bits and clears the last `zeros` of them by shifting down and up
    // again: with zeros = 3, 22 (10110) becomes 16 (10000). The leading 1 is added below, so the
    // result is a normal number.
    const std::uint64_t m = (rng() >> 12) >> zeros << zeros;
    // Both ends are included: -420 to 420 is 841 possible exponents.
    const int e = e_min + static_cast<int>(rng() % static_cast<unsigned>(e_max - e_min + 1));
    return std::ldexp(1.0 + static_cast<double>(m) * 0x1p-52, e);
}

// Beside the counts per pair this keeps counts per divisor: `in_range` for those between 2^-400
// and 2^400, and `refused` for those among them that prepare_divisor does not mark as quick.
struct quotient_tally {
    long values = 0, mismatches = 0, quick = 0, divisors = 0, refused = 0, in_range = 0;
};

// One random divisor (a quarter of them with their last 1 to 4 bits 0, a
// few out of the quick range) and `n` dividends: every one next to a
// rounding boundary, at three scales, then random ones of any binade.
void quotient_chunk(rng64& rng, int n, quotient_tally& t)
{
    const std::uint64_t r = rng();
    // The low two bits of r choose the quarter with trailing zeros, and the next two say how many:
    // 0 to 3 becomes 1 to 4. Of the 841 exponents, 800 lie wholly inside the range tested below.
    const double b = random_double(rng, -420, 420, r % 4 == 0 ? 1 + static_cast<int>(r >> 2 & 3) : 0);
    std::vector<double> a;
    for (int shift : {0, -300, 300}) {
        const std::vector<double> near = near_boundary_dividends(b, shift);
        a.insert(a.end(), near.begin(), near.end());
    }
    // Fills up with random dividends behind the boundary cases. Their quotients lie between 2^-981
    // and 2^981, so none of these overflows or becomes subnormal.
    while (static_cast<int>(a.size()) < n)
        a.push_back(random_double(rng, -560, 560));
    // Matters when the boundary cases alone outnumber n, as they may in a short last chunk: the
    // loop above then adds nothing and the surplus is cut, so that the values add up to the
    // requested count.
    a.resize(static_cast<std::size_t>(n));
    std::vector<double> q(a.size());
    t.quick += quotients(a.data(), b, q.data(), n);
    for (int k = 0; k < n; ++k)
        if (bits(q[static_cast<std::size_t>(k)]) != bits(a[static_cast<std::size_t>(k)] / b)) {
            if (t.mismatches == 0)
                std::printf("  mismatch: %a / %a = %a, quick route %a\n", a[static_cast<std::size_t>(k)], b,
                            a[static_cast<std::size_t>(k)] / b, q[static_cast<std::size_t>(k)]);
            ++t.mismatches;
        }
    const bool in_range = b >= 0x1p-400 && b <= 0x1p400;
    t.in_range += in_range;
    // The && asks prepare_divisor only about divisors in range, so one out of range does not count
    // as refused.
    t.refused += in_range && !prepare_divisor(b).quick;
    t.values += n;
    ++t.divisors;
}

// One thread, ns per quotient: the quick route and the division, one
// divisor, dividends as AGG's squared distances are.
void quotient_timing()
{
    constexpr int N = 1 << 16;
    constexpr int REPS = 100;
    std::vector<double> a(N), q(N);
    rng64 rng{17};
    for (double& v : a) {
        // u is uniform in [-3, 3), so the dividends are squares from 0 to 9, with the small ones
        // more frequent.
        const double u = static_cast<double>(rng() >> 11) * 0x1p-53 * 6.0 - 3.0;
        v = u * u;
    }
    const double b = 1.7320508075688772;
    double sink = 0.0;
    auto t0 = clock_type::now();
    for (int r = 0; r < REPS; ++r) {
        quotients(a.data(), b, q.data(), N);
        sink += q[static_cast<std::size_t>(r)];
    }
    const double quick = ns_per(t0, static_cast<long>(N) * REPS);
    t0 = clock_type::now();
    for (int r = 0; r < REPS; ++r) {
        for (int k = 0; k < N; ++k)
            q[static_cast<std::size_t>(k)] = a[static_cast<std::size_t>(k)] / b;
        sink += q[static_cast<std::size_t>(r)];
    }
    const double division = ns_per(t0, static_cast<long>(N) * REPS);
    std::printf("                          a / b, one divisor: quick route %.2f, division %.2f "
                "(%.1fx)%s\n",
                quick, division, division / quick, sink == 1.0 ? " " : "");
}

// The quick quotients against the division on `count` pairs, on `threads`
// threads; returns the mismatches.
long quotient_checks(long count, unsigned threads)
{
    constexpr int PER_DIVISOR = 4096;
    const auto t0 = clock_type::now();
    // Rounds up so that a remainder gets a chunk of its own: 10000 pairs make 3 chunks, of 4096,
    // 4096 and 1808.
    const long chunks = (count + PER_DIVISOR - 1) / PER_DIVISOR;
    std::atomic<long> next{0};
    // One tally per thread, written by that thread alone and read after the joins, so the counts
    // need neither locks nor atomics.
    std::vector<quotient_tally> per(threads);
    std::vector<std::thread> team;
    for (unsigned w = 0; w < threads; ++w)
        team.emplace_back([&, w] {
            for (long c; (c = next.fetch_add(1)) < chunks;) {
                // Seeded by the chunk and not by the thread: the pairs tested are the same
                // whichever thread takes the chunk and however many threads there are.
                rng64 rng{static_cast<std::uint64_t>(c) * 0xd1342543de82ef95ull + 5};
                quotient_chunk(rng, static_cast<int>(std::min<long>(PER_DIVISOR, count - c * PER_DIVISOR)),
                               per[w]);
            }
        });
    for (auto& t : team)
        t.join();
    quotient_tally all;
    for (const quotient_tally& t : per) {
        all.values += t.values;
        all.mismatches += t.mismatches;
        all.quick += t.quick;
        all.divisors += t.divisors;
        all.refused += t.refused;
        all.in_range += t.in_range;
    }
    std::printf("random quotients: %ld pairs (%ld divisors) on %u threads, %ld mismatches, %.2f%% "
                "without a division, %ld of %ld divisors in range refused (%.1f s)\n",
                all.values, all.divisors, threads, all.mismatches,
                100.0 * static_cast<double>(all.quick) / static_cast<double>(all.values), all.refused,
                all.in_range, std::chrono::duration<double>(clock_type::now() - t0).count());
    std::printf("a / b equal to the division on every pair: %s\n", all.mismatches == 0 ? "met" : "MISSED");
    return all.mismatches;
}

}  // namespace

// One random AGG pass state: dim 1 to 24, 1 to 10 clusters, centres in
// [-10, 10], variances from 0.01 to 100, unequal priors; then records
// around its clusters at spreads from 10^-4 to 10^2, so that values from
// all but zero to all zero (and one sole cluster) occur. Returns the rows
// whose weights or kernel values differ (with the skips and the quick
// quotients, without the skips, and without either), and counts rows and
// sole rows.
long agg_chunk(rng64& rng, long values, long& rows_done, long& sole_rows)
{
    auto uniform = [&] { return static_cast<double>(rng() >> 11) * 0x1p-53; };
    auto rs = std::make_unique<run_state>();
    rs->dim = 1 + static_cast<int>(rng() % 24);
    rs->n_clust = 1 + static_cast<int>(rng() % 10);
    rs->exp_factor = 1.0;
    const int dim = rs->dim, nc = rs->n_clust;
    double prior_sum = 0.0;
    for (int i = 0; i < nc; ++i) {
        // Grows into the sum of the logs of the variances, which is the log determinant of a
        // diagonal covariance matrix. It has to match `var`, so both are filled in the same loop.
        rs->log_det[i] = 0.0;
        for (int d = 0; d < dim; ++d) {
            rs->centers[d][i] = -10.0 + 20.0 * uniform();
            rs->var[d][i] = std::pow(10.0, -2.0 + 4.0 * uniform());
            rs->log_det[i] += std::log(rs->var[d][i]);
        }
        rs->prior[i] = uniform();
        prior_sum += rs->prior[i];
    }
    // Needs the complete sum, hence a second loop. The shares are squared after scaling: raw
    // priors 0.3 and 0.1 become 0.75 and 0.25, then 0.5625 and 0.0625.
    for (int i = 0; i < nc; ++i)
        rs->prior[i] = std::pow(rs->prior[i] / prior_sum, 2.0);
    auto on = std::make_unique<pass_params>(), off = std::make_unique<pass_params>(),
         divided = std::make_unique<pass_params>();
    // Three settings of the same state. `on` and `off` differ in the skips, `off` and `divided` in
    // the quick quotients, so a mismatch between two of them points at one of the two shortcuts.
    load_agg_params(*rs, rs->dim, *on, true);
    load_agg_params(*rs, rs->dim, *off, false);
    // The full computation with the divisions themselves.
    load_agg_params(*rs, rs->dim, *divided, false);
    divided->quick_quotients = false;
    // Records are whole, so the kernel values are rounded down to a multiple of nc: 20000 values
    // with 7 clusters give 2857 rows and 19999 values. A small request still gets one row.
    const int rows = static_cast<int>(std::max<long>(1, values / nc));
    // Rows in the output arrays are `stride` apart, which may be more than nc. Cluster i of row r
    // is at r * stride + i.
    const int stride = padded_width(nc);
    std::vector<double> x(static_cast<std::size_t>(rows) * dim);
    for (int r = 0; r < rows; ++r) {
        const int i = static_cast<int>(rng() % static_cast<unsigned>(nc));
        const double sd = std::pow(10.0, -4.0 + 6.0 * uniform());
        for (int d = 0; d < dim; ++d) {
            // A sum of three uniforms: near enough to normal, and quick.
            const double z = (uniform() + uniform() + uniform() - 1.5) * 2.0;
            // z has mean 0 and variance 4 * 3/12 = 1, so sd is the true spread of the records. z
            // stays within 3 of 0.
            x[static_cast<std::size_t>(r) * dim + d] = rs->centers[d][i] + sd * z;
        }
    }
    std::vector<double> a(static_cast<std::size_t>(rows) * stride), b(a.size());
    long bad = 0;
    // Compares the kernel values with and without the skips. Differences are counted here without
    // a message, and the padding behind column nc is left out.
    kernel_values(*on, x.data(), rows, a.data());
    kernel_values(*off, x.data(), rows, b.data());
    for (int r = 0; r < rows; ++r)
        for (int i = 0; i < nc; ++i)
            if (bits(a[static_cast<std::size_t>(r) * stride + i]) !=
                bits(b[static_cast<std::size_t>(r) * stride + i]))
                ++bad;
    // Reuses both arrays, now for the weights. This comparison covers whole rows with their
    // padding, so k in the message is a flat index: row k / stride, column k % stride.
    block_weights(*off, x.data(), rows, a.data());
    block_weights(*divided, x.data(), rows, b.data());
    for (std::size_t k = 0; k < a.size(); ++k)
        if (bits(a[k]) != bits(b[k])) {
            if (bad == 0)
                std::printf("  mismatch: %d dims, %d clusters, weight %zu by the quick quotients %a, "
                            "divided %a\n", dim, nc, k, a[k], b[k]);
            ++bad;
        }
    // Only `a` is computed again; `b` still holds the weights of `divided`. The loop below thus
    // checks both shortcuts together against the plain computation, and relies on this order of
    // calls.
    block_weights(*on, x.data(), rows, a.data());
    for (int r = 0; r < rows; ++r) {
        int ones = 0;
        for (int i = 0; i < nc; ++i) {
            const double w = a[static_cast<std::size_t>(r) * stride + i];
            ones += w == 1.0;
            if (bits(w) != bits(b[static_cast<std::size_t>(r) * stride + i])) {
                if (bad == 0)
                    std::printf("  mismatch: %d dims, %d clusters, row %d cluster %d: %a instead "
                                "of %a\n",
                                dim, nc, r, i, w, b[static_cast<std::size_t>(r) * stride + i]);
                ++bad;
            }
        }
        // A row counts as sole when exactly one weight is 1. With a single cluster that would tell
        // nothing, so those states are left out.
        sole_rows += ones == 1 && nc > 1;
    }
    rows_done += rows;
    return bad;
}

// AGG's skips on `count` kernel values in chunks of random states, on
// `threads` threads; returns the mismatches.
long agg_skips(long count, unsigned threads)
{
    constexpr long AGG_CHUNK = 20000;  // kernel values per random state
    const auto t0 = clock_type::now();
    std::atomic<long> next{0}, bad{0}, rows{0}, sole{0};
    const long chunks = (count + AGG_CHUNK - 1) / AGG_CHUNK;
    std::vector<std::thread> team;
    for (unsigned w = 0; w < threads; ++w)
        team.emplace_back([&] {
            // Counted locally and added to the shared atomics once at the end, so the threads do
            // not contend for them in every chunk.
            long my_rows = 0, my_sole = 0, my_bad = 0;
            for (long c; (c = next.fetch_add(1)) < chunks;) {
                rng64 rng{static_cast<std::uint64_t>(c) * 0x9e3779b97f4a7c15ull + 11};
                my_bad += agg_chunk(rng, std::min(AGG_CHUNK, count - c * AGG_CHUNK), my_rows,
                                    my_sole);
            }
            rows += my_rows;
            sole += my_sole;
            bad += my_bad;
        });
    for (auto& t : team)
        t.join();
    const double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    std::printf("AGG skips: %ld kernel values in %ld records on %u threads, %ld mismatches, "
                "%.1f%% of the records with a sole cluster (%.1f s)\n",
                count, rows.load(), threads, bad.load(),
                100.0 * static_cast<double>(sole.load()) / static_cast<double>(rows.load()), secs);
    std::printf("AGG kernel values and weights equal to the full computation: %s\n",
                bad.load() == 0 ? "met" : "MISSED");
    return bad.load();
}

int main(int argc, char** argv)
{
    long count = 1'000'000'000;
    // hardware_concurrency() may return 0 when the number is unknown; at least one thread is
    // needed to do the work.
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        // An option in last place without its value fails this test and ends in the usage message
        // with status 2.
        if (arg == "--count" && a + 1 < argc)
            count = std::atol(argv[++a]);
        else if (arg == "--threads" && a + 1 < argc)
            threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++a])));
        else {
            std::fprintf(stderr, "usage: exact_math_bench [--count N] [--threads T]\n");
            return 2;
        }
    }

    // The timings come first, while no other thread of this program is running to disturb them.
    timing();
    quotient_timing();

    const auto t0 = clock_type::now();
    const std::vector<double> edge = edges();
    std::vector<double> out(edge.size());
    // The edges go through in one call on this thread. Its mismatches start the total that decides
    // the exit status.
    tally total = check(edge.data(), static_cast<int>(edge.size()), out.data());
    std::printf("edges: %ld values, %ld mismatches\n", total.values, total.mismatches);

    std::atomic<long> next{0};
    const long chunks = (count + CHUNK - 1) / CHUNK;
    std::vector<tally> per(threads);
    std::vector<std::thread> team;
    for (unsigned w = 0; w < threads; ++w)
        team.emplace_back([&, w] {
            // Allocated once per thread and reused for each chunk. The last chunk may fill just
            // the first n entries.
            std::vector<double> in(CHUNK), res(CHUNK);
            for (long c; (c = next.fetch_add(1)) < chunks;) {
                rng64 rng{static_cast<std::uint64_t>(c) * 0x2545f4914f6cdd1dull + 1};
                const int n = static_cast<int>(std::min<long>(CHUNK, count - c * CHUNK));
                fill(rng, in.data(), n);
                const tally t = check(in.data(), n, res.data());
                per[w].values += t.values;
                per[w].mismatches += t.mismatches;
                per[w].quick += t.quick;
            }
        });
    for (auto& t : team)
        t.join();
    tally random;
    for (const tally& t : per) {
        random.values += t.values;
        random.mismatches += t.mismatches;
        random.quick += t.quick;
    }
    // Only the mismatches are merged. The counts and the percentage printed below are those of the
    // random values, without the edges.
    total.mismatches += random.mismatches;
    const double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    std::printf("random memberships: %ld values on %u threads, %ld mismatches, %.2f%% without a "
                "library call (%.1f s)\n",
                random.values, threads, random.mismatches,
                100.0 * static_cast<double>(random.quick) / static_cast<double>(random.values), secs);
    std::printf("pow(u, 1.5) equal to the library on every value: %s\n",
                total.mismatches == 0 ? "met" : "MISSED");

    const auto t1 = clock_type::now();
    const std::vector<double> exp_edge = exp_edges();
    std::vector<double> exp_out(exp_edge.size());
    tally exp_total = check_exp(exp_edge.data(), static_cast<int>(exp_edge.size()), exp_out.data());
    std::printf("exp edges: %ld values, %ld mismatches\n", exp_total.values, exp_total.mismatches);
    // The counter and the team are used again for exp with the same number of chunks. That is
    // possible because the threads above have been joined: destroying a joinable std::thread ends
    // the program.
    next = 0;
    std::vector<tally> exp_per(threads);
    team.clear();
    for (unsigned w = 0; w < threads; ++w)
        team.emplace_back([&, w] {
            std::vector<double> in(CHUNK), res(CHUNK);
            for (long c; (c = next.fetch_add(1)) < chunks;) {
                rng64 rng{static_cast<std::uint64_t>(c) * 0x9e6c63d0676a9a99ull + 3};
                const int n = static_cast<int>(std::min<long>(CHUNK, count - c * CHUNK));
                fill_exp(rng, in.data(), n);
                const tally t = check_exp(in.data(), n, res.data());
                exp_per[w].values += t.values;
                exp_per[w].mismatches += t.mismatches;
                exp_per[w].quick += t.quick;
            }
        });
    for (auto& t : team)
        t.join();
    tally exp_random;
    for (const tally& t : exp_per) {
        exp_random.values += t.values;
        exp_random.mismatches += t.mismatches;
        exp_random.quick += t.quick;
    }
    exp_total.mismatches += exp_random.mismatches;
    std::printf("random arguments: %ld values on %u threads, %ld mismatches, %.2f%% without a "
                "library call (%.1f s)\n",
                exp_random.values, threads, exp_random.mismatches,
                100.0 * static_cast<double>(exp_random.quick) / static_cast<double>(exp_random.values),
                std::chrono::duration<double>(clock_type::now() - t1).count());
    std::printf("exp(x) equal to the library on every value: %s\n",
                exp_total.mismatches == 0 ? "met" : "MISSED");
    total.mismatches += exp_total.mismatches;
    // Earlier mismatches do not stop the run, so one run reports on all the routes. The exit
    // status joins the results at the end.
    total.mismatches += quotient_checks(count, threads);
    const long agg_bad = agg_skips(count, threads);
    return total.mismatches == 0 && agg_bad == 0 ? 0 : 1;
}
