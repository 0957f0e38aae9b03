// Pass benchmark: FCM and AGG passes streamed from "data.zx" on seeded
// Gaussian blobs, at one worker and at every hardware thread.
//
//   pass_bench [--quick] [--case LIST] [--threads LIST] [--passes N] [--dir DIR]
//
// LIST is comma separated: cases 0..3 (see CASES below), thread counts
// (0 = every hardware thread). Each case and thread count runs in a forked
// child, so the peak resident memory is that of the case alone. The table
// goes to standard output; the passes' own console lines are silenced.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "blobs.h"
#include "cluster/agg.h"
#include "cluster/block_kernels.h"
#include "cluster/block_stream.h"
#include "cluster/pass.h"
#include "files/dataset_files.h"
#include "files/scratch_io.h"
#include "base/console.h"
#include "base/run_state.h"
#include "base/workers.h"
#include "timing.h"

namespace {

struct bench_case {
    long n;
    int dim;
    int clust;
    bool agg;            // also run AGG passes
    double fcm_target;   // single-threaded figure to beat, ms per pass (0: none)
    double agg_target;
};

// Targets: e1071 cmeans for FCM, mclust VVI for AGG, one iteration, one core.
constexpr bench_case CASES[] = {
    {1'000'000, 4, 3, true, 148.0, 124.0},
    {1'000'000, 16, 10, true, 631.0, 690.0},
    {100'000, 16, 10, true, 0.0, 0.0},
    {10'000'000, 4, 3, false, 0.0, 0.0},  // memory must not grow with n
};
constexpr int N_CASES = sizeof CASES / sizeof CASES[0];


// What a child sends back through its pipe.
struct figures {
    int ok;
    int threads;
    // Medians over the passes, ms.
    double fcm_ms;        // per FCM pass (stream_pass + update_centers)
    double agg_ms;        // per AGG pass (a_mtrx_pi + stream_pass + n_total + update_centers)
    double agg_var_ms;    // of which a_mtrx_pi
    double io_fcm_ms;     // read data.zx + write data.zw, nothing else
    double io_agg_ms;     // the same plus a read of data.zx with data.zw
    // Transfers one by one, ms (only at one thread): data.zx read alone,
    // data.zw written as a new file, data.zw overwritten in place.
    double io_read_ms, io_new_ms, io_inplace_ms;
    // One worker_team::run of an empty job, us: back to back, and after the
    // workers have been left idle for 2 ms (as while worker 0 moves a block).
    double run_hot_us, run_idle_us;
    // CPU time of the passes, ms per pass, all threads together.
    double fcm_user_ms, fcm_sys_ms, agg_user_ms, agg_sys_ms;
    long peak_kb;         // peak resident set of the child
    std::uint64_t fcm_hash;  // final centres and data.zw after the FCM passes
    std::uint64_t agg_hash;  // the same after the AGG passes
    // Arithmetic alone, one thread, ns per record (only at one thread), of
    // the block functions the passes use (kernel and normalisation together):
    double ns_fcm_weights, ns_agg_weights, ns_add_weighted_rows, ns_add_variance_rows;
};

struct options {
    std::vector<int> cases;
    std::vector<int> threads;
    int passes = 10;
    int big_passes = 3;
    bool load = true;  // also run case 1 under a competing load
    std::string dir;
};

std::vector<int> parse_list(const char* text)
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

int hardware_threads()
{
    unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : static_cast<int>(std::min<unsigned>(hw, MAX_WORKERS));
}

std::uint64_t fnv(std::uint64_t h, const void* p, std::size_t len)
{
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (std::size_t k = 0; k < len; ++k) {
        h ^= b[k];
        h *= 1099511628211ull;
    }
    return h;
}

// Hash of the centres and of every byte of "data.zw": equal hashes at
// different thread counts mean the same digits and bytes.
std::uint64_t state_hash(const run_state& rs)
{
    std::uint64_t h = 14695981039346656037ull;
    for (int d = 0; d < rs.dim; ++d)
        h = fnv(h, rs.centers[d], sizeof(double) * static_cast<std::size_t>(rs.n_clust));
    binary_file zw(WEIGHT_FILE, "rb");
    std::vector<char> buf(1 << 20);
    std::size_t got;
    while ((got = std::fread(buf.data(), 1, buf.size(), zw.get())) > 0)
        h = fnv(h, buf.data(), got);
    return h;
}

// The file transfers of a pass alone, through the same block calls and block
// size as the passes: data.zx read (with data.zw read alongside when
// `read_weights`), and data.zw written anew when `write_weights`.
void transfer_only(const run_state& rs, bool read_weights, bool write_weights,
                   bool read_data = true, const char* write_mode = "wb")
{
    const int block = pass_block_rows(rs.dim);
    std::vector<double> x(static_cast<std::size_t>(block) * rs.dim);
    std::vector<double> u(static_cast<std::size_t>(block) * rs.n_clust, 0.25);
    binary_file zw(WEIGHT_FILE, read_weights ? "rb" : write_mode);
    seek_to(rs.zx, DATA_FILE, 0);
    for (long j0 = 0; j0 < rs.n_data; j0 += block) {
        int rows = static_cast<int>(std::min<long>(block, rs.n_data - j0));
        if (read_data)
            read_rows(rs.zx, DATA_FILE, x.data(), j0, rows, rs.dim);
        if (read_weights)
            read_rows(zw.get(), WEIGHT_FILE, u.data(), j0, rows, rs.n_clust);
        if (write_weights)
            write_rows(zw.get(), WEIGHT_FILE, u.data(), j0, rows, rs.n_clust);
    }
    zw.close();
}

// The arithmetic of the passes on one block held in memory, step by step,
// repeated until n records have gone through: ns per record of each step.
void arithmetic_split(run_state& rs, figures& f)
{
    const int dim = rs.dim;
    const int rows = static_cast<int>(std::min<long>(pass_block_rows(dim), rs.n_data));
    std::vector<double> x(static_cast<std::size_t>(rows) * dim);
    seek_to(rs.zx, DATA_FILE, 0);
    read_rows(rs.zx, DATA_FILE, x.data(), 0, rows, dim);
    const long reps = std::max<long>(1, rs.n_data / rows);
    const double per = 1e6 / (static_cast<double>(reps) * rows);
    auto params = std::make_unique<pass_params>();
    std::vector<double> ub(static_cast<std::size_t>(rows) * PAD_CLUST);
    std::vector<padded> acc(static_cast<std::size_t>(dim) + 1);
    for (auto& row : acc)
        std::fill(std::begin(row), std::end(row), 0.0);
    double t_fw = 0, t_aw_rows = 0, t_agw = 0, t_av_rows = 0;
    for (long r = 0; r < reps; ++r) {
        load_fcm_params(rs, *params);
        auto t0 = clock_type::now();
        block_weights(*params, x.data(), rows, ub.data());
        t_fw += ms_since(t0);
        t0 = clock_type::now();
        add_weighted_rows(x.data(), ub.data(), rows, dim, params->vecs, acc.data(), 0, dim + 1);
        t_aw_rows += ms_since(t0);
        load_agg_params(rs, *params);
        t0 = clock_type::now();
        add_variance_rows(*params, x.data(), ub.data(), rows, acc.data(), 0, dim);
        t_av_rows += ms_since(t0);
        t0 = clock_type::now();
        block_weights(*params, x.data(), rows, ub.data());
        t_agw += ms_since(t0);
    }
    f.ns_fcm_weights = t_fw * per;
    f.ns_agg_weights = t_agw * per;
    f.ns_add_weighted_rows = t_aw_rows * per;
    f.ns_add_variance_rows = t_av_rows * per;
}

// The cost of one hand-over of the worker team; a pass makes one (AGG two).
void hand_over(worker_team& team, figures& f)
{
    constexpr int RUNS = 400;
    volatile int sink = 0;
    auto job = [&](int w) { sink = w; };
    std::vector<double> hot, idle;
    for (int k = 0; k < RUNS; ++k) {
        auto t0 = clock_type::now();
        team.run(job);
        hot.push_back(ms_since(t0) * 1e3);
    }
    for (int k = 0; k < RUNS / 4; ++k) {
        const auto until = clock_type::now() + std::chrono::milliseconds(2);
        while (clock_type::now() < until) {
        }
        auto t0 = clock_type::now();
        team.run(job);
        idle.push_back(ms_since(t0) * 1e3);
    }
    f.run_hot_us = median(hot);
    f.run_idle_us = median(idle);
}

long peak_resident_kb()
{
    long kb = -1;
    if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr)
            if (std::strncmp(line, "VmHWM:", 6) == 0)
                kb = std::atol(line + 6);
        std::fclose(f);
    }
    if (kb < 0) {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        kb = ru.ru_maxrss;
    }
    return kb;
}

