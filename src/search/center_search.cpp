#include "search/center_search.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "files/dataset_files.h"
#include "files/scratch_io.h"
#include "base/console.h"
#include "base/workers.h"

static_assert(std::endian::native == std::endian::little,
              "score records are written as little-endian double and int32");

namespace {

constexpr const char* SCORE_FILE = "sum5.zw";
constexpr const char* SET_FILES[2] = {"out1.zx", "out2.zx"};
constexpr int SCORE_RECORD_BYTES = 12;  // score (double) then position (int32), no padding
constexpr int CANDIDATE_GROUP = 4;      // candidates whose distances are computed in one sweep
constexpr int SCORE_CHUNK = 2 * CANDIDATE_GROUP;  // candidates a worker claims at a time
constexpr int COPY_BLOCK_ROWS = 4096;   // rows per block read or write of a working set
constexpr int LANES = 2;                // distances side by side in one register, each rounded alone
constexpr int FILL_CHUNK = 512;         // records whose distances stay in cache over all dimensions
// The selection buckets values by their leading bits: a bucket for every
// few records, few enough for the counts to stay in the first-level cache.
constexpr int RANGE_BINADES = 12;  // below 1/4096 of the largest distance: few values, one bucket
constexpr int MIN_BUCKETS = 64;
constexpr int MAX_BUCKETS = 16384;
constexpr int SMALL_BUCKET = 16;  // a larger bucket is sorted on its own first

// Bucket counts and positions never exceed the records of a stage.
static_assert(MAX_SEARCH < 65536, "bucket counts are 16-bit");

using lanes = double __attribute__((vector_size(LANES * sizeof(double))));

// One worker's buffers for scoring candidates: nothing is shared but the
// working set, which is only read.
struct score_buffers {
    std::vector<double> dist[CANDIDATE_GROUP];  // distances of each record to the candidates
    std::vector<std::uint64_t> picked;   // bit patterns of the distances, bucket by bucket
    std::vector<std::uint16_t> count;    // per bucket: count, then start, then end
    std::vector<int> large;              // buckets of more than SMALL_BUCKET values
};

// The working set of one stage, dimension-major: value d of record f at
// cols[d * stride + f], so that the distances from one record to all
// records are computed side by side, each still summed over d = 0, 1, ...
// from 0.0. The stride is h rounded up to LANES; the slots after h hold
// copies of record 0, so the padding lanes compute ordinary numbers.
struct working_set {
    std::vector<double> cols;
    int h = 0;
    int dim = 0;
    int stride = 0;
    double reach = 0.0;  // sum over d of (largest - smallest value)^2: no distance exceeds it
};

lanes load(const double* p)
{
    lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store(double* p, lanes v) { std::memcpy(p, &v, sizeof v); }

lanes broadcast(double x) { return lanes{x, x}; }

// dist[g][f] = sq_distance(record f, centre g) for every record f of the
// set (and its padding) and G centres at once, so that each value of the
// set is loaded once for all of them.
template <int G>
void distances_to(const working_set& ws, const double* const* centre, double* const* dist)
{
    const int stride = ws.stride;
    const lanes zero = broadcast(0.0);
    // Local copies: the stores below could otherwise alias the pointers.
    double* out[G];
    lanes c[G];
    for (int g = 0; g < G; ++g)
        out[g] = dist[g];
    for (int f0 = 0; f0 < stride; f0 += FILL_CHUNK) {
        const int f1 = std::min(stride, f0 + FILL_CHUNK);
        const double* col = ws.cols.data();
        for (int g = 0; g < G; ++g)
            c[g] = broadcast(centre[g][0]);
        for (int f = f0; f < f1; f += LANES) {
            const lanes x = load(col + f);
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) {
                const lanes t = x - c[g];
                store(out[g] + f, zero + t * t);
            }
        }
        for (int d = 1; d < ws.dim; ++d) {
            col += stride;
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g)
                c[g] = broadcast(centre[g][d]);
            for (int f = f0; f < f1; f += LANES) {
                const lanes x = load(col + f);
#pragma GCC unroll 8
                for (int g = 0; g < G; ++g) {
                    const lanes t = x - c[g];
                    store(out[g] + f, load(out[g] + f) + t * t);
                }
            }
        }
    }
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

void insertion_sort(std::uint64_t* p, int n)
{
    for (int i = 1; i < n; ++i) {
        const std::uint64_t v = p[i];
        int j = i;
        for (; j > 0 && p[j - 1] > v; --j)
            p[j] = p[j - 1];
        p[j] = v;
    }
}

int bucket_count(int h)
{
    const unsigned want = std::bit_ceil(static_cast<unsigned>(h)) / 4;
    return std::clamp(static_cast<int>(want), MIN_BUCKETS, MAX_BUCKETS);
}

// The sum of the k smallest of dist[0 .. h-1], added smallest first from
// 0.0: the score that k selection passes give, since the k smallest values
// and their ascending order do not depend on how they are found.
// Distances are sums of squares from 0.0, never negative zero and never
// NaN, so their bit patterns order like their values. The buckets are
// ranges of bit patterns, even steps over the RANGE_BINADES binades below
// `reach` (all smaller values in the first), so they keep the order and
// only the values within a bucket still need sorting.
double smallest_sum(const double* dist, int h, int k, double reach, score_buffers& b)
{
    if (k <= 0 || !(reach > 0.0))
        return 0.0;
    const std::uint64_t top = bits(reach);
    const std::uint64_t range = std::uint64_t{RANGE_BINADES} << 52;
    const std::uint64_t base = top > range ? top - range : 0;
    const std::uint64_t span = top - base;
    const int buckets = bucket_count(h);
    int shift = 0;
    while ((span >> shift) >= static_cast<std::uint64_t>(buckets))
        ++shift;

    auto bucket_of = [base, shift](double v) {
        const std::uint64_t key = bits(v);
        return static_cast<int>((key > base ? key - base : 0) >> shift);
    };
    std::uint16_t* count = b.count.data();
    std::fill(count, count + buckets, std::uint16_t{0});
    for (int f = 0; f < h; ++f)
        ++count[bucket_of(dist[f])];
    // Buckets 0 .. cut hold the k smallest values and perhaps more; each
    // gets its start.
    int cut = 0;
    int taken = 0;
    int n_large = 0;
    for (;; ++cut) {
        const int n = count[cut];
        count[cut] = static_cast<std::uint16_t>(taken);
        taken += n;
        if (n > SMALL_BUCKET)
            b.large[static_cast<std::size_t>(n_large++)] = cut;
        if (taken >= k)
            break;
    }
    // Every later value is written to the one slot behind them, without a
    // branch, and overwritten by the next.
    count[cut + 1] = static_cast<std::uint16_t>(taken);
    std::uint64_t* picked = b.picked.data();
    for (int f = 0; f < h; ++f) {
        const int i = std::min(bucket_of(dist[f]), cut + 1);
        picked[count[i]] = bits(dist[f]);
        count[i] = static_cast<std::uint16_t>(count[i] + (i <= cut));
    }
    // count[i] is now the end of bucket i.
    for (int j = 0; j < n_large; ++j) {
        const int i = b.large[static_cast<std::size_t>(j)];
        std::sort(picked + (i == 0 ? 0 : count[i - 1]), picked + count[i]);
    }
    // Values are out of order only within a bucket now.
    insertion_sort(picked, taken);
    double sum = 0.0;
    for (int i = 0; i < k; ++i)
        sum = sum + std::bit_cast<double>(picked[i]);
    return sum;
}

// Positions to remove, ascending, in order[0 .. k-1]: the k records that
// come first by distance to the centre ascending and, at equal distance,
// by position descending. These are the slots that k selection passes over
// the distances leave at the end, since a pass never swaps equal values.
void removal_list(const double* dist, int h, int k, std::vector<int>& order)
{
    for (int f = 0; f < h; ++f)
        order[static_cast<std::size_t>(f)] = f;
    auto earlier = [dist](int a, int b) {
        return dist[a] < dist[b] || (dist[a] == dist[b] && a > b);
    };
    if (k < h)
        std::nth_element(order.begin(), order.begin() + k, order.begin() + h, earlier);
    std::sort(order.begin(), order.begin() + k);
}

// The files of one stage, by source_state: -2 and -1 read "data.zx" (the
// first stage of a cluster count), 0 reads "out1.zx", 1 reads "out2.zx";
// the output is the working-set file that is not read.
const char* source_name(int source_state)
{
    return source_state < 0 ? DATA_FILE : SET_FILES[source_state];
}

const char* output_name(int source_state)
{
    return source_state == 0 ? SET_FILES[1] : SET_FILES[0];
}

// The rows a stage reads: its source file row by row, or, in the first
// stage of a data set larger than the search holds, the evenly spread
// sample of "data.zx" at rows floor(f * n_rows / h), as if the file held
// only those. Rows are read at their positions, so no seek is needed.
struct stage_source {
    binary_file& file;
    std::int64_t n_rows;  // rows in the file
    int h;                // rows of the working set
    int dim;

