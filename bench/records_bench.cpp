// One count's records split over K ranks (FUZZCLUST_SPREAD=records): what a
// pass costs each rank, and what it costs to pass the sums on.
//
// The ranks are threads of this process, each with a working directory of
// its own (unshare(CLONE_FS)) holding its share of seeded blobs, each with
// hardware threads / K workers, the sums relayed between them through
// queues; every rank's time in a pass is split into its computing (the
// streams) and its relay time (waiting for its predecessor's sums and for
// the final ones). Under mpirun -n 2 (started by the bench itself) one
// sums message between two ranks is timed by ping-pong.
//
// A following rank takes one of two routes: it holds its share's records
// and weights in memory for the count ("held", what the program does
// within its memory bound), or it writes its weights and adds its sums
// from its files, reading them again for every group ("stored", the
// program's route beyond the bound). Both are measured.
//
// From the parts measured on one whole machine - the leading rank's pass
// (weights and sums together), a following rank's weights alone, its sums
// per relay group, the variance sums per group, on each route - follows a
// model of one FCM and one AGG pass at 1e8 and 1e9 records on K machines:
// the leading share in its one stream, every other share its weights at
// the same time, then the sums through the ranks as a pipeline of G
// groups, each hop one message over a network whose latency and bandwidth
// are assumed (10 Gbit/s class: options), with the best G of each route.
// The goal: on 8 machines at 1e9 a pass at most 1/6 of one machine's with
// the data in its page cache.
//
//   records_bench [--n 1000000,10000000] [--dim 16] [--clust 10] [--ranks 1,2,4]
//                 [--groups 1,2,4,8] [--routes held,stored] [--passes 3] [--lat-us 30]
//                 [--net-gbs 1.1] [--disk-gbs 2] [--dir DIR]
//
// A smoke run: records_bench --n 20000 --passes 1 --ranks 1,2
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/workers.h"
#include "cluster/pass.h"
#include "blobs.h"
#include "cluster/agg.h"
#include "cluster/block_kernels.h"
#include "cluster/count.h"
#include "cluster/fcm.h"
#include "cluster/sum_relay.h"
#include "files/dataset_files.h"
#include "spread/link.h"
#include "spread/records.h"
#include "timing.h"

namespace fs = std::filesystem;

namespace {

struct options {
    std::vector<long> n{1'000'000, 10'000'000};
    int dim = 16, clust = 10, passes = 3;
    std::vector<int> ranks{1, 2, 4}, groups{1, 2, 4, 8};
    bool held = true, stored = true;  // the routes of the following ranks
    double lat_us = 30.0;   // assumed: one message's latency on a 10 Gbit/s-class link
    double net_gbs = 1.1;   // assumed: its bandwidth, GB/s
    double disk_gbs = 2.0;  // assumed: one machine reading its disk, GB/s
    std::string dir;
};

template <class T>
std::vector<T> list(const char* s)
{
    std::vector<T> v;
    for (const char* p = s; *p != '\0';) {
        char* end = nullptr;
        v.push_back(static_cast<T>(std::strtod(p, &end)));
        if (end == p)
            break;
        p = *end == ',' ? end + 1 : end;
    }
    return v;
}

options parse(int argc, char** argv)
{
    options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char* v = argv[i + 1];
        if (a == "--n") o.n = list<long>(v);
        else if (a == "--dim") o.dim = std::atoi(v);
        else if (a == "--clust") o.clust = std::atoi(v);
        else if (a == "--passes") o.passes = std::atoi(v);
        else if (a == "--ranks") o.ranks = list<int>(v);
        else if (a == "--groups") o.groups = list<int>(v);
        else if (a == "--lat-us") o.lat_us = std::atof(v);
        else if (a == "--net-gbs") o.net_gbs = std::atof(v);
        else if (a == "--disk-gbs") o.disk_gbs = std::atof(v);
        else if (a == "--dir") o.dir = v;
        else if (a == "--routes") {
            const std::string r = v;
            o.held = r.find("held") != std::string::npos;
            o.stored = r.find("stored") != std::string::npos;
        }
    }
    return o;
}

