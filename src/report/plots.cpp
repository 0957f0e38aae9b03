/*
 * Builds the report's drawings as SVG strings: the index curves over the cluster counts, the
 * scatters and the cluster sizes. The plot functions work out their layout or data first and then
 * give draw_svg a lambda that draws the plot_frame before the marks, since the frame sets the
 * window the marks are placed in. For a scatter, class_colours and variance_ellipses supply the
 * colours and outlines. Cluster i has the line colour 3 + i in both its ellipse and its size bar,
 * so these two must change together.
 */
#include "report/plots.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <plplot.h>
#include <vector>

#include "report/page_text.h"
#include "report/plot_frame.h"
#include "report/recommend.h"
#include "report/summary.h"
#include "report/svg_capture.h"
#include "report/ticks.h"

namespace {

// The id of one of count n_clust's drawings: "c<count><what>".
std::string drawing_id(int n_clust, const char* what)
{
    // The drawings are inlined into one page, so count and kind together keep their ids apart, as
    // in "c4-sizes" and "c4-clusters".
    std::string id = "c";
    id += std::to_string(n_clust);
    id += what;
    return id;
}

// Names an axis by the two columns with the largest coefficients in absolute value, signs kept.
// Coefficients 0.1, -0.8 and 0.5 with a share of 0.62 give "Achse 1 (62%):", then the second
// column with -0.80 and the third with +0.50.
std::string axis_name(const report_data& rd, const Eigen::VectorXd& a, int number, double share)
{
    std::vector<int> order(static_cast<std::size_t>(rd.dim));
    for (int d = 0; d < rd.dim; ++d)
        order[static_cast<std::size_t>(d)] = d;
    std::sort(order.begin(), order.end(),
              [&](int p, int q) { return std::abs(a(p)) > std::abs(a(q)); });
    std::string s = "Achse " + std::to_string(number) + " (" + fmt(100.0 * share, "%.0f") + "%):";
    // With names of 24 characters and coefficients below 10 the label stays within MAX_PLOT_TEXT:
    // 16 characters up to the first name, 30 for a name with its number, 2 for the comma and 30
    // again make 78.
    for (std::size_t k = 0; k < std::min<std::size_t>(2, order.size()); ++k)
        s += (k ? ", " : " ") + clipped(rd.columns[static_cast<std::size_t>(order[k])], MAX_AXIS_COLUMN) + " " +
             fmt(a(order[k]), "%+.2f");
    return s;
}

}  // namespace

// Decides from the finite values of all counts together. index_plot asks here too, so the answer
// and the drawn axis agree. `x` is a row of CHOICE_TABLE.
bool index_log_axis(const report_data& rd, int x)
{
    std::vector<double> values;
    for (const auto& cr : rd.counts)
        if (const double v = index_value(cr.ind, CHOICE_TABLE[x].id); std::isfinite(v))
            values.push_back(v);
    return wants_log_axis(values);
}

