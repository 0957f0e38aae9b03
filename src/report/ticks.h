// The ticks of a plot's axes: their steps and their labels.
#pragma once

#include <cstddef>
#include <vector>

// Tick steps of 1, 2 or 5 times a power of ten, about `ticks` of them over
// the range.
double nice_step(double lo, double hi, int ticks = 5);

// A tick label as plain decimals with as many places as the step needs,
// so PLplot writes no "(x10^k)" factor beside the axis; "%.3g" only where
// plain digits would not fit (from 1e9, or steps below 1e-6).
void plain_number(double value, double step, char* label, std::size_t length);

// Values that belong on a logarithmic axis: all of them positive and the
// largest more than LOG_SPAN times the smallest, where a linear axis would
// flatten all but the largest onto its floor (XB once centres run together).
constexpr double LOG_SPAN = 100.0;  // more than two powers of ten
bool wants_log_axis(const std::vector<double>& values);

// The label of a logarithmic axis's tick at log10 value `exponent` (a whole
// number): 10 and the exponent in PLplot's superscript, on every tick alike.
void decade_label(double exponent, char* label, std::size_t length);
