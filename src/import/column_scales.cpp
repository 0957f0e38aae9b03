#include "import/column_scales.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/console.h"
#include "files/spool_file.h"
#include "import/import_summary.h"
#include "import/robust_scale.h"

namespace {

// Every column named at once, so that one --skip mends them all.
void refuse_constant(const plan& p, const std::vector<int>& used, const kept_records& taken)
{
    std::string named, numbers;
    std::size_t count = 0, first = 0;
    for (std::size_t d = 0; d < used.size(); ++d) {
        const value_stats& s = taken.stats[d];
        // Equal extremes only: values as close as 1e-320 and 2e-320 differ.
        if (s.min != s.max)
            continue;
        char value[32];
        std::snprintf(value, sizeof value, " (%.10g)", s.min);
        if (count == 0)
            first = d;
        if (count > 0) {
            named += ", ";
            numbers += ',';
        }
        named += column_title(p, used[d]);
        named += value;
        numbers += std::to_string(p.cols[static_cast<std::size_t>(used[d])].number);
        ++count;
    }
    const char* verb = p.options.scale == scaling::z ? "standardisieren" : "skalieren";
    if (count == 1)
        fail("%s ist konstant (%.10g) und laesst sich nicht %s; --skip laesst sie weg",
             column_title(p, used[first]).c_str(), taken.stats[first].min, verb);
    // Built whole: a list of many columns is longer than fail() formats.
    if (count > 1)
        throw run_error("Fehler: " + std::to_string(count) + " Spalten sind konstant und lassen sich nicht " +
                        verb + ": " + named + "; --skip " + numbers + " laesst sie weg");
}

// The mean and the sample deviation (n - 1, as R's sd() and scale() give it).
std::vector<column_scale> z_scales(const plan& p, const std::vector<int>& used,
                                   const kept_records& taken, long long n, const kept_pass& pass,
                                   csv_input& in)
{
    if (n < 2)
        fail("%s: %s braucht mindestens 2 Datensaetze, es bleibt nur einer "
             "(die Standardabweichung teilt durch n - 1)",
             p.source.c_str(), p.options.scale_option.c_str());
    const std::size_t dim = used.size();
    std::vector<column_scale> scales(dim);
    std::vector<double> sq_dev(dim, 0.0);
    // sq_dev in units of (max - min), for values near the smallest doubles
    std::vector<double> sq_rel(dim, 0.0);
    refuse_constant(p, used, taken);
    for (std::size_t d = 0; d < dim; ++d)
        scales[d].center = taken.stats[d].sum / static_cast<double>(n);
    pass.run(in, [&](const std::vector<cell_value>& cells, std::string_view, std::string_view) {
        for (std::size_t d = 0; d < cells.size(); ++d) {
            const value_stats& s = taken.stats[d];
            const double dev = cells[d].value - scales[d].center;
            const double rel = dev / (s.max - s.min);
            sq_dev[d] += dev * dev;
            sq_rel[d] += rel * rel;
        }
    });
    for (std::size_t d = 0; d < dim; ++d) {
        const value_stats& s = taken.stats[d];
        column_scale& c = scales[d];
        c.scale = std::sqrt(sq_dev[d] / static_cast<double>(n - 1));
        // Deviations of values near the smallest doubles square to zero;
        // measured in units of the range, they keep their digits.
        if (sq_dev[d] < DBL_MIN)
            c.scale = (s.max - s.min) * std::sqrt(sq_rel[d] / static_cast<double>(n - 1));
        if (!std::isfinite(c.center) || !std::isfinite(c.scale))
            fail("%s: Mittelwert oder Standardabweichung ist keine endliche Zahl (Werte zu "
                 "gross)",
                 column_title(p, used[d]).c_str());
    }
    return scales;
}

// Onto 0 to 1: the minimum and the range.
std::vector<column_scale> minmax_scales(const plan& p, const std::vector<int>& used,
                                        const kept_records& taken)
{
    refuse_constant(p, used, taken);
    std::vector<column_scale> scales(used.size());
    for (std::size_t d = 0; d < used.size(); ++d) {
        const value_stats& s = taken.stats[d];
        scales[d].center = s.min;
        scales[d].scale = s.max - s.min;
        if (!std::isfinite(scales[d].scale))
            fail("%s: Maximum - Minimum ist keine endliche Zahl (Werte zu gross)",
                 column_title(p, used[d]).c_str());
    }
    return scales;
}

// The columns whose MAD is 0, all at once.
void refuse_flat(const plan& p, const std::vector<int>& used,
                 const std::vector<column_scale>& scales, const std::vector<std::size_t>& flat)
{
    if (flat.size() == 1)
        fail("%s: mehr als die Haelfte der Werte ist gleich dem Median (%.10g), die "
             "mittlere absolute Abweichung (MAD) also 0; --scale robust laesst sich nicht "
             "anwenden (--scale z oder --skip)",
             column_title(p, used[flat[0]]).c_str(), scales[flat[0]].center);
    if (flat.empty())
        return;
    std::string named;
    for (std::size_t d : flat) {
        char value[32];
        std::snprintf(value, sizeof value, " (%.10g)", scales[d].center);
        if (!named.empty())
            named += ", ";
        named += column_title(p, used[d]);
        named += value;
    }
    throw run_error("Fehler: " + std::to_string(flat.size()) +
                    " Spalten: mehr als die Haelfte der Werte ist gleich dem Median (in "
                    "Klammern), die mittlere absolute Abweichung (MAD) also 0: " +
                    named + "; --scale robust laesst sich nicht anwenden (--scale z oder --skip)");
}

// The median and the MAD scaled to a standard deviation. The kept values
// go to an unnamed spool in the data directory, where the medians are
// selected without holding them in memory.
std::vector<column_scale> robust_scales(const plan& p, const std::vector<int>& used,
                                        const kept_records& taken, long long kept,
                                        const kept_pass& pass, csv_input& in)
{
    const std::size_t dim = used.size();
    // Before the spool: a constant column needs no median to be refused.
    refuse_constant(p, used, taken);
    spool_file values(p.options.dats, "Zwischendatei fuer die Mediane");
    std::vector<double> row(dim);
    pass.run(in, [&](const std::vector<cell_value>& cells, std::string_view, std::string_view) {
        // + 0.0 makes -0 the +0 it equals, so the selection sees one zero.
        for (std::size_t d = 0; d < dim; ++d)
            row[d] = cells[d].value + 0.0;
        values.write(row.data(), dim * sizeof(double));
    });
    const std::vector<median_mad> m = column_medians(values, dim, kept);
    std::vector<column_scale> scales(dim);
    std::vector<std::size_t> flat;  // MAD 0
    for (std::size_t d = 0; d < dim; ++d) {
        const int j = used[d];
        column_scale& c = scales[d];
        c.center = m[d].median;
        c.mad = m[d].mad;
        c.scale = m[d].mad * MAD_TO_SIGMA;
        if (!std::isfinite(c.scale))
            fail("%s: die Abweichungen vom Median sind keine endlichen Zahlen (Werte zu gross)",
                 column_title(p, j).c_str());
        if (c.scale == 0.0)
            flat.push_back(d);
        else if (!scaled_extremes_finite(taken.stats[d].min, taken.stats[d].max, c.center, c.scale))
            fail("%s: (Wert - Median) / (MAD * 1.4826) ist keine endliche Zahl (Werte zu gross)",
                 column_title(p, j).c_str());
    }
    refuse_flat(p, used, scales, flat);
    return scales;
}

}  // namespace

std::vector<column_scale> scale_columns(const plan& p, const std::vector<int>& used,
                                        const kept_records& taken, long long kept,
                                        const kept_pass& pass, csv_input& in)
{
    switch (p.options.scale) {
    case scaling::z:
        return z_scales(p, used, taken, kept, pass, in);
    case scaling::minmax:
        return minmax_scales(p, used, taken);
    case scaling::robust:
        return robust_scales(p, used, taken, kept, pass, in);
    case scaling::none:
        break;
    }
    return std::vector<column_scale>(used.size());
}
