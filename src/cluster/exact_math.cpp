#include "cluster/exact_math.h"

#include <immintrin.h>

#include "base/simd.h"

// Why the quick value of u^1.5 equals the library's.
//
// The library's pow rounds once from an inner value z' of the exact
// z = u^1.5; its documented bound on |z' - z| is 0.009 ulp from the
// exponential (0.011 in the variant without fused multiply-add) plus
// |1.5 ln u| times the logarithm's relative error 1.3 * 2^-68
// (1.5 * 2^-68 without fused multiply-add) in units of 2^-53, that is
// E(u) = 0.011 + 2.25 * 2^-15 * |ln u| ulp for the larger of the two.
// When z lies within 0.5 - M ulp of a double Y (not a power of two, so both
// of its neighbours are one ulp away), z is M ulp clear of both rounding
// boundaries; with M above E(u) the library's rounding of z' gives Y too.
// M is taken as twice E(u) plus 2^-32.
//
// The quick value: y0 = u * sqrt(u) = z (1 + e) with |e| < 2^-51. The
// residual u^3 - y0^2 is formed from the exact product splits
// (a + al = u*u, b + bl = a*u, g + gl = y0*y0 by fused multiply-add) as
// (b - g) + ((bl - gl) + al*u), b - g exact because b and g lie within a
// factor 2 of each other; its error is below 16 * 2^-106 * z^2. One Newton
// step y0 + r / (2 y0) then meets z within 13 * 2^-106 * z, Y is that sum
// rounded, and t = (y0 - Y) + r / (2 y0) (y0 - Y exact) is z - Y within
// 2^-49 ulp. All of this runs on m = u * 2^(2j), the exact scaling that
// brings u into [1/4, 1), where every split term is a normal number, so
// each split is exact; (u * 2^(2j))^1.5 = u^1.5 * 2^(3j) exactly, and
// rounding and ulps scale alike, so Y * 2^(-3j) and t in ulps hold for u
// itself. The lower end 2^-680 keeps Y * 2^(-3j) (at least 2^-1020) a
// normal number, so that scaling back is exact too; there the library's
// own scaling near the subnormal range rounds once like its main path.
//
// Guard: Y is taken when |t| < (0.5 - M(u)) ulp(Y) and Y is not a power of
// two. About one value in twenty fails it and takes the library call (one
// in six in the lowest octaves, whose margin is widest).

