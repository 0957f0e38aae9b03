#include "search/smallest_sums.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/run_state.h"
#include "base/simd.h"
#include "search/chosen_lanes.h"

// General selection counts and positions never exceed the values of a call.
static_assert(MAX_SEARCH < 65536, "bucket counts are 16-bit");

// Why a bucket can be added as a block.
//
// Let the running sum s lie in the binade [2^e, 2^(e+1)), whose doubles are
// the multiples of u = 2^(e-52), and let v >= 0 be the next value, below
// 2^e. While the exact s + v stays below 2^(e+1) - u/2, it rounds to a
// multiple of u; in units of u, S + a rounds to the nearest integer, S =
// s / u an integer and a = v / u. So the step adds round(a), which depends
// on v alone -- unless a lies exactly halfway between two integers: then
// rounding to even adds floor(a) + 1 if S + floor(a) is odd, else floor(a).
// For the values w_1 <= .. <= w_m of a bucket, then, the running sum after
// them is S plus round(a_i) for every value not halfway, in any order, plus,
// for each halfway value in ascending order, its floor and the parity bit of
// the running sum just before it -- provided that the result stays below
// 2^(e+1): by induction every partial sum is a multiple of u in the binade,
// and the steps only grow towards the result. Only the buckets where the
// sum leaves its binade, or where a k ends, are sorted and added one by one.

namespace {

// A bucket for every few values, and never more than the first-level
// cache holds the counts of.
constexpr int MAX_BUCKETS = 2048;
constexpr int VALUES_PER_BUCKET = 16;
// Halfway values of a block beyond these are left to sorting.
constexpr int MAX_HALFWAY = 4;
constexpr double SPAN_MARGIN = 1e-9;  // widens the upper bucket edges that bound a span
// Grids of binades outside this range could fall below the normal doubles.
constexpr int MIN_BINADE = -960;
constexpr int MAX_BINADE = 960;
constexpr double HALF_ULP_SHIFT = 4503599627370496.0;  // 2^52: (a + 2^52) - 2^52 rounds a below 2^52 to an integer

// The general selection buckets values by their leading bits: a bucket for
// every few records, few enough for the counts to stay in the first-level
// cache.
constexpr int RANGE_BINADES = 12;  // below 1/4096 of the largest distance: few values, one bucket
constexpr int MIN_BIT_BUCKETS = 64;
constexpr int MAX_BIT_BUCKETS = 16384;
constexpr int SMALL_BUCKET = 16;  // a larger bucket is sorted with std::sort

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

void insertion_sort(double* p, int m)
{
    for (int i = 1; i < m; ++i) {
        const double v = p[i];
        int j = i;
        for (; j > 0 && p[j - 1] > v; --j)
            p[j] = p[j - 1];
        p[j] = v;
    }
}

void sort_values(double* p, int m)
{
    if (m > SMALL_BUCKET)
        std::sort(p, p + m);
    else
        insertion_sort(p, m);
}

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

// A block's values in units of the grid: the sum of the rounded values
// that are not halfway, and the halfway values themselves, each with its
// position in the block and the units of the values before a position at
// most its own (`seen`).
struct block_units {
    double units = 0.0;
    int n_halfway = 0;
    int base = 0;  // position of the first value passed to block_of
    double halfway[MAX_HALFWAY];
    int position[MAX_HALFWAY];
    int seen[MAX_HALFWAY];
    double seen_units[MAX_HALFWAY];

