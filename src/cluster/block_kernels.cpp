#include "cluster/block_kernels.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <immintrin.h>

#include "cluster/exact_math.h"

namespace {

using simd::load;
using simd::splat;
using simd::store;
using simd::vec;

// AGG's exact-zero skips (see agg_row).
constexpr int EXIT_CHECK_DIMS = 4;     // dimensions between looks at a vector's partial sums
constexpr double SOLE_CEILING = 700.0; // exp(700) * prior is finite for a prior up to 1
constexpr double SOLE_MARGIN = 1e-6;   // in the exponent: far above every rounding on the way

// Squared distances of a record to all centres, scaled by the variances
// for AGG; each lane sums its dimensions in order from 0.0. With the count
// of vectors fixed at compile time the sums stay in registers across the
// dimensions.
template <int VECS, bool scaled>
[[gnu::always_inline]] inline void distances(const pass_params& p, const double* x, vec* s)
{
    for (int v = 0; v < VECS; ++v)
        s[v] = splat(0.0);
    for (int d = 0; d < p.dim; ++d) {
        const vec xd = splat(x[d]);
        for (int v = 0; v < VECS; ++v) {
            const vec t = xd - load(p.centers[d] + v * LANES);
            if constexpr (scaled)
                s[v] = s[v] + (t * t) / load(p.var[d] + v * LANES);
            else
                s[v] = s[v] + t * t;
        }
    }
}

}  // namespace

static void copy_centers(const partition& part, int dim, pass_params& p)
{
    p.dim = dim;
    p.n_clust = part.n_clust;
    p.vecs = padded_width(part.n_clust) / LANES;
    p.exp_factor = part.exp_factor;
    for (int d = 0; d < dim; ++d) {
        for (int i = 0; i < PAD_CLUST; ++i) {
            p.centers[d][i] = 0.0;
            p.var[d][i] = 1.0;
        }
        for (int i = 0; i < part.n_clust; ++i)
            p.centers[d][i] = part.centers[d][i];
    }
}

void load_fcm_params(const partition& part, int dim, pass_params& p)
{
    copy_centers(part, dim, p);
    p.agg = false;
}

// The fence of AGG's exact-zero skips: finite centres, variances above 0,
// log-determinants, priors in [0, 1] and a positive exponent factor. Then
// no term of a scaled distance is negative or not a number unless the
// record itself holds one, and a kernel value is never above its
// exponential.
static bool skips_hold(const pass_params& p)
{
    if (!(std::isfinite(p.exp_factor) && p.exp_factor > 0.0))
        return false;
    for (int i = 0; i < p.n_clust; ++i) {
        if (!(std::isfinite(p.log_det[i]) && p.prior[i] >= 0.0 && p.prior[i] <= 1.0))
            return false;
        for (int d = 0; d < p.dim; ++d)
            if (!(std::isfinite(p.centers[d][i]) && std::isfinite(p.var[d][i]) && p.var[d][i] > 0.0))
                return false;
    }
    return true;
}

// AGG's quick quotients (t * t) / var need every dividend +0 or in
// [QUOTIENT_A_MIN, QUOTIENT_A_MAX]. Records and centres whose coordinates
// are 0 or have magnitudes in [COORD_MIN, COORD_MAX] guarantee it: both
// are multiples of 2^-242, so t = x - c is 0 or at least 2^-242 and at
// most 2^241 in magnitude, and t * t (+0 for t = -0) lies in [2^-484,
// 2^482]. The records are checked group by group, the centres here.
constexpr double COORD_MIN = 0x1p-190;
constexpr double COORD_MAX = 0x1p240;

inline bool quick_coordinate(double v)
{
    const double m = std::fabs(v);
    return m == 0.0 || (m >= COORD_MIN && m <= COORD_MAX);
}

// Each variance's reciprocal for the quick quotients, the variances that
// are still divided by, and whether the centres allow the quick route.
static bool quick_divisors(pass_params& p)
{
    bool centres = true;
    p.some_divisions = false;
    for (int d = 0; d < p.dim; ++d) {
        p.divide_by[d] = 0;
        for (int i = 0; i < p.n_clust; ++i) {
            const quick_divisor q = prepare_divisor(p.var[d][i]);
            p.inv_hi[d][i] = q.hi;
            p.inv_lo[d][i] = q.lo;
            if (!q.quick)
                p.divide_by[d] |= 1u << i;
            centres = centres && quick_coordinate(p.centers[d][i]);
        }
        p.some_divisions = p.some_divisions || p.divide_by[d] != 0;
    }
    return centres;
}

