#include "cluster/pass.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "cluster/block_kernels.h"
#include "cluster/block_stream.h"
#include "files/dataset_files.h"
#include "files/scratch_io.h"
#include "base/console.h"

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
    kernel_rows_to_weights(rs.u, 1, rs.n_clust, rs.n_clust);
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

void pass_header(const char* method, int p, pass_pause pause)
{
    say("\n %s-Iteration Nr. %d: \n----------------------\n", method, p);
    if (pause.when == pauses::every_pass && pause.wait != nullptr)
        pause.wait();
}

int run_passes(run_state& rs, const char* method, pass_pause pause,
               void (*one_pass)(run_state&, worker_team&))
{
    worker_team team(pass_workers(rs));
    for (int p = 1;; ++p) {
        pass_header(method, p, pause);
        one_pass(rs, team);
        check_pass_numbers(rs, method, p);
        if (!next_pass(rs, p))
            return p;
    }
}

bool next_pass(const run_state& rs, int p)
{
    return p + 1 <= MAX_PASSES && rs.change > STOP_CHANGE;
}

int pass_workers(const run_state& rs)
{
    const long busy = std::max<long>(1, rs.n_data / ROWS_PER_WORKER);
    return static_cast<int>(std::clamp<long>(rs.n_threads, 1, busy));
}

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
    block_stream stream(rs, *params, block_stream::job::weights, zw.get(), tag, acc.data(),
                        dim + 1, team.size());
    team.run([&](int w) { stream.work(w); });
    stream.report_first_short();
    zw.truncate(row_offset(rs.n_data, nc));
    check_written(zw, rs.n_data, nc);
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
    block_stream stream(rs, *params, block_stream::job::variance, zw.get(), tag, acc.data(), dim,
                        team.size());
    team.run([&](int w) { stream.work(w); });
    stream.report_first_short();
    zw.close();
    for (int d = 0; d < dim; ++d)
        for (int i = 0; i < nc; ++i)
            rs.var[d][i] = acc[static_cast<std::size_t>(d)][i];
}

void check_pass_numbers(const run_state& rs, const char* method, int p)
{
    if (!std::isfinite(rs.change))
        fail("%d Cluster, %s-Iteration Nr. %d: Change %g ist keine endliche Zahl; %s", rs.n_clust,
             method, p, rs.change, SCALE_HINT);
    for (int i = 0; i < rs.n_clust; ++i)
        if (std::isnan(rs.n_i[i]))
            fail("%d Cluster, %s-Iteration Nr. %d: die Gewichtssumme von Cluster %d ist keine "
                 "Zahl; %s",
                 rs.n_clust, method, p, i + 1, SCALE_HINT);
}