    bool note_halfway(double v, int at, int seen_at, double units_before)
    {
        if (n_halfway == MAX_HALFWAY)
            return false;
        halfway[n_halfway] = v;
        position[n_halfway] = at;
        seen[n_halfway] = seen_at;
        seen_units[n_halfway] = units_before;
        ++n_halfway;
        return true;
    }
};

// The per-value passes: plainly, with 256-bit vectors, and, for the block
// units, with 512-bit vectors where the processor has them; all compute the
// same numbers, and tests run each.
struct value_passes {
    // Values per bucket.
    void (*count_values)(const double* values, int n, bucketing bk, std::uint32_t* count);
    // Each value to grouped[at[b]++] for its bucket b, or b = top_bucket + 1
    // for the buckets above top_bucket.
    void (*group_values)(const double* values, int n, bucketing bk, int top_bucket,
                         std::uint32_t* at, double* grouped);
    // p[0 .. m-1] on the grid of `to_grid` (2^(52-e)) into `b`; false if a
    // value is not below 2^e or more than MAX_HALFWAY lie halfway.
    bool (*block_of)(const double* p, int m, double to_grid, double below, block_units& b);
    // kept[0 .. m-1] = the values at most `cut`, in order; returns m. Up to
    // four slots behind them may be written.
    int (*keep_at_most)(const double* values, int n, double cut, double* kept);
};

namespace plain {

void count_values(const double* values, int n, bucketing bk, std::uint32_t* count)
{
    for (int i = 0; i < n; ++i)
        ++count[bk.of(values[i])];
}

void group_values(const double* values, int n, bucketing bk, int top_bucket, std::uint32_t* at,
                  double* grouped)
{
    for (int i = 0; i < n; ++i)
        grouped[at[std::min(bk.of(values[i]), top_bucket + 1)]++] = values[i];
}

bool block_of(const double* p, int m, double to_grid, double below, block_units& b)
{
    for (int i = 0; i < m; ++i) {
        if (!(p[i] < below))
            return false;
        const double a = p[i] * to_grid;
        const double r = (a + HALF_ULP_SHIFT) - HALF_ULP_SHIFT;
        if (std::fabs(a - r) == 0.5) {
            if (!b.note_halfway(p[i], b.base + i, b.base + i, b.units))
                return false;
        } else {
            b.units += r;
        }
    }
    return true;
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

constexpr value_passes PASSES = {count_values, group_values, block_of, keep_at_most};

}  // namespace plain

namespace avx2 {

using chosen_lanes::store_chosen;

AVX2_PASS inline __m128i buckets_of(__m256d v, __m256d to_bucket, __m256d last)
{
    return _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_mul_pd(v, to_bucket), last));
}

// The vector passes take the values from STREAMS parts of the array at
// once: near rows, whose values often share a bucket, would otherwise wait
// for each other's count; which value of a bucket comes first does not
// matter.
constexpr int STREAMS = 4;

AVX2_PASS void count_values(const double* values, int n, bucketing bk, std::uint32_t* count)
{
    const __m256d to_bucket = _mm256_set1_pd(bk.to_bucket);
    const __m256d last = _mm256_set1_pd(bk.last);
    const int part = n / (4 * STREAMS) * 4;
    for (int i = 0; i < part; i += 4) {
        alignas(16) std::int32_t b[STREAMS][4];
        for (int s = 0; s < STREAMS; ++s)
            _mm_store_si128(reinterpret_cast<__m128i*>(b[s]),
                            buckets_of(_mm256_loadu_pd(values + s * part + i), to_bucket, last));
        for (int j = 0; j < 4; ++j)
            for (int s = 0; s < STREAMS; ++s)
                ++count[b[s][j]];
    }
    int i = STREAMS * part;
    for (; i + 4 <= n; i += 4) {
        const __m256d v = _mm256_loadu_pd(values + i);
        alignas(16) std::int32_t b[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(b), buckets_of(v, to_bucket, last));
        ++count[b[0]];
        ++count[b[1]];
        ++count[b[2]];
        ++count[b[3]];
    }
    plain::count_values(values + i, n - i, bk, count);
}

AVX2_PASS void group_values(const double* values, int n, bucketing bk, int top_bucket,
                            std::uint32_t* at, double* grouped)
{
    const __m256d to_bucket = _mm256_set1_pd(bk.to_bucket);
    const __m256d last = _mm256_set1_pd(bk.last);
    const __m128i beyond = _mm_set1_epi32(top_bucket + 1);
    const int part = n / (4 * STREAMS) * 4;
    for (int i = 0; i < part; i += 4) {
        alignas(16) std::int32_t b[STREAMS][4];
        for (int s = 0; s < STREAMS; ++s)
            _mm_store_si128(
                reinterpret_cast<__m128i*>(b[s]),
                _mm_min_epi32(buckets_of(_mm256_loadu_pd(values + s * part + i), to_bucket, last),
                              beyond));
        for (int j = 0; j < 4; ++j)
            for (int s = 0; s < STREAMS; ++s)
                grouped[at[b[s][j]]++] = values[s * part + i + j];
    }
    int i = STREAMS * part;
    for (; i + 4 <= n; i += 4) {
        const __m256d v = _mm256_loadu_pd(values + i);
        alignas(16) std::int32_t b[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(b),
                        _mm_min_epi32(buckets_of(v, to_bucket, last), beyond));
        for (int j = 0; j < 4; ++j)
            grouped[at[b[j]]++] = values[i + j];
    }
    plain::group_values(values + i, n - i, bk, top_bucket, at, grouped);
}

AVX2_PASS bool block_of(const double* p, int m, double to_grid, double below, block_units& b)
{
    const __m256d grid = _mm256_set1_pd(to_grid);
    const __m256d limit = _mm256_set1_pd(below);
    const __m256d shift = _mm256_set1_pd(HALF_ULP_SHIFT);
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    __m256d units = _mm256_setzero_pd();
    int i = 0;
    for (; i + 4 <= m; i += 4) {
        const __m256d v = _mm256_loadu_pd(p + i);
        const __m256d a = _mm256_mul_pd(v, grid);
        const __m256d r = _mm256_sub_pd(_mm256_add_pd(a, shift), shift);
        const __m256d halfway =
            _mm256_cmp_pd(_mm256_and_pd(_mm256_sub_pd(a, r), magnitude), half, _CMP_EQ_OQ);
        const __m256d too_big = _mm256_cmp_pd(v, limit, _CMP_NLT_UQ);
        if (__builtin_expect(_mm256_movemask_pd(_mm256_or_pd(halfway, too_big)) != 0, 0)) {
            if (_mm256_movemask_pd(too_big) != 0)
                return false;
            alignas(32) double lane[4];
            _mm256_store_pd(lane, units);
            const double before = (lane[0] + lane[1]) + (lane[2] + lane[3]);
            const int mask = _mm256_movemask_pd(halfway);
            for (int j = 0; j < 4; ++j)
                if ((mask >> j & 1) && !b.note_halfway(p[i + j], i + j, i, before))
                    return false;
        }
        units = _mm256_add_pd(units, _mm256_andnot_pd(halfway, r));
    }
    alignas(32) double lane[4];
    _mm256_store_pd(lane, units);
    // Integers below 2^53 in a valid block: the lanes add exactly in any order.
    b.units += (lane[0] + lane[1]) + (lane[2] + lane[3]);
    b.base = i;
    return plain::block_of(p + i, m - i, to_grid, below, b);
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

constexpr value_passes PASSES = {count_values, group_values, block_of, keep_at_most};

}  // namespace avx2

namespace avx512 {

#define AVX512_PASS __attribute__((target("avx512f,popcnt")))

// avx2::block_of eight values at a time.
AVX512_PASS bool block_of(const double* p, int m, double to_grid, double below, block_units& b)
{
    const __m512d grid = _mm512_set1_pd(to_grid);
    const __m512d limit = _mm512_set1_pd(below);
    const __m512d shift = _mm512_set1_pd(HALF_ULP_SHIFT);
    const __m512d half = _mm512_set1_pd(0.5);
    __m512d units = _mm512_setzero_pd();
    int i = 0;
    for (; i + 8 <= m; i += 8) {
        const __m512d v = _mm512_loadu_pd(p + i);
        const __m512d a = _mm512_mul_pd(v, grid);
        const __m512d r = _mm512_sub_pd(_mm512_add_pd(a, shift), shift);
        const __mmask8 halfway = _mm512_cmp_pd_mask(_mm512_abs_pd(_mm512_sub_pd(a, r)), half,
                                                    _CMP_EQ_OQ);
        const __mmask8 too_big = _mm512_cmp_pd_mask(v, limit, _CMP_NLT_UQ);
        if (__builtin_expect((halfway | too_big) != 0, 0)) {
            if (too_big != 0)
                return false;
            alignas(64) double lane[8];
            _mm512_store_pd(lane, units);
            const double before = ((lane[0] + lane[1]) + (lane[2] + lane[3])) +
                                  ((lane[4] + lane[5]) + (lane[6] + lane[7]));
            for (int j = 0; j < 8; ++j)
                if ((halfway >> j & 1) && !b.note_halfway(p[i + j], i + j, i, before))
                    return false;
        }
        units = _mm512_add_pd(units, _mm512_maskz_mov_pd(static_cast<__mmask8>(~halfway), r));
    }
    alignas(64) double lane[8];
    _mm512_store_pd(lane, units);
    // Integers below 2^53 in a valid block: the lanes add exactly in any order.
    b.units += ((lane[0] + lane[1]) + (lane[2] + lane[3])) +
               ((lane[4] + lane[5]) + (lane[6] + lane[7]));
    b.base = i;
    return plain::block_of(p + i, m - i, to_grid, below, b);
}

constexpr value_passes PASSES = {avx2::count_values, avx2::group_values, block_of,
                                 avx2::keep_at_most};

}  // namespace avx512

const value_passes& passes(value_path path)
{
    const bool vectors = simd::cpu().avx2 && simd::cpu().popcnt;
    static const bool wide = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0;
    }();
    if (path == value_path::plain || !vectors)
        return plain::PASSES;
    return path == value_path::fastest && wide ? avx512::PASSES : avx2::PASSES;
}