    std::int64_t file_row(int f) const
    {
        return h < n_rows ? static_cast<std::int64_t>(f) * n_rows / h : f;
    }

    // Rows f0 .. f0 + rows - 1 of the working set into buf.
    void read(double* buf, int f0, int rows) const
    {
        if (h == n_rows) {
            read_at(buf, f0, rows);
            return;
        }
        for (int r = 0; r < rows; ++r)
            read_at(buf + static_cast<std::size_t>(r) * dim, file_row(f0 + r), 1);
    }

private:
    void read_at(double* buf, std::int64_t first, int rows) const
    {
        const std::size_t want = static_cast<std::size_t>(rows) * static_cast<std::size_t>(dim);
        const std::size_t got = read_values_at(file.get(), buf, first * dim, want);
        if (got != want)
            short_transfer(file.name(), got, first, dim, {}, true);
    }
};

// Reads the h rows of the source into ws, transposed and padded.
void load_working_set(const stage_source& src, std::vector<double>& block, working_set& ws)
{
    const int h = src.h;
    const int dim = src.dim;
    ws.h = h;
    ws.dim = dim;
    ws.stride = (h + LANES - 1) / LANES * LANES;
    const std::size_t stride = static_cast<std::size_t>(ws.stride);
    for (int f0 = 0; f0 < h; f0 += COPY_BLOCK_ROWS) {
        const int rows = std::min(COPY_BLOCK_ROWS, h - f0);
        src.read(block.data(), f0, rows);
        for (int r = 0; r < rows; ++r) {
            for (int d = 0; d < dim; ++d) {
                const double v = block[static_cast<std::size_t>(r) * dim + d];
                // Infinite values would give NaN distances, which no order holds.
                if (!std::isfinite(v))
                    fail("%s, Datensatz %lld, Dimension %d: keine endliche Zahl",
                         src.file.name(), static_cast<long long>(src.file_row(f0 + r)) + 1,
                         d + 1);
                ws.cols[static_cast<std::size_t>(d) * stride + static_cast<std::size_t>(f0 + r)] = v;
            }
        }
    }
    for (int d = 0; d < dim; ++d)
        for (std::size_t f = static_cast<std::size_t>(h); f < stride; ++f)
            ws.cols[d * stride + f] = ws.cols[d * stride];
    // Rounding is monotonic, so no computed distance exceeds this one.
    ws.reach = 0.0;
    for (int d = 0; d < dim; ++d) {
        const double* col = ws.cols.data() + d * stride;
        const auto [lo, hi] = std::minmax_element(col, col + h);
        const double t = *hi - *lo;
        ws.reach = ws.reach + t * t;
    }
}

// The buffers and files of one call.
struct search_call {
    run_state& rs;
    int n_data;
    int set_size;
    int neighbour_pct;
    working_set ws;
    std::vector<double> block;
    std::vector<double> scores;
    std::vector<unsigned char> records;
    std::vector<int> order;
    std::vector<score_buffers> workers;
    worker_team team;
    binary_file score_file;
    int q = 0;
    int source_state = -2;
    bool store = true;  // the whole set to the parameter file once it is searched

