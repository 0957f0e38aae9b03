// The density centre search: the fast, parallel search against a literal
// transcription of the selection passes, byte for byte in every file it
// leaves, plus hand-worked cases, its limits and a whole run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/work_dir.h"
#include "files/dataset_files.h"
#include "base/console.h"
#include "search/center_search.h"
#include "support/run_tree.h"

namespace {

using row = std::vector<double>;

struct search_input {
    int dim = 1;
    std::vector<row> rows;
    int c_min = 1, c_max = 1;
    int pct = NEIGHBOUR_PCT;
    int limit = MAX_SEARCH;  // records the search holds
};

// Everything a search leaves behind.
struct search_output {
    std::vector<row> centres;  // models slot by slot
    std::string sum5, out1, out2;
    std::string appended;      // what the parameter file gained
    std::string console;
};

bool operator==(const search_output& a, const search_output& b)
{
    return a.centres == b.centres && a.sum5 == b.sum5 && a.out1 == b.out1 && a.out2 == b.out2 &&
           a.appended == b.appended && a.console == b.console;
}

std::string rows_bytes(const std::vector<row>& rows)
{
    std::vector<double> flat;
    for (const row& r : rows)
        flat.insert(flat.end(), r.begin(), r.end());
    return double_bytes(flat);
}

std::string format(const char* fmt, double v)
{
    char text[64];
    std::snprintf(text, sizeof text, fmt, v);
    return text;
}

int total_centres(const search_input& in)
{
    int total = 0;
    for (int c = in.c_min; c <= in.c_max; ++c)
        total += c;
    return total;
}

const std::string HEADER = "0 0 0 0\n";  // the search never reads it

// The search of the counts c_min .. c_max of n records of `dim` values.
search_request request(int n, int dim, int c_min, int c_max, int pct = NEIGHBOUR_PCT,
                       int limit = MAX_SEARCH, int threads = 1)
{
    search_request r;
    r.n_data = n;
    r.dim = dim;
    r.c_first = r.c_from = c_min;
    r.c_to = c_max;
    r.neighbour_pct = pct;
    r.set_limit = limit;
    r.n_threads = threads;
    return r;
}

// Runs the search in a fresh working directory, "data.zx" holding the rows,
// and stores what it found as the program does.
search_output run_search(const search_input& in, int threads)
{
    work_dir wd;
    write_file("data.zx", rows_bytes(in.rows));
    write_file("../dats/t.inz", HEADER);
    auto rs = std::make_unique<run_state>();
    rs->dim = in.dim;
    std::snprintf(rs->dataset, sizeof rs->dataset, "t");
    const int n = static_cast<int>(in.rows.size());
    search_output out;
    const found_models found =
        search_centres(request(n, in.dim, in.c_min, in.c_max, in.pct, in.limit, threads),
                       trace::into(out.console));
    EXPECT_EQ(found.first, 0);
    EXPECT_EQ(found.count(), total_centres(in));
    found.copy_into(*rs);
    store_models(*rs, in.c_min, in.c_max);
    for (int q = 0; q < total_centres(in); ++q) {
        row centre;
        for (int d = 0; d < in.dim; ++d)
            centre.push_back(rs->models[d][q]);
        out.centres.push_back(centre);
    }
    out.sum5 = read_file("sum5.zw");
    out.out1 = read_file("out1.zx");
    out.out2 = read_file("out2.zx");
    out.appended = read_file("../dats/t.inz").substr(HEADER.size());
    return out;
}

// Selection pass p over d[0 .. h-1], swapping `pos` along: carries the
// smallest value (the later one of equals) into slot h - p - 1.
void selection_pass(std::vector<double>& d, std::vector<int>* pos, int h, int p)
{
    // Written without branches only to keep the larger cases quick.
    for (int n = 0; n <= h - p - 2; ++n) {
        const double a = d[n], b = d[n + 1];
        const bool swap = a < b;
        d[n] = swap ? b : a;
        d[n + 1] = swap ? a : b;
        if (pos != nullptr) {
            const int i = (*pos)[n], j = (*pos)[n + 1];
            (*pos)[n] = swap ? j : i;
            (*pos)[n + 1] = swap ? i : j;
        }
    }
}

void put_score(std::string& sum5, int D, double score)
{
    char rec[12];
    const std::int32_t pos = D;
    std::memcpy(rec, &score, 8);
    std::memcpy(rec + 8, &pos, 4);
    const std::size_t at = static_cast<std::size_t>(D) * 12;
    if (sum5.size() < at + 12)
        sum5.resize(at + 12);
    sum5.replace(at, 12, rec, 12);
}

// The k smallest of dist[0 .. h-1] added smallest first: what the k
// selection passes add, found by sorting, for sets too large for them.
double sorted_score(std::vector<double> dist, int k)
{
    std::sort(dist.begin(), dist.end());
    double acc = 0.0;
    for (int i = 0; i < k; ++i)
        acc += dist[static_cast<std::size_t>(i)];
    return acc;
}

// The search stage by stage, exactly as the selection passes describe it;
// with `sorted_scores` the scores come from sorting instead.
search_output reference_search(const search_input& in, bool sorted_scores = false)
{
    auto rs = std::make_unique<run_state>();
    rs->dim = in.dim;
    search_output out;
    std::string files[2];  // out1.zx, out2.zx
    int state = -2;
    const int n = static_cast<int>(in.rows.size());
    for (int c = in.c_min; c <= in.c_max; ++c) {
        out.console += "\n\nlese Messdaten um " + std::to_string(c) +
                       " Cluster zu initialisieren\n" + (state == -2 ? "try my best..." : "");
        std::vector<row> set = in.rows;
        const int k = ((n / c) * in.pct) / 100;
        for (int s = 0; s < c; ++s) {
            const int h = static_cast<int>(set.size());
            std::vector<double> dist(static_cast<std::size_t>(h));
            for (int D = 0; D < h; ++D) {
                for (int F = 0; F < h; ++F)
                    dist[F] = sq_distance(in.dim, set[F].data(), set[D].data());
                double acc = 0.0;
                if (sorted_scores)
                    acc = sorted_score(dist, k);
                else
                    for (int p = 0; p < k; ++p) {
                        selection_pass(dist, nullptr, h, p);
                        acc += dist[h - 1 - p];
                    }
                put_score(out.sum5, D, acc);
            }
            int best = 0;
            for (int D = 1; D < h; ++D) {
                double s_best, s_d;
                std::memcpy(&s_best, out.sum5.data() + best * 12, 8);
                std::memcpy(&s_d, out.sum5.data() + D * 12, 8);
                if (s_d < s_best)
                    best = D;
            }
            const row centre = set[best];
            out.console += "\nCenter --> ";
            for (double v : centre) {
                out.console += format("%lf ", v);
                out.appended += format("%3.10e ", v);
            }
            out.appended += "\n";
            out.centres.push_back(centre);

            std::vector<int> pos(static_cast<std::size_t>(h));
            for (int K = 0; K < h; ++K) {
                dist[K] = sq_distance(in.dim, set[K].data(), centre.data());
                pos[K] = K;
            }
            for (int p = 0; p < k; ++p)
                selection_pass(dist, &pos, h, p);
            for (int t = 0; t < k - 1; ++t)
                for (int i = 0; i <= k - t - 2; ++i)
                    if (pos[h - k + i] > pos[h - k + i + 1])
                        std::swap(pos[h - k + i], pos[h - k + i + 1]);
            std::vector<row> kept;
            int next = h - k;
            for (int K = 0; K < h; ++K) {
                if (next < h && pos[next] == K)
                    ++next;
                else
                    kept.push_back(set[K]);
            }
            files[state == 0 ? 1 : 0] = rows_bytes(kept);
            set = kept;
            state = state == 0 ? 1 : 0;
        }
        state = -1;
    }
    out.out1 = files[0];
    out.out2 = files[1];
    return out;
}

std::vector<row> column(const std::vector<double>& values)
{
    std::vector<row> rows;
    for (double v : values)
        rows.push_back({v});
    return rows;
}

// Few levels give exact duplicates, equal scores and equal distances at the
// edge of every removal; some free values make the order of the sums count.
search_input awkward_input(std::mt19937& gen)
{
    search_input in;
    in.dim = std::uniform_int_distribution<int>(1, 3)(gen);
    const int n = std::uniform_int_distribution<int>(1, 40)(gen);
    std::uniform_int_distribution<int> level(0, 3);
    std::uniform_real_distribution<double> free_value(-5.0, 5.0);
    const bool levels_only = gen() % 3 == 0;
    for (int j = 0; j < n; ++j) {
        row r;
        for (int d = 0; d < in.dim; ++d)
            r.push_back(levels_only || gen() % 4 != 0 ? 0.5 * level(gen) : free_value(gen));
        in.rows.push_back(r);
    }
    in.c_min = std::uniform_int_distribution<int>(1, 4)(gen);
    in.c_max = in.c_min + std::uniform_int_distribution<int>(-1, 2)(gen);
    // Other shares, up to 100 percent, where the last stage may leave nothing.
    if (gen() % 4 == 0)
        in.pct = std::uniform_int_distribution<int>(0, 100)(gen);
    return in;
}

std::vector<row> split_rows(const std::string& bytes, int dim)
{
    std::vector<row> rows;
    const std::size_t width = static_cast<std::size_t>(dim) * 8;
    for (std::size_t at = 0; at + width <= bytes.size(); at += width) {
        row r(static_cast<std::size_t>(dim));
        std::memcpy(r.data(), bytes.data() + at, width);
        rows.push_back(r);
    }
    return rows;
}

}  // namespace

