#include "report/page.h"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <plplot.h>
#include <string_view>

#include "cluster/method.h"
#include "files/csv_text.h"
#include "report/output_dir.h"
#include "report/recommend.h"
#include "report/summary.h"
#include "base/console.h"
#include "base/signals.h"

namespace {

// Cluster colours (a colour-blind friendly ten), then black for the frame.
constexpr unsigned char PALETTE[MAX_CLUST][3] = {
    {31, 119, 180}, {255, 127, 14}, {44, 160, 44},  {214, 39, 40},   {148, 103, 189},
    {140, 86, 75},  {227, 119, 194}, {127, 127, 127}, {188, 189, 34}, {23, 190, 207}};
constexpr int OPACITY_LEVELS = 4;  // point opacity from the largest membership, in steps
constexpr int FIRST_POINT_COLOUR = 16;
constexpr int RED = 2;    // the best mark
constexpr int GREY = 3 + MAX_CLUST;  // a count that may not be recommended

std::string fmt(double v, const char* f = "%.6g")
{
    if (std::isnan(v))
        return "";
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

std::string html_escape(const std::string& s)
{
    std::string r;
    for (char ch : s) {
        switch (ch) {
        case '<': r += "&lt;"; break;
        case '>': r += "&gt;"; break;
        case '&': r += "&amp;"; break;
        case '"': r += "&quot;"; break;
        default: r.push_back(ch);
        }
    }
    return r;
}

// Text as PLplot can take it. Its text buffer holds about a thousand
// characters (a longer label overruns it), so every text is cut to
// MAX_PLOT_TEXT characters, the last three then "..."; '#' starts its escape
// sequences ("#u" a superscript), so a '#' of the text is doubled, which
// PLplot draws as one '#'. Control bytes become blanks and bytes that are no
// UTF-8 a '?', so the SVG holds only characters.
constexpr std::size_t MAX_PLOT_TEXT = 80;
constexpr std::size_t MAX_AXIS_COLUMN = 24;  // a column name in an axis label; two fit in one

// The UTF-8 characters of `s`, cleaned as above, at most `max_chars` of them.
std::string clipped(std::string_view s, std::size_t max_chars)
{
    std::vector<std::string> chars;
    for (std::size_t k = 0; k < s.size();) {
        const auto lead = static_cast<unsigned char>(s[k]);
        const std::size_t len = lead < 0x80 ? 1 : lead >= 0xc2 && lead <= 0xdf ? 2
                                : lead >= 0xe0 && lead <= 0xef ? 3
                                : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
        bool whole = len > 0 && k + len <= s.size();
        for (std::size_t c = 1; whole && c < len; ++c)
            whole = (static_cast<unsigned char>(s[k + c]) & 0xc0) == 0x80;
        if (!whole) {
            chars.emplace_back("?");
            ++k;
            continue;
        }
        if (len == 1 && (lead < 0x20 || lead == 0x7f))
            chars.emplace_back(" ");
        else
            chars.emplace_back(s.substr(k, len));
        k += len;
    }
    const bool cut = chars.size() > max_chars;
    if (cut)
        chars.resize(max_chars > 3 ? max_chars - 3 : 0);
    std::string r;
    for (const auto& ch : chars)
        r += ch;
    return cut ? r + "..." : r;
}

std::string plot_text(std::string_view s)
{
    std::string r;
    for (char ch : clipped(s, MAX_PLOT_TEXT)) {
        if (ch == '#')
            r.push_back('#');
        r.push_back(ch);
    }
    return r;
}

// PLplot writes its SVG through this sink into memory: no file to leave
// behind or to be cut short by a full disk, and a write that failed, which
// PLplot does not check itself, is seen here.
struct svg_sink {
    std::string text;
    bool failed = false;
    bool closed = false;
};

ssize_t sink_write(void* cookie, const char* buf, std::size_t size)
{
    auto* sink = static_cast<svg_sink*>(cookie);
    try {
        sink->text.append(buf, size);
    } catch (...) {
        sink->failed = true;
        return -1;
    }
    return static_cast<ssize_t>(size);
}

int sink_close(void* cookie)
{
    static_cast<svg_sink*>(cookie)->closed = true;
    return 0;
}

// Whether `svg` is one whole drawing: its last element closed.
bool whole_svg(const std::string& svg)
{
    const std::size_t end = svg.find_last_not_of(" \t\r\n");
    return end != std::string::npos && end + 1 >= 6 && svg.compare(end + 1 - 6, 6, "</svg>") == 0;
}

// A PLplot drawing made fit for inlining, as one of many on a page:
// - PLplot sizes its SVG in points (width="420pt"), which a browser shows at
//   4/3 of its units; in pixels, a unit of the drawing is one pixel of the
//   page, so a font size in it is the size the reader sees;
// - every drawing names its clip paths "text-clipping0" and so on; in one
//   page an id names one element only, and every drawing would be clipped
//   by the first drawing's frame. Prefixed with `id`, each keeps its own.
std::string for_page(const std::string& svg, const std::string& id)
{
    constexpr std::string_view CLIP = "text-clipping";
    const std::size_t root_end = svg.find('>');
    std::string r;
    r.reserve(svg.size() + svg.size() / 8);
    for (std::size_t k = 0; k < svg.size(); ++k) {
        // "pt" closing a value of the root element: width and height.
        if (k < root_end && svg.compare(k, 3, "pt\"") == 0) {
            ++k;
            continue;
        }
        if (svg.compare(k, CLIP.size(), CLIP) == 0 && k > 0 && (svg[k - 1] == '"' || svg[k - 1] == '#')) {
            r += id;
            r += "-clip";
            k += CLIP.size() - 1;
            continue;
        }
        r.push_back(svg[k]);
    }
    return r;
}

// One PLplot drawing, returned as SVG text without the XML prologue, for
// inlining into the page; `what` names it in messages, `id` (unique in the
// page, letters, digits and '-') is the prefix of its own ids.
std::string draw_svg(const std::string& what, const std::string& id, int width, int height,
                     const std::function<void()>& draw)
{
    svg_sink sink;
    std::FILE* f = ::fopencookie(&sink, "w", {nullptr, sink_write, nullptr, sink_close});
    if (f == nullptr)
        fail("Grafik %s kann nicht angelegt werden", what.c_str());
    {
        // PLplot makes a temporary file under TMPDIR while it starts and
        // removes it at once; no signal may end the run in between.
        const cleanup_signals_held held;
        plsdev("svg");
        plsfile(f);
        plspage(0.0, 0.0, width, height, 0, 0);
        plscmap0n(FIRST_POINT_COLOUR + MAX_CLUST * OPACITY_LEVELS);
        plscol0(0, 255, 255, 255);
        plscol0(1, 0, 0, 0);
        plscol0(RED, 200, 0, 0);
        plscol0(GREY, 150, 150, 150);
        for (int i = 0; i < MAX_CLUST; ++i) {
            plscol0(3 + i, PALETTE[i][0], PALETTE[i][1], PALETTE[i][2]);
            for (int l = 0; l < OPACITY_LEVELS; ++l)
                plscol0a(FIRST_POINT_COLOUR + i * OPACITY_LEVELS + l, PALETTE[i][0], PALETTE[i][1],
                         PALETTE[i][2], static_cast<double>(l + 1) / OPACITY_LEVELS);
        }
        plinit();
    }
    plfontld(1);
    plcol0(1);
    draw();
    plend();
    // PLplot closes the file it was given; should it not, the drawing is not whole.
    if (!sink.closed)
        std::fclose(f);
    const std::string& svg = sink.text;
    const auto start = svg.find("<svg");
    if (sink.failed || !sink.closed || start == std::string::npos || !whole_svg(svg))
        fail("Grafik %s konnte nicht vollstaendig gezeichnet werden", what.c_str());
    // PLplot writes one attribute a line; one blank instead of each line end
    // and indent halves the page (text content never spans lines here).
    std::string compact;
    compact.reserve(svg.size() - start);
    for (std::size_t k = start; k < svg.size(); ++k) {
        if (svg[k] != '\n') {
            compact.push_back(svg[k]);
            continue;
        }
        while (k + 1 < svg.size() && svg[k + 1] == ' ')
            ++k;
        compact.push_back(' ');
    }
    return for_page(compact, id);
}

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
double size_scale(double px, int width, int height)
{
    constexpr double SVG_FONT_PER_CHAR = 1.34;
    return px / (SVG_FONT_PER_CHAR * (width + height) / 100.0);
}

// Tick steps of 1, 2 or 5 times a power of ten, about `ticks` of them over
// the range.
double nice_step(double lo, double hi, int ticks = 5)
{
    const double raw = std::fabs(hi - lo) / ticks;
    if (!(raw > 0.0) || !std::isfinite(raw))
        return 1.0;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    const double norm = raw / mag;
    return (norm < 1.5 ? 1.0 : norm < 3.0 ? 2.0 : norm < 7.0 ? 5.0 : 10.0) * mag;
}

// A tick label as plain decimals with as many places as the step needs,
// so PLplot writes no "(x10^k)" factor beside the axis; "%.3g" only where
// plain digits would not fit (from 1e9, or steps below 1e-6).
void plain_number(double value, double step, char* label, std::size_t length)
{
    if (std::fabs(value) < step * 1e-6)
        value = 0.0;  // no "-0", no 1e-17 at the origin
    if (std::max(std::fabs(value), step) >= 1e9 || step < 1e-6) {
        std::snprintf(label, length, "%.3g", value);
        return;
    }
    const int places = step >= 1.0 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    std::snprintf(label, length, "%.*f", places, value);
}

struct tick_steps {
    double x, y;
};

void tick_label(PLINT axis, PLFLT value, char* label, PLINT length, PLPointer data)
{
    const auto* steps = static_cast<const tick_steps*>(data);
    plain_number(value, axis == PL_X_AXIS ? steps->x : steps->y, label,
                 static_cast<std::size_t>(std::max<PLINT>(length, 0)));
}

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
    std::string xlabel, ylabel, title;
    double left = 92, right = 24, bottom = 62, top = 44;

    // The plschr() factor for `px` pixels in this plot.
    double scale(double px) const { return size_scale(px, width, height); }
    // `px` pixels to the right, and up the page, in the plot's units.
    double dx(double px) const { return px * (x1 - x0) / (width - left - right); }
    double dy(double px) const { return px * (y1 - y0) / (height - top - bottom); }

    void draw() const
    {
        pladv(0);
        plvpor(left / width, 1.0 - right / width, bottom / height, 1.0 - top / height);
        plwind(x0, x1, y0, y1);
        plcol0(1);
        plschr(0.0, scale(TEXT_PX));
        tick_steps steps{xstep > 0.0 ? xstep : nice_step(x0, x1), ystep > 0.0 ? ystep : nice_step(y0, y1)};
        plslabelfunc(tick_label, &steps);
        plbox("bcnsto", steps.x, 0, y_across ? "bcnstvo" : "bcnsto", steps.y, 0);
        plslabelfunc(nullptr, nullptr);
        plmtex("b", 2.9, 0.5, 0.5, plot_text(xlabel).c_str());
        plmtex("l", y_across ? 2.4 : 3.0, 0.5, 0.5, plot_text(ylabel).c_str());
        plschr(0.0, scale(TITLE_PX));
        plmtex("t", 0.9, 0.5, 0.5, plot_text(title).c_str());
        plschr(0.0, scale(TEXT_PX));
    }
};

// A disc (or with `filled` false a ring) of radius `px` pixels round (x, y),
// drawn as a polygon: a symbol glyph would be text, placed and sized by
// whatever font the browser picks.
void disc(const plot_frame& f, double x, double y, double px, bool filled)
{
    constexpr int CORNERS = 20;
    double xs[CORNERS + 1], ys[CORNERS + 1];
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

// One index over the counts: its line, a point per count (grey where the
// count may not be recommended) and, unless the index is degenerate, its
// best count circled.
std::string index_plot(const report_data& rd, const report_choice& ch, int x)
{
    const index_info& info = CHOICE_TABLE[x];
    std::vector<double> xs, ys, gx, gy;
    for (const auto& cr : rd.counts) {
        const double v = index_value(cr.ind, info.id);
        if (!std::isfinite(v))
            continue;
        xs.push_back(cr.n_clust);
        ys.push_back(v);
        if (!cr.flags.eligible()) {
            gx.push_back(cr.n_clust);
            gy.push_back(v);
        }
    }
    return draw_svg(std::string("des Index ") + info.name, std::string("index-") + info.name, 600, 360, [&] {
        double y0 = 0.0, y1 = 1.0;
        if (!ys.empty())
            padded_range(*std::min_element(ys.begin(), ys.end()), *std::max_element(ys.begin(), ys.end()),
                         y0, y1);
        plot_frame f{600, 360, rd.c_min - 0.5, rd.c_max + 0.5, y0, y1};
        f.xstep = 1.0;
        f.xlabel = "Clusterzahl";
        f.title = std::string(info.name) + (info.larger_better ? " (groesser besser)" : " (kleiner besser)");
        f.draw();
        if (xs.empty())
            return;
        plcol0(3);
        plwidth(2.0);
        plline(static_cast<PLINT>(xs.size()), xs.data(), ys.data());
        for (std::size_t k = 0; k < xs.size(); ++k)
            disc(f, xs[k], ys[k], POINT_PX, true);
        plcol0(GREY);
        for (std::size_t k = 0; k < gx.size(); ++k)
            disc(f, gx[k], gy[k], POINT_PX, true);
        const int best = ch.best(x);
        if (best >= 0) {
            const auto& cr = rd.counts[static_cast<std::size_t>(best)];
            const double bx = cr.n_clust, by = index_value(cr.ind, info.id);
            plcol0(RED);
            disc(f, bx, by, MARK_PX / 2.0, false);
            // Above the circle, or below it where the point is near the top
            // (PLplot centres a text vertically on its point).
            const bool below = by > y1 - (y1 - y0) * 0.2;
            const double off = MARK_PX / 2.0 + TEXT_PX / 2.0 + 4.0;
            plptex(bx, by + f.dy(below ? -off : off), 1.0, 0.0, 0.5, plot_text("beste").c_str());
        }
    });
}

struct axes {
    Eigen::VectorXd a1, a2;
    double share1 = 0, share2 = 0;
};

// Principal axes of the standardised data: the eigenvectors of its
// correlation matrix with the two largest eigenvalues.
axes principal_axes(const report_data& rd)
{
    const int dim = rd.dim;
    Eigen::MatrixXd c(dim, dim);
    for (int a = 0; a < dim; ++a)
        for (int b = 0; b < dim; ++b)
            c(a, b) = rd.corr[static_cast<std::size_t>(a * dim + b)];
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(c);
    const Eigen::VectorXd& ev = es.eigenvalues();  // ascending
    axes ax;
    const double total = ev.sum() > 0 ? ev.sum() : 1.0;
    // A fixed sign: the largest loading of each axis is positive.
    auto fixed = [](Eigen::VectorXd v) {
        Eigen::Index k;
        v.cwiseAbs().maxCoeff(&k);
        return v(k) < 0 ? Eigen::VectorXd(-v) : v;
    };
    ax.a1 = fixed(es.eigenvectors().col(dim - 1));
    ax.share1 = ev(dim - 1) / total;
    if (dim > 1) {
        ax.a2 = fixed(es.eigenvectors().col(dim - 2));
        ax.share2 = ev(dim - 2) / total;
    } else {
        ax.a2 = Eigen::VectorXd::Zero(dim);
    }
    return ax;
}

std::string axis_name(const report_data& rd, const Eigen::VectorXd& a, int number, double share)
{
    std::vector<int> order(static_cast<std::size_t>(rd.dim));
    for (int d = 0; d < rd.dim; ++d)
        order[static_cast<std::size_t>(d)] = d;
    std::sort(order.begin(), order.end(),
              [&](int p, int q) { return std::abs(a(p)) > std::abs(a(q)); });
    std::string s = "Achse " + std::to_string(number) + " (" + fmt(100.0 * share, "%.0f") + "%):";
    for (std::size_t k = 0; k < std::min<std::size_t>(2, order.size()); ++k)
        s += (k ? ", " : " ") + clipped(rd.columns[static_cast<std::size_t>(order[k])], MAX_AXIS_COLUMN) + " " +
             fmt(a(order[k]), "%+.2f");
    return s;
}

void project(const report_data& rd, const axes& ax, const double* x, double& p1, double& p2)
{
    p1 = p2 = 0.0;
    for (int d = 0; d < rd.dim; ++d) {
        const double z = (x[d] - rd.mean[static_cast<std::size_t>(d)]) / rd.sd[static_cast<std::size_t>(d)];
        p1 += z * ax.a1(d);
        p2 += z * ax.a2(d);
    }
}

// The classes a scatter can tell apart by colour: one colour each.
bool classes_drawable(const report_data& rd)
{
    return !rd.classes.empty() && rd.classes.size() <= static_cast<std::size_t>(MAX_CLUST) &&
           rd.sample_class.size() == rd.sample_rows.size();
}

// The sampled records on the principal axes with the count's centres,
// coloured by hard cluster (the more opaque, the larger the largest
// membership) or, `by_class`, by the record's label.
std::string scatter_plot(const report_data& rd, const axes& ax, const count_report& cr, bool by_class)
{
    const std::size_t n = rd.sample_rows.size();
    std::vector<double> px(n), py(n);
    for (std::size_t k = 0; k < n; ++k)
        project(rd, ax, rd.sample_x.data() + k * static_cast<std::size_t>(rd.dim), px[k], py[k]);
    const int nc = cr.n_clust;
    std::vector<double> cx(static_cast<std::size_t>(nc)), cy(static_cast<std::size_t>(nc));
    for (int i = 0; i < nc; ++i)
        project(rd, ax, cr.centers.data() + static_cast<std::size_t>(i * rd.dim),
                cx[static_cast<std::size_t>(i)], cy[static_cast<std::size_t>(i)]);
    double lo_x = 0, hi_x = 0, lo_y = 0, hi_y = 0;
    bool any = false;
    auto extend = [&](double x, double y) {
        if (!any) {
            lo_x = hi_x = x;
            lo_y = hi_y = y;
            any = true;
        }
        lo_x = std::min(lo_x, x), hi_x = std::max(hi_x, x);
        lo_y = std::min(lo_y, y), hi_y = std::max(hi_y, y);
    };
    for (std::size_t k = 0; k < n; ++k)
        extend(px[k], py[k]);
    for (int i = 0; i < nc; ++i)
        extend(cx[static_cast<std::size_t>(i)], cy[static_cast<std::size_t>(i)]);
    const int groups = by_class ? static_cast<int>(rd.classes.size()) : nc;
    // Which colour group and opacity level record k is drawn in.
    auto group_of = [&](std::size_t k) { return by_class ? rd.sample_class[k] : cr.sample_hard[k]; };
    auto level_of = [&](std::size_t k) {
        if (by_class || nc < 2)
            return OPACITY_LEVELS - 1;
        // Largest membership 1/c .. 1 in OPACITY_LEVELS steps.
        const double lowest = 1.0 / nc;
        const double t = (cr.sample_top[k] - lowest) / (1.0 - lowest);
        return std::clamp(static_cast<int>(t * OPACITY_LEVELS), 0, OPACITY_LEVELS - 1);
    };
    const std::string what = by_class ? "nach Klasse" : "nach Cluster";
    const std::string id = "c" + std::to_string(nc) + (by_class ? "-classes" : "-clusters");
    return draw_svg("des Streudiagramms fuer " + std::to_string(nc) + " Cluster " + what, id, 600, 500, [&] {
        double x0, x1, y0, y1;
        padded_range(lo_x, hi_x, x0, x1);
        padded_range(lo_y, hi_y, y0, y1);
        plot_frame f{600, 500, x0, x1, y0, y1};
        f.y_across = false;
        f.left = 70;
        f.xlabel = axis_name(rd, ax.a1, 1, ax.share1);
        f.ylabel = axis_name(rd, ax.a2, 2, ax.share2);
        f.title = std::to_string(nc) + " Cluster, " + what;
        f.draw();
        const double rx = (x1 - x0) * 0.005, ry = (y1 - y0) * 0.006;
        for (int g = 0; g < groups; ++g)
            for (int l = 0; l < OPACITY_LEVELS; ++l) {
                std::vector<double> gx, gy;
                for (std::size_t k = 0; k < n; ++k)
                    if (group_of(k) == g && level_of(k) == l) {
                        gx.push_back(px[k]);
                        gy.push_back(py[k]);
                    }
                if (gx.empty())
                    continue;
                plcol0(FIRST_POINT_COLOUR + g * OPACITY_LEVELS + l);
                // Each point a small filled diamond: a few bytes of SVG, where
                // a symbol is a whole text element.
                for (std::size_t k = 0; k < gx.size(); ++k) {
                    double dx[4] = {gx[k] - rx, gx[k], gx[k] + rx, gx[k]};
                    double dy[4] = {gy[k], gy[k] + ry, gy[k], gy[k] - ry};
                    plfill(4, dx, dy);
                }
            }
        plcol0(1);
        plwidth(3.0);
        const double arm = MARK_PX / 3.0;
        for (int i = 0; i < nc; ++i) {
            const double x = cx[static_cast<std::size_t>(i)], y = cy[static_cast<std::size_t>(i)];
            for (double turn : {1.0, -1.0}) {
                double lx[2] = {x - f.dx(arm), x + f.dx(arm)};
                double ly[2] = {y - turn * f.dy(arm), y + turn * f.dy(arm)};
                plline(2, lx, ly);
            }
            plptex(x, y + f.dy(arm + TEXT_PX / 2.0 + 3.0), 1.0, 0.0, 0.5,
                   plot_text(std::to_string(i + 1)).c_str());
        }
    });
}

// The cluster sizes of one count as horizontal bars, each labelled with its
// number of records; `top` is the largest cluster of all counts, so the
// bars of all counts share one scale.
std::string sizes_plot(const count_report& cr, std::int64_t top)
{
    const int nc = cr.n_clust;
    const int height = 120 + 30 * nc;
    return draw_svg("der Clustergroessen fuer " + std::to_string(nc) + " Cluster",
                    "c" + std::to_string(nc) + "-sizes", 460, height, [&] {
        plot_frame f{460, height, 0.0, static_cast<double>(top) * 1.3, nc + 0.5, 0.5};
        f.ystep = 1.0;
        f.left = 64;
        f.xlabel = "Datensaetze";
        f.ylabel = "Cluster";
        f.title = "Clustergroessen bei " + std::to_string(nc) + " Clustern";
        f.draw();
        for (int i = 0; i < nc; ++i) {
            const double size = static_cast<double>(cr.ind.sizes[i]);
            const double mid = i + 1.0;
            double bx[4] = {0.0, size, size, 0.0};
            double by[4] = {mid - 0.32, mid - 0.32, mid + 0.32, mid + 0.32};
            plcol0(3 + i);
            plfill(4, bx, by);
            plcol0(1);
            // Beside the bar's end (PLplot centres a text vertically on its point).
            plptex(size + f.dx(6.0), mid, 1.0, 0.0, 0.0,
                   plot_text(std::to_string(cr.ind.sizes[i])).c_str());
        }
    });
}

const char* const METHOD_TEXT[3] = {"FCM", "AGG", "FCM &amp; AGG"};

std::string colour_css(int group)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", PALETTE[group][0], PALETTE[group][1], PALETTE[group][2]);
    return buf;
}

// The recommendation, the first thing on the page.
std::string recommendation_html(const report_data& rd, const report_choice& ch)
{
    const auto& rec = ch.rec;
    // No count is a warning, not an answer.
    std::string h = rec.best < 0 ? "<section id=\"recommendation\" class=\"warning\">\n"
                                 : "<section id=\"recommendation\">\n";
    if (rec.best < 0) {
        h += "<p class=\"answer\">Warnung: keine Clusterzahl empfohlen fuer " + html_escape(rd.name) +
             "</p>\n<p>" + html_escape(rec.rule) + ".</p>\n";
        if (!ch.ruled_out.empty()) {
            h += "<ul>\n";
            for (const auto& why : ch.ruled_out)
                h += "<li>" + html_escape(why) + "</li>\n";
            h += "</ul>\n";
        }
        h += "<p>" + html_escape(ch.next_step) + ".</p>\n";
    } else {
        h += "<p class=\"answer\">Empfehlung fuer " + html_escape(rd.name) + ": " +
             std::to_string(ch.n_clusts[static_cast<std::size_t>(rec.best)]) + " Cluster</p>\n<p>" +
             html_escape(rec.rule) + ".";
        if (rec.runner_up >= 0)
            h += " Danach " + std::to_string(ch.n_clusts[static_cast<std::size_t>(rec.runner_up)]) +
                 " Cluster.";
        h += "</p>\n";
    }
    return h + "</section>\n";
}

std::string summary_table(const report_data& rd, const report_choice& ch)
{
    std::string h = "<table id=\"summary\">\n<tr><th>Cluster</th><th>Laeufe</th>";
    for (int x = 0; x < CHOICE_COUNT; ++x)
        if (index_applies(rd, x))
            h += std::string("<th>") + CHOICE_TABLE[x].name + "</th>";
    h += "<th>zulaessig</th><th>Groessen</th><th>.mem</th></tr>\n";
    for (std::size_t k = 0; k < rd.counts.size(); ++k) {
        const auto& cr = rd.counts[k];
        const bool chosen = ch.rec.best == static_cast<int>(k);
        h += "<tr data-count=\"" + std::to_string(cr.n_clust) + "\"" +
             (chosen ? " class=\"recommended\"" : "") + "><td>" + std::to_string(cr.n_clust) +
             "</td><td>" + std::to_string(cr.passes_fcm + cr.passes_agg) + "</td>";
        for (int x = 0; x < CHOICE_COUNT; ++x) {
            if (!index_applies(rd, x))
                continue;
            const double v = index_value(cr.ind, CHOICE_TABLE[x].id);
            const bool is_best = ch.best(x) == static_cast<int>(k);
            h += std::string("<td data-index=\"") + CHOICE_TABLE[x].name + "\"" +
                 (is_best ? " class=\"best\"" : "") + " title=\"" + fmt(v, "%.17g") + "\">" +
                 (std::isnan(v) ? "&ndash;" : fmt(v)) + "</td>";
        }
        std::string sizes;
        for (int i = 0; i < cr.n_clust; ++i) {
            if (i > 0)
                sizes.push_back(' ');
            sizes += std::to_string(cr.ind.sizes[i]);
        }
        h += std::string("<td>") + (cr.flags.eligible() ? "ja" : "nein") + "</td><td>" + sizes +
             "</td><td>" + html_escape(mem_text(cr)) + "</td></tr>\n";
    }
    return h + "</table>\n";
}

// The records of each class in each cluster of one count; each cluster's
// largest class is marked.
std::string classes_table(const report_data& rd, const count_report& cr)
{
    const std::size_t classes = rd.classes.size();
    const int nc = cr.n_clust;
    std::string h = "<table class=\"classes\" data-count=\"" + std::to_string(nc) +
                    "\">\n<tr><th>Klasse \\ Cluster</th>";
    for (int i = 0; i < nc; ++i)
        h += "<th>" + std::to_string(i + 1) + "</th>";
    h += "<th>zusammen</th></tr>\n";
    std::vector<std::size_t> top(static_cast<std::size_t>(nc), 0);
    for (int i = 0; i < nc; ++i)
        for (std::size_t k = 0; k < classes; ++k)
            if (cr.classes[static_cast<std::size_t>(i) * classes + k] >
                cr.classes[static_cast<std::size_t>(i) * classes + top[static_cast<std::size_t>(i)]])
                top[static_cast<std::size_t>(i)] = k;
    for (std::size_t k = 0; k < classes; ++k) {
        h += "<tr><th>" + html_escape(rd.classes[k]) + "</th>";
        std::int64_t total = 0;
        for (int i = 0; i < nc; ++i) {
            const std::int64_t v = cr.classes[static_cast<std::size_t>(i) * classes + k];
            total += v;
            h += std::string("<td") + (v > 0 && top[static_cast<std::size_t>(i)] == k ? " class=\"top\"" : "") +
                 ">" + std::to_string(v) + "</td>";
        }
        h += "<td>" + std::to_string(total) + "</td></tr>\n";
    }
    return h + "</table>\n";
}

// Everything the page shows of one count: the scatter by cluster, with
// labels the scatter by class and the class-by-cluster table, and the sizes.
std::string count_section(const report_data& rd, const report_choice& ch, const axes* ax,
                          std::size_t k, std::int64_t top)
{
    const auto& cr = rd.counts[k];
    const std::string c = std::to_string(cr.n_clust);
    std::string h = "<section class=\"count\" id=\"c" + c + "\" data-count=\"" + c + "\">\n<h3>" + c +
                    " Cluster";
    if (ch.rec.best == static_cast<int>(k))
        h += " (empfohlen)";
    else if (ch.rec.runner_up == static_cast<int>(k))
        h += " (danach)";
    if (!cr.flags.eligible())
        h += " (nicht zulaessig)";
    h += "</h3>\n<div class=\"plots\">\n";
    if (ax != nullptr) {
        const std::string shown = std::to_string(rd.sample_rows.size()) + " von " +
                                  std::to_string(rd.n_data) + " Datensaetzen gezeigt";
        h += "<figure class=\"scatter\" data-count=\"" + c + "\">" + scatter_plot(rd, *ax, cr, false) +
             "<figcaption>Gefaerbt nach hartem Cluster, je deckender, desto hoeher die groesste "
             "Zugehoerigkeit; " + shown + "</figcaption></figure>\n";
        if (classes_drawable(rd)) {
            std::string legend;
            for (std::size_t g = 0; g < rd.classes.size(); ++g)
                legend += "<span class=\"key\" style=\"background:" + colour_css(static_cast<int>(g)) +
                          "\"></span>" + html_escape(rd.classes[g]) + " ";
            h += "<figure class=\"scatter-classes\" data-count=\"" + c + "\">" +
                 scatter_plot(rd, *ax, cr, true) + "<figcaption>Gefaerbt nach Klasse: " + legend +
                 "</figcaption></figure>\n";
        } else if (rd.classes.size() > static_cast<std::size_t>(MAX_CLUST)) {
            h += "<p>" + std::to_string(rd.classes.size()) + " Klassen, mehr als " +
                 std::to_string(MAX_CLUST) + " Farben: kein Streudiagramm nach Klasse.</p>\n";
        }
    }
    h += "<figure class=\"sizes\" data-count=\"" + c + "\">" + sizes_plot(cr, top) + "</figure>\n";
    h += "</div>\n";
    if (!rd.classes.empty()) {
        h += "<p>Klassen je Cluster";
        if (!std::isnan(cr.ind.ari))
            h += " (ARI " + fmt(cr.ind.ari, "%.3f") + ")";
        h += "; auch in " + html_escape(rd.name) + "c" + c + "-classes.csv:</p>\n" + classes_table(rd, cr);
    }
    return h + "</section>\n";
}

}  // namespace

