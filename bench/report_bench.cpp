// fuzzclust-report against the fuzzclust run it replays: 1,000,000 records
// of 8 values from seeded Gaussian blobs, counts 2 to 5 from stored
// centres. The report (replay, memberships files, indices, page) should take
// at most 1.5 times the run of the same method. Prints both times, the
// ratio, and met or missed, per method.
//
//   report_bench [--records N] [--methods 0,1,2] [--keep]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int DIM = 8;
constexpr int C_MIN = 2, C_MAX = 5;
constexpr int BLOBS = 4;
constexpr double GOAL = 1.5;
constexpr std::uint64_t SEED = 20261218;

// The data set: BLOBS blobs with centres uniform in [-10, 10]; stored
// centres for every count: records drawn from the data, as a search would.
void write_dataset(const fs::path& dats, long n)
{
    std::mt19937_64 rng(SEED);
    std::uniform_real_distribution<double> where(-10.0, 10.0);
    std::uniform_real_distribution<double> spread(0.5, 2.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::uniform_int_distribution<int> blob(0, BLOBS - 1);
    double centre[BLOBS][DIM], sd[BLOBS][DIM];
    for (int b = 0; b < BLOBS; ++b)
        for (int d = 0; d < DIM; ++d) {
            centre[b][d] = where(rng);
            sd[b][d] = spread(rng);
        }
    std::FILE* ind = std::fopen((dats / "big.ind").c_str(), "w");
    std::vector<std::vector<double>> first;
    for (long k = 0; k < n; ++k) {
        const int b = blob(rng);
        std::vector<double> row(DIM);
        for (int d = 0; d < DIM; ++d) {
            row[static_cast<std::size_t>(d)] = centre[b][d] + sd[b][d] * noise(rng);
            std::fprintf(ind, "%.10g%c", row[static_cast<std::size_t>(d)], d + 1 < DIM ? ' ' : '\n');
        }
        if (k < 1000)
            first.push_back(row);
    }
    std::fclose(ind);
    std::FILE* inz = std::fopen((dats / "big.inz").c_str(), "w");
    std::fprintf(inz, "%ld %d %d %d\n", n, C_MIN, C_MAX, DIM);
    std::uniform_int_distribution<int> pick(0, static_cast<int>(first.size()) - 1);
    for (int c = C_MIN; c <= C_MAX; ++c)
        for (int i = 0; i < c; ++i) {
            for (double v : first[static_cast<std::size_t>(pick(rng))])
                std::fprintf(inz, "%3.10e ", v);
            std::fprintf(inz, "\n");
        }
    std::fclose(inz);
}

double timed(const std::string& command)
{
    const auto t0 = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (status != 0) {
        std::fprintf(stderr, "failed (%d): %s\n", status, command.c_str());
        std::exit(1);
    }
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    long n = 1000000;
    std::string methods = "0,1,2";
    bool keep = false;
    for (int a = 1; a < argc; ++a) {
        const std::string w = argv[a];
        if (w == "--records" && a + 1 < argc)
            n = std::atol(argv[++a]);
        else if (w == "--methods" && a + 1 < argc)
            methods = argv[++a];
        else if (w == "--keep")
            keep = true;
        else {
            std::fprintf(stderr, "usage: report_bench [--records N] [--methods 0,1,2] [--keep]\n");
            return 2;
        }
    }
    const fs::path root = fs::temp_directory_path() / ("report-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "dats");
    fs::create_directories(root / "work");
    write_dataset(root / "dats", n);
    std::printf("%ld records of %d values, counts %d to %d, stored centres\n", n, DIM, C_MIN, C_MAX);
    std::printf("%-10s %14s %14s %7s  %s\n", "method", "fuzzclust s", "report s", "ratio",
                "goal <= 1.5");
    bool all_met = true;
    for (char m : methods) {
        if (m < '0' || m > '2')
            continue;
        const std::string cd = "cd '" + (root / "work").string() + "' && ";
        const double run = timed(cd + "'" FUZZCLUST_BIN "' big " + m + " 1 </dev/null >/dev/null");
        const double rep = timed(cd + "'" FUZZCLUST_REPORT_BIN "' big " + m + " >/dev/null 2>&1");
        const bool met = rep <= GOAL * run;
        all_met = all_met && met;
        std::printf("%-10c %14.2f %14.2f %7.2f  %s\n", m, run, rep, rep / run, met ? "met" : "missed");
        std::fflush(stdout);
    }
    if (!keep)
        fs::remove_all(root);
    else
        std::printf("tree kept: %s\n", root.c_str());
    return all_met ? 0 : 1;
}