TEST(CenterSearch, MatchesSelectionPassesAtAnyThreadCount)
{
    std::mt19937 gen(20261218);
    for (int trial = 0; trial < 150; ++trial) {
        const search_input in = awkward_input(gen);
        SCOPED_TRACE("trial " + std::to_string(trial) + ": n " + std::to_string(in.rows.size()) +
                     ", dim " + std::to_string(in.dim) + ", c " + std::to_string(in.c_min) +
                     ".." + std::to_string(in.c_max) + ", pct " + std::to_string(in.pct));
        const search_output want = reference_search(in);
        for (int threads : {1, 2, 7}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            EXPECT_TRUE(run_search(in, threads) == want);
        }
    }
}

// More rows than one block of the copy, and buckets of thousands of equal
// distances in the scores.
TEST(CenterSearch, MatchesSelectionPassesOnALargerSet)
{
    search_input in;
    in.dim = 2;
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> level(0, 9);
    for (int j = 0; j < 4500; ++j)
        in.rows.push_back({static_cast<double>(level(gen)), j % 7 == 0 ? 0.1 * j : 1.0});
    in.c_min = in.c_max = 2;
    in.pct = 2;  // k = 45 keeps the literal passes quick
    const search_output want = reference_search(in);
    EXPECT_TRUE(run_search(in, 1) == want);
    EXPECT_TRUE(run_search(in, 7) == want);
}

