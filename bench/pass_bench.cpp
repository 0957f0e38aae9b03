// Pass benchmark: whole FCM and AGG passes streamed from "data.zx" on
// seeded Gaussian blobs, at one worker and at every hardware thread: time
// and CPU time per pass, throughput per core, peak memory, the bytes
// against the first thread count, each worker's time per step of the
// streams (weights, sums, copies, waiting), a run under a competing load,
// and the goals with met or MISSED. The parts of a pass alone (transfers, block
// functions, the worker hand-over) are in parts_bench; the peers in
// peer_bench.
//
//   pass_bench [--quick] [--case LIST] [--threads LIST] [--passes N] [--no-load] [--dir DIR]
//
// LIST is comma separated: cases 0..3 (see CASES in passes.h), thread counts
// (0 = every hardware thread). Each case and thread count runs in a forked
// child, so the peak resident memory is that of the case alone. The table
// goes to standard output; the passes' own console lines are silenced.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "child.h"
#include "cluster/block_stream.h"
#include "files/scratch_io.h"
#include "base/run_state.h"
#include "base/workers.h"
#include "pass_cases.h"
#include "passes.h"
#include "timing.h"

namespace {

constexpr double CPU_GROWTH = 1.3;  // goal: CPU time of a pass at every thread against one
constexpr int KEPT_WORKERS = 16;  // workers shown one by one; those beyond add to the last

// One worker's time per step of one kind of stream, ms per pass (float, so
// that the figures of 16 workers stay within one pipe write of 4 KB).
struct worker_steps {
    float cpu_ms[n_stream_steps];
    float wall_ms[n_stream_steps];
};

// The streams of a pass whose steps are shown: FCM's weights, AGG's
// variance sums and AGG's weights.
enum { fcm_stream, agg_var_stream, agg_weight_stream, n_streams };
constexpr const char* STREAM_NAMES[n_streams] = {"FCM", "AGG variance", "AGG weights"};

// What a child sends back through its pipe.
struct figures {
    int threads;
    // Medians over the passes, ms.
    double fcm_ms;        // per FCM pass (stream_pass + update_centers)
    double agg_ms;        // per AGG pass (variance_step + stream_pass + n_total + update_centers)
    double agg_var_ms;    // of which variance_step
    // CPU time of the passes, ms per pass, all threads together.
    double fcm_user_ms, fcm_sys_ms, agg_user_ms, agg_sys_ms;
    long peak_kb;         // peak resident set of the child
    std::uint64_t fcm_hash;  // final centres and data.zw after the FCM passes
    std::uint64_t agg_hash;  // the same after the AGG passes
    // Per stream and worker, where its time went; and the wall time of the
    // stream's pass outside its streams (set-up, the team's hand-over), ms per pass.
    int kept_workers;
    worker_steps steps[n_streams][KEPT_WORKERS];
    float stream_wall_ms[n_streams];
};

static_assert(sizeof(figures) <= PIPE_BUF, "the figures come back in one pipe write");

// The steps of `times` (one per worker of the team), per pass, into `out`.
void keep_steps(const std::vector<step_times>& times, int passes, worker_steps (&out)[KEPT_WORKERS])
{
    for (auto& w : out)
        w = {};
    for (std::size_t w = 0; w < times.size(); ++w) {
        worker_steps& k = out[std::min<std::size_t>(w, KEPT_WORKERS - 1)];
        for (int s = 0; s < n_stream_steps; ++s) {
            k.cpu_ms[s] += static_cast<float>(times[w].cpu_ns[s] / 1e6 / passes);
            k.wall_ms[s] += static_cast<float>(times[w].wall_ns[s] / 1e6 / passes);
        }
    }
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

constexpr int LOAD_LIMIT_S = 300;  // a load process ends by itself after this at the latest

// A competing load: processes that only compute, one per hardware thread,
// killed when this goes out of scope (and with the bench, should it die).
struct busy_load {
    std::vector<pid_t> pids;
    explicit busy_load(int n)
    {
        for (int k = 0; k < n; ++k) {
            const pid_t pid = start_child([] {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                alarm(LOAD_LIMIT_S);
                volatile double v = 1.0;
                for (;;)
                    v = v * 1.0000001 + 1e-9;
                return 0;
            });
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
            wait_child(pid);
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
                 int passes)
{
    figures f{};
    f.threads = threads;
    auto rs = pass_state(bc.n, bc.dim, bc.clust, start, threads);
    binary_file zx(DATA_FILE, "rb");
    worker_team team(threads);
    f.kept_workers = std::min(team.size(), KEPT_WORKERS);
    // The step clocks are read a few times a block, far below the noise.
    std::vector<step_times> steps[n_streams];
    for (auto& v : steps)
        v.resize(static_cast<std::size_t>(team.size()));

    std::vector<double> times, var_times;
    double sum_ms = 0.0, var_sum_ms = 0.0;
    cpu_clock cpu;
    for (int p = 0; p < passes; ++p) {
        auto t0 = clock_type::now();
        fcm_pass(*rs, {zx.get(), team, trace(), steps[fcm_stream].data()});
        times.push_back(ms_since(t0));
        sum_ms += times.back();
    }
    cpu.per_pass(passes, f.fcm_user_ms, f.fcm_sys_ms);
    f.fcm_ms = median(times);
    f.fcm_hash = state_hash(*rs);
    f.stream_wall_ms[fcm_stream] = static_cast<float>(sum_ms / passes);
    keep_steps(steps[fcm_stream], passes, f.steps[fcm_stream]);

    if (bc.agg) {
        agg_start(*rs, start);
        times.clear();
        sum_ms = 0.0;
        cpu = cpu_clock();
        for (int p = 0; p < passes; ++p) {
            auto t0 = clock_type::now();
            var_times.push_back(timed_agg_pass(*rs, zx.get(), team, steps[agg_var_stream].data(),
                                               steps[agg_weight_stream].data()));
            times.push_back(ms_since(t0));
            sum_ms += times.back();
            var_sum_ms += var_times.back();
        }
        cpu.per_pass(passes, f.agg_user_ms, f.agg_sys_ms);
        f.agg_ms = median(times);
        f.agg_var_ms = median(var_times);
        f.agg_hash = state_hash(*rs);
        f.stream_wall_ms[agg_var_stream] = static_cast<float>(var_sum_ms / passes);
        f.stream_wall_ms[agg_weight_stream] = static_cast<float>((sum_ms - var_sum_ms) / passes);
        keep_steps(steps[agg_var_stream], passes, f.steps[agg_var_stream]);
        keep_steps(steps[agg_weight_stream], passes, f.steps[agg_weight_stream]);
    }
    zx.close();
    f.peak_kb = peak_memory_kib();
    return f;
}

// One case and thread count in a child of its own.
bool run_child(const bench_case& bc, const double (&start)[MAX_DIM][MAX_CLUST], int threads,
               int passes, const std::string& dir, figures& out)
{
    return run_case_child(
        dir,
        [&](figures& f) {
            f = run_case(bc, start, threads, passes);
            return true;
        },
        out);
}

// The load average as the kernel gives it (1, 5 and 15 minutes, runnable
// and all tasks), for the heading.
std::string loadavg_line()
{
    std::string line = "unknown";
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        char buf[128];
        if (std::fgets(buf, sizeof buf, f) != nullptr) {
            line = buf;
            while (!line.empty() && line.back() == '\n')
                line.pop_back();
        }
        std::fclose(f);
    }
    return line;
}

// The figures of case c at every thread count run, in the order run.
std::vector<const figures*> case_figures(const std::vector<std::pair<int, figures>>& all, int c)
{
    std::vector<const figures*> out;
    for (auto& [cc, f] : all)
        if (cc == c)
            out.push_back(&f);
    return out;
}

// The table of the threads: time, CPU time and speed-up per pass against
// the first thread count.
void print_thread_table(const bench_case& bc, const std::vector<const figures*>& fs)
{
    if (fs.empty())
        return;
    const figures& one = *fs.front();
    std::printf("\n(%s), ms per pass; CPU ms per pass, user / system; speed-up and CPU time "
                "against %d thread(s):\n",
                case_label(bc).c_str(), one.threads);
    std::printf("%3s | %8s %8s | %17s | %17s | %6s %6s | %6s %6s\n", "thr", "FCM ms", "AGG ms",
                "FCM user / sys", "AGG user / sys", "FCM x", "AGG x", "FCM cpu", "AGG cpu");
    const double fcm_cpu1 = one.fcm_user_ms + one.fcm_sys_ms;
    const double agg_cpu1 = one.agg_user_ms + one.agg_sys_ms;
    for (const figures* f : fs)
        std::printf("%3d | %8.1f %8.1f | %8.1f / %6.1f | %8.1f / %6.1f | %6.2f %6.2f | %6.2f "
                    "%6.2f\n",
                    f->threads, f->fcm_ms, f->agg_ms, f->fcm_user_ms, f->fcm_sys_ms,
                    f->agg_user_ms, f->agg_sys_ms, one.fcm_ms / f->fcm_ms,
                    bc.agg ? one.agg_ms / f->agg_ms : 0.0,
                    (f->fcm_user_ms + f->fcm_sys_ms) / fcm_cpu1,
                    bc.agg ? (f->agg_user_ms + f->agg_sys_ms) / agg_cpu1 : 0.0);
}

// One row of the step table: CPU / wall ms of every step, the scheduling
// (the rest of the time in the stream) and the wall time outside it.
void print_step_row(int threads, const char* stream, const char* who, const worker_steps& k,
                    double outside)
{
    std::printf("%3d %-12s %4s |", threads, stream, who);
    double cpu_rest = k.cpu_ms[step_whole];
    double wall_rest = k.wall_ms[step_whole];
    for (int s = step_weights; s < step_whole; ++s) {
        const double cpu = k.cpu_ms[s], wall = k.wall_ms[s];
        std::printf(" %7.1f / %7.1f |", cpu, wall);
        cpu_rest -= cpu;
        wall_rest -= wall;
    }
    std::printf(" %7.1f / %7.1f | %7.1f\n", cpu_rest, wall_rest, outside);
}

// Where the workers' time went: the sum over the workers at every thread
// count, and every worker at the first and the last.
void print_step_table(const bench_case& bc, const std::vector<const figures*>& fs)
{
    if (fs.empty())
        return;
    std::printf("\n(%s), where the workers' time goes, ms per pass, CPU / wall; scheduling: the "
                "rest of the time in the stream; outside: wall time of the pass not in the "
                "stream:\n",
                case_label(bc).c_str());
    std::printf("%3s %-12s %4s | %17s | %17s | %17s | %17s | %17s | %7s\n", "thr", "stream", "w",
                "weights", "sums", "copies", "waiting", "scheduling", "outside");
    for (std::size_t k = 0; k < fs.size(); ++k) {
        const figures& f = *fs[k];
        const bool each = k == 0 || k + 1 == fs.size();
        for (int st = 0; st < (bc.agg ? n_streams : 1); ++st) {
            worker_steps all{};
            double outside_all = 0.0;
            for (int w = 0; w < f.kept_workers; ++w) {
                const worker_steps& ws = f.steps[st][w];
                for (int s = 0; s < n_stream_steps; ++s) {
                    all.cpu_ms[s] += ws.cpu_ms[s];
                    all.wall_ms[s] += ws.wall_ms[s];
                }
                const double outside = f.stream_wall_ms[st] - ws.wall_ms[step_whole];
                outside_all += outside;
                if (each && f.threads > 1) {
                    char who[8];
                    std::snprintf(who, sizeof who, "%d", w);
                    print_step_row(f.threads, STREAM_NAMES[st], who, ws, outside);
                }
            }
            print_step_row(f.threads, STREAM_NAMES[st], "all", all, outside_all);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    bench_options opt;
    if (!parse_options(argc, argv, "pass_bench", true, opt))
        return 2;
    if (!make_bench_dir(opt, "pass_bench"))
        return 1;

    print_heading("pass benchmark", opt);
    std::printf("load average at the start: %s\n\n", loadavg_line().c_str());
    std::printf("%-14s %3s | %9s %8s %7s | %9s %8s %8s %7s | %8s | %s\n", "n,dim,c", "thr",
                "FCM ms", "Mrec/s", "G/s/c", "AGG ms", "var ms", "Mrec/s", "G/s/c", "peak MiB",
                "same bytes, load");
    std::vector<std::pair<int, figures>> all;
    int status = 0;
    for (int c : opt.cases) {
        const bench_case& bc = CASES[c];
        static double start[MAX_DIM][MAX_CLUST];
        if (!write_case_data(c, opt, start))
            return 1;
        // The 1e7 case only shows the memory; one run at all threads suffices.
        const std::vector<int> threads = case_threads(c, opt);
        std::uint64_t ref_fcm = 0, ref_agg = 0;
        for (std::size_t k = 0; k < threads.size(); ++k) {
            figures f{};
            if (!run_child(bc, start, threads[k], case_passes(c, opt), opt.dir, f)) {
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
            const double mrec_fcm = bc.n / (f.fcm_ms * 1e3);
            // Records x dims x clusters per second and core, in 10^9.
            const double work = static_cast<double>(bc.n) * bc.dim * bc.clust / f.threads;
            char agg_ms[16], var_ms[16], mrec_agg[16], per_core_agg[16];
            if (bc.agg) {
                std::snprintf(agg_ms, sizeof agg_ms, "%.1f", f.agg_ms);
                std::snprintf(var_ms, sizeof var_ms, "%.1f", f.agg_var_ms);
                std::snprintf(mrec_agg, sizeof mrec_agg, "%.2f", bc.n / (f.agg_ms * 1e3));
                std::snprintf(per_core_agg, sizeof per_core_agg, "%.3f", work / (f.agg_ms * 1e6));
            } else {
                for (char* t : {agg_ms, var_ms, mrec_agg, per_core_agg})
                    std::strcpy(t, "-");
            }
            std::printf("%-14s %3d | %9.1f %8.2f %7.3f | %9s %8s %8s %7s | %8.1f | %s, %.1f\n",
                        case_label(bc).c_str(), f.threads, f.fcm_ms, mrec_fcm,
                        work / (f.fcm_ms * 1e6), agg_ms, var_ms, mrec_agg, per_core_agg,
                        f.peak_kb / 1024.0, k == 0 ? "ref" : same ? "yes" : "NO", load_average());
            std::fflush(stdout);
            all.emplace_back(c, f);
        }
        remove_case_files(opt);
    }

    std::printf("\nCPU time of the passes, ms per pass, all threads (user / system):\n");
    for (auto& [c, f] : all)
        std::printf("%ld,%d,%d at %3d threads: FCM %8.1f / %6.1f   AGG %8.1f / %6.1f\n",
                    CASES[c].n, CASES[c].dim, CASES[c].clust, f.threads, f.fcm_user_ms,
                    f.fcm_sys_ms, f.agg_user_ms, f.agg_sys_ms);

    for (int c : opt.cases)
        if (c != BIG_CASE) {
            print_thread_table(CASES[c], case_figures(all, c));
            print_step_table(CASES[c], case_figures(all, c));
        }

    std::printf("\nvar ms: the variance_step part of the AGG pass; G/s/c: records x dims x clusters "
                "per second and thread, in 10^9. The transfers, block functions and the worker "
                "hand-over alone: parts_bench.\n");

    // The same case under a competing load: one busy process per hardware
    // thread, started here and killed as soon as the two runs are done.
    figures loaded[2]{};
    bool have_loaded = false;
    if (opt.load) {
        constexpr int LOADED_CASE = 1;
        const bench_case& bc = CASES[LOADED_CASE];
        static double start[MAX_DIM][MAX_CLUST];
        if (!write_case_data(LOADED_CASE, opt, start, false))
            return 1;
        const int passes = std::min(opt.passes, 3);
        {
            busy_load load(hardware_threads());
            have_loaded = run_child(bc, start, 1, passes, opt.dir, loaded[0]) &&
                          run_child(bc, start, hardware_threads(), passes, opt.dir, loaded[1]);
        }
        remove_case_files(opt);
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
                std::printf("%3d threads: FCM %7.1f (%7.1f / %6.1f)  AGG %7.1f (%7.1f / %6.1f), "
                            "load %.1f%s\n",
                            f.threads, f.fcm_ms, f.fcm_user_ms, f.fcm_sys_ms, f.agg_ms,
                            f.agg_user_ms, f.agg_sys_ms, load_average(),
                            f.fcm_hash == loaded[0].fcm_hash && f.agg_hash == loaded[0].agg_hash
                                ? ""
                                : "  bytes DIFFER");
        }
    }

    // The goals of the workers over whole passes (that of the hand-over
    // alone: parts_bench).
    std::printf("\nworker goals:\n");
    auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    for (int c : opt.cases) {
        const figures* one = nullptr;
        const figures* every = nullptr;
        for (auto& [cc, f] : all)
            if (cc == c) {
                if (f.threads == 1)
                    one = &f;
                else if (f.threads == hardware_threads())
                    every = &f;
            }
        const double s = CASES[c].speed_up;
        if (one == nullptr || every == nullptr || s == 0.0)
            continue;
        std::printf("  all %d threads against one, (%s): FCM %.1f / %.1f = 1/%.1f, AGG %.1f / "
                    "%.1f = 1/%.1f, goal <= 1/%.0f: FCM %s, AGG %s\n",
                    every->threads, case_label(CASES[c]).c_str(), every->fcm_ms, one->fcm_ms,
                    one->fcm_ms / every->fcm_ms, every->agg_ms, one->agg_ms,
                    one->agg_ms / every->agg_ms, s, verdict(every->fcm_ms * s <= one->fcm_ms),
                    verdict(every->agg_ms * s <= one->agg_ms));
        // CPU time of a pass at every thread against one thread, and a
        // speed-up that grows with every thread count run (in order).
        const double fcm_ratio = (every->fcm_user_ms + every->fcm_sys_ms) /
                                 (one->fcm_user_ms + one->fcm_sys_ms);
        const double agg_ratio = (every->agg_user_ms + every->agg_sys_ms) /
                                 (one->agg_user_ms + one->agg_sys_ms);
        std::printf("  CPU time of a pass at %d threads against one, (%s): FCM %.2f, AGG %.2f, "
                    "goal <= %.1f: FCM %s, AGG %s\n",
                    every->threads, case_label(CASES[c]).c_str(), fcm_ratio, agg_ratio,
                    CPU_GROWTH, verdict(fcm_ratio <= CPU_GROWTH), verdict(agg_ratio <= CPU_GROWTH));
        const std::vector<const figures*> fs = case_figures(all, c);
        bool fcm_grows = true, agg_grows = true;
        for (std::size_t k = 1; k < fs.size(); ++k) {
            fcm_grows = fcm_grows && fs[k]->fcm_ms < fs[k - 1]->fcm_ms;
            agg_grows = agg_grows && fs[k]->agg_ms < fs[k - 1]->agg_ms;
        }
        std::printf("  speed-up grows at every thread count run, (%s): FCM %s, AGG %s\n",
                    case_label(CASES[c]).c_str(), verdict(fcm_grows), verdict(agg_grows));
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
    if (opt.own_dir)
        std::filesystem::remove_all(opt.dir);
    return status;
}