// Draws one index over the cluster counts: a line through the finite values, grey discs over the
// counts that are not eligible, and a ring round the best one. Counts without a finite value leave
// no gap, as the line joins their neighbours.
std::string index_plot(const report_data& rd, const report_choice& ch, int x)
{
    const index_info& info = CHOICE_TABLE[x];
    const bool deciding = info.id == DECIDING_INDEX;
    std::vector<double> xs, ys, gx, gy;
    for (const auto& cr : rd.counts) {
        const double v = index_value(cr.ind, info.id);
        if (!std::isfinite(v))
            continue;
        xs.push_back(cr.n_clust);
        ys.push_back(v);
    }
    const bool log_axis = index_log_axis(rd, x);
    // Every y of a log axis is drawn as its log10.
    const auto at = [&](double v) { return log_axis ? std::log10(v) : v; };
    // `k` walks the counts and `j` the finite values gathered above, so both loops must skip by
    // the same test. With counts 2, 3, 4 and no finite value at 3, ys[1] belongs to k = 2.
    for (std::size_t k = 0, j = 0; k < rd.counts.size(); ++k) {
        const auto& cr = rd.counts[k];
        if (!std::isfinite(index_value(cr.ind, info.id)))
            continue;
        // Converted before the range is taken, because plot_frame expects y0, y1 and the points of
        // a log axis as log10 values.
        ys[j] = at(ys[j]);
        if (!cr.flags.eligible()) {
            gx.push_back(xs[j]);
            gy.push_back(ys[j]);
        }
        ++j;
    }
    return draw_svg(std::string("des Index ") + info.name, std::string("index-") + info.name, INDEX_WIDTH,
                    INDEX_HEIGHT, [&] {
        double lo = 0.0, hi = 1.0;
        if (!ys.empty()) {
            lo = *std::min_element(ys.begin(), ys.end());
            hi = *std::max_element(ys.begin(), ys.end());
        }
        // The rule's bound always in sight on the deciding index.
        if (deciding) {
            lo = std::min(lo, WEAK_SILHOUETTE);
            hi = std::max(hi, WEAK_SILHOUETTE);
        }
        // Without values and without a bound to show, the frame keeps the range 0 .. 1.
        double y0 = 0.0, y1 = 1.0;
        if (!ys.empty() || deciding)
            padded_range(lo, hi, y0, y1);
        // Half a count of room on either side keeps the first and last point off the frame: counts
        // 2 to 6 give 1.5 .. 6.5.
        plot_frame f{INDEX_WIDTH, INDEX_HEIGHT, rd.c_min - 0.5, rd.c_max + 0.5, y0, y1};
        f.xstep = 1.0;
        f.y_log = log_axis;
        f.xlabel = "Clusterzahl";
        if (log_axis)
            f.ylabel = "log";
        f.title = std::string(info.name) + (info.larger_better ? " (groesser besser" : " (kleiner besser") +
                  (deciding ? ", entscheidet)" : ")");
        f.draw();
        if (deciding) {
            double lx[2] = {f.x0, f.x1}, ly[2] = {WEAK_SILHOUETTE, WEAK_SILHOUETTE};
            plcol0(1);
            plwidth(1.0);
            pllsty(2);
            plline(2, lx, ly);
            pllsty(1);
            char bound[64];
            std::snprintf(bound, sizeof bound, "%g: darunter schwach", WEAK_SILHOUETTE);
            // Just above the line at its right end, or below it near the top
            // (PLplot centres a text vertically on its point).
            const double off = f.dy(TEXT_PX / 2.0 + 3.0);
            const bool below = WEAK_SILHOUETTE > y1 - (y1 - y0) * 0.2;
            plptex(f.x1 - f.dx(8.0), WEAK_SILHOUETTE + (below ? -off : off), 1.0, 0.0, 1.0,
                   plot_text(bound).c_str());
        }
        // An index without finite values still shows its frame, so its place on the page isn't
        // blank.
        if (xs.empty())
            return;
        plcol0(3);
        plwidth(2.0);
        plline(static_cast<PLINT>(xs.size()), xs.data(), ys.data());
        for (std::size_t k = 0; k < xs.size(); ++k)
            disc(f, xs[k], ys[k], POINT_PX, true);
        // Drawn over the discs of the line's colour, so these points change colour while the line
        // still runs through them.
        plcol0(GREY);
        for (std::size_t k = 0; k < gx.size(); ++k)
            disc(f, gx[k], gy[k], POINT_PX, true);
        // A negative value means that no count is best for this index; otherwise it is a position
        // in rd.counts, not a cluster count.
        const int best = ch.best(x);
        if (best >= 0) {
            const auto& cr = rd.counts[static_cast<std::size_t>(best)];
            const double bx = cr.n_clust, by = at(index_value(cr.ind, info.id));
            plcol0(RED);
            disc(f, bx, by, MARK_PX / 2.0, false);
            // Above the circle, or below it where the point is near the top
            // (PLplot centres a text vertically on its point).
            const bool below = by > y1 - (y1 - y0) * 0.2;
            // 12 px of ring, 7 px of half the text height and 4 px of gap put the text's centre 23
            // px from the point.
            const double off = MARK_PX / 2.0 + TEXT_PX / 2.0 + 4.0;
            plptex(bx, by + f.dy(below ? -off : off), 1.0, 0.0, 0.5, plot_text("beste").c_str());
        }
    });
}

