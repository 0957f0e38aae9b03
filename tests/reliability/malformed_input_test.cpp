// A broad sweep of damaged copies of the iris sample, end to end: cut at
// many offsets, tokens replaced, header fields out of range, other line
// ends, empty files, long names. Every run either completes (status 0, and
// where the damage does not change the numbers, with the same result files
// as the undamaged run) or stops with a "Fehler: " line and status 1. Never
// a signal, nothing on standard error but "Warnung: " lines (a sanitizer
// would report there), never a changed byte in dats/ other than appended
// whole rows.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "reliability/damage_checks.h"
#include "support/run_tree.h"

namespace {

using reliability::only_rows_and_results;

constexpr int MODEL_TOKENS = 4 + (2 + 3) * 4;  // header, then the models of counts 2 and 3
constexpr int DATA_TOKENS = 150 * 4;

// The files and the call of one run.
struct input_set {
    std::string name = "iris";
    std::string inz;
    std::string ind;
    bool has_inz = true;
    bool has_ind = true;
    std::vector<std::string> args;  // empty: interactive with `input`
    std::string input;
};

input_set undamaged()
{
    const std::vector<std::string> rows = sample_lines("iris.ind");
    input_set s;
    s.inz = "150 2 3 4\n" + rows[0] + "\n" + rows[50] + "\n" + rows[0] + "\n" + rows[50] + "\n" +
            rows[100] + "\n";
    s.ind = read_file(std::string(FUZZCLUST_EXAMPLES) + "/iris.ind");
    s.args = {"iris", "0", "1"};
    return s;
}

struct damage {
    std::string name;
    std::function<void(input_set&)> apply;
    int status;              // 0 completes, 1 stops with "Fehler: "
    bool same_as_undamaged;  // the result files must equal those of the undamaged run
};

std::size_t token_count(const std::string& text)
{
    std::size_t n = 0;
    bool in_token = false;
    for (char ch : text) {
        const bool space = ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t';
        n += !space && !in_token;
        in_token = !space;
    }
    return n;
}

// Replaces the n-th token (from 0) of `text`.
std::string replace_token(const std::string& text, std::size_t n, const std::string& by)
{
    std::size_t seen = 0, p = 0;
    for (;;) {
        p = text.find_first_not_of(" \n\r\t", p);
        const std::size_t e = text.find_first_of(" \n\r\t", p);
        if (seen++ == n)
            return text.substr(0, p) + by + (e == std::string::npos ? "" : text.substr(e));
        p = e;
    }
}

std::string crlf(const std::string& text)
{
    std::string out;
    for (char ch : text)
        out += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    return out;
}

std::vector<damage> damages()
{
    std::vector<damage> d;
    // Every prefix of a decimal number is a number again ("5.", "5"), so a
    // cut file is valid exactly when it still has all the tokens a run reads.
    const input_set base = undamaged();
    for (std::size_t cut : {0, 1, 3, 4, 17, 599, 1200, 2000, 2395, 2396, 2397, 2398, 2399})
        d.push_back({"ind_cut_at_" + std::to_string(cut),
                     [cut](input_set& s) { s.ind.resize(cut); },
                     token_count(base.ind.substr(0, cut)) >= DATA_TOKENS ? 0 : 1, false});
    for (std::size_t back : {base.inz.size(), base.inz.size() - 1, base.inz.size() - 3,
                             base.inz.size() - 4, std::size_t{60}, std::size_t{40}, std::size_t{11},
                             std::size_t{10}, std::size_t{9}, std::size_t{6}, std::size_t{2},
                             std::size_t{1}})
        d.push_back({"inz_cut_at_" + std::to_string(back),
                     [back](input_set& s) { s.inz.resize(back); },
                     token_count(base.inz.substr(0, back)) >= MODEL_TOKENS ? 0 : 1, false});

    // A token of the data file replaced, first record and last record.
    const std::pair<std::string, int> values[] = {
        {"abc", 1}, {"nan", 1}, {"NaN", 1}, {"inf", 1}, {"-inf", 1}, {"1e999", 1},
        {"-1e999", 1}, {"0x1p3", 1}, {"1,5", 1}, {"5.1.2", 1}, {"1e", 1}, {"+", 1},
        {std::string(5000, '7'), 1}, {"1e-999", 0}, {"+5.1", 0}, {".5", 0}};
    for (const auto& [text, status] : values)
        for (std::size_t at : {std::size_t{0}, std::size_t{DATA_TOKENS - 1}}) {
            const std::string by = text;
            d.push_back({"ind_token_" + std::to_string(at) + "_" + by.substr(0, 8),
                         [at, by](input_set& s) { s.ind = replace_token(s.ind, at, by); }, status,
                         false});
        }
    // A model value replaced.
    for (const char* text : {"abc", "nan", "1e999"}) {
        const std::string by = text;
        d.push_back({"inz_model_" + by,
                     [by](input_set& s) { s.inz = replace_token(s.inz, 7, by); }, 1, false});
    }
    // Header fields: n_data c_min c_max dim.
    const struct {
        int field;
        const char* text;
        int status;
    } header[] = {
        {0, "-150", 1}, {0, "0", 1}, {0, "99999999999", 1}, {0, "150000", 1}, {0, "x", 1},
        {0, "149", 0},  {1, "-2", 1}, {1, "0", 1},           {1, "000002", 1}, {2, "11", 1},
        {2, "1", 0},    {3, "151", 1}, {3, "0", 1},          {3, "-4", 1},     {3, "4.0", 1},
        {3, "99999", 1}, {3, "3", 0},
    };
    for (const auto& h : header) {
        const int field = h.field;
        const std::string by = h.text;
        d.push_back({"header_" + std::to_string(field) + "_" + by,
                     [field, by](input_set& s) { s.inz = replace_token(s.inz, field, by); },
                     h.status, false});
    }

    // Layouts that read the same.
    d.push_back({"crlf_both", [](input_set& s) { s.inz = crlf(s.inz); s.ind = crlf(s.ind); }, 0,
                 true});
    d.push_back({"no_final_line_ends",
                 [](input_set& s) { s.inz.pop_back(); s.ind.pop_back(); }, 0, true});
    d.push_back({"ind_one_line_with_tabs",
                 [](input_set& s) {
                     for (char& ch : s.ind)
                         ch = ch == '\n' ? '\t' : ch;
                 },
                 0, true});
    d.push_back({"ind_trailing_garbage", [](input_set& s) { s.ind += "garbage\n\x01\x02"; }, 0,
                 true});
    d.push_back({"ind_nul_bytes", [](input_set& s) { s.ind[20] = '\0'; }, 1, false});
    d.push_back({"empty_inz", [](input_set& s) { s.inz.clear(); }, 1, false});
    d.push_back({"empty_ind", [](input_set& s) { s.ind.clear(); }, 1, false});
    d.push_back({"no_inz", [](input_set& s) { s.has_inz = false; }, 1, false});
    d.push_back({"no_ind", [](input_set& s) { s.has_ind = false; }, 1, false});

    // Search mode behind a header without its line end: the rows start on
    // a line of their own.
    d.push_back({"search_after_header_without_line_end",
                 [](input_set& s) {
                     s.inz = "150 2 3 4";
                     s.args = {"iris", "0", "0"};
                 },
                 0, false});

    // Names: 19 characters is the longest accepted.
    const std::string name19(19, 'n'), name20(20, 'n');
    d.push_back({"name_19", [name19](input_set& s) { s.name = name19; s.args[0] = name19; }, 0,
                 true});
    d.push_back({"name_19_interactive",
                 [name19](input_set& s) {
                     s.name = name19;
                     s.args.clear();
                     s.input = name19 + " 0\n1\n";
                 },
                 0, true});
    d.push_back({"name_20", [name20](input_set& s) { s.name = name20; s.args[0] = name20; }, 1,
                 false});
    d.push_back({"name_20_interactive",
                 [name20](input_set& s) {
                     s.name = name20;
                     s.args.clear();
                     s.input = name20 + " 0\n1\n";
                 },
                 1, false});
    return d;
}

// The result files of a run, by name without the data set prefix.
std::map<std::string, std::string> results(const std::map<std::string, std::string>& dats,
                                           const std::string& name)
{
    std::map<std::string, std::string> r;
    for (const auto& [file, bytes] : dats)
        if (file.size() > 4 && (file.ends_with(".mem") || file.ends_with(".zen")))
            r[file.substr(name.size())] = bytes;
    return r;
}

void put_files(const run_tree& t, const input_set& s)
{
    if (s.has_inz)
        t.put("dats/" + s.name + ".inz", s.inz);
    if (s.has_ind)
        t.put("dats/" + s.name + ".ind", s.ind);
}

run_result run_on(const run_tree& t, const input_set& s)
{
    run_options opt;
    opt.input = s.input;
    opt.env = {"FUZZCLUST_THREADS=1"};
    return t.run(s.args, opt);
}

TEST(MalformedInput, EveryDamagedCopyCompletesOrStopsCleanly)
{
    std::map<std::string, std::string> expected_results;
    {
        run_tree t;
        put_files(t, undamaged());
        const run_result r = run_on(t, undamaged());
        ASSERT_EQ(r.status, 0) << r.out;
        expected_results = results(t.dats_files(), "iris");
        ASSERT_EQ(expected_results.size(), 4u);
    }
    for (const damage& dmg : damages()) {
        SCOPED_TRACE(dmg.name);
        input_set s = undamaged();
        dmg.apply(s);
        run_tree t;
        put_files(t, s);
        const auto before = t.dats_files();
        const run_result r = run_on(t, s);

        EXPECT_EQ(r.signal, 0);
        // Only the program's own warnings (numbers left over in the data
        // file); a sanitizer report would be anything else.
        std::istringstream err(r.err);
        for (std::string line; std::getline(err, line);)
            EXPECT_EQ(line.rfind("Warnung: ", 0), 0u) << r.err;
        EXPECT_EQ(r.status, dmg.status) << r.out.substr(r.out.size() > 600 ? r.out.size() - 600 : 0);
        if (r.status != 0)
            EXPECT_EQ(last_line(r.out).rfind("Fehler: ", 0), 0u) << last_line(r.out);
        else
            EXPECT_EQ(r.out.find("Fehler"), std::string::npos);
        const auto after = t.dats_files();
        EXPECT_TRUE(only_rows_and_results(before, after, s.name, 4));
        if (dmg.same_as_undamaged) {
            EXPECT_EQ(results(after, s.name), expected_results);
        }
    }
}

}  // namespace
