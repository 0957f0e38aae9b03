// Parts benchmark: the pieces of an FCM or AGG pass one by one, on the
// seeded Gaussian blobs of pass_bench: the file transfers of a pass alone
// (against the pass they belong to), at one thread the block functions on
// a block held in memory and each transfer by itself, and the cost of one
// hand-over of the worker team, with its goal. Whole passes, memory and
// the load are in pass_bench.
//
//   parts_bench [--quick] [--case LIST] [--threads LIST] [--passes N] [--dir DIR]
//
// LIST is comma separated: cases 0..3 (see CASES in passes.h), thread counts
// (0 = every hardware thread). Each case and thread count runs in a forked
// child; the passes' own console lines are silenced.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cluster/block_kernels.h"
#include "cluster/block_stream.h"
#include "files/scratch_io.h"
#include "base/run_state.h"
#include "base/workers.h"
#include "pass_cases.h"
#include "passes.h"
#include "timing.h"

namespace {

// What a child sends back through its pipe.
struct figures {
    int threads;
    // Medians over the passes, ms: the passes the transfers are set against,
    double fcm_ms, agg_ms;
    // and their transfers alone: data.zx read + data.zw written, nothing
    // else; for AGG also the read of data.zx with data.zw.
    double io_fcm_ms, io_agg_ms;
    // Transfers one by one, ms (only at one thread): data.zx read alone,
    // data.zw written as a new file, data.zw overwritten in place.
    double io_read_ms, io_new_ms, io_inplace_ms;
    // One worker_team::run of an empty job, us: back to back, and after the
    // workers have been left idle for 2 ms (as while worker 0 moves a block).
    double run_hot_us, run_idle_us;
    // Arithmetic alone, one thread, ns per record (only at one thread), of
    // the block functions the passes use (kernel and normalisation together):
    double ns_fcm_weights, ns_agg_weights, ns_add_weighted_rows, ns_add_variance_rows;
};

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

// One case at one thread count, inside the child. The transfers and block
// functions run on the state the passes leave, as inside a run.
figures run_case(const bench_case& bc, const double (&start)[MAX_DIM][MAX_CLUST], int threads,
                 int passes)
{
    figures f{};
    f.threads = threads;
    auto rs = pass_state(bc.n, bc.dim, bc.clust, start, threads);
    binary_file zx(DATA_FILE, "rb");
    rs->zx = zx.get();
    worker_team team(threads);

    std::vector<double> times;
    for (int p = 0; p < passes; ++p) {
        auto t0 = clock_type::now();
        fcm_pass(*rs, team);
        times.push_back(ms_since(t0));
    }
    f.fcm_ms = median(times);

    times.clear();
    for (int p = 0; p < passes; ++p) {
        auto t0 = clock_type::now();
        transfer_only(*rs, false, true);
        times.push_back(ms_since(t0));
    }
    f.io_fcm_ms = median(times);

    if (bc.agg) {
        agg_start(*rs, start);
        times.clear();
        for (int p = 0; p < passes; ++p) {
            auto t0 = clock_type::now();
            agg_pass(*rs, team);
            times.push_back(ms_since(t0));
        }
        f.agg_ms = median(times);

        times.clear();
        for (int p = 0; p < passes; ++p) {
            auto t0 = clock_type::now();
            transfer_only(*rs, true, false);
            transfer_only(*rs, false, true);
            times.push_back(ms_since(t0));
        }
        f.io_agg_ms = median(times);

        if (threads == 1) {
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
    return f;
}

}  // namespace

int main(int argc, char** argv)
{
    bench_options opt;
    if (!parse_options(argc, argv, "parts_bench", false, opt))
        return 2;
    if (!make_bench_dir(opt, "parts_bench"))
        return 1;

    print_heading("parts benchmark", opt);
    std::printf("%-14s %3s | %9s %11s | %9s %11s\n", "n,dim,c", "thr", "FCM ms", "io FCM",
                "AGG ms", "io AGG");
    std::vector<std::pair<int, figures>> all;
    int status = 0;
    for (int c : opt.cases) {
        const bench_case& bc = CASES[c];
        static double start[MAX_DIM][MAX_CLUST];
        if (!write_case_data(c, opt, start))
            return 1;
        for (int threads : case_threads(c, opt)) {
            figures f{};
            const int passes = case_passes(c, opt);
            if (!run_case_child(
                    opt.dir,
                    [&](figures& out) {
                        out = run_case(bc, start, threads, passes);
                        return true;
                    },
                    f)) {
                std::fprintf(stderr, "case %d at %d threads failed\n", c, threads);
                status = 1;
                continue;
            }
            char io_fcm[32], io_agg[32], agg_ms[16];
            std::snprintf(io_fcm, sizeof io_fcm, "%.1f %3.0f%%", f.io_fcm_ms,
                          100.0 * f.io_fcm_ms / f.fcm_ms);
            if (bc.agg) {
                std::snprintf(io_agg, sizeof io_agg, "%.1f %3.0f%%", f.io_agg_ms,
                              100.0 * f.io_agg_ms / f.agg_ms);
                std::snprintf(agg_ms, sizeof agg_ms, "%.1f", f.agg_ms);
            } else {
                std::snprintf(io_agg, sizeof io_agg, "-");
                std::snprintf(agg_ms, sizeof agg_ms, "-");
            }
            std::printf("%-14s %3d | %9.1f %11s | %9s %11s\n", case_label(bc).c_str(), f.threads,
                        f.fcm_ms, io_fcm, agg_ms, io_agg);
            std::fflush(stdout);
            all.emplace_back(c, f);
        }
        remove_case_files(opt);
    }

    std::printf("\nio FCM: reading data.zx and writing data.zw alone, ms and share of the FCM "
                "pass;\nio AGG: the same plus the read of data.zx with data.zw, share of the AGG "
                "pass.\nTransfers overlap the arithmetic, so shares are what the transfer alone "
                "costs.\n");

    std::printf("\narithmetic alone, one thread, ns per record (a block in memory), and "
                "transfers alone, ms per pass:\n");
    std::printf("%-14s | %-27s | %-23s\n", "", "block functions (pass path)", "transfers alone");
    std::printf("%-14s | %6s %6s %6s %6s | %7s %7s %7s\n", "n,dim,c", "fcm_w", "agg_w", "sum_w",
                "sum_v", "read zx", "new zw", "zw r+b");
    for (auto& [c, f] : all) {
        if (f.threads != 1 || !CASES[c].agg)
            continue;
        std::printf("%-14s | %6.1f %6.1f %6.1f %6.1f | %7.1f %7.1f %7.1f\n",
                    case_label(CASES[c]).c_str(), f.ns_fcm_weights, f.ns_agg_weights,
                    f.ns_add_weighted_rows, f.ns_add_variance_rows, f.io_read_ms, f.io_new_ms,
                    f.io_inplace_ms);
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

    // The goal of the hand-over, at every hardware thread (case 1 where it ran).
    const figures* team_figures = nullptr;
    for (auto& [c, f] : all)
        if (c == 1 && f.threads == hardware_threads())
            team_figures = &f;
    for (auto& [c, f] : all)
        if (team_figures == nullptr && f.threads == hardware_threads())
            team_figures = &f;
    std::printf("\nworker goals:\n");
    if (team_figures != nullptr)
        std::printf("  empty job started and finished at %d workers: %.1f us, goal <= 20: %s\n",
                    team_figures->threads, team_figures->run_hot_us,
                    team_figures->run_hot_us <= 20.0 ? "met" : "MISSED");
    if (opt.own_dir)
        std::filesystem::remove_all(opt.dir);
    return status;
}