// The full neighbourhood share on a set large enough for the scores to
// be added in blocks, with blobs, duplicates and values on a coarse grid
// (which put values halfway between the grid points of the running sums);
// the first stage scored once for all three counts.
TEST(CenterSearch, LargeNeighbourhoodsAndSharedFirstStage)
{
    search_input in;
    in.dim = 3;
    std::mt19937 gen(23);
    std::normal_distribution<double> spread(0.0, 1.0);
    for (int j = 0; j < 2600; ++j) {
        row r;
        const double blob = 5.0 * static_cast<double>(j % 3);
        for (int d = 0; d < in.dim; ++d)
            r.push_back(j % 5 == 0 ? std::ldexp(std::floor(std::ldexp(blob + spread(gen), 20)), -20)
                                   : blob + spread(gen));
        if (j % 11 == 0)
            r = in.rows.empty() ? r : in.rows[static_cast<std::size_t>(j / 2)];
        in.rows.push_back(r);
    }
    in.c_min = 2;
    in.c_max = 4;
    const search_output want = reference_search(in, true);
    EXPECT_TRUE(run_search(in, 1) == want);
    EXPECT_TRUE(run_search(in, 7) == want);
}

// More records than the search holds: it runs over the evenly spread
// sample, rows floor(j * n / limit), exactly as over a data set of only
// those rows; the one difference is the line that names the sample. A small
// limit takes every stage through the choice and the removal; the full one,
// where j * n passes 32 bits, is kept quick by a neighbourhood of 0.
TEST(CenterSearch, LargeDataSetIsSearchedThroughItsEvenSample)
{
    struct sample_case {
        int n, limit, dim, c_min, c_max, pct;
    };
    const sample_case cases[] = {
        {1235, 500, 2, 1, 3, NEIGHBOUR_PCT},
        {123457, MAX_SEARCH, 1, 1, 1, 0},
    };
    for (const sample_case& sc : cases) {
        SCOPED_TRACE(sc.n);
        search_input big;
        big.dim = sc.dim;
        std::mt19937 gen(17);
        std::normal_distribution<double> spread(0.0, 1.0);
        for (int j = 0; j < sc.n; ++j) {
            row r{4.0 * static_cast<double>(gen() % 3) + spread(gen)};
            if (sc.dim == 2)
                r.push_back(spread(gen));
            big.rows.push_back(r);
        }
        big.c_min = sc.c_min;
        big.c_max = sc.c_max;
        big.pct = sc.pct;
        big.limit = sc.limit;
        search_input sample = big;
        sample.rows.clear();
        for (std::int64_t j = 0; j < sc.limit; ++j)
            sample.rows.push_back(big.rows[static_cast<std::size_t>(j * sc.n / sc.limit)]);
        search_output got = run_search(big, 8);
        const search_output want = run_search(sample, 8);
        EXPECT_EQ(got.console, "\nZentrensuche mit " + std::to_string(sc.limit) + " von " +
                                   std::to_string(sc.n) +
                                   " Datensaetzen (gleichmaessig verteilt)\n" + want.console);
        EXPECT_EQ(got.sum5.size(), static_cast<std::size_t>(sc.limit) * 12);
        got.console = want.console;
        EXPECT_TRUE(got == want);
    }
}