constexpr int LOAD_LIMIT_S = 300;  // a load process ends by itself after this at the latest

// A competing load: processes that only compute, one per hardware thread,
// killed when this goes out of scope (and with the bench, should it die).
struct busy_load {
    std::vector<pid_t> pids;
    explicit busy_load(int n)
    {
        std::fflush(stdout);
        std::fflush(stderr);
        for (int k = 0; k < n; ++k) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                alarm(LOAD_LIMIT_S);
                volatile double v = 1.0;
                for (;;)
                    v = v * 1.0000001 + 1e-9;
            }
            if (pid > 0)
                pids.push_back(pid);
        }
    }
    busy_load(const busy_load&) = delete;
    busy_load& operator=(const busy_load&) = delete;
    ~busy_load()
    {
        for (pid_t pid : pids)
            kill(pid, SIGKILL);
        for (pid_t pid : pids)
            waitpid(pid, nullptr, 0);
    }
};

// User and system time of the whole process (every thread) since it was made.
struct cpu_clock {
    rusage start = now();
    static rusage now()
    {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        return ru;
    }
    static double ms(const timeval& a, const timeval& b)
    {
        return static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 +
               static_cast<double>(b.tv_usec - a.tv_usec) / 1e3;
    }
    void per_pass(int passes, double& user, double& sys) const
    {
        const rusage end = now();
        user = ms(start.ru_utime, end.ru_utime) / passes;
        sys = ms(start.ru_stime, end.ru_stime) / passes;
    }
};

