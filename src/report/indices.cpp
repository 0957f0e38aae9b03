/*
 * Gathers per-record sums of memberships and distances and turns them into the validity indices of
 * one cluster count. Records go through add(), partial sums are joined by merge(), and
 * finish_indices() divides once at the end, calling adjusted_rand() when there are labels.
 * index_value() and best_position() then compare finished counts, with NaN standing for a missing
 * value.
 */
#include "report/indices.h"

#include <cmath>

index_sums::index_sums(int n_clust, int labels)
    : n_labels(labels), table(static_cast<std::size_t>(n_clust) * static_cast<std::size_t>(labels))
{
}

void index_sums::add(const partition_model& pm, const double* x, const double* u, int hard,
                     int label)
{
    ++n;
    for (int i = 0; i < pm.n_clust; ++i) {
        const double ui = u[i];
        double d2 = 0.0;
        double scaled = 0.0;
        for (int d = 0; d < pm.dim; ++d) {
            const double t = x[d] - pm.centers[d][i];
            d2 = d2 + t * t;
            // pm.var may be null without agg, so it is read only under this test.
            if (pm.agg)
                scaled = scaled + t * t / pm.var[d][i];
        }
        sum_u2 = sum_u2 + ui * ui;
        // At u = 0 the log is minus infinity and the product NaN, which would spoil the whole sum;
        // the term's limit is 0, so it is left out.
        if (ui > 0.0)
            sum_ulnu = sum_ulnu - ui * std::log(ui);
        sum_u2d2 = sum_u2d2 + ui * ui * d2;
        // Central means a variance-scaled squared distance below 1: offsets 1 and 1 with variances
        // 4 and 2 give 0.25 + 0.5 = 0.75, so the membership counts.
        if (pm.agg && scaled < 1.0)
            central[i] = central[i] + ui;
    }
    ++sizes[hard];
    if (label >= 0)
        ++table[static_cast<std::size_t>(hard) * static_cast<std::size_t>(n_labels) +
                static_cast<std::size_t>(label)];
}

void index_sums::merge(const index_sums& o)
{
    n += o.n;
    sum_u2 = sum_u2 + o.sum_u2;
    sum_ulnu = sum_ulnu + o.sum_ulnu;
    sum_u2d2 = sum_u2d2 + o.sum_u2d2;
    for (int i = 0; i < MAX_CLUST; ++i) {
        central[i] = central[i] + o.central[i];
        sizes[i] += o.sizes[i];
    }
    for (std::size_t k = 0; k < table.size(); ++k)
        table[k] += o.table[k];
}

count_indices finish_indices(const partition_model& pm, const index_sums& s, double fhv)
{
    count_indices ci;
    const int nc = pm.n_clust;
    const double n = static_cast<double>(s.n);
    ci.pc = s.sum_u2 / n;
    ci.pe = s.sum_ulnu / n;
    double min_sep = NO_VALUE;
    for (int i = 0; i < nc; ++i)
        for (int j = i + 1; j < nc; ++j) {
            double d2 = 0.0;
            for (int d = 0; d < pm.dim; ++d) {
                const double t = pm.centers[d][i] - pm.centers[d][j];
                d2 = d2 + t * t;
            }
            // NaN means no pair seen yet; d2 < NaN is false, so the first distance needs the isnan
            // test.
            if (std::isnan(min_sep) || d2 < min_sep)
                min_sep = d2;
        }
    // One cluster, or two coinciding centres: no separation to divide by.
    if (!std::isnan(min_sep) && min_sep > 0.0)
        ci.xb = s.sum_u2d2 / (n * min_sep);
    if (pm.agg) {
        ci.fhv = fhv;
        double apd = 0.0, total = 0.0;
        for (int i = 0; i < nc; ++i) {
            double log_det_i = 0.0;
            for (int d = 0; d < pm.dim; ++d)
                log_det_i = log_det_i + std::log(pm.var[d][i]);
            // exp of half the log sum is the square root of the variances' product, without
            // forming a product that could overflow or underflow: 4 and 9 give 6.
            apd = apd + s.central[i] / std::exp(0.5 * log_det_i);
            total = total + s.central[i];
        }
        ci.apd = apd / nc;
        ci.pd = total / fhv;
    }
    ci.smallest = s.n;
    for (int i = 0; i < nc; ++i) {
        ci.sizes[i] = s.sizes[i];
        if (s.sizes[i] < ci.smallest)
            ci.smallest = s.sizes[i];
    }
    if (s.n_labels > 0)
        ci.ari = adjusted_rand(s.table, nc, s.n_labels);
    return ci;
}

static double pairs(std::int64_t k)
{
    const double v = static_cast<double>(k);
    return v * (v - 1.0) / 2.0;
}

double adjusted_rand(const std::vector<std::int64_t>& table, int rows, int cols)
{
    // For the table 2,0 / 0,2: index, a and b are 2, expected is 2 * 2 / 6, about 0.67, top is 2,
    // and the result is 1.
    double index = 0.0, a = 0.0, b = 0.0;
    std::int64_t n = 0;
    for (int r = 0; r < rows; ++r) {
        std::int64_t row = 0;
        for (int c = 0; c < cols; ++c) {
            const std::int64_t k = table[static_cast<std::size_t>(r * cols + c)];
            index = index + pairs(k);
            row += k;
        }
        a = a + pairs(row);
        n += row;
    }
    for (int c = 0; c < cols; ++c) {
        std::int64_t col = 0;
        for (int r = 0; r < rows; ++r)
            col += table[static_cast<std::size_t>(r * cols + c)];
        b = b + pairs(col);
    }
    const double expected = a * b / pairs(n);
    const double top = 0.5 * (a + b);
    // All records in one row and one column make the difference 0. With fewer than two records
    // expected is 0/0; that NaN passes this test, and the division below returns NaN as well.
    if (!(top - expected != 0.0))
        return NO_VALUE;
    return (index - expected) / (top - expected);
}

double index_value(const count_indices& ci, index_id id)
{
    switch (id) {
    case index_id::fhv: return ci.fhv;
    case index_id::pc: return ci.pc;
    case index_id::pe: return ci.pe;
    case index_id::xb: return ci.xb;
    case index_id::apd: return ci.apd;
    case index_id::pd: return ci.pd;
    case index_id::ari: return ci.ari;
    case index_id::fs: return ci.fs;
    case index_id::bic: return ci.bic;
    }
    return NO_VALUE;
}

int best_position(const std::vector<count_indices>& counts, const index_info& info)
{
    int best = -1;
    for (std::size_t k = 0; k < counts.size(); ++k) {
        const double v = index_value(counts[k], info.id);
        if (std::isnan(v))
            continue;
        // While best is -1, v stands in for b, so counts is not indexed with -1.
        const double b = best < 0 ? v : index_value(counts[static_cast<std::size_t>(best)], info.id);
        if (best < 0 || (info.larger_better ? v > b : v < b))
            best = static_cast<int>(k);
    }
    return best;
}
