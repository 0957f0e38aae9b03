// The principal axes of hand-made covariances whose eigenvectors are known,
// and a 3-column file imported onto its components end to end.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "import/principal_components.h"
#include "support/run_tree.h"

namespace {

const double R = std::sqrt(0.5);

struct axes_case {
    const char* what;
    std::vector<double> cov;  // 3 x 3
    int k;                    // --components K, or 0 with `share`
    double share;
    std::vector<double> axes, variance;  // expected, K x 3 and K
};

TEST(PrincipalComponents, AxesSortedSignedAndCounted)
{
    const std::vector<axes_case> cases = {
        // Diagonal: the axes are the columns, largest variance first.
        {"diagonal", {1, 0, 0, 0, 9, 0, 0, 0, 4}, 3, 0.0,
         {0, 1, 0, 0, 0, 1, 1, 0, 0}, {9, 4, 1}},
        // The sum and the difference of a and b: variances 3 and 1; the
        // difference's loadings tie in size, the first is made positive.
        {"correlated pair", {2, 1, 0, 1, 2, 0, 0, 0, 0.5}, 3, 0.0,
         {R, R, 0, R, -R, 0, 0, 0, 1}, {3, 1, 0.5}},
        // A negative covariance: the first axis points to +a, -b.
        {"largest loading made positive", {2, -1, 0, -1, 2, 0, 0, 0, 0.5}, 1, 0.0,
         {R, -R, 0}, {3}},
        // Of 4.5: 3 keeps 66.7%, 3 + 1 keeps 88.9%.
        {"share just below the first", {2, 1, 0, 1, 2, 0, 0, 0, 0.5}, 0, 0.66,
         {R, R, 0}, {3}},
        {"share past the first", {2, 1, 0, 1, 2, 0, 0, 0, 0.5}, 0, 0.75,
         {R, R, 0, R, -R, 0}, {3, 1}},
        {"all of it", {2, 1, 0, 1, 2, 0, 0, 0, 0.5}, 0, 1.0,
         {R, R, 0, R, -R, 0, 0, 0, 1}, {3, 1, 0.5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        import_options o;
        o.components = c.k;
        o.components_share = c.share;
        const column_rotation r = rotation_of(c.cov, {0.5, -1, 2}, o);
        ASSERT_EQ(r.count(), c.variance.size());
        EXPECT_EQ(r.center, (std::vector<double>{0.5, -1, 2}));
        for (std::size_t k = 0; k < r.count(); ++k) {
            EXPECT_NEAR(r.variance[k], c.variance[k], 1e-12);
            EXPECT_EQ(r.names[k], "PC" + std::to_string(k + 1));
            for (std::size_t d = 0; d < 3; ++d)
                EXPECT_NEAR(r.axes[k * 3 + d], c.axes[k * 3 + d], 1e-12) << k << "," << d;
        }
        double kept = 0.0;
        for (double v : c.variance)
            kept += v;
        double total = 0.0;
        for (std::size_t d = 0; d < 3; ++d)
            total += c.cov[d * 4];
        EXPECT_NEAR(r.share, kept / total, 1e-12);
    }
}

// The written values are the projections of the z-scores: a and b differ
// only by sign and scale, so PC1 = (za - zb) / sqrt(2); c is uncorrelated
// with them, so PC2 is its z-score.
TEST(PrincipalComponents, ImportWritesTheProjections)
{
    run_tree t;
    t.put("work/in.csv", "a,b,c\n1,-10,5\n2,-20,3\n3,-30,5\n");
    run_options o;
    o.program = FUZZCLUST_IMPORT_BIN;
    const run_result r =
        t.run({"in.csv", "x", "--standardize", "--components", "2"}, o);
    ASSERT_EQ(r.status, 0) << r.out;
    // z of a: -1 0 1, of b: 1 0 -1, of c: (1 -2 1) / sqrt(3).
    EXPECT_EQ(t.get("dats/x.ind"),
              "-1.414213562 0.5773502692\n0 -1.154700538\n1.414213562 0.5773502692\n");
    EXPECT_EQ(t.get("dats/x.inz"), "3 2 5 2\n");
    EXPECT_NE(r.out.find("Hauptkomponenten: 2 von 3 Spalten, sie behalten 100.0% der Varianz;\n"
                         "geschrieben sind PC1, PC2"),
              std::string::npos)
        << r.out;
}

}  // namespace