void load_agg_params(const partition& part, int dim, pass_params& p, bool zero_skips)
{
    copy_centers(part, dim, p);
    p.agg = true;
    for (int i = 0; i < PAD_CLUST; ++i) {
        const bool used = i < part.n_clust;
        for (int d = 0; d < dim; ++d)
            p.var[d][i] = used ? part.var[d][i] : 1.0;
        p.log_det[i] = used ? part.log_det[i] : 0.0;
        p.prior[i] = used ? part.prior[i] : 0.0;
    }
    p.zero_skips = zero_skips && skips_hold(p);
    p.quick_quotients = has_quick_quotients() && quick_divisors(p);
    for (int i = 0; i < PAD_CLUST; ++i)
        p.sole_floor[i] = p.prior[i] > 0.0 ? std::log(KERNEL_FLOOR) - std::log(p.prior[i]) + SOLE_MARGIN
                                           : std::numeric_limits<double>::infinity();
}

namespace {

// The FCM kernel values of one record, a whole vector at a time: a
// distance that is not above 0 (or not a number) takes the floor.
template <int VECS>
[[gnu::always_inline]] inline void fcm_row(const pass_params& p, const double* x, double* u)
{
    vec s[VECS];
    distances<VECS, false>(p, x, s);
    for (int v = 0; v < VECS; ++v)
        store(u + v * LANES, splat(1.0) / (s[v] > splat(0.0) ? s[v] : splat(KERNEL_FLOOR)));
}

// Why AGG's skips give the bits of the full computation.
//
// A record's value for cluster i is 0 when its prior is 0 and otherwise
// exp_or_zero(a) * prior with a = -exp_factor * (s + log_det), which is +0
// whenever a <= EXP_ZERO_AT (prior finite and not negative under the
// fence).
//
// Early exit. Every term (x_d - c)^2 / var of the scaled distance s is 0 or
// more, or +inf, and never a number that is not one, when the record holds
// no NaN (the fence makes c and var finite and var > 0). Rounding to
// nearest is monotonic, so adding such a term never lowers a sum, and
// -exp_factor * (s + log_det) can then only fall as s grows. Once the
// argument formed from the partial sum of a vector's clusters is at or
// below EXP_ZERO_AT (or the prior is 0) in all four lanes, the full sum
// gives 0 in all four too, and the remaining dimensions are skipped.
//
// Sole cluster. When every cluster's value is +0 but one, i's, whose value
// v is finite and above KERNEL_FLOOR, the sum of the row is 0 + ... + v +
// ... + 0 = v exactly, and the shares are v / v = 1 and 0 / v = +0: those
// of the row (0, .., 1, .., 0), whatever v's bits are, so its exponential
// is not needed. v is finite for a <= SOLE_CEILING: exp(700) < DBL_MAX and
// the prior is at most 1. v is above KERNEL_FLOOR for a >= sole_floor[i] =
// ln(KERNEL_FLOOR) - ln(prior) + SOLE_MARGIN: the exact exp(a) * prior is
// then at least KERNEL_FLOOR * e^SOLE_MARGIN, and the margin, 10^-6 in the
// exponent, exceeds by far the rounding of the two logarithms, of their
// difference (relative 10^-15 of a number below 750), of exp and of the
// product.
//
// A record with a NaN takes no early exit; an argument that is not a
// number is never at or below EXP_ZERO_AT, so it keeps its cluster in
// play, and fails the sole cluster's bounds.
template <int VECS>
[[gnu::always_inline]] inline bool all_zero(const pass_params& p, int v, vec s)
{
    const vec a = splat(-p.exp_factor) * (s + load(p.log_det + v * LANES));
    const auto zero = (a <= splat(EXP_ZERO_AT)) | (load(p.prior + v * LANES) == splat(0.0));
    return (zero[0] & zero[1] & zero[2] & zero[3]) != 0;
}

inline bool row_is_number(const double* x, int dim)
{
    bool ok = true;
    for (int d = 0; d < dim; ++d)
        ok &= x[d] == x[d];
    return ok;
}

// Scaled distances of a record to all centres, each lane summing its
// dimensions in order from 0.0; a vector all of whose values are certainly
// 0 stops early.
template <int VECS>
[[gnu::always_inline]] inline void scaled_distances(const pass_params& p, const double* x, vec* s)
{
    if (!p.zero_skips || VECS == 1 || !row_is_number(x, p.dim)) {
        distances<VECS, true>(p, x, s);
        return;
    }
    bool alive[VECS];
    for (int v = 0; v < VECS; ++v) {
        s[v] = splat(0.0);
        alive[v] = true;
    }
    for (int d0 = 0; d0 < p.dim; d0 += EXIT_CHECK_DIMS) {
        const int d1 = p.dim - d0 < EXIT_CHECK_DIMS ? p.dim : d0 + EXIT_CHECK_DIMS;
        for (int d = d0; d < d1; ++d) {
            const vec xd = splat(x[d]);
            for (int v = 0; v < VECS; ++v)
                if (alive[v]) {
                    const vec t = xd - load(p.centers[d] + v * LANES);
                    s[v] = s[v] + (t * t) / load(p.var[d] + v * LANES);
                }
        }
        for (int v = 0; v < VECS; ++v)
            if (alive[v] && d1 < p.dim && all_zero<VECS>(p, v, s[v]))
                alive[v] = false;
    }
}

// The AGG kernel values of one record: 0 for a cluster with prior 0 (even
// where the exponential overflows), else the exponential times the prior.
// With `shares` (the values are normalised next) and the skips, the row
// (0, .., 1, .., 0) for a sole cluster, whose shares are those of its values.
template <int VECS, bool shares>
[[gnu::always_inline]] inline void agg_row(const pass_params& p, const double* x, double* u)
{
    vec s[VECS];
    scaled_distances<VECS>(p, x, s);
    for (int v = 0; v < VECS; ++v)
        store(u + v * LANES, splat(-p.exp_factor) * (s[v] + load(p.log_det + v * LANES)));
    if (shares && p.zero_skips) {
        int live = 0, sole = 0;
        for (int i = 0; i < p.n_clust; ++i)
            if (p.prior[i] != 0.0 && !(u[i] <= EXP_ZERO_AT)) {
                ++live;
                sole = i;
            }
        if (live == 1 && u[sole] >= p.sole_floor[sole] && u[sole] <= SOLE_CEILING) {
            for (int v = 0; v < VECS; ++v)
                store(u + v * LANES, splat(0.0));
            u[sole] = 1.0;
            return;
        }
    }
    exp_in_place(u, p.n_clust);
    for (int i = 0; i < p.n_clust; ++i)
        u[i] = p.prior[i] == 0.0 ? 0.0 : u[i] * p.prior[i];
}

// The kernel values of one record into its padded row of VECS vectors
// (with `shares`, values that normalise to the same shares).
template <int VECS, bool agg, bool shares>
[[gnu::always_inline]] inline void kernel_row(const pass_params& p, const double* x, double* u)
{
    if constexpr (agg)
        agg_row<VECS, shares>(p, x, u);
    else
        fcm_row<VECS>(p, x, u);
}

// Calls f.operator()<VECS, agg>() for the pass's shape, so that the loops
// over records are compiled for each shape.
template <class F>
[[gnu::always_inline]] inline void for_shape(const pass_params& p, F&& f)
{
    static_assert(MAX_VECS == 3);
    switch (p.vecs * 2 + (p.agg ? 1 : 0)) {
    case 2: f.template operator()<1, false>(); break;
    case 3: f.template operator()<1, true>(); break;
    case 4: f.template operator()<2, false>(); break;
    case 5: f.template operator()<2, true>(); break;
    case 6: f.template operator()<3, false>(); break;
    default: f.template operator()<3, true>(); break;
    }
}

// The kernel sum overflowed. Infinite values share the membership equally;
// otherwise the values are scaled by an exact power of two and normalised.
void normalize_overflow(double* u, int n_clust)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    int infinite = 0;
    for (int i = 0; i < n_clust; ++i)
        if (u[i] == inf)
            ++infinite;
    if (infinite > 0) {
        for (int i = 0; i < n_clust; ++i)
            u[i] = u[i] == inf ? 1.0 / infinite : 0.0;
    } else {
        double t = 0.0;
        for (int i = 0; i < n_clust; ++i) {
            u[i] = std::ldexp(u[i], OVERFLOW_SCALE);
            t = t + u[i];
        }
        for (int i = 0; i < n_clust; ++i)
            u[i] = u[i] / t;
    }
}