TEST(CenterSearch, NeighbourhoodSizeTruncatesEachStep)
{
    struct kcase {
        int h, c, k;
    };
    const kcase cases[] = {
        {99, 2, 41},    // 49 * 85 / 100, not 99 * 85 / 200 = 42
        {1000, 3, 283}, // 333 * 85 / 100
        {5, 3, 0},      // below 2c: nothing removed
        {8, 3, 1},      // 2 * 85 / 100
        {6, 2, 2},
    };
    for (const kcase& c : cases)
        EXPECT_EQ(neighbourhood_size(c.h, c.c, NEIGHBOUR_PCT), c.k) << c.h << " / " << c.c;
}

TEST(CenterSearch, HandWorkedCases)
{
    struct hand_case {
        const char* name;
        std::vector<double> values;
        int c;
        std::vector<double> centres, out1, out2;
    };
    const hand_case cases[] = {
        // k = 2; every record scores 1 in stage 1, 0 wins; in stage 2 the
        // scores are 64, 1, 1, 1 and 10 wins.
        {"worked example", {0, 1, 2, 10, 11, 12}, 2, {0, 10}, {2, 10, 11, 12}, {2, 12}},
        // k = 1: all scores 0, the first record wins and the last exact copy
        // of it goes, so 0 survives its first removal.
        {"k = 1", {0, 1, 0, 5, 6, 7, 8}, 3, {0, 0, 1}, {5, 6, 7, 8}, {1, 5, 6, 7, 8}},
        // k = 0: nothing is removed, the first record wins every stage.
        {"k = 0", {3, 1, 2, 0, 4}, 3, {3, 3, 3}, {3, 1, 2, 0, 4}, {3, 1, 2, 0, 4}},
        // all equal: later copies are removed first.
        {"all equal", {2, 2, 2, 2, 2, 2}, 2, {2, 2}, {2, 2, 2, 2}, {2, 2}},
    };
    for (const hand_case& hc : cases) {
        SCOPED_TRACE(hc.name);
        search_input in;
        in.rows = column(hc.values);
        in.c_min = in.c_max = hc.c;
        const search_output got = run_search(in, 2);
        EXPECT_EQ(got.centres, column(hc.centres));
        EXPECT_EQ(got.out1, double_bytes(hc.out1));
        EXPECT_EQ(got.out2, double_bytes(hc.out2));
    }
}