    search_call(run_state& state, int count, int limit, int pct, int threads)
        : rs(state), n_data(count), set_size(std::min(count, limit)), neighbour_pct(pct),
          team(threads)
    {
        const std::size_t n = static_cast<std::size_t>(set_size);
        const std::size_t stride = n + LANES;
        ws.cols.resize(stride * static_cast<std::size_t>(rs.dim));
        block.resize(static_cast<std::size_t>(COPY_BLOCK_ROWS) * static_cast<std::size_t>(rs.dim));
        scores.resize(n);
        records.resize(n * SCORE_RECORD_BYTES);
        order.resize(n);
        workers.resize(static_cast<std::size_t>(team.size()));
        for (auto& w : workers) {
            w.picked.resize(n + 1);
            w.count.resize(MAX_BUCKETS + 1);
            w.large.resize(n / SMALL_BUCKET + 1);
            for (auto& d : w.dist)
                d.resize(stride);
        }
    }

    void score_all(int k)
    {
        std::atomic<int> next{0};
        const int h = ws.h;
        team.run([&](int w) {
            score_buffers& b = workers[static_cast<std::size_t>(w)];
            double candidate[CANDIDATE_GROUP][MAX_DIM];
            const double* centre[CANDIDATE_GROUP];
            double* dist[CANDIDATE_GROUP];
            for (int g = 0; g < CANDIDATE_GROUP; ++g) {
                centre[g] = candidate[g];
                dist[g] = b.dist[g].data();
            }
            for (;;) {
                const int begin = next.fetch_add(SCORE_CHUNK);
                if (begin >= h)
                    break;
                const int end = std::min(h, begin + SCORE_CHUNK);
                for (int D0 = begin; D0 < end; D0 += CANDIDATE_GROUP) {
                    const int group = std::min(CANDIDATE_GROUP, end - D0);
                    for (int g = 0; g < group; ++g)
                        for (int d = 0; d < ws.dim; ++d)
                            candidate[g][d] =
                                ws.cols[static_cast<std::size_t>(d) * ws.stride + D0 + g];
                    if (group == CANDIDATE_GROUP)
                        distances_to<CANDIDATE_GROUP>(ws, centre, dist);
                    else
                        for (int g = 0; g < group; ++g)
                            distances_to<1>(ws, centre + g, dist + g);
                    for (int g = 0; g < group; ++g)
                        scores[static_cast<std::size_t>(D0 + g)] =
                            smallest_sum(dist[g], h, k, ws.reach, b);
                }
            }
        });
    }

