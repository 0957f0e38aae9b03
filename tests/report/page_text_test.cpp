// The texts of the page's drawings and the labels of their ticks.
#include <gtest/gtest.h>

#include <string>

#include "report/page_text.h"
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

}  // namespace
