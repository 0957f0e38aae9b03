// fuzzclust-import on a generated CSV file: 1,000,000 rows of 8 columns
// (header line, values as a spreadsheet writes them), run as the user runs
// it, pinned to one core. Prints the time, rows per second and the peak
// resident memory, and whether the goals are met: the import under 5 s,
// and its memory independent of the row count (the same run at a tenth of
// the rows peaks within 10 % or 2 MiB of it).
//
//   import_bench [--rows N] [--cols D] [--keep]
#include <sched.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "child.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace {

// Limit on the wall time of the plain import of the large file, start of the process included. The
// run with --standardize is not held to it.
constexpr double GOAL_SECONDS = 5.0;

// `status` is the exit status of the import, or -1 when a signal ended it or no child could be
// made. The peak is in KiB, the unit Linux uses for ru_maxrss.
struct figures {
    double seconds = 0.0;
    double cpu_seconds = 0.0;
    long peak_kib = 0;
    int status = -1;
};

// The fixed seed makes the data repeatable, and with equal columns a shorter file holds the same
// leading rows as a longer one. The two memory runs therefore differ in length and not in kind of
// data. A failure ends the program with status 2.
void write_csv(const fs::path& file, long rows, int cols)
{
    std::FILE* f = std::fopen(file.c_str(), "w");
    if (f == nullptr) {
        std::perror("csv");
        std::exit(2);
    }
    for (int d = 0; d < cols; ++d)
        std::fprintf(f, "%sx%d", d > 0 ? "," : "", d + 1);
    std::fputc('\n', f);
    std::mt19937_64 gen(8);
    std::normal_distribution<double> value(0.0, 25.0);
    for (long r = 0; r < rows; ++r) {
        // Column d is centred on 10 * d with a spread of 25, so the columns differ in their means;
        // %.6g keeps six significant digits.
        for (int d = 0; d < cols; ++d)
            std::fprintf(f, "%s%.6g", d > 0 ? "," : "", value(gen) + 10.0 * d);
        std::fputc('\n', f);
    }
    // Closing flushes the last buffered rows, so a full disk can show up as late as here.
    if (std::fclose(f) != 0) {
        std::perror("csv");
        std::exit(2);
    }
}

// Runs the import in `work` on one core, standard output discarded.
figures run_import(const fs::path& work, const std::vector<std::string>& args)
{
    std::vector<std::string> words{FUZZCLUST_IMPORT_BIN};
    words.insert(words.end(), args.begin(), args.end());
    // Holds pointers into `words`, which must stay alive and unchanged until the exec. execv needs
    // the null pointer at the end.
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    // Started before the fork, so the wall time includes making the process and loading the
    // program, as a user would see it.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = start_child([&] {
        cpu_set_t allowed, one;
        CPU_ZERO(&one);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
            // Takes the first core this process may use, as core 0 may be outside the allowed set.
            // The pinning survives execv. When the set cannot be read, the import runs unpinned.
            for (int c = 0; c < CPU_SETSIZE; ++c) {
                if (CPU_ISSET(c, &allowed)) {
                    CPU_SET(c, &one);
                    break;
                }
            }
            ::sched_setaffinity(0, sizeof one, &one);
        }
        const int null = ::open("/dev/null", O_WRONLY);
        if (::chdir(work.c_str()) != 0 || null < 0)
            return 126;
        ::dup2(null, 1);
        ::execv(argv[0], argv.data());
        // Reached only when execv fails, since on success it does not return. As in a shell, 127
        // means the program did not start and 126 that the preparation failed; both print as
        // FAILED.
        return 127;
    });
    // Stays zero when the fork fails, so the figures are defined in that case too.
    rusage ru{};
    const int status = pid < 0 ? -1 : wait_child(pid, &ru);
    figures f;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                    1e-6 * static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
    f.peak_kib = ru.ru_maxrss;
    f.status = status;
    return f;
}

void print_row(const char* what, long rows, const figures& f)
{
    std::printf("%-28s %10ld %8.2f s %8.2f s %12.0f %9.1f MiB  %s\n", what, rows, f.seconds,
                f.cpu_seconds, static_cast<double>(rows) / f.seconds,
                static_cast<double>(f.peak_kib) / 1024.0, f.status == 0 ? "ok" : "FAILED");
}

}  // namespace

int main(int argc, char** argv)
{
    long rows = 1000000;
    int cols = 8;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc)
            rows = std::atol(argv[++i]);
        else if (std::strcmp(argv[i], "--cols") == 0 && i + 1 < argc)
            cols = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--keep") == 0)
            keep = true;
        else {
            std::fprintf(stderr, "usage: import_bench [--rows N] [--cols D] [--keep]\n");
            return 2;
        }
    }
    // The process id in the name keeps benchmarks that run at the same time out of each other's
    // files.
    const fs::path tree = fs::temp_directory_path() / ("import-bench-" + std::to_string(::getpid()));
    fs::create_directories(tree / "work");
    const long small_rows = rows / 10;
    write_csv(tree / "work" / "big.csv", rows, cols);
    write_csv(tree / "work" / "small.csv", small_rows, cols);
    std::printf("fuzzclust-import, %d columns, one core; CSV of %.1f MB\n\n", cols,
                static_cast<double>(fs::file_size(tree / "work" / "big.csv")) / 1e6);
    std::printf("%-28s %10s %10s %10s %12s %13s\n", "case", "rows", "wall", "cpu", "rows/s",
                "peak memory");

    const figures big = run_import(tree / "work", {"big.csv", "big", "--force"});
    print_row("import", rows, big);
    const figures small = run_import(tree / "work", {"small.csv", "small", "--force"});
    print_row("import, a tenth of the rows", small_rows, small);
    const figures scaled = run_import(tree / "work", {"big.csv", "big", "--force", "--standardize"});
    print_row("import --standardize", rows, scaled);

    const bool fast = big.status == 0 && big.seconds < GOAL_SECONDS;
    // Negative when the small run peaked higher, which passes. The 2048 KiB allowance decides
    // while the small peak is below 20 MiB: at 10 MiB a tenth would be just 1024 KiB.
    const double grown = static_cast<double>(big.peak_kib - small.peak_kib);
    const bool flat = big.status == 0 && small.status == 0 &&
                      (grown <= 0.1 * static_cast<double>(small.peak_kib) || grown <= 2048.0);
    std::printf("\ngoal: %ld rows in under %.0f s on one core: %.2f s, %s\n", rows, GOAL_SECONDS,
                big.seconds, fast ? "met" : "missed");
    std::printf("goal: memory independent of the row count: %.1f MiB at %ld rows, %.1f MiB at "
                "%ld: %s\n",
                static_cast<double>(big.peak_kib) / 1024.0, rows,
                static_cast<double>(small.peak_kib) / 1024.0, small_rows,
                flat ? "met" : "missed");
    if (keep)
        std::printf("files kept in %s\n", tree.c_str());
    else
        fs::remove_all(tree);
    return fast && flat ? 0 : 1;
}