// Gives a class the colour of the cluster it shares most records with, matching greedily and using
// a cluster once. `table` holds one row per cluster and one column per class. With rows 5, 40 and
// 30, 2 the 40 goes first and gives class 1 colour 0, then the 30 gives class 0 colour 1, so the
// result is 1, 0.
std::vector<int> class_colours(const std::vector<std::int64_t>& table, int n_clust, std::size_t classes)
{
    struct overlap {
        std::int64_t records;
        int cluster;
        std::size_t cls;
    };
    std::vector<overlap> pairs;
    for (int i = 0; i < n_clust; ++i)
        for (std::size_t k = 0; k < classes && static_cast<std::size_t>(i) * classes + k < table.size(); ++k)
            if (const std::int64_t v = table[static_cast<std::size_t>(i) * classes + k]; v > 0)
                pairs.push_back({v, i, k});
    // Largest overlap first; ties to the lower cluster, then the lower class.
    std::sort(pairs.begin(), pairs.end(), [](const overlap& a, const overlap& b) {
        if (a.records != b.records)
            return a.records > b.records;
        return a.cluster != b.cluster ? a.cluster < b.cluster : a.cls < b.cls;
    });
    std::vector<int> colour(classes, -1);
    // Indexed by cluster, so a cluster with records must have a number below MAX_CLUST.
    std::vector<bool> taken(static_cast<std::size_t>(MAX_CLUST), false);
    for (const overlap& p : pairs)
        if (colour[p.cls] < 0 && !taken[static_cast<std::size_t>(p.cluster)]) {
            colour[p.cls] = p.cluster;
            taken[static_cast<std::size_t>(p.cluster)] = true;
        }
    // The classes left over: first the colours no cluster of the count
    // wears, then those of clusters no class was matched to.
    std::vector<int> spare;
    // With 3 clusters of which only cluster 1 was matched, the spare colours run 3, 4 and on up to
    // MAX_CLUST - 1, then 0 and 2.
    for (int c = n_clust; c < MAX_CLUST; ++c)
        spare.push_back(c);
    for (int c = 0; c < std::min(n_clust, MAX_CLUST); ++c)
        if (!taken[static_cast<std::size_t>(c)])
            spare.push_back(c);
    std::size_t next = 0;
    // The modulo repeats colours only when the spare ones run out. With at most MAX_CLUST classes,
    // as classes_drawable demands, there are enough for all classes to differ.
    for (std::size_t k = 0; k < classes; ++k)
        if (colour[k] < 0)
            colour[k] = spare.empty() ? 0 : spare[next++ % spare.size()];
    return colour;
}