    // The score records of the stage, from the start of "sum5.zw", in
    // position order; records of a longer earlier stage stay behind them.
    void write_scores()
    {
        const int h = ws.h;
        for (int D = 0; D < h; ++D) {
            unsigned char* r = records.data() + static_cast<std::size_t>(D) * SCORE_RECORD_BYTES;
            const std::int32_t pos = D;
            std::memcpy(r, &scores[static_cast<std::size_t>(D)], sizeof(double));
            std::memcpy(r + sizeof(double), &pos, sizeof pos);
        }
        seek_to(score_file.get(), SCORE_FILE, 0);
        const std::size_t want = static_cast<std::size_t>(h) * SCORE_RECORD_BYTES;
        const std::size_t put = std::fwrite(records.data(), 1, want, score_file.get());
        if (put != want)
            fail("Schreibfehler von %s bei Bewertung %d von %d", SCORE_FILE,
                 static_cast<int>(put / SCORE_RECORD_BYTES) + 1, h);
    }

    // Lowest position of the strictly smallest score.
    int choose() const
    {
        int best = 0;
        for (int D = 1; D < ws.h; ++D)
            if (scores[static_cast<std::size_t>(D)] < scores[static_cast<std::size_t>(best)])
                best = D;
        return best;
    }

    void take_center(const stage_source& src, int best, double* centre)
    {
        say("\nCenter --> ");
        src.read(centre, best, 1);
        for (int d = 0; d < rs.dim; ++d) {
            say("%lf ", centre[d]);
            rs.models[d][q] = centre[d];
        }
        ++q;
    }