double now_ms()
{
    return std::chrono::duration<double, std::milli>(clock_type::now().time_since_epoch()).count();
}

// Queues between thread ranks, one per sender and receiver.
class queues {
public:
    explicit queues(int k) : k_(k), q_(static_cast<std::size_t>(k * k)) {}
    void put(int from, int to, const double* v, std::size_t n)
    {
        std::lock_guard l(m_);
        q_[static_cast<std::size_t>(from * k_ + to)].emplace_back(v, v + n);
        cv_.notify_all();
    }
    void get(int from, int to, double* v)
    {
        std::unique_lock l(m_);
        auto& q = q_[static_cast<std::size_t>(from * k_ + to)];
        cv_.wait(l, [&] { return !q.empty(); });
        std::copy(q.front().begin(), q.front().end(), v);
        q.pop_front();
    }

private:
    int k_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::deque<std::vector<double>>> q_;
};

// A relay between thread ranks that keeps the rank's time in it and the
// moments of its calls: the end of the weights alone (first take) and of
// every group's sums (hand_on). `solo`: a following rank without others,
// its starting sums zeros, for the parts of the model.
class timed_relay : public sum_relay {
public:
    timed_relay(queues* q, int rank, int ranks, long first, long count, int groups, bool hold)
        : q_(q), rank_(rank), ranks_(ranks), first_(first), count_(count), groups_(groups),
          hold_(hold)
    {
    }
    long share_first() const override { return first_; }
    long share_count() const override { return count_; }
    bool leads() const override { return q_ != nullptr && rank_ == 0; }
    int groups() const override { return groups_; }
    std::int64_t hold_limit() const override { return hold_ ? std::int64_t{1} << 50 : 0; }
    void take(double* sums, std::size_t n) override
    {
        marks.push_back(now_ms());
        const double t0 = now_ms();
        if (q_ != nullptr)
            q_->get(rank_ - 1, rank_, sums);
        else
            std::fill_n(sums, n, 0.0);
        waited_ms += now_ms() - t0;
    }
    void hand_on(const double* sums, std::size_t n) override
    {
        marks.push_back(now_ms());
        if (q_ != nullptr && rank_ + 1 < ranks_)
            q_->put(rank_, rank_ + 1, sums, n);
    }
    void settle(double* sums, std::size_t n) override
    {
        const double t0 = now_ms();
        if (q_ != nullptr && rank_ + 1 < ranks_)
            q_->get(ranks_ - 1, rank_, sums);
        else if (q_ != nullptr)
            for (int r = 0; r + 1 < ranks_; ++r)
                q_->put(rank_, r, sums, n);
        waited_ms += now_ms() - t0;
    }

    double waited_ms = 0.0;
    std::vector<double> marks;

private:
    queues* q_;
    int rank_, ranks_;
    long first_, count_;
    int groups_;
    bool hold_;
};

struct data_set {
    long n;
    int dim, clust;
    double start[MAX_DIM][MAX_CLUST];
    std::string whole;  // folder of the whole "data.zx"
};

std::unique_ptr<run_state> state_of(const data_set& ds, int threads)
{
    auto rs = std::make_unique<run_state>();
    rs->n_data = static_cast<int>(ds.n);
    rs->dim = ds.dim;
    rs->n_clust = ds.clust;
    rs->m = FUZZIFIER;
    rs->exp_factor = EXP_FACTOR;
    rs->n_threads = threads;
    std::memcpy(rs->centers, ds.start, sizeof ds.start);
    return rs;
}

// Times of one rank over the passes, ms per pass.
struct rank_times {
    double fcm = 0, agg = 0;           // wall time of its passes
    double fcm_wait = 0, agg_wait = 0;  // of which in the relay
    std::vector<double> fcm_marks;     // of its last FCM pass: start, relay calls
    std::vector<double> agg_marks;     // of its last AGG pass
    double read_ms = 0, write_ms = 0;  // a held share: reading it, writing its weights, per count
};