TEST(CenterSearch, WorkedExampleScoreFileAndParameterRows)
{
    search_input in;
    in.rows = column({0, 1, 2, 10, 11, 12});
    in.c_min = in.c_max = 2;
    const search_output got = run_search(in, 1);
    // Stage 2's four records, then what stage 1 left at positions 4 and 5.
    std::string want;
    const double scores[] = {64, 1, 1, 1, 1, 1};
    for (int D = 0; D < 6; ++D)
        put_score(want, D, scores[D]);
    EXPECT_EQ(got.sum5, want);
    EXPECT_EQ(got.appended, "0.0000000000e+00 \n1.0000000000e+01 \n");
}

TEST(CenterSearch, WorkingSetsShrinkByKPerStage)
{
    search_input in;
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> value(0.0, 100.0);
    for (int j = 0; j < 1000; ++j)
        in.rows.push_back({value(gen)});
    in.c_min = in.c_max = 3;  // k = 283: stages of 1000, 717 and 434 records
    const search_output got = run_search(in, 4);
    EXPECT_EQ(got.out1.size(), 151u * 8);
    EXPECT_EQ(got.out2.size(), 434u * 8);
    ASSERT_EQ(got.sum5.size(), 1000u * 12);
    for (int D = 0; D < 1000; ++D) {
        std::int32_t pos;
        std::memcpy(&pos, got.sum5.data() + D * 12 + 8, 4);
        ASSERT_EQ(pos, D);
    }
    // Every survivor is an untouched record of the data.
    for (const row& r : split_rows(got.out1, 1))
        EXPECT_NE(std::find(in.rows.begin(), in.rows.end(), r), in.rows.end());
}

TEST(CenterSearch, CountAloneEqualsCountWithinRange)
{
    search_input in;
    in.dim = 2;
    std::mt19937 gen(11);
    std::uniform_int_distribution<int> level(0, 6);
    for (int j = 0; j < 60; ++j)
        in.rows.push_back({0.5 * level(gen), 0.25 * level(gen)});
    in.c_min = in.c_max = 3;
    const search_output alone = run_search(in, 3);
    in.c_min = 2;
    in.c_max = 4;
    const search_output range = run_search(in, 3);
    ASSERT_EQ(range.centres.size(), 9u);
    EXPECT_EQ(alone.centres, std::vector<row>(range.centres.begin() + 2, range.centres.begin() + 5));
}

// The counts of one search searched apart, as the ranks and the report do:
// each lands in the slots of the whole search and traces its bytes, the
// sample line and "try my best..." only with the first count.
TEST(CenterSearch, CountsSearchedApartAreTheirPartOfTheWholeSearch)
{
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> level(0, 9);
    std::vector<double> values;
    for (int j = 0; j < 2 * 90; ++j)
        values.push_back(0.5 * level(gen));
    for (int limit : {MAX_SEARCH, 40}) {
        SCOPED_TRACE(limit);
        work_dir wd;
        write_file("data.zx", double_bytes(values));
        std::string whole_trace;
        const found_models whole =
            search_centres(request(90, 2, 2, 4, NEIGHBOUR_PCT, limit), trace::into(whole_trace));
        std::string apart_trace;
        for (int c = 2; c <= 4; ++c) {
            search_request r = request(90, 2, 2, 4, NEIGHBOUR_PCT, limit, 2);
            r.c_from = r.c_to = c;
            const found_models one = search_centres(r, trace::into(apart_trace));
            ASSERT_EQ(one.first, models_needed(2, c - 1));
            ASSERT_EQ(one.count(), c);
            const auto from = whole.rows.begin() + 2 * one.first;
            EXPECT_EQ(one.rows, std::vector<double>(from, from + 2 * c));
        }
        EXPECT_EQ(apart_trace, whole_trace);
        EXPECT_EQ(whole_trace.find("Zentrensuche mit 40 von 90") != std::string::npos, limit == 40);
    }
}

