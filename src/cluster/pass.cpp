#include "cluster/pass.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <type_traits>
#include <vector>

#include "cluster/block_kernels.h"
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

int pass_workers(const run_state& rs)
{
    const long busy = std::max<long>(1, rs.n_data / ROWS_PER_WORKER);
    return static_cast<int>(std::clamp<long>(rs.n_threads, 1, busy));
}

namespace {

// Blocks in flight: while the workers compute the weights of block b and
// sum block b - 1, one worker writes the weights of block b - 1 and one
// reads block b + 1. Weights are held in padded rows; `packed_in` and
// `packed_out` hold them as "data.zw" stores them.
struct pass_buffers {
    pass_buffers(int rows, int dim, int n_clust)
    {
        for (auto& b : x)
            b.resize(static_cast<std::size_t>(rows) * dim);
        for (auto& b : u)
            b.resize(static_cast<std::size_t>(rows) * padded_width(n_clust));
        packed_in.resize(static_cast<std::size_t>(rows) * n_clust);
        packed_out.resize(static_cast<std::size_t>(rows) * n_clust);
    }
    std::vector<double> x[3];
    std::vector<double> u[2];
    std::vector<double> packed_in;
    std::vector<double> packed_out;
};

// The variance sums read their weights instead of computing them.
struct no_compute {};

constexpr int COMPUTE_CHUNK = 256;  // records a worker takes at a time

// Who does what in a hand-over: worker 0 reads, the writer (worker 1 when
// there are three or more, else worker 0) writes, the others sum. Every
// worker computes weights, in chunks taken in turn, so a worker that is
// late (busy with a file, or not scheduled) holds up nobody.
struct roles {
    int io_workers;  // workers that move files and do not sum
    int writer;

    roles(int team_size, bool writes)
    {
        io_workers = team_size == 1 ? 0 : (writes && team_size >= 3 ? 2 : 1);
        writer = io_workers == 2 ? 1 : 0;
    }

    // Worker w's share of `total` accumulator rows.
    void sum_share(int w, int n, long total, long& begin, long& end) const
    {
        if (w < io_workers) {
            begin = end = 0;
            return;
        }
        split_range(total, n - io_workers, w - io_workers, begin, end);
    }
};

// Streams the blocks of "data.zx" (and, for the variance sums, of the
// stored weights) through `compute` (records in chunks) and `sum`
// (accumulator rows split among the workers), one hand-over a block.
template <class Compute, class Sum>
void stream_blocks(run_state& rs, worker_team& team, std::FILE* zw_in, std::FILE* zw_out,
                   const char* tag, Compute compute, Sum sum)
{
    constexpr bool computes = !std::is_same_v<Compute, no_compute>;
    const int dim = rs.dim;
    const int nc = rs.n_clust;
    // A small data set needs no buffer larger than itself.
    const long per_block = std::max<long>(1, std::min<long>(pass_block_rows(dim), rs.n_data));
    const long blocks = (static_cast<long>(rs.n_data) + per_block - 1) / per_block;
    auto block_rows = [&](long b) {
        return static_cast<int>(std::min<long>(per_block, rs.n_data - b * per_block));
    };
    pass_buffers buf(static_cast<int>(per_block), dim, nc);
    const transfer_tag x_tag{tag};
    const roles role(team.size(), zw_out != nullptr);
    const long stride = padded_width(nc);
    auto x_of = [&](long b) { return buf.x[b % 3].data(); };
    auto u_of = [&](long b) { return buf.u[b % 2].data(); };

    auto read_block = [&](long b) {
        const long first = b * per_block;
        read_rows(rs.zx, DATA_FILE, x_of(b), first, block_rows(b), dim, x_tag);
        if (zw_in != nullptr) {
            read_rows(zw_in, WEIGHT_FILE, buf.packed_in.data(), first, block_rows(b), nc);
            pad_rows(buf.packed_in.data(), block_rows(b), nc, u_of(b));
        }
    };
    auto write_block = [&](long b) {
        pack_rows(u_of(b), block_rows(b), nc, buf.packed_out.data());
        write_rows(zw_out, WEIGHT_FILE, buf.packed_out.data(), b * per_block, block_rows(b), nc);
    };

    seek_to(rs.zx, DATA_FILE, 0);
    if (blocks > 0)
        read_block(0);
    // Computed weights are summed one step after they are made.
    const long lag = computes ? 1 : 0;
    for (long step = 0; step < blocks + lag; ++step) {
        const long made = step;          // block whose weights are computed
        const long summed = step - lag;  // block that is summed and written
        const long fetched = step + 1;   // block that is read
        std::atomic<long> next_chunk{0};
        team.run([&](int w) {
            if (w == 0 && fetched < blocks)
                read_block(fetched);
            if (w == role.writer && zw_out != nullptr && summed >= 0)
                write_block(summed);
            if constexpr (computes) {
                if (made < blocks) {
                    const long rows = block_rows(made);
                    for (;;) {
                        const long r0 = next_chunk.fetch_add(COMPUTE_CHUNK);
                        if (r0 >= rows)
                            break;
                        const long r1 = std::min<long>(rows, r0 + COMPUTE_CHUNK);
                        compute(x_of(made) + r0 * dim, static_cast<int>(r1 - r0),
                                u_of(made) + r0 * stride);
                    }
                }
            }
            if (summed >= 0)
                sum(w, role, x_of(summed), u_of(summed), block_rows(summed));
        });
    }
    if (blocks > 0) {
        const long last = blocks - 1;
        const long r = block_rows(last) - 1;
        std::memcpy(rs.x, x_of(last) + r * dim, sizeof(double) * static_cast<std::size_t>(dim));
        std::memcpy(rs.u, u_of(last) + r * stride,
                    sizeof(double) * static_cast<std::size_t>(nc));
    }
}

}  // namespace

