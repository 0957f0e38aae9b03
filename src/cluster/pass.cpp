#include "cluster/pass.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "cluster/kernels.h"
#include "files/dataset_files.h"
#include "files/scratch_io.h"
#include "run/console.h"

void clear_sums(run_state& rs)
{
    for (int i = 0; i < rs.n_clust; ++i)
        rs.n_i[i] = 0.0;
    for (int i = 0; i < rs.n_clust; ++i)
        for (int d = 0; d < rs.dim; ++d)
            rs.sum_ux[d][i] = 0.0;
}

void normalize_memberships(run_state& rs)
{
    normalize(rs.u, rs.n_clust);
}

void accumulate_sums(run_state& rs)
{
    add_weighted(rs.x, rs.u, 1, rs.dim, rs.n_clust, rs.n_i, rs.sum_ux, 0,
                 (rs.dim + 1) * rs.n_clust);
}

void update_centers(run_state& rs)
{
    rs.change = 0.0;
    for (int i = 0; i < rs.n_clust; ++i) {
        // A cluster without weight keeps its centre instead of taking 0/0.
        if (!(rs.n_i[i] > 0.0))
            continue;
        for (int d = 0; d < rs.dim; ++d) {
            const double moved = rs.sum_ux[d][i] / rs.n_i[i];
            const double t = rs.centers[d][i] - moved;
            rs.change = rs.change + t * t;
            rs.centers[d][i] = moved;
        }
    }
    say("Change: %10.3e\n", rs.change);
}

void pass_header(const char* method, int p, int argc)
{
    say("\n %s-Iteration Nr. %d: \n----------------------\n", method, p);
    if (argc == 1)
        wait_key();
}

bool next_pass(const run_state& rs, int p)
{
    return p + 1 <= MAX_PASSES && rs.change > STOP_CHANGE;
}

int pass_block_rows(int dim)
{
    const long rows = PASS_BLOCK_BYTES / (static_cast<long>(sizeof(double)) * dim);
    return static_cast<int>(std::clamp<long>(rows, MIN_BLOCK_ROWS, MAX_BLOCK_ROWS));
}