// One case at one thread count, inside the child.
figures run_case(const bench_case& bc, const double (&start)[MAX_DIM][MAX_CLUST], int threads,
                 int passes, bool extras)
{
    figures f{};
    f.threads = threads;
    auto rs = std::make_unique<run_state>();
    rs->n_data = static_cast<int>(bc.n);
    rs->dim = bc.dim;
    rs->n_clust = bc.clust;
    rs->m = 2.0;
    rs->exp_factor = 1.0;
    rs->n_threads = threads;
    std::memcpy(rs->centers, start, sizeof rs->centers);
    binary_file zx(DATA_FILE, "rb");
    rs->zx = zx.get();
    worker_team team(threads);

    std::vector<double> times, var_times;
    cpu_clock cpu;
    for (int p = 0; p < passes; ++p) {
        auto t0 = clock_type::now();
        stream_pass(*rs, team, kernel_kind::fcm, "fcm() dat.zw-r2-error");
        update_centers(*rs);
        times.push_back(ms_since(t0));
    }
    cpu.per_pass(passes, f.fcm_user_ms, f.fcm_sys_ms);
    f.fcm_ms = median(times);
    f.fcm_hash = state_hash(*rs);

    times.clear();
    for (int p = 0; extras && p < passes; ++p) {
        auto t0 = clock_type::now();
        transfer_only(*rs, false, true);
        times.push_back(ms_since(t0));
    }
    f.io_fcm_ms = extras ? median(times) : 0.0;

    if (bc.agg) {
        std::memcpy(rs->centers, start, sizeof rs->centers);
        seed_weights(*rs);
        rs->n_total = static_cast<double>(rs->n_clust) * rs->n_data;
        times.clear();
        cpu = cpu_clock();
        for (int p = 0; p < passes; ++p) {
            auto t0 = clock_type::now();
            a_mtrx_pi(*rs, team);
            var_times.push_back(ms_since(t0));
            stream_pass(*rs, team, kernel_kind::agg, "agg() dat.zw-r2-error");
            rs->n_total = 0.0;
            for (int i = 0; i < rs->n_clust; ++i)
                rs->n_total = rs->n_total + rs->n_i[i];
            update_centers(*rs);
            times.push_back(ms_since(t0));
        }
        cpu.per_pass(passes, f.agg_user_ms, f.agg_sys_ms);
        f.agg_ms = median(times);
        f.agg_var_ms = median(var_times);
        f.agg_hash = state_hash(*rs);

        times.clear();
        for (int p = 0; extras && p < passes; ++p) {
            auto t0 = clock_type::now();
            transfer_only(*rs, true, false);
            transfer_only(*rs, false, true);
            times.push_back(ms_since(t0));
        }
        f.io_agg_ms = extras ? median(times) : 0.0;

        if (extras && threads == 1) {
            arithmetic_split(*rs, f);
            std::vector<double> rd, nw, ip;
            for (int p = 0; p < passes; ++p) {
                auto t0 = clock_type::now();
                transfer_only(*rs, false, false);
                rd.push_back(ms_since(t0));
                t0 = clock_type::now();
                transfer_only(*rs, false, true, false, "wb");
                nw.push_back(ms_since(t0));
                t0 = clock_type::now();
                transfer_only(*rs, false, true, false, "r+b");
                ip.push_back(ms_since(t0));
            }
            f.io_read_ms = median(rd);
            f.io_new_ms = median(nw);
            f.io_inplace_ms = median(ip);
        }
    }
    hand_over(team, f);
    rs->zx = nullptr;
    zx.close();
    f.peak_kb = peak_resident_kb();
    f.ok = 1;
    return f;
}