void stream_pass(run_state& rs, worker_team& team, kernel_kind kind, const char* tag)
{
    clear_sums(rs);
    binary_file zw = binary_file::overwrite(WEIGHT_FILE);
    const int dim = rs.dim;
    const int nc = rs.n_clust;
    auto params = std::make_unique<pass_params>();
    if (kind == kernel_kind::fcm)
        load_fcm_params(rs, *params);
    else
        load_agg_params(rs, *params);
    // Row 0: the weight sums n_i; row 1 + d: sum_ux[d].
    std::vector<padded> acc(static_cast<std::size_t>(dim) + 1);
    for (auto& row : acc)
        std::fill(std::begin(row), std::end(row), 0.0);
    auto sum = [&](int w, const roles& role, const double* x, const double* u, int rows) {
        long k0, k1;
        role.sum_share(w, team.size(), dim + 1, k0, k1);
        if (k0 < k1)
            add_weighted_rows(x, u, rows, dim, params->vecs, acc.data(), static_cast<int>(k0),
                              static_cast<int>(k1));
    };
    const pass_params& p = *params;
    if (kind == kernel_kind::fcm)
        stream_blocks(rs, team, nullptr, zw.get(), tag,
                      [&](const double* x, int rows, double* u) { fcm_weights(p, x, rows, u); },
                      sum);
    else
        stream_blocks(rs, team, nullptr, zw.get(), tag,
                      [&](const double* x, int rows, double* u) { agg_weights(p, x, rows, u); },
                      sum);
    zw.truncate(row_offset(rs.n_data, nc));
    zw.close();
    for (int i = 0; i < nc; ++i) {
        rs.n_i[i] = acc[0][i];
        for (int d = 0; d < dim; ++d)
            rs.sum_ux[d][i] = acc[static_cast<std::size_t>(d) + 1][i];
    }
}

void stream_variance_sums(run_state& rs, worker_team& team, const char* tag)
{
    binary_file zw(WEIGHT_FILE, "rb");
    const int dim = rs.dim;
    const int nc = rs.n_clust;
    auto params = std::make_unique<pass_params>();
    load_fcm_params(rs, *params);
    std::vector<padded> acc(static_cast<std::size_t>(dim));
    for (int d = 0; d < dim; ++d)
        for (int i = 0; i < PAD_CLUST; ++i)
            acc[static_cast<std::size_t>(d)][i] = i < nc ? rs.var[d][i] : 0.0;
    stream_blocks(
        rs, team, zw.get(), nullptr, tag, no_compute{},
        [&](int w, const roles& role, const double* x, const double* u, int rows) {
            long k0, k1;
            role.sum_share(w, team.size(), dim, k0, k1);
            if (k0 < k1)
                add_variance_rows(*params, x, u, rows, acc.data(), static_cast<int>(k0),
                                  static_cast<int>(k1));
        });
    zw.close();
    for (int d = 0; d < dim; ++d)
        for (int i = 0; i < nc; ++i)
            rs.var[d][i] = acc[static_cast<std::size_t>(d)][i];
}
