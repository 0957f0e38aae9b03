// The fuzzy silhouette and the mixture likelihood with BIC and ICL: against
// scikit-learn on a small set, and the streamed, sampled silhouette against
// a plain transcription, bit for bit at any split into blocks and workers.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include "base/workers.h"
#include "report/partitions.h"
#include "report/full_mixture.h"
#include "report/validity.h"

namespace {

// 21 records around three centres; memberships 1/d^2 to the centres (as
// FCM's), hard cluster the largest membership. The expected numbers were
// printed by tests/report/validity_expected.py (numpy, scikit-learn's
// silhouette_samples and GaussianMixture with these parameters set).
constexpr int N = 21;
constexpr double X[N][2] = {
    {0.00, 0.24}, {-0.22, -0.71}, {-0.36, -0.79}, {0.05, 1.07}, {-0.39, -0.50}, {0.39, 0.29},
    {0.08, -0.74}, {-0.02, 0.56}, {-1.08, -0.37}, {2.10, -0.29}, {2.16, 0.76}, {2.73, 1.27},
    {4.16, 0.81}, {1.48, 0.46}, {3.95, 1.11}, {2.47, 0.52}, {0.41, 4.51}, {1.64, 4.52},
    {0.98, 5.53}, {0.65, 4.93}, {1.07, 5.04}};
constexpr double SKLEARN_FS = 0.6722808752225298;
constexpr double SKLEARN_FS_MACRO = 0.6867959448029182;
constexpr double SKLEARN_LOG_LIK = -64.91358046387492;
constexpr double SKLEARN_BIC = 172.45047505587777;
constexpr double SKLEARN_ICL = 174.1371252112906;

struct small_set {
    double centers[MAX_DIM][MAX_CLUST] = {};
    double var[MAX_DIM][MAX_CLUST] = {};
    double weights[3] = {0.45, 0.33, 0.22};
    std::vector<double> x, u;
    std::vector<int> hard;
    small_set()
    {
        const double v[3][2] = {{0.0, 0.0}, {4.0, 1.0}, {1.0, 5.0}};
        const double s[3][2] = {{0.5, 0.7}, {1.2, 0.4}, {0.3, 0.9}};
        for (int i = 0; i < 3; ++i)
            for (int d = 0; d < 2; ++d) {
                centers[d][i] = v[i][d];
                var[d][i] = s[i][d];
            }
        for (const auto& r : X) {
            x.insert(x.end(), r, r + 2);
            double inv[3], total = 0.0;
            for (int i = 0; i < 3; ++i) {
                inv[i] = 1.0 / test_data::dist2(r, v[i], 2);
                total += inv[i];
            }
            int best = 0;
            for (int i = 0; i < 3; ++i) {
                u.push_back(inv[i] / total);
                best = inv[i] > inv[best] ? i : best;
            }
            hard.push_back(best);
        }
    }
    partition_model model() const
    {
        partition_model pm;
        pm.n_clust = 3;
        pm.dim = 2;
        pm.agg = true;
        pm.centers = centers;
        pm.var = var;
        return pm;
    }
};

TEST(ReportValidity, AgreesWithScikitLearn)
{
    const small_set s;
    const auto rows = silhouette_rows(N);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(N));  // exact: every record rated
    silhouette_pass sil(rows, s.x, 2, 3);
    // Blocks of 8, 8 and 5 records.
    for (int first = 0; first < N; first += 8) {
        const int count = std::min(8, N - first);
        sil.add_block(first, count, &s.x[static_cast<std::size_t>(first * 2)],
                      &s.hard[static_cast<std::size_t>(first)], &s.u[static_cast<std::size_t>(first * 3)]);
    }
    EXPECT_NEAR(sil.finish(), SKLEARN_FS, 1e-9 * SKLEARN_FS);
    EXPECT_NEAR(sil.finish_macro(), SKLEARN_FS_MACRO, 1e-9 * SKLEARN_FS_MACRO);