namespace {

// Two blocks of records and weights: while the workers sum one block,
// worker 0 writes its weights and reads the next.
struct pass_buffers {
    pass_buffers(int rows, int dim, int n_clust)
        : x{std::vector<double>(static_cast<std::size_t>(rows) * dim),
            std::vector<double>(static_cast<std::size_t>(rows) * dim)},
          u{std::vector<double>(static_cast<std::size_t>(rows) * n_clust),
            std::vector<double>(static_cast<std::size_t>(rows) * n_clust)}
    {
    }
    std::vector<double> x[2];
    std::vector<double> u[2];
};


// The sums of a block: worker w of n takes its share of the accumulators.
// With one worker it does all; otherwise worker 0 is busy with the files.
void sum_share(int w, int n, int accumulators, long& begin, long& end)
{
    if (n == 1) {
        begin = 0;
        end = accumulators;
        return;
    }
    if (w == 0) {
        begin = end = 0;
        return;
    }
    split_range(accumulators, n - 1, w - 1, begin, end);
}

// Streams the blocks of "data.zx" (and, for the variance sums, of the
// stored weights) through `compute` (per block, all workers, rows split)
// and `sum` (per block, accumulators split); worker 0 moves the files.
template <class Compute, class Sum>
void stream_blocks(run_state& rs, worker_team& team, std::FILE* zw_in, std::FILE* zw_out,
                   const char* tag, Compute compute, Sum sum)
{
    const int dim = rs.dim;
    const int nc = rs.n_clust;
    const long per_block = pass_block_rows(dim);
    const long blocks = (static_cast<long>(rs.n_data) + per_block - 1) / per_block;
    auto block_rows = [&](long b) {
        return static_cast<int>(std::min<long>(per_block, rs.n_data - b * per_block));
    };
    pass_buffers buf(static_cast<int>(per_block), dim, nc);
    const transfer_tag x_tag{tag};

    auto read_block = [&](long b, int slot) {
        const int rows = block_rows(b);
        const long first = b * per_block;
        read_rows(rs.zx, DATA_FILE, buf.x[slot].data(), first, rows, dim, x_tag);
        if (zw_in != nullptr)
            read_rows(zw_in, WEIGHT_FILE, buf.u[slot].data(), first, rows, nc);
    };

    seek_to(rs.zx, DATA_FILE, 0);
    if (blocks > 0)
        read_block(0, 0);
    for (long b = 0; b < blocks; ++b) {
        const int slot = static_cast<int>(b % 2);
        const int rows = block_rows(b);
        const double* x = buf.x[slot].data();
        double* u = buf.u[slot].data();
        team.run([&](int w) {
            long r0, r1;
            split_range(rows, team.size(), w, r0, r1);
            for (long r = r0; r < r1; ++r)
                compute(x + r * dim, u + r * nc);
        });
        team.run([&](int w) {
            if (w == 0) {
                if (zw_out != nullptr)
                    write_rows(zw_out, WEIGHT_FILE, u, b * per_block, rows, nc);
                if (b + 1 < blocks)
                    read_block(b + 1, 1 - slot);
            }
            sum(w, x, u, rows);
        });
    }
    if (rs.n_data > 0) {
        const int last = block_rows(blocks - 1) - 1;
        const int slot = static_cast<int>((blocks - 1) % 2);
        std::memcpy(rs.x, buf.x[slot].data() + static_cast<long>(last) * dim,
                    sizeof(double) * static_cast<std::size_t>(dim));
        std::memcpy(rs.u, buf.u[slot].data() + static_cast<long>(last) * nc,
                    sizeof(double) * static_cast<std::size_t>(nc));
    }
}

}  // namespace

void stream_pass(run_state& rs, worker_team& team, kernel_kind kind, const char* tag)
{
    clear_sums(rs);
    binary_file zw(WEIGHT_FILE, "wb");
    const int dim = rs.dim;
    const int nc = rs.n_clust;
    const int accumulators = (dim + 1) * nc;
    auto sum = [&](int w, const double* x, const double* u, int rows) {
        long k0, k1;
        sum_share(w, team.size(), accumulators, k0, k1);
        if (k0 < k1)
            add_weighted(x, u, rows, dim, nc, rs.n_i, rs.sum_ux, static_cast<int>(k0),
                         static_cast<int>(k1));
    };
    if (kind == kernel_kind::fcm) {
        stream_blocks(rs, team, nullptr, zw.get(), tag,
                      [&](const double* x, double* u) {
                          fcm_kernel(x, rs.centers, dim, nc, u);
                          normalize(u, nc);
                      },
                      sum);
    } else {
        stream_blocks(rs, team, nullptr, zw.get(), tag,
                      [&](const double* x, double* u) {
                          agg_kernel(x, rs.centers, rs.var, rs.log_det, rs.prior, rs.exp_factor,
                                     dim, nc, u);
                          normalize(u, nc);
                      },
                      sum);
    }
    zw.close();
}

void stream_variance_sums(run_state& rs, worker_team& team, const char* tag)
{
    binary_file zw(WEIGHT_FILE, "rb");
    const int dim = rs.dim;
    const int nc = rs.n_clust;
    const int accumulators = dim * nc;
    stream_blocks(
        rs, team, zw.get(), nullptr, tag, [](const double*, double*) {},
        [&](int w, const double* x, const double* u, int rows) {
            long k0, k1;
            sum_share(w, team.size(), accumulators, k0, k1);
            if (k0 < k1)
                add_variance(x, u, rows, dim, nc, rs.centers, rs.var, static_cast<int>(k0),
                             static_cast<int>(k1));
        });
    zw.close();
}
