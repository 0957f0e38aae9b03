/*
 * Computes the fuzzy silhouette and the mixture likelihood of a partition from streamed records.
 * The silhouette pass keeps a table of distance sums, rated records by clusters, which add_block
 * fills; cluster sizes divide them only in the finishing methods, so those give the final result
 * only after the last block. For the likelihood, weight_shares makes the weights, mixture_model
 * forms its constants from them, mixture_sums adds up the records and finish_mixture derives BIC
 * and ICL. The pass and the model refer to their caller's data instead of copying it, so that data
 * must outlive them.
 */
#include "report/validity.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>

#include "base/simd.h"
#include "base/workers.h"

namespace {

constexpr double VAR_FLOOR = 1e-9;  // AGG's smallest variance
constexpr std::size_t RATED_PIECE = 32;  // rated records per piece of work: their values stay in cache
// Pieces start at multiples of RATED_PIECE, and the vector code finds a group as k / LANES, so a
// piece must not begin inside a group.
static_assert(RATED_PIECE % LANES == 0);

// The roots of one group's squared distances added to their sums for cluster c.
[[gnu::always_inline]] inline __attribute__((target("avx2"))) void add_roots(
    __m256d d2, std::size_t k, std::size_t k_end, std::size_t c, std::size_t n_clust, double* dist)
{
    double root[LANES];
    _mm256_storeu_pd(root, _mm256_sqrt_pd(d2));
    // The last group may be padded. With 10 rated records in groups of 4, the group at k = 8 adds
    // only 2 roots; the padding lanes would write past the table.
    const std::size_t n = std::min<std::size_t>(LANES, k_end - k);
    for (std::size_t l = 0; l < n; ++l) {
        double& sum = dist[(k + l) * n_clust + c];
        sum = sum + root[l];
    }
}

// The distance sums of rated records k_begin .. k_end - 1 (k_begin a
// multiple of LANES) with 256-bit vectors, LANES rated records side by
// side: each lane subtracts, squares, adds in dimension order from 0.0 and
// takes the square root exactly as the one-record loop does, so the sums
// get the same bits. `lanes`: the rated values LANES by LANES, [g][d][lane].
// Two groups at a time share the record's values and overlap their chains.
__attribute__((target("avx2"))) void sum_distances_avx(const double* lanes, std::size_t k_begin,
                                                       std::size_t k_end, int count,
                                                       const double* x, const int* hard,
                                                       std::size_t dim, std::size_t n_clust,
                                                       double* dist)
{
    for (int r = 0; r < count; ++r) {
        const double* xr = x + static_cast<std::size_t>(r) * dim;
        const auto c = static_cast<std::size_t>(hard[r]);
        std::size_t k = k_begin;
        // Runs while a second group has at least one record. For k from 0 to 9 in groups of 4,
        // this loop takes 0 to 7 and the one below takes 8 and 9.
        for (; k + LANES < k_end; k += 2 * LANES) {
            const double* g = lanes + (k / LANES) * dim * LANES;
            const double* h = g + dim * LANES;
            __m256d a2 = _mm256_setzero_pd(), b2 = _mm256_setzero_pd();
            for (std::size_t d = 0; d < dim; ++d) {
                const __m256d xd = _mm256_set1_pd(xr[d]);
                const __m256d s = _mm256_sub_pd(_mm256_loadu_pd(g + d * LANES), xd);
                const __m256d t = _mm256_sub_pd(_mm256_loadu_pd(h + d * LANES), xd);
                // Multiply and add stay separate: a fused operation rounds once instead of twice
                // and would give other bits than the scalar loop.
                a2 = _mm256_add_pd(a2, _mm256_mul_pd(s, s));
                b2 = _mm256_add_pd(b2, _mm256_mul_pd(t, t));
            }
            add_roots(a2, k, k_end, c, n_clust, dist);
            add_roots(b2, k + LANES, k_end, c, n_clust, dist);
        }
        for (; k < k_end; k += LANES) {
            const double* g = lanes + (k / LANES) * dim * LANES;
            __m256d a2 = _mm256_setzero_pd();
            for (std::size_t d = 0; d < dim; ++d) {
                const __m256d s = _mm256_sub_pd(_mm256_loadu_pd(g + d * LANES), _mm256_set1_pd(xr[d]));
                a2 = _mm256_add_pd(a2, _mm256_mul_pd(s, s));
            }
            add_roots(a2, k, k_end, c, n_clust, dist);
        }
    }
}

}  // namespace

