// The membership lines the report and fuzzclust-assign share.
#include <gtest/gtest.h>

#include <string>

#include "files/membership_csv.h"

namespace {

TEST(MembershipCsv, HeadAndLinesForIdsNumbersLabelsAndTheFarFlag)
{
    // Neither value has an exact binary form, so the expected text carries seventeen significant
    // digits, enough to read the same double back; the exact 0.5 of the tie stays short.
    const double u[2] = {0.1, 2.0 / 3.0};
    const double tie[2] = {0.5, 0.5};
    const std::string label = "setosa, \"a\"";
    std::string text = membership_head("record", 2, true);
    put_membership_row(text, std::int64_t{7}, 2, u, 2, false, &label);
    put_membership_row(text, std::int64_t{8}, 1, tie, 2, true, &label);
    EXPECT_EQ(text, "record,cluster,u1,u2,far,label\n"
                    "7,2,0.10000000000000001,0.66666666666666663,0,\"setosa, \"\"a\"\"\"\n"
                    "8,1,0.5,0.5,1,\"setosa, \"\"a\"\"\"\n");
    text = membership_head("id", 2, false);
    // The blanks in this id get it quoted, while r2 goes out bare. Without a label pointer the row
    // ends at the far flag, matching the head above.
    put_membership_row(text, " r 1", 1, u, 2, false);
    put_membership_row(text, "r2", 1, tie, 2, true);
    EXPECT_EQ(text, "id,cluster,u1,u2,far\n"
                    "\" r 1\",1,0.10000000000000001,0.66666666666666663,0\n"
                    "r2,1,0.5,0.5,1\n");
}

}  // namespace
