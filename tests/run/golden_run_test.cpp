// Whole runs on the iris sample with stored models, compared byte for byte
// with hand-checked golden files: the console transcript, the result files
// in dats/ and the last weights in work/. "data.zx" is checked against a
// conversion done here, value by value with strtod.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "support/golden.h"
#include "support/run_tree.h"

namespace {

struct golden_case {
    const char* name;
    std::vector<std::string> args;  // empty: interactive
    std::string input;              // standard input
    const char* header;             // first line of iris.inz
};

// Starting centres: records from all three species, so every count starts
// from well separated models. Count c takes the first c of them.
constexpr int SEED_RECORDS[] = {0, 50, 100, 25, 75, 125, 10, 60, 110, 35};

// The header line, then for each count c_min..c_max its c model rows,
// copied verbatim from iris.ind.
std::string parameter_file(const char* header)
{
    int n = 0, c_min = 0, c_max = 0, dim = 0;
    EXPECT_EQ(std::sscanf(header, "%d %d %d %d", &n, &c_min, &c_max, &dim), 4);
    const std::vector<std::string> lines = sample_lines("iris.ind");
    std::string inz = std::string(header) + "\n";
    for (int c = c_min; c <= c_max; ++c)
        for (int i = 0; i < c; ++i)
            inz += lines.at(SEED_RECORDS[i]) + "\n";
    return inz;
}

std::string converted_iris()
{
    std::vector<double> values;
    std::istringstream in(read_file(std::string(FUZZCLUST_EXAMPLES) + "/iris.ind"));
    for (std::string tok; in >> tok;)
        values.push_back(std::strtod(tok.c_str(), nullptr));
    EXPECT_EQ(values.size(), 600u);
    return double_bytes(values);
}

void PrintTo(const golden_case& c, std::ostream* os) { *os << c.name; }

std::string case_name(const ::testing::TestParamInfo<golden_case>& info)
{
    return info.param.name;
}

class Golden : public ::testing::TestWithParam<golden_case> {};

TEST_P(Golden, WholeRunMatches)
{
    const golden_case& c = GetParam();
    run_tree t;
    t.add_sample("iris");
    t.put("dats/iris.inz", parameter_file(c.header));
    const auto before = t.dats_files();

    run_options opt;
    opt.input = c.input;
    const run_result r = t.run(c.args, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, "");

    auto dats = t.dats_files();
    for (const auto& [name, bytes] : before) {
        EXPECT_EQ(dats[name], bytes) << name << " changed";
        dats.erase(name);
    }
    auto work = t.work_files();
    EXPECT_EQ(work["data.zx"], converted_iris());
    work.erase("data.zx");

    reset_golden(c.name);
    expect_golden(c.name, "stdout.txt", r.out);
    for (const auto& [name, bytes] : dats)
        expect_golden(c.name, "dats/" + name, bytes);
    for (const auto& [name, bytes] : work)
        expect_golden(c.name, "work/" + name, bytes);
    if (!updating_golden()) {
        auto names = [](const std::map<std::string, std::string>& m) {
            std::vector<std::string> v;
            for (const auto& e : m)
                v.push_back(e.first);
            return v;
        };
        EXPECT_EQ(names(dats), names(golden_files(c.name, "dats"))) << "result files";
        EXPECT_EQ(names(work), names(golden_files(c.name, "work"))) << "scratch files";
    }
}

// Standard input ends after the answers, so every pause returns at once.
const golden_case CASES[] = {
    {"cmd_fcm_2_4", {"iris", "0", "1"}, "", "150 2 4 4"},
    {"cmd_agg_3_3", {"iris", "1", "1"}, "", "150 3 3 4"},
    {"cmd_both_2_3", {"iris", "2", "-1"}, "", "150 2 3 4"},
    // an empty range: the models line names no count, nothing is clustered
    {"cmd_empty_range", {"iris", "0", "1"}, "", "150 3 2 4"},
    // the two answers on two lines, the keys of the pauses behind them
    {"int_fcm_2_3", {}, "iris\n0\n1\n\n\n\n", "150 2 3 4"},
    {"int_both_2_2", {}, "iris 2\n1\n", "150 2 2 4"},
    // a method and a start mode that are no numbers are asked again
    {"int_reask", {}, "iris x\niris 1 rest\nq\n1\n", "150 3 2 4"},
};

INSTANTIATE_TEST_SUITE_P(Iris, Golden, ::testing::ValuesIn(CASES), case_name);

}  // namespace
