#include "search/smallest_sums.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <climits>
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
constexpr int VALUES_PER_BUCKET = 16;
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
    // Vector stores may write four slots behind the values set aside.
    if (aside.size() >= n + 4)
        return;
    aside.resize(n + 4);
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

// Bucket of a value: even steps from 0, the last bucket open upwards.
struct bucketing {
    double to_bucket;  // buckets per unit of value
    int last;          // the last bucket

    int of(double v) const { return std::min(last, static_cast<int>(v * to_bucket)); }
};

// The per-value passes, once plainly and once with 256-bit vectors; both
// compute the same numbers, and tests run both.
struct value_passes {
    // Values per bucket; returns how many are zero.
    int (*count_values)(const double* values, int n, bucketing bk, std::uint32_t* count);
    // The values of sorted buckets into `aside` (zeros need no place: they
    // come first and add nothing), the rounded values of blocks into their
    // block sums; a value halfway between grid points flags its bucket in
    // `tie` and lists it in `tied`. Returns the count set aside.
    int (*add_blocks)(const double* values, int n, bucketing bk, const double* scale,
                      double* block, std::uint8_t* tie, int* tied, int& n_tied, double* aside);
    // Appends to `aside` the values of the buckets flagged in `tie` and
    // listed in `tied`.
    int (*collect_tied)(const double* values, int n, bucketing bk, const std::uint8_t* tie,
                        const int* tied, int n_tied, double* aside, int n_aside);
    // kept[0 .. m-1] = the values at most `cut`, in order; returns m. Up to
    // four slots behind them may be written.
    int (*keep_at_most)(const double* values, int n, double cut, double* kept);
};

namespace plain {

int count_values(const double* values, int n, bucketing bk, std::uint32_t* count)
{
    int zeros = 0;
    for (int i = 0; i < n; ++i) {
        ++count[bk.of(values[i])];
        zeros += values[i] == 0.0;
    }
    return zeros;
}

// A block value rounded to its grid, and whether it lies halfway.
inline double rounded(double v, double m, bool& halfway)
{
    const double a = v * std::max(m, 0.0);
    const double r = (a + HALF_ULP_SHIFT) - HALF_ULP_SHIFT;
    halfway = std::fabs(a - r) == 0.5;
    return r;
}

int add_blocks(const double* values, int n, bucketing bk, const double* scale, double* block,
               std::uint8_t* tie, int* tied, int& n_tied, double* aside)
{
    int n_aside = 0;
    for (int i = 0; i < n; ++i) {
        const double v = values[i];
        const int b = bk.of(v);
        const double m = scale[b];
        aside[n_aside] = v;
        n_aside += (m < 0.0) & (v != 0.0);
        bool halfway;
        block[b] += rounded(v, m, halfway);
        if (halfway && !tie[b]) {
            tie[b] = 1;
            tied[n_tied++] = b;
        }
    }
    return n_aside;
}

int collect_tied(const double* values, int n, bucketing bk, const std::uint8_t* tie, const int*,
                 int, double* aside, int n_aside)
{
    for (int i = 0; i < n; ++i) {
        aside[n_aside] = values[i];
        n_aside += tie[bk.of(values[i])];
    }
    return n_aside;
}

int keep_at_most(const double* values, int n, double cut, double* kept)
{
    int m = 0;
    for (int i = 0; i < n; ++i) {
        kept[m] = values[i];
        m += values[i] <= cut;
    }
    return m;
}

constexpr value_passes PASSES = {count_values, add_blocks, collect_tied, keep_at_most};

}  // namespace plain

