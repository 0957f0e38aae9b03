/*
 * Runs --help with no data set added, expecting German usage text and status 0.
 */
#include <gtest/gtest.h>

#include "support/run_tree.h"

TEST(Smoke, HelpPrintsUsageAndExitsZero)
{
    run_tree t;
    run_result r = t.run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Aufruf: fuzzclust"), std::string::npos);
}
