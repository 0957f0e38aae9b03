// The ticks of a plot's axes: their steps and their labels.
#pragma once

#include <cstddef>

// Tick steps of 1, 2 or 5 times a power of ten, about `ticks` of them over
// the range.
double nice_step(double lo, double hi, int ticks = 5);

// A tick label as plain decimals with as many places as the step needs,
// so PLplot writes no "(x10^k)" factor beside the axis; "%.3g" only where
// plain digits would not fit (from 1e9, or steps below 1e-6).
void plain_number(double value, double step, char* label, std::size_t length);
