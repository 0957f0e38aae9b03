// fuzzclust-report against the fuzzclust run before it, as an analyst runs
// them: 200,000 records of 8 values from 5 seeded Gaussian blobs (standard
// deviations 0.5 to 2.0, every column z-scored), counts 2 to 9, the run
// searching its centres ("fuzzclust big <m> 0"), then the report from the
// stored centres. The report, which takes each count's state from the run's
// state files, should take at most 0.5 times the run. Prints per method the
// run, the report, the report with --gzip and, for comparison, the report
// with the state files removed (it then replays every count), the sizes of
// the memberships files, the load average, and met or missed.
//
//   report_bench [--records N] [--methods 2] [--start search|stored] [--keep]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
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
constexpr int C_MIN = 2, C_MAX = 9;
constexpr int BLOBS = 5;
constexpr double GOAL = 0.5;
constexpr std::uint64_t SEED = 7;

// The data set in `dats`: BLOBS blobs with centres uniform in [-10, 10]
// and one standard deviation each, uniform in [0.5, 2.0]; then every
// column z-scored. With `stored`, centres for every count: records drawn
// from the data, as a search would.
void write_dataset(const fs::path& dats, long n, bool stored)
{
    std::mt19937_64 rng(SEED);
    std::uniform_real_distribution<double> where(-10.0, 10.0);
    std::uniform_real_distribution<double> spread(0.5, 2.0);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::uniform_int_distribution<int> blob(0, BLOBS - 1);
    double centre[BLOBS][DIM], sd[BLOBS];
    for (int b = 0; b < BLOBS; ++b) {
        for (int d = 0; d < DIM; ++d)
            centre[b][d] = where(rng);
        sd[b] = spread(rng);
    }
    std::vector<double> x(static_cast<std::size_t>(n) * DIM);
    for (long k = 0; k < n; ++k) {
        const int b = blob(rng);
        for (int d = 0; d < DIM; ++d)
            x[static_cast<std::size_t>(k) * DIM + static_cast<std::size_t>(d)] =
                centre[b][d] + sd[b] * noise(rng);
    }
    for (int d = 0; d < DIM; ++d) {
        double sum = 0.0, sq = 0.0;
        for (long k = 0; k < n; ++k)
            sum += x[static_cast<std::size_t>(k) * DIM + static_cast<std::size_t>(d)];
        const double mean = sum / static_cast<double>(n);
        for (long k = 0; k < n; ++k) {
            const double t = x[static_cast<std::size_t>(k) * DIM + static_cast<std::size_t>(d)] - mean;
            sq += t * t;
        }
        const double s = std::sqrt(sq / static_cast<double>(n));
        for (long k = 0; k < n; ++k) {
            double& v = x[static_cast<std::size_t>(k) * DIM + static_cast<std::size_t>(d)];
            v = (v - mean) / s;
        }
    }
    std::FILE* ind = std::fopen((dats / "big.ind").c_str(), "w");
    for (std::size_t k = 0; k < x.size(); ++k)
        std::fprintf(ind, "%.10g%c", x[k], (k + 1) % DIM != 0 ? ' ' : '\n');
    std::fclose(ind);
    std::FILE* inz = std::fopen((dats / "big.inz").c_str(), "w");
    std::fprintf(inz, "%ld %d %d %d\n", n, C_MIN, C_MAX, DIM);
    std::uniform_int_distribution<long> pick(0, std::min(n, 1000L) - 1);
    for (int c = C_MIN; c <= C_MAX && stored; ++c)
        for (int i = 0; i < c; ++i) {
            const long k = pick(rng);
            for (int d = 0; d < DIM; ++d)
                std::fprintf(inz, "%3.10e ", x[static_cast<std::size_t>(k) * DIM + static_cast<std::size_t>(d)]);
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

// Megabytes of the memberships files in `dir`: "bigc<c>" and `ending`.
double megabytes(const fs::path& dir, const std::string& ending)
{
    double bytes = 0.0;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("bigc") && name.ends_with(ending) && name.find('-') == std::string::npos)
            bytes += static_cast<double>(e.file_size());
    }
    return bytes / 1e6;
}

std::string load_average()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv)
{
    long n = 200000;
    std::string methods = "2";
    bool keep = false, stored = false;
    for (int a = 1; a < argc; ++a) {
        const std::string w = argv[a];
        if (w == "--records" && a + 1 < argc)
            n = std::atol(argv[++a]);
        else if (w == "--methods" && a + 1 < argc)
            methods = argv[++a];
        else if (w == "--start" && a + 1 < argc && (std::string(argv[a + 1]) == "search" ||
                                                     std::string(argv[a + 1]) == "stored"))
            stored = std::string(argv[++a]) == "stored";
        else if (w == "--keep")
            keep = true;
        else {
            std::fprintf(stderr, "usage: report_bench [--records N] [--methods 0,1,2] "
                                 "[--start search|stored] [--keep]\n");
            return 2;
        }
    }
    if (n < 1) {
        std::fprintf(stderr, "report_bench: --records takes a positive number\n");
        return 2;
    }
    const fs::path root = fs::temp_directory_path() / ("report-bench-" + std::to_string(::getpid()));
    std::printf("%ld records of %d values (%d blobs, z-scored), counts %d to %d, centres %s\n", n,
                DIM, BLOBS, C_MIN, C_MAX, stored ? "stored" : "searched by the run");
    std::printf("load average before: %s\n", load_average().c_str());
    std::printf("%-7s %9s %9s %9s %9s %7s %7s %9s %9s  %s\n", "method", "run s", "report s",
                "gzip s", "replay s", "ratio", "gzip", "csv MB", "csv.gz MB", "report at most 0.5 x run");
    bool all_met = true;
    for (char m : methods) {
        if (m < '0' || m > '2')
            continue;
        // A fresh data set per method: a search appends its centres.
        fs::remove_all(root);
        fs::create_directories(root / "dats");
        fs::create_directories(root / "work");
        write_dataset(root / "dats", n, stored);
        const std::string cd = "cd '" + (root / "work").string() + "' && ";
        const std::string report = cd + "'" FUZZCLUST_REPORT_BIN "' big " + m;
        const double run =
            timed(cd + "'" FUZZCLUST_BIN "' big " + m + (stored ? " 1" : " 0") + " </dev/null >/dev/null");
        const double rep = timed(report + " --out ../plain >/dev/null 2>&1");
        const double gz = timed(report + " --gzip --out ../gz >/dev/null 2>&1");
        for (int c = C_MIN; c <= C_MAX; ++c)
            fs::remove(root / "dats" / ("bigc" + std::to_string(c) + ".state"));
        const double replay = timed(report + " --out ../replay >/dev/null 2>&1");
        const bool met = rep <= GOAL * run;
        all_met = all_met && met;
        std::printf("%-7c %9.2f %9.2f %9.2f %9.2f %7.2f %7.2f %9.1f %9.1f  %s\n", m, run, rep, gz,
                    replay, rep / run, gz / run, megabytes(root / "plain", ".csv"),
                    megabytes(root / "gz", ".csv.gz"), met ? "met" : "missed");
        std::fflush(stdout);
    }
    std::printf("load average after: %s\n", load_average().c_str());
    if (!keep)
        fs::remove_all(root);
    else
        std::printf("tree kept: %s\n", root.c_str());
    return all_met ? 0 : 1;
}