std::vector<std::int64_t> silhouette_rows(std::int64_t n_data, std::int64_t limit)
{
    // For 12000 records and a limit of 5000 the rows start 0, 2, 4, 7, 9. As drawn never exceeds
    // n_data, no row comes twice. Without records the result is empty and the division is never
    // reached.
    const std::int64_t drawn = std::min(n_data, limit);
    std::vector<std::int64_t> rows(static_cast<std::size_t>(std::max<std::int64_t>(drawn, 0)));
    for (std::int64_t j = 0; j < drawn; ++j)
        rows[static_cast<std::size_t>(j)] = j * n_data / drawn;
    return rows;
}

silhouette_pass::silhouette_pass(const std::vector<std::int64_t>& rows,
                                 const std::vector<double>& rated_x, int dim, int n_clust)
    : rows_(rows), rated_x_(rated_x), dim_(dim), n_clust_(n_clust),
      dist_(rows.size() * static_cast<std::size_t>(n_clust), 0.0), rated_hard_(rows.size(), -1),
      rated_gap_(rows.size(), 0.0)
{
    // An empty lanes_ is what tells sum_distances to take the scalar loop.
    if (!simd::cpu().avx2)
        return;
    const auto d_n = static_cast<std::size_t>(dim);
    // Rounded up; the unused lanes of the last group stay 0.0 and are left out when the roots are
    // added.
    const std::size_t groups = (rows.size() + LANES - 1) / LANES;
    lanes_.assign(groups * d_n * LANES, 0.0);
    // Group first, then dimension, then lane. With 4 lanes and 3 dimensions, record 5 in dimension
    // 2 lands at 12 + 8 + 1 = 21.
    for (std::size_t k = 0; k < rows.size(); ++k)
        for (std::size_t d = 0; d < d_n; ++d)
            lanes_[(k / LANES) * d_n * LANES + d * LANES + k % LANES] = rated_x[k * d_n + d];
}

// Writes only the rows k_begin to k_end - 1 of dist_, so workers with separate ranges need no
// lock.
void silhouette_pass::sum_distances(std::size_t k_begin, std::size_t k_end, int count,
                                    const double* x, const int* hard)
{
    const auto dim = static_cast<std::size_t>(dim_);
    if (!lanes_.empty()) {
        sum_distances_avx(lanes_.data(), k_begin, k_end, count, x, hard, dim,
                          static_cast<std::size_t>(n_clust_), dist_.data());
        return;
    }
    for (int r = 0; r < count; ++r) {
        const double* xr = x + static_cast<std::size_t>(r) * dim;
        const auto c = static_cast<std::size_t>(hard[r]);
        for (std::size_t k = k_begin; k < k_end; ++k) {
            const double* xk = rated_x_.data() + k * dim;
            double d2 = 0.0;
            for (std::size_t d = 0; d < dim; ++d) {
                const double t = xk[d] - xr[d];
                d2 = d2 + t * t;
            }
            // A rated record also meets itself here and adds a distance of 0, which
            // record_silhouette allows for in its divisor.
            double& sum = dist_[k * static_cast<std::size_t>(n_clust_) + c];
            sum = sum + std::sqrt(d2);
        }
    }
}

// Blocks must follow one another without gaps, because next_rated_ only moves forward and a rated
// record's place in the block is its row minus first. Cluster sizes count all records, rated or
// not.
void silhouette_pass::add_block(std::int64_t first, int count, const double* x, const int* hard,
                                const double* u, worker_team* team)
{
    for (int r = 0; r < count; ++r)
        ++sizes_[hard[r]];
    // The rated records of this block: their own cluster and membership gap.
    while (next_rated_ < rows_.size() && rows_[next_rated_] < first + count) {
        const auto r = static_cast<std::size_t>(rows_[next_rated_] - first);
        const double* ur = u + r * static_cast<std::size_t>(n_clust_);
        double u1 = 0.0, u2 = 0.0;
        for (int i = 0; i < n_clust_; ++i) {
            // Memberships 0.2, 0.7, 0.1 end with u1 = 0.7 and u2 = 0.2, a gap of 0.5. Two equal
            // largest values give a gap of 0, because the second one goes into u2.
            if (ur[i] > u1) {
                u2 = u1;
                u1 = ur[i];
            } else if (ur[i] > u2) {
                u2 = ur[i];
            }
        }
        rated_hard_[next_rated_] = hard[r];
        rated_gap_[next_rated_] = u1 - u2;
        ++next_rated_;
    }
    const std::size_t n_rated = rows_.size();
    // 100 rated records make 4 pieces, the last one holding 96 to 99.
    const std::size_t pieces = (n_rated + RATED_PIECE - 1) / RATED_PIECE;
    std::atomic<std::size_t> next{0};
    // Workers draw piece numbers from the shared counter. Which worker gets a piece does not
    // affect the sums, since each row of dist_ belongs to one piece. The lambda refers to locals
    // of this call, so all workers must be done before it returns.
    auto work = [&](int) {
        for (std::size_t p = next.fetch_add(1); p < pieces; p = next.fetch_add(1))
            sum_distances(p * RATED_PIECE, std::min(n_rated, (p + 1) * RATED_PIECE), count, x, hard);
    };
    if (team != nullptr)
        team->run(work);
    else
        work(0);
}

