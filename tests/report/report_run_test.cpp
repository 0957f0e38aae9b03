// fuzzclust-report as a user runs it, beside fuzzclust in a fresh tree: the
// replay gives the program's own hard assignments and weights, a search
// leaves the parameter file alone, and bad input stops with nothing written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/files.h"
#include "support/run_tree.h"

namespace {

// The memberships file of one count: per record its cluster and memberships.
struct memberships {
    std::vector<int> cluster;
    std::vector<std::vector<double>> u;
};

memberships read_csv(const std::string& text)
{
    memberships m;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string cell;
        std::getline(f, cell, ',');
        std::getline(f, cell, ',');
        m.cluster.push_back(std::stoi(cell));
        m.u.emplace_back();
        while (std::getline(f, cell, ','))
            m.u.back().push_back(std::strtod(cell.c_str(), nullptr));
    }
    return m;
}

std::vector<int> read_mem(const std::string& text)
{
    std::vector<int> c;
    std::istringstream in(text);
    int k, cl;
    while (in >> k >> cl)
        c.push_back(cl);
    return c;
}

class ReportReplay : public testing::TestWithParam<int> {};

// For every method: the hard clusters of every count are those of the
// program's .mem files, and the memberships of the last count raised to 1.5
// are the bytes of its data.zw.
TEST_P(ReportReplay, HardClustersAndWeightsAreTheProgramsOwn)
{
    const int method = GetParam();
    run_tree t;
    t.add_sample("iris");
    ASSERT_EQ(t.run({"iris", std::to_string(method), "0"}).status, 0);
    const run_result r = run_report(t, {"iris", std::to_string(method)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (int c = 2; c <= 4; ++c) {
        const std::string stem = "iris" + std::string("c") + std::to_string(c);
        const memberships m = read_csv(t.get("dats/iris-report/" + stem + ".csv"));
        EXPECT_EQ(m.cluster, read_mem(t.get("dats/" + stem + ".mem"))) << "c=" << c;
        for (const auto& row : m.u) {
            double sum = 0.0;
            for (double v : row)
                sum += v;
            ASSERT_NEAR(sum, 1.0, 1e-12);
        }
        if (c == 4) {
            const std::vector<double> zw = read_doubles(t.work / "data.zw");
            ASSERT_EQ(zw.size(), m.u.size() * 4);
            for (std::size_t k = 0; k < m.u.size(); ++k)
                for (int i = 0; i < 4; ++i) {
                    const double w = std::pow(m.u[k][static_cast<std::size_t>(i)], 1.5);
                    ASSERT_EQ(std::memcmp(&w, &zw[k * 4 + static_cast<std::size_t>(i)], sizeof w), 0)
                        << "record " << k + 1 << " cluster " << i + 1;
                }
        }
    }
    EXPECT_EQ(r.out.find("abweichend"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Seite: "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Methods, ReportReplay, testing::Values(0, 1, 2));

// A fresh search in a private copy of the parameter file: the user's file
// keeps its bytes, and the result is the program's own search run; .mem
// files of another method are reported as differing.
TEST(ReportSearch, PrivateSearchMatchesTheProgramsSearch)
{
    run_tree t;
    t.add_sample("iris");
    const std::string inz = t.get("dats/iris.inz");
    const run_result r = run_report(t, {"iris", "1", "--start", "search", "--out", "../first"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(t.get("dats/iris.inz"), inz);
    EXPECT_NE(r.out.find("keine .mem-Datei"), std::string::npos) << r.out;
    ASSERT_EQ(t.run({"iris", "0", "0"}).status, 0);
    const run_result again = run_report(t, {"iris", "1", "--out", "../second"});
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_NE(again.out.find("abweichend ab Datensatz"), std::string::npos) << again.out;
    for (int c = 2; c <= 4; ++c) {
        const std::string csv = "irisc" + std::to_string(c) + ".csv";
        EXPECT_EQ(t.get("first/" + csv), t.get("second/" + csv)) << csv;
    }
}

// The first field of a CSV line, its quotes undone.
std::string first_field(const std::string& line)
{
    if (line.empty() || line[0] != '"')
        return line.substr(0, line.find(','));
    std::string f;
    for (std::size_t k = 1; k < line.size(); ++k) {
        if (line[k] == '"' && k + 1 < line.size() && line[k + 1] == '"')
            f.push_back(line[++k]);
        else if (line[k] == '"')
            break;
        else
            f.push_back(line[k]);
    }
    return f;
}

// NAME.ids, one id a line as the import writes it: the memberships begin
// with the record's id, so they join back to the user's table; an ids file
// of another length is not used (the records are numbered, and a warning
// says why).
TEST(ReportIds, MembershipsBeginWithTheRecordsId)
{
    struct {
        const char* what;
        int lines;
        const char* head;
    } cases[] = {
        {"one id per record", 150, "id"},
        {"one id short", 149, "record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        run_tree t;
        t.add_sample("iris");
        std::string ids;
        // Ids as a user's table has them: texts, a delimiter, a quote, blanks.
        for (int k = 0; k < c.lines; ++k)
            ids += k == 1 ? "Smith, J.\n" : k == 2 ? "say \"x\"\n" : k == 3 ? " pad \n"
                                                                   : "row-" + std::to_string(k + 1) + "\n";
        t.put("dats/iris.ids", ids);
        ASSERT_EQ(t.run({"iris", "0", "0"}).status, 0);
        const run_result r = run_report(t, {"iris", "0"});
        ASSERT_EQ(r.status, 0) << r.out;
        std::istringstream csv(t.get("dats/iris-report/irisc3.csv"));
        std::string line;
        std::getline(csv, line);
        EXPECT_EQ(first_field(line), c.head);
        std::vector<std::string> firsts;
        while (std::getline(csv, line))
            firsts.push_back(first_field(line));
        ASSERT_EQ(firsts.size(), 150u);
        if (std::string(c.head) == "id") {
            EXPECT_EQ(firsts[0], "row-1");
            EXPECT_EQ(firsts[1], "Smith, J.");
            EXPECT_EQ(firsts[2], "say \"x\"");
            EXPECT_EQ(firsts[3], " pad ");
            EXPECT_EQ(firsts[149], "row-150");
        } else {
            EXPECT_EQ(firsts[0], "1");
            EXPECT_EQ(firsts[149], "150");
            EXPECT_NE(r.out.find("Warnung: Kennungsdatei ../dats/iris.ids hat 149 Zeilen, 150 erwartet"),
                      std::string::npos)
                << r.out;
        }
    }
}

// Bad input: a "Fehler: " line naming what is wrong, status 1, and no file
// in the output folder (nor a temporary one).
TEST(ReportBadInput, StopsBeforeWritingAnything)
{
    struct {
        const char* what;
        std::string inz, ind;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"no stored centres", "150 2 4 4\n", "", {"iris", "2"}, "--start search"},
        {"missing data set", "", "", {"nosuch", "0"}, "Parameterdatei ../dats/nosuch.inz"},
        {"bad record", "3 2 2 2\n1 1\n5 5\n", "1 1\n2 x\n5 5\n", {"bad", "0"},
         "Datensatz 2, Dimension 2: 'x'"},
        {"short data file", "3 2 2 2\n1 1\n5 5\n", "1 1\n2 2\n", {"bad", "0"},
         "endet vor Datensatz 3"},
        {"output folder in a file", "", "", {"iris", "0", "--start", "search", "--out", "../dats/iris.inz/r"},
         "Ausgabeordner"},
        {"bad method", "", "", {"iris", "3"}, "Clusterverfahren 3"},
    };
    for (const auto& c : cases) {
        run_tree t;
        if (c.inz.empty())
            t.add_sample("iris");
        else if (c.ind.empty())
            t.put_dataset("iris", c.inz, read_file(std::string(FUZZCLUST_EXAMPLES) + "/iris.ind"));
        else
            t.put_dataset("bad", c.inz, c.ind);
        const auto before = t.dats_files();
        const run_result r = run_report(t, c.args);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out.rfind("Fehler: ", 0), 0u) << c.what << ": " << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.what << ": " << r.out;
        // Nothing new anywhere below dats/: no file, and no report folder.
        EXPECT_EQ(t.dats_files(), before) << c.what;
        EXPECT_FALSE(std::filesystem::exists(t.dats / "bad-report")) << c.what;
        EXPECT_FALSE(std::filesystem::exists(t.dats / "iris-report")) << c.what;
    }
}

// The report's help as the other companions give theirs: German, ASCII,
// "Aufruf: " with the words, a description, the options in one column and
// -h, --help last; the methods named as everywhere else; status 0 and
// nothing on standard error.
TEST(CompanionHelp, ReportsHelpInTheLanguageAndLayoutOfTheOthers)
{
    struct {
        const char* binary;
        const char* call;
    } programs[] = {
        {FUZZCLUST_REPORT_BIN, "Aufruf: fuzzclust-report [Optionen] NAME METHOD"},
        {FUZZCLUST_IMPORT_BIN, "Aufruf: fuzzclust-import [Optionen] DATEI NAME"},
        {FUZZCLUST_ASSIGN_BIN, "Aufruf: fuzzclust-assign [Optionen] NAME METHOD C DATEI"},
    };
    run_tree t;
    for (const auto& p : programs) {
        for (const char* flag : {"--help", "-h"}) {
            SCOPED_TRACE(std::string(p.call) + " " + flag);
            run_options o;
            o.program = p.binary;
            const run_result r = t.run({flag}, o);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            std::vector<std::string> lines;
            std::istringstream in(r.out);
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
            ASSERT_GE(lines.size(), 4u) << r.out;
            EXPECT_EQ(lines.front(), p.call);
            EXPECT_EQ(lines.back(), "  -h, --help            diese Hilfe");
            const auto options = std::find(lines.begin(), lines.end(), "Optionen:");
            ASSERT_NE(options, lines.end()) << r.out;
            for (auto l = lines.begin() + 1; l != lines.end(); ++l) {
                EXPECT_EQ(l->rfind("  ", 0), l == options ? std::string::npos : 0u) << *l;
                if (l > options) {
                    ASSERT_GT(l->size(), 24u) << *l;
                    EXPECT_NE((*l)[24], ' ') << "no text from column 25 on: " << *l;
                }
            }
            for (unsigned char ch : r.out)
                EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << int(ch);
            if (std::string(p.binary) != FUZZCLUST_IMPORT_BIN) {
                EXPECT_NE(r.out.find("METHOD (0 FCM, 1 AGG, 2 FCM & AGG)"), std::string::npos)
                    << r.out;
            }
        }
    }
}

// SIGTERM while the replay runs: the private scratch tree, the temporary
// output files and the output folder made for the report all go; the run
// ends by the signal.
TEST(ReportInterrupted, LeavesNothingBehind)
{
    run_tree t;
    std::string inz = "200000 2 3 4\n", ind;
    for (int c = 2; c <= 3; ++c)
        for (int i = 0; i < c; ++i)
            inz += std::to_string(i * 3) + " 0 1 2\n";
    for (int k = 0; k < 200000; ++k)
        ind += std::to_string(k % 7) + " " + std::to_string(k % 5) + " 1 " +
               std::to_string((k * 13) % 11) + "\n";
    t.put_dataset("big", inz, ind);
    const auto before = t.dats_files();
    std::filesystem::create_directory(t.root / "tmp");
    launch_options lo;
    lo.program = FUZZCLUST_REPORT_BIN;
    lo.dir = t.work;
    lo.args = {"big", "2"};
    lo.env = {"TMPDIR=" + (t.root / "tmp").string()};
    lo.out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    lo.err = lo.out;
    const pid_t pid = start_program(lo);
    ::close(lo.out);
    ASSERT_GT(pid, 0);
    // Wait until the engine's scratch files are there, then interrupt.
    bool started = false;
    for (int k = 0; k < 2000 && !started; ++k) {
        for (const auto& e : std::filesystem::recursive_directory_iterator(t.root / "tmp"))
            started = started || e.path().filename() == "data.zw";
        if (!started)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGTERM);
    const run_result r = wait_program(pid);
    EXPECT_TRUE(started);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_TRUE(std::filesystem::is_empty(t.root / "tmp"));
    EXPECT_EQ(t.dats_files(), before);
    EXPECT_FALSE(std::filesystem::exists(t.dats / "big-report"));
}

}  // namespace
