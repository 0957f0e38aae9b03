// The count dispatcher over ranks that are threads of the test: what rank 0
// collects is what one rank makes, counts go out largest first, and a rank
// that fails or dies stops the run the way a launch under mpirun does.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/console.h"
#include "files/temp_files.h"
#include "spread/counts.h"
#include "spread/packing.h"
#include "support/fake_ranks.h"
#include "support/files.h"
#include "support/work_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr int PARTS = 2;

std::string mem_name(int c)
{
    return "t" + std::to_string(c) + ".mem";
}

// The part file of count c: larger than one stream block for the largest
// count, so that it travels in several.
byte_source big_file(int c, std::size_t size)
{
    auto sent = std::make_shared<std::size_t>(0);
    return [c, size, sent](char* buf, std::size_t cap) {
        std::size_t n = 0;
        for (; n < cap && *sent < size; ++n, ++*sent)
            buf[n] = static_cast<char>((*sent * 31 + static_cast<std::size_t>(c)) % 251);
        return n;
    };
}

// The ranks' working directory elsewhere (none when null) for a scope,
// whatever the environment held.
class workdir_variable {
public:
    explicit workdir_variable(const char* dir)
    {
        if (const char* v = std::getenv(NAME))
            before_ = v;
        if (dir != nullptr)
            ::setenv(NAME, dir, 1);
        else
            ::unsetenv(NAME);
    }
    ~workdir_variable()
    {
        if (before_)
            ::setenv(NAME, before_->c_str(), 1);
        else
            ::unsetenv(NAME);
    }
    workdir_variable(const workdir_variable&) = delete;
    workdir_variable& operator=(const workdir_variable&) = delete;

private:
    static constexpr const char* NAME = "FUZZCLUST_WORKDIR";
    std::optional<std::string> before_;
};

// A data set's directory, the side file every rank gets, the .mem file of
// every count, and the set-up of the run.
class dispatch_test : public ::testing::Test {
protected:
    static constexpr int C_MIN = 2, C_MAX = 7;

    void SetUp() override
    {
        write_file(home / "data.zx", "the records");
        write_file(home / "side.txt", "side file");
        for (int c = C_MIN; c <= C_MAX; ++c)
            write_file(dats / mem_name(c), "memberships of " + std::to_string(c));
        run_setup st;
        st.name = "t";
        st.dim = 1;
        st.c_min = C_MIN;
        st.c_max = C_MAX;
        st.search = true;
        packer p;
        put_setup(p, st);
        setup = p.bytes();
    }

    // Where a rank finds a file of rank 0's: `local(path, name)`.
    using finder = std::function<std::string(const std::string& path, const std::string& name)>;

    // What a count shows of the files its rank reads, so that every byte
    // that travelled is in the parts; `data`: the rank's "data.zx".
    void job(int c, part_sink& sink, const finder& local, const std::string& data) const
    {
        const std::string side = local((home / "side.txt").string(), "side.txt");
        const std::string absent = local((home / "absent").string(), "absent");
        sink.put(c, 0, "c=" + std::to_string(c) + " data=" + read_file(data) +
                           " side=" + read_file(side) + " absent=" + absent, {});
        const std::string mem = local((dats / mem_name(c)).string(), mem_name(c));
        const std::size_t size = c == C_MAX ? STREAM_BLOCK + 3 : static_cast<std::size_t>(c) * 10;
        sink.put(c, 1, "mem=" + read_file(mem),
                 {{"big", big_file(c, size)}, {"empty", big_file(c, 0)}});
    }

    // Rank 0's own files where they are.
    static std::string at_home(const std::string& path, const std::string&)
    {
        return fs::exists(path) ? path : std::string();
    }

    // Ranks other than 0: the programs' serve skeleton around the job.
    void serve_all(fake_ranks& ranks, int size, const count_job* job_of_rank = nullptr)
    {
        for (int r = 1; r < size; ++r)
            ranks.start(r, [this, job_of_rank](const spread_link& link) {
                const int status = serve_rank(link, [&](joined_run& run, run_state&,
                                                        const run_setup&, unpacker&) {
                    const std::string data = run.dir->path_of("data.zx");
                    serve_counts(link, run, [&](int c, part_sink& sink) {
                        if (job_of_rank != nullptr && link.rank() == 2)
                            return (*job_of_rank)(c, sink);
                        job(c, sink,
                            [&](const std::string& path, const std::string& name) {
                                return run.local(path, name);
                            },
                            data);
                    });
                });
                EXPECT_EQ(status, 0);
            });
    }

