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
#include "base/console.h"
#include "base/signals.h"

namespace {

// Cluster colours (a colour-blind friendly ten), then black for the frame.
constexpr unsigned char PALETTE[MAX_CLUST][3] = {
    {31, 119, 180}, {255, 127, 14}, {44, 160, 44},  {214, 39, 40},   {148, 103, 189},
    {140, 86, 75},  {227, 119, 194}, {127, 127, 127}, {188, 189, 34}, {23, 190, 207}};
constexpr int OPACITY_LEVELS = 4;  // point opacity from the largest membership, in steps
constexpr int FIRST_POINT_COLOUR = 16;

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

std::string mem_text(const count_report& cr)
{
    switch (cr.mem) {
    case mem_check::equal: return "gleich";
    case mem_check::differ: return "abweichend ab Datensatz " + std::to_string(cr.mem_first_diff);
    case mem_check::missing: return "keine .mem-Datei";
    }
    return "";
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

// One PLplot drawing, returned as SVG text without the XML prologue, for
// inlining into the page; `what` names it in messages.
std::string draw_svg(const std::string& what, int width, int height,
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
        plscol0(2, 200, 0, 0);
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
    return compact;
}

void frame(double x0, double x1, double y0, double y1, double xtick, const std::string& xl,
           const std::string& yl, const std::string& title)
{
    pladv(0);
    plvpor(0.14, 0.95, 0.14, 0.88);
    plwind(x0, x1, y0, y1);
    plcol0(1);
    plschr(0.0, 0.8);
    plbox("bcnst", xtick, 0, "bcnstv", 0.0, 0);
    pllab(plot_text(xl).c_str(), plot_text(yl).c_str(), plot_text(title).c_str());
}

void padded_range(double lo, double hi, double& a, double& b)
{
    if (!(hi > lo)) {
        const double m = std::abs(lo) > 0 ? std::abs(lo) * 0.1 : 1.0;
        a = lo - m;
        b = hi + m;
        return;
    }
    const double m = (hi - lo) * 0.08;
    a = lo - m;
    b = hi + m;
}

std::string index_plot(const report_data& rd, const index_info& info, int best)
{
    std::vector<double> xs, ys;
    for (const auto& cr : rd.counts) {
        const double v = index_value(cr.ind, info.id);
        if (!std::isnan(v)) {
            xs.push_back(cr.n_clust);
            ys.push_back(v);
        }
    }
    return draw_svg(std::string("des Index ") + info.name, 420, 300, [&] {
        double y0, y1;
        padded_range(*std::min_element(ys.begin(), ys.end()), *std::max_element(ys.begin(), ys.end()),
                     y0, y1);
        frame(rd.c_min - 0.5, rd.c_max + 0.5, y0, y1, 1.0, "Clusterzahl", info.name,
              std::string(info.name) + (info.larger_better ? " (groesser besser)" : " (kleiner besser)"));
        plcol0(3);
        plwidth(2.0);
        plline(static_cast<PLINT>(xs.size()), xs.data(), ys.data());
        plssym(0.0, 1.2);
        plpoin(static_cast<PLINT>(xs.size()), xs.data(), ys.data(), 17);
        if (best >= 0) {
            const auto& cr = rd.counts[static_cast<std::size_t>(best)];
            double bx = cr.n_clust, by = index_value(cr.ind, info.id);
            plcol0(2);
            plssym(0.0, 2.5);
            plpoin(1, &bx, &by, 4);
            plptex(bx, by + (y1 - y0) * 0.08, 1.0, 0.0, 0.5, plot_text("beste").c_str());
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

std::string scatter_plot(const report_data& rd, const axes& ax, const count_report& cr)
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
    return draw_svg("des Streudiagramms fuer " + std::to_string(nc) + " Cluster", 520, 420, [&] {
        double x0, x1, y0, y1;
        padded_range(lo_x, hi_x, x0, x1);
        padded_range(lo_y, hi_y, y0, y1);
        frame(x0, x1, y0, y1, 0.0, axis_name(rd, ax.a1, 1, ax.share1),
              axis_name(rd, ax.a2, 2, ax.share2),
              std::to_string(nc) + " Cluster (" + std::to_string(n) + " Datensaetze gezeigt)");
        const double rx = (x1 - x0) * 0.006, ry = (y1 - y0) * 0.0075;
        for (int i = 0; i < nc; ++i)
            for (int l = 0; l < OPACITY_LEVELS; ++l) {
                std::vector<double> gx, gy;
                for (std::size_t k = 0; k < n; ++k) {
                    if (cr.sample_hard[k] != i)
                        continue;
                    // Largest membership 1/c .. 1 in OPACITY_LEVELS steps.
                    const double lowest = 1.0 / nc;
                    const double t = nc > 1 ? (cr.sample_top[k] - lowest) / (1.0 - lowest) : 1.0;
                    const int level = std::clamp(static_cast<int>(t * OPACITY_LEVELS), 0,
                                                 OPACITY_LEVELS - 1);
                    if (level != l)
                        continue;
                    gx.push_back(px[k]);
                    gy.push_back(py[k]);
                }
                if (gx.empty())
                    continue;
                plcol0(FIRST_POINT_COLOUR + i * OPACITY_LEVELS + l);
                // Each point a small filled diamond: a few bytes of SVG, where
                // a symbol is a whole text element.
                for (std::size_t k = 0; k < gx.size(); ++k) {
                    double dx[4] = {gx[k] - rx, gx[k], gx[k] + rx, gx[k]};
                    double dy[4] = {gy[k], gy[k] + ry, gy[k], gy[k] - ry};
                    plfill(4, dx, dy);
                }
            }
        plcol0(1);
        plssym(0.0, 3.0);
        plwidth(2.0);
        plpoin(nc, cx.data(), cy.data(), 5);
        plschr(0.0, 0.9);
        for (int i = 0; i < nc; ++i)
            plptex(cx[static_cast<std::size_t>(i)], cy[static_cast<std::size_t>(i)] + (y1 - y0) * 0.04,
                   1.0, 0.0, 0.5, plot_text(std::to_string(i + 1)).c_str());
    });
}

std::string sizes_plot(const report_data& rd)
{
    std::int64_t top = 1;
    for (const auto& cr : rd.counts)
        for (int i = 0; i < cr.n_clust; ++i)
            top = std::max(top, cr.ind.sizes[i]);
    return draw_svg("der Clustergroessen", 620, 320, [&] {
        frame(rd.c_min - 0.6, rd.c_max + 0.6, 0.0, static_cast<double>(top) * 1.1, 1.0,
              "Clusterzahl", "Datensaetze", "Clustergroessen");
        for (const auto& cr : rd.counts) {
            const double w = 0.8 / cr.n_clust;
            for (int i = 0; i < cr.n_clust; ++i) {
                const double left = cr.n_clust - 0.4 + i * w;
                double bx[4] = {left, left + w * 0.9, left + w * 0.9, left};
                double by[4] = {0, 0, static_cast<double>(cr.ind.sizes[i]),
                                static_cast<double>(cr.ind.sizes[i])};
                plcol0(3 + i);
                plfill(4, bx, by);
            }
        }
    });
}

const char* const METHOD_TEXT[3] = {"FCM", "AGG", "FCM &amp; AGG"};

}  // namespace

bool centres_coincide(const report_data& rd, const count_report& cr)
{
    return judge_count(cr.ind, cr.n_clust, rd.dim, cr.centers.data()).coincide;
}

void note_coinciding_centres(report_data& rd)
{
    for (const auto& cr : rd.counts)
        if (centres_coincide(rd, cr))
            rd.notes.push_back("c=" + std::to_string(cr.n_clust) +
                               ": zwei Zentren fallen zusammen; diese Clusterzahl wird nicht als "
                               "beste gewertet");
}

std::vector<int> best_positions(const report_data& rd)
{
    // A count with two equal centres repeats a smaller count's partition
    // with a cluster counted twice; no index may prefer it.
    std::vector<count_indices> ind;
    for (const auto& cr : rd.counts)
        ind.push_back(centres_coincide(rd, cr) ? count_indices{} : cr.ind);
    std::vector<int> best;
    for (const auto& info : INDEX_TABLE)
        best.push_back(best_position(ind, info));
    return best;
}

void write_summary_csv(const report_data& rd, const std::vector<int>& best, output_dir& out)
{
    std::string text = "clusters,passes";
    for (const auto& info : INDEX_TABLE) {
        text.push_back(',');
        put_csv_field(text, info.name);
    }
    text += ",smallest,sizes,mem\n";
    for (const auto& cr : rd.counts) {
        text.append(std::to_string(cr.n_clust)).push_back(',');
        text.append(std::to_string(cr.passes_fcm + cr.passes_agg));
        for (const auto& info : INDEX_TABLE)
            text.append(",").append(fmt(index_value(cr.ind, info.id), "%.17g"));
        text.append(",").append(std::to_string(cr.ind.smallest)).push_back(',');
        std::string sizes;
        for (int i = 0; i < cr.n_clust; ++i)
            sizes.append(i ? " " : "").append(std::to_string(cr.ind.sizes[i]));
        put_csv_field(text, sizes);
        text.push_back(',');
        put_csv_field(text, mem_text(cr));
        text.push_back('\n');
    }
    text += "best,";
    for (int b : best) {
        text.push_back(',');
        if (b >= 0)
            text.append(std::to_string(rd.counts[static_cast<std::size_t>(b)].n_clust));
    }
    text += ",,,\n";
    std::FILE* f = out.create("summary.csv");
    std::fwrite(text.data(), 1, text.size(), f);
    out.finish(f);
}

std::string summary_text(const report_data& rd, const std::vector<int>& best)
{
    std::string t;
    char line[256];
    std::snprintf(line, sizeof line, "\nBericht %s, %s, %d Datensaetze, %d Dimensionen, Zentren %s\n\n",
                  rd.name.c_str(), METHOD_NAMES[rd.method], rd.n_data, rd.dim,
                  rd.search ? "gesucht" : "gespeichert");
    t += line;
    std::snprintf(line, sizeof line, "%3s %6s", "c", "Laeufe");
    t += line;
    for (const auto& info : INDEX_TABLE)
        if (info.id != index_id::ari || rd.labels) {
            std::snprintf(line, sizeof line, " %13s", info.name);
            t += line;
        }
    t += "  kleinster  .mem\n";
    for (std::size_t k = 0; k < rd.counts.size(); ++k) {
        const auto& cr = rd.counts[k];
        std::snprintf(line, sizeof line, "%3d %6d", cr.n_clust, cr.passes_fcm + cr.passes_agg);
        t += line;
        for (int x = 0; x < INDEX_COUNT; ++x) {
            const auto& info = INDEX_TABLE[x];
            if (info.id == index_id::ari && !rd.labels)
                continue;
            const double v = index_value(cr.ind, info.id);
            std::string cell = std::isnan(v) ? "-" : fmt(v, "%.6g");
            if (best[static_cast<std::size_t>(x)] == static_cast<int>(k))
                cell += "*";
            std::snprintf(line, sizeof line, " %13s", cell.c_str());
            t += line;
        }
        std::snprintf(line, sizeof line, "  %9lld  %s\n", static_cast<long long>(cr.ind.smallest),
                      mem_text(cr).c_str());
        t += line;
    }
    t += "\nBeste Clusterzahl (*):";
    bool first = true;
    for (int x = 0; x < INDEX_COUNT; ++x) {
        const int b = best[static_cast<std::size_t>(x)];
        if (b < 0)
            continue;
        t += std::string(first ? " " : ", ") + INDEX_TABLE[x].name + " " +
             std::to_string(rd.counts[static_cast<std::size_t>(b)].n_clust);
        first = false;
    }
    if (first)
        t += " keine";
    t += "\n";
    for (const auto& note : rd.notes)
        t += "Warnung: " + note + "\n";
    return t;
}

void write_page(const report_data& rd, const std::vector<int>& best, output_dir& out)
{
    std::string h;
    h += "<!DOCTYPE html>\n<html lang=\"de\">\n<head>\n<meta charset=\"utf-8\">\n<title>fuzzclust-report: " +
         html_escape(rd.name) + "</title>\n";
    h += "<style>\nbody{font-family:sans-serif;margin:1.5em;color:#222}\n"
         "table{border-collapse:collapse;margin:1em 0}\n"
         "th,td{border:1px solid #bbb;padding:.25em .6em;text-align:right}\n"
         "th{background:#eee}\ntd.best{background:#ffe08a;font-weight:bold}\n"
         ".plots{display:flex;flex-wrap:wrap;gap:1em}\nfigure{margin:0}\n"
         "figcaption{font-size:90%;color:#555}\n</style>\n</head>\n<body>\n";
    h += "<h1>Clusterzahl fuer " + html_escape(rd.name) + "</h1>\n";
    h += "<p>Verfahren " + std::string(METHOD_TEXT[rd.method]) + ", " + std::to_string(rd.n_data) +
         " Datensaetze, " + std::to_string(rd.dim) + " Dimensionen, Cluster " +
         std::to_string(rd.c_min) + " bis " + std::to_string(rd.c_max) + ", Zentren " +
         (rd.search ? "gesucht" : "gespeichert") + ".</p>\n";
    h += "<h2>Zusammenfassung</h2>\n<table id=\"summary\">\n<tr><th>Cluster</th><th>Laeufe</th>";
    for (const auto& info : INDEX_TABLE)
        h += std::string("<th>") + info.name + "</th>";
    h += "<th>Groessen</th><th>.mem</th></tr>\n";
    for (std::size_t k = 0; k < rd.counts.size(); ++k) {
        const auto& cr = rd.counts[k];
        h += "<tr data-count=\"" + std::to_string(cr.n_clust) + "\"><td>" +
             std::to_string(cr.n_clust) + "</td><td>" + std::to_string(cr.passes_fcm + cr.passes_agg) +
             "</td>";
        for (int x = 0; x < INDEX_COUNT; ++x) {
            const double v = index_value(cr.ind, INDEX_TABLE[x].id);
            const bool is_best = best[static_cast<std::size_t>(x)] == static_cast<int>(k);
            h += std::string("<td data-index=\"") + INDEX_TABLE[x].name + "\"" +
                 (is_best ? " class=\"best\"" : "") + " title=\"" + fmt(v, "%.17g") + "\">" +
                 (std::isnan(v) ? "&ndash;" : fmt(v)) + "</td>";
        }
        std::string sizes;
        for (int i = 0; i < cr.n_clust; ++i)
        {
            if (i > 0)
                sizes += ' ';
            sizes += std::to_string(cr.ind.sizes[i]);
        }
        h += "<td>" + sizes + "</td><td>" + html_escape(mem_text(cr)) + "</td></tr>\n";
    }
    h += "</table>\n<p>Hervorgehoben: die beste Clusterzahl jedes Index (FHV, PE, XB kleinster Wert; "
         "PC, APD, PD, ARI groesster).</p>\n";
    if (!rd.notes.empty()) {
        h += "<ul class=\"notes\">\n";
        for (const auto& note : rd.notes)
            h += "<li>" + html_escape(note) + "</li>\n";
        h += "</ul>\n";
    }
    h += "<h2>Indizes</h2>\n<div class=\"plots\">\n";
    for (int x = 0; x < INDEX_COUNT; ++x) {
        bool any = false;
        for (const auto& cr : rd.counts)
            any = any || !std::isnan(index_value(cr.ind, INDEX_TABLE[x].id));
        if (!any)
            continue;
        h += std::string("<figure class=\"index-plot\" data-index=\"") + INDEX_TABLE[x].name + "\">" +
             index_plot(rd, INDEX_TABLE[x], best[static_cast<std::size_t>(x)]) + "</figure>\n";
    }
    h += "</div>\n<h2>Streudiagramme</h2>\n<p>Die Datensaetze auf den ersten beiden Hauptachsen der "
         "standardisierten Daten, gefaerbt nach hartem Cluster; je deckender ein Punkt, desto hoeher "
         "seine groesste Zugehoerigkeit. Kreuze: die Zentren.</p>\n<div class=\"plots\">\n";
    if (!rd.sample_rows.empty()) {
        const axes ax = principal_axes(rd);
        for (const auto& cr : rd.counts)
            h += "<figure class=\"scatter\" data-count=\"" + std::to_string(cr.n_clust) + "\">" +
                 scatter_plot(rd, ax, cr) + "<figcaption>" + std::to_string(cr.n_clust) +
                 " Cluster, " + std::to_string(rd.sample_rows.size()) + " von " +
                 std::to_string(rd.n_data) + " Datensaetzen gezeigt</figcaption></figure>\n";
    }
    h += "</div>\n<h2>Clustergroessen</h2>\n<figure class=\"sizes\">" + sizes_plot(rd) +
         "</figure>\n";
    h += "<p>Zugehoerigkeiten je Datensatz: " + html_escape(rd.name) +
         "c&lt;c&gt;.csv in diesem Ordner.</p>\n</body>\n</html>\n";
    std::FILE* f = out.create("index.html");
    std::fwrite(h.data(), 1, h.size(), f);
    out.finish(f);
}