    // Copies the source rows that are not in order[0 .. k-1] to the output.
    void write_survivors(const stage_source& src, int k)
    {
        const int h = ws.h;
        const int dim = rs.dim;
        const char* name = output_name(source_state);
        binary_file out(name, "wb");
        std::vector<double> kept(block.size());
        int next_removed = 0;
        int written = 0;
        int filled = 0;
        for (int f0 = 0; f0 < h; f0 += COPY_BLOCK_ROWS) {
            const int rows = std::min(COPY_BLOCK_ROWS, h - f0);
            src.read(block.data(), f0, rows);
            for (int r = 0; r < rows; ++r) {
                if (next_removed < k && order[static_cast<std::size_t>(next_removed)] == f0 + r) {
                    ++next_removed;
                    continue;
                }
                std::memcpy(kept.data() + static_cast<std::size_t>(filled) * dim,
                            block.data() + static_cast<std::size_t>(r) * dim,
                            sizeof(double) * static_cast<std::size_t>(dim));
                if (++filled == COPY_BLOCK_ROWS) {
                    write_rows(out.get(), name, kept.data(), written, filled, dim);
                    written += filled;
                    filled = 0;
                }
            }
        }
        if (filled > 0)
            write_rows(out.get(), name, kept.data(), written, filled, dim);
        out.close();
    }

    // One stage over the h records of `src`, the open source of the stage.
    void stage(const stage_source& src, int k)
    {
        const int h = src.h;
        load_working_set(src, block, ws);
        score_all(k);
        write_scores();
        double centre[MAX_DIM];
        take_center(src, choose(), centre);
        const double* from[1] = {centre};
        double* dist[1] = {workers[0].dist[0].data()};
        distances_to<1>(ws, from, dist);
        removal_list(dist[0], h, k, order);
        write_survivors(src, k);
        source_state = source_state == 0 ? 1 : 0;
    }

    // Two equal centres of one count stay equal in every pass, so the
    // count gives fewer clusters than it names: said once per count.
    void warn_equal_centres(int c) const
    {
        const int q0 = q - c;
        for (int a = 0; a < c; ++a)
            for (int b = a + 1; b < c; ++b) {
                int d = 0;
                while (d < rs.dim && rs.models[d][q0 + a] == rs.models[d][q0 + b])
                    ++d;
                if (d == rs.dim) {
                    warn("Zentrensuche fuer %d Cluster: Zentrum %d und Zentrum %d sind gleich, "
                         "die Partition hat damit weniger als %d verschiedene Cluster",
                         c, a + 1, b + 1, c);
                    return;
                }
            }
    }

