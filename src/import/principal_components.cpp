/*
 * Finds the principal axes of the used columns after scaling. One pass over the kept records
 * gathers sums and cross products about a shift, which become means and a covariance matrix;
 * Eigen's eigenvectors of that matrix, largest variance first, become the rotation. The component
 * limit is checked on its own before the passes and again when the axes are built.
 */
#include "import/principal_components.h"

#include <Eigen/Eigenvalues>

#include <cmath>
#include <string>
#include <string_view>

#include "base/console.h"
#include "import/csv_values.h"

void check_component_count(const import_options& o, std::size_t dim)
{
    if (o.components > 0 && static_cast<std::size_t>(o.components) > dim)
        fail("%s: es gibt nur %zu %s, also hoechstens %zu Hauptkomponenten",
             o.components_option.c_str(), dim, dim == 1 ? "Spalte" : "Spalten", dim);
}

// Reads the full matrix, so both triangles of `cov` must be filled.
column_rotation rotation_of(const std::vector<double>& cov, const std::vector<double>& center,
                            const import_options& o)
{
    const std::size_t dim = center.size();
    const auto n = static_cast<Eigen::Index>(dim);
    check_component_count(o, dim);
    Eigen::MatrixXd m(n, n);
    for (Eigen::Index a = 0; a < n; ++a)
        for (Eigen::Index b = 0; b < n; ++b)
            m(a, b) = cov[static_cast<std::size_t>(a) * dim + static_cast<std::size_t>(b)];
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(m);
    if (solver.info() != Eigen::Success)
        fail("%s: die Hauptachsen lassen sich nicht berechnen (Werte zu gross?)",
             o.components_option.c_str());
    // Eigen sorts ascending; rounding can leave the smallest slightly
    // below zero, which is no variance.
    std::vector<double> variance(dim);
    double total = 0.0;
    for (std::size_t k = 0; k < dim; ++k) {
        variance[k] = std::max(0.0, solver.eigenvalues()(n - 1 - static_cast<Eigen::Index>(k)));
        total += variance[k];
    }
    std::size_t count = static_cast<std::size_t>(o.components);
    // Takes axes until the share is reached: variances 5, 3, 1, 1 with a share of 0.75 need 7.5,
    // so two are kept, holding 8. The count == 0 test keeps one axis even when the total variance
    // is zero.
    if (o.components_share > 0.0) {
        double kept = 0.0;
        count = 0;
        while (count < dim && (count == 0 || kept < o.components_share * total))
            kept += variance[count++];
    }
    column_rotation r;
    r.dim = dim;
    r.center = center;
    double kept = 0.0;
    for (std::size_t k = 0; k < count; ++k) {
        // Counts back from the last column, since the largest eigenvalue comes last.
        const auto col = solver.eigenvectors().col(n - 1 - static_cast<Eigen::Index>(k));
        Eigen::Index top = 0;
        for (Eigen::Index d = 1; d < n; ++d)
            if (std::fabs(col(d)) > std::fabs(col(top)))
                top = d;
        // An eigenvector's sign is arbitrary. (-0.8, 0.6) is turned into (0.8, -0.6); on equal
        // sizes the first loading decides.
        const double sign = col(top) < 0.0 ? -1.0 : 1.0;
        // Axes are stored one after another, `dim` loadings each.
        for (Eigen::Index d = 0; d < n; ++d)
            r.axes.push_back(sign * col(d));
        r.variance.push_back(variance[k]);
        r.names.push_back("PC" + std::to_string(k + 1));
        kept += variance[k];
    }
    // Without any variance nothing is lost, so the share is 1.
    r.share = total > 0.0 ? kept / total : 1.0;
    return r;
}

column_rotation principal_components(const plan& p, const kept_records& taken, long long kept,
                                     const std::vector<column_scale>& scales,
                                     const kept_pass& pass, csv_input& in)
{
    const import_options& o = p.options;
    // The covariance divides by n - 1, which is zero for one record.
    if (kept < 2)
        fail("%s: %s braucht mindestens 2 Datensaetze, es bleibt nur einer",
             p.source.c_str(), o.components_option.c_str());
    const std::size_t dim = scales.size();
    const bool scaled = o.scale != scaling::none;
    // Sums about a shift near the means (the mean of the source values,
    // scaled), so that the cross products keep their digits in one pass.
    std::vector<double> shift(dim), sum(dim, 0.0), prod(dim * dim, 0.0), x(dim);
    for (std::size_t d = 0; d < dim; ++d) {
        // The mean goes through the same scaling as the cells, so shift and values are on one
        // scale.
        cell_value mean;
        mean.kind = cell_kind::number;
        mean.value = taken.stats[d].sum / static_cast<double>(kept);
        shift[d] = scaled_value(mean, scaled, scales[d].center, scales[d].scale);
    }
    pass.run(in, [&](const std::vector<cell_value>& cells, std::string_view, std::string_view) {
        for (std::size_t d = 0; d < dim; ++d) {
            x[d] = scaled_value(cells[d], scaled, scales[d].center, scales[d].scale) - shift[d];
            sum[d] += x[d];
        }
        // Only b >= a is summed, as the matrix is symmetric; the other half is mirrored below.
        for (std::size_t a = 0; a < dim; ++a)
            for (std::size_t b = a; b < dim; ++b)
                prod[a * dim + b] += x[a] * x[b];
    });
    const auto n = static_cast<double>(kept);
    std::vector<double> center(dim), cov(dim * dim);
    for (std::size_t d = 0; d < dim; ++d)
        center[d] = shift[d] + sum[d] / n;
    for (std::size_t a = 0; a < dim; ++a)
        for (std::size_t b = a; b < dim; ++b) {
            // Removes what the shift leaves of the mean. Shifted values -1, 0, 4 have sum 3 and
            // squares 17: (17 - 9 / 3) / 2 = 7.
            const double c = (prod[a * dim + b] - sum[a] * sum[b] / n) / (n - 1.0);
            // Stops overflowed sums here, before they reach the eigenvalue solver.
            if (!std::isfinite(c))
                fail("%s: die Kovarianzen sind keine endlichen Zahlen (Werte zu gross; --scale z "
                     "hilft)",
                     o.components_option.c_str());
            cov[a * dim + b] = c;
            cov[b * dim + a] = c;
        }
    return rotation_of(cov, center, o);
}
