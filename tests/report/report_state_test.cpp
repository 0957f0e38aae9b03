// fuzzclust-report from the states the run left beside its results: every
// file and line of the report the same as when it replays the counts, the
// state taken only where it matches the data set, method and start, and
// the memberships compressed on request.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "support/run_tree.h"

namespace {

namespace fs = std::filesystem;

// Labels in the records' order, so the report writes its classes files too.
void add_labels(const run_tree& t)
{
    std::string labels;
    for (int k = 0; k < 150; ++k)
        labels += k < 50 ? "setosa\n" : k < 100 ? "versicolor\n" : "virginica\n";
    t.put("dats/iris.labels", labels);
}

void remove_states(const run_tree& t)
{
    for (int c = 2; c <= 4; ++c)
        fs::remove(t.dats / ("irisc" + std::to_string(c) + ".state"));
}

// The progress lines without their seconds: "c=2: 9 Durchlaeufe".
std::string passes_of(const std::string& err)
{
    return std::regex_replace(err, std::regex(", [0-9.]+ s\n"), "\n");
}

struct report_output {
    run_result r;
    std::map<std::string, std::string> files;
};

report_output report_into(const run_tree& t, std::vector<std::string> args, const std::string& dir)
{
    fs::remove_all(t.root / dir);
    args.insert(args.end(), {"--out", "../" + dir});
    report_output o{run_report(t, args), {}};
    o.files = files_below(t.root / dir);
    return o;
}

class ReportFromState : public testing::TestWithParam<int> {};

// With and without the states, from stored and from searched centres: the
// same files byte for byte, the same summary (the .mem comparison with it)
// and the same passes per count.
TEST_P(ReportFromState, SameBytesAsTheReplay)
{
    const std::string method = std::to_string(GetParam());
    run_tree t;
    t.add_sample("iris");
    add_labels(t);
    ASSERT_EQ(t.run({"iris", method, "0"}).status, 0);
    const auto dats = t.dats_files();
    for (const std::vector<std::string>& start :
         {std::vector<std::string>{}, std::vector<std::string>{"--start", "search"}}) {
        SCOPED_TRACE(start.empty() ? "stored" : "search");
        std::vector<std::string> args = {"iris", method};
        args.insert(args.end(), start.begin(), start.end());
        const report_output kept = report_into(t, args, "rep");
        ASSERT_EQ(kept.r.status, 0) << kept.r.out;
        remove_states(t);
        const report_output replayed = report_into(t, args, "rep");
        ASSERT_EQ(replayed.r.status, 0) << replayed.r.out;
        EXPECT_TRUE(kept.files == replayed.files);
        for (const auto& [name, bytes] : replayed.files)
            EXPECT_TRUE(kept.files.count(name) != 0 && kept.files.at(name) == bytes) << name;
        EXPECT_EQ(kept.r.out, replayed.r.out);
        EXPECT_NE(kept.r.out.find("gleich"), std::string::npos) << kept.r.out;
        EXPECT_EQ(passes_of(kept.r.err), passes_of(replayed.r.err));
        for (const auto& [name, bytes] : dats)
            t.put("dats/" + name, bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, ReportFromState, testing::Values(0, 1, 2));

// A state whose final centre was changed shows in the count's model file:
// the state is what the report used. With any field that ties it to the
// run changed as well, or cut short, it is passed over and the count
// replayed: the report is the replay's.
TEST(ReportStateMatch, TakenOnlyWhereItMatches)
{
    run_tree t;
    t.add_sample("iris");
    ASSERT_EQ(t.run({"iris", "1", "0"}).status, 0);
    const std::string state = t.get("dats/irisc3.state");
    remove_states(t);
    const report_output replayed = report_into(t, {"iris", "1"}, "rep");
    ASSERT_EQ(replayed.r.status, 0) << replayed.r.out;
    const std::regex centre("\ncentre 1 [^ ]+");
    const std::string moved = std::regex_replace(state, centre, "\ncentre 1 0x1p+3");
    ASSERT_NE(moved, state);

    t.put("dats/irisc3.state", moved);
    const report_output taken = report_into(t, {"iris", "1"}, "rep");
    ASSERT_EQ(taken.r.status, 0) << taken.r.out;
    EXPECT_NE(taken.files.at("irisc3-model.csv"), replayed.files.at("irisc3-model.csv"));
    EXPECT_EQ(taken.files.at("irisc3.csv"), replayed.files.at("irisc3.csv"));

    const struct {
        const char* what;
        std::string from, to;
    } others[] = {
        {"another method", "\nmethod 1\n", "\nmethod 2\n"},
        {"another data set", "\ndigest crc32:", "\ndigest crc32:1"},
        {"another record count", "\nrecords 150\n", "\nrecords 149\n"},
        {"other starting centres", "\nstart_centre 1 0x", "\nstart_centre 1 -0x"},
        {"cut short", "\nend\n", "\n"},
    };
    for (const auto& o : others) {
        SCOPED_TRACE(o.what);
        std::string bad = moved;
        const std::size_t at = bad.find(o.from);
        ASSERT_NE(at, std::string::npos);
        bad.replace(at, o.from.size(), o.to);
        t.put("dats/irisc3.state", bad);
        const report_output r = report_into(t, {"iris", "1"}, "rep");
        ASSERT_EQ(r.r.status, 0) << r.r.out;
        EXPECT_TRUE(r.files == replayed.files);
    }
}

// --gzip: NAMEc<c>.csv.gz holds the plain file's bytes, with no time
// stamp in its header; the page and the summary name it.
TEST(ReportGzip, CompressedFilesHoldThePlainBytes)
{
    run_tree t;
    t.add_sample("iris");
    ASSERT_EQ(t.run({"iris", "2", "0"}).status, 0);
    const report_output plain = report_into(t, {"iris", "2"}, "plain");
    const report_output gz = report_into(t, {"iris", "2", "--gzip"}, "gz");
    ASSERT_EQ(gz.r.status, 0) << gz.r.out;
    for (int c = 2; c <= 4; ++c) {
        const std::string csv = "irisc" + std::to_string(c) + ".csv";
        EXPECT_EQ(gz.files.count(csv), 0u);
        ASSERT_EQ(gz.files.count(csv + ".gz"), 1u) << csv;
        const std::string packed = gz.files.at(csv + ".gz");
        ASSERT_GT(packed.size(), 10u);
        EXPECT_EQ(packed.substr(0, 3), std::string("\x1f\x8b\x08", 3));
        EXPECT_EQ(packed.substr(4, 4), std::string(4, '\0')) << "time stamp";
        const std::string command = "gzip -dc '" + (t.root / "gz" / (csv + ".gz")).string() + "'";
        std::FILE* p = ::popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string text;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            text.append(buf, n);
        EXPECT_EQ(::pclose(p), 0);
        EXPECT_TRUE(text == plain.files.at(csv)) << csv;
    }
    EXPECT_EQ(gz.files.at("summary.csv"), plain.files.at("summary.csv"));
    EXPECT_NE(gz.files.at("index.html").find("irisc&lt;c&gt;.csv.gz"), std::string::npos);
    EXPECT_NE(gz.r.out.find("/gz/irisc<c>.csv.gz\n"), std::string::npos) << gz.r.out;
}

}  // namespace