// A value's units on the grid, or none (0) where it lies halfway.
double whole_units(double v, double to_grid)
{
    const double a = v * to_grid;
    const double r = (a + HALF_ULP_SHIFT) - HALF_ULP_SHIFT;
    return std::fabs(a - r) == 0.5 ? 0.0 : r;
}

// The running sum after adding the values of n_buckets buckets, p[0 ..
// m-1] with bucket x ending at ends[x] - from, in ascending order to `sum`,
// by the block rule; false, and sum unchanged, where the rule does not give
// it.
bool add_block(const value_passes& pass, const double* p, int m, const std::uint32_t* ends,
               int n_buckets, std::uint32_t from, double& sum)
{
    if (!(sum > 0.0))
        return false;
    const int e = binade(sum);
    if (e < MIN_BINADE || e > MAX_BINADE)
        return false;
    block_units b;
    const double to_grid = power_of_two(52 - e);
    if (!pass.block_of(p, m, to_grid, power_of_two(e), b))
        return false;
    double units = b.units;
    if (b.n_halfway > 0) {
        // The halfway values, ascending, each rounded to even from the
        // running sum just before it: its units and those of the smaller
        // values not halfway. A value's bucket never falls as the value
        // grows, so the values of earlier buckets are all smaller, those of
        // later ones all larger; block_of noted the units of the values
        // before a position at most its own, so only its bucket and the few
        // values between are looked at again.
        double below[MAX_HALFWAY];
        for (int h = 0; h < b.n_halfway; ++h) {
            const std::uint32_t* in = std::upper_bound(
                ends, ends + n_buckets, from + static_cast<std::uint32_t>(b.position[h]));
            const int x = static_cast<int>(in - ends);
            const int first = x == 0 ? 0 : static_cast<int>(ends[x - 1] - from);
            const int end = static_cast<int>(ends[x] - from);
            const int seen = b.seen[h];
            double more = 0.0;  // below minus the units before `seen`, an integer
            for (int i = std::min(seen, first); i < end; ++i) {
                const double r = whole_units(p[i], to_grid);
                if (i < first)
                    more += r;
                else
                    more += (p[i] < b.halfway[h] ? r : 0.0) - (i < seen ? r : 0.0);
            }
            below[h] = b.seen_units[h] + more;
        }
        // Ascending by value; equal halfway values round alike in any order.
        for (int h = 1; h < b.n_halfway; ++h)
            for (int g = h; g > 0 && b.halfway[g - 1] > b.halfway[g]; --g) {
                std::swap(b.halfway[g - 1], b.halfway[g]);
                std::swap(below[g - 1], below[g]);
            }
        const double start = sum * to_grid;  // an integer below 2^53
        double before_halfway = 0.0;  // halfway values' units added so far
        for (int h = 0; h < b.n_halfway; ++h) {
            const double floor_units = b.halfway[h] * to_grid - 0.5;
            const double running = start + below[h] + before_halfway + floor_units;
            if (!(running < 2.0 * HALF_ULP_SHIFT))
                return false;
            const bool odd = (static_cast<std::uint64_t>(running) & 1) != 0;
            before_halfway += floor_units + (odd ? 1.0 : 0.0);
        }
        units += before_halfway;
    }
    const double t = sum + units * power_of_two(e - 52);
    if (!(units < HALF_ULP_SHIFT) || !(t < power_of_two(e + 1)))
        return false;
    sum = t;
    return true;
}

}  // namespace

