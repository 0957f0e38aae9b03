// The names of a cluster count's files, built and read back in one place.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/run_state.h"
#include "files/count_files.h"

namespace {

TEST(CountFiles, EveryNameReadsBackAsItsCountAndEnding)
{
    for (std::string_view ending : {count_ending::MEM, count_ending::ZEN, count_ending::MEMBERSHIPS,
                                    count_ending::MODEL, count_ending::CLASSES})
        for (int c = 1; c <= MAX_CLUST; ++c) {
            const std::string file = count_file_name("iris", c, ending);
            const auto part = split_count_file(file, "iris");
            ASSERT_TRUE(part) << file;
            EXPECT_EQ(part->n_clust, c) << file;
            EXPECT_EQ(part->rest, ending) << file;
        }
    EXPECT_EQ(mem_name("iris", 3), "irisc3.mem");
    EXPECT_EQ(csv_name("iris", 10), "irisc10.csv");
    EXPECT_EQ(model_file_name("a b", 2), "a bc2-model.csv");
    EXPECT_EQ(classes_name("iris", 4), "irisc4-classes.csv");
    EXPECT_EQ(count_file_pattern("iris", count_ending::MEMBERSHIPS), "irisc<c>.csv");
}

TEST(CountFiles, NamesWithoutACountAreNoCountFiles)
{
    struct row {
        const char* file;
        const char* name;
    };
    // Another data set's, no digits, three digits, the data set's own files.
    const row rows[] = {{"irisc3.csv", "wine"}, {"irisc.csv", "iris"}, {"irisc100.csv", "iris"},
                        {"iris.inz", "iris"},   {"iris3.mem", "iris"}, {"iri", "iris"},
                        {"c", ""}};
    for (const row& r : rows)
        EXPECT_FALSE(split_count_file(r.file, r.name)) << r.file << " of " << r.name;
    // A name that ends in "c" is no count of a shorter one.
    const auto part = split_count_file("discc2.mem", "disc");
    ASSERT_TRUE(part);
    EXPECT_EQ(part->n_clust, 2);
    EXPECT_FALSE(split_count_file("discc2.mem", "dis"));
}

}  // namespace