// Needs a record whose block has come: callers skip those with cluster -1, which would index
// before the arrays.
double silhouette_pass::record_silhouette(std::size_t k) const
{
    const int own = rated_hard_[k];
    const double* dist = dist_.data() + k * static_cast<std::size_t>(n_clust_);
    if (sizes_[own] <= 1)
        return 0.0;
    // The sum holds the record's zero distance to itself, so the mean is over the other members
    // only.
    const double a = dist[own] / static_cast<double>(sizes_[own] - 1);
    // Starts as NaN so that the first non-empty other cluster sets it. The callers make sure that
    // there is one by asking for two filled clusters.
    double b = NO_VALUE;
    for (int i = 0; i < n_clust_; ++i) {
        if (i == own || sizes_[i] == 0)
            continue;
        const double mean = dist[i] / static_cast<double>(sizes_[i]);
        if (std::isnan(b) || mean < b)
            b = mean;
    }
    // With a = 1 and b = 4 the result is 3 / 4 = 0.75; swapped, it is -0.75.
    const double larger = std::max(a, b);
    // Every record at one point: no distance to compare.
    return larger > 0.0 ? (b - a) / larger : 0.0;
}

double silhouette_pass::finish() const
{
    int filled = 0;
    for (int i = 0; i < n_clust_; ++i)
        filled += sizes_[i] > 0 ? 1 : 0;
    if (filled < 2)
        return NO_VALUE;
    double weighted = 0.0, weights = 0.0;
    for (std::size_t k = 0; k < rows_.size(); ++k) {
        if (rated_hard_[k] < 0)
            continue;
        weighted = weighted + rated_gap_[k] * record_silhouette(k);
        weights = weights + rated_gap_[k];
    }
    // Zero when every gap is 0 or no rated record was seen; the division would then give NaN from
    // 0 / 0.
    if (!(weights > 0.0))
        return NO_VALUE;
    return weighted / weights;
}

// Clusters with weighted means of 0.8 and 0.2 give 0.5, however many records each holds.
double silhouette_pass::finish_macro() const
{
    int filled = 0;
    for (int i = 0; i < n_clust_; ++i)
        filled += sizes_[i] > 0 ? 1 : 0;
    if (filled < 2)
        return NO_VALUE;
    double weighted[MAX_CLUST] = {}, weights[MAX_CLUST] = {};
    for (std::size_t k = 0; k < rows_.size(); ++k) {
        const int own = rated_hard_[k];
        if (own < 0)
            continue;
        weighted[own] = weighted[own] + rated_gap_[k] * record_silhouette(k);
        weights[own] = weights[own] + rated_gap_[k];
    }
    double sum = 0.0;
    int rated = 0;
    // A cluster whose rated records carry no weight is left out of both the sum and the divisor,
    // instead of counting as 0.
    for (int i = 0; i < n_clust_; ++i)
        if (weights[i] > 0.0) {
            sum = sum + weighted[i] / weights[i];
            ++rated;
        }
    return rated == 0 ? NO_VALUE : sum / rated;
}

