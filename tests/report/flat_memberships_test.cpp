// The report's one line on flat memberships in many dimensions: which
// counts it names, and when it stays silent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/flat_memberships.h"

namespace {

// Builds small reports by hand and checks the text that flat_memberships_hint returns for them. A
// table of cases covers which counts open the line and when it is empty; a second test covers the
// advice when method is already 1. Each count_report carries just a cluster count, top memberships
// and the coincide flag.
count_report count_of(int c, std::vector<double> tops, bool coincide = false)
{
    count_report cr;
    cr.n_clust = c;
    cr.sample_top = std::move(tops);
    cr.flags.coincide = coincide;
    return cr;
}

struct hint_case {
    const char* what;
    int dim, method;
    std::vector<count_report> counts;
    std::string named;  // the counts the line begins with, "" for no line
};

TEST(FlatMemberships, NamesTheCountsAndStaysSilentOtherwise)
{
    // The margin scales with the count: for c=3 it is 1.05 / 3 = 0.35, so 0.34 is flat. A single
    // cluster's 1.0 lies below 1.05, yet must stay silent. A dim equal to MANY_DIMENSIONS is still
    // too few.
    const std::vector<hint_case> cases = {
        // 0.52 < 0.5 * 1.05 = 0.525: flat; 0.53 is not.
        {"flat at c=2, clear at c=3", 61, 0,
         {count_of(2, {0.51, 0.53}), count_of(3, {0.9, 0.8})}, "c=2:"},
        {"just above the margin", 61, 0, {count_of(2, {0.53, 0.53})}, ""},
        {"coinciding centres however clear", 61, 0,
         {count_of(2, {0.9}), count_of(4, {0.99}, true)}, "c=4:"},
        {"two counts named", 20, 0,
         {count_of(2, {0.5, 0.5}), count_of(3, {0.34, 0.34})}, "c=2, 3:"},
        {"few dimensions", MANY_DIMENSIONS, 0, {count_of(2, {0.5})}, ""},
        {"one cluster is never flat", 61, 0, {count_of(1, {1.0})}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        report_data rd;
        rd.dim = c.dim;
        rd.method = c.method;
        rd.counts = c.counts;
        const std::string line = flat_memberships_hint(rd);
        if (c.named.empty()) {
            EXPECT_EQ(line, "");
            continue;
        }
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(line.rfind(c.named + " ", 0), 0u) << line;
        EXPECT_NE(line.find("in " + std::to_string(c.dim) + " Dimensionen"), std::string::npos);
        EXPECT_NE(line.find("fuzzclust-import --components"), std::string::npos);
        EXPECT_NE(line.find("Verfahren 1"), std::string::npos);
    }
}

// Under AGG already, only the components are left to try.
TEST(FlatMemberships, SuggestsTheOtherMethodOnlyWhenItIsOther)
{
    report_data rd;
    rd.dim = 30;
    rd.method = 1;
    rd.counts = {count_of(2, {0.5})};
    const std::string line = flat_memberships_hint(rd);
    // Also proves the line isn't empty, which would let the next check pass vacuously.
    EXPECT_NE(line.find("--components"), std::string::npos);
    EXPECT_EQ(line.find("Verfahren 1"), std::string::npos) << line;
}

}  // namespace
