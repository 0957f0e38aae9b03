#include "search/smallest_sums.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/run_state.h"

// General selection counts and positions never exceed the values of a call.
static_assert(MAX_SEARCH < 65536, "bucket counts are 16-bit");

// Why a bucket can be added as a block.
//
// Let the running sum s lie in the binade [2^e, 2^(e+1)), whose doubles are
// the multiples of u = 2^(e-52), and let v >= 0 be the next value. While the
// exact s + v stays below 2^(e+1) - u/2, it rounds to a multiple of u, and
// since s is one, the step adds u * round(v / u): what it adds depends on v
// alone -- except when v / u lies exactly halfway between two integers,
// where rounding to even looks at s. So for values w_1 .. w_m of which none
// lies halfway, if T = s + u * (round(w_1 / u) + ... + round(w_m / u)) is
// below 2^(e+1), adding them one by one in any order, ascending among them,
// gives exactly T: by induction every partial sum is the matching partial
// T, a multiple of u in the binade, and the steps only grow towards T.
//
// Which buckets qualify follows from bounds on the running sum: the values
// of a bucket lie between its edges, so the sum of all smaller buckets lies
// between their counts times their lower and upper edges; a bucket whose
// whole range of running sums lies inside one binade is a block. Rounding
// moves the running sum of at most MAX_SEARCH ascending values by less than
// 1e-11 of itself, far inside SUM_MARGIN. Before a block is taken the exact
// running sum is checked against the binade all the same, and a failed
// check sends the call to the general selection.

namespace {

// A bucket for every few values, and never more than the first-level
// cache holds the counts of.
constexpr int MAX_BUCKETS = 2048;
constexpr int VALUES_PER_BUCKET = 8;
// A block only holds values below 2^-TIE_GUARD of the running sum: a value
// lies halfway between grid points with a chance of about 2^-(e - f) for its
// binade f, and each such bucket costs a sort.
constexpr int TIE_GUARD = 6;
constexpr double SUM_MARGIN = 1e-9;  // relative slack on the bounds of the running sum
// Grids of binades outside this range could fall below the normal doubles.
constexpr int MIN_BINADE = -960;
constexpr int MAX_BINADE = 960;
constexpr double HALF_ULP_SHIFT = 4503599627370496.0;  // 2^52: (a + 2^52) - 2^52 rounds a below 2^52 to an integer

constexpr double SORTED = -1.0;  // scale of a bucket added value by value
constexpr double UNUSED = 0.0;   // scale of a bucket beyond the largest k

// The general selection buckets values by their leading bits: a bucket for
// every few records, few enough for the counts to stay in the first-level
// cache.
constexpr int RANGE_BINADES = 12;  // below 1/4096 of the largest distance: few values, one bucket
constexpr int MIN_BIT_BUCKETS = 64;
constexpr int MAX_BIT_BUCKETS = 16384;
constexpr int SMALL_BUCKET = 16;  // a larger bucket is sorted on its own first

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Binade of a positive normal double: x in [2^e, 2^(e+1)).
int binade(double x) { return static_cast<int>((bits(x) >> 52) & 0x7ff) - 1023; }

double power_of_two(int e)
{
    return std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52);
}

void insertion_sort(std::uint64_t* p, int n)
{
    for (int i = 1; i < n; ++i) {
        const std::uint64_t v = p[i];
        int j = i;
        for (; j > 0 && p[j - 1] > v; --j)
            p[j] = p[j - 1];
        p[j] = v;
    }
}

int bit_bucket_count(int n)
{
    const unsigned want = std::bit_ceil(static_cast<unsigned>(std::max(n, 1))) / 4;
    return std::clamp(static_cast<int>(want), MIN_BIT_BUCKETS, MAX_BIT_BUCKETS);
}

// Records sums[j] for every ks[j] equal to `added`.
void note_sums(const int* ks, int nk, int& j, int added, double s, double* sums)
{
    while (j < nk && ks[j] == added)
        sums[j++] = s;
}

}  // namespace