// Keeps the pointers to centres and variances from pm, not their values. The variances must be
// positive for their logarithms to be finite.
mixture_model::mixture_model(const partition_model& pm, const double* weights)
    : n_clust(pm.n_clust), dim(pm.dim), centers(pm.centers), var(pm.var)
{
    const double log_2pi = std::log(2.0 * std::numbers::pi);
    for (int i = 0; i < n_clust; ++i) {
        double log_det = 0.0;
        for (int d = 0; d < dim; ++d)
            log_det = log_det + std::log(var[d][i]);
        // A weight of zero, or one that is NaN, fails this test and takes the component out of the
        // mixture.
        log_norm[i] = weights[i] > 0.0
                          ? std::log(weights[i]) - 0.5 * (static_cast<double>(dim) * log_2pi + log_det)
                          : -HUGE_VAL;
    }
}

double mixture_model::log_density(const double* x, double* map_loss) const
{
    double terms[MAX_CLUST];
    double top = -HUGE_VAL;
    for (int i = 0; i < n_clust; ++i) {
        double s = 0.0;
        for (int d = 0; d < dim; ++d) {
            const double t = x[d] - centers[d][i];
            s = s + t * t / var[d][i];
        }
        terms[i] = log_norm[i] - 0.5 * s;
        top = std::max(top, terms[i]);
    }
    // Here no component has a finite term. Going on would subtract infinity from itself and turn
    // the sum into NaN. map_loss is left untouched.
    if (!(top > -HUGE_VAL))
        return top;
    double sum = 0.0;
    for (int i = 0; i < n_clust; ++i)
        sum = sum + std::exp(terms[i] - top);
    // Lies between 0 and ln(n_clust). Two terms of -1000 would both underflow in exp; relative to
    // top they sum to 2, so log_sum is 0.693 and the density -999.307. The largest posterior is
    // then 1/2.
    const double log_sum = std::log(sum);
    // The largest posterior is exp(top) / exp(top + log_sum).
    if (map_loss)
        *map_loss = log_sum;
    return top + log_sum;
}

// Sums of 30 and 10 become 0.75 and 0.25. If all are zero the shares are NaN, which mixture_model
// treats as weight 0.
void weight_shares(const double* n_i, int n_clust, double* weights)
{
    double total = 0.0;
    for (int i = 0; i < n_clust; ++i)
        total = total + n_i[i];
    for (int i = 0; i < n_clust; ++i)
        weights[i] = n_i[i] / total;
}

// Uses only column 0 of the arrays; they have the full width so that partition_model can point at
// them.
one_cluster::one_cluster(const double* mean, const double* variance, int n_dim) : dim(n_dim)
{
    for (int d = 0; d < dim; ++d) {
        centers[d][0] = mean[d];
        // Also replaces a variance that is not a number, as AGG's floor does.
        var[d][0] = variance[d] >= VAR_FLOOR ? variance[d] : VAR_FLOOR;
    }
}

// The result points into this object, which must outlive it and any mixture_model built from it.
partition_model one_cluster::model() const
{
    partition_model pm;
    pm.n_clust = 1;
    pm.dim = dim;
    pm.agg = true;
    pm.centers = centers;
    pm.var = var;
    return pm;
}

void mixture_sums::add(const mixture_model& mm, const double* x)
{
    ++n;
    // Set first because log_density does not write it when it returns early.
    double loss = 0.0;
    log_lik = log_lik + mm.log_density(x, &loss);
    map_loss = map_loss + loss;
}

void mixture_sums::add_rows(const mixture_model& mm, const double* x, int rows)
{
    for (int r = 0; r < rows; ++r)
        add(mm, x + static_cast<std::size_t>(r) * static_cast<std::size_t>(mm.dim));
}

// Floating-point addition depends on its order, so chunks must be merged in the same sequence for
// equal results.
void mixture_sums::merge(const mixture_sums& o)
{
    n += o.n;
    log_lik = log_lik + o.log_lik;
    map_loss = map_loss + o.map_loss;
}

mixture_fit finish_mixture(const mixture_model& mm, const mixture_sums& s)
{
    mixture_fit fit;
    // 3 clusters in 2 dimensions have 2 + 12 = 14 parameters.
    fit.params = (mm.n_clust - 1) + 2 * mm.n_clust * mm.dim;
    // One record with density 0 makes the whole sum -infinity. The indices then stay NO_VALUE,
    // while params is still set.
    if (s.n == 0 || !std::isfinite(s.log_lik))
        return fit;
    fit.log_lik = s.log_lik;
    fit.bic = -2.0 * s.log_lik + static_cast<double>(fit.params) * std::log(static_cast<double>(s.n));
    fit.icl = fit.bic + 2.0 * s.map_loss;
    return fit;
}