// Forks a child for one case and thread count; the child works in `dir`.
bool run_child(const bench_case& bc, const double (&start)[MAX_DIM][MAX_CLUST], int threads,
               int passes, const std::string& dir, figures& out, bool extras = true)
{
    int fd[2];
    if (pipe(fd) != 0)
        return false;
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        close(fd[0]);
        // Peaks from here on are the child's own.
        if (std::FILE* c = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", c);
            std::fclose(c);
        }
        // The passes print their "Change:" lines; they would break the table.
        if (std::freopen("/dev/null", "w", stdout) == nullptr)
            _exit(2);
        figures f{};
        try {
            if (chdir(dir.c_str()) != 0)
                fail("Verzeichnis %s nicht erreichbar", dir.c_str());
            f = run_case(bc, start, threads, passes, extras);
        } catch (const run_error& e) {
            std::fprintf(stderr, "%s\n", e.what());
            f.ok = 0;
        }
        ssize_t w = write(fd[1], &f, sizeof f);
        close(fd[1]);
        _exit(w == static_cast<ssize_t>(sizeof f) && f.ok ? 0 : 1);
    }
    close(fd[1]);
    ssize_t got = read(fd[0], &out, sizeof out);
    close(fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return got == static_cast<ssize_t>(sizeof out) && out.ok && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

void usage()
{
    std::fprintf(stderr,
                 "usage: pass_bench [--quick] [--case LIST] [--threads LIST] [--passes N] "
                 "[--no-load] [--dir DIR]\n"
                 "  cases: 0 (1e6,4,3)  1 (1e6,16,10)  2 (1e5,16,10)  3 (1e7,4,3, FCM only)\n"
                 "  threads: 0 = all hardware threads (default: 1,0)\n"
                 "  --quick: 3 passes, cases 0-2, unless given otherwise\n"
                 "  --no-load: skip the runs under a competing load\n");
}

}  // namespace

