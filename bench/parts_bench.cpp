// Parts benchmark: the pieces of an FCM or AGG pass one by one, on the
// seeded Gaussian blobs of pass_bench: the file transfers of a pass alone
// (against the pass they belong to), as the passes make them now and as
// they made them before (one stream, front to back, "data.zw" created
// anew), and at one thread against a plain pread and pwrite of the same
// bytes; at one thread the block functions on a block held in memory and
// each transfer by itself; and the cost of one hand-over of the worker
// team. The goals are printed with met or MISSED. Whole passes, memory and
// the load are in pass_bench.
//
//   parts_bench [--quick] [--case LIST] [--threads LIST] [--passes N] [--dir DIR]
//
// LIST is comma separated: cases 0..3 (see CASES in passes.h), thread counts
// (0 = every hardware thread). Each case and thread count runs in a forked
// child; the passes' own console lines are silenced.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

constexpr double TRANSFER_SPEEDUP = 4.0;  // at every hardware thread, against before
constexpr double TRANSFER_PLAIN = 1.5;    // at one thread, against plain pread/pwrite

// What a child sends back through its pipe.
struct figures {
    int threads;
    // Medians over the passes, ms: the passes the transfers are set against,
    double fcm_ms, agg_ms;
    // and their transfers alone: data.zx read + data.zw written, nothing
    // else; for AGG also the read of data.zx with data.zw. As the passes
    // make them now (all workers, shared maps, data.zw in place),
    double io_fcm_ms, io_agg_ms;
    // as they made them before (one stream, data.zw created anew),
    double old_fcm_ms, old_agg_ms;
    // and (one thread only) as plain preads and pwrites of the same bytes.
    double plain_fcm_ms, plain_agg_ms;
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

// The file transfers of a pass alone as the passes made them before: one
// stream, front to back, in blocks of the pass's size: data.zx read (with
// data.zw read alongside when `read_weights`), and data.zw written anew
// when `write_weights`.
void transfer_only(const run_state& rs, std::FILE* zx, bool read_weights, bool write_weights,
                   bool read_data = true, const char* write_mode = "wb")
{
    const int block = pass_block_rows(rs.dim);
    std::vector<double> x(static_cast<std::size_t>(block) * rs.dim);
    std::vector<double> u(static_cast<std::size_t>(block) * rs.n_clust, 0.25);
    binary_file zw(WEIGHT_FILE, read_weights ? "rb" : write_mode);
    seek_to(zx, DATA_FILE, 0);
    for (long j0 = 0; j0 < rs.n_data; j0 += block) {
        int rows = static_cast<int>(std::min<long>(block, rs.n_data - j0));
        if (read_data)
            read_rows(zx, DATA_FILE, x.data(), j0, rows, rs.dim);
        if (read_weights)
            read_rows(zw.get(), WEIGHT_FILE, u.data(), j0, rows, rs.n_clust);
        if (write_weights)
            write_rows(zw.get(), WEIGHT_FILE, u.data(), j0, rows, rs.n_clust);
    }
    zw.close();
}

// The file transfers of a pass alone as the passes make them now: blocks
// of pass_block_rows taken by every worker of the team, through the shared
// maps of the pass (mapped_file; pread and pwrite for a single worker),
// data.zw read (`read_weights`) or overwritten in place at the blocks'
// offsets.
void mapped_transfers(const run_state& rs, std::FILE* zx, worker_team& team, bool read_weights)
{
    binary_file zw = read_weights ? binary_file(WEIGHT_FILE, "rb") : binary_file::overwrite(WEIGHT_FILE);
    const long n = rs.n_data, block = pass_block_rows(rs.dim);
    const long blocks = (n + block - 1) / block;
    const std::int64_t zw_bytes = row_offset(n, rs.n_clust);
    {
        const bool map = team.size() > 1;  // as the passes choose
        const mapped_file zx_map(zx, row_offset(n, rs.dim), false, map);
        const mapped_file zw_map(zw.get(), zw_bytes, !read_weights, map);
        std::atomic<long> next{0};
        team.run([&](int) {
            std::vector<double> x(static_cast<std::size_t>(block * rs.dim));
            std::vector<double> u(static_cast<std::size_t>(block * rs.n_clust), 0.25);
            for (long b; (b = next.fetch_add(1)) < blocks;) {
                const long first = b * block, rows = std::min(block, n - first);
                zx_map.read_values(x.data(), first * rs.dim, static_cast<std::size_t>(rows * rs.dim));
                const std::size_t w = static_cast<std::size_t>(rows * rs.n_clust);
                if (read_weights)
                    zw_map.read_values(u.data(), first * rs.n_clust, w);
                else
                    zw_map.write_values(u.data(), first * rs.n_clust, w);
            }
        });
    }
    if (!read_weights)
        zw.truncate(zw_bytes);
    zw.close();
}

// The same bytes with plain system calls on one thread: data.zx read with
// pread, data.zw read with pread or overwritten in place with pwrite, in
// chunks of 1 MB.
void plain_transfers(const run_state& rs, std::FILE* zx, bool read_weights)
{
    constexpr std::size_t CHUNK = 1 << 20;
    std::vector<char> buf(CHUNK, 1);
    auto sweep = [&](int fd, std::int64_t bytes, bool write) {
        for (std::int64_t at = 0; at < bytes; at += static_cast<std::int64_t>(CHUNK)) {
            const std::size_t len = static_cast<std::size_t>(std::min<std::int64_t>(CHUNK, bytes - at));
            const ssize_t done = write ? ::pwrite(fd, buf.data(), len, at) : ::pread(fd, buf.data(), len, at);
            if (done != static_cast<ssize_t>(len))
                std::fprintf(stderr, "plain transfer short at %lld\n", static_cast<long long>(at));
        }
    };
    binary_file zw(WEIGHT_FILE, read_weights ? "rb" : "r+b");
    sweep(::fileno(zx), row_offset(rs.n_data, rs.dim), false);
    sweep(::fileno(zw.get()), row_offset(rs.n_data, rs.n_clust), !read_weights);
    zw.close();
}

// The arithmetic of the passes on one block held in memory, step by step,
// repeated until n records have gone through: ns per record of each step.
void arithmetic_split(run_state& rs, std::FILE* zx, figures& f)
{
    const int dim = rs.dim;
    const int rows = static_cast<int>(std::min<long>(pass_block_rows(dim), rs.n_data));
    std::vector<double> x(static_cast<std::size_t>(rows) * dim);
    seek_to(zx, DATA_FILE, 0);
    read_rows(zx, DATA_FILE, x.data(), 0, rows, dim);
    const long reps = std::max<long>(1, rs.n_data / rows);
    const double per = 1e6 / (static_cast<double>(reps) * rows);
    auto params = std::make_unique<pass_params>();
    std::vector<double> ub(static_cast<std::size_t>(rows) * PAD_CLUST);
    std::vector<padded> acc(static_cast<std::size_t>(dim) + 1);
    for (auto& row : acc)
        std::fill(std::begin(row), std::end(row), 0.0);
    double t_fw = 0, t_aw_rows = 0, t_agw = 0, t_av_rows = 0;
    for (long r = 0; r < reps; ++r) {
        load_fcm_params(rs, dim, *params);
        auto t0 = clock_type::now();
        block_weights(*params, x.data(), rows, ub.data());
        t_fw += ms_since(t0);
        t0 = clock_type::now();
        add_weighted_rows(x.data(), ub.data(), rows, dim, params->vecs, acc.data(), 0, dim + 1);
        t_aw_rows += ms_since(t0);
        load_agg_params(rs, dim, *params);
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
    worker_team team(threads);

    std::vector<double> times;
    for (int p = 0; p < passes; ++p) {
        auto t0 = clock_type::now();
        fcm_pass(*rs, {zx.get(), team, trace()});
        times.push_back(ms_since(t0));
    }
    f.fcm_ms = median(times);

    // Now, before and plain, interleaved so that a busy machine slows all alike.
    std::vector<double> before, plain;
    times.clear();
    for (int p = 0; p < passes; ++p) {
        auto t0 = clock_type::now();
        mapped_transfers(*rs, zx.get(), team, false);
        times.push_back(ms_since(t0));
        t0 = clock_type::now();
        transfer_only(*rs, zx.get(), false, true);
        before.push_back(ms_since(t0));
        if (threads == 1) {
            t0 = clock_type::now();
            plain_transfers(*rs, zx.get(), false);
            plain.push_back(ms_since(t0));
        }
    }
    f.io_fcm_ms = median(times);
    f.old_fcm_ms = median(before);
    f.plain_fcm_ms = threads == 1 ? median(plain) : 0.0;

    if (bc.agg) {
        agg_start(*rs, start);
        times.clear();
        for (int p = 0; p < passes; ++p) {
            auto t0 = clock_type::now();
            agg_pass(*rs, {zx.get(), team, trace()});
            times.push_back(ms_since(t0));
        }
        f.agg_ms = median(times);

        times.clear();
        before.clear();
        plain.clear();
        for (int p = 0; p < passes; ++p) {
            auto t0 = clock_type::now();
            mapped_transfers(*rs, zx.get(), team, true);
            mapped_transfers(*rs, zx.get(), team, false);
            times.push_back(ms_since(t0));
            t0 = clock_type::now();
            transfer_only(*rs, zx.get(), true, false);
            transfer_only(*rs, zx.get(), false, true);
            before.push_back(ms_since(t0));
            if (threads == 1) {
                t0 = clock_type::now();
                plain_transfers(*rs, zx.get(), true);
                plain_transfers(*rs, zx.get(), false);
                plain.push_back(ms_since(t0));
            }
        }
        f.io_agg_ms = median(times);
        f.old_agg_ms = median(before);
        f.plain_agg_ms = threads == 1 ? median(plain) : 0.0;

        if (threads == 1) {
            arithmetic_split(*rs, zx.get(), f);
            std::vector<double> rd, nw, ip;
            for (int p = 0; p < passes; ++p) {
                auto t0 = clock_type::now();
                transfer_only(*rs, zx.get(), false, false);
                rd.push_back(ms_since(t0));
                t0 = clock_type::now();
                transfer_only(*rs, zx.get(), false, true, false, "wb");
                nw.push_back(ms_since(t0));
                t0 = clock_type::now();
                transfer_only(*rs, zx.get(), false, true, false, "r+b");
                ip.push_back(ms_since(t0));
            }
            f.io_read_ms = median(rd);
            f.io_new_ms = median(nw);
            f.io_inplace_ms = median(ip);
        }
    }
    hand_over(team, f);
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
    std::printf("%-14s %3s | %9s %11s %8s %6s | %9s %11s %8s %6s | %s\n", "n,dim,c", "thr",
                "FCM ms", "io FCM", "before", "x", "AGG ms", "io AGG", "before", "x", "load");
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
            char io_fcm[32], io_agg[32], agg_ms[16], old_agg[16], x_agg[16];
            std::snprintf(io_fcm, sizeof io_fcm, "%.1f %3.0f%%", f.io_fcm_ms,
                          100.0 * f.io_fcm_ms / f.fcm_ms);
            if (bc.agg) {
                std::snprintf(io_agg, sizeof io_agg, "%.1f %3.0f%%", f.io_agg_ms,
                              100.0 * f.io_agg_ms / f.agg_ms);
                std::snprintf(agg_ms, sizeof agg_ms, "%.1f", f.agg_ms);
                std::snprintf(old_agg, sizeof old_agg, "%.1f", f.old_agg_ms);
                std::snprintf(x_agg, sizeof x_agg, "%.1f", f.old_agg_ms / f.io_agg_ms);
            } else {
                for (char* t : {io_agg, agg_ms, old_agg, x_agg})
                    std::snprintf(t, 16, "-");
            }
            std::printf("%-14s %3d | %9.1f %11s %8.1f %6.1f | %9s %11s %8s %6s | %.1f\n",
                        case_label(bc).c_str(), f.threads, f.fcm_ms, io_fcm, f.old_fcm_ms,
                        f.old_fcm_ms / f.io_fcm_ms, agg_ms, io_agg, old_agg, x_agg,
                        load_average());
            std::fflush(stdout);
            all.emplace_back(c, f);
        }
        remove_case_files(opt);
    }

