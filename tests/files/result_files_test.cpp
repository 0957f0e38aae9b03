// The assignment rule and the two result files of a cluster count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/work_dir.h"
#include "files/dataset_files.h"
#include "files/result_files.h"
#include "base/console.h"
#include "support/files.h"

namespace {

TEST(BestCluster, StrictlyGreaterFromZeroWins)
{
    struct row {
        const char* name;
        double w[3];
        int best;
    };
    // The best weight starts at zero and only a strictly larger one replaces it: the 0.4 at index
    // 1 holds against the 0.4 at index 2, and a row without a positive weight stays at cluster 0.
    // Comparisons with NaN are false, so it cannot win or block a later weight: {NaN, 0.0, 0.3}
    // gives 2.
    const row rows[] = {{"plain", {0.1, 0.7, 0.2}, 1},
                        {"tie goes to the lower cluster", {0.2, 0.4, 0.4}, 1},
                        {"all zero", {0.0, 0.0, 0.0}, 0},
                        {"all not a number", {NAN, NAN, NAN}, 0},
                        {"not a number beside a weight", {NAN, 0.0, 0.3}, 2}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(best_cluster(r.w, 3), r.best);
    }
}

std::unique_ptr<run_state> probe(int n_data, int n_clust, int dim)
{
    auto rs = std::make_unique<run_state>();
    std::strcpy(rs->dataset, "probe");
    rs->n_data = n_data;
    rs->n_clust = n_clust;
    rs->dim = dim;
    return rs;
}

TEST(WriteResults, TenClustersNameAndFormat)
{
    work_dir wd;
    auto rs = probe(2, 10, 2);
    for (int i = 0; i < 10; ++i) {
        // Indexed by dimension first, then by cluster, while the .zen file has one line per
        // cluster: the second one reads 1.250e+00 -1.235e+03.
        rs->centers[0][i] = i * 1.25;
        rs->centers[1][i] = -1234.5678;
    }
    // Rows of ten weights lie back to back, so cluster k of record i, both from 0, is at 10 * i +
    // k. Index 13 is i = 1, k = 3, which the .mem file, counting from 1, shows as "2 4".
    std::vector<double> w(20, 0.05);
    w[9] = 0.5;       // record 1: cluster 10
    w[10 + 3] = 0.9;  // record 2: cluster 4
    // The weights reach write_results through this file and not through the state, so it has to be
    // written first.
    write_doubles(WEIGHT_FILE, w);
    write_results(*rs);
    const auto dats = wd.root() / "dats";
    EXPECT_EQ(read_file(dats / "probec10.mem"), "1 10\n2 4\n");
    EXPECT_EQ(read_file(dats / "probec10.zen"),
              "2 10 2\n"
              " 0.000e+00 -1.235e+03 \n 1.250e+00 -1.235e+03 \n 2.500e+00 -1.235e+03 \n"
              " 3.750e+00 -1.235e+03 \n 5.000e+00 -1.235e+03 \n 6.250e+00 -1.235e+03 \n"
              " 7.500e+00 -1.235e+03 \n 8.750e+00 -1.235e+03 \n 1.000e+01 -1.235e+03 \n"
              " 1.125e+01 -1.235e+03 \n");
    // The two files alone: no temporary name ("probec10.zen.tmp.<random>") left beside them.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dats))
        names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; the comparison needs one.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"probec10.mem", "probec10.zen"}));
}

TEST(WriteResults, ShortWeightFileStopsWithoutLeavingAResultFile)
{
    work_dir wd;
    auto rs = probe(3, 2, 1);
    write_doubles(WEIGHT_FILE, {0.5, 0.5, 0.5});  // half of what 3 rows of 2 need
    try {
        write_results(*rs);
        FAIL() << "no stop";
    } catch (const run_error& e) {
        EXPECT_NE(std::string(e.what()).find("data.zw"), std::string::npos);
    }
    EXPECT_TRUE(std::filesystem::is_empty(wd.root() / "dats"));
}

}  // namespace