void write_page(const report_data& rd, const report_choice& ch, output_dir& out)
{
    std::string h;
    h += "<!DOCTYPE html>\n<html lang=\"de\">\n<head>\n<meta charset=\"utf-8\">\n<title>fuzzclust-report: " +
         html_escape(rd.name) + "</title>\n";
    h += "<style>\nbody{font-family:sans-serif;font-size:16px;margin:1.5em;color:#222}\n"
         "#recommendation{border:2px solid #2c7a2c;background:#eef8ee;padding:.5em 1em;margin-bottom:1em}\n"
         "#recommendation.warning{border-color:#b36b00;background:#fff4e0}\n"
         "#recommendation .answer{font-size:150%;font-weight:bold;margin:.2em 0}\n"
         "table{border-collapse:collapse;margin:1em 0}\n"
         "th,td{border:1px solid #bbb;padding:.25em .6em;text-align:right}\n"
         "th{background:#eee}\ntd.best{background:#ffe08a;font-weight:bold}\n"
         "tr.recommended td{border-top:2px solid #2c7a2c;border-bottom:2px solid #2c7a2c}\n"
         "td.top{background:#dde8f6;font-weight:bold}\n"
         ".plots{display:flex;flex-wrap:wrap;gap:1em;align-items:flex-start}\nfigure{margin:0}\n"
         "figcaption{font-size:14px;color:#444;max-width:600px}\n"
         ".key{display:inline-block;width:.9em;height:.9em;margin:0 .3em 0 .6em;vertical-align:-.1em}\n"
         "</style>\n</head>\n<body>\n";
    h += recommendation_html(rd, ch);
    h += "<h1>Clusterzahl fuer " + html_escape(rd.name) + "</h1>\n";
    h += "<p>Verfahren " + std::string(METHOD_TEXT[rd.method]) + ", " + std::to_string(rd.n_data) +
         " Datensaetze, " + std::to_string(rd.dim) + " Dimensionen, Cluster " +
         std::to_string(rd.c_min) + " bis " + std::to_string(rd.c_max) + ", Zentren " +
         (rd.search ? "gesucht" : "gespeichert") + ".</p>\n";
    h += "<h2>Zusammenfassung</h2>\n" + summary_table(rd, ch);
    h += "<p>Hervorgehoben: die beste zulaessige Clusterzahl jedes Index (FHV, PE, XB, BIC kleinster "
         "Wert; PC, APD, PD, ARI, FS groesster). Zulaessig ist eine Clusterzahl, deren Cluster je "
         "mindestens " + std::to_string(smallest_allowed(rd.dim)) +
         " Datensaetze halten (Dimensionen + 1) und deren Zentren nicht zusammenfallen. Empfohlen "
         "wird die zulaessige Clusterzahl mit der groessten unscharfen Silhouette FS.</p>\n";
    if (!ch.notes.empty() || !rd.notes.empty()) {
        h += "<ul class=\"notes\">\n";
        for (const auto& note : ch.notes)
            h += "<li class=\"index-note\">" + html_escape(note) + "</li>\n";
        for (const auto& note : rd.notes)
            h += "<li>" + html_escape(note) + "</li>\n";
        h += "</ul>\n";
    }
    h += "<h2>Indizes</h2>\n<div class=\"plots\">\n";
    bool any_ineligible = false;
    for (const auto& cr : rd.counts)
        any_ineligible = any_ineligible || !cr.flags.eligible();
    for (int x = 0; x < CHOICE_COUNT; ++x) {
        if (!index_applies(rd, x))
            continue;
        const auto& v = ch.verdicts[static_cast<std::size_t>(x)];
        std::string caption;
        if (!v.note.empty())
            caption += "Ohne Bestwert: " + html_escape(v.note) + ". ";
        if (any_ineligible)
            caption += "Grau: nicht zulaessige Clusterzahlen.";
        if (!caption.empty())
            caption = "<figcaption>" + caption + "</figcaption>";
        h += std::string("<figure class=\"index-plot\" data-index=\"") + CHOICE_TABLE[x].name + "\"" +
             (v.degenerate ? " data-degenerate=\"1\"" : "") + ">" + index_plot(rd, ch, x) + caption +
             "</figure>\n";
    }
    h += "</div>\n<h2>Je Clusterzahl</h2>\n<p>Die Streudiagramme zeigen die Datensaetze auf den "
         "ersten beiden Hauptachsen der standardisierten Daten; Kreuze: die Zentren.</p>\n";
    std::int64_t top = 1;
    for (const auto& cr : rd.counts)
        for (int i = 0; i < cr.n_clust; ++i)
            top = std::max(top, cr.ind.sizes[i]);
    const axes ax = rd.sample_rows.empty() ? axes{} : principal_axes(rd);
    for (std::size_t k = 0; k < rd.counts.size(); ++k)
        h += count_section(rd, ch, rd.sample_rows.empty() ? nullptr : &ax, k, top);
    h += "<p>Zugehoerigkeiten je Datensatz: " + html_escape(rd.name) +
         "c&lt;c&gt;.csv in diesem Ordner; Zentren und Varianzen: " + html_escape(rd.name) +
         "c&lt;c&gt;-model.csv.</p>\n</body>\n</html>\n";
    std::FILE* f = out.create("index.html");
    std::fwrite(h.data(), 1, h.size(), f);
    out.finish(f);
}