namespace avx2 {

#define AVX2_PASS __attribute__((target("avx2,popcnt")))

// For each mask of four lanes, the 32-bit lanes that move the chosen
// doubles, in order, to the front.
struct compress_table {
    alignas(32) std::int32_t lanes[16][8];
};

constexpr compress_table make_compress_table()
{
    compress_table t{};
    for (int mask = 0; mask < 16; ++mask) {
        int to = 0;
        for (int from = 0; from < 4; ++from)
            if (mask & (1 << from)) {
                t.lanes[mask][2 * to] = 2 * from;
                t.lanes[mask][2 * to + 1] = 2 * from + 1;
                ++to;
            }
        for (; to < 4; ++to) {
            t.lanes[mask][2 * to] = 0;
            t.lanes[mask][2 * to + 1] = 1;
        }
    }
    return t;
}

constexpr compress_table COMPRESS = make_compress_table();

// Stores the lanes of v chosen by mask to p[0 ..], in order; returns how many.
AVX2_PASS inline int store_chosen(double* p, __m256d v, int mask)
{
    const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(COMPRESS.lanes[mask]));
    _mm256_storeu_pd(p, _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(v), order)));
    return _mm_popcnt_u32(static_cast<unsigned>(mask));
}

AVX2_PASS inline __m128i buckets_of(__m256d v, __m256d to_bucket, __m256d last)
{
    return _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_mul_pd(v, to_bucket), last));
}

AVX2_PASS int count_values(const double* values, int n, bucketing bk, std::uint32_t* count)
{
    const __m256d to_bucket = _mm256_set1_pd(bk.to_bucket);
    const __m256d last = _mm256_set1_pd(bk.last);
    const __m256d zero = _mm256_setzero_pd();
    int zeros = 0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d v = _mm256_loadu_pd(values + i);
        alignas(16) std::int32_t b[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(b), buckets_of(v, to_bucket, last));
        ++count[b[0]];
        ++count[b[1]];
        ++count[b[2]];
        ++count[b[3]];
        zeros += _mm_popcnt_u32(
            static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(v, zero, _CMP_EQ_OQ))));
    }
    return zeros + plain::count_values(values + i, n - i, bk, count);
}

AVX2_PASS int add_blocks(const double* values, int n, bucketing bk, const double* scale,
                         double* block, std::uint8_t* tie, int* tied, int& n_tied,
                         double* aside)
{
    const __m256d to_bucket = _mm256_set1_pd(bk.to_bucket);
    const __m256d last = _mm256_set1_pd(bk.last);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d shift = _mm256_set1_pd(HALF_ULP_SHIFT);
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    int n_aside = 0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d v = _mm256_loadu_pd(values + i);
        alignas(16) std::int32_t b[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(b), buckets_of(v, to_bucket, last));
        const __m256d m = _mm256_set_pd(scale[b[3]], scale[b[2]], scale[b[1]], scale[b[0]]);
        const __m256d sorted = _mm256_and_pd(_mm256_cmp_pd(m, zero, _CMP_LT_OQ),
                                             _mm256_cmp_pd(v, zero, _CMP_NEQ_OQ));
        n_aside += store_chosen(aside + n_aside, v, _mm256_movemask_pd(sorted));
        const __m256d a = _mm256_mul_pd(v, _mm256_max_pd(m, zero));
        const __m256d r = _mm256_sub_pd(_mm256_add_pd(a, shift), shift);
        const __m256d off = _mm256_and_pd(_mm256_sub_pd(a, r), magnitude);
        const int halfway = _mm256_movemask_pd(_mm256_cmp_pd(off, half, _CMP_EQ_OQ));
        if (__builtin_expect(halfway != 0, 0))
            for (int j = 0; j < 4; ++j)
                if ((halfway >> j & 1) && !tie[b[j]]) {
                    tie[b[j]] = 1;
                    tied[n_tied++] = b[j];
                }
        alignas(32) double rr[4];
        _mm256_store_pd(rr, r);
        block[b[0]] += rr[0];
        block[b[1]] += rr[1];
        block[b[2]] += rr[2];
        block[b[3]] += rr[3];
    }
    return n_aside + plain::add_blocks(values + i, n - i, bk, scale, block, tie, tied, n_tied,
                                       aside + n_aside);
}

// Few buckets are compared with, more looked up.
constexpr int COMPARED_BUCKETS = 4;