    // Rank 0 as the programs drive it: its own counts, then every part in
    // count order. Returns each part's payload and files, and where it ran.
    std::map<std::pair<int, int>, std::string> run_counts(const spread_link& link,
                                                         std::map<int, int>* ran_on = nullptr)
    {
        std::map<std::pair<int, int>, std::string> got;
        std::vector<rank_setup> setups =
            start_ranks(link, home.string(), home.string(), setup,
                        {{"side.txt", (home / "side.txt").string()},
                         {"absent", (home / "absent").string()}});
        rank_dir inbox(home.string(), 0);
        count_pool pool(link, C_MIN, C_MAX, PARTS, std::move(setups), inbox, [this](int c) {
            return std::vector<attachment>{{mem_name(c), (dats / mem_name(c)).string()}};
        });
        while (const auto c = pool.take())
            job(*c, pool.own(), at_home, (home / "data.zx").string());
        for (int c = C_MIN; c <= C_MAX; ++c)
            for (int part = 0; part < PARTS; ++part) {
                const count_part& p = pool.wait(c, part);
                std::string text = p.payload;
                for (const auto& f : p.files)
                    text += " | " + fs::path(f).filename().string() + ": " + read_file(f);
                got[{c, part}] = text;
                if (ran_on != nullptr)
                    (*ran_on)[c] = p.rank;
                pool.done_with(c, part);
            }
        pool.finish();
        return got;
    }

    work_dir wd;
    workdir_variable shared{nullptr};  // the ranks share rank 0's machine
    fs::path home = wd.root() / "work";
    fs::path dats = wd.root() / "dats";
    std::string setup;
};

struct spread_case {
    int size;
    bool streamed;  // the ranks work elsewhere: every file comes to them
};

void PrintTo(const spread_case& sc, std::ostream* os)
{
    *os << sc.size << " ranks, " << (sc.streamed ? "streamed" : "shared");
}

class same_parts_test : public dispatch_test, public ::testing::WithParamInterface<spread_case> {
};

TEST_P(same_parts_test, EveryRankGivesThePartsOfOne)
{
    std::map<std::pair<int, int>, std::string> alone;
    {
        fake_ranks one(1);
        alone = run_counts(one.link(0));
    }
    ASSERT_EQ(alone.size(), static_cast<std::size_t>((C_MAX - C_MIN + 1) * PARTS));

    const spread_case sc = GetParam();
    const fs::path elsewhere = wd.root() / "elsewhere";
    fs::create_directories(elsewhere);
    const workdir_variable workdir(sc.streamed ? elsewhere.c_str() : nullptr);
    std::map<std::pair<int, int>, std::string> spread;
    std::map<int, int> ran_on;
    {
        fake_ranks ranks(sc.size);
        serve_all(ranks, sc.size);
        spread = run_counts(ranks.link(0), &ran_on);
        ranks.join();
        for (int r = 1; r < sc.size; ++r)
            EXPECT_EQ(ranks.failure(r), "") << "rank " << r;
    }
    EXPECT_EQ(spread, alone);
    std::set<int> used;
    for (const auto& [c, r] : ran_on)
        used.insert(r);
    EXPECT_EQ(used.size(), static_cast<std::size_t>(sc.size)) << "every rank runs a count";
    // Nothing of the ranks is left behind.
    for (const fs::path& dir : {home, elsewhere})
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_EQ(e.path().filename().string().rfind(".fuzzclust-rank", 0), std::string::npos)
                << e.path();
}

INSTANTIATE_TEST_SUITE_P(Ranks, same_parts_test,
                         ::testing::Values(spread_case{2, false}, spread_case{4, false},
                                           spread_case{3, true}),
                         [](const auto& param) {
                             return std::to_string(param.param.size) +
                                    (param.param.streamed ? "_streamed" : "_shared");
                         });

