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

constexpr int BUCKETS = 2048;  // a few values each; the counts stay in the first-level cache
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
    : count(BUCKETS), scale(BUCKETS), block(BUCKETS), grid(BUCKETS), tie(BUCKETS),
      bits_count(MAX_BIT_BUCKETS + 1)
{
    reserve(capacity);
}

void sums_scratch::reserve(int capacity)
{
    const std::size_t n = static_cast<std::size_t>(std::max(capacity, 0));
    if (bucket.size() >= n + 1)
        return;
    bucket.resize(n + 1);
    sorted.resize(n + 1);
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
    if (!(top > 0.0) || !std::isfinite(top)) {
        // All values zero, or some beyond the doubles: only the general
        // selection orders them.
        if (!(top > 0.0)) {
            for (; j < nk; ++j)
                sums[j] = 0.0;
            return;
        }
        general_sums(values, n, top, ks, nk, sums, s.picked.data(), s.bits_count.data(),
                     s.large.data());
        return;
    }

    // Buckets: even steps of the values from 0 to top.
    const double to_bucket = BUCKETS / top;
    const double width = top / BUCKETS;
    std::int32_t* bucket = s.bucket.data();
    std::uint32_t* count = s.count.data();
    std::fill(count, count + BUCKETS, 0u);
    int zeros = 0;
    for (int i = 0; i < n; ++i) {
        const double v = values[i];
        const int b = std::min(BUCKETS - 1, static_cast<int>(v * to_bucket));
        bucket[i] = b;
        ++count[b];
        zeros += v == 0.0;
    }

    // The plan: which buckets are blocks, on which grid.
    double* scale = s.scale.data();
    double* block = s.block.data();
    std::int16_t* grid = s.grid.data();
    std::uint8_t* tie = s.tie.data();
    int last = BUCKETS - 1;
    {
        double low = 0.0;   // bounds on the sum of the values of the buckets below b
        double high = 0.0;
        int before = 0;     // values below bucket b
        int next_k = j;
        for (int b = 0; b < BUCKETS; ++b) {
            const int c = static_cast<int>(count[b]);
            const int after = before + c;
            while (next_k < nk && ks[next_k] <= before)
                ++next_k;
            const bool k_inside = next_k < nk && ks[next_k] <= after;
            const double lo_edge = b * width * (1.0 - SUM_MARGIN);
            const double hi_edge = b == BUCKETS - 1 ? top : (b + 1) * width * (1.0 + SUM_MARGIN);
            const double new_low = low + c * lo_edge;
            const double new_high = high + c * hi_edge;
            double m = SORTED;
            int e = 0;
            if (!k_inside && low > 0.0) {
                e = binade(low * (1.0 - SUM_MARGIN));
                if (e >= MIN_BINADE && e <= MAX_BINADE &&
                    binade(new_high * (1.0 + SUM_MARGIN)) == e &&
                    hi_edge * (1.0 + SUM_MARGIN) < power_of_two(e - TIE_GUARD))
                    m = power_of_two(52 - e);
            }
            scale[b] = m;
            grid[b] = static_cast<std::int16_t>(e);
            block[b] = 0.0;
            tie[b] = 0;
            low = new_low;
            high = new_high;
            before = after;
            if (after >= kmax) {
                last = b;
                break;
            }
        }
        for (int b = last + 1; b < BUCKETS; ++b)
            scale[b] = UNUSED;
    }

    // One pass: the values of sorted buckets aside (zeros need no place:
    // they come first and add nothing), the rounded values of blocks into
    // their block sums.
    double* aside = s.sorted.data();
    int n_aside = 0;
    bool halfway = false;
    for (int i = 0; i < n; ++i) {
        const double v = values[i];
        const int b = bucket[i];
        const double m = scale[b];
        aside[n_aside] = v;
        n_aside += (m < 0.0) & (v != 0.0);
        const double a = v * std::max(m, 0.0);
        const double r = (a + HALF_ULP_SHIFT) - HALF_ULP_SHIFT;
        block[b] += r;
        if (std::fabs(a - r) == 0.5) {
            tie[b] = 1;
            halfway = true;
        }
    }
    if (halfway) {
        // Buckets with a value halfway between grid points are added value
        // by value after all.
        for (int i = 0; i < n; ++i) {
            aside[n_aside] = values[i];
            n_aside += tie[bucket[i]];
        }
        for (int b = 0; b <= last; ++b)
            if (tie[b])
                scale[b] = SORTED;
    }
    std::sort(aside, aside + n_aside);

    // The running sum, bucket by bucket.
    double sum = 0.0;
    int added = zeros;
    note_sums(ks, nk, j, 0, 0.0, sums);
    while (j < nk && ks[j] <= zeros)
        sums[j++] = 0.0;
    int taken = 0;
    for (int b = 0; b <= last && j < nk; ++b) {
        const int m = static_cast<int>(count[b]) - (b == 0 ? zeros : 0);
        if (scale[b] > 0.0) {
            const int e = grid[b];
            const double t = sum + block[b] * power_of_two(e - 52);
            if (binade(sum) != e || !(t < power_of_two(e + 1)) || ks[j] <= added + m) {
                general_sums(values, n, top, ks, nk, sums, s.picked.data(),
                             s.bits_count.data(), s.large.data());
                return;
            }
            sum = t;
            added += m;
            continue;
        }
        for (int i = 0; i < m && j < nk; ++i) {
            sum = sum + aside[taken++];
            ++added;
            note_sums(ks, nk, j, added, sum, sums);
        }
    }
}