int main(int argc, char** argv)
{
    options opt;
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
        else if (s == "--no-load")
            opt.load = false;
        else {
            usage();
            return 2;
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
            usage();
            return 2;
        }
    namespace fs = std::filesystem;
    const bool own_dir = opt.dir.empty();
    if (own_dir) {
        char tmpl[] = "/tmp/pass_bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        opt.dir = tmpl;
    }
    fs::create_directories(opt.dir);

    std::printf("pass benchmark: %d hardware threads, %d passes per figure (%d at n = 1e7), "
                "blocks of %d rows at dim 4, %d at dim 16, data in %s\n\n",
                hardware_threads(), opt.passes, opt.big_passes, pass_block_rows(4),
                pass_block_rows(16),
                opt.dir.c_str());
    std::printf("%-14s %3s | %9s %8s | %9s %8s %8s | %11s %11s | %8s | %s\n", "n,dim,c", "thr",
                "FCM ms", "Mrec/s", "AGG ms", "var ms", "Mrec/s", "io FCM", "io AGG", "peak MiB",
                "same bytes");
    std::vector<std::pair<int, figures>> all;
    int status = 0;
    for (int c : opt.cases) {
        const bench_case& bc = CASES[c];
        static double start[MAX_DIM][MAX_CLUST];
        auto tg = clock_type::now();
        try {
            make_blobs(bc.n, bc.dim, bc.clust, opt.dir, start);
        } catch (const run_error& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        std::fprintf(stderr, "case %d: data.zx written in %.0f ms\n", c, ms_since(tg));
        // The 1e7 case only shows the memory; one run at all threads suffices.
        std::vector<int> threads = opt.threads;
        if (c == 3 && threads.size() > 1)
            threads = {threads.back()};
        std::uint64_t ref_fcm = 0, ref_agg = 0;
        for (std::size_t k = 0; k < threads.size(); ++k) {
            figures f{};
            int passes = c == 3 ? opt.big_passes : opt.passes;
            if (!run_child(bc, start, threads[k], passes, opt.dir, f)) {
                std::fprintf(stderr, "case %d at %d threads failed\n", c, threads[k]);
                status = 1;
                continue;
            }
            if (k == 0) {
                ref_fcm = f.fcm_hash;
                ref_agg = f.agg_hash;
            }
            bool same = f.fcm_hash == ref_fcm && f.agg_hash == ref_agg;
            if (!same)
                status = 1;
            char label[40];
            std::snprintf(label, sizeof label, "%ld,%d,%d", bc.n, bc.dim, bc.clust);
            const double mrec_fcm = bc.n / (f.fcm_ms * 1e3);
            char io_fcm[32], io_agg[32], agg_ms[16], var_ms[16], mrec_agg[16];
            std::snprintf(io_fcm, sizeof io_fcm, "%.1f %3.0f%%", f.io_fcm_ms,
                          100.0 * f.io_fcm_ms / f.fcm_ms);
            if (bc.agg) {
                std::snprintf(io_agg, sizeof io_agg, "%.1f %3.0f%%", f.io_agg_ms,
                              100.0 * f.io_agg_ms / f.agg_ms);
                std::snprintf(agg_ms, sizeof agg_ms, "%.1f", f.agg_ms);
                std::snprintf(var_ms, sizeof var_ms, "%.1f", f.agg_var_ms);
                std::snprintf(mrec_agg, sizeof mrec_agg, "%.2f", bc.n / (f.agg_ms * 1e3));
            } else {
                std::strcpy(io_agg, "-");
                std::strcpy(agg_ms, "-");
                std::strcpy(var_ms, "-");
                std::strcpy(mrec_agg, "-");
            }
            std::printf("%-14s %3d | %9.1f %8.2f | %9s %8s %8s | %11s %11s | %8.1f | %s\n", label,
                        f.threads, f.fcm_ms, mrec_fcm, agg_ms, var_ms, mrec_agg, io_fcm, io_agg,
                        f.peak_kb / 1024.0, k == 0 ? "ref" : same ? "yes" : "NO");
            std::fflush(stdout);
            all.emplace_back(c, f);
        }
        fs::remove(fs::path(opt.dir) / "data.zx");
        fs::remove(fs::path(opt.dir) / "data.zw");
    }

    std::printf("\nCPU time of the passes, ms per pass, all threads (user / system):\n");
    for (auto& [c, f] : all)
        std::printf("%ld,%d,%d at %3d threads: FCM %8.1f / %6.1f   AGG %8.1f / %6.1f\n",
                    CASES[c].n, CASES[c].dim, CASES[c].clust, f.threads, f.fcm_user_ms,
                    f.fcm_sys_ms, f.agg_user_ms, f.agg_sys_ms);

    std::printf("\nio FCM: reading data.zx and writing data.zw alone, ms and share of the FCM "
                "pass;\nio AGG: the same plus the read of data.zx with data.zw, share of the AGG "
                "pass.\nvar ms: the a_mtrx_pi part of the AGG pass. Transfers overlap the "
                "arithmetic, so shares are what the transfer alone costs.\n");

    std::printf("\narithmetic alone, one thread, ns per record (a block in memory), and "
                "transfers alone, ms per pass:\n");
    std::printf("%-14s | %-27s | %-23s\n", "", "block functions (pass path)", "transfers alone");
    std::printf("%-14s | %6s %6s %6s %6s | %7s %7s %7s\n", "n,dim,c", "fcm_w", "agg_w", "sum_w",
                "sum_v", "read zx", "new zw", "zw r+b");
    for (auto& [c, f] : all) {
        if (f.threads != 1 || !CASES[c].agg)
            continue;
        char label[40];
        std::snprintf(label, sizeof label, "%ld,%d,%d", CASES[c].n, CASES[c].dim,
                      CASES[c].clust);
        std::printf("%-14s | %6.1f %6.1f %6.1f %6.1f | %7.1f %7.1f %7.1f\n", label,
                    f.ns_fcm_weights, f.ns_agg_weights, f.ns_add_weighted_rows,
                    f.ns_add_variance_rows, f.io_read_ms, f.io_new_ms, f.io_inplace_ms);
    }
    std::printf("fcm_w, agg_w: block_weights (kernel and normalisation) for FCM and AGG; sum_w, "
                "sum_v: add_weighted_rows, add_variance_rows.\n"
                "read zx: data.zx read alone; new zw: data.zw written as a new file; zw r+b: "
                "overwritten in place.\n");

    bool team_headed = false;
    for (auto& [c, f] : all)
        if (c == all.front().first && f.threads > 1) {
            if (!team_headed)
                std::printf("\nworker_team::run of an empty job, median us: back to back / "
                            "after 2 ms idle:\n");
            team_headed = true;
            std::printf("%3d threads: %8.1f / %8.1f\n", f.threads, f.run_hot_us, f.run_idle_us);
        }

    bool headed = false;
    for (auto& [c, f] : all) {
        const bench_case& bc = CASES[c];
        if (bc.fcm_target == 0.0)
            continue;
        if (!headed)
            std::printf("\ntargets (ms per pass; one core to beat, all cores at most a third):\n");
        headed = true;
        const bool one = f.threads == 1;
        const double fcm_goal = one ? bc.fcm_target : bc.fcm_target / 3.0;
        const double agg_goal = one ? bc.agg_target : bc.agg_target / 3.0;
        std::printf("%ld,%d,%d at %2d threads: FCM %7.1f vs %6.1f %-4s  AGG %7.1f vs %6.1f %s\n",
                    bc.n, bc.dim, bc.clust, f.threads, f.fcm_ms, fcm_goal,
                    f.fcm_ms <= fcm_goal ? "met" : "MISS", f.agg_ms, agg_goal,
                    f.agg_ms <= agg_goal ? "met" : "MISS");
    }
    // The same case under a competing load: one busy process per hardware
    // thread, started here and killed as soon as the two runs are done.
    figures loaded[2]{};
    bool have_loaded = false;
    if (opt.load) {
        constexpr int LOADED_CASE = 1;
        const bench_case& bc = CASES[LOADED_CASE];
        static double start[MAX_DIM][MAX_CLUST];
        try {
            make_blobs(bc.n, bc.dim, bc.clust, opt.dir, start);
        } catch (const run_error& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        const int passes = std::min(opt.passes, 3);
        {
            busy_load load(hardware_threads());
            have_loaded = run_child(bc, start, 1, passes, opt.dir, loaded[0], false) &&
                          run_child(bc, start, hardware_threads(), passes, opt.dir, loaded[1], false);
        }
        fs::remove(fs::path(opt.dir) / "data.zx");
        fs::remove(fs::path(opt.dir) / "data.zw");
        if (!have_loaded) {
            std::fprintf(stderr, "runs under load failed\n");
            status = 1;
        } else {
            if (loaded[0].fcm_hash != loaded[1].fcm_hash || loaded[0].agg_hash != loaded[1].agg_hash)
                status = 1;
            std::printf("\nunder a competing load of %d busy processes, (1e6,16,10), %d passes, ms "
                        "per pass and CPU ms per pass (user / system):\n",
                        hardware_threads(), passes);
            for (const figures& f : loaded)
                std::printf("%3d threads: FCM %7.1f (%7.1f / %6.1f)  AGG %7.1f (%7.1f / %6.1f)%s\n",
                            f.threads, f.fcm_ms, f.fcm_user_ms, f.fcm_sys_ms, f.agg_ms,
                            f.agg_user_ms, f.agg_sys_ms,
                            f.fcm_hash == loaded[0].fcm_hash && f.agg_hash == loaded[0].agg_hash
                                ? ""
                                : "  bytes DIFFER");
        }
    }

    // The goals of the workers.
    std::printf("\nworker goals:\n");
    auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    const figures* one = nullptr;
    const figures* every = nullptr;
    for (auto& [c, f] : all)
        if (c == 1) {
            if (f.threads == 1)
                one = &f;
            else if (f.threads == hardware_threads())
                every = &f;
        }
    const figures* team_figures = every;
    for (auto& [c, f] : all)
        if (team_figures == nullptr && f.threads == hardware_threads())
            team_figures = &f;
    if (team_figures != nullptr)
        std::printf("  empty job started and finished at %d workers: %.1f us, goal <= 20: %s\n",
                    team_figures->threads, team_figures->run_hot_us,
                    verdict(team_figures->run_hot_us <= 20.0));
    if (one != nullptr && every != nullptr) {
        std::printf("  all threads against one, (1e6,16,10): FCM %.1f / %.1f = 1/%.1f, AGG %.1f / "
                    "%.1f = 1/%.1f, goal <= 1/8: FCM %s, AGG %s\n",
                    every->fcm_ms, one->fcm_ms, one->fcm_ms / every->fcm_ms, every->agg_ms,
                    one->agg_ms, one->agg_ms / every->agg_ms,
                    verdict(every->fcm_ms * 8.0 <= one->fcm_ms),
                    verdict(every->agg_ms * 8.0 <= one->agg_ms));
    }
    if (have_loaded) {
        const figures& l1 = loaded[0];
        const figures& ln = loaded[1];
        std::printf("  under load, all threads not slower than one: FCM %.1f vs %.1f %s, AGG %.1f "
                    "vs %.1f %s\n",
                    ln.fcm_ms, l1.fcm_ms, verdict(ln.fcm_ms <= l1.fcm_ms), ln.agg_ms, l1.agg_ms,
                    verdict(ln.agg_ms <= l1.agg_ms));
        std::printf("  under load, system time under a tenth of user time at %d threads: FCM "
                    "%.1f / %.1f %s, AGG %.1f / %.1f %s\n",
                    ln.threads, ln.fcm_sys_ms, ln.fcm_user_ms,
                    verdict(ln.fcm_sys_ms * 10.0 < ln.fcm_user_ms), ln.agg_sys_ms, ln.agg_user_ms,
                    verdict(ln.agg_sys_ms * 10.0 < ln.agg_user_ms));
    }
    if (own_dir)
        fs::remove_all(opt.dir);
    return status;
}
