// Why the counts of a data set of many dimensions may tell nothing apart:
// with the fuzzifier m = 2, FCM's memberships flatten towards 1/c as the
// dimensions grow and its centres run together towards the mean. When a
// count shows it, the report says so in one line, with what to try.
#pragma once

#include <string>

#include "report/replay.h"

// More dimensions than this count as many.
constexpr int MANY_DIMENSIONS = 10;
// Memberships are nearly flat when the mean of the records' largest
// membership exceeds 1/c by less than this share of 1/c.
constexpr double FLAT_MARGIN = 0.05;

// The line (German, ASCII, without "Warnung: ") naming the counts whose
// centres coincide or whose memberships are nearly flat, the cause and
// what to try; empty when no count shows it or the dimensions are few.
std::string flat_memberships_hint(const report_data& rd);
