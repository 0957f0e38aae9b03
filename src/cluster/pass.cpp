#include "cluster/pass.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "cluster/block_kernels.h"
#include "cluster/block_stream.h"
#include "cluster/sum_relay.h"
#include "files/dataset_files.h"
#include "files/scratch_io.h"
#include "base/console.h"

void clear_sums(partition& part, int dim)
{
    for (int i = 0; i < part.n_clust; ++i)
        part.n_i[i] = 0.0;
    for (int i = 0; i < part.n_clust; ++i)
        for (int d = 0; d < dim; ++d)
            part.sum_ux[d][i] = 0.0;
}

// The one-record steps are the block code with one row.
void record_kernel(const partition& part, int dim, kernel_kind kind, record_scratch& r)
{
    auto p = std::make_unique<pass_params>();
    if (kind == kernel_kind::fcm)
        load_fcm_params(part, dim, *p);
    else
        load_agg_params(part, dim, *p);
    alignas(32) padded u;
    kernel_values(*p, r.x, 1, u);
    for (int i = 0; i < part.n_clust; ++i)
        r.u[i] = u[i];
}

void normalize_memberships(const partition& part, record_scratch& r)
{
    kernel_rows_to_weights(r.u, 1, part.n_clust, part.n_clust);
}

void accumulate_sums(partition& part, int dim, const record_scratch& r)
{
    const int nc = part.n_clust;
    alignas(32) padded u;
    pad_rows(r.u, 1, nc, u);
    std::vector<padded> acc(static_cast<std::size_t>(dim) + 1);
    for (int i = 0; i < nc; ++i) {
        acc[0][i] = part.n_i[i];
        for (int d = 0; d < dim; ++d)
            acc[static_cast<std::size_t>(d) + 1][i] = part.sum_ux[d][i];
    }
    add_weighted_rows(r.x, u, 1, dim, padded_width(nc) / LANES, acc.data(), 0, dim + 1);
    for (int i = 0; i < nc; ++i) {
        part.n_i[i] = acc[0][i];
        for (int d = 0; d < dim; ++d)
            part.sum_ux[d][i] = acc[static_cast<std::size_t>(d) + 1][i];
    }
}

void update_centers(partition& part, int dim)
{
    std::memcpy(part.pass_centers, part.centers, sizeof part.centers);
    part.change = 0.0;
    for (int i = 0; i < part.n_clust; ++i) {
        // A cluster without weight keeps its centre instead of taking 0/0.
        if (!(part.n_i[i] > 0.0))
            continue;
        for (int d = 0; d < dim; ++d) {
            const double moved = part.sum_ux[d][i] / part.n_i[i];
            const double t = part.centers[d][i] - moved;
            part.change = part.change + t * t;
            part.centers[d][i] = moved;
        }
    }
}

void pass_header(const trace& out, const char* method, int p, pass_pause pause)
{
    out.print("\n %s-Iteration Nr. %d: \n----------------------\n", method, p);
    if (pause.when == pauses::every_pass && pause.wait != nullptr)
        pause.wait();
}

void change_line(const trace& out, double change)
{
    out.print("Change: %10.3e\n", change);
}

int run_passes(run_state& rs, const char* method, const loop_env& env,
               void (*one_pass)(run_state&, const pass_env&))
{
    worker_team team(pass_workers(rs, env.relay != nullptr ? env.relay->share_count() : -1));
    const pass_env pass{env.zx, team, env.out, nullptr, env.relay, env.held};
    for (int p = 1;; ++p) {
        pass_header(env.out, method, p, env.pause);
        one_pass(rs, pass);
        change_line(env.out, rs.change);
        check_pass_numbers(rs, method, p);
        if (!next_pass(rs, p))
            return p;
    }
}

bool next_pass(const partition& part, int p)
{
    return p + 1 <= MAX_PASSES && part.change > STOP_CHANGE;
}

int pass_workers(const run_state& rs, long records)
{
    const long busy = std::max<long>(1, (records < 0 ? rs.n_data : records) / ROWS_PER_WORKER);
    return static_cast<int>(std::clamp<long>(rs.n_threads, 1, busy));
}

