// The membership lines the report and fuzzclust-assign share.
#include <gtest/gtest.h>

#include <string>

#include "files/membership_csv.h"

namespace {

TEST(MembershipCsv, HeadAndLinesForIdsNumbersAndLabels)
{
    const double u[2] = {0.1, 2.0 / 3.0};
    const std::string label = "setosa, \"a\"";
    std::string text = membership_head("record", 2, true);
    put_membership_row(text, std::int64_t{7}, 2, u, 2, &label);
    EXPECT_EQ(text, "record,cluster,u1,u2,label\n"
                    "7,2,0.10000000000000001,0.66666666666666663,\"setosa, \"\"a\"\"\"\n");
    text = membership_head("id", 2, false);
    put_membership_row(text, " r 1", 1, u, 2);
    put_membership_row(text, "r2", 1, u, 2);
    EXPECT_EQ(text, "id,cluster,u1,u2\n"
                    "\" r 1\",1,0.10000000000000001,0.66666666666666663\n"
                    "r2,1,0.10000000000000001,0.66666666666666663\n");
}

}  // namespace