// P FCM passes, the seeding, P AGG passes in the working directory.
rank_times run_rank(const data_set& ds, sum_relay* relay, timed_relay* timer, int threads, int passes)
{
    rank_times t;
    auto rs = state_of(ds, threads);
    binary_file zx(DATA_FILE, "rb");
    worker_team team(pass_workers(*rs, relay != nullptr ? relay->share_count() : -1));
    trace quiet;
    // A following share within its bound is held for the count, as count_steps does.
    std::unique_ptr<held_share> held;
    if (relay != nullptr && !relay->leads() && relay->hold_limit() > 0) {
        const double r0 = now_ms();
        held = held_share::take(zx.get(), relay->share_first(), relay->share_count(), ds.dim,
                                ds.clust);
        t.read_ms = now_ms() - r0;
    }
    const pass_env env{zx.get(), team, quiet, nullptr, relay, held.get()};
    // Each pass timed, its time in the relay and the marks of its last pass kept.
    const auto timed = [&](void (*one_pass)(run_state&, const pass_env&), double& ms,
                           double& waited, std::vector<double>& marks) {
        for (int p = 0; p < passes; ++p) {
            if (timer != nullptr)
                timer->marks.clear();
            const double w0 = timer != nullptr ? timer->waited_ms : 0.0;
            const double t0 = now_ms();
            if (timer != nullptr)
                timer->marks.push_back(t0);
            one_pass(*rs, env);
            ms += (now_ms() - t0) / passes;
            if (timer != nullptr) {
                waited += (timer->waited_ms - w0) / passes;
                marks = timer->marks;
            }
        }
    };
    timed(fcm_pass, t.fcm, t.fcm_wait, t.fcm_marks);
    if (relay != nullptr) {
        seed_weights(*share_state(*rs, relay->share_count()));
        for (int i = 0; i < rs->n_clust; ++i)
            rs->n_i[i] = static_cast<double>(rs->n_data);
        if (held != nullptr)
            held->weights_held = false;
    } else {
        seed_weights(*rs);
    }
    rs->n_total = static_cast<double>(rs->n_clust) * static_cast<double>(rs->n_data);
    timed(agg_pass, t.agg, t.agg_wait, t.agg_marks);
    if (timer != nullptr)
        t.agg_marks.push_back(now_ms());
    if (held != nullptr) {
        const double w0 = now_ms();
        held->write_weights();
        t.write_ms = now_ms() - w0;
    }
    zx.close();
    return t;
}

// The share folders of K ranks: share 0 the whole file (a link), the
// others a copy of their records.
std::vector<fs::path> make_shares(const data_set& ds, const fs::path& root, int k)
{
    std::vector<fs::path> dirs;
    const fs::path whole = fs::path(ds.whole) / DATA_FILE;
    for (int r = 0; r < k; ++r) {
        char name[32];
        std::snprintf(name, sizeof name, "k%d-r%d", k, r);
        const fs::path d = root / name;
        fs::create_directories(d);
        fs::remove(d / DATA_FILE);
        if (r == 0) {
            fs::create_hard_link(whole, d / DATA_FILE);
        } else {
            const long first = ds.n * r / k, count = ds.n * (r + 1) / k - first;
            std::FILE* in = std::fopen(whole.c_str(), "rb");
            std::FILE* out = std::fopen((d / DATA_FILE).c_str(), "wb");
            std::fseek(in, first * ds.dim * 8L, SEEK_SET);
            std::vector<char> buf(1 << 20);
            for (long left = count * ds.dim * 8L; left > 0;) {
                const std::size_t want = static_cast<std::size_t>(std::min<long>(left, 1 << 20));
                const std::size_t got = std::fread(buf.data(), 1, want, in);
                if (got == 0)
                    break;
                std::fwrite(buf.data(), 1, got, out);
                left -= static_cast<long>(got);
            }
            std::fclose(in);
            std::fclose(out);
        }
        dirs.push_back(d);
    }
    return dirs;
}

