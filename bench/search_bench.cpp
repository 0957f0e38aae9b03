// Search benchmark: the density centre search over seeded Gaussian blobs,
// at one worker and at every hardware thread.
//
//   search_bench [--case LIST] [--n N --dim D [--counts A-B]] [--threads LIST] [--sampled 0|1]
//                [--dir DIR]
//
// LIST is comma separated: cases 0..4 (see CASES below), thread counts
// (0 = every hardware thread); --n and --dim run one case of their own,
// counts 2 to 4 or those of --counts, instead (a small one for instruction counts under
// callgrind). Each run is one call of search_centres over the case's
// counts; the time of each count is taken from the moment its console
// line appears, the search's console being read through a pipe. Every
// run's scratch files and centres are compared with the first run of the
// same case: they must be identical at every thread count.
//
// The record pairs of a run are those its stages score, h x h for a stage
// of h records, summed over the stages of every count; the first stage,
// the same for every count, is computed once, so fewer pairs are computed.
// At one thread the time per record pair is printed, at every thread count
// the CPU time (user + system) per pair, which a shared machine's load
// changes less than the wall time. The goals, for 50,000 x 4, counts 2 to
// 4: at most GOAL_PAIR_NS per pair at one thread, at most GOAL_ALL_S
// seconds at every hardware thread; printed with the load average.
//
// Then (unless --sampled 0) the search over 1,000,000 records, which runs
// over the evenly spread sample of 50,000, against the search over that
// sample written as a data set of its own, at every hardware thread: the
// files must be identical, and the goals are that the large data set costs
// at most 10 % more time and 10 % more peak memory than its sample.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files/dataset_files.h"
#include "files/scratch_io.h"
#include "base/run_state.h"
#include "base/workers.h"
#include "child.h"
#include "search/center_search.h"
#include "support/files.h"

namespace {

struct bench_case {
    int n;
    int dim;
    int c_min = 2;
    int c_max = 4;