// Projects the per-column variances of a cluster onto the two axes and outlines the resulting 2x2
// covariance at ELLIPSE_SIGMAS. A ring is a flat list x, y, x, y, and ring i belongs to cluster i.
std::vector<std::vector<double>> variance_ellipses(const report_data& rd, const axes& ax, const count_report& cr)
{
    constexpr int CORNERS = 64;
    std::vector<std::vector<double>> rings;
    for (int i = 0; i < cr.n_clust; ++i) {
        double s11 = 0.0, s12 = 0.0, s22 = 0.0;
        for (int d = 0; d < rd.dim; ++d) {
            const double sd = rd.sd[static_cast<std::size_t>(d)];
            // The variance is taken relative to the column's spread: 4 in a column with sd 2
            // counts as 1.
            const double v = cr.var[static_cast<std::size_t>(i * rd.dim + d)] / (sd * sd);
            s11 += ax.a1(d) * ax.a1(d) * v;
            s12 += ax.a1(d) * ax.a2(d) * v;
            s22 += ax.a2(d) * ax.a2(d) * v;
        }
        double cx = 0.0, cy = 0.0;
        project(rd, ax, cr.centers.data() + static_cast<std::size_t>(i * rd.dim), cx, cy);
        std::vector<double> ring;
        // l11 is a divisor below, so s11 must be positive; the negated test also catches NaN. The
        // empty ring is still stored, or later rings would move to the wrong cluster and colour.
        if (!(s11 > 0.0) || !std::isfinite(s11 + s12 + s22)) {
            rings.push_back(ring);
            continue;
        }
        // The Cholesky factor of the covariance, which maps a circle to the ellipse: s11 = 4, s12
        // = 2, s22 = 5 give l11 = 2, l21 = 1, l22 = 2. Rounding can push the last root's argument
        // just below 0 for a very flat ellipse, hence the max.
        const double l11 = std::sqrt(s11), l21 = s12 / l11, l22 = std::sqrt(std::max(0.0, s22 - l21 * l21));
        for (int k = 0; k <= CORNERS; ++k) {
            // The modulo makes the last corner exactly equal to the first, so the outline closes.
            const double a = 2.0 * 3.14159265358979323846 * (k % CORNERS) / CORNERS;
            const double u = ELLIPSE_SIGMAS * std::cos(a), w = ELLIPSE_SIGMAS * std::sin(a);
            ring.push_back(cx + l11 * u);
            ring.push_back(cy + l21 * u + l22 * w);
        }
        rings.push_back(ring);
    }
    return rings;
}


// What scatter_plot needs when it colours by class: at most one class per colour, and a class
// entry for each sampled record, since it reads sample_class by the same index as sample_rows.
bool classes_drawable(const report_data& rd)
{
    return !rd.classes.empty() && rd.classes.size() <= static_cast<std::size_t>(MAX_CLUST) &&
           rd.sample_class.size() == rd.sample_rows.size();
}