std::unique_ptr<run_state> share_state(const run_state& rs, long count)
{
    auto share = std::make_unique<run_state>(rs);
    share->n_data = static_cast<int>(count);
    return share;
}


// ---- a share held in memory -------------------------------------------------

namespace {

constexpr long HELD_CHUNK = 4096;     // records per transfer and per claim of the workers
constexpr long HELD_COMPUTE = 256;    // records computed at a time, as the streams do
constexpr long HELD_SUM_CHUNK = 2048; // records added at a time: their weights stay in the
                                      // second-level cache for every row of the range

constexpr int HELD_RANGE_ROWS = 2;  // rows of a range: each range reads the weights once
                                    // more, and one adding more rows falls behind its reading

long aligned_values(long values) { return (values + 7) / 8 * 8; }

}  // namespace

std::int64_t held_share::bytes_for(long count, int dim, int n_clust)
{
    return static_cast<std::int64_t>(aligned_values(count) * dim +
                                     aligned_values(count * padded_width(n_clust))) *
           static_cast<std::int64_t>(sizeof(double));
}

held_share::held_share(void* base, std::size_t bytes, long first, long count, int dim,
                       int n_clust)
    : base_(base), bytes_(bytes), first_(first), count_(count), dim_(dim), n_clust_(n_clust),
      column_values_(aligned_values(count)), x_(static_cast<double*>(base)),
      u_(static_cast<double*>(base) + aligned_values(count) * dim)
{
}

void held_share::gather_rows(long at, int rows, double* out) const
{
    for (int d = 0; d < dim_; ++d) {
        const double* c = column(d) + at;
        for (int r = 0; r < rows; ++r)
            out[static_cast<long>(r) * dim_ + d] = c[r];
    }
}

held_share::~held_share() { ::munmap(base_, bytes_); }

std::unique_ptr<held_share> held_share::take(std::FILE* zx, long first, long count, int dim,
                                             int n_clust)
{
    const std::size_t bytes = static_cast<std::size_t>(bytes_for(count, dim, n_clust));
    if (count <= 0 || bytes == 0)
        return nullptr;
    // Anonymous memory, in huge pages where the system gives them: a
    // share of gigabytes walked once per group would otherwise spend its
    // time in the translations of small pages.
    void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED)
        return nullptr;
#ifdef MADV_HUGEPAGE
    ::madvise(base, bytes, MADV_HUGEPAGE);
#endif
    std::unique_ptr<held_share> h(new (std::nothrow) held_share(base, bytes, first, count, dim,
                                                                n_clust));
    if (h == nullptr) {
        ::munmap(base, bytes);
        return nullptr;
    }
    std::vector<double> rows(static_cast<std::size_t>(HELD_CHUNK * dim));
    for (long r = 0; r < count; r += HELD_CHUNK) {
        const long n = std::min(HELD_CHUNK, count - r);
        const std::size_t want = static_cast<std::size_t>(n * dim);
        if (read_values_at(zx, rows.data(), r * dim, want) != want)
            return nullptr;
        for (int d = 0; d < dim; ++d) {
            double* c = h->x_ + d * h->column_values_ + r;
            for (long j = 0; j < n; ++j)
                c[j] = rows[static_cast<std::size_t>(j * dim + d)];
        }
    }
    return h;
}

void held_share::read_weights()
{
    binary_file zw(WEIGHT_FILE, "rb");
    std::vector<double> packed(static_cast<std::size_t>(HELD_CHUNK * n_clust_));
    const int stride = padded_width(n_clust_);
    for (long r = 0; r < count_; r += HELD_CHUNK) {
        const long rows = std::min(HELD_CHUNK, count_ - r);
        const std::size_t want = static_cast<std::size_t>(rows * n_clust_);
        const std::size_t got = read_values_at(zw.get(), packed.data(), r * n_clust_, want);
        if (got != want)
            short_transfer(WEIGHT_FILE, got, first_ + r, n_clust_, {}, true);
        pad_rows(packed.data(), static_cast<int>(rows), n_clust_, u_ + r * stride);
    }
    zw.close();
    weights_held = true;
    weights_written = true;
}

