#include "cluster/pass.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <type_traits>
#include <vector>

#include "cluster/block_kernels.h"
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

// The one-record steps are the block code with one row.
void record_kernel(run_state& rs, kernel_kind kind)
{
    auto p = std::make_unique<pass_params>();
    if (kind == kernel_kind::fcm)
        load_fcm_params(rs, *p);
    else
        load_agg_params(rs, *p);
    alignas(32) padded u;
    kernel_values(*p, rs.x, 1, u);
    for (int i = 0; i < rs.n_clust; ++i)
        rs.u[i] = u[i];
}

void normalize_memberships(run_state& rs)
{
    normalize_rows(rs.u, 1, rs.n_clust, rs.n_clust);
}

void accumulate_sums(run_state& rs)
{
    const int nc = rs.n_clust;
    alignas(32) padded u;
    pad_rows(rs.u, 1, nc, u);
    std::vector<padded> acc(static_cast<std::size_t>(rs.dim) + 1);
    for (int i = 0; i < nc; ++i) {
        acc[0][i] = rs.n_i[i];
        for (int d = 0; d < rs.dim; ++d)
            acc[static_cast<std::size_t>(d) + 1][i] = rs.sum_ux[d][i];
    }
    add_weighted_rows(rs.x, u, 1, rs.dim, padded_width(nc) / LANES, acc.data(), 0, rs.dim + 1);
    for (int i = 0; i < nc; ++i) {
        rs.n_i[i] = acc[0][i];
        for (int d = 0; d < rs.dim; ++d)
            rs.sum_ux[d][i] = acc[static_cast<std::size_t>(d) + 1][i];
    }
}