    void cluster_count(int c)
    {
        int h = set_size;
        binary_file first(DATA_FILE, "rb");
        if (source_state <= -2)
            say("\n\nlese Messdaten um %d Cluster zu initialisieren\ntry my best...", c);
        else
            say("\n\nlese Messdaten um %d Cluster zu initialisieren\n", c);
        const int k = neighbourhood_size(h, c, neighbour_pct);
        for (int s = 0; s < c; ++s) {
            if (s == 0) {
                stage({first, n_data, h, rs.dim}, k);
                first.close();
            } else {
                binary_file src(source_name(source_state), "rb");
                stage({src, h, h, rs.dim}, k);
                src.close();
            }
            h -= k;
        }
        source_state = -1;
        warn_equal_centres(c);
    }
};

void check_limits(const run_state& rs, int n_data, int c_min, int c_max, int neighbour_pct,
                  int set_limit)
{
    if (set_limit < 1 || set_limit > MAX_SEARCH)
        fail("Zentrensuche: Stichprobe von %d Datensaetzen, erlaubt sind 1 bis %d", set_limit,
             MAX_SEARCH);
    if (n_data < 1)
        fail("Zentrensuche: Anzahl der Daten %d, mindestens 1 erforderlich", n_data);
    if (rs.dim < 1 || rs.dim > MAX_DIM)
        fail("Zentrensuche: Dimensionen %d, erlaubt sind 1 bis %d", rs.dim, MAX_DIM);
    if (c_min < 1)
        fail("Zentrensuche: kleinste Clusterzahl %d, mindestens 1 erforderlich", c_min);
    // Up to 100 percent every stage still finds k records to remove.
    if (neighbour_pct < 0 || neighbour_pct > 100)
        fail("Zentrensuche: Nachbarschaftsanteil %d Prozent, erlaubt sind 0 bis 100",
             neighbour_pct);
    // An empty range holds nothing in the arrays, whatever the record count.
    if (c_min > c_max)
        return;
    const int total = models_needed(c_min, c_max);
    if (total > MAX_MODELS)
        fail("Zentrensuche: Cluster %d-%d brauchen %d Zentren, hoechstens %d erlaubt", c_min,
             c_max, total, MAX_MODELS);
}

}  // namespace

double sq_distance(const run_state& rs, const double* a, const double* b)
{
    double s = 0.0;
    for (int d = 0; d < rs.dim; ++d) {
        const double t = a[d] - b[d];
        s = s + t * t;
    }
    return s;
}

int neighbourhood_size(int h, int c, int neighbour_pct)
{
    return ((h / c) * neighbour_pct) / 100;
}

void search_centers(run_state& rs, int n_data, int c_min, int c_max, int neighbour_pct)
{
    search_centers_within(rs, n_data, c_min, c_max, neighbour_pct, MAX_SEARCH);
}

namespace {

// The counts c_from .. c_to of a search whose first count is c_run_min.
void search_range(run_state& rs, int n_data, int c_from, int c_to, int neighbour_pct,
                  int set_limit, search_share share)
{
    check_limits(rs, n_data, share.c_run_min, c_to, neighbour_pct, set_limit);
    const int set_size = std::min(n_data, set_limit);
    // Workers beyond one per claim of candidates would only hold memory.
    const int claims = (set_size + SCORE_CHUNK - 1) / SCORE_CHUNK;
    const int threads = std::clamp(rs.n_threads, 1, claims);
    const bool run_start = c_from == share.c_run_min;
    if (run_start && c_from <= c_to && n_data > set_size)
        say("\nZentrensuche mit %d von %d Datensaetzen (gleichmaessig verteilt)\n", set_size,
            n_data);
    search_call call(rs, n_data, set_limit, neighbour_pct, threads);
    call.q = models_needed(share.c_run_min, c_from - 1);
    call.source_state = run_start ? -2 : -1;

    call.score_file = binary_file(SCORE_FILE, "w+b");
    for (int c = c_from; c <= c_to; ++c)
        call.cluster_count(c);
    call.score_file.close();
    // The whole set at once: an interrupted search leaves none of it.
    if (share.store)
        store_models(rs, share.c_run_min, c_to);
}

}  // namespace

void search_centers_within(run_state& rs, int n_data, int c_min, int c_max, int neighbour_pct,
                           int set_limit)
{
    search_range(rs, n_data, c_min, c_max, neighbour_pct, set_limit, {c_min, true});
}

void search_counts(run_state& rs, int n_data, int c_from, int c_to, int neighbour_pct,
                   search_share share)
{
    search_range(rs, n_data, c_from, c_to, neighbour_pct, MAX_SEARCH, share);
}
