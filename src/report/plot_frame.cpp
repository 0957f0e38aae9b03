/*
 * Draws a plot's frame through PLplot and converts pixel sizes into its units. draw() has to run
 * before any mark, because it sets the viewport and window that later coordinates refer to. It
 * leaves colour 1 and the TEXT_PX character size set for the marks that follow.
 */
#include "report/plot_frame.h"

#include <algorithm>
#include <cmath>
#include <plplot.h>

#include "report/page_text.h"
#include "report/ticks.h"

namespace {

struct tick_steps {
    double x, y;
    bool y_log;
};

void tick_label(PLINT axis, PLFLT value, char* label, PLINT length, PLPointer data)
{
    const auto* steps = static_cast<const tick_steps*>(data);
    if (axis == PL_Y_AXIS && steps->y_log) {
        decade_label(value, label, static_cast<std::size_t>(std::max<PLINT>(length, 0)));
        return;
    }
    plain_number(value, axis == PL_X_AXIS ? steps->x : steps->y, label,
                 static_cast<std::size_t>(std::max<PLINT>(length, 0)));
}

}  // namespace

double size_scale(double px, int width, int height)
{
    // For 14 px on a drawing of 600 by 500 this gives 14 / (1.34 * 11), about 0.95.
    constexpr double SVG_FONT_PER_CHAR = 1.34;
    return px / (SVG_FONT_PER_CHAR * (width + height) / 100.0);
}

void plot_frame::draw() const
{
    pladv(0);
    plvpor(left / width, 1.0 - right / width, bottom / height, 1.0 - top / height);
    plwind(x0, x1, y0, y1);
    plcol0(1);
    plschr(0.0, scale(TEXT_PX));
    tick_steps steps{xstep > 0.0 ? xstep : nice_step(x0, x1), ystep > 0.0 ? ystep : nice_step(y0, y1), y_log};
    // A log axis ticks whole powers of ten only.
    if (y_log)
        steps.y = std::max(1.0, std::round(steps.y));
    // PLplot is handed a pointer to the local `steps`, so the label function has to be unset again
    // before draw() returns.
    plslabelfunc(tick_label, &steps);
    plbox("bcnsto", steps.x, 0, y_across ? "bcnstvo" : "bcnsto", steps.y, 0);
    plslabelfunc(nullptr, nullptr);
    plmtex("b", 2.9, 0.5, 0.5, plot_text(xlabel).c_str());
    // Beyond the widest tick label: a power of ten's, or one of up to four digits.
    plmtex("l", y_log ? 4.0 : y_across ? 2.4 : 3.0, 0.5, 0.5, plot_text(ylabel).c_str());
    plschr(0.0, scale(TITLE_PX));
    plmtex("t", 0.9, 0.5, 0.5, plot_text(title).c_str());
    plschr(0.0, scale(TEXT_PX));
}

void disc(const plot_frame& f, double x, double y, double px, bool filled)
{
    constexpr int CORNERS = 20;
    double xs[CORNERS + 1], ys[CORNERS + 1];
    // The last corner repeats the first to close the ring; the filled polygon is passed without
    // it.
    for (int k = 0; k <= CORNERS; ++k) {
        const double a = 2.0 * 3.14159265358979323846 * k / CORNERS;
        xs[k] = x + f.dx(px * std::cos(a));
        ys[k] = y + f.dy(px * std::sin(a));
    }
    if (filled)
        plfill(CORNERS, xs, ys);
    else
        plline(CORNERS + 1, xs, ys);
}

void padded_range(double lo, double hi, double& a, double& b)
{
    // A point range needs some width, or the plot's window would be empty: 5 .. 5 becomes 4.5 ..
    // 5.5.
    if (!(hi > lo)) {
        const double m = std::abs(lo) > 0 ? std::abs(lo) * 0.1 : 1.0;
        a = lo - m;
        b = hi + m;
        return;
    }
    const double m = (hi - lo) * 0.1;
    a = lo - m;
    b = hi + m;
}