void update_centers(run_state& rs)
{
    std::memcpy(rs.pass_centers, rs.centers, sizeof rs.centers);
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
// sum block b - 1, they also write the weights of block b - 1 and read
// block b + 1. Weights are held in padded rows; `packed_in` and `packed_out`
// hold them as "data.zw" stores them.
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

constexpr int COMPUTE_CHUNK = 256;     // records a worker computes at a time
constexpr long TRANSFER_CHUNK = 1L << 18;  // bytes of records a worker reads or writes at a time
constexpr long MIN_TRANSFER_ROWS = 1024;   // but always a thousand records or more

// One hand-over's work besides the sums: transfer pieces of the blocks
// being read and written, then chunks of weights to compute, taken in turn
// from one counter, so a worker that is late (busy, or not scheduled)
// holds up nobody. Each piece records what it moved; the short transfer
// that the one-record order would meet first is reported afterwards.
struct hand_over {
    long read_pieces = 0, write_pieces = 0, compute_chunks = 0;
    long rows_per_piece = 1;
    std::atomic<long> next{0};
    std::vector<std::size_t> x_moved, w_moved, out_moved;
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
    const long stride = padded_width(nc);
    auto x_of = [&](long b) { return buf.x[b % 3].data(); };
    auto u_of = [&](long b) { return buf.u[b % 2].data(); };
    const long rows_per_piece = std::max<long>(
        MIN_TRANSFER_ROWS, TRANSFER_CHUNK / (static_cast<long>(sizeof(double)) * dim));
    auto pieces = [&](long b) { return (block_rows(b) + rows_per_piece - 1) / rows_per_piece; };

    // Piece p of block b: its first row (in the block) and row count.
    auto piece = [&](long b, long p, long& r0, long& rows) {
        r0 = p * rows_per_piece;
        rows = std::min<long>(rows_per_piece, block_rows(b) - r0);
    };
    auto read_piece = [&](hand_over& h, long b, long p) {
        long r0, rows;
        piece(b, p, r0, rows);
        const long first = b * per_block + r0;
        const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(dim);
        h.x_moved[static_cast<std::size_t>(p)] =
            read_values_at(rs.zx, x_of(b) + r0 * dim, first * dim, count);
        if (zw_in != nullptr) {
            const std::size_t wc = static_cast<std::size_t>(rows) * static_cast<std::size_t>(nc);
            double* packed = buf.packed_in.data() + r0 * nc;
            h.w_moved[static_cast<std::size_t>(p)] = read_values_at(zw_in, packed, first * nc, wc);
            pad_rows(packed, static_cast<int>(rows), nc, u_of(b) + r0 * stride);
        }
    };
    auto write_piece = [&](hand_over& h, long b, long p) {
        long r0, rows;
        piece(b, p, r0, rows);
        const long first = b * per_block + r0;
        double* packed = buf.packed_out.data() + r0 * nc;
        pack_rows(u_of(b) + r0 * stride, static_cast<int>(rows), nc, packed);
        h.out_moved[static_cast<std::size_t>(p)] = write_values_at(
            zw_out, packed, first * nc, static_cast<std::size_t>(rows) * static_cast<std::size_t>(nc));
    };
    // Reports the first short transfer of a hand-over in the order a
    // one-record pass meets them: the writes of the earlier block first,
    // then per record its data before its weights.
    auto check = [&](const hand_over& h, long written, long fetched) {
        for (long p = 0; p < h.write_pieces; ++p) {
            long r0, rows;
            piece(written, p, r0, rows);
            if (h.out_moved[static_cast<std::size_t>(p)] != static_cast<std::size_t>(rows * nc))
                short_transfer(WEIGHT_FILE, h.out_moved[static_cast<std::size_t>(p)],
                               written * per_block + r0, nc, {}, false);
        }
        for (long p = 0; p < h.read_pieces; ++p) {
            long r0, rows;
            piece(fetched, p, r0, rows);
            const long first = fetched * per_block + r0;
            const std::size_t xm = h.x_moved[static_cast<std::size_t>(p)];
            const bool x_short = xm != static_cast<std::size_t>(rows * dim);
            const std::size_t wm = zw_in != nullptr ? h.w_moved[static_cast<std::size_t>(p)]
                                                    : static_cast<std::size_t>(rows * nc);
            const bool w_short = wm != static_cast<std::size_t>(rows * nc);
            if (!x_short && !w_short)
                continue;
            const long x_record = x_short ? static_cast<long>(xm) / dim : rows;
            const long w_record = w_short ? static_cast<long>(wm) / nc : rows;
            if (x_record <= w_record)
                short_transfer(DATA_FILE, xm, first, dim, x_tag, true);
            short_transfer(WEIGHT_FILE, wm, first, nc, {}, true);
        }
    };

    // Computed weights are summed one step after they are made.
    const long lag = computes ? 1 : 0;
    for (long step = -1; step < blocks + lag; ++step) {
        const long made = step;          // block whose weights are computed
        const long summed = step - lag;  // block that is summed and written
        const long fetched = step + 1;   // block that is read
        hand_over h;
        h.read_pieces = fetched < blocks ? pieces(fetched) : 0;
        h.write_pieces = zw_out != nullptr && summed >= 0 ? pieces(summed) : 0;
        h.compute_chunks = computes && made >= 0 && made < blocks
                               ? (block_rows(made) + COMPUTE_CHUNK - 1) / COMPUTE_CHUNK
                               : 0;
        h.x_moved.assign(static_cast<std::size_t>(h.read_pieces), 0);
        h.w_moved.assign(static_cast<std::size_t>(h.read_pieces), 0);
        h.out_moved.assign(static_cast<std::size_t>(h.write_pieces), 0);
        const long tasks = h.read_pieces + h.write_pieces + h.compute_chunks;
        team.run([&](int w) {
            if (summed >= 0)
                sum(w, x_of(summed), u_of(summed), block_rows(summed));
            for (;;) {
                const long t = h.next.fetch_add(1);
                if (t >= tasks)
                    break;
                if (t < h.read_pieces) {
                    read_piece(h, fetched, t);
                } else if (t < h.read_pieces + h.write_pieces) {
                    write_piece(h, summed, t - h.read_pieces);
                } else if constexpr (computes) {
                    const long r0 = (t - h.read_pieces - h.write_pieces) * COMPUTE_CHUNK;
                    const long r1 = std::min<long>(block_rows(made), r0 + COMPUTE_CHUNK);
                    compute(x_of(made) + r0 * dim, static_cast<int>(r1 - r0),
                            u_of(made) + r0 * stride);
                }
            }
        });
        check(h, summed, fetched);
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
    auto sum = [&](int w, const double* x, const double* u, int rows) {
        long k0, k1;
        split_range(dim + 1, team.size(), w, k0, k1);
        if (k0 < k1)
            add_weighted_rows(x, u, rows, dim, params->vecs, acc.data(), static_cast<int>(k0),
                              static_cast<int>(k1));
    };
    const pass_params& p = *params;
    stream_blocks(rs, team, nullptr, zw.get(), tag,
                  [&](const double* x, int rows, double* u) { block_weights(p, x, rows, u); }, sum);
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
    for (int d = 0; d < dim; ++d) {
        double* row = acc[static_cast<std::size_t>(d)];
        std::fill_n(row, PAD_CLUST, 0.0);
        std::copy_n(rs.var[d], nc, row);
    }
    stream_blocks(
        rs, team, zw.get(), nullptr, tag, no_compute{},
        [&](int w, const double* x, const double* u, int rows) {
            long k0, k1;
            split_range(dim, team.size(), w, k0, k1);
            if (k0 < k1)
                add_variance_rows(*params, x, u, rows, acc.data(), static_cast<int>(k0),
                                  static_cast<int>(k1));
        });
    zw.close();
    for (int d = 0; d < dim; ++d)
        for (int i = 0; i < nc; ++i)
            rs.var[d][i] = acc[static_cast<std::size_t>(d)][i];
}