TEST(CenterSearch, ConsoleLines)
{
    search_input in;
    in.dim = 2;
    in.rows = {{0, 0.5}, {1, 0.5}, {2, 0.5}, {10, -1}, {11, -1}, {12, -1}};
    in.c_min = 2;
    in.c_max = 3;
    EXPECT_EQ(run_search(in, 1).console,
              "\n\nlese Messdaten um 2 Cluster zu initialisieren\ntry my best..."
              "\nCenter --> 0.000000 0.500000 \nCenter --> 10.000000 -1.000000 "
              "\n\nlese Messdaten um 3 Cluster zu initialisieren\n"
              "\nCenter --> 0.000000 0.500000 \nCenter --> 1.000000 0.500000 "
              "\nCenter --> 2.000000 0.500000 ");
}

TEST(CenterSearch, EmptyRangeLeavesAnEmptyScoreFile)
{
    search_input in;
    in.rows = column({1, 2, 3});
    in.c_min = 3;
    in.c_max = 2;
    const search_output got = run_search(in, 2);
    EXPECT_TRUE(got.centres.empty());
    EXPECT_EQ(got.console, "");
    EXPECT_EQ(got.appended, "");
    EXPECT_EQ(got.out1, "");
    work_dir wd;
    write_file("data.zx", rows_bytes(in.rows));
    EXPECT_EQ(search_centres(request(3, 1, 3, 2), trace()).count(), 0);
    EXPECT_TRUE(std::filesystem::exists("sum5.zw"));
    EXPECT_EQ(std::filesystem::file_size("sum5.zw"), 0u);
    // Nothing is held for an empty range, so no record count is too large.
    search_centres(request(MAX_SEARCH + 1, 1, 3, 2), trace());
    EXPECT_EQ(std::filesystem::file_size("sum5.zw"), 0u);
}

TEST(CenterSearch, RefusesParametersOutsideTheLimits)
{
    struct limit_case {
        int n_data, c_min, c_max, dim, pct;
        const char* message;
    };
    const limit_case cases[] = {
        {0, 2, 3, 1, 85, "Fehler: Zentrensuche: Anzahl der Daten 0, mindestens 1 erforderlich"},
        {10, 0, 3, 1, 85, "Fehler: Zentrensuche: kleinste Clusterzahl 0, mindestens 1 erforderlich"},
        {10, 2, 3, 0, 85, "Fehler: Zentrensuche: Dimensionen 0, erlaubt sind 1 bis 150"},
        {10, 2, 3, MAX_DIM + 1, 85, "Fehler: Zentrensuche: Dimensionen 151, erlaubt sind 1 bis 150"},
        {10, 1, 10, 1, 85,
         "Fehler: Zentrensuche: Cluster 1-10 brauchen 55 Zentren, hoechstens 50 erlaubt"},
        {10, 2, 3, 1, 101,
         "Fehler: Zentrensuche: Nachbarschaftsanteil 101 Prozent, erlaubt sind 0 bis 100"},
    };
    for (const limit_case& lc : cases) {
        SCOPED_TRACE(lc.message);
        work_dir wd;
        write_file("data.zx", std::string(80, '\0'));
        write_file("../dats/t.inz", HEADER);
        std::string traced;
        try {
            search_centres(request(lc.n_data, lc.dim, lc.c_min, lc.c_max, lc.pct),
                           trace::into(traced));
            ADD_FAILURE() << "no refusal";
        } catch (const run_error& e) {
            EXPECT_STREQ(e.what(), lc.message);
        }
        EXPECT_EQ(traced, "");
        EXPECT_FALSE(std::filesystem::exists("sum5.zw"));
    }
}

// The pause behind a search is the driver's: with a key waiting on an open
// pipe as standard input, a search leaves it there (and so cannot block).
TEST(CenterSearch, ReadsNothingFromStandardInput)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    const int saved = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    search_input in;
    in.rows = column({0, 1, 2, 10, 11, 12});
    in.c_min = 1;
    in.c_max = 2;
    run_search(in, 2);
    ::fcntl(0, F_SETFL, O_NONBLOCK);
    char key = 0;
    const ssize_t left = ::read(0, &key, 1);
    ::dup2(saved, 0);
    ::close(saved);
    ::close(fds[1]);
    EXPECT_EQ(left, 1);
}