// K thread ranks over their shares; the times of every rank.
std::vector<rank_times> run_ranks(const data_set& ds, const std::vector<fs::path>& dirs,
                                  int groups, bool hold, int passes, int hw)
{
    const int k = static_cast<int>(dirs.size());
    queues q(k);
    std::vector<rank_times> times(static_cast<std::size_t>(k));
    std::vector<std::thread> th;
    for (int r = 0; r < k; ++r)
        th.emplace_back([&, r] {
            if (::unshare(CLONE_FS) != 0)
                std::abort();
            fs::current_path(dirs[static_cast<std::size_t>(r)]);
            const long first = ds.n * r / k, count = ds.n * (r + 1) / k - first;
            timed_relay relay(&q, r, k, first, count, groups, hold);
            times[static_cast<std::size_t>(r)] =
                run_rank(ds, k > 1 ? &relay : nullptr, &relay, std::max(1, hw / k), passes);
        });
    for (auto& t : th)
        t.join();
    return times;
}

// One sums message between two ranks, us: half a ping-pong through the
// program's own relay (rank 0 hands on, rank 1 takes and, as the last,
// settles back), timed under mpirun -n 2 (this program with --pingpong
// VALUES).
int pingpong(int argc, char** argv, std::size_t values)
{
    process_link link(argc, argv);
    if (link.size() != 2)
        return 1;
    link_relay relay(link, 0, 0);
    relay.set_route(1, 0);
    std::vector<double> v(values, 1.0);
    constexpr int ROUNDS = 2000;
    const double t0 = now_ms();
    for (int i = 0; i < ROUNDS; ++i) {
        if (link.rank() == 0)
            relay.hand_on(v.data(), values);
        else
            relay.take(v.data(), values);
        relay.settle(v.data(), values);
    }
    if (link.rank() == 0)
        std::printf("%.3f\n", (now_ms() - t0) * 1000.0 / (2.0 * ROUNDS));
    return 0;
}