static_assert(WEIGHT_EXPONENT == 1.5, "the weights are raised by pow15_in_place");

void normalize_row(double* u, int n_clust)
{
    normalize_shares(u, n_clust);
    pow15_in_place(u, n_clust);
}

}  // namespace

namespace {

// normalize_shares on a padded row, the divisions a vector at a time (each
// lane the same division; the padding lanes' results are cleared after).
template <int VECS>
[[gnu::always_inline]] inline void normalize_padded(double* u, int n_clust)
{
    double t = 0.0;
    for (int i = 0; i < n_clust; ++i)
        t = t + u[i];
    if (t == std::numeric_limits<double>::infinity()) {
        normalize_overflow(u, n_clust);
    } else if (t > KERNEL_FLOOR) {
        for (int v = 0; v < VECS; ++v)
            store(u + v * LANES, load(u + v * LANES) / splat(t));
    } else {
        for (int i = 0; i < n_clust; ++i)
            u[i] = 1.0 / n_clust;
    }
}

}  // namespace

namespace {

// The blocks turned around: four records side by side in the lanes, one
// vector per cluster, so that no lane computes a padding cluster (a quarter
// of the work at three clusters, a sixth at ten) and the sum over the
// clusters needs no shuffles. Each lane takes the operations of the
// one-record code in the same order on the same values, so every bit
// stays; a group whose sums need the overflow or the floor's rule takes the
// one-record code itself.
constexpr int GROUP_TILE = 64;  // records whose shares wait in the buffer for the power

// Four vectors of four values turned: c[k][l] becomes c[l][k] (the
// shares of four clusters for four records to the rows of the records).
[[gnu::always_inline]] inline void transpose(vec* c)
{
    const vec t0 = __builtin_shufflevector(c[0], c[1], 0, 4, 2, 6);
    const vec t1 = __builtin_shufflevector(c[0], c[1], 1, 5, 3, 7);
    const vec t2 = __builtin_shufflevector(c[2], c[3], 0, 4, 2, 6);
    const vec t3 = __builtin_shufflevector(c[2], c[3], 1, 5, 3, 7);
    c[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    c[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    c[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    c[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// Coordinate d of four records `dim` apart.
[[gnu::always_inline]] inline vec across(const double* x, int dim, int d)
{
    return vec{x[d], x[dim + d], x[2 * dim + d], x[3 * dim + d]};
}

// AGG's scaled distances of four records by the quick quotients, each
// lane's sums in the order of the divisions (with `divisions`, the few
// variances that need it divided by); false where a record's coordinate
// is out of the quotients' range (s then holds nothing of use).
template <int NC, bool divisions>
__attribute__((target("avx2,fma"))) bool quick_distances(const pass_params& p, const double* x,
                                                         vec* s)
{
    const int dim = p.dim;
    const __m256d sign = _mm256_set1_pd(-0.0);
    __m256d in = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    for (int d = 0; d < dim; ++d) {
        const __m256d m = _mm256_andnot_pd(sign, across(x, dim, d));
        in = _mm256_and_pd(
            in, _mm256_or_pd(_mm256_cmp_pd(m, _mm256_setzero_pd(), _CMP_EQ_OQ),
                             _mm256_and_pd(_mm256_cmp_pd(m, _mm256_set1_pd(COORD_MIN), _CMP_GE_OQ),
                                           _mm256_cmp_pd(m, _mm256_set1_pd(COORD_MAX), _CMP_LE_OQ))));
    }
    // The clusters in runs of at most five, so that each run's sums stay
    // in registers over all dimensions.
    constexpr int RUN = NC > 5 ? (NC + 1) / 2 : NC;
    for (int i0 = 0; i0 < NC; i0 += RUN) {
        vec acc[RUN];
        for (int j = 0; j < RUN; ++j)
            acc[j] = splat(0.0);
        for (int d = 0; d < dim; ++d) {
            const vec xd = across(x, dim, d);
#pragma GCC unroll 8
            for (int j = 0; j < RUN; ++j) {
                const int i = i0 + j;
                if (i >= NC)
                    break;
                const vec t = xd - splat(p.centers[d][i]);
                const vec a = t * t;
                if (divisions && (p.divide_by[d] >> i & 1) != 0)
                    acc[j] = acc[j] + a / splat(p.var[d][i]);
                else
                    acc[j] = acc[j] + _mm256_fmadd_pd(a, _mm256_set1_pd(p.inv_hi[d][i]),
                                                      a * splat(p.inv_lo[d][i]));
            }
        }
        for (int j = 0; j < RUN && i0 + j < NC; ++j)
            s[i0 + j] = acc[j];
    }
    return _mm256_movemask_pd(in) == 0xf;
}

// The kernel values of four records, u[i] for cluster i, as fcm_row and
// agg_row compute them lane by lane: with AGG's skips, a record with a sole
// cluster takes the row (0, .., 1, .., 0), whose shares are those of its
// values, and no exponential.
// With `quick` (AGG's quick quotients, compiled for fused multiply-add)
// the distances take them where the group's records allow.
template <int NC, bool agg, bool quick>
[[gnu::always_inline]] inline void group_values(const pass_params& p, const double* x, vec* u)
{
    const int dim = p.dim;
    vec s[NC];
    bool done = false;
    if constexpr (quick)
        done = p.some_divisions ? quick_distances<NC, true>(p, x, s) : quick_distances<NC, false>(p, x, s);
    if (!done) {
        for (int i = 0; i < NC; ++i)
            s[i] = splat(0.0);
        for (int d = 0; d < dim; ++d) {
            const vec xd = across(x, dim, d);
            for (int i = 0; i < NC; ++i) {
                const vec t = xd - splat(p.centers[d][i]);
                if constexpr (agg)
                    s[i] = s[i] + (t * t) / splat(p.var[d][i]);
                else
                    s[i] = s[i] + t * t;
            }
        }
    }
    if constexpr (!agg) {
        for (int i = 0; i < NC; ++i)
            u[i] = splat(1.0) / (s[i] > splat(0.0) ? s[i] : splat(KERNEL_FLOOR));
    } else {
        alignas(32) double a[NC][LANES];
        for (int i = 0; i < NC; ++i)
            store(a[i], splat(-p.exp_factor) * (s[i] + splat(p.log_det[i])));
        int sole[LANES] = {-1, -1, -1, -1};
        if (p.zero_skips)
            for (int k = 0; k < LANES; ++k) {
                int live = 0, i1 = 0;
                for (int i = 0; i < NC; ++i)
                    if (p.prior[i] != 0.0 && !(a[i][k] <= EXP_ZERO_AT)) {
                        ++live;
                        i1 = i;
                    }
                if (live == 1 && a[i1][k] >= p.sole_floor[i1] && a[i1][k] <= SOLE_CEILING)
                    sole[k] = i1;
            }
        // The exponentials unless every lane has its sole cluster.
        if ((sole[0] | sole[1] | sole[2] | sole[3]) < 0)
            exp_in_place(a[0], NC * LANES);
        // Lane by lane as one record would, in registers: four stores of
        // single lanes read back as a vector would stall each cluster.
        const vec which = {static_cast<double>(sole[0]), static_cast<double>(sole[1]),
                           static_cast<double>(sole[2]), static_cast<double>(sole[3])};
        const auto has_sole = which >= splat(0.0);
        for (int i = 0; i < NC; ++i) {
            const vec v = p.prior[i] == 0.0 ? splat(0.0) : load(a[i]) * splat(p.prior[i]);
            u[i] = has_sole ? (which == splat(i) ? splat(1.0) : splat(0.0)) : v;
        }
    }
}

// The weights of a block of n_clust = NC clusters in padded rows, the
// padding 0.
template <int NC, bool agg, bool quick = false>
[[gnu::always_inline]] inline void grouped_weights(const pass_params& p, const double* x, int rows,
                                                  double* u)
{
    constexpr int VECS = (NC + LANES - 1) / LANES;
    constexpr int STRIDE = VECS * LANES;
    alignas(32) double sh[NC * GROUP_TILE];
    for (int r0 = 0; r0 < rows; r0 += GROUP_TILE) {
        const int len = rows - r0 < GROUP_TILE ? rows - r0 : GROUP_TILE;
        int r = 0;
        for (; r + LANES <= len; r += LANES) {
            const double* xr = x + static_cast<long>(r0 + r) * p.dim;
            vec v[NC];
            group_values<NC, agg, quick>(p, xr, v);
            vec t = splat(0.0);
            for (int i = 0; i < NC; ++i)
                t = t + v[i];
            // normalize_padded's plain case in every lane: a finite sum
            // above the floor (a sole row's is exactly 1).
            const auto plain = (t > splat(KERNEL_FLOOR)) & (t < splat(std::numeric_limits<double>::infinity()));
            if ((plain[0] & plain[1] & plain[2] & plain[3]) != 0) {
                for (int i = 0; i < NC; ++i)
                    store(sh + i * len + r, v[i] / t);
                continue;
            }
            for (int k = 0; k < LANES; ++k) {
                alignas(32) double row[STRIDE];
                kernel_row<VECS, agg, true>(p, xr + k * p.dim, row);
                normalize_padded<VECS>(row, NC);
                for (int i = 0; i < NC; ++i)
                    sh[i * len + r + k] = row[i];
            }
        }
        for (; r < len; ++r) {
            alignas(32) double row[STRIDE];
            kernel_row<VECS, agg, true>(p, x + static_cast<long>(r0 + r) * p.dim, row);
            normalize_padded<VECS>(row, NC);
            for (int i = 0; i < NC; ++i)
                sh[i * len + r] = row[i];
        }
        pow15_in_place(sh, NC * len);
        double* ut = u + static_cast<long>(r0) * STRIDE;
        int q = 0;
        for (; q + LANES <= len; q += LANES)
            for (int v = 0; v < VECS; ++v) {
                vec c[LANES];
                for (int k = 0; k < LANES; ++k)
                    c[k] = LANES * v + k < NC ? load(sh + (LANES * v + k) * len + q) : splat(0.0);
                transpose(c);
                for (int k = 0; k < LANES; ++k)
                    store(ut + (q + k) * STRIDE + LANES * v, c[k]);
            }
        for (; q < len; ++q) {
            for (int i = 0; i < NC; ++i)
                ut[q * STRIDE + i] = sh[i * len + q];
            for (int i = NC; i < STRIDE; ++i)
                ut[q * STRIDE + i] = 0.0;
        }
    }
}

}  // namespace

void normalize_shares(double* u, int n_clust)
{
    double t = 0.0;
    for (int i = 0; i < n_clust; ++i)
        t = t + u[i];
    if (t == std::numeric_limits<double>::infinity()) {
        normalize_overflow(u, n_clust);
        return;
    }
    for (int i = 0; i < n_clust; ++i)
        u[i] = t > KERNEL_FLOOR ? u[i] / t : 1.0 / n_clust;
}

FAST_KERNEL
void kernel_values(const pass_params& p, const double* x, int rows, double* u)
{
    for_shape(p, [&]<int VECS, bool agg>() __attribute__((always_inline)) {
        for (int r = 0; r < rows; ++r)
            kernel_row<VECS, agg, false>(p, x + static_cast<long>(r) * p.dim,
                                         u + static_cast<long>(r) * VECS * LANES);
    });
}

void kernel_rows_to_weights(double* u, int rows, int n_clust, int stride)
{
    for (int r = 0; r < rows; ++r)
        normalize_row(u + static_cast<long>(r) * stride, n_clust);
}

template <int NC>
[[gnu::always_inline]] inline void weights_of(const pass_params& p, const double* x, int rows,
                                             double* u)
{
    if (p.agg)
        grouped_weights<NC, true>(p, x, rows, u);
    else
        grouped_weights<NC, false>(p, x, rows, u);
}

// AGG's weights by the quick quotients, apart from the others so that
// their code stays as it was.
template <int NC>
__attribute__((target("avx2,fma"))) void quick_agg_weights(const pass_params& p, const double* x,
                                                           int rows, double* u)
{
    grouped_weights<NC, true, true>(p, x, rows, u);
}

// Compiled for each cluster count, so that the groups' vectors stay in
// registers (a switch: the analysers read no template lambdas).
FAST_KERNEL
void block_weights(const pass_params& p, const double* x, int rows, double* u)
{
    static_assert(MAX_CLUST == 10);
    if (p.agg && p.quick_quotients) {
        switch (p.n_clust) {
        case 1: quick_agg_weights<1>(p, x, rows, u); break;
        case 2: quick_agg_weights<2>(p, x, rows, u); break;
        case 3: quick_agg_weights<3>(p, x, rows, u); break;
        case 4: quick_agg_weights<4>(p, x, rows, u); break;
        case 5: quick_agg_weights<5>(p, x, rows, u); break;
        case 6: quick_agg_weights<6>(p, x, rows, u); break;
        case 7: quick_agg_weights<7>(p, x, rows, u); break;
        case 8: quick_agg_weights<8>(p, x, rows, u); break;
        case 9: quick_agg_weights<9>(p, x, rows, u); break;
        default: quick_agg_weights<10>(p, x, rows, u); break;
        }
        return;
    }
    switch (p.n_clust) {
    case 1: weights_of<1>(p, x, rows, u); break;
    case 2: weights_of<2>(p, x, rows, u); break;
    case 3: weights_of<3>(p, x, rows, u); break;
    case 4: weights_of<4>(p, x, rows, u); break;
    case 5: weights_of<5>(p, x, rows, u); break;
    case 6: weights_of<6>(p, x, rows, u); break;
    case 7: weights_of<7>(p, x, rows, u); break;
    case 8: weights_of<8>(p, x, rows, u); break;
    case 9: weights_of<9>(p, x, rows, u); break;
    default: weights_of<10>(p, x, rows, u); break;
    }
}

// Both sums take one accumulator row at a time over a tile of records, its
// vectors held in registers, the tile's weights staying in the first-level
// cache: storing every accumulator back after every record would cost more
// than the arithmetic. Each sum still takes the records one after the other,
// so the order changes no rounding. The rows live in a private copy,
// written back once per block: workers updating neighbouring rows in one
// cache line would otherwise stall each other.
constexpr int SUM_TILE = 128;  // records per tile: 12 weights each in 12 KB

// Rows side by side: each accumulator is one chain of additions from record
// to record, so G rows at once keep G chains in flight instead of one.
template <int VECS>
constexpr int SUM_ROWS = VECS == 1 ? 4 : 2;

// Weighted sums of accumulator rows k .. k+G-1 (k >= 1: weights times
// coordinate k - 1) over records r0 .. r1-1.
template <int VECS, int G>
[[gnu::always_inline]] inline void weighted_group(const double* x, const double* u, int r0,
                                                  int r1, int dim, padded* acc, int k)
{
    constexpr int stride = VECS * LANES;
    vec a[G][VECS];
    for (int g = 0; g < G; ++g)
        for (int v = 0; v < VECS; ++v)
            a[g][v] = load(acc[k + g] + v * LANES);
    for (int r = r0; r < r1; ++r) {
        const double* xr = x + static_cast<long>(r) * dim + k - 1;
        const double* ur = u + static_cast<long>(r) * stride;
        for (int g = 0; g < G; ++g) {
            const vec xd = splat(xr[g]);
            for (int v = 0; v < VECS; ++v)
                a[g][v] = a[g][v] + load(ur + v * LANES) * xd;
        }
    }
    for (int g = 0; g < G; ++g)
        for (int v = 0; v < VECS; ++v)
            store(acc[k + g] + v * LANES, a[g][v]);
}

template <int VECS>
[[gnu::always_inline]] inline void weighted_rows(const double* x, const double* u, int rows,
                                                 int dim, padded* acc, int row_begin,
                                                 int row_end)
{
    constexpr int stride = VECS * LANES;
    constexpr int G = SUM_ROWS<VECS>;
    for (int r0 = 0; r0 < rows; r0 += SUM_TILE) {
        const int r1 = rows - r0 < SUM_TILE ? rows : r0 + SUM_TILE;
        int k = row_begin;
        if (k == 0) {
            vec a[VECS];
            for (int v = 0; v < VECS; ++v)
                a[v] = load(acc[0] + v * LANES);
            for (int r = r0; r < r1; ++r)
                for (int v = 0; v < VECS; ++v)
                    a[v] = a[v] + load(u + static_cast<long>(r) * stride + v * LANES);
            for (int v = 0; v < VECS; ++v)
                store(acc[0] + v * LANES, a[v]);
            ++k;
        }
        for (; k + G <= row_end; k += G)
            weighted_group<VECS, G>(x, u, r0, r1, dim, acc, k);
        for (; k < row_end; ++k)
            weighted_group<VECS, 1>(x, u, r0, r1, dim, acc, k);
    }
}

// Variance sums of rows d .. d+G-1 over records r0 .. r1-1.
template <int VECS, int G>
[[gnu::always_inline]] inline void variance_group(const pass_params& p, const double* x,
                                                  const double* u, int r0, int r1,
                                                  padded* acc, int d)
{
    constexpr int stride = VECS * LANES;
    vec a[G][VECS], c[G][VECS];
    for (int g = 0; g < G; ++g)
        for (int v = 0; v < VECS; ++v) {
            a[g][v] = load(acc[d + g] + v * LANES);
            c[g][v] = load(p.centers[d + g] + v * LANES);
        }
    for (int r = r0; r < r1; ++r) {
        const double* xr = x + static_cast<long>(r) * p.dim + d;
        const double* ur = u + static_cast<long>(r) * stride;
        for (int g = 0; g < G; ++g) {
            const vec xd = splat(xr[g]);
            for (int v = 0; v < VECS; ++v) {
                const vec t = xd - c[g][v];
                a[g][v] = a[g][v] + load(ur + v * LANES) * (t * t);
            }
        }
    }
    for (int g = 0; g < G; ++g)
        for (int v = 0; v < VECS; ++v)
            store(acc[d + g] + v * LANES, a[g][v]);
}

template <int VECS>
[[gnu::always_inline]] inline void variance_rows(const pass_params& p, const double* x,
                                                 const double* u, int rows, padded* acc,
                                                 int d_begin, int d_end)
{
    constexpr int G = SUM_ROWS<VECS>;
    for (int r0 = 0; r0 < rows; r0 += SUM_TILE) {
        const int r1 = rows - r0 < SUM_TILE ? rows : r0 + SUM_TILE;
        int d = d_begin;
        for (; d + G <= d_end; d += G)
            variance_group<VECS, G>(p, x, u, r0, r1, acc, d);
        for (; d < d_end; ++d)
            variance_group<VECS, 1>(p, x, u, r0, r1, acc, d);
    }
}

FAST_KERNEL
void add_weighted_rows(const double* x, const double* u, int rows, int dim, int vecs,
                       padded* acc, int row_begin, int row_end)
{
    static_assert(MAX_VECS == 3);
    alignas(32) padded own[MAX_DIM + 1];
    std::memcpy(own + row_begin, acc + row_begin, sizeof(padded) * static_cast<unsigned>(row_end - row_begin));
    switch (vecs) {
    case 1: weighted_rows<1>(x, u, rows, dim, own, row_begin, row_end); break;
    case 2: weighted_rows<2>(x, u, rows, dim, own, row_begin, row_end); break;
    default: weighted_rows<3>(x, u, rows, dim, own, row_begin, row_end); break;
    }
    std::memcpy(acc + row_begin, own + row_begin, sizeof(padded) * static_cast<unsigned>(row_end - row_begin));
}

FAST_KERNEL
void add_variance_rows(const pass_params& p, const double* x, const double* u, int rows,
                       padded* acc, int d_begin, int d_end)
{
    alignas(32) padded own[MAX_DIM];
    std::memcpy(own + d_begin, acc + d_begin, sizeof(padded) * static_cast<unsigned>(d_end - d_begin));
    switch (p.vecs) {
    case 1: variance_rows<1>(p, x, u, rows, own, d_begin, d_end); break;
    case 2: variance_rows<2>(p, x, u, rows, own, d_begin, d_end); break;
    default: variance_rows<3>(p, x, u, rows, own, d_begin, d_end); break;
    }
    std::memcpy(acc + d_begin, own + d_begin, sizeof(padded) * static_cast<unsigned>(d_end - d_begin));
}

namespace {

// The copies with the cluster count fixed at compile time, so that each row
// is a few moves instead of a loop: at three clusters the loops took as long
// as the sums.
template <int NC>
void pad_fixed(const double* packed, int rows, double* u)
{
    constexpr int stride = (NC + LANES - 1) / LANES * LANES;
    for (int r = 0; r < rows; ++r) {
        double* ur = u + static_cast<long>(r) * stride;
        const double* pr = packed + static_cast<long>(r) * NC;
        for (int i = 0; i < NC; ++i)
            ur[i] = pr[i];
        for (int i = NC; i < stride; ++i)
            ur[i] = 0.0;
    }
}

template <int NC>
void pack_fixed(const double* u, int rows, double* packed)
{
    constexpr int stride = (NC + LANES - 1) / LANES * LANES;
    for (int r = 0; r < rows; ++r) {
        const double* ur = u + static_cast<long>(r) * stride;
        double* pr = packed + static_cast<long>(r) * NC;
        for (int i = 0; i < NC; ++i)
            pr[i] = ur[i];
    }
}

}  // namespace

// n_clust is 1 to MAX_CLUST in every partition.
void pad_rows(const double* packed, int rows, int n_clust, double* u)
{
    static_assert(MAX_CLUST == 10);
    switch (n_clust) {
    case 1: pad_fixed<1>(packed, rows, u); break;
    case 2: pad_fixed<2>(packed, rows, u); break;
    case 3: pad_fixed<3>(packed, rows, u); break;
    case 4: pad_fixed<4>(packed, rows, u); break;
    case 5: pad_fixed<5>(packed, rows, u); break;
    case 6: pad_fixed<6>(packed, rows, u); break;
    case 7: pad_fixed<7>(packed, rows, u); break;
    case 8: pad_fixed<8>(packed, rows, u); break;
    case 9: pad_fixed<9>(packed, rows, u); break;
    default: pad_fixed<10>(packed, rows, u); break;
    }
}

void pack_rows(const double* u, int rows, int n_clust, double* packed)
{
    switch (n_clust) {
    case 1: pack_fixed<1>(u, rows, packed); break;
    case 2: pack_fixed<2>(u, rows, packed); break;
    case 3: pack_fixed<3>(u, rows, packed); break;
    case 4: pack_fixed<4>(u, rows, packed); break;
    case 5: pack_fixed<5>(u, rows, packed); break;
    case 6: pack_fixed<6>(u, rows, packed); break;
    case 7: pack_fixed<7>(u, rows, packed); break;
    case 8: pack_fixed<8>(u, rows, packed); break;
    case 9: pack_fixed<9>(u, rows, packed); break;
    default: pack_fixed<10>(u, rows, packed); break;
    }
}
