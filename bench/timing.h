// Timing helpers the benchmarks share.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

using clock_type = std::chrono::steady_clock;

inline double ms_since(clock_type::time_point t0)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// The median of the figures of repeated runs (the mean of the middle two
// for an even count).
inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t h = v.size() / 2;
    return v.size() % 2 == 1 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

// The one-minute load average of the machine (-1 where there is none):
// printed beside every figure, since figures taken on a busy machine vary.
inline double load_average()
{
    double load[1];
    return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}