void held_share::write_weights()
{
    binary_file zw = binary_file::overwrite(WEIGHT_FILE);
    std::vector<double> packed(static_cast<std::size_t>(HELD_CHUNK * n_clust_));
    const int stride = padded_width(n_clust_);
    for (long r = 0; r < count_; r += HELD_CHUNK) {
        const long rows = std::min(HELD_CHUNK, count_ - r);
        const std::size_t want = static_cast<std::size_t>(rows * n_clust_);
        pack_rows(u_ + r * stride, static_cast<int>(rows), n_clust_, packed.data());
        const std::size_t put = write_values_at(zw.get(), packed.data(), r * n_clust_, want);
        if (put != want)
            short_transfer(WEIGHT_FILE, put, first_ + r, n_clust_, {}, false);
    }
    zw.truncate(row_offset(count_, n_clust_));
    check_written(zw, count_, n_clust_);
    zw.close();
    weights_written = true;
}

namespace {

std::unique_ptr<pass_params> params_of(const run_state& rs, kernel_kind kind)
{
    auto params = std::make_unique<pass_params>();
    if (kind == kernel_kind::fcm)
        load_fcm_params(rs, rs.dim, *params);
    else
        load_agg_params(rs, rs.dim, *params);
    return params;
}

// One stream over the records `rs` covers (n_data of them), adding to the
// accumulator rows first_row .. first_row + rows - 1; none over no records.
void run_stream(const run_state& rs, const pass_params& params, block_stream::job what,
                const pass_env& env, std::FILE* zw, const char* tag, padded* acc, int first_row,
                int rows)
{
    if (rs.n_data <= 0)
        return;
    const long base = env.relay != nullptr ? env.relay->share_first() : 0;
    block_stream stream(rs, params, what, env.zx, zw, tag, acc, rows, env.team.size(), env.out,
                        env.times, first_row, base);
    env.team.run([&](int w) { stream.work(w); });
    stream.report_first_short();
}

// The rows of group g of `rows` accumulator rows.
void group_rows(int rows, int groups, int g, int& first, int& count)
{
    long k0, k1;
    split_range(rows, groups, g, k0, k1);
    first = static_cast<int>(k0);
    count = static_cast<int>(k1 - k0);
}

std::size_t values_of(int rows) { return static_cast<std::size_t>(rows) * PAD_CLUST; }

int groups_of(const sum_relay& relay, int rows)
{
    return std::clamp(relay.groups(), 1, std::max(1, rows));
}

// The leading share's sums, all of them added: group after group to its
// successor, then the last share's sums back.
void hand_on_all(sum_relay& relay, padded* acc, int rows)
{
    const int groups = groups_of(relay, rows);
    for (int g = 0; g < groups; ++g) {
        int first = 0, n = 0;
        group_rows(rows, groups, g, first, n);
        relay.hand_on(acc[first], values_of(n));
    }
    relay.settle(acc[0], values_of(rows));
}

// The relay's part of a stream that reads the stored weights: group after
// group, the predecessor's running sums, this share's records added, the
// sums handed on; then every share takes the last one's. The leading share
// waits for nobody, so it adds every group in one stream.
void relay_stored(const run_state& share, const pass_params& params, block_stream::job what,
                  const pass_env& env, std::FILE* zw, const char* tag, padded* acc, int rows)
{
    sum_relay& relay = *env.relay;
    if (relay.leads()) {
        run_stream(share, params, what, env, zw, tag, acc, 0, rows);
        hand_on_all(relay, acc, rows);
        return;
    }
    const int groups = groups_of(relay, rows);
    for (int g = 0; g < groups; ++g) {
        int first = 0, count = 0;
        group_rows(rows, groups, g, first, count);
        relay.take(acc[first], values_of(count));
        run_stream(share, params, what, env, zw, tag, acc, first, count);
        relay.hand_on(acc[first], values_of(count));
    }
    relay.settle(acc[0], values_of(rows));
}

// The held share's weights into its memory: any worker any chunk, none
// written to "data.zw" until its loop is done.
void held_weights(const pass_params& params, held_share& h, worker_team& team)
{
    const int stride = padded_width(h.n_clust());
    std::atomic<long> next{0};
    team.run([&](int) {
        std::vector<double> rows(static_cast<std::size_t>(HELD_COMPUTE * h.dim()));
        for (;;) {
            const long r0 = next.fetch_add(HELD_CHUNK, std::memory_order_relaxed);
            if (r0 >= h.count())
                return;
            const long r1 = std::min(h.count(), r0 + HELD_CHUNK);
            for (long r = r0; r < r1; r += HELD_COMPUTE) {
                const int n = static_cast<int>(std::min(HELD_COMPUTE, r1 - r));
                h.gather_rows(r, n, rows.data());
                block_weights(params, rows.data(), n, h.u() + r * stride);
            }
        }
    });
    h.weights_held = true;
    h.weights_written = false;
}

// Accumulator rows first .. first + count - 1 from the held share: the rows
// split into ranges over the workers, each range adding the records in
// order, so each sum is that of one stream. A row is its column of records
// taken as a data set of one dimension: the sums are bound by memory, and
// a range then reads the weights and its own columns, not every record.
void held_sums(const pass_params& params, const held_share& h, block_stream::job what,
               worker_team& team, padded* acc, int first, int count)
{
    if (count <= 0)
        return;
    const int stride = padded_width(h.n_clust());
    const int ranges = std::min(team.size(), (count + HELD_RANGE_ROWS - 1) / HELD_RANGE_ROWS);
    const bool variance = what == block_stream::job::variance;
    // The variance sums of column d as those of a data set of one
    // dimension, with centre row d.
    std::vector<std::unique_ptr<pass_params>> column_params;
    if (variance)
        for (int d = first; d < first + count; ++d) {
            auto pd = std::make_unique<pass_params>(params);
            pd->dim = 1;
            std::copy_n(params.centers[d], PAD_CLUST, pd->centers[0]);
            column_params.push_back(std::move(pd));
        }
    team.run([&](int w) {
        if (w >= ranges)
            return;
        long k0, k1;
        split_range(count, ranges, w, k0, k1);
        for (long at = 0; at < h.count(); at += HELD_SUM_CHUNK) {
            const int n = static_cast<int>(std::min(HELD_SUM_CHUNK, h.count() - at));
            const double* u = h.u() + at * stride;
            for (long k = k0; k < k1; ++k) {
                const int row = first + static_cast<int>(k);
                if (variance)
                    add_variance_rows(*column_params[static_cast<std::size_t>(k)],
                                      h.column(row) + at, u, n, acc + row, 0, 1);
                else if (row == 0)
                    add_weighted_rows(h.column(0) + at, u, n, 1, params.vecs, acc, 0, 1);
                else
                    add_weighted_rows(h.column(row - 1) + at, u, n, 1, params.vecs,
                                      acc + (row - 1), 1, 2);
            }
        }
    });
}

// relay_stored for a held share: each group as soon as its running sums
// arrive, one walk over memory.
void relay_held(const pass_params& params, block_stream::job what, const pass_env& env,
                padded* acc, int rows)
{
    sum_relay& relay = *env.relay;
    const int groups = groups_of(relay, rows);
    for (int g = 0; g < groups; ++g) {
        int first = 0, count = 0;
        group_rows(rows, groups, g, first, count);
        relay.take(acc[first], values_of(count));
        held_sums(params, *env.held, what, env.team, acc, first, count);
        relay.hand_on(acc[first], values_of(count));
    }
    relay.settle(acc[0], values_of(rows));
}

// A pass over a share: every share computes and writes its weights at
// once. The leading share adds its sums in the same stream and hands them
// on; every other share cannot add before its predecessor is done, so it
// keeps its weights (in memory when it holds its share, else written) and
// adds them as the relay comes to it.
void relay_weights(const run_state& rs, const pass_params& params, const pass_env& env,
                   const char* tag, padded* acc, int rows)
{
    sum_relay& relay = *env.relay;
    if (env.held != nullptr && !relay.leads()) {
        held_weights(params, *env.held, env.team);
        relay_held(params, block_stream::job::stored, env, acc, rows);
        return;
    }
    const long count = relay.share_count();
    const auto share = share_state(rs, count);
    binary_file zw = binary_file::overwrite(WEIGHT_FILE);
    if (relay.leads())
        run_stream(*share, params, block_stream::job::weights, env, zw.get(), tag, acc, 0, rows);
    else
        run_stream(*share, params, block_stream::job::weights, env, zw.get(), tag, acc, 0, 0);
    zw.truncate(row_offset(count, rs.n_clust));
    check_written(zw, count, rs.n_clust);
    zw.close();
    if (relay.leads()) {
        hand_on_all(relay, acc, rows);
        return;
    }
    binary_file stored(WEIGHT_FILE, "rb");
    relay_stored(*share, params, block_stream::job::stored, env, stored.get(), tag, acc, rows);
    stored.close();
}

}  // namespace