    const mixture_model mm(s.model(), s.weights);
    mixture_sums first, second;
    first.add_rows(mm, s.x.data(), 10);
    second.add_rows(mm, s.x.data() + 20, N - 10);
    first.merge(second);
    const mixture_fit fit = finish_mixture(mm, first);
    EXPECT_EQ(fit.params, 2 + 3 * 2 + 3 * 2);
    EXPECT_NEAR(fit.log_lik, SKLEARN_LOG_LIK, 1e-9 * std::fabs(SKLEARN_LOG_LIK));
    EXPECT_NEAR(fit.bic, SKLEARN_BIC, 1e-9 * SKLEARN_BIC);
    EXPECT_NEAR(fit.icl, SKLEARN_ICL, 1e-9 * SKLEARN_ICL);

    // Far from every centre each density underflows; the log-sum-exp keeps
    // the largest term: that of cluster 2 (variance 1.2 x 0.4).
    const double far[2] = {60.0, 1.0};
    const double expected = std::log(0.33) - 0.5 * std::log(2.0 * std::numbers::pi * 1.2 * 2.0 * std::numbers::pi * 0.4) -
                            0.5 * (56.0 * 56.0 / 1.2);
    double loss = -1.0;
    EXPECT_NEAR(mm.log_density(far, &loss), expected, 1e-12 * std::fabs(expected));
    // Cluster 2 claims the far record whole.
    EXPECT_EQ(loss, 0.0);
}

TEST(ReportValidity, UndefinedSilhouette)
{
    const small_set s;
    const auto rows = silhouette_rows(N);
    struct one_case {
        const char* name;
        std::vector<int> hard;
        std::vector<double> u;
    } cases[] = {
        {"one cluster holds every record", std::vector<int>(N, 1), s.u},
        {"no record has one membership above the others", s.hard, std::vector<double>(N * 3, 1.0 / 3.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        silhouette_pass sil(rows, s.x, 2, 3);
        sil.add_block(0, N, s.x.data(), c.hard.data(), c.u.data());
        EXPECT_TRUE(std::isnan(sil.finish()));
    }
}

// The silhouette as defined, record by record, over a sample of `limit`
// records against all records: the distance sums in record order.
double plain_silhouette(const test_data::data_set& ds, const std::vector<int>& hard,
                        const std::vector<double>& u, int c, std::int64_t limit)
{
    const std::int64_t n = ds.n();
    std::vector<std::int64_t> size(static_cast<std::size_t>(c), 0);
    for (int h : hard)
        ++size[static_cast<std::size_t>(h)];
    double num = 0.0, den = 0.0;
    for (std::int64_t k = 0; k < limit; ++k) {
        const std::int64_t j = k * n / limit;
        std::vector<double> sum(static_cast<std::size_t>(c), 0.0);
        for (std::int64_t r = 0; r < n; ++r)
            sum[static_cast<std::size_t>(hard[static_cast<std::size_t>(r)])] +=
                std::sqrt(test_data::dist2(ds.row(j), ds.row(r), ds.dim));
        const int own = hard[static_cast<std::size_t>(j)];
        double b = HUGE_VAL;
        for (int i = 0; i < c; ++i)
            if (i != own && size[static_cast<std::size_t>(i)] > 0)
                b = std::min(b, sum[static_cast<std::size_t>(i)] / static_cast<double>(size[static_cast<std::size_t>(i)]));
        const double a = sum[static_cast<std::size_t>(own)] / static_cast<double>(size[static_cast<std::size_t>(own)] - 1);
        const double s = (b - a) / std::max(a, b);
        std::vector<double> uj(u.begin() + j * c, u.begin() + (j + 1) * c);
        std::sort(uj.begin(), uj.end());
        const double gap = uj[static_cast<std::size_t>(c - 1)] - uj[static_cast<std::size_t>(c - 2)];
        num += gap * s;
        den += gap;
    }
    return num / den;
}

TEST(ReportValidity, SampledSilhouetteStreamsAlike)
{
    // 700 records in 3 blobs, rated over `limit` of them: records k * 700 /
    // limit; 61 leaves rated records past the last whole vector of them.
    const auto ds = test_data::blobs(11, 3, {300, 250, 150}, {1.0, 0.6, 1.5}, 4.0);
    const int c = 3;
    // Hard clusters and memberships: the blobs, with a membership gap that
    // differs from record to record.
    std::vector<int> hard;
    std::vector<double> u;
    for (std::int64_t j = 0; j < ds.n(); ++j) {
        const int h = j < 300 ? 0 : j < 550 ? 1 : 2;
        const double top = 0.4 + 0.5 * static_cast<double>(j % 17) / 16.0;
        hard.push_back(h);
        for (int i = 0; i < c; ++i)
            u.push_back(i == h ? top : (1.0 - top) / 2.0);
    }
    for (const std::int64_t limit : {64, 61}) {
        const auto rows = silhouette_rows(ds.n(), limit);
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(limit));
        EXPECT_EQ(rows[1], 700 / limit);
        std::vector<double> rated_x;
        for (auto j : rows)
            rated_x.insert(rated_x.end(), ds.row(j), ds.row(j) + ds.dim);
        const double expected = plain_silhouette(ds, hard, u, c, limit);
        for (int workers : {1, 3, 7})
            for (int block : {700, 97}) {
                SCOPED_TRACE(testing::Message() << limit << " rated, " << workers
                                                << " workers, blocks of " << block);
                worker_team team(workers);
                silhouette_pass sil(rows, rated_x, ds.dim, c);
                for (int first = 0; first < ds.n(); first += block) {
                    const int count = std::min<int>(block, static_cast<int>(ds.n()) - first);
                    sil.add_block(first, count, ds.row(first), &hard[static_cast<std::size_t>(first)],
                                  &u[static_cast<std::size_t>(first * c)], &team);
                }
                EXPECT_EQ(sil.finish(), expected);
            }
    }
}

}  // namespace

