// What both programs put on the wire: the failure lines of a rank, and the
// set-up with its table of models.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "spread/wire.h"

namespace {

struct failure_case {
    int rank, c;
    const char* what;
    const char* count_line;
    const char* rank_line;
};

TEST(WireTest, FailureLinesNameRankAndCountOnce)
{
    const failure_case cases[] = {
        {2, 5, "Fehler: Platte voll", "Fehler: Rang 2 (Clusterzahl 5): Platte voll",
         "Fehler: Rang 2: Platte voll"},
        // No prefix to strip: the text stays whole.
        {1, 3, "std::bad_alloc", "Fehler: Rang 1 (Clusterzahl 3): std::bad_alloc",
         "Fehler: Rang 1: std::bad_alloc"},
        {1, 3, "Fehl", "Fehler: Rang 1 (Clusterzahl 3): Fehl", "Fehler: Rang 1: Fehl"},
        // Rank 0's lines are those of one process.
        {0, 4, "Fehler: Platte voll", "Fehler: Platte voll", "Fehler: Rang 0: Platte voll"},
    };
    for (const auto& fc : cases) {
        SCOPED_TRACE(fc.what);
        EXPECT_EQ(count_failure(fc.rank, fc.c, fc.what), fc.count_line);
        EXPECT_EQ(rank_failure(fc.rank, fc.what), fc.rank_line);
    }
}

TEST(WireTest, SetupGivesAnotherRankTheRunAndItsModels)
{
    auto rs = std::make_unique<run_state>();
    std::snprintf(rs->dataset, sizeof rs->dataset, "%s", "iris");
    rs->read_models = true;
    rs->n_data = 150;
    rs->dim = 3;
    rs->c_min = 2;
    rs->c_max = 4;
    // 2 + 3 + 4 models of 3 values, each one of its own.
    for (int q = 0; q < 9; ++q)
        for (int d = 0; d < 3; ++d)
            rs->models[d][q] = q * 10 + d + 0.25;
    packer p;
    put_setup(p, setup_of(*rs, 1));
    p.put(std::string("rest"));

    unpacker u(p.bytes());
    const run_setup st = get_setup(u);
    EXPECT_EQ(st.method, 1);
    EXPECT_FALSE(st.search);
    EXPECT_EQ(u.get<std::uint64_t>(), 4u) << "what follows the set-up is next";
    auto other = std::make_unique<run_state>();
    apply_setup(st, *other);
    EXPECT_STREQ(other->dataset, "iris");
    EXPECT_TRUE(other->read_models);
    EXPECT_EQ(other->n_data, 150);
    EXPECT_EQ(other->dim, 3);
    EXPECT_EQ(other->c_min, 2);
    EXPECT_EQ(other->c_max, 4);
    for (int q = 0; q < 9; ++q)
        for (int d = 0; d < 3; ++d)
            EXPECT_EQ(other->models[d][q], rs->models[d][q]) << "model " << q << ", value " << d;

    // A searched run sends no models.
    rs->read_models = false;
    EXPECT_TRUE(setup_of(*rs, 0).models.empty());
}

}  // namespace
