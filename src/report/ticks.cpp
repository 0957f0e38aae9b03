/*
 * Picks round tick steps for a plot axis, formats the tick labels and decides when an axis should
 * be logarithmic.
 */
#include "report/ticks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

double nice_step(double lo, double hi, int ticks)
{
    const double raw = std::fabs(hi - lo) / ticks;
    // Written as a negation so that NaN is caught along with an empty range.
    if (!(raw > 0.0) || !std::isfinite(raw))
        return 1.0;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    // From 0 to 12 with 5 ticks, raw is 2.4, mag 1 and norm 2.4, so the step is 2.
    const double norm = raw / mag;
    return (norm < 1.5 ? 1.0 : norm < 3.0 ? 2.0 : norm < 7.0 ? 5.0 : 10.0) * mag;
}

void plain_number(double value, double step, char* label, std::size_t length)
{
    if (std::fabs(value) < step * 1e-6)
        value = 0.0;  // no "-0", no 1e-17 at the origin
    if (std::max(std::fabs(value), step) >= 1e9 || step < 1e-6) {
        std::snprintf(label, length, "%.3g", value);
        return;
    }
    // A step of 0.05 gives 1.30, rounded up to 2 places. The 1e-9 keeps rounding error at exact
    // powers of ten from adding a place.
    const int places = step >= 1.0 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    std::snprintf(label, length, "%.*f", places, value);
}

bool wants_log_axis(const std::vector<double>& values)
{
    if (values.empty())
        return false;
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    return *lo > 0.0 && std::isfinite(*hi) && *hi > *lo * LOG_SPAN;
}

void decade_label(double exponent, char* label, std::size_t length)
{
    std::snprintf(label, length, "10#u%ld#d", std::lround(exponent));
}