TEST_F(dispatch_test, CountsGoOutLargestFirst)
{
    constexpr int SIZE = 3;
    fake_ranks ranks(SIZE);
    serve_all(ranks, SIZE);
    std::vector<rank_setup> setups = start_ranks(ranks.link(0), home.string(), home.string(),
                                                 setup, {});
    rank_dir inbox(home.string(), 0);
    count_pool pool(ranks.link(0), C_MIN, C_MAX, PARTS, std::move(setups), inbox,
                    [](int) { return std::vector<attachment>{}; });
    // Rank 0 runs only the count that is its own; the others get the rest.
    const auto first = pool.take();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, C_MAX);
    job(*first, pool.own(), at_home, (home / "data.zx").string());
    for (int c = C_MIN; c <= C_MAX; ++c)
        for (int part = 0; part < PARTS; ++part)
            pool.wait(c, part);
    pool.finish();
    ranks.join();

    // The counts rank 0 assigned, in the order it sent them (not the start's go).
    std::map<int, std::vector<int>> per_rank;
    std::vector<int> later;
    for (const auto& m : ranks.log()) {
        if (m.source != 0 || m.tag != spread_tag::assign)
            continue;
        unpacker u(m.bytes);
        const int c = u.get<std::int32_t>();
        if (c <= 0)
            continue;
        if (!per_rank[m.dest].empty())
            later.push_back(c);
        per_rank[m.dest].push_back(c);
    }
    // Each rank's first is the next largest after rank 0's, whoever asks first.
    for (int r = 1; r < SIZE; ++r)
        EXPECT_EQ(per_rank[r].at(0), C_MAX - r) << "rank " << r;
    std::vector<int> rest;
    for (int c = C_MAX - SIZE; c >= C_MIN; --c)
        rest.push_back(c);
    EXPECT_EQ(later, rest);
}

TEST_F(dispatch_test, FailedStreamStopsRankZeroWithTheRanksLine)
{
    constexpr int SIZE = 3;
    fake_ranks ranks(SIZE);
    // Rank 2's part file cannot be read: its line comes to rank 0 in the stream.
    const count_job broken = [](int c, part_sink& sink) {
        sink.put(c, 0, "", {});
        sink.put(c, 1, "", {{"big", [](char*, std::size_t) -> std::size_t {
                                 fail("Datei big kann nicht gelesen werden");
                             }}});
    };
    for (int r = 1; r < SIZE; ++r)
        ranks.start(r, [&](const spread_link& link) {
            auto run = join_run(link);
            ASSERT_TRUE(run.has_value());
            serve_counts(link, *run, [&](int c, part_sink& sink) {
                if (link.rank() == 2)
                    return broken(c, sink);
                job(c, sink, at_home, run->dir->path_of("data.zx"));
            });
        });
    try {
        run_counts(ranks.link(0));
        FAIL() << "the run went on";
    } catch (const run_error& e) {
        EXPECT_STREQ(e.what(), "Fehler: Datei big kann nicht gelesen werden");
    }
}

// A rank that dies, or fails outside its count, is ended by the launcher
// with every other: rank 0's handler then says which counts were left.
struct death_case {
    const char* name;
    bool dies;            // ends at once; otherwise its job fails
    const char* pattern;  // what the process says on its way out
};

void PrintTo(const death_case& dc, std::ostream* os)
{
    *os << "a rank that " << dc.name;
}

class rank_death_test : public dispatch_test, public ::testing::WithParamInterface<death_case> {
};

TEST_P(rank_death_test, RunStopsNamingTheUnfinishedCounts)
{
    const death_case dc = GetParam();
    const count_job ends = [dies = dc.dies](int, part_sink&) {
        if (dies) {
            // Gone without a word; the launcher then ends every rank.
            ::kill(::getpid(), SIGTERM);
            for (;;)
                ::pause();
        }
        fail("Platte voll");
    };
    EXPECT_EXIT(
        {
            install_interrupt_cleanup();
            // The handler writes on standard output; the test sees standard error.
            ::dup2(2, 1);
            fake_ranks ranks(3);
            serve_all(ranks, 3, &ends);
            run_counts(ranks.link(0));
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), dc.pattern);
}

INSTANTIATE_TEST_SUITE_P(
    Ranks, rank_death_test,
    ::testing::Values(
        death_case{"dies", true,
                   "\nFehler: Lauf abgebrochen \\(ein Rang ist ausgefallen oder der Lauf wurde "
                   "unterbrochen\\); unvollendet: .*Clusterzahl 5 auf Rang 2"},
        death_case{"fails", false,
                   "Fehler: Rang 2: Platte voll\n\nFehler: Lauf abgebrochen .*; unvollendet: "
                   ".*Clusterzahl 5 auf Rang 2"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
