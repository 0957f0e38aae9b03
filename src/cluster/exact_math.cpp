#include "cluster/exact_math.h"

#include <cmath>
#include <limits>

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

// The lanes whose quick value Y (`rounded`, with t the exact remainder of
// the sum it rounds) is the library's: |t| below (0.5 - margin) ulp(Y), and
// Y no power of two (there the ulp below Y is half as large).
[[gnu::always_inline]] inline __attribute__((target("avx2,fma"))) __m256d
rounds_as_library(__m256d rounded, __m256d t, __m256d margin)
{
    // ulp(Y) is 2^-52 times Y with its mantissa cleared (Y is normal here).
    const __m256i yb = _mm256_castpd_si256(rounded);
    const __m256d ulp = _mm256_mul_pd(
        _mm256_castsi256_pd(_mm256_and_si256(yb, _mm256_set1_epi64x(EXPONENT_BITS))),
        _mm256_set1_pd(0x1p-52));
    const __m256i mantissa = _mm256_and_si256(yb, _mm256_set1_epi64x(MANTISSA_BITS));
    const __m256d power_of_two =
        _mm256_castsi256_pd(_mm256_cmpeq_epi64(mantissa, _mm256_setzero_si256()));
    const __m256d limit = _mm256_mul_pd(_mm256_sub_pd(_mm256_set1_pd(0.5), margin), ulp);
    const __m256d abs_t = _mm256_andnot_pd(_mm256_set1_pd(-0.0), t);
    return _mm256_andnot_pd(power_of_two, _mm256_cmp_pd(abs_t, limit, _CMP_LT_OQ));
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

    // Octaves of u below 1: u in [2^-k, 2^-k+1) gives |ln u| <= k ln 2. The
    // biased exponent 1023 - k becomes a double through the bits of 2^52 + e.
    const __m256d e_plus = _mm256_sub_pd(
        _mm256_castsi256_pd(_mm256_or_si256(biased, _mm256_castpd_si256(_mm256_set1_pd(0x1p52)))),
        _mm256_set1_pd(0x1p52));
    const __m256d octaves = _mm256_sub_pd(_mm256_set1_pd(1023.0), e_plus);
    const __m256d margin =
        _mm256_add_pd(_mm256_set1_pd(MARGIN_BASE),
                      _mm256_mul_pd(octaves, _mm256_set1_pd(MARGIN_PER_OCTAVE)));
    const __m256d clear = rounds_as_library(rounded, t, margin);

    // Zeros and ones need no call either: pow(u, 1.5) is +0 from 0 to
    // POW15_ZERO_AT and exactly 1 at 1. AGG gives most records the
    // membership 0 or 1 in its distant and near clusters.
    const __m256d zero = _mm256_and_pd(_mm256_cmp_pd(u, _mm256_setzero_pd(), _CMP_GE_OQ),
                                       _mm256_cmp_pd(u, _mm256_set1_pd(POW15_ZERO_AT), _CMP_LE_OQ));
    const __m256d one = _mm256_cmp_pd(u, _mm256_set1_pd(1.0), _CMP_EQ_OQ);
    y = _mm256_blendv_pd(_mm256_andnot_pd(zero, _mm256_mul_pd(rounded, down)), _mm256_set1_pd(1.0),
                         one);
    const __m256d quick = _mm256_and_pd(in_range, clear);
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

// Why the quick value of exp(x) equals the library's.
//
// The library's exp computes 2^(k/128) (1 + tmp) and rounds once; its
// documented bound on the inner value z' against the exact z = e^x is
// 1.11/128 ulp plus the polynomial's 2^-12.3 ulp (the whole error less
// than 0.509 ulp), 0.25/128 ulp more without fused multiply-add: 0.011 ulp
// for either. From |x| = 512 on it scales by an exact power of two around
// the same rounding while the result is normal, which it is from -708 to
// 709. So, as for the power: when z lies within 0.5 - M ulp of a double Y
// that is not a power of two, with M above 0.011 ulp plus our own error,
// the library's rounding gives Y. M is taken as twice 0.011 plus twice our
// bound, 2^-10 ulp.
//
// The quick value: x = (8m + j) ln2/8 + r with kd = 8m + j the nearest
// integer to x 8/ln2 (|kd| < 2^13), so e^x = 2^m 2^(j/8) e^r, |r| <= 0.0435.
// r = x - kd C1 - kd C2 - kd C3 with ln2/8 = C1 + C2 + C3 to 2^-153, C1
// of 39 bits: kd C1 is exact and so is x - kd C1 (a multiple of 2^-57 below
// 2^-4), kd C2 splits exactly by fused multiply-add, and the two-sum of the
// two keeps r as r_hi + r_lo within 2^-110. e^r = 1 + r_hi + r_hi^2/2 +
// [r_lo + r_hi r_lo + q3], with 1 + r_hi and the square split exactly, q3 =
// r^3 (1/3! + .. + r^6/9!) evaluated in doubles: the terms from r^10 on are
// below 2^-67, q3 (below 2^-16) is within 6 roundings of itself, 2^-66.5,
// the low sum adds 2^-68.9: e^r within 2^-65.2 of its value. Times
// 2^(j/8) = T_hi + T_lo (the table below, to 2^-107, from the definition
// to 80 digits), the product split exactly and the rest within 2^-66.9:
// relative error below 2^-64.5, that is below 2^-11.5 ulp of the result.
// Y is that sum rounded and t = (p_hi - Y) + rest its exact remainder, as
// for the power; Y 2^m is exact (normal). Out of [-708, 709], for a
// remainder too near half an ulp, for Y a power of two, the library is
// called; at or below EXP_ZERO_AT the value is +0 as the library gives.

constexpr double EXP_QUICK_MIN = -708.0;  // e^x normal from here ..
constexpr double EXP_QUICK_MAX = 709.0;   // .. up to here, and finite
constexpr double EXP_MARGIN = 2 * 0.011 + 0x1p-10;  // twice the library's bound plus twice ours
constexpr double INV_LN2_8 = 0x1.71547652b82fep+3;  // 8 / ln 2
constexpr double LN2_8_C1 = 0x1.62e42fefa0000p-4;   // ln2 / 8, first 39 bits
constexpr double LN2_8_C2 = 0x1.cf79abc9e3b3ap-43;
constexpr double LN2_8_C3 = -0x1.ff0342542fc33p-97;
// 2^(j/8) as T_hi + T_lo.
alignas(32) constexpr double EXP2_HI[8] = {
    0x1.0000000000000p+0, 0x1.172b83c7d517bp+0, 0x1.306fe0a31b715p+0, 0x1.4bfdad5362a27p+0,
    0x1.6a09e667f3bcdp+0, 0x1.8ace5422aa0dbp+0, 0x1.ae89f995ad3adp+0, 0x1.d5818dcfba487p+0};
alignas(32) constexpr double EXP2_LO[8] = {
    0.0, -0x1.19041b9d78a76p-55, 0x1.6f46ad23182e4p-55, 0x1.d4397afec42e2p-56,
    -0x1.bdd3413b26456p-54, 0x1.6e9f156864b27p-54, 0x1.7a1cd345dcc81p-54, 0x1.2ed02d75b3707p-55};
// 1/n! for n = 3 .. 9, each rounded to double.
constexpr double INV_FACT[7] = {0x1.5555555555555p-3, 0x1.5555555555555p-5, 0x1.1111111111111p-7,
                                0x1.6c16c16c16c17p-10, 0x1.a01a01a01a01ap-13, 0x1.a01a01a01a01ap-16,
                                0x1.71de3a556c734p-19};

// t[j] for j the low 3 bits of each lane of ki, from two registers: a
// permutation within each half of the table (each double as two floats),
// the half chosen by bit 2. Cheaper here than a gather.
[[gnu::always_inline]] inline __attribute__((target("avx2,fma"))) __m256d table8(const double* t, __m256i ki)
{
    const __m256i j2 = _mm256_slli_epi64(_mm256_and_si256(ki, _mm256_set1_epi64x(3)), 1);
    const __m256i idx = _mm256_or_si256(j2, _mm256_slli_epi64(_mm256_add_epi64(j2, _mm256_set1_epi64x(1)), 32));
    const __m256 low = _mm256_permutevar8x32_ps(_mm256_castpd_ps(_mm256_load_pd(t)), idx);
    const __m256 high = _mm256_permutevar8x32_ps(_mm256_castpd_ps(_mm256_load_pd(t + 4)), idx);
    const __m256d upper = _mm256_castsi256_pd(_mm256_cmpeq_epi64(
        _mm256_and_si256(ki, _mm256_set1_epi64x(4)), _mm256_set1_epi64x(4)));
    return _mm256_blendv_pd(_mm256_castps_pd(low), _mm256_castps_pd(high), upper);
}

// Four values of exp at once: the quick results in y, and a mask of the
// lanes whose quick result is the library's.
[[gnu::always_inline]] inline __attribute__((target("avx2,fma"))) int quick_exp4(__m256d x, __m256d& y)
{
    const __m256d in_range = _mm256_and_pd(_mm256_cmp_pd(x, _mm256_set1_pd(EXP_QUICK_MIN), _CMP_GE_OQ),
                                           _mm256_cmp_pd(x, _mm256_set1_pd(EXP_QUICK_MAX), _CMP_LE_OQ));
    // Lanes out of range compute on 1 so that every operation stays finite.
    const __m256d w = _mm256_blendv_pd(_mm256_set1_pd(1.0), x, in_range);
    const __m256d kd = _mm256_round_pd(_mm256_mul_pd(w, _mm256_set1_pd(INV_LN2_8)),
                                       _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // The low 52 bits of kd + 1.5 * 2^52 hold 2^51 + kd.
    const __m256i ki = _mm256_castpd_si256(_mm256_add_pd(kd, _mm256_set1_pd(0x1.8p52)));

    const __m256d a = _mm256_fnmadd_pd(kd, _mm256_set1_pd(LN2_8_C1), w);
    const __m256d b = _mm256_mul_pd(kd, _mm256_set1_pd(LN2_8_C2));
    const __m256d bl = _mm256_fmsub_pd(kd, _mm256_set1_pd(LN2_8_C2), b);
    const __m256d r = _mm256_sub_pd(a, b);
    const __m256d bv = _mm256_sub_pd(r, a);
    const __m256d re = _mm256_add_pd(_mm256_sub_pd(a, _mm256_sub_pd(r, bv)),
                                     _mm256_sub_pd(_mm256_setzero_pd(), _mm256_add_pd(b, bv)));
    const __m256d rl = _mm256_sub_pd(_mm256_sub_pd(re, bl), _mm256_mul_pd(kd, _mm256_set1_pd(LN2_8_C3)));

    const __m256d h = _mm256_mul_pd(r, r);
    const __m256d hl = _mm256_fmsub_pd(r, r, h);
    __m256d q = _mm256_set1_pd(INV_FACT[6]);
    for (int k = 5; k >= 0; --k)
        q = _mm256_fmadd_pd(q, r, _mm256_set1_pd(INV_FACT[k]));
    const __m256d q3 = _mm256_mul_pd(_mm256_mul_pd(h, r), q);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d e1 = _mm256_add_pd(one, r);
    const __m256d e1l = _mm256_add_pd(_mm256_sub_pd(one, e1), r);
    const __m256d hh = _mm256_mul_pd(h, _mm256_set1_pd(0.5));
    const __m256d e2 = _mm256_add_pd(e1, hh);
    const __m256d e2l = _mm256_add_pd(_mm256_sub_pd(e1, e2), hh);
    __m256d low = _mm256_add_pd(rl, e1l);
    low = _mm256_add_pd(low, e2l);
    low = _mm256_add_pd(low, _mm256_mul_pd(hl, _mm256_set1_pd(0.5)));
    low = _mm256_add_pd(low, _mm256_mul_pd(r, rl));
    low = _mm256_add_pd(low, q3);

    const __m256d th = table8(EXP2_HI, ki);
    const __m256d tl = table8(EXP2_LO, ki);
    const __m256d ph = _mm256_mul_pd(th, e2);
    const __m256d pl = _mm256_fmsub_pd(th, e2, ph);
    const __m256d rest = _mm256_fmadd_pd(th, low, _mm256_fmadd_pd(tl, e2, pl));
    const __m256d rounded = _mm256_add_pd(ph, rest);
    const __m256d t = _mm256_add_pd(_mm256_sub_pd(ph, rounded), rest);

    const __m256d clear = rounds_as_library(rounded, t, _mm256_set1_pd(EXP_MARGIN));

    // 2^m from m = floor(kd / 8): (2^51 + kd) >> 3 = 2^48 + m.
    const __m256i m48 = _mm256_srli_epi64(_mm256_and_si256(ki, _mm256_set1_epi64x(MANTISSA_BITS)), 3);
    const __m256d scale = _mm256_castsi256_pd(_mm256_slli_epi64(
        _mm256_sub_epi64(m48, _mm256_set1_epi64x((1LL << 48) - 1023)), 52));
    // At or below EXP_ZERO_AT the library gives +0.
    const __m256d zero = _mm256_cmp_pd(x, _mm256_set1_pd(EXP_ZERO_AT), _CMP_LE_OQ);
    y = _mm256_andnot_pd(zero, _mm256_mul_pd(rounded, scale));
    const __m256d quick = _mm256_and_pd(in_range, clear);
    return _mm256_movemask_pd(_mm256_or_pd(quick, zero));
}

__attribute__((target("avx2,fma"))) void quick_exp_in_place(double* a, int n)
{
    constexpr int GROUPS = 64;
    for (int k0 = 0; k0 < n; k0 += 4 * GROUPS) {
        const int len = n - k0 < 4 * GROUPS ? n - k0 : 4 * GROUPS;
        alignas(32) double in[4 * GROUPS];
        unsigned char quick[GROUPS];
        const int whole = len / 4;
        for (int g = 0; g < whole; ++g) {
            __m256d y;
            const __m256d x = _mm256_loadu_pd(a + k0 + 4 * g);
            _mm256_store_pd(in + 4 * g, x);
            quick[g] = static_cast<unsigned char>(quick_exp4(x, y));
            _mm256_storeu_pd(a + k0 + 4 * g, y);
        }
        for (int l = 4 * whole; l < len; ++l)
            a[k0 + l] = exp_or_zero(a[k0 + l]);
        for (int g = 0; g < whole; ++g) {
            if (quick[g] == 0xf)
                continue;
            for (int l = 4 * g; l < 4 * g + 4; ++l)
                if ((quick[g] >> (l - 4 * g) & 1) == 0)
                    a[k0 + l] = exp_or_zero(in[l]);
        }
    }
}

__attribute__((target("avx2,fma"))) long quick_exp_count(const double* a, long n)
{
    long count = 0;
    for (long k = 0; k + 4 <= n; k += 4) {
        __m256d y;
        count += __builtin_popcount(static_cast<unsigned>(quick_exp4(_mm256_loadu_pd(a + k), y)));
    }
    return count;
}

// The guards' margins are glibc's documented error bounds of pow and exp;
// with another library the quick value could differ from its call, so it
// is not used.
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

void exp_in_place(double* a, int n)
{
    if (has_quick_route()) {
        quick_exp_in_place(a, n);
        return;
    }
    for (int k = 0; k < n; ++k)
        a[k] = exp_or_zero(a[k]);
}

long exp_quick_count(const double* a, long n)
{
    return has_quick_route() ? quick_exp_count(a, n) : 0;
}

long pow15_quick_count(const double* u, long n)
{
    return has_quick_route() ? quick_count(u, n) : 0;
}

// Why a quick quotient is a / b.
//
// Scale a and b to their significands A' = A 2^-52, B' = B 2^-52 in
// [1, 2) (A, B integers); for b in [2^-400, 2^400] and a in the quick
// range every product below stays normal, so scaling is exact and the
// quotient's bits follow from A and B alone. B = 2^52: hi = 1/b is exact,
// lo = 0. Otherwise hi = RN(1/B') lies in (1/2, 1), ulp 2^-53; the
// residual 1 - B' hi, a multiple of 2^-105 below 2^-53, is exact, so lo =
// RN((1 - B' hi) / B') = RN(r) with r = 1/B' - hi, |r| <= 2^-54, and
// ulp(lo) <= 2^-106 (lo may be moved by an ulp, below). With u =
// RN(A' lo), the exact sum A' hi + u that the fused multiply-add rounds
// differs from A'/B' by E = A' (r - lo) + (A' lo - u): |A' lo| < 2^-52, so
// |E| < 2 * 1.5 * 2^-106 + 2^-106 = 4 * 2^-106.
//
// A'/B' in [1, 2): its rounding boundaries are (2K + 1) 2^-53, at
// distance |N| / (2^53 B) > |N| 2^-106 with N = 2^53 A - (2K + 1) B; in
// (1/2, 1) they are (2K + 1) 2^-54, at distance > |N| 2^-107 with N =
// 2^54 A - (2K + 1) B (the boundaries next to 1 are 2^-54 away and more).
// N is never 0 (2^s would divide B < 2^53). So for |N| >= 8 the sum and
// A'/B' lie on the same side of every boundary and round alike; the
// search below takes |N| <= 16, twice that. Every A with 0 < |N| <= 16
// has 2^s A = N (mod B): with B = 2^t B_o (B_o odd), 2^t divides N (so
// t <= 4) and A = (N / 2^t) 2^-(s - t) (mod B_o), at most 2^52 / B_o + 1
// values in [2^52, 2^53) for each N and s. Those few dividends are
// computed both ways (at b's scale, in the quick range); the divisor is
// quick when all agree, with lo as it is or else moved by one ulp either
// way, which saves nineteen in twenty of the divisors (about one in a
// hundred) that fail. Only dividends with |N| = 1 have been seen to fail.
//
// The dividend +0 gives +0 as the division does (0 * lo is +-0, and +0 +
// -0 is +0); negative dividends are not taken.

namespace {

constexpr double QUOTIENT_B_MIN = 0x1p-400;
constexpr double QUOTIENT_B_MAX = 0x1p400;
constexpr int QUOTIENT_N_MAX = 16;

unsigned long long power_mod(unsigned long long base, int e, unsigned long long m)
{
    unsigned __int128 r = 1 % m, x = base % m;
    for (; e > 0; e >>= 1) {
        if ((e & 1) != 0)
            r = r * x % m;
        x = x * x % m;
    }
    return static_cast<unsigned long long>(r);
}

// Whether a * hi + RN(a * lo), rounded once, is a / b for every dividend
// whose quotient lies within 16 units of 2^-106 (2^-107 below 1) of a
// rounding boundary (|N| <= 16 above); the others are proven above.
bool near_boundaries_agree(double b, double hi, double lo)
{
    int e;
    const double bm = std::frexp(b, &e);  // b = bm 2^e, bm in [1/2, 1)
    const auto B = static_cast<unsigned long long>(std::ldexp(bm, 53));
    const int t = __builtin_ctzll(B);
    const unsigned long long b_odd = B >> t;
    if (b_odd == 1)
        return true;  // a power of two
    const unsigned long long half = (b_odd + 1) / 2;  // 1/2 modulo b_odd
    for (int s = 53; s <= 54; ++s) {
        const unsigned long long inverse = power_mod(half, s - t, b_odd);
        for (long long n = -QUOTIENT_N_MAX; n <= QUOTIENT_N_MAX; ++n) {
            if (n == 0 || n % (1LL << t) != 0)
                continue;
            const long long m = (n / (1LL << t)) % static_cast<long long>(b_odd);
            const unsigned long long residue = static_cast<unsigned long long>(
                static_cast<unsigned __int128>(m < 0 ? m + static_cast<long long>(b_odd) : m) * inverse % b_odd);
            const unsigned long long first = 1ULL << 52;
            unsigned long long A = residue;
            if (A < first)
                A += (first - A + b_odd - 1) / b_odd * b_odd;
            for (; A < (1ULL << 53); A += b_odd) {
                const double a = std::ldexp(static_cast<double>(A), e - 53);
                if (std::fma(a, hi, a * lo) != a / b)
                    return false;
            }
        }
    }
    return true;
}

}  // namespace

quick_divisor prepare_divisor(double b)
{
    quick_divisor d;
    if (!(b >= QUOTIENT_B_MIN && b <= QUOTIENT_B_MAX))
        return d;
    const double hi = 1.0 / b;
    const double lo = std::fma(-b, hi, 1.0) / b;
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double tries[] = {lo, std::nextafter(lo, inf), std::nextafter(lo, -inf)};
    for (double l : tries)
        if (near_boundaries_agree(b, hi, l)) {
            d.hi = hi;
            d.lo = l;
            d.quick = true;
            return d;
        }
    return d;
}

bool has_quick_quotients() { return simd::cpu().avx2 && simd::cpu().fma; }

namespace {

// Whether each lane of a is +0 or in the quick range (not -0, NaN or inf).
[[gnu::always_inline]] inline __attribute__((target("avx2,fma"))) __m256d quick_dividends(__m256d a)
{
    const __m256d zero = _mm256_castsi256_pd(
        _mm256_cmpeq_epi64(_mm256_castpd_si256(a), _mm256_setzero_si256()));
    const __m256d in = _mm256_and_pd(_mm256_cmp_pd(a, _mm256_set1_pd(QUOTIENT_A_MIN), _CMP_GE_OQ),
                                     _mm256_cmp_pd(a, _mm256_set1_pd(QUOTIENT_A_MAX), _CMP_LE_OQ));
    return _mm256_or_pd(zero, in);
}

__attribute__((target("avx2,fma"))) long quick_quotients(const double* a, quick_divisor d, double b,
                                                         double* q, long n)
{
    long quick = 0, k = 0;
    const __m256d hi = _mm256_set1_pd(d.hi), lo = _mm256_set1_pd(d.lo);
    for (; k + 4 <= n; k += 4) {
        const __m256d x = _mm256_loadu_pd(a + k);
        const int mask = _mm256_movemask_pd(quick_dividends(x));
        _mm256_storeu_pd(q + k, _mm256_fmadd_pd(x, hi, _mm256_mul_pd(x, lo)));
        quick += __builtin_popcount(static_cast<unsigned>(mask));
        if (mask != 0xf) {
            alignas(32) double in[4];  // a may be q
            _mm256_store_pd(in, x);
            for (int l = 0; l < 4; ++l)
                if ((mask >> l & 1) == 0)
                    q[k + l] = in[l] / b;
        }
    }
    for (; k < n; ++k)
        q[k] = a[k] / b;
    return quick;
}

}  // namespace

long quotients(const double* a, double b, double* q, long n)
{
    const quick_divisor d = prepare_divisor(b);
    if (has_quick_quotients() && d.quick)
        return quick_quotients(a, d, b, q, n);
    for (long k = 0; k < n; ++k)
        q[k] = a[k] / b;
    return 0;
}
