// One thread against the peers, side by side in one run: ms per FCM pass
// against an iteration of e1071's cmeans, ms per AGG pass against an
// iteration of mclust's VVI EM, on the same seeded blobs, as medians of
// interleaved repeats (ours, then the peers, then ours again ...), so that
// a busy machine slows both alike.
//
//   peer_bench [--repeats R] [--iterations K] [--case LIST]
//
// The peers run in R (bench/peers.R); the packages are installed first when
// missing, by tools/install-packages bench. Exit status 1 when the peers
// cannot run.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "blobs.h"
#include "files/scratch_io.h"
#include "base/console.h"
#include "base/run_state.h"
#include "base/workers.h"
#include "passes.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;

struct peer_case {
    long n;
    int dim;
    int clust;
    double agg_goal;  // AGG at most this share of a VVI EM iteration
};
constexpr peer_case CASES[] = {{1'000'000, 4, 3, 0.6}, {1'000'000, 16, 10, 0.4}};

constexpr double FCM_GOAL = 0.25;  // at most this share of a cmeans iteration

const fs::path REPO = fs::path(__FILE__).parent_path().parent_path();

struct figures {
    double fcm = 0, agg = 0, cmeans = 0, vvi = 0;
};

// Our passes on one thread, in the working directory holding "data.zx":
// the median ms of `passes` FCM passes and of as many AGG passes, each as
// its loop makes it.
figures ours(const peer_case& pc, const double (&start)[MAX_DIM][MAX_CLUST], int passes)
{
    auto rs = pass_state(pc.n, pc.dim, pc.clust, start, 1);
    binary_file zx(DATA_FILE, "rb");
    worker_team team(1);
    figures f;
    std::vector<double> t;
    for (int p = 0; p < passes; ++p) {
        const auto t0 = clock_type::now();
        fcm_pass(*rs, {zx.get(), team, trace()});
        t.push_back(ms_since(t0));
    }
    f.fcm = median(t);

    agg_start(*rs, start);
    t.clear();
    for (int p = 0; p < passes; ++p) {
        const auto t0 = clock_type::now();
        agg_pass(*rs, {zx.get(), team, trace()});
        t.push_back(ms_since(t0));
    }
    f.agg = median(t);
    zx.close();
    return f;
}

// The peers on the same records and starting centres; false when R fails.
bool peers(const peer_case& pc, const fs::path& dir, int iterations, figures& f)
{
    const std::string cmd = "OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 Rscript --vanilla '" +
                            (REPO / "bench" / "peers.R").string() + "' '" +
                            (dir / "data.zx").string() + "' " + std::to_string(pc.n) + " " +
                            std::to_string(pc.dim) + " " + std::to_string(pc.clust) + " '" +
                            (dir / "centres.txt").string() + "' " + std::to_string(iterations);
    std::FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return false;
    char line[256];
    bool cm = false, vv = false;
    while (std::fgets(line, sizeof line, p) != nullptr) {
        double ms;
        if (std::sscanf(line, "cmeans %lf", &ms) == 1) {
            cm = true;
            f.cmeans = ms;
        } else if (std::sscanf(line, "vvi %lf", &ms) == 1) {
            vv = true;
            f.vvi = ms;
        } else {
            std::fputs(line, stderr);
        }
    }
    return pclose(p) == 0 && cm && vv;
}

void write_centres(const fs::path& file, const peer_case& pc,
                   const double (&start)[MAX_DIM][MAX_CLUST])
{
    std::FILE* f = std::fopen(file.c_str(), "w");
    for (int i = 0; i < pc.clust; ++i)
        for (int d = 0; d < pc.dim; ++d)
            std::fprintf(f, "%.17g%c", start[d][i], d + 1 < pc.dim ? ' ' : '\n');
    std::fclose(f);
}

}  // namespace

int main(int argc, char** argv)
{
    int repeats = 3, iterations = 10;
    std::vector<int> cases = {0, 1};
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--repeats" && a + 1 < argc)
            repeats = std::max(1, std::atoi(argv[++a]));
        else if (arg == "--iterations" && a + 1 < argc)
            iterations = std::max(1, std::atoi(argv[++a]));
        else if (arg == "--case" && a + 1 < argc)
            cases = {std::atoi(argv[++a])};
        else {
            std::fprintf(stderr, "usage: peer_bench [--repeats R] [--iterations K] [--case 0|1]\n");
            return 2;
        }
    }
    std::string install = "'";
    install += (REPO / "tools" / "install-packages").string();
    install += "' bench";
    if (std::system(install.c_str()) != 0) {
        std::fprintf(stderr, "peer_bench: the R packages of group bench are not installed\n");
        return 1;
    }
    char tmpl[] = "/tmp/peer_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    const fs::path dir = tmpl;
    const fs::path home = fs::current_path();
    fs::current_path(dir);

    std::printf("one thread, ms per iteration, median of %d interleaved repeats of %d iterations "
                "each\n\n",
                repeats, iterations);
    std::printf("n,dim,c        |  FCM  cmeans  ratio  goal <= %.2f |  AGG  VVI EM  ratio  goal        "
                "| load\n",
                FCM_GOAL);
    bool ok = true;
    for (int c : cases) {
        const peer_case& pc = CASES[c];
        double start[MAX_DIM][MAX_CLUST] = {};
        make_blobs(pc.n, pc.dim, pc.clust, dir.string(), start);
        write_centres(dir / "centres.txt", pc, start);
        std::vector<double> fcm, agg, cmeans, vvi;
        for (int r = 0; r < repeats && ok; ++r) {
            const figures a = ours(pc, start, iterations);
            figures b;
            ok = peers(pc, dir, iterations, b);
            fcm.push_back(a.fcm);
            agg.push_back(a.agg);
            cmeans.push_back(b.cmeans);
            vvi.push_back(b.vvi);
        }
        if (!ok)
            break;
        const double rf = median(fcm) / median(cmeans), ra = median(agg) / median(vvi);
        const std::string label = std::to_string(pc.n) + "," + std::to_string(pc.dim) + "," +
                                  std::to_string(pc.clust);
        std::printf("%-14s | %5.0f %6.0f  %5.2f  %-12s | %4.0f %7.0f  %5.2f  %-6s <= %.1f | %.1f\n",
                    label.c_str(), median(fcm), median(cmeans), rf,
                    rf <= FCM_GOAL ? "met" : "MISSED", median(agg), median(vvi), ra,
                    ra <= pc.agg_goal ? "met" : "MISSED", pc.agg_goal, load_average());
        std::fflush(stdout);
    }
    fs::current_path(home);
    fs::remove_all(dir);
    if (!ok)
        std::fprintf(stderr, "peer_bench: the peers did not run (see above)\n");
    return ok ? 0 : 1;
}