TEST(CenterSearch, ShortSourceStopsTheRunNamingTheFile)
{
    work_dir wd;
    write_file("data.zx", double_bytes({1, 2, 3}));
    try {
        search_centres(request(5, 1, 1, 1), trace());
        ADD_FAILURE() << "no stop";
    } catch (const run_error& e) {
        EXPECT_NE(std::string(e.what()).find("data.zx"), std::string::npos) << e.what();
    }
}

// A sampled data set cut short: the first sample row that is missing, or
// cut in its middle, is named, as its own read names it.
TEST(CenterSearch, ShortSampleNamesTheFirstMissingRow)
{
    struct short_case {
        int whole_rows;
        bool half_row;  // a row cut after its first value
        const char* message;
    };
    const short_case cases[] = {
        // Sample row j of 500 is file row floor(j * 1200 / 500); 1000 is the first missing.
        {1000, false, "Fehler: Lesefehler von data.zx bei Datensatz 1001: 0 von 2 Werten"},
        {1000, true, "Fehler: Lesefehler von data.zx bei Datensatz 1001: 1 von 2 Werten"},
        {7, false, "Fehler: Lesefehler von data.zx bei Datensatz 8: 0 von 2 Werten"},
    };
    for (const short_case& sc : cases) {
        SCOPED_TRACE(sc.message);
        work_dir wd;
        std::vector<double> values;
        for (int j = 0; j < 2 * sc.whole_rows + (sc.half_row ? 1 : 0); ++j)
            values.push_back(0.25 * (j % 37));
        write_file("data.zx", double_bytes(values));
        try {
            search_centres(request(1200, 2, 2, 2, NEIGHBOUR_PCT, 500), trace());
            ADD_FAILURE() << "no stop";
        } catch (const run_error& e) {
            EXPECT_STREQ(e.what(), sc.message);
        }
    }
}

// A whole run that searches, at one and at seven workers, and a later run
// that reads the appended rows back as its stored centres.
TEST(CenterSearch, SearchedCentresAreReadBackByALaterRun)
{
    run_tree one, seven;
    one.add_sample("iris");
    seven.add_sample("iris");
    run_options at_one, at_seven;
    at_one.env = {"FUZZCLUST_THREADS=1"};
    at_seven.env = {"FUZZCLUST_THREADS=7"};
    const run_result r1 = one.run({"iris", "0", "0"}, at_one);
    const run_result r7 = seven.run({"iris", "0", "0"}, at_seven);
    ASSERT_EQ(r1.status, 0) << r1.out;
    EXPECT_EQ(r7.out, r1.out);
    EXPECT_EQ(seven.work_files(), one.work_files());
    EXPECT_EQ(seven.dats_files(), one.dats_files());

    const std::string inz = one.get("dats/iris.inz");
    const std::string header = "150 2 4 4\n";
    ASSERT_EQ(inz.compare(0, header.size(), header), 0);
    std::vector<std::string> lines;
    for (std::size_t at = header.size(); at < inz.size();) {
        const std::size_t end = inz.find('\n', at);
        lines.push_back(inz.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 9u);  // 2 + 3 + 4 centres

    // The centres as the search printed them, and as the later run loads them.
    auto printed = [](const std::string& out, const std::string& mark) {
        std::vector<std::string> found;
        for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at)) {
            at += mark.size();
            if (mark == "\nCenter: ")
                at = out.find(' ', at) + 1;
            std::size_t end = at;
            for (int d = 0; d < 4; ++d)
                end = out.find(' ', end) + 1;
            found.push_back(out.substr(at, end - at));
        }
        return found;
    };
    const std::vector<std::string> searched = printed(r1.out, "\nCenter --> ");
    ASSERT_EQ(searched.size(), 9u);
    const run_result again = one.run({"iris", "0", "1"});
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(printed(again.out, "\nCenter: "), searched);
    EXPECT_EQ(one.get("dats/iris.inz"), inz);
}