sums_scratch::sums_scratch(int capacity)
    : count(MAX_BUCKETS), start(MAX_BUCKETS + 2), upper(MAX_BUCKETS + 2),
      bits_count(MAX_BIT_BUCKETS + 1)
{
    reserve(capacity);
}

void sums_scratch::reserve(int capacity)
{
    const std::size_t n = static_cast<std::size_t>(std::max(capacity, 0));
    if (grouped.size() >= n + 1)
        return;
    grouped.resize(n + 1);
    picked.resize(n + 1);
    large.resize(n / SMALL_BUCKET + 1);
}

int keep_at_most(const double* values, int n, double cut, double* kept, value_path path)
{
    return passes(path).keep_at_most(values, n, cut, kept);
}

void smallest_sums(const double* values, int n, double top, const int* ks, int nk, double* sums,
                   sums_scratch& s, value_path path)
{
    if (nk <= 0)
        return;
    s.reserve(n);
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
    // Buckets: even steps of the values from 0 to top, grouped up to the one
    // where the largest k ends.
    const int buckets = std::clamp(
        static_cast<int>(std::bit_ceil(static_cast<unsigned>(n)) / VALUES_PER_BUCKET), 64,
        MAX_BUCKETS);
    const bucketing bk{buckets / top, buckets - 1};
    if (!std::isfinite(top) || !std::isfinite(bk.to_bucket)) {
        // Values beyond the doubles, or all so small that no step between
        // them is one: only the general selection orders them.
        general_sums(values, n, top, ks, nk, sums, s.picked.data(), s.bits_count.data(),
                     s.large.data());
        return;
    }
    const value_passes& pass = passes(path);
    std::uint32_t* count = s.count.data();
    std::fill(count, count + buckets, 0u);
    pass.count_values(values, n, bk, count);
    std::uint32_t* at = s.start.data();
    // upper[b]: the upper bucket edges of the values below bucket b, in widths.
    std::uint64_t* upper = s.upper.data();
    int last = 0;
    std::uint32_t before = 0;
    std::uint64_t edges = 0;
    for (;; ++last) {
        at[last] = before;
        upper[last] = edges;
        before += count[last];
        edges += std::uint64_t{count[last]} * static_cast<std::uint64_t>(last + 1);
        if (before >= static_cast<std::uint32_t>(kmax) || last == bk.last)
            break;
    }
    at[last + 1] = before;  // the values of all later buckets, which no sum needs
    upper[last + 1] = edges;
    double* grouped = s.grouped.data();
    pass.group_values(values, n, bk, last, at, grouped);
    // at[b] is now the end of bucket b.

    // The running sum: spans of buckets that cannot take it out of its
    // binade (by their upper edges) and hold no k are tried as one block;
    // the buckets of a span that fails, and those between spans, are tried
    // as blocks one by one, and else sorted and added value by value.
    const double hi_width = top / buckets * (1.0 + SPAN_MARGIN);
    double sum = 0.0;
    int added = 0;
    int b = 0;
    int alone_until = 0;  // buckets below it are taken one by one
    auto begin_of = [at](int x) { return x == 0 ? 0u : at[x - 1]; };
    while (b <= last && j < nk) {
        if (b >= alone_until && sum > 0.0) {
            // The span ends before the first bucket whose upper edges would
            // reach the next binade or that holds the next k; both only grow
            // along the buckets, so the end is found by doubling steps, then
            // halving.
            const double room = (power_of_two(binade(sum) + 1) - sum) / hi_width;
            const std::uint32_t k_room = static_cast<std::uint32_t>(ks[j] - added);
            const std::uint32_t from = begin_of(b);
            auto fits = [&](int x) {  // whether the buckets b .. x - 1 make a span
                return at[x - 1] - from < k_room &&
                       static_cast<double>(upper[x] - upper[b]) < room;
            };
            int lo = b, hi = last + 1;  // the span ends at lo or later, at hi or earlier
            for (int step = 1; lo < hi; step *= 2) {
                const int x = std::min(hi, lo + step);
                if (!fits(x)) {
                    hi = x - 1;
                    break;
                }
                lo = x;
            }
            while (lo < hi) {
                const int x = lo + (hi - lo + 1) / 2;
                if (fits(x))
                    lo = x;
                else
                    hi = x - 1;
            }
            const int x = lo;
            if (x > b + 1) {
                const int span_added = added + static_cast<int>(at[x - 1] - from);
                if (add_block(pass, grouped + from, span_added - added, at + b, x - b, from, sum)) {
                    added = span_added;
                    b = x;
                    continue;
                }
                alone_until = x;
            }
        }
        double* p = grouped + begin_of(b);
        const int m = static_cast<int>(at[b] - begin_of(b));
        ++b;
        if (ks[j] > added + m && add_block(pass, p, m, at + b - 1, 1, begin_of(b - 1), sum)) {
            added += m;
            continue;
        }
        sort_values(p, m);
        // Up to the next k (always above `added`) without looking for it.
        for (int i = 0; i < m && j < nk;) {
            const int from = i;
            const int stop = std::min(m, i + (ks[j] - added));
            for (; i < stop; ++i)
                sum = sum + p[i];
            added += i - from;
            note_sums(ks, nk, j, added, sum, sums);
        }
    }
}
