// The texts of the page's drawings and the labels of their ticks.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "report/page_text.h"
#include "report/plots.h"
#include "report/ticks.h"

namespace {

TEST(PlotText, CleanedClippedAndEscapedForPlplot)
{
    struct row {
        const char* name;
        std::string in, out;
    };
    const row rows[] = {
        {"plain", "petal_length", "petal_length"},
        {"a '#' is PLplot's escape, doubled", "#u1", "##u1"},
        {"control bytes become blanks", "a\tb\x7f", "a b "},
        {"no UTF-8: one '?' a byte", "a\xff\xc3", "a??"},
        {"a character of two bytes counts once", std::string(80, 'x').replace(0, 2, "\xc3\xa4"),
         "\xc3\xa4" + std::string(78, 'x')},
        {"longer: cut to 77 and \"...\"", std::string(81, 'y'), std::string(77, 'y') + "..."},
    };
    for (const row& r : rows)
        EXPECT_EQ(plot_text(r.in), r.out) << r.name;
    EXPECT_EQ(html_escape("a<b>&\"c\""), "a&lt;b&gt;&amp;&quot;c&quot;");
    EXPECT_EQ(fmt(0.0 / 0.0), "");
}

TEST(Ticks, StepsAndPlainLabels)
{
    EXPECT_DOUBLE_EQ(nice_step(0.0, 1.0), 0.2);
    EXPECT_DOUBLE_EQ(nice_step(0.0, 37.0), 10.0);
    EXPECT_DOUBLE_EQ(nice_step(0.0, 0.012), 0.002);
    EXPECT_DOUBLE_EQ(nice_step(2.0, 2.0), 1.0);  // no range: any step
    struct row {
        double value, step;
        const char* label;
    };
    const row rows[] = {
        // As many places as the step needs; no "-0.0" or 1e-17 at the origin.
        {2.5, 0.5, "2.5"},    {1e-17, 0.2, "0.0"}, {-1e-17, 0.2, "0.0"},
        {3.0, 1.0, "3"},      {0.25, 0.05, "0.25"},
        // Digits that would not fit: "%.3g".
        {2e9, 5e8, "2e+09"},  {3e-7, 1e-7, "3e-07"},
    };
    for (const row& r : rows) {
        char label[40];
        plain_number(r.value, r.step, label, sizeof label);
        EXPECT_STREQ(label, r.label) << r.value << " step " << r.step;
    }
}

TEST(Ticks, LogAxisOnlyForPositiveValuesOverMoreThanTwoPowersOfTen)
{
    struct row {
        const char* name;
        std::vector<double> values;
        bool log;
    };
    const row rows[] = {
        {"a factor 100 stays linear", {0.5, 50.0}, false},
        {"just beyond: log", {0.5, 50.0001}, true},
        {"XB once centres run together", {0.06, 0.3, 2e8}, true},
        {"a 0 has no logarithm", {0.0, 1e6}, false},
        {"nor has a negative value", {-1.0, 1e6}, false},
        {"one value", {3.0}, false},
        {"none", {}, false},
    };
    for (const row& r : rows)
        EXPECT_EQ(wants_log_axis(r.values), r.log) << r.name;
    char label[40];
    decade_label(-3.0000000001, label, sizeof label);
    EXPECT_STREQ(label, "10#u-3#d");  // PLplot's superscript; a whole power
}

TEST(PageColours, ClassesTakeTheColourOfTheClusterHoldingMostOfThem)
{
    struct row {
        const char* name;
        int n_clust;
        std::size_t classes;
        std::vector<std::int64_t> table;  // [cluster * classes + class]
        std::vector<int> colour;
    };
    const row rows[] = {
        {"the clusters numbered against the classes", 3, 3, {0, 0, 40, 45, 5, 0, 5, 45, 10}, {1, 2, 0}},
        // Cluster 1 holds all of classes 2 and 3: the tie goes to the lower
        // class; class 3 takes the first colour no cluster of the count wears.
        {"two classes in one cluster", 2, 3, {0, 50, 50, 50, 0, 0}, {1, 0, 2}},
        // Class 1 is mostly in cluster 1, but class 2's 30 there are the
        // largest overlap: class 1 gets its second cluster.
        {"a cluster taken by a larger overlap", 2, 2, {20, 30, 10, 0}, {1, 0}},
        {"a class in no cluster", 2, 2, {0, 7, 0, 0}, {2, 0}},
        // Ten colours in use: a class left over wears an unmatched cluster's.
        {"every colour worn", 10, 2, std::vector<std::int64_t>(20, 0), {0, 1}},
    };
    for (const row& r : rows)
        EXPECT_EQ(class_colours(r.table, r.n_clust, r.classes), r.colour) << r.name;
}

TEST(PageEllipses, FittedVariancesStandardisedAndCarriedOntoTheAxes)
{
    report_data rd;
    rd.dim = 2;
    rd.mean = {1.0, 0.0};
    rd.sd = {2.0, 1.0};
    count_report cr;
    cr.n_clust = 2;
    cr.centers = {3.0, 1.0, 1.0, 0.0};
    // Standardised: cluster 1 variances 4 and 1, cluster 2 none at all.
    cr.var = {16.0, 1.0, 0.0, 0.0};
    axes ax;
    ax.a1 = Eigen::Vector2d(1.0, 0.0);
    ax.a2 = Eigen::Vector2d(0.0, 1.0);
    auto rings = variance_ellipses(rd, ax, cr);
    ASSERT_EQ(rings.size(), 2u);
    EXPECT_TRUE(rings[1].empty());
    // Centre (1, 1) on the axes, half-axes of ELLIPSE_SIGMAS deviations: 2 and 1 of them.
    const auto& r = rings[0];
    ASSERT_GE(r.size(), 8u);
    EXPECT_EQ(r[0], r[r.size() - 2]);
    EXPECT_EQ(r[1], r[r.size() - 1]);
    double top = 0.0, right = 0.0;
    for (std::size_t p = 0; p < r.size(); p += 2) {
        const double u = (r[p] - 1.0) / (2.0 * ELLIPSE_SIGMAS), w = (r[p + 1] - 1.0) / ELLIPSE_SIGMAS;
        EXPECT_NEAR(u * u + w * w, 1.0, 1e-12);
        right = std::max(right, r[p]);
        top = std::max(top, r[p + 1]);
    }
    EXPECT_NEAR(right, 1.0 + 2.0 * ELLIPSE_SIGMAS, 1e-12);
    EXPECT_NEAR(top, 1.0 + ELLIPSE_SIGMAS, 1e-2);
    // Axes at 45 degrees on equal variances 1 and 4 standardised: the
    // ellipse's spread on the first axis is the mean, (1 + 4) / 2.
    rd.sd = {1.0, 1.0};
    cr.var = {1.0, 4.0, 0.0, 0.0};
    ax.a1 = Eigen::Vector2d(std::sqrt(0.5), std::sqrt(0.5));
    ax.a2 = Eigen::Vector2d(std::sqrt(0.5), -std::sqrt(0.5));
    rings = variance_ellipses(rd, ax, cr);
    double c1 = 0.0, c2 = 0.0;
    project(rd, ax, cr.centers.data(), c1, c2);
    right = -1e300;
    for (std::size_t p = 0; p < rings[0].size(); p += 2)
        right = std::max(right, rings[0][p]);
    EXPECT_NEAR(right, c1 + ELLIPSE_SIGMAS * std::sqrt(2.5), 1e-12);
}

}  // namespace
