// The cluster counts of one run on several processes: counts 2 to 9 of
// 1,000,000 records of 8 values (seeded blobs, stored starting centres;
// 2 to 10 would need 54 centre models, a run holds at most MAX_MODELS = 50),
// once by one process with 15 workers and once by `mpirun -n 3` with 5
// workers per rank on the same machine. Both must leave the same bytes
// (standard output, the result files, the parameter file, the scratch
// files); the times are printed. From the one process's time per count
// (read from its console trace through a pipe: a count starts at its
// "Center: 1" line) follows a model of K machines with one rank each: the
// counts handed out largest first, rank 0 first, each to the rank free
// first, so the run takes as long as its busiest rank, which is never less
// than the largest count; plus "data.zx" sent once to every other machine
// and the clusters of every record (one byte each) sent back per count.
//
//   mpi_bench [--n N] [--dim D] [--cmin C] [--cmax C] [--threads T] [--ranks K]
//             [--rank-threads T] [--machines 1,2,3,4,8] [--gbit G] [--dir DIR]
//
// A smoke run at a tiny size: mpi_bench --n 2000 --threads 2 --ranks 2 --rank-threads 1
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/files.h"
#include "timing.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* NAME = "bench";

struct options {
    long n = 1'000'000;
    int dim = 8;
    int c_min = 2;
    int c_max = 9;
    int threads = 15;
    int ranks = 3;
    int rank_threads = 5;
    std::vector<int> machines{1, 2, 3, 4, 8};
    double gbit = 10.0;  // the network between the machines of the model
    std::string dir;
};

std::vector<int> int_list(const char* s)
{
    std::vector<int> v;
    for (const char* p = s; *p != '\0';) {
        char* end = nullptr;
        v.push_back(static_cast<int>(std::strtol(p, &end, 10)));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p != '\0')
            break;
    }
    return v;
}

options parse(int argc, char** argv)
{
    options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char* v = argv[i + 1];
        if (a == "--n")
            o.n = std::atol(v);
        else if (a == "--dim")
            o.dim = std::atoi(v);
        else if (a == "--cmin")
            o.c_min = std::atoi(v);
        else if (a == "--cmax")
            o.c_max = std::atoi(v);
        else if (a == "--threads")
            o.threads = std::atoi(v);
        else if (a == "--ranks")
            o.ranks = std::atoi(v);
        else if (a == "--rank-threads")
            o.rank_threads = std::atoi(v);
        else if (a == "--machines")
            o.machines = int_list(v);
        else if (a == "--gbit")
            o.gbit = std::atof(v);
        else if (a == "--dir")
            o.dir = v;
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            std::exit(2);
        }
    }
    return o;
}

// The data set in `tree`/dats: c_max seeded blobs, and for every count c
// its c starting centres picked among the records.
void write_dataset(const options& o, const fs::path& tree)
{
    fs::create_directories(tree / "dats");
    fs::create_directories(tree / "work");
    std::mt19937_64 rng(20261219);
    const int blobs = o.c_max;
    std::uniform_real_distribution<double> where(-10.0, 10.0), spread(0.5, 2.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::uniform_int_distribution<int> pick(0, blobs - 1);
    std::vector<double> mean(static_cast<std::size_t>(blobs * o.dim)), sd(mean.size());
    for (std::size_t k = 0; k < mean.size(); ++k) {
        mean[k] = where(rng);
        sd[k] = spread(rng);
    }
    std::FILE* ind = std::fopen((tree / "dats" / (std::string(NAME) + ".ind")).c_str(), "w");
    std::uniform_int_distribution<long> any(0, o.n - 1);
    std::vector<long> starts;
    for (int c = o.c_min; c <= o.c_max; ++c)
        for (int i = 0; i < c; ++i)
            starts.push_back(any(rng));

    std::map<long, std::string> start_rows;
    for (long j : starts)
        start_rows[j];
    for (long j = 0; j < o.n; ++j) {
        const int b = pick(rng);
        std::string line;
        char v[32];
        for (int d = 0; d < o.dim; ++d) {
            std::snprintf(v, sizeof v, "%.6f ",
                          mean[static_cast<std::size_t>(b * o.dim + d)] +
                              sd[static_cast<std::size_t>(b * o.dim + d)] * noise(rng));
            line += v;
        }
        auto it = start_rows.find(j);
        if (it != start_rows.end())
            it->second = line;
        line.back() = '\n';
        std::fputs(line.c_str(), ind);
    }
    std::fclose(ind);
    std::FILE* inz = std::fopen((tree / "dats" / (std::string(NAME) + ".inz")).c_str(), "w");
    std::fprintf(inz, "%ld %d %d %d\n", o.n, o.c_min, o.c_max, o.dim);
    for (long j : starts)
        std::fprintf(inz, "%s\n", start_rows[j].c_str());
    std::fclose(inz);
}

struct timed_run {
    int status = -1;
    double seconds = 0.0;
    std::vector<double> count_start;  // seconds from the start to each "Center: 1" line
    std::string out;
};

// Runs `words` in `dir` with standard output on a pipe, each line's time noted.
timed_run run(const std::vector<std::string>& words, const fs::path& dir,
              const std::string& threads)
{
    int fd[2];
    if (::pipe(fd) != 0)
        std::exit(1);
    const auto t0 = clock_type::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fd[1], 1);
        ::close(fd[0]);
        ::close(fd[1]);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::setenv("FUZZCLUST_THREADS", threads.c_str(), 1);
        if (::chdir(dir.c_str()) != 0)
            ::_exit(126);
        std::vector<char*> argv;
        for (const auto& w : words)
            argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fd[1]);
    timed_run r;
    std::FILE* in = ::fdopen(fd[0], "r");
    char* line = nullptr;
    std::size_t cap = 0;
    while (::getline(&line, &cap, in) > 0) {
        r.out += line;
        if (std::string(line).rfind("Center: 1 ", 0) == 0)
            r.count_start.push_back(ms_since(t0) / 1000.0);
    }
    std::free(line);
    std::fclose(in);
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.seconds = ms_since(t0) / 1000.0;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::map<std::string, std::string> files_below(const fs::path& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            files[fs::relative(e.path(), dir).string()] = read_file(e.path());
    return files;
}

