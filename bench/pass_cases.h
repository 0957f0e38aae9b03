// What the pass and parts benchmarks share: the cases and their options,
// the data of a case, and the child a case runs in.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/run_state.h"
#include "base/workers.h"
#include "blobs.h"
#include "cluster/block_stream.h"
#include "child.h"
#include "timing.h"

struct bench_case {
    long n;
    int dim;
    int clust;
    bool agg;          // also run AGG passes
    double speed_up;   // goal: all threads at most 1/speed_up of one thread (0: none)
};

// The one-thread figures to beat are those of the peers, measured beside
// ours in peer_bench.
constexpr bench_case CASES[] = {
    {1'000'000, 4, 3, true, 7.0},
    {1'000'000, 16, 10, true, 10.0},
    {100'000, 16, 10, true, 0.0},
    {10'000'000, 4, 3, false, 0.0},  // memory must not grow with n
};
constexpr int N_CASES = sizeof CASES / sizeof CASES[0];
constexpr int BIG_CASE = 3;  // one run, at the last thread count given, suffices

inline std::string case_label(const bench_case& bc)
{
    char label[40];
    std::snprintf(label, sizeof label, "%ld,%d,%d", bc.n, bc.dim, bc.clust);
    return label;
}

inline int hardware_threads()
{
    unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : static_cast<int>(std::min<unsigned>(hw, MAX_WORKERS));
}

// "1,4,0" -> {1, 4, 0}.
inline std::vector<int> parse_list(const char* text)
{
    std::vector<int> out;
    std::string s(text);
    std::size_t pos = 0;
    while (pos <= s.size()) {
        std::size_t comma = s.find(',', pos);
        if (comma == std::string::npos)
            comma = s.size();
        out.push_back(std::atoi(s.substr(pos, comma - pos).c_str()));
        pos = comma + 1;
    }
    return out;
}

struct bench_options {
    std::vector<int> cases;
    std::vector<int> threads;  // 0 on the command line: every hardware thread
    int passes = 10;
    int big_passes = 3;        // at n = 1e7
    bool load = true;          // also run case 1 under a competing load
    std::string dir;
    bool own_dir = false;      // made here, removed at the end
};

inline void print_usage(const char* program, bool with_load)
{
    std::fprintf(stderr,
                 "usage: %s [--quick] [--case LIST] [--threads LIST] [--passes N] %s[--dir DIR]\n"
                 "  cases: 0 (1e6,4,3)  1 (1e6,16,10)  2 (1e5,16,10)  3 (1e7,4,3, FCM only)\n"
                 "  threads: 0 = all hardware threads (default: 1,0)\n"
                 "  --quick: 3 passes, cases 0-2, unless given otherwise\n%s",
                 program, with_load ? "[--no-load] " : "",
                 with_load ? "  --no-load: skip the runs under a competing load\n" : "");
}

// --quick, --case LIST, --threads LIST, --passes N, --dir DIR, and --no-load
// where `with_load`. False, after the usage, on anything else.
inline bool parse_options(int argc, char** argv, const char* program, bool with_load,
                          bench_options& opt)
{
    bool quick = false, passes_given = false;
    for (int a = 1; a < argc; ++a) {
        std::string s = argv[a];
        bool more = a + 1 < argc;
        if (s == "--quick")
            quick = true;
        else if (s == "--case" && more)
            opt.cases = parse_list(argv[++a]);
        else if (s == "--threads" && more)
            opt.threads = parse_list(argv[++a]);
        else if (s == "--passes" && more) {
            opt.passes = std::max(1, std::atoi(argv[++a]));
            passes_given = true;
        } else if (s == "--dir" && more)
            opt.dir = argv[++a];
        else if (s == "--no-load" && with_load)
            opt.load = false;
        else {
            print_usage(program, with_load);
            return false;
        }
    }
    if (quick && !passes_given)
        opt.passes = 3;
    if (passes_given)
        opt.big_passes = opt.passes;
    if (opt.cases.empty())
        opt.cases = quick ? std::vector<int>{0, 1, 2} : std::vector<int>{0, 1, 2, 3};
    if (opt.threads.empty())
        opt.threads = {1, 0};
    for (int& t : opt.threads)
        if (t <= 0)
            t = hardware_threads();
    for (int c : opt.cases)
        if (c < 0 || c >= N_CASES) {
            print_usage(program, with_load);
            return false;
        }
    return true;
}

// The scratch directory: the one given, or a fresh one under /tmp.
inline bool make_bench_dir(bench_options& opt, const char* prefix)
{
    opt.own_dir = opt.dir.empty();
    if (opt.own_dir) {
        std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            std::perror("mkdtemp");
            return false;
        }
        opt.dir = tmpl;
    }
    std::filesystem::create_directories(opt.dir);
    return true;
}

// The first line: the machine, the passes, the blocks and where the data are.
inline void print_heading(const char* what, const bench_options& opt)
{
    std::printf("%s: %d hardware threads, %d passes per figure (%d at n = 1e7), "
                "blocks of %d rows at dim 4, %d at dim 16, data in %s\n\n",
                what, hardware_threads(), opt.passes, opt.big_passes, pass_block_rows(4),
                pass_block_rows(16), opt.dir.c_str());
}

// The thread counts a case runs at.
inline std::vector<int> case_threads(int c, const bench_options& opt)
{
    if (c == BIG_CASE && opt.threads.size() > 1)
        return {opt.threads.back()};
    return opt.threads;
}

inline int case_passes(int c, const bench_options& opt)
{
    return c == BIG_CASE ? opt.big_passes : opt.passes;
}

// Writes the blobs of case `c` as "data.zx" into the scratch directory and
// their starting centres into `start`; false (the reason on standard error)
// when that fails.
inline bool write_case_data(int c, const bench_options& opt,
                            double (&start)[MAX_DIM][MAX_CLUST], bool say_time = true)
{
    const bench_case& bc = CASES[c];
    auto t0 = clock_type::now();
    try {
        make_blobs(bc.n, bc.dim, bc.clust, opt.dir, start);
    } catch (const run_error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return false;
    }
    if (say_time)
        std::fprintf(stderr, "case %d: data.zx written in %.0f ms\n", c, ms_since(t0));
    return true;
}

// The scratch files of a case, removed before the next one is written.
inline void remove_case_files(const bench_options& opt)
{
    namespace fs = std::filesystem;
    fs::remove(fs::path(opt.dir) / "data.zx");
    fs::remove(fs::path(opt.dir) / "data.zw");
}

// Runs `work(figures&)` for one case in a forked child working in `dir`,
// with the passes' "Change:" lines (which would break the tables) silenced.
template <class Figures, class Work>
bool run_case_child(const std::string& dir, Work work, Figures& out)
{
    return figures_from_child(
        [&](Figures& f) {
            if (std::freopen("/dev/null", "w", stdout) == nullptr)
                return false;
            if (::chdir(dir.c_str()) != 0) {
                std::fprintf(stderr, "cannot enter %s\n", dir.c_str());
                return false;
            }
            return work(f);
        },
        out);
}