AVX2_PASS int collect_tied(const double* values, int n, bucketing bk, const std::uint8_t* tie,
                           const int* tied, int n_tied, double* aside, int n_aside)
{
    const __m256d to_bucket = _mm256_set1_pd(bk.to_bucket);
    const __m256d last = _mm256_set1_pd(bk.last);
    int i = 0;
    if (n_tied <= COMPARED_BUCKETS) {
        __m128i wanted[COMPARED_BUCKETS];
        for (int t = 0; t < COMPARED_BUCKETS; ++t)
            wanted[t] = _mm_set1_epi32(tied[std::min(t, n_tied - 1)]);
        for (; i + 4 <= n; i += 4) {
            const __m256d v = _mm256_loadu_pd(values + i);
            const __m128i b = buckets_of(v, to_bucket, last);
            __m128i hit = _mm_cmpeq_epi32(b, wanted[0]);
            for (int t = 1; t < COMPARED_BUCKETS; ++t)
                hit = _mm_or_si128(hit, _mm_cmpeq_epi32(b, wanted[t]));
            const int mask = _mm_movemask_ps(_mm_castsi128_ps(hit));
            if (__builtin_expect(mask != 0, 0))
                n_aside += store_chosen(aside + n_aside, v, mask);
        }
    } else {
        for (; i + 4 <= n; i += 4) {
            const __m256d v = _mm256_loadu_pd(values + i);
            alignas(16) std::int32_t b[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(b), buckets_of(v, to_bucket, last));
            const int mask = tie[b[0]] | tie[b[1]] << 1 | tie[b[2]] << 2 | tie[b[3]] << 3;
            if (__builtin_expect(mask != 0, 0))
                n_aside += store_chosen(aside + n_aside, v, mask);
        }
    }
    return plain::collect_tied(values + i, n - i, bk, tie, tied, n_tied, aside, n_aside);
}

AVX2_PASS int keep_at_most(const double* values, int n, double cut, double* kept)
{
    const __m256d limit = _mm256_set1_pd(cut);
    int m = 0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d v = _mm256_loadu_pd(values + i);
        m += store_chosen(kept + m, v, _mm256_movemask_pd(_mm256_cmp_pd(v, limit, _CMP_LE_OQ)));
    }
    return m + plain::keep_at_most(values + i, n - i, cut, kept + m);
}

constexpr value_passes PASSES = {count_values, add_blocks, collect_tied, keep_at_most};

}  // namespace avx2

const value_passes* chosen_passes()
{
    static const value_passes* passes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? &avx2::PASSES : &plain::PASSES;
    }();
    return passes;
}

std::atomic<const value_passes*> passes_in_use{nullptr};

const value_passes& passes()
{
    const value_passes* p = passes_in_use.load(std::memory_order_relaxed);
    return p != nullptr ? *p : *chosen_passes();
}

// Groups the values set aside by bucket into `to`: the sorted buckets,
// ascending, are listed in `which`; each gets its start.
void group_aside(const double* aside, int n_aside, bucketing bk, const std::uint32_t* count,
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
}

void sort_values(double* p, int m)
{
    if (m > SMALL_BUCKET) {
        std::sort(p, p + m);
        return;
    }
    for (int i = 1; i < m; ++i) {
        const double v = p[i];
        int j = i;
        for (; j > 0 && p[j - 1] > v; --j)
            p[j] = p[j - 1];
        p[j] = v;
    }
}

// The running sum after adding p[0 .. m-1] in ascending order to `sum`, if
// the block rule gives it: none of them halfway on the grid of sum's
// binade, each below 2^e, and the result still in the binade. Else sum
// itself, unchanged, and false.
bool block_of_values(const double* p, int m, double& sum)
{
    if (!(sum > 0.0))
        return false;
    const int e = binade(sum);
    if (e < MIN_BINADE || e > MAX_BINADE)
        return false;
    const double to_grid = power_of_two(52 - e);
    const double below = power_of_two(e);
    double units = 0.0;
    bool clean = true;
    for (int i = 0; i < m; ++i) {
        const double a = p[i] * to_grid;
        const double r = (a + HALF_ULP_SHIFT) - HALF_ULP_SHIFT;
        clean &= (p[i] < below) & (std::fabs(a - r) != 0.5);
        units += r;
    }
    const double t = sum + units * power_of_two(e - 52);
    if (!clean || !(units < HALF_ULP_SHIFT) || !(t < power_of_two(e + 1)))
        return false;
    sum = t;
    return true;
}

}  // namespace