// The run on K machines: counts largest first, rank 0 taking the first,
// every next one to the rank that is free first.
double model_seconds(const std::map<int, double>& per_count, int machines, double send_data,
                     double send_result)
{
    std::vector<double> busy(static_cast<std::size_t>(machines), 0.0);
    for (std::size_t r = 1; r < busy.size(); ++r)
        busy[r] = send_data;
    bool first = true;
    for (auto it = per_count.rbegin(); it != per_count.rend(); ++it) {
        auto free_rank = first ? busy.begin() : std::min_element(busy.begin(), busy.end());
        *free_rank += it->second + (free_rank == busy.begin() ? 0.0 : send_result);
        first = false;
    }
    return *std::max_element(busy.begin(), busy.end());
}

}  // namespace

int main(int argc, char** argv)
{
    const options o = parse(argc, argv);
    // A fresh folder of its own inside the given one (or the temporary folder).
    std::string made = ((o.dir.empty() ? fs::temp_directory_path() : fs::path(o.dir)) /
                        "fuzzclust-mpi-bench-XXXXXX")
                           .string();
    if (::mkdtemp(made.data()) == nullptr) {
        std::fprintf(stderr, "cannot make a folder in %s\n", o.dir.c_str());
        return 2;
    }
    const fs::path base = made;
    const fs::path one = base / "one", spread = base / "spread";
    std::printf("counts %d-%d of %ld x %d, stored centres\n", o.c_min, o.c_max, o.n, o.dim);
    write_dataset(o, one);
    fs::copy(one, spread, fs::copy_options::recursive);

    const std::vector<std::string> program{FUZZCLUST_BIN, NAME, "2", "1"};
    const timed_run a = run(program, one / "work", std::to_string(o.threads));
    std::vector<std::string> launch{"mpirun", "--oversubscribe", "-n", std::to_string(o.ranks),
                                    "-x", "FUZZCLUST_THREADS"};
    if (::geteuid() == 0)
        launch.insert(launch.begin() + 1, "--allow-run-as-root");
    launch.insert(launch.end(), program.begin(), program.end());
    const timed_run b = run(launch, spread / "work", std::to_string(o.rank_threads));

    const bool same = a.status == 0 && b.status == 0 && a.out == b.out &&
                      files_below(one) == files_below(spread);
    std::printf("one process, %d workers:      %8.2f s (status %d)\n", o.threads, a.seconds,
                a.status);
    std::printf("mpirun -n %d, %d workers each: %8.2f s (status %d)\n", o.ranks, o.rank_threads,
                b.seconds, b.status);
    std::printf("same bytes: %s\n", same ? "yes" : "NO");

    // Per count: from its "Center: 1" line to the next one (the last to the end).
    std::map<int, double> per_count;
    if (static_cast<int>(a.count_start.size()) == o.c_max - o.c_min + 1) {
        std::printf("\n| c | s (one process) |\n|---|---|\n");
        for (int c = o.c_min; c <= o.c_max; ++c) {
            const std::size_t k = static_cast<std::size_t>(c - o.c_min);
            const double end = k + 1 < a.count_start.size() ? a.count_start[k + 1] : a.seconds;
            per_count[c] = end - a.count_start[k];
            std::printf("| %d | %.2f |\n", c, per_count[c]);
        }
        const double before = a.count_start.front();  // conversion, before any count
        const double bytes_per_second = o.gbit * 1e9 / 8.0;
        const double send_data = static_cast<double>(o.n) * o.dim * 8.0 / bytes_per_second;
        const double send_result = static_cast<double>(o.n) / bytes_per_second;
        std::printf("\nmodel, one rank of %d workers per machine, %.0f Gbit/s between them "
                    "(data.zx %.2f s per machine, clusters %.3f s per count):\n",
                    o.threads, o.gbit, send_data, send_result);
        std::printf("| machines | s | speed-up |\n|---|---|---|\n");
        double total = 0.0;
        for (const auto& [c, s] : per_count)
            total += s;
        for (int k : o.machines) {
            if (k < 1)
                continue;
            const double s = before + model_seconds(per_count, k, send_data, send_result);
            std::printf("| %d | %.2f | %.2f |\n", k, s, (before + total) / s);
        }
        std::printf("(no machine count runs faster than the largest count, %.2f s, plus %.2f s "
                    "before the first)\n",
                    per_count.rbegin()->second, before);
    }
    if (!same)
        std::printf("one process said:\n%s\n", a.out.substr(a.out.size() > 400 ? a.out.size() - 400 : 0).c_str());
    fs::remove_all(base);
    return same ? 0 : 1;
}