sums_scratch::sums_scratch(int capacity)
    : count(MAX_BUCKETS), start(MAX_BUCKETS + 1), scale(MAX_BUCKETS), block(MAX_BUCKETS),
      grid(MAX_BUCKETS), tie(MAX_BUCKETS), which(MAX_BUCKETS), tied(2 * MAX_BUCKETS),
      bits_count(MAX_BIT_BUCKETS + 1)
{
    reserve(capacity);
}

void sums_scratch::reserve(int capacity)
{
    const std::size_t n = static_cast<std::size_t>(std::max(capacity, 0));
    if (aside.size() >= n + 1)
        return;
    aside.resize(n + 1);
    in_order.resize(n + 1);
    picked.resize(n + 1);
    large.resize(n / SMALL_BUCKET + 1);
}

namespace {

// The general selection, for any values: the kmax smallest sorted in full,
// then added in order. The bit patterns of the values order like the values
// (never negative zero, never NaN), and the buckets are ranges of bit
// patterns, even steps over the RANGE_BINADES binades below `top` (all
// smaller values in the first), so they keep the order and only the values
// within a bucket still need sorting.
void general_sums(const double* values, int n, double top, const int* ks, int nk, double* sums,
                  std::uint64_t* picked, std::uint16_t* count, int* large)
{
    const int kmax = ks[nk - 1];
    const std::uint64_t high = bits(top);
    const std::uint64_t range = std::uint64_t{RANGE_BINADES} << 52;
    const std::uint64_t base = high > range ? high - range : 0;
    const std::uint64_t span = high - base;
    const int buckets = bit_bucket_count(n);
    int shift = 0;
    while ((span >> shift) >= static_cast<std::uint64_t>(buckets))
        ++shift;

    auto bucket_of = [base, shift](double v) {
        const std::uint64_t key = bits(v);
        return static_cast<int>((key > base ? key - base : 0) >> shift);
    };
    std::fill(count, count + buckets + 1, std::uint16_t{0});
    for (int f = 0; f < n; ++f)
        ++count[bucket_of(values[f])];
    // Buckets 0 .. cut hold the kmax smallest values and perhaps more; each
    // gets its start.
    int cut = 0;
    int taken = 0;
    int n_large = 0;
    for (;; ++cut) {
        const int c = count[cut];
        count[cut] = static_cast<std::uint16_t>(taken);
        taken += c;
        if (c > SMALL_BUCKET)
            large[n_large++] = cut;
        if (taken >= kmax)
            break;
    }
    // Every later value is written to the one slot behind them, without a
    // branch, and overwritten by the next.
    count[cut + 1] = static_cast<std::uint16_t>(taken);
    for (int f = 0; f < n; ++f) {
        const int i = std::min(bucket_of(values[f]), cut + 1);
        picked[count[i]] = bits(values[f]);
        count[i] = static_cast<std::uint16_t>(count[i] + (i <= cut));
    }
    // count[i] is now the end of bucket i.
    for (int j = 0; j < n_large; ++j) {
        const int i = large[j];
        std::sort(picked + (i == 0 ? 0 : count[i - 1]), picked + count[i]);
    }
    // Values are out of order only within a bucket now.
    insertion_sort(picked, taken);
    double s = 0.0;
    int j = 0;
    note_sums(ks, nk, j, 0, s, sums);
    for (int i = 0; i < kmax; ++i) {
        s = s + std::bit_cast<double>(picked[i]);
        note_sums(ks, nk, j, i + 1, s, sums);
    }
}

// Four values side by side; each lane rounds alone.
using quad = double __attribute__((vector_size(4 * sizeof(double))));
using quad_index = std::int32_t __attribute__((vector_size(4 * sizeof(std::int32_t))));
using quad_mask = std::int64_t __attribute__((vector_size(4 * sizeof(std::int64_t))));

// The per-value passes, compiled a second time for processors with 256-bit
// vectors; both versions compute the same numbers.
#define FAST_KERNEL __attribute__((target_clones("avx2", "default")))

[[gnu::always_inline]] inline quad load_quad(const double* p)
{
    quad v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Bucket of each value: even steps from 0, the last bucket open upwards.
struct bucketing {
    double to_bucket;  // buckets per unit of value
    int last;          // the last bucket, open upwards

    [[gnu::always_inline]] quad_index of(quad v) const
    {
        const quad x = v * to_bucket;
        const quad limit = quad{} + static_cast<double>(last);
        return __builtin_convertvector(x < limit ? x : limit, quad_index);
    }

    [[gnu::always_inline]] int of(double v) const
    {
        return std::min(last, static_cast<int>(v * to_bucket));
    }
};

// Values per bucket; returns how many are zero.
FAST_KERNEL int count_values(const double* values, int n, bucketing bk, std::uint32_t* count)
{
    quad_mask zero_lanes{};
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const quad v = load_quad(values + i);
        const quad_index b = bk.of(v);
        ++count[b[0]];
        ++count[b[1]];
        ++count[b[2]];
        ++count[b[3]];
        zero_lanes += v == 0.0;  // -1 per zero
    }
    int zeros = -static_cast<int>(zero_lanes[0] + zero_lanes[1] + zero_lanes[2] + zero_lanes[3]);
    for (; i < n; ++i) {
        ++count[bk.of(values[i])];
        zeros += values[i] == 0.0;
    }
    return zeros;
}

// One value of add_blocks.
[[gnu::always_inline]] inline void add_block_value(double v, int b, const double* scale,
                                                   double* block, std::uint8_t* tie,
                                                   int* tied, int& n_tied, double* aside,
                                                   int& n_aside)
{
    const double m = scale[b];
    aside[n_aside] = v;
    n_aside += (m < 0.0) & (v != 0.0);
    const double a = v * std::max(m, 0.0);
    const double r = (a + HALF_ULP_SHIFT) - HALF_ULP_SHIFT;
    block[b] += r;
    if (std::fabs(a - r) == 0.5 && !tie[b]) {
        tie[b] = 1;
        tied[n_tied++] = b;
    }
}

// The values of sorted buckets into `aside` (zeros need no place: they
// come first and add nothing), the rounded values of blocks into their
// block sums; a value halfway between grid points flags its bucket and
// lists it in `tied`. Returns the count set aside.
FAST_KERNEL int add_blocks(const double* values, int n, bucketing bk, const double* scale,
                           double* block, std::uint8_t* tie, int* tied, int& n_tied,
                           double* aside)
{
    int n_aside = 0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const quad v = load_quad(values + i);
        const quad_index b = bk.of(v);
        const quad m = {scale[b[0]], scale[b[1]], scale[b[2]], scale[b[3]]};
        for (int j = 0; j < 4; ++j) {
            aside[n_aside] = v[j];
            n_aside += (m[j] < 0.0) & (v[j] != 0.0);
        }
        const quad a = v * (m > 0.0 ? m : quad{});
        const quad r = (a + HALF_ULP_SHIFT) - HALF_ULP_SHIFT;
        const quad d = a - r;
        const quad_mask half = (d == 0.5) | (d == -0.5);
        if (__builtin_expect((half[0] | half[1] | half[2] | half[3]) != 0, 0)) {
            for (int j = 0; j < 4; ++j)
                if (half[j] && !tie[b[j]]) {
                    tie[b[j]] = 1;
                    tied[n_tied++] = b[j];
                }
        }
        block[b[0]] += r[0];
        block[b[1]] += r[1];
        block[b[2]] += r[2];
        block[b[3]] += r[3];
    }
    for (; i < n; ++i)
        add_block_value(values[i], bk.of(values[i]), scale, block, tie, tied, n_tied, aside,
                        n_aside);
    return n_aside;
}