int keep_at_most(const double* values, int n, double cut, double* kept)
{
    return passes().keep_at_most(values, n, cut, kept);
}

void use_plain_passes(bool plain_only)
{
    passes_in_use.store(plain_only ? &plain::PASSES : chosen_passes(), std::memory_order_relaxed);
}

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
    const value_passes& pass = passes();
    const int zeros = pass.count_values(values, n, bk, count);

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
        // The bucket edges, widened by the margin; the last upper edge is
        // top widened, so no value exceeds it either.
        const double lo_width = top / buckets * (1.0 - SUM_MARGIN);
        const double hi_width = top / buckets * (1.0 + SUM_MARGIN);
        double low = 0.0;   // bounds on the sum of the values of the buckets below b
        double high = 0.0;
        int before = 0;     // values below bucket b
        int next_k = j;
        int k_after = ks[next_k];  // the next k still ahead, beyond `before`
        // The binade e of the lower bound, while it lasts.
        int e = 0;
        double binade_end = 0.0;     // 2^(e+1)
        double value_limit = 0.0;    // 2^(e - TIE_GUARD): a block's values stay below
        double grid_scale = SORTED;  // 2^(52-e), or SORTED for a binade outside the range
        for (int b = 0; b < buckets; ++b) {
            const int c = static_cast<int>(count[b]);
            const int after = before + c;
            const double hi_edge = (b + 1) * hi_width;
            const double new_high = high + c * hi_edge;
            const double least = low * (1.0 - SUM_MARGIN);
            double m = UNUSED;
            if (c > 0) {
                m = SORTED;
                if (k_after > after && least > 0.0) {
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
                if (m < 0.0)
                    which[n_which++] = b;
                if (after >= kmax) {
                    scale[b] = m;
                    grid[b] = static_cast<std::int16_t>(e);
                    last = b;
                    break;
                }
                while (k_after <= after)
                    k_after = ++next_k < nk ? ks[next_k] : INT_MAX;
            }
            scale[b] = m;
            grid[b] = static_cast<std::int16_t>(e);
            low += c * (b * lo_width);
            high = new_high;
            before = after;
        }
        std::fill(scale + last + 1, scale + buckets, UNUSED);
        std::fill(block, block + last + 1, 0.0);
        std::fill(tie, tie + buckets, std::uint8_t{0});
    }

    double* aside = s.aside.data();
    int* tied = s.tied.data();
    int n_tied = 0;
    int n_aside = pass.add_blocks(values, n, bk, scale, block, tie, tied, n_tied, aside);
    if (n_tied > 0) {
        // Buckets with a value halfway between grid points are added value
        // by value after all.
        n_aside = pass.collect_tied(values, n, bk, tie, tied, n_tied, aside, n_aside);
        for (int t = 0; t < n_tied; ++t)
            scale[tied[t]] = SORTED;
        std::sort(tied, tied + n_tied);
        std::copy(which, which + n_which, tied + n_tied);
        std::merge(tied + n_tied, tied + n_tied + n_which, tied, tied + n_tied, which);
        n_which += n_tied;
    }
    double* in_order = s.in_order.data();
    group_aside(aside, n_aside, bk, count, zeros, which, n_which, s.start.data(), in_order);

    // The running sum: runs of blocks on one grid at once; the buckets set
    // aside as blocks too where the exact running sum shows the rule holds
    // after all (most do: the plan's bounds are wide), else sorted and
    // added value by value.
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
            double* p = in_order + taken;
            taken += m;
            if (ks[j] > added + m && block_of_values(p, m, sum)) {
                added += m;
            } else {
                sort_values(p, m);
                for (int i = 0; i < m && j < nk; ++i) {
                    sum = sum + p[i];
                    ++added;
                    note_sums(ks, nk, j, added, sum, sums);
                }
            }
        }
        ++b;
    }
}
