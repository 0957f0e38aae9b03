#include "cluster/kernels.h"

#include <cmath>
#include <limits>

void fcm_kernel(const double* x, const table* centers, int dim, int n_clust, double* u)
{
    // Squared distances of all clusters side by side; each one still sums
    // its dimensions in order 0 .. dim-1.
    double s[MAX_CLUST] = {};
    for (int d = 0; d < dim; ++d) {
        const double xd = x[d];
        const double* c = centers[d];
        for (int i = 0; i < n_clust; ++i) {
            const double t = xd - c[i];
            s[i] = s[i] + t * t;
        }
    }
    for (int i = 0; i < n_clust; ++i) {
        const double si = s[i] > 0.0 ? s[i] : KERNEL_FLOOR;
        u[i] = 1.0 / si;
    }
}

void agg_kernel(const double* x, const table* centers, const table* var, const double* log_det,
                const double* prior, double exp_factor, int dim, int n_clust, double* u)
{
    double s[MAX_CLUST] = {};
    for (int d = 0; d < dim; ++d) {
        const double xd = x[d];
        const double* c = centers[d];
        const double* v = var[d];
        for (int i = 0; i < n_clust; ++i) {
            const double t = xd - c[i];
            s[i] = s[i] + (t * t) / v[i];
        }
    }
    for (int i = 0; i < n_clust; ++i)
        u[i] = agg_value(s[i], log_det[i], prior[i], exp_factor);
}

double agg_value(double s, double log_det, double prior, double exp_factor)
{
    return prior == 0.0 ? 0.0 : std::exp(-exp_factor * (s + log_det)) * prior;
}

// membership^WEIGHT_EXPONENT. pow(+-0, y) is +0 and pow(1, y) is 1 exactly for
// every y > 0, so those two need no call; AGG gives most records the
// membership 0 in every distant cluster.
double membership_weight(double membership)
{
    if (membership == 0.0)
        return 0.0;
    if (membership == 1.0)
        return 1.0;
    return std::pow(membership, WEIGHT_EXPONENT);
}

static void raise_weights(double* u, int n_clust)
{
    for (int i = 0; i < n_clust; ++i)
        u[i] = membership_weight(u[i]);
}

// The kernel sum overflowed. Infinite values share the membership equally;
// otherwise the values are scaled by an exact power of two and normalised.
static void normalize_overflow(double* u, int n_clust)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    int infinite = 0;
    for (int i = 0; i < n_clust; ++i)
        if (u[i] == inf)
            ++infinite;
    if (infinite > 0) {
        for (int i = 0; i < n_clust; ++i)
            u[i] = u[i] == inf ? 1.0 / infinite : 0.0;
    } else {
        double t = 0.0;
        for (int i = 0; i < n_clust; ++i) {
            u[i] = std::ldexp(u[i], OVERFLOW_SCALE);
            t = t + u[i];
        }
        for (int i = 0; i < n_clust; ++i)
            u[i] = u[i] / t;
    }
}

void normalize_shares(double* u, int n_clust)
{
    double t = 0.0;
    for (int i = 0; i < n_clust; ++i)
        t = t + u[i];
    if (t == std::numeric_limits<double>::infinity()) {
        normalize_overflow(u, n_clust);
        return;
    }
    for (int i = 0; i < n_clust; ++i)
        u[i] = t > KERNEL_FLOOR ? u[i] / t : 1.0 / n_clust;
}

void normalize(double* u, int n_clust)
{
    normalize_shares(u, n_clust);
    raise_weights(u, n_clust);
}

namespace {

// A run of accumulators k_begin .. k_end-1 of a [row][i] layout with n_clust
// per row, cut into pieces that each lie in one row.
struct accumulator_runs {
    struct piece {
        int row, i_begin, i_end;
    };
    piece pieces[MAX_DIM + 2];
    int count = 0;

    accumulator_runs(int n_clust, int k_begin, int k_end)
    {
        for (int k = k_begin; k < k_end;) {
            const int row = k / n_clust;
            const int i_end = k_end - row * n_clust < n_clust ? k_end - row * n_clust : n_clust;
            pieces[count++] = {row, k % n_clust, i_end};
            k = row * n_clust + i_end;
        }
    }
};

}  // namespace

// Both sums run in a private copy of the worker's accumulators, written back
// once per block: workers updating neighbouring sums in one cache line would
// otherwise stall each other on every record. Each sum still takes the
// records one after the other, so the copy changes no rounding.
void add_weighted(const double* x, const double* u, int rows, int dim, int n_clust, double* n_i,
                  table* sum_ux, int k_begin, int k_end)
{
    const accumulator_runs runs(n_clust, k_begin, k_end);
    double acc[MAX_DIM + 1][MAX_CLUST];
    for (int p = 0; p < runs.count; ++p) {
        const auto& pc = runs.pieces[p];
        for (int i = pc.i_begin; i < pc.i_end; ++i)
            acc[pc.row][i] = pc.row == 0 ? n_i[i] : sum_ux[pc.row - 1][i];
    }
    for (int r = 0; r < rows; ++r) {
        const double* xr = x + static_cast<long>(r) * dim;
        const double* ur = u + static_cast<long>(r) * n_clust;
        for (int p = 0; p < runs.count; ++p) {
            const auto& pc = runs.pieces[p];
            double* a = acc[pc.row];
            if (pc.row == 0) {
                for (int i = pc.i_begin; i < pc.i_end; ++i)
                    a[i] = a[i] + ur[i];
            } else {
                const double xd = xr[pc.row - 1];
                for (int i = pc.i_begin; i < pc.i_end; ++i)
                    a[i] = a[i] + ur[i] * xd;
            }
        }
    }
    for (int p = 0; p < runs.count; ++p) {
        const auto& pc = runs.pieces[p];
        for (int i = pc.i_begin; i < pc.i_end; ++i)
            (pc.row == 0 ? n_i[i] : sum_ux[pc.row - 1][i]) = acc[pc.row][i];
    }
}