void stream_pass(run_state& rs, const pass_env& env, kernel_kind kind, const char* tag)
{
    clear_sums(rs, rs.dim);
    const int dim = rs.dim;
    const int nc = rs.n_clust;
    const auto params = params_of(rs, kind);
    // Row 0: the weight sums n_i; row 1 + d: sum_ux[d].
    std::vector<padded> acc(static_cast<std::size_t>(dim) + 1);
    for (auto& row : acc)
        std::fill(std::begin(row), std::end(row), 0.0);
    if (env.relay != nullptr) {
        relay_weights(rs, *params, env, tag, acc.data(), dim + 1);
    } else {
        binary_file zw = binary_file::overwrite(WEIGHT_FILE);
        run_stream(rs, *params, block_stream::job::weights, env, zw.get(), tag, acc.data(), 0,
                   dim + 1);
        zw.truncate(row_offset(rs.n_data, nc));
        check_written(zw, rs.n_data, nc);
        zw.close();
    }
    for (int i = 0; i < nc; ++i) {
        rs.n_i[i] = acc[0][i];
        for (int d = 0; d < dim; ++d)
            rs.sum_ux[d][i] = acc[static_cast<std::size_t>(d) + 1][i];
    }
}

void stream_variance_sums(run_state& rs, const pass_env& env, const char* tag)
{
    const int dim = rs.dim;
    const int nc = rs.n_clust;
    const auto params = params_of(rs, kernel_kind::fcm);
    std::vector<padded> acc(static_cast<std::size_t>(dim));
    for (int d = 0; d < dim; ++d) {
        double* row = acc[static_cast<std::size_t>(d)];
        std::fill_n(row, PAD_CLUST, 0.0);
        std::copy_n(rs.var[d], nc, row);
    }
    if (env.relay != nullptr && env.held != nullptr && !env.relay->leads()) {
        if (!env.held->weights_held)
            env.held->read_weights();
        relay_held(*params, block_stream::job::variance, env, acc.data(), dim);
    } else {
        binary_file zw(WEIGHT_FILE, "rb");
        if (env.relay != nullptr) {
            const auto share = share_state(rs, env.relay->share_count());
            relay_stored(*share, *params, block_stream::job::variance, env, zw.get(), tag,
                         acc.data(), dim);
        } else {
            run_stream(rs, *params, block_stream::job::variance, env, zw.get(), tag, acc.data(),
                       0, dim);
        }
        zw.close();
    }
    for (int d = 0; d < dim; ++d)
        for (int i = 0; i < nc; ++i)
            rs.var[d][i] = acc[static_cast<std::size_t>(d)][i];
}

void check_pass_numbers(const partition& part, const char* method, int p)
{
    if (!std::isfinite(part.change))
        fail("%d Cluster, %s-Iteration Nr. %d: Change %g ist keine endliche Zahl; %s",
             part.n_clust, method, p, part.change, SCALE_HINT);
    for (int i = 0; i < part.n_clust; ++i)
        if (std::isnan(part.n_i[i]))
            fail("%d Cluster, %s-Iteration Nr. %d: die Gewichtssumme von Cluster %d ist keine "
                 "Zahl; %s",
                 part.n_clust, method, p, i + 1, SCALE_HINT);
}
