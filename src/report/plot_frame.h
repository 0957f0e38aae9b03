// The frame of one plot of the page: its ranges, margins, ticks, labels
// and title at fixed sizes in pixels of the page, and the marks drawn in
// it (PLplot).
#pragma once

#include <string>

// Sizes of the texts in a plot, in pixels of the page (for_page): at
// least 12 px each, tick labels included, whatever the plot's size.
constexpr double TEXT_PX = 14.0;    // ticks, axis labels, labels in the plot
constexpr double TITLE_PX = 16.0;
constexpr double MARK_PX = 24.0;    // across the circle round the best point, and a centre's cross
constexpr double POINT_PX = 4.5;    // radius of an index's point

// PLplot scales its characters with the page: the default height is
// (width + height) / 100 units of the drawing (4 mm on a page of 200 mm
// mean side), and its SVG writes a font size of 1.34 character heights.
// The factor for plschr() that gives `px` pixels:
double size_scale(double px, int width, int height);

// The axes, labels and title of one plot, its margins in pixels (room for
// the labels at the sizes above, whatever the plot's size).
struct plot_frame {
    plot_frame(int w, int h, double x_0, double x_1, double y_0, double y_1)
        : width(w), height(h), x0(x_0), x1(x_1), y0(y_0), y1(y_1)
    {
    }

    int width, height;
    double x0, x1, y0, y1;
    double xstep = 0.0, ystep = 0.0;  // 0: nice_step
    bool y_across = true;             // y tick labels horizontal (then the y label must be short)
    bool y_log = false;               // y0, y1 and every y are log10 values; ticks at whole powers
    std::string xlabel, ylabel, title;
    double left = 92, right = 24, bottom = 62, top = 44;

    // The plschr() factor for `px` pixels in this plot.
    double scale(double px) const { return size_scale(px, width, height); }
    // `px` pixels to the right, and up the page, in the plot's units.
    double dx(double px) const { return px * (x1 - x0) / (width - left - right); }
    double dy(double px) const { return px * (y1 - y0) / (height - top - bottom); }

    // The frame, the ticks and their labels, the axis labels and the title.
    void draw() const;
};

// A disc (or with `filled` false a ring) of radius `px` pixels round (x, y),
// drawn as a polygon: a symbol glyph would be text, placed and sized by
// whatever font the browser picks.
void disc(const plot_frame& f, double x, double y, double px, bool filled);

// The range lo .. hi widened by a tenth on each side (a point range by a
// tenth of its value, or by 1 at 0), into a .. b.
void padded_range(double lo, double hi, double& a, double& b);
