/*
 * Fits one Gaussian with full covariance per cluster to given memberships and scores the mixture.
 * A first sweep over the records fills full_moments, whose partial sums can be merged; the
 * full_mixture constructor turns them into means, Cholesky factors and log normalisers; a second
 * sweep adds up log densities in full_sums, from which finish_full derives BIC and ICL. The
 * constructor must get the same centres as full_moments::add, because the moments are deviations
 * from them. log_density has meaning only when usable() is true.
 */
#include "report/full_mixture.h"

#include <Eigen/Cholesky>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// Entries of a lower triangle with its diagonal: 6 for dim = 3.
std::size_t tri(int dim) { return static_cast<std::size_t>(dim) * static_cast<std::size_t>(dim + 1) / 2; }

// A pivot of the Cholesky factor below this share of the covariance's
// average variance makes the covariance singular for our purpose.
constexpr double SINGULAR_SHARE = 1e-10;

}  // namespace

full_moments::full_moments(int n_clust_, int dim_)
    : n_clust(n_clust_), dim(dim_), w(static_cast<std::size_t>(n_clust_)),
      m(static_cast<std::size_t>(n_clust_) * static_cast<std::size_t>(dim_)),
      q(static_cast<std::size_t>(n_clust_) * tri(dim_))
{
}

void full_moments::add(const double* x, const double* u, const double* centers)
{
    ++n;
    const int nd = dim;  // fixed while the sums below are written
    // The buffer is fixed, so dim must not exceed MAX_DIM.
    double t[MAX_DIM];
    for (int i = 0; i < n_clust; ++i) {
        const double ui = u[i];
        w[static_cast<std::size_t>(i)] += ui;
        const double* v = centers + static_cast<std::size_t>(i) * nd;
        double* mi = m.data() + static_cast<std::size_t>(i) * nd;
        for (int d = 0; d < nd; ++d) {
            t[d] = x[d] - v[d];
            mi[d] += ui * t[d];
        }
        // The triangle is walked row by row, (0,0), (1,0), (1,1), (2,0) and so on; the
        // full_mixture constructor reads it back in the same order.
        double* qi = q.data() + static_cast<std::size_t>(i) * tri(nd);
        for (int a = 0; a < nd; ++a) {
            const double ua = ui * t[a];
            for (int b = 0; b <= a; ++b)
                *qi++ += ua * t[b];
        }
    }
}

// Both sides must have the same n_clust and dim, since the loops run over this object's sizes. A
// fresh object holds zeros and can serve as the start.
void full_moments::merge(const full_moments& o)
{
    n += o.n;
    for (std::size_t k = 0; k < w.size(); ++k)
        w[k] += o.w[k];
    for (std::size_t k = 0; k < m.size(); ++k)
        m[k] += o.m[k];
    for (std::size_t k = 0; k < q.size(); ++k)
        q[k] += o.q[k];
}

full_mixture::full_mixture(const full_moments& mo, const double* centers)
    : n_clust_(mo.n_clust), dim_(mo.dim),
      mean_(static_cast<std::size_t>(mo.n_clust) * static_cast<std::size_t>(mo.dim)),
      chol_(static_cast<std::size_t>(mo.n_clust) * static_cast<std::size_t>(mo.dim) *
            static_cast<std::size_t>(mo.dim)),
      log_norm_(static_cast<std::size_t>(mo.n_clust))
{
    // Each early return leaves usable_ false. This one also keeps the weight's logarithm below
    // from dividing by zero.
    if (mo.n == 0)
        return;
    const double log_2pi = std::log(2.0 * std::numbers::pi);
    const int dim = dim_;
    for (int i = 0; i < n_clust_; ++i) {
        const double wi = mo.w[static_cast<std::size_t>(i)];
        // Written as a negated comparison so that a NaN weight is refused as well. With dim = 3 a
        // weight of exactly 3 is refused.
        if (!(wi > static_cast<double>(dim)))
            return;
        const double* mi = mo.m.data() + static_cast<std::size_t>(i) * dim;
        const double* qi = mo.q.data() + static_cast<std::size_t>(i) * tri(dim);
        double* mean = mean_.data() + static_cast<std::size_t>(i) * dim;
        // The moments are relative to the centre, so their average is the shift from the centre to
        // the weighted mean.
        for (int d = 0; d < dim; ++d)
            mean[d] = centers[static_cast<std::size_t>(i) * dim + d] + mi[d] / wi;
        Eigen::MatrixXd cov(dim, dim);
        double trace = 0.0;
        for (int a = 0, k = 0; a < dim; ++a)
            for (int b = 0; b <= a; ++b, ++k) {
                // Subtracting the shift's product moves the second moment from the centre to the
                // mean: deviations 1 and 3 with weight 1 each give 10 / 2 - 2 * 2 = 1.
                const double c = qi[k] / wi - (mi[a] / wi) * (mi[b] / wi);
                cov(a, b) = c;
                cov(b, a) = c;
                if (a == b)
                    trace += c;
            }
        Eigen::LLT<Eigen::MatrixXd> llt(cov);
        if (llt.info() != Eigen::Success || !(trace > 0.0))
            return;
        const Eigen::MatrixXd l = llt.matrixL();
        double log_det = 0.0;
        for (int d = 0; d < dim; ++d) {
            const double p = l(d, d);
            // Comparing with the average variance makes the test independent of a common scale of
            // the data: for an average of 4 the squared pivot must exceed 4e-10.
            if (!(p * p > SINGULAR_SHARE * trace / dim))
                return;
            // The determinant is the product of the squared diagonal entries of L, so its
            // logarithm is twice the sum of theirs.
            log_det += 2.0 * std::log(p);
        }
        double* li = chol_.data() + static_cast<std::size_t>(i) * dim * dim;
        for (int a = 0; a < dim; ++a)
            for (int b = 0; b < dim; ++b)
                li[a * dim + b] = b <= a ? l(a, b) : 0.0;
        log_norm_[static_cast<std::size_t>(i)] =
            std::log(wi / static_cast<double>(mo.n)) - 0.5 * (dim * log_2pi + log_det);
    }
    // Reached only when every cluster passed all the checks above.
    usable_ = true;
}

