// Quicker routes to exactly the values that std::exp(x) and
// std::pow(u, 1.5) return: the same bits for every input, so nothing a run
// prints or writes can change. The passes make one of each per record and
// cluster, and the library calls are most of a pass's arithmetic.
#pragma once

#include <cmath>

// exp(x) is +0 for every x at or below this (and its next neighbour up
// gives the smallest subnormal), so the call is not needed there; it is
// slowest exactly where its result is 0 or subnormal.
constexpr double EXP_ZERO_AT = -0x1.74910d52d3052p+9;

// u^1.5 is +0 for every u from 0 up to this.
constexpr double POW15_ZERO_AT = 0x1.428a2f98d728bp-717;

// std::exp(x), without the call where the result is +0.
inline double exp_or_zero(double x) { return x <= EXP_ZERO_AT ? 0.0 : std::exp(x); }

// u[k] = std::pow(u[k], 1.5) for k < n, in place, four values side by side.
// Where the processor has 256-bit vectors with fused multiply-add, a value
// in [2^-680, 1) whose exact power lies well clear of a rounding boundary
// is computed from u * sqrt(u) and one correction from the exact residual
// u^3 - y^2; every other value, and every value on other processors, takes
// the library call.
void pow15_in_place(double* u, int n);

// a[k] = exp_or_zero(a[k]) for k < n, in place, four values side by side.
// Where the processor has 256-bit vectors with fused multiply-add, a value
// in [-708, 709] whose exact exponential lies well clear of a rounding
// boundary is computed in double-double arithmetic from a table of
// 2^(j/8); every other value, and every value on other processors, takes
// exp_or_zero.
void exp_in_place(double* a, int n);

// For the benchmark: how many values of u[0 .. n-1] (in whole groups of
// four) need no library call.
long pow15_quick_count(const double* u, long n);
long exp_quick_count(const double* a, long n);

// Quotients a / b for a divisor known in advance, the same bits as the
// division: a * hi + (a * lo) by one fused multiply-add, hi + lo the
// reciprocal of b to twice the precision. prepare_divisor makes hi and lo
// and proves them (exact_math.cpp) for every dividend a that is +0 or
// lies in [QUOTIENT_A_MIN, QUOTIENT_A_MAX]; `quick` false where it cannot
// (b outside [2^-400, 2^400], and about one divisor in 1,500): then
// divide.
struct quick_divisor {
    double hi = 1.0;
    double lo = 0.0;
    bool quick = false;
};

constexpr double QUOTIENT_A_MIN = 0x1p-500;
constexpr double QUOTIENT_A_MAX = 0x1p500;

quick_divisor prepare_divisor(double b);

// Whether this processor takes the quick quotients (256-bit vectors with
// fused multiply-add); elsewhere the kernels divide.
bool has_quick_quotients();

// q[k] = a[k] / b for k < n, by the quick route where the processor and
// the divisor allow it, for the tests and the benchmark. Returns how many
// values, in whole groups of four, took it.
long quotients(const double* a, double b, double* q, long n);
