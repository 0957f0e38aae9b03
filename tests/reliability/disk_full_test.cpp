// Disk full: the program runs under a file-size limit (writes beyond it
// fail, SIGXFSZ ignored) chosen so that one write after another fails in
// turn: the conversion, the weight file (from an FCM pass and from the
// seeding), the search's score file, a result file, and the set of centre
// rows the search stores (appended, or in a replaced parameter file).
// Every time the run must stop with a "Fehler: " line naming the file and
// status 1, and the data directory may only have gained whole rows.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "reliability/damage_checks.h"
#include "support/run_tree.h"

namespace {

using reliability::appended_rows;
using reliability::only_rows_and_results;

constexpr int IRIS_ROW_BYTES = 69;  // 4 values of "%3.10e " (17 characters) and a line feed
constexpr int PADDING = 6000;       // blank lines that make iris.inz longer than data.zx (4800)

struct disk_case {
    const char* name;
    std::function<void(const run_tree&)> setup;
    std::string dataset;
    int dim;
    std::vector<std::string> args;
    long long limit;           // RLIMIT_FSIZE in bytes
    std::string names_file;    // what the closing "Fehler: " line must name
    std::string tag_line;      // a line printed before the stop, or empty
    int rows_appended;         // complete rows the parameter file gains; -1 not checked
};

void iris_stored(const run_tree& t)
{
    t.add_sample("iris");
    t.put("dats/iris.inz", reliability::iris_with_models());
}

// In search mode the stored models are not read, so blank lines behind
// them make the parameter file the largest file of the run; the search
// appends its set behind them.
void iris_padded(const run_tree& t)
{
    t.add_sample("iris");
    t.put("dats/iris.inz", reliability::iris_with_models() + std::string(PADDING, '\n'));
}

// No stored models and a header line of PADDING blanks, which stays: the
// search writes a new parameter file of the header line and its set.
void iris_long_header(const run_tree& t)
{
    t.add_sample("iris");
    t.put("dats/iris.inz", "150 2 4 4" + std::string(PADDING, ' ') + "\n");
}

// 200 records of one value and 3 clusters: "data.zx" has 1600 bytes,
// "data.zw" 4800.
void tall(const run_tree& t)
{
    std::string ind;
    for (int l = 0; l < 200; ++l)
        ind += std::to_string(l % 10) + ".25\n";
    t.put("dats/tall.ind", ind);
    t.put("dats/tall.inz", "200 3 3 1\n1.0\n4.0\n8.0\n");
}

// One record of 150 values, one cluster: "data.zx" 1200 bytes, "data.zw"
// 8, the ".mem" file 4, the ".zen" file 1659.
void wide(const run_tree& t)
{
    std::string row;
    for (int d = 0; d < 150; ++d)
        row += std::to_string(d) + ".5 ";
    t.put("dats/wide.ind", row + "\n");
    t.put("dats/wide.inz", "1 1 1 150\n" + row + "\n");
}

long long padded_size()
{
    return static_cast<long long>(reliability::iris_with_models().size()) + PADDING;
}

std::vector<disk_case> cases()
{
    return {
        {"conversion", iris_stored, "iris", 4, {"iris", "0", "1"}, 1000, "data.zx",
         "main() dat.zw-w-error", 0},
        {"weights_of_fcm_pass", tall, "tall", 1, {"tall", "0", "1"}, 3000, "data.zw", "", 0},
        {"weights_seeded", tall, "tall", 1, {"tall", "1", "1"}, 3000, "data.zw", "", 0},
        // The search's score file has 12 bytes a record, more than a row
        // of one value.
        {"search_scores", tall, "tall", 1, {"tall", "0", "0"}, 2000, "sum5.zw", "", 0},
        {"result_file", wide, "wide", 150, {"wide", "0", "1"}, 1400, "../dats/widec1.zen", "",
         0},
        // The set of 9 rows goes whole or not at all: the append finds the
        // parameter file at the limit already, or the limit cuts it in row
        // 1, 2 or 6.
        {"append_none", iris_padded, "iris", 4, {"iris", "0", "0"}, padded_size(),
         "../dats/iris.inz", "", 0},
        {"append_cut_in_row_1", iris_padded, "iris", 4, {"iris", "0", "0"}, padded_size() + 30,
         "../dats/iris.inz", "", 0},
        {"append_cut_in_row_2", iris_padded, "iris", 4, {"iris", "0", "0"},
         padded_size() + IRIS_ROW_BYTES + 30, "../dats/iris.inz", "", 0},
        {"append_cut_in_row_6", iris_padded, "iris", 4, {"iris", "0", "0"},
         padded_size() + 5 * IRIS_ROW_BYTES + 68, "../dats/iris.inz", "", 0},
        // The new parameter file is cut in its first row: the old one stays.
        {"replacement_cut", iris_long_header, "iris", 4, {"iris", "0", "0"},
         10 + PADDING + 30, "../dats/iris.inz", "", 0},
    };
}

TEST(DiskFull, EveryWriteThatFailsStopsTheRunAndLeavesWholeRows)
{
    for (const disk_case& c : cases()) {
        SCOPED_TRACE(c.name);
        run_tree t;
        c.setup(t);
        const auto before = t.dats_files();
        run_options opt;
        opt.file_size_limit = c.limit;
        const run_result r = t.run(c.args, opt);

        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
        const std::string stop = last_line(r.out);
        EXPECT_EQ(stop.rfind("Fehler: ", 0), 0u) << r.out;
        EXPECT_NE(stop.find(c.names_file), std::string::npos) << stop;
        if (!c.tag_line.empty()) {
            EXPECT_NE(r.out.find("\n" + c.tag_line + " "), std::string::npos) << r.out;
        }

        const auto after = t.dats_files();
        EXPECT_TRUE(only_rows_and_results(before, after, c.dataset, c.dim));
        std::vector<std::string> rows;
        const std::string inz = c.dataset + ".inz";
        EXPECT_TRUE(appended_rows(before.at(inz), after.at(inz), c.dim, &rows));
        if (c.rows_appended >= 0) {
            EXPECT_EQ(static_cast<int>(rows.size()), c.rows_appended);
        }
        // A failed count leaves neither of its two result files.
        if (c.dataset == "wide") {
            EXPECT_EQ(after.count("widec1.mem"), 0u);
            EXPECT_EQ(after.count("widec1.zen"), 0u);
        }
    }
}

}  // namespace