// Appends to `aside` the values of the buckets flagged in `tie`.
FAST_KERNEL int collect_tied(const double* values, int n, bucketing bk, const std::uint8_t* tie,
                             double* aside, int n_aside)
{
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const quad v = load_quad(values + i);
        const quad_index b = bk.of(v);
        if (__builtin_expect((tie[b[0]] | tie[b[1]] | tie[b[2]] | tie[b[3]]) != 0, 0))
            for (int j = 0; j < 4; ++j) {
                aside[n_aside] = v[j];
                n_aside += tie[b[j]];
            }
    }
    for (; i < n; ++i) {
        aside[n_aside] = values[i];
        n_aside += tie[bk.of(values[i])];
    }
    return n_aside;
}

// Sorts the values set aside bucket by bucket into `to`: the sorted
// buckets, ascending, are listed in `which`.
void sort_aside(const double* aside, int n_aside, bucketing bk, const std::uint32_t* count,
                int zeros, const int* which, int n_which, std::uint32_t* start, double* to)
{
    std::uint32_t at = 0;
    for (int w = 0; w < n_which; ++w) {
        const int b = which[w];
        start[b] = at;
        at += count[b] - (b == 0 ? static_cast<std::uint32_t>(zeros) : 0u);
    }
    for (int i = 0; i < n_aside; ++i)
        to[start[bk.of(aside[i])]++] = aside[i];
    // start[b] is now the end of bucket b.
    std::uint32_t begin = 0;
    for (int w = 0; w < n_which; ++w) {
        const std::uint32_t end = start[which[w]];
        double* p = to + begin;
        const int m = static_cast<int>(end - begin);
        if (m > SMALL_BUCKET) {
            std::sort(p, p + m);
        } else {
            for (int i = 1; i < m; ++i) {
                const double v = p[i];
                int j = i;
                for (; j > 0 && p[j - 1] > v; --j)
                    p[j] = p[j - 1];
                p[j] = v;
            }
        }
        begin = end;
    }
}

}  // namespace