double measured_message_us(const char* self, std::size_t values)
{
    const std::string cmd = std::string("mpirun --allow-run-as-root --oversubscribe -n 2 ") + self +
                            " --pingpong " + std::to_string(values) + " 2>/dev/null";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    double us = -1.0;
    if (p != nullptr) {
        if (std::fscanf(p, "%lf", &us) != 1)
            us = -1.0;
        ::pclose(p);
    }
    return us;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--pingpong") == 0)
        return pingpong(argc, argv, static_cast<std::size_t>(std::atol(argv[2])));
    const options o = parse(argc, argv);
    const int hw = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const fs::path root = fs::path(o.dir.empty() ? fs::temp_directory_path().string() : o.dir) /
                          ("records-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    const std::size_t sums_values = static_cast<std::size_t>(o.dim + 1) * PAD_CLUST;
    const double msg_us = measured_message_us(argv[0], sums_values);
    const double net_us = o.lat_us + sums_values * 8.0 / (o.net_gbs * 1e3);
    std::printf("records_bench: %d x %d, %d hardware threads, load %.1f\n", o.dim, o.clust, hw,
                load_average());
    std::printf("one sums message (%zu bytes): measured here %.1f us (mpirun -n 2, this machine); "
                "model %.1f us (assumed: latency %.0f us, %.1f GB/s)\n",
                sums_values * 8, msg_us, net_us, o.lat_us, o.net_gbs);
    std::vector<bool> routes;
    if (o.held)
        routes.push_back(true);
    if (o.stored)
        routes.push_back(false);
    const char* route_name[] = {"stored", "held"};
    // A share is held only within half the memory available (spread/records.cpp).
    std::int64_t mem_total = 0;
    if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
        long long kb = 0;
        if (std::fscanf(f, "MemTotal: %lld kB", &kb) == 1)
            mem_total = static_cast<std::int64_t>(kb) * 1024;
        std::fclose(f);
    }
    for (long n : o.n) {
        data_set ds{n, o.dim, o.clust, {}, (root / ("n" + std::to_string(n))).string()};
        fs::create_directories(ds.whole);
        make_blobs(n, o.dim, o.clust, ds.whole, ds.start);
        std::printf("\nn = %ld: ms per pass, per rank: computing / in the relay\n", n);
        std::printf("%-6s %3s %3s %5s  %-44s %-44s\n", "route", "K", "G", "thr", "FCM", "AGG");
        for (bool hold : routes)
            for (int k : o.ranks)
                for (int g : (k == 1 ? std::vector<int>{1} : o.groups)) {
                    if (k == 1 && hold != routes.front())
                        continue;
                    const auto dirs = make_shares(ds, root, k);
                    const auto t = run_ranks(ds, dirs, g, hold, o.passes, hw);
                    std::string f, a;
                    for (const auto& r : t) {
                        char b[64];
                        std::snprintf(b, sizeof b, "%.0f/%.0f ", r.fcm - r.fcm_wait, r.fcm_wait);
                        f += b;
                        std::snprintf(b, sizeof b, "%.0f/%.0f ", r.agg - r.agg_wait, r.agg_wait);
                        a += b;
                    }
                    std::printf("%-6s %3d %3d %5d  %-44s %-44s\n", k == 1 ? "-" : route_name[hold],
                                k, g, std::max(1, hw / k), f.c_str(), a.c_str());
                }

        // The parts on the whole machine, for the model: the leading pass
        // (no relay), and a following rank alone on each route (weights,
        // then the sums per group).
        const auto dirs = make_shares(ds, root, 1);
        fs::current_path(dirs[0]);
        const rank_times lead = run_rank(ds, nullptr, nullptr, hw, o.passes);
        std::printf("\nparts on %d threads, ms per pass at n = %ld: leading FCM %.0f, AGG %.0f\n", hw,
                    n, lead.fcm, lead.agg);
        struct part {
            bool held;
            int g;
            double weights, sums;              // FCM
            double variance, agg_weights, agg_sums;  // AGG
        };
        std::vector<part> parts;
        for (bool hold : routes)
            for (int g : o.groups) {
                timed_relay solo(nullptr, 1, 1, 0, n, g, hold);
                const rank_times t = run_rank(ds, &solo, &solo, hw, o.passes);
                // marks: start, take (weights done), hand_on per group.
                const auto& m = t.fcm_marks;
                const double w = m.size() > 1 ? m[1] - m[0] : t.fcm;
                const double sm = t.fcm - w;
                // AGG: start, take and hand_on per variance group, take
                // (weights done), hand_on and take per group, the end.
                const auto& a = t.agg_marks;
                const std::size_t vg = 2 * static_cast<std::size_t>(g);
                const double v = a.size() > vg + 2 ? a[vg] - a[0] : 0.0;
                const double aw = a.size() > vg + 2 ? a[vg + 1] - a[vg] : 0.0;
                const double as = a.size() > vg + 2 ? a.back() - a[vg + 1] : 0.0;
                parts.push_back({hold, g, w, sm, v, aw, as});
                std::printf("  %-6s G = %d: FCM weights alone %.0f, sums %.0f (all groups); AGG "
                            "variance sums %.0f, weights alone %.0f, sums %.0f",
                            route_name[hold], g, w, sm, v, aw, as);
                if (hold)
                    std::printf("; per count: reading the share %.0f, writing its weights %.0f",
                                t.read_ms, t.write_ms);
                std::printf("\n");
            }
        fs::current_path(root);

        // The model: per machine, m = N / K records. FCM: the leading
        // rank's pass and a following rank's weights at once, then the
        // groups through the K - 1 following ranks: (G + K - 2) hops of a
        // group's sums, one message per hop, one more for the final sums.
        // AGG: the leading rank adds its variance sums in one stream, then
        // they go through the K - 1 following ranks as FCM's sums do; then
        // its weights and sums as FCM's; the leading rank's AGG weights and
        // sums are its pass less its variance sums.
        // The leading rank's variance sums read its files once: the stored
        // route's one-group figure (the held one's without it).
        double lead_var = 0.0;
        for (const part& p : parts)
            if (p.g == 1 && (lead_var == 0.0 || !p.held))
                lead_var = p.variance;
        const double net = net_us / 1e3;
        auto fcm_model = [&](const part& p, int k, double share) {
            return std::max(lead.fcm, p.weights) * share + (p.g + k - 2) * (p.sums * share / p.g + net) +
                   net;
        };
        auto agg_model = [&](const part& p, int k, double share) {
            const double var =
                lead_var * share + (p.g + k - 2) * (p.variance * share / p.g + net) + net;
            return var + std::max(lead.agg - lead_var, p.agg_weights) * share +
                   (p.g + k - 2) * (p.agg_sums * share / p.g + net) + net;
        };
        std::printf("\nmodel of one pass (s) from n = %ld, the best G of each route; the goal: 8 "
                    "machines at 1e9 at most 1/6 of one\n",
                    n);
        std::printf("%8s %4s %-6s %9s %7s %3s %9s %7s %3s %10s %9s\n", "records", "K", "route",
                    "FCM", "x one", "G", "AGG", "x one", "G", "from disk", "held GB");
        for (double big : {1e8, 1e9}) {
            const double fcm_one = lead.fcm * big / static_cast<double>(n) / 1e3;
            const double agg_one = lead.agg * big / static_cast<double>(n) / 1e3;
            const double disk = big * (o.dim + o.clust) * 8.0 / (o.disk_gbs * 1e9);
            for (int k : {1, 2, 4, 8, 16})
                for (bool hold : routes) {
                    if (k == 1 && hold != routes.front())
                        continue;
                    double f = fcm_one, a = agg_one;
                    int fg = 1, ag = 1;
                    if (k > 1) {
                        f = a = 1e300;
                        const double share = big / k / static_cast<double>(n);
                        for (const part& p : parts) {
                            if (p.held != hold)
                                continue;
                            const double tf = fcm_model(p, k, share) / 1e3;
                            const double ta = agg_model(p, k, share) / 1e3;
                            if (tf < f) {
                                f = tf;
                                fg = p.g;
                            }
                            if (ta < a) {
                                a = ta;
                                ag = p.g;
                            }
                        }
                    }
                    const double held_gb =
                        static_cast<double>(held_share::bytes_for(static_cast<long>(big / k), o.dim,
                                                                  o.clust)) / 1e9;
                    std::printf("%8.0e %4d %-6s %9.2f %7.3f %3d %9.2f %7.3f %3d %10.1f", big, k,
                                k == 1 ? "-" : route_name[hold], f, f / fcm_one, fg, a,
                                a / agg_one, ag, disk);
                    const bool too_large = held_gb * 1e9 * 2 > static_cast<double>(mem_total);
                    if (k > 1 && hold)
                        std::printf(" %9.1f%s", held_gb, too_large ? " (too large here)" : "");
                    if (big == 1e9 && k == 8) {
                        const bool met = f <= fcm_one / 6.0 && a <= agg_one / 6.0 && f < fcm_one + disk;
                        std::printf("  goal %s", met ? "met" : "MISSED");
                    }
                    std::printf("\n");
                }
        }
        std::printf("(from disk: one machine reading \"data.zx\" and \"data.zw\" once per pass, "
                    "s, on top of its pass; held GB: a following share held in memory, which the "
                    "program takes only within half the memory available: \"too large here\" "
                    "beside a share beyond half of this machine's memory, %.1f GB)\n",
                    static_cast<double>(mem_total) / 1e9);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