// Full-covariance Gaussians fitted to memberships: one tilted cluster is
// one component, so its ICL beats two along it; a cluster with no more
// weight than dimensions, or on a line, gives no ICL.
TEST(ReportValidity, FullCovarianceFit)
{
    // Records along the diagonal y = x, with a small spread across it.
    std::vector<double> x;
    for (int k = 0; k < 200; ++k) {
        const double t = -3.0 + 6.0 * k / 199.0;
        const double across = (k % 2 == 0 ? 0.05 : -0.05) * (1 + k % 7);
        x.push_back(t + across);
        x.push_back(t - across);
    }
    const auto icl_of = [&](int c, const std::vector<double>& centers) {
        full_moments mo(c, 2);
        for (std::size_t j = 0; j < x.size() / 2; ++j) {
            double u[2] = {1.0, 0.0};
            if (c == 2 && x[2 * j] > 0.0)
                std::swap(u[0], u[1]);
            mo.add(x.data() + 2 * j, u, centers.data());
        }
        const full_mixture fm(mo, centers.data());
        full_sums s;
        if (fm.usable())
            for (std::size_t j = 0; j < x.size() / 2; ++j)
                s.add(fm, x.data() + 2 * j);
        return finish_full(fm, s).icl;
    };
    const double one = icl_of(1, {0.0, 0.0});
    const double two = icl_of(2, {-1.5, -1.5, 1.5, 1.5});
    ASSERT_TRUE(std::isfinite(one));
    ASSERT_TRUE(std::isfinite(two));
    EXPECT_LT(one, two);

    // Every record on the line: the covariance is singular.
    full_moments line(1, 2);
    const double u1[1] = {1.0}, v0[2] = {0.0, 0.0};
    for (int k = 0; k < 10; ++k) {
        const double p[2] = {k * 1.0, k * 2.0};
        line.add(p, u1, v0);
    }
    EXPECT_FALSE(full_mixture(line, v0).usable());
    // Two records in two dimensions: no more weight than dimensions.
    full_moments few(1, 2);
    const double a[2] = {0.0, 1.0}, b[2] = {1.0, 0.0};
    few.add(a, u1, v0);
    few.add(b, u1, v0);
    EXPECT_FALSE(full_mixture(few, v0).usable());
    EXPECT_FALSE(std::isfinite(finish_full(full_mixture(few, v0), full_sums{}).icl));
}