void smallest_sums(const double* values, int n, double top, const int* ks, int nk, double* sums,
                   sums_scratch& s)
{
    if (nk <= 0)
        return;
    const int kmax = ks[nk - 1];
    int j = 0;
    note_sums(ks, nk, j, 0, 0.0, sums);
    if (j == nk)
        return;
    if (!(top > 0.0)) {
        // Every value is zero.
        for (; j < nk; ++j)
            sums[j] = 0.0;
        return;
    }
    auto general = [&] {
        general_sums(values, n, top, ks, nk, sums, s.picked.data(), s.bits_count.data(),
                     s.large.data());
    };
    if (!std::isfinite(top)) {
        // Values beyond the doubles: only the general selection orders them.
        general();
        return;
    }

    // Buckets: even steps of the values from 0 to top.
    const int buckets = std::clamp(
        static_cast<int>(std::bit_ceil(static_cast<unsigned>(n)) / VALUES_PER_BUCKET), 64,
        MAX_BUCKETS);
    const bucketing bk{buckets / top, buckets - 1};
    std::uint32_t* count = s.count.data();
    std::fill(count, count + buckets, 0u);
    const int zeros = count_values(values, n, bk, count);

    // The plan: which buckets are blocks, on which grid; the others, but
    // empty ones, are sorted and listed.
    double* scale = s.scale.data();
    double* block = s.block.data();
    std::int16_t* grid = s.grid.data();
    std::uint8_t* tie = s.tie.data();
    int* which = s.which.data();
    int n_which = 0;
    int last = buckets - 1;
    {
        const double lo_width = top / buckets * (1.0 - SUM_MARGIN);
        const double hi_width = top / buckets * (1.0 + SUM_MARGIN);
        double low = 0.0;   // bounds on the sum of the values of the buckets below b
        double high = 0.0;
        int before = 0;     // values below bucket b
        int next_k = j;
        // The binade e of the lower bound, while it lasts.
        int e = 0;
        double binade_end = 0.0;     // 2^(e+1)
        double value_limit = 0.0;    // 2^(e - TIE_GUARD): a block's values stay below
        double grid_scale = SORTED;  // 2^(52-e), or SORTED for a binade outside the range
        for (int b = 0; b < buckets; ++b) {
            const int c = static_cast<int>(count[b]);
            const int after = before + c;
            while (next_k < nk && ks[next_k] <= before)
                ++next_k;
            const bool k_inside = next_k < nk && ks[next_k] <= after;
            const double hi_edge = b == buckets - 1 ? top : (b + 1) * hi_width;
            const double new_high = high + c * hi_edge;
            double m = c == 0 ? UNUSED : SORTED;
            const double least = low * (1.0 - SUM_MARGIN);
            if (c > 0 && !k_inside && least > 0.0) {
                if (least >= binade_end) {
                    e = binade(least);
                    binade_end = power_of_two(e + 1);
                    const bool in_range = e >= MIN_BINADE && e <= MAX_BINADE;
                    value_limit = in_range ? power_of_two(e - TIE_GUARD) : 0.0;
                    grid_scale = in_range ? power_of_two(52 - e) : SORTED;
                }
                if (new_high * (1.0 + SUM_MARGIN) < binade_end && hi_edge < value_limit)
                    m = grid_scale;
            }
            scale[b] = m;
            grid[b] = static_cast<std::int16_t>(e);
            block[b] = 0.0;
            tie[b] = 0;
            if (m < 0.0)
                which[n_which++] = b;
            low += c * (b * lo_width);
            high = new_high;
            before = after;
            if (after >= kmax) {
                last = b;
                break;
            }
        }
        for (int b = last + 1; b < buckets; ++b) {
            scale[b] = UNUSED;
            tie[b] = 0;
        }
    }

    double* aside = s.aside.data();
    int* tied = s.tied.data();
    int n_tied = 0;
    int n_aside = add_blocks(values, n, bk, scale, block, tie, tied, n_tied, aside);
    if (n_tied > 0) {
        // Buckets with a value halfway between grid points are added value
        // by value after all.
        n_aside = collect_tied(values, n, bk, tie, aside, n_aside);
        for (int t = 0; t < n_tied; ++t)
            scale[tied[t]] = SORTED;
        std::sort(tied, tied + n_tied);
        std::copy(which, which + n_which, tied + n_tied);
        std::merge(tied + n_tied, tied + n_tied + n_which, tied, tied + n_tied, which);
        n_which += n_tied;
    }
    double* in_order = s.in_order.data();
    sort_aside(aside, n_aside, bk, count, zeros, which, n_which, s.start.data(), in_order);

    // The running sum: runs of blocks on one grid at once, the sorted
    // buckets value by value.
    double sum = 0.0;
    int added = zeros;
    while (j < nk && ks[j] <= zeros)
        sums[j++] = 0.0;
    int taken = 0;
    int b = 0;
    while (b <= last && j < nk) {
        if (scale[b] > 0.0) {
            const int e = grid[b];
            // Integers below 2^52 in a valid run: two partial sums stay exact.
            double units[2] = {0.0, 0.0};
            int run = 0;
            for (; b <= last && scale[b] >= 0.0; ++b) {
                if (scale[b] == UNUSED)
                    continue;
                if (grid[b] != e)
                    break;
                units[b & 1] += block[b];
                run += static_cast<int>(count[b]);
            }
            const double total = units[0] + units[1];
            const double t = sum + total * power_of_two(e - 52);
            if (binade(sum) != e || !(total < HALF_ULP_SHIFT) || !(t < power_of_two(e + 1)) ||
                ks[j] <= added + run) {
                general();
                return;
            }
            sum = t;
            added += run;
            continue;
        }
        if (scale[b] < 0.0) {
            const int m = static_cast<int>(count[b]) - (b == 0 ? zeros : 0);
            for (int i = 0; i < m && j < nk; ++i) {
                sum = sum + in_order[taken++];
                ++added;
                note_sums(ks, nk, j, added, sum, sums);
            }
        }
        ++b;
    }
}