// Projects sample and centres onto the two axes, fits the range round all that will be drawn, then
// paints points, ellipses and centre crosses in this order, so the crosses stay visible on dense
// clouds.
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
    // The first point sets the range itself. Starting from 0 would pull the origin into the plot:
    // x values 5 and 7 must give 5 .. 7, not 0 .. 7.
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
    // Ellipses describe clusters, so the class view has none. They are computed before the drawing
    // starts because they widen the range; otherwise the frame would cut them off.
    const std::vector<std::vector<double>> rings =
        by_class || cr.var.empty() ? std::vector<std::vector<double>>{} : variance_ellipses(rd, ax, cr);
    for (const auto& ring : rings)
        for (std::size_t p = 0; p < ring.size(); p += 2)
            extend(ring[p], ring[p + 1]);
    const std::vector<int> colour =
        by_class ? class_colours(cr.classes, nc, rd.classes.size()) : std::vector<int>{};
    // class_colours can hand out colours beyond the cluster count, so the class view has to go
    // through all MAX_CLUST groups.
    const int groups = by_class ? MAX_CLUST : nc;
    // Which colour group and opacity level record k is drawn in.
    auto group_of = [&](std::size_t k) {
        if (!by_class)
            return cr.sample_hard[k];
        // A record without a class gets group -1, which no pass of the drawing loop matches, so it
        // isn't drawn.
        const int c = rd.sample_class[k];
        return c < 0 ? -1 : colour[static_cast<std::size_t>(c)];
    };
    auto level_of = [&](std::size_t k) {
        // With a single cluster the lowest membership is 1 and the division below would be by 0.
        if (by_class || nc < 2)
            return OPACITY_LEVELS - 1;
        // Largest membership 1/c .. 1 in OPACITY_LEVELS steps.
        const double lowest = 1.0 / nc;
        // For 4 clusters a membership of 0.625 gives (0.625 - 0.25) / 0.75 = 0.5, the middle of
        // the levels. A membership of 1 would land one past the last level, which the clamp
        // prevents.
        const double t = (cr.sample_top[k] - lowest) / (1.0 - lowest);
        return std::clamp(static_cast<int>(t * OPACITY_LEVELS), 0, OPACITY_LEVELS - 1);
    };
    const std::string what = by_class ? "nach Klasse" : "nach Cluster";
    const std::string id = drawing_id(nc, by_class ? "-classes" : "-clusters");
    return draw_svg("des Streudiagramms fuer " + std::to_string(nc) + " Cluster " + what, id, 600, 500, [&] {
        double x0, x1, y0, y1;
        padded_range(lo_x, hi_x, x0, x1);
        padded_range(lo_y, hi_y, y0, y1);
        plot_frame f{600, 500, x0, x1, y0, y1};
        // The y label carries column names and is long, so the tick labels run along the axis
        // instead of across.
        f.y_across = false;
        f.left = 70;
        f.xlabel = axis_name(rd, ax.a1, 1, ax.share1);
        f.ylabel = axis_name(rd, ax.a2, 2, ax.share2);
        f.title = std::to_string(nc) + " Cluster, " + what;
        f.draw();
        // Half the diamond's width and height in plot units. Inside the margins the plot is 506 by
        // 394 px, so the two factors give about 2.5 and 2.4 px, nearly even on the page.
        const double rx = (x1 - x0) * 0.005, ry = (y1 - y0) * 0.006;
        // One pass over the sample per colour and level, so the colour is set once for a whole
        // batch of points.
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
                // The point colours lie in blocks of OPACITY_LEVELS per group; group 2 at level 1
                // is FIRST_POINT_COLOUR + 2 * OPACITY_LEVELS + 1.
                plcol0(FIRST_POINT_COLOUR + g * OPACITY_LEVELS + l);
                // Each point a small filled diamond: a few bytes of SVG, where
                // a symbol is a whole text element.
                for (std::size_t k = 0; k < gx.size(); ++k) {
                    double dx[4] = {gx[k] - rx, gx[k], gx[k] + rx, gx[k]};
                    double dy[4] = {gy[k], gy[k] + ry, gy[k], gy[k] - ry};
                    plfill(4, dx, dy);
                }
            }
        plwidth(1.5);
        for (std::size_t i = 0; i < rings.size(); ++i) {
            std::vector<double> ex, ey;
            for (std::size_t p = 0; p < rings[i].size(); p += 2) {
                ex.push_back(rings[i][p]);
                ey.push_back(rings[i][p + 1]);
            }
            plcol0(3 + static_cast<int>(i));
            plline(static_cast<PLINT>(ex.size()), ex.data(), ey.data());
        }
        plcol0(1);
        plwidth(3.0);
        const double arm = MARK_PX / 3.0;
        for (int i = 0; i < nc; ++i) {
            const double x = cx[static_cast<std::size_t>(i)], y = cy[static_cast<std::size_t>(i)];
            // The two strokes of the cross: 1 draws the rising one, -1 the falling one.
            for (double turn : {1.0, -1.0}) {
                double lx[2] = {x - f.dx(arm), x + f.dx(arm)};
                double ly[2] = {y - turn * f.dy(arm), y + turn * f.dy(arm)};
                plline(2, lx, ly);
            }
            // Clusters are numbered from 1 here, as on the axis of sizes_plot, so the two can be
            // compared.
            plptex(x, y + f.dy(arm + TEXT_PX / 2.0 + 3.0), 1.0, 0.0, 0.5,
                   plot_text(std::to_string(i + 1)).c_str());
        }
    });
}

// Draws one horizontal bar per cluster. `top` sets the scale and must be positive, or the x range
// would be empty; plots given the same `top` can be compared by bar length.
std::string sizes_plot(const count_report& cr, std::int64_t top)
{
    const int nc = cr.n_clust;
    // The margins take 106 px, so 4 clusters get a height of 240 with 134 px inside, about 33 px
    // per bar.
    const int height = 120 + 30 * nc;
    return draw_svg("der Clustergroessen fuer " + std::to_string(nc) + " Cluster",
                    drawing_id(nc, "-sizes"), 460, height, [&] {
        // The y range runs downwards to put cluster 1 at the top. The factor 1.3 leaves room for
        // the number beside a bar as long as `top`.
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
            // A bar fills 0.64 of its row, which leaves a gap to its neighbours.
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