namespace {

constexpr double QUICK_MIN = 0x1p-680;
constexpr double MARGIN_BASE = 2 * 0.011 + 0x1p-32;            // 2 * 0.011 ulp, plus our own error
constexpr double MARGIN_PER_OCTAVE = 2 * 2.25 * 0x1p-15 * 0.6931471805599453;  // 2 * 2.25 * 2^-15 * ln 2
constexpr long long EXPONENT_BITS = 0x7ff0000000000000LL;
constexpr long long MANTISSA_BITS = 0x000fffffffffffffLL;

double library(double u)
{
    if (u >= 0.0 && u <= POW15_ZERO_AT)
        return 0.0;
    if (u == 1.0)
        return 1.0;
    return std::pow(u, 1.5);
}

// Four values at once: the quick results in y, and a mask of the lanes
// (bit k for lane k) whose quick result is the library's.
[[gnu::always_inline]] inline __attribute__((target("avx2,fma"))) int quick4(__m256d u, __m256d& y)
{
    const __m256d in_range = _mm256_and_pd(_mm256_cmp_pd(u, _mm256_set1_pd(QUICK_MIN), _CMP_GE_OQ),
                                           _mm256_cmp_pd(u, _mm256_set1_pd(1.0), _CMP_LT_OQ));
    // Lanes out of range compute on 0.5 so that every operation stays finite.
    const __m256d w = _mm256_blendv_pd(_mm256_set1_pd(0.5), u, in_range);
    // The biased exponent of w, from 343 to 1022, and j = (1022 - it) / 2,
    // so that v = w * 2^(2j) lies in [1/4, 1); both powers of two are built
    // from their exponent bits.
    const __m256i biased = _mm256_srli_epi64(_mm256_castpd_si256(w), 52);
    const __m256i j = _mm256_srli_epi64(_mm256_sub_epi64(_mm256_set1_epi64x(1022), biased), 1);
    const __m256i bias = _mm256_set1_epi64x(1023);
    const __m256d up = _mm256_castsi256_pd(
        _mm256_slli_epi64(_mm256_add_epi64(bias, _mm256_add_epi64(j, j)), 52));
    const __m256d down = _mm256_castsi256_pd(_mm256_slli_epi64(
        _mm256_sub_epi64(bias, _mm256_add_epi64(j, _mm256_add_epi64(j, j))), 52));
    const __m256d v = _mm256_mul_pd(w, up);

    const __m256d y0 = _mm256_mul_pd(v, _mm256_sqrt_pd(v));
    const __m256d a = _mm256_mul_pd(v, v);
    const __m256d al = _mm256_fmsub_pd(v, v, a);
    const __m256d b = _mm256_mul_pd(a, v);
    const __m256d bl = _mm256_fmsub_pd(a, v, b);
    const __m256d g = _mm256_mul_pd(y0, y0);
    const __m256d gl = _mm256_fmsub_pd(y0, y0, g);
    const __m256d low = _mm256_add_pd(_mm256_sub_pd(bl, gl), _mm256_mul_pd(al, v));
    const __m256d r = _mm256_add_pd(_mm256_sub_pd(b, g), low);
    const __m256d step = _mm256_div_pd(r, _mm256_add_pd(y0, y0));
    const __m256d rounded = _mm256_add_pd(y0, step);
    const __m256d t = _mm256_add_pd(_mm256_sub_pd(y0, rounded), step);

    // ulp(Y) is 2^-52 times Y with its mantissa cleared (Y is normal here).
    const __m256i yb = _mm256_castpd_si256(rounded);
    const __m256d ulp = _mm256_mul_pd(
        _mm256_castsi256_pd(_mm256_and_si256(yb, _mm256_set1_epi64x(EXPONENT_BITS))),
        _mm256_set1_pd(0x1p-52));
    const __m256i mantissa = _mm256_and_si256(yb, _mm256_set1_epi64x(MANTISSA_BITS));
    const __m256d power_of_two =
        _mm256_castsi256_pd(_mm256_cmpeq_epi64(mantissa, _mm256_setzero_si256()));

    // Octaves of u below 1: u in [2^-k, 2^-k+1) gives |ln u| <= k ln 2. The
    // biased exponent 1023 - k becomes a double through the bits of 2^52 + e.
    const __m256d e_plus = _mm256_sub_pd(
        _mm256_castsi256_pd(_mm256_or_si256(biased, _mm256_castpd_si256(_mm256_set1_pd(0x1p52)))),
        _mm256_set1_pd(0x1p52));
    const __m256d octaves = _mm256_sub_pd(_mm256_set1_pd(1023.0), e_plus);
    const __m256d margin =
        _mm256_add_pd(_mm256_set1_pd(MARGIN_BASE),
                      _mm256_mul_pd(octaves, _mm256_set1_pd(MARGIN_PER_OCTAVE)));
    const __m256d limit = _mm256_mul_pd(_mm256_sub_pd(_mm256_set1_pd(0.5), margin), ulp);
    const __m256d abs_t = _mm256_andnot_pd(_mm256_set1_pd(-0.0), t);
    const __m256d clear = _mm256_cmp_pd(abs_t, limit, _CMP_LT_OQ);

    // Zeros and ones need no call either: pow(u, 1.5) is +0 from 0 to
    // POW15_ZERO_AT and exactly 1 at 1. AGG gives most records the
    // membership 0 or 1 in its distant and near clusters.
    const __m256d zero = _mm256_and_pd(_mm256_cmp_pd(u, _mm256_setzero_pd(), _CMP_GE_OQ),
                                       _mm256_cmp_pd(u, _mm256_set1_pd(POW15_ZERO_AT), _CMP_LE_OQ));
    const __m256d one = _mm256_cmp_pd(u, _mm256_set1_pd(1.0), _CMP_EQ_OQ);
    y = _mm256_blendv_pd(_mm256_andnot_pd(zero, _mm256_mul_pd(rounded, down)), _mm256_set1_pd(1.0),
                         one);
    const __m256d quick = _mm256_andnot_pd(power_of_two, _mm256_and_pd(in_range, clear));
    return _mm256_movemask_pd(_mm256_or_pd(quick, _mm256_or_pd(zero, one)));
}

// Two sweeps over a tile: the quick values of every group first, with no
// branch on their outcome (so the long chains of square root and division
// overlap from group to group), then the library call for the few lanes
// that failed the guard.
__attribute__((target("avx2,fma"))) void quick_in_place(double* u, int n)
{
    constexpr int TILE = 256;
    alignas(32) double in[TILE];
    unsigned char quick[TILE / 4];
    for (int k0 = 0; k0 < n; k0 += TILE) {
        const int len = n - k0 < TILE ? n - k0 : TILE;
        const int groups = (len + 3) / 4;
        for (int l = 0; l < len; ++l)
            in[l] = u[k0 + l];
        for (int l = len; l < groups * 4; ++l)
            in[l] = 0.0;
        for (int g = 0; g < groups; ++g) {
            __m256d y;
            quick[g] = static_cast<unsigned char>(quick4(_mm256_load_pd(in + 4 * g), y));
            _mm256_store_pd(in + 4 * g, y);
        }
        for (int g = 0; g < groups; ++g) {
            if (quick[g] == 0xf)
                continue;
            for (int l = 4 * g; l < 4 * g + 4 && l < len; ++l)
                if ((quick[g] >> (l - 4 * g) & 1) == 0)
                    in[l] = library(u[k0 + l]);
        }
        for (int l = 0; l < len; ++l)
            u[k0 + l] = in[l];
    }
}

__attribute__((target("avx2,fma"))) long quick_count(const double* u, long n)
{
    long count = 0;
    for (long k = 0; k + 4 <= n; k += 4) {
        __m256d y;
        count += __builtin_popcount(static_cast<unsigned>(quick4(_mm256_loadu_pd(u + k), y)));
    }
    return count;
}

// The guard's margin is glibc's documented error bound of pow; with another
// library the quick value could differ from its call, so it is not used.
bool has_quick_route()
{
#ifdef __GLIBC__
    return simd::cpu().avx2 && simd::cpu().fma;
#else
    return false;
#endif
}

}  // namespace

void pow15_in_place(double* u, int n)
{
    if (has_quick_route()) {
        quick_in_place(u, n);
        return;
    }
    for (int k = 0; k < n; ++k)
        u[k] = library(u[k]);
}

long pow15_quick_count(const double* u, long n)
{
    return has_quick_route() ? quick_count(u, n) : 0;
}
