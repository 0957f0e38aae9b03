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