    std::printf("\nio FCM: reading data.zx and writing data.zw alone as the passes do now (all "
                "workers, shared maps, data.zw in place), ms and share of the FCM pass;\nio AGG: "
                "the same plus the read of data.zx with data.zw, share of the AGG pass.\nbefore: "
                "the same bytes as the passes moved them before (one stream, front to back, "
                "data.zw created anew); x: before / now.\nTransfers overlap the arithmetic, so "
                "shares are what the transfer alone costs.\n");
    bool plain_headed = false;
    for (auto& [c, f] : all) {
        if (f.threads != 1)
            continue;
        if (!plain_headed)
            std::printf("\none thread, the same bytes as plain pread/pwrite calls of 1 MB (ms) and "
                        "the passes' transfers against them:\n");
        plain_headed = true;
        std::printf("%-14s FCM %7.1f plain, %7.1f now (%.2f x)", case_label(CASES[c]).c_str(),
                    f.plain_fcm_ms, f.io_fcm_ms, f.io_fcm_ms / f.plain_fcm_ms);
        if (CASES[c].agg)
            std::printf("   AGG %7.1f plain, %7.1f now (%.2f x)", f.plain_agg_ms, f.io_agg_ms,
                        f.io_agg_ms / f.plain_agg_ms);
        std::printf("\n");
    }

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
    std::printf("\ngoals:\n");
    auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    for (auto& [c, f] : all) {
        if (f.threads != hardware_threads() || f.threads == 1)
            continue;
        const bool agg = CASES[c].agg;
        const double x_fcm = f.old_fcm_ms / f.io_fcm_ms;
        const double x_agg = agg ? f.old_agg_ms / f.io_agg_ms : 0.0;
        std::printf("  transfers alone at %d threads, %s: %.1f x (FCM) and %.1f x (AGG) faster "
                    "than before, goal >= %.0f x: %s\n",
                    f.threads, case_label(CASES[c]).c_str(), x_fcm, x_agg, TRANSFER_SPEEDUP,
                    verdict(x_fcm >= TRANSFER_SPEEDUP && (!agg || x_agg >= TRANSFER_SPEEDUP)));
    }
    for (auto& [c, f] : all) {
        if (f.threads != 1)
            continue;
        const bool agg = CASES[c].agg;
        const double r_fcm = f.io_fcm_ms / f.plain_fcm_ms;
        const double r_agg = agg ? f.io_agg_ms / f.plain_agg_ms : 0.0;
        std::printf("  transfers alone at one thread, %s: %.2f x (FCM) and %.2f x (AGG) a plain "
                    "pread/pwrite, goal <= %.1f x: %s\n",
                    case_label(CASES[c]).c_str(), r_fcm, r_agg, TRANSFER_PLAIN,
                    verdict(r_fcm <= TRANSFER_PLAIN && (!agg || r_agg <= TRANSFER_PLAIN)));
    }
    if (team_figures != nullptr)
        std::printf("  empty job started and finished at %d workers: %.1f us, goal <= 20: %s\n",
                    team_figures->threads, team_figures->run_hot_us,
                    verdict(team_figures->run_hot_us <= 20.0));
    if (opt.own_dir)
        std::filesystem::remove_all(opt.dir);
    return status;
}