    bool operator==(const bench_case&) const = default;
};

// The last is the sample of the analyst's path (200,000 x 8, counts 2 to 9).
constexpr bench_case CASES[] = {
    {20'000, 4}, {20'000, 16}, {50'000, 4}, {50'000, 16}, {50'000, 8, 2, 9}};
constexpr int N_CASES = sizeof CASES / sizeof CASES[0];
constexpr int DEFAULT_CASES = 4;  // the last case takes minutes at one thread
constexpr int MAX_COUNTS = 8;  // console lines timed per run
constexpr int BLOBS = 6;
constexpr unsigned SEED = 20261218;
constexpr bench_case GOAL_CASE = {50'000, 4};
constexpr double GOAL_PAIR_NS = 1.2;
constexpr double GOAL_ALL_S = 1.5;

using clock_type = std::chrono::steady_clock;

std::vector<int> parse_list(const char* text)
{
    std::vector<int> v;
    std::stringstream s(text);
    std::string item;
    while (std::getline(s, item, ','))
        v.push_back(std::atoi(item.c_str()));
    return v;
}

struct pair_counts {
    double scored = 0.0;    // h x h over every stage of every count
    double computed = 0.0;  // the same with the shared first stage once
};

pair_counts record_pairs(const bench_case& bc)
{
    pair_counts p;
    for (int c = bc.c_min; c <= bc.c_max; ++c) {
        const int k = neighbourhood_size(bc.n, c, NEIGHBOUR_PCT);
        double h = bc.n;
        for (int s = 0; s < c; ++s) {
            p.scored += h * h;
            if (s > 0 || c == bc.c_min)
                p.computed += h * h;
            h -= k;
        }
    }
    return p;
}

// Seeded blobs: BLOBS centres in [0, 10]^dim, unit spread around them.
void write_data(const bench_case& bc)
{
    std::mt19937_64 gen(SEED + static_cast<unsigned>(bc.n) + static_cast<unsigned>(bc.dim));
    std::uniform_real_distribution<double> where(0.0, 10.0);
    std::normal_distribution<double> spread(0.0, 1.0);
    std::vector<double> centres(static_cast<std::size_t>(BLOBS) * bc.dim);
    for (double& v : centres)
        v = where(gen);
    std::vector<double> rows(static_cast<std::size_t>(bc.n) * bc.dim);
    for (int j = 0; j < bc.n; ++j) {
        const int b = static_cast<int>(gen() % BLOBS);
        for (int d = 0; d < bc.dim; ++d)
            rows[static_cast<std::size_t>(j) * bc.dim + d] =
                centres[static_cast<std::size_t>(b) * bc.dim + d] + spread(gen);
    }
    write_doubles(DATA_FILE, rows);
}

struct run_figures {
    double count_s[MAX_COUNTS] = {};
    double total_s = 0.0;
    double cpu_s = 0.0;  // user + system of the process over the search
    long peak_kib = 0;  // peak resident memory of the process during the search
    std::string files;  // sum5.zw, out1.zx, out2.zx and the centres, for the comparison
};

double cpu_seconds()
{
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec * 1e-6; };
    return sec(use.ru_utime) + sec(use.ru_stime);
}

double load_average()
{
    double load = -1.0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1)
            load = -1.0;
        std::fclose(f);
    }
    return load;
}

// One call of search_centres with standard output on a pipe; a reader
// thread notes when each count's line arrives.
run_figures timed_search(const bench_case& bc, int threads)
{
    auto rs = std::make_unique<run_state>();
    rs->dim = bc.dim;
    rs->n_threads = threads;
    std::snprintf(rs->dataset, sizeof rs->dataset, "bench");
    {
        std::ofstream inz("../dats/bench.inz", std::ios::trunc);
        inz << bc.n << ' ' << bc.c_min << ' ' << bc.c_max << ' ' << bc.dim << '\n';
    }

    int fds[2];
    if (::pipe(fds) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    std::fflush(stdout);
    const int saved = ::dup(1);
    ::dup2(fds[1], 1);
    ::close(fds[1]);

    std::vector<clock_type::time_point> marks;
    std::mutex marks_mutex;
    std::thread reader([&] {
        const std::string mark = "lese Messdaten";
        std::string seen;
        char buf[4096];
        for (;;) {
            const ssize_t got = ::read(fds[0], buf, sizeof buf);
            if (got <= 0)
                break;
            const auto now = clock_type::now();
            const std::size_t before = seen.size();
            seen.append(buf, static_cast<std::size_t>(got));
            std::size_t at = before >= mark.size() ? before - mark.size() + 1 : 0;
            while ((at = seen.find(mark, at)) != std::string::npos) {
                std::lock_guard<std::mutex> lock(marks_mutex);
                marks.push_back(now);
                at += mark.size();
            }
        }
    });

    reset_peak_memory();
    const double cpu0 = cpu_seconds();
    const auto t0 = clock_type::now();
    rs->n_data = bc.n;
    rs->c_min = bc.c_min;
    rs->c_max = bc.c_max;
    search_centres(whole_search(*rs), trace::console()).copy_into(*rs);
    store_models(*rs, bc.c_min, bc.c_max);
    const auto t1 = clock_type::now();
    const double cpu1 = cpu_seconds();
    const long peak = peak_memory_kib();
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    reader.join();
    ::close(fds[0]);

    run_figures f;
    f.peak_kib = peak;
    f.total_s = std::chrono::duration<double>(t1 - t0).count();
    f.cpu_s = cpu1 - cpu0;
    for (int i = 0; i < MAX_COUNTS && i < static_cast<int>(marks.size()); ++i) {
        const auto end = i + 1 < static_cast<int>(marks.size()) ? marks[i + 1] : t1;
        f.count_s[i] = std::chrono::duration<double>(end - marks[i]).count();
    }
    f.files = read_file("sum5.zw") + read_file("out1.zx") + read_file("out2.zx");
    const int total = models_needed(bc.c_min, bc.c_max);
    for (int q = 0; q < total; ++q)
        for (int d = 0; d < bc.dim; ++d)
            f.files.append(reinterpret_cast<const char*>(&rs->models[d][q]), sizeof(double));
    return f;
}

constexpr bench_case SAMPLED = {1'000'000, 4};
constexpr double SAMPLED_GOAL = 1.10;  // time and peak memory against the sample's own search

// The search over SAMPLED.n records, then over its sample as "data.zx".
void sampled_figure(int workers)
{
    write_data(SAMPLED);
    const run_figures large = timed_search(SAMPLED, workers);

    {
        // Only the sample's rows are read: a buffer of the whole file, freed,
        // would stay in the heap and count in the second search's peak.
        std::vector<double> sample(static_cast<std::size_t>(MAX_SEARCH) * SAMPLED.dim);
        binary_file all(DATA_FILE, "rb");
        for (std::int64_t j = 0; j < MAX_SEARCH; ++j) {
            const std::int64_t row = j * SAMPLED.n / MAX_SEARCH;
            const std::size_t want = static_cast<std::size_t>(SAMPLED.dim);
            if (read_values_at(all.get(), sample.data() + j * SAMPLED.dim, row * SAMPLED.dim,
                               want) != want) {
                std::fprintf(stderr, "search_bench: %s cut short\n", DATA_FILE);
                std::exit(1);
            }
        }
        all.close();
        write_doubles(DATA_FILE, sample);
    }
    const run_figures small = timed_search({MAX_SEARCH, SAMPLED.dim}, workers);

    const double time_ratio = large.total_s / small.total_s;
    const double memory_ratio =
        static_cast<double>(large.peak_kib) / static_cast<double>(std::max(1L, small.peak_kib));
    std::printf("\nsampled search: %d records (dim %d, counts %d to %d, %d threads) against its "
                "sample of %d as a data set\n",
                SAMPLED.n, SAMPLED.dim, SAMPLED.c_min, SAMPLED.c_max, workers, MAX_SEARCH);
    std::printf("%9s %9s %9s %9s\n", "n_data", "total s", "peak MiB", "identical");
    std::printf("%9d %9.2f %9.1f %9s\n", SAMPLED.n, large.total_s, large.peak_kib / 1024.0,
                large.files == small.files ? "yes" : "NO");
    std::printf("%9d %9.2f %9.1f\n", MAX_SEARCH, small.total_s, small.peak_kib / 1024.0);
    std::printf("time ratio %.3f (goal at most %.2f: %s), peak memory ratio %.3f (goal at most "
                "%.2f: %s)\n",
                time_ratio, SAMPLED_GOAL, time_ratio <= SAMPLED_GOAL ? "met" : "missed",
                memory_ratio, SAMPLED_GOAL, memory_ratio <= SAMPLED_GOAL ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv)
{
    // Unbuffered, so that each console line of the search reaches the pipe
    // when it is printed.
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    std::vector<int> cases, threads = {1, 0};
    bool sampled = true;
    int own_n = 0, own_dim = 4, own_c_min = 2, own_c_max = 4;
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("fuzzclust-search-bench-" + std::to_string(::getpid()));
    for (int i = 0; i < DEFAULT_CASES; ++i)
        cases.push_back(i);
    for (int a = 1; a < argc; ++a)
        if (std::strcmp(argv[a], "--help") == 0 || std::strcmp(argv[a], "-h") == 0) {
            std::printf("search_bench [--case LIST] [--n N --dim D [--counts A-B]] [--threads LIST] "
                        "[--sampled 0|1] [--dir DIR]\n"
                        "  --case LIST     cases 0..%d: (20000, 4) (20000, 16) (50000, 4) "
                        "(50000, 16), counts 2-4; (50000, 8), counts 2-9; default 0-3\n"
                        "  --n N --dim D   one case of N records of D values instead\n"
                        "  --counts A-B    the counts of that case; default 2-4\n"
                        "  --threads LIST  thread counts, 0 = every hardware thread; default 1,0\n"
                        "  --sampled 0|1   the sampled search of 1,000,000 records; default 1\n"
                        "  --dir DIR       scratch directory; default a fresh one under /tmp\n",
                        N_CASES - 1);
            return 0;
        }
    for (int a = 1; a + 1 < argc; a += 2) {
        if (std::strcmp(argv[a], "--n") == 0)
            own_n = std::atoi(argv[a + 1]);
        else if (std::strcmp(argv[a], "--dim") == 0)
            own_dim = std::atoi(argv[a + 1]);
        else if (std::strcmp(argv[a], "--counts") == 0 &&
                 std::sscanf(argv[a + 1], "%d-%d", &own_c_min, &own_c_max) != 2)
            own_c_min = own_c_max = std::atoi(argv[a + 1]);
        else if (std::strcmp(argv[a], "--case") == 0)
            cases = parse_list(argv[a + 1]);
        else if (std::strcmp(argv[a], "--threads") == 0)
            threads = parse_list(argv[a + 1]);
        else if (std::strcmp(argv[a], "--dir") == 0)
            dir = argv[a + 1];
        else if (std::strcmp(argv[a], "--sampled") == 0)
            sampled = std::atoi(argv[a + 1]) != 0;
    }
    const int hardware = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::filesystem::create_directories(dir / "work");
    std::filesystem::create_directories(dir / "dats");
    std::filesystem::current_path(dir / "work");

    std::printf("density centre search, %d hardware threads, load average %.2f\n", hardware,
                load_average());
    std::printf("(the first stage, the same for every count, is computed once, in the time of "
                "the first count)\n");
    std::printf("%7s %4s %6s %8s %9s %9s %9s %9s %9s %10s  %s\n", "n_data", "dim", "counts",
                "threads", "total s", "speed-up", "ns/pair", "ns/comp", "cpu ns/p", "identical",
                "s per count");
    std::vector<bench_case> runs;
    if (own_n > 0)
        runs.push_back({own_n, own_dim, own_c_min, own_c_max});
    else
        for (int ci : cases)
            if (ci >= 0 && ci < N_CASES)
                runs.push_back(CASES[ci]);
    double goal_pair_ns = -1.0, goal_all_s = -1.0;
    for (const bench_case& bc : runs) {
        write_data(bc);
        const pair_counts pairs = record_pairs(bc);
        double single = 0.0;
        std::string first_files;
        for (int t : threads) {
            const int workers = t <= 0 ? hardware : t;
            const run_figures f = timed_search(bc, workers);
            if (first_files.empty())
                first_files = f.files;
            if (workers == 1)
                single = f.total_s;
            char speed[16] = "-", per_pair[16] = "-", per_computed[16] = "-";
            if (single > 0.0 && workers > 1)
                std::snprintf(speed, sizeof speed, "%.2f", single / f.total_s);
            if (workers == 1) {
                std::snprintf(per_pair, sizeof per_pair, "%.2f", f.total_s / pairs.scored * 1e9);
                std::snprintf(per_computed, sizeof per_computed, "%.2f",
                              f.total_s / pairs.computed * 1e9);
            }
            char counts[16];
            std::snprintf(counts, sizeof counts, "%d-%d", bc.c_min, bc.c_max);
            std::string each;
            for (int i = 0; i < std::min(MAX_COUNTS, bc.c_max - bc.c_min + 1); ++i) {
                char one[24];
                std::snprintf(one, sizeof one, "%s%.2f", i > 0 ? " " : "", f.count_s[i]);
                each += one;
            }
            std::printf("%7d %4d %6s %8d %9.2f %9s %9s %9s %9.2f %10s  %s\n", bc.n, bc.dim, counts,
                        workers, f.total_s, speed, per_pair, per_computed,
                        f.cpu_s / pairs.scored * 1e9, f.files == first_files ? "yes" : "NO",
                        each.c_str());
            if (bc == GOAL_CASE) {
                if (workers == 1)
                    goal_pair_ns = f.total_s / pairs.scored * 1e9;
                if (workers == hardware)
                    goal_all_s = f.total_s;
            }
        }
        std::printf("%7s %4s record pairs scored %.3g, computed %.3g\n", "", "", pairs.scored,
                    pairs.computed);
    }
    if (goal_pair_ns >= 0.0)
        std::printf("goal: %d x %d at one thread at most %.1f ns per record pair: %.2f, %s "
                    "(load average %.2f)\n",
                    GOAL_CASE.n, GOAL_CASE.dim, GOAL_PAIR_NS, goal_pair_ns,
                    goal_pair_ns <= GOAL_PAIR_NS ? "met" : "missed", load_average());
    if (goal_all_s >= 0.0)
        std::printf("goal: %d x %d at %d threads at most %.1f s: %.2f s, %s (load average %.2f)\n",
                    GOAL_CASE.n, GOAL_CASE.dim, hardware, GOAL_ALL_S, goal_all_s,
                    goal_all_s <= GOAL_ALL_S ? "met" : "missed", load_average());
    if (sampled)
        sampled_figure(hardware);
    std::filesystem::current_path(dir.parent_path());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