double full_mixture::log_density(const double* x, double* map_loss) const
{
    double terms[MAX_CLUST];
    double z[MAX_DIM];
    double top = -HUGE_VAL;
    const int dim = dim_;
    for (int i = 0; i < n_clust_; ++i) {
        const double* mean = mean_.data() + static_cast<std::size_t>(i) * dim;
        const double* l = chol_.data() + static_cast<std::size_t>(i) * dim * dim;
        // z = L^-1 (x - mean), so the quadratic form is |z|^2.
        double s = 0.0;
        // Forward substitution: row a needs z[0] to z[a - 1], so the rows must be solved in
        // ascending order.
        for (int a = 0; a < dim; ++a) {
            double r = x[a] - mean[a];
            for (int b = 0; b < a; ++b)
                r -= l[a * dim + b] * z[b];
            z[a] = r / l[a * dim + a];
            s += z[a] * z[a];
        }
        terms[i] = log_norm_[static_cast<std::size_t>(i)] - 0.5 * s;
        top = std::max(top, terms[i]);
    }
    // Taking out the largest term keeps the exponentials from all underflowing to zero. For terms
    // -1000 and -1001 the sum is 1 + 0.368 = 1.368, its logarithm 0.313 and the density's
    // logarithm -999.687; the larger posterior is 1 / 1.368, so the same 0.313 is the loss.
    double sum = 0.0;
    for (int i = 0; i < n_clust_; ++i)
        sum += std::exp(terms[i] - top);
    // The largest term adds exp(0) = 1, and adding what is not negative
    // never lowers a sum: the max changes nothing but says so.
    const double log_sum = std::log(std::max(sum, 1.0));
    *map_loss = log_sum;
    return top + log_sum;
}

void full_sums::add(const full_mixture& fm, const double* x)
{
    ++n;
    double loss = 0.0;
    log_lik += fm.log_density(x, &loss);
    map_loss += loss;
}

void full_sums::merge(const full_sums& o)
{
    n += o.n;
    log_lik += o.log_lik;
    map_loss += o.map_loss;
}

mixture_fit finish_full(const full_mixture& fm, const full_sums& s)
{
    mixture_fit fit;
    // An unusable mixture, no records or a likelihood that is not finite gives back the default
    // mixture_fit.
    if (!fm.usable() || s.n == 0 || !std::isfinite(s.log_lik))
        return fit;
    const int c = fm.n_clust(), d = fm.dim();
    // For c = 3 and d = 2 this is 2 + 6 + 9 = 17. The last division is exact because d * (d + 1)
    // is even.
    fit.params = (c - 1) + c * d + c * d * (d + 1) / 2;
    fit.log_lik = s.log_lik;
    fit.bic = -2.0 * s.log_lik + static_cast<double>(fit.params) * std::log(static_cast<double>(s.n));
    // The loss is never negative, so ICL is at least BIC; the more the clusters overlap, the
    // larger the gap.
    fit.icl = fit.bic + 2.0 * s.map_loss;
    return fit;
}
