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
#include "run/console.h"
#include "run/workers.h"

static_assert(std::endian::native == std::endian::little,
              "score records are written as little-endian double and int32");

namespace {

constexpr const char* SCORE_FILE = "sum5.zw";
constexpr const char* SET_FILES[2] = {"out1.zx", "out2.zx"};
constexpr int SCORE_RECORD_BYTES = 12;  // score (double) then position (int32), no padding
constexpr int SCORE_CHUNK = 8;          // candidates a worker claims at a time: even load, little contention
constexpr int COPY_BLOCK_ROWS = 4096;   // rows per block read or write of a working set
// Buckets of the selection. A candidate's distances spread over some
// twenty binades; this many keeps the buckets below the k-th distance at a
// few values each, while the counts still fit the first-level cache.
constexpr int SELECT_BUCKETS = 8192;
constexpr int SMALL_BUCKET = 24;  // up to this many values: insertion sort

// One worker's buffers for scoring candidates: nothing is shared but the
// working set, which is only read.
struct score_buffers {
    std::vector<double> dist;
    std::vector<std::uint64_t> picked;
    std::vector<std::uint32_t> count;
};

// The working set of one stage, dimension-major: value d of record f at
// cols[d * h + f], so that the distances to one record are computed for all
// records at once, each still summed over d = 0, 1, ... from 0.0.
struct working_set {
    std::vector<double> cols;
    int h = 0;
    int dim = 0;
};

// dist[f] = sq_distance(record f, centre) for every record f of the set.
void distances_to(const working_set& ws, const double* centre, double* dist)
{
    const int h = ws.h;
    const double* col = ws.cols.data();
    for (int f = 0; f < h; ++f) {
        const double t = col[f] - centre[0];
        dist[f] = 0.0 + t * t;
    }
    for (int d = 1; d < ws.dim; ++d) {
        col += h;
        const double c = centre[d];
        for (int f = 0; f < h; ++f) {
            const double t = col[f] - c;
            dist[f] = dist[f] + t * t;
        }
    }
}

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

// The sum of the k smallest of d[0 .. h-1], added smallest first from 0.0:
// the score that k selection passes give, since the k smallest values and
// their ascending order do not depend on how they are found. Distances are
// sums of squares from 0.0, never negative zero and never NaN, so their bit
// patterns order like their values and bucketing by the leading bits keeps
// the order. Zeros come first and add nothing, so they are only counted.
double smallest_sum(const double* d, int h, int k, score_buffers& b)
{
    if (k <= 0)
        return 0.0;
    int zeros = 0;
    double lo = HUGE_VAL;
    double hi = 0.0;
    for (int f = 0; f < h; ++f) {
        const double v = d[f];
        zeros += v == 0.0;
        if (v > 0.0 && v < lo)
            lo = v;
        if (v > hi)
            hi = v;
    }
    const int need = k - zeros;
    if (need <= 0)
        return 0.0;
    const std::uint64_t base = std::bit_cast<std::uint64_t>(lo);
    const std::uint64_t span = std::bit_cast<std::uint64_t>(hi) - base;
    int shift = 0;
    while ((span >> shift) >= static_cast<std::uint64_t>(SELECT_BUCKETS))
        ++shift;

    std::uint32_t* count = b.count.data();
    std::fill(count, count + SELECT_BUCKETS, 0u);
    for (int f = 0; f < h; ++f) {
        if (d[f] > 0.0)
            ++count[(std::bit_cast<std::uint64_t>(d[f]) - base) >> shift];
    }
    // The bucket that holds the need-th smallest positive value; every
    // bucket below it is taken whole.
    int cut = 0;
    std::uint32_t below = 0;
    while (below + count[cut] < static_cast<std::uint32_t>(need))
        below += count[cut++];
    std::uint32_t start = 0;
    for (int i = 0; i <= cut; ++i) {
        const std::uint32_t n = count[i];
        count[i] = start;
        start += n;
    }
    std::uint64_t* picked = b.picked.data();
    for (int f = 0; f < h; ++f) {
        if (!(d[f] > 0.0))
            continue;
        const std::uint64_t off = std::bit_cast<std::uint64_t>(d[f]) - base;
        if ((off >> shift) <= static_cast<std::uint64_t>(cut))
            picked[count[off >> shift]++] = std::bit_cast<std::uint64_t>(d[f]);
    }
    // count[i] now ends bucket i; sort each bucket in place, the last one
    // only as far as it is needed.
    std::uint32_t first = 0;
    for (int i = 0; i <= cut; ++i) {
        std::uint64_t* p = picked + first;
        int n = static_cast<int>(count[i] - first);
        if (i == cut) {
            const int r = need - static_cast<int>(first);
            if (r < n)
                std::nth_element(p, p + r - 1, p + n);
            n = r;
        }
        if (n <= SMALL_BUCKET)
            insertion_sort(p, n);
        else
            std::sort(p, p + n);
        first = count[i];
    }
    double sum = 0.0;
    for (int i = 0; i < need; ++i)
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

// Reads the h rows of the source into ws, transposed.
void load_working_set(binary_file& src, int h, int dim, std::vector<double>& block,
                      working_set& ws)
{
    ws.h = h;
    ws.dim = dim;
    seek_to(src.get(), src.name(), 0);
    for (int f0 = 0; f0 < h; f0 += COPY_BLOCK_ROWS) {
        const int rows = std::min(COPY_BLOCK_ROWS, h - f0);
        read_rows(src.get(), src.name(), block.data(), f0, rows, dim);
        for (int r = 0; r < rows; ++r) {
            for (int d = 0; d < dim; ++d) {
                const double v = block[static_cast<std::size_t>(r) * dim + d];
                // Infinite values would give NaN distances, which no order holds.
                if (!std::isfinite(v))
                    fail("%s, Datensatz %d, Dimension %d: keine endliche Zahl", src.name(),
                         f0 + r + 1, d + 1);
                ws.cols[static_cast<std::size_t>(d) * h + f0 + r] = v;
            }
        }
    }
}

// The buffers and files of one call.
struct search_call {
    run_state& rs;
    int n_data;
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

    search_call(run_state& state, int count, int pct, int threads)
        : rs(state), n_data(count), neighbour_pct(pct), team(threads)
    {
        const std::size_t n = static_cast<std::size_t>(count);
        ws.cols.resize(n * static_cast<std::size_t>(rs.dim));
        block.resize(static_cast<std::size_t>(COPY_BLOCK_ROWS) * static_cast<std::size_t>(rs.dim));
        scores.resize(n);
        records.resize(n * SCORE_RECORD_BYTES);
        order.resize(n);
        workers.resize(static_cast<std::size_t>(team.size()));
        for (auto& w : workers) {
            w.dist.resize(n);
            w.picked.resize(n);
            w.count.resize(SELECT_BUCKETS);
        }
    }

    void score_all(int k)
    {
        std::atomic<int> next{0};
        const int h = ws.h;
        team.run([&](int w) {
            score_buffers& b = workers[static_cast<std::size_t>(w)];
            double candidate[MAX_DIM];
            for (;;) {
                const int begin = next.fetch_add(SCORE_CHUNK);
                if (begin >= h)
                    break;
                const int end = std::min(h, begin + SCORE_CHUNK);
                for (int D = begin; D < end; ++D) {
                    for (int d = 0; d < ws.dim; ++d)
                        candidate[d] = ws.cols[static_cast<std::size_t>(d) * h + D];
                    distances_to(ws, candidate, b.dist.data());
                    scores[static_cast<std::size_t>(D)] = smallest_sum(b.dist.data(), h, k, b);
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

    void take_center(binary_file& src, int best, double* centre)
    {
        say("\nCenter --> ");
        seek_to(src.get(), src.name(), row_offset(best, rs.dim));
        read_rows(src.get(), src.name(), centre, best, 1, rs.dim);
        for (int d = 0; d < rs.dim; ++d) {
            say("%lf ", centre[d]);
            rs.models[d][q] = centre[d];
        }
        append_model(rs, centre);
        ++q;
    }

    // Copies the source rows that are not in order[0 .. k-1] to the output.
    void write_survivors(binary_file& src, int k)
    {
        const int h = ws.h;
        const int dim = rs.dim;
        const char* name = output_name(source_state);
        binary_file out(name, "wb");
        std::vector<double> kept(block.size());
        int next_removed = 0;
        int written = 0;
        int filled = 0;
        seek_to(src.get(), src.name(), 0);
        for (int f0 = 0; f0 < h; f0 += COPY_BLOCK_ROWS) {
            const int rows = std::min(COPY_BLOCK_ROWS, h - f0);
            read_rows(src.get(), src.name(), block.data(), f0, rows, dim);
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

    // One stage over h records; `src` is the open source of the stage.
    void stage(binary_file& src, int h, int k)
    {
        load_working_set(src, h, rs.dim, block, ws);
        score_all(k);
        write_scores();
        double centre[MAX_DIM];
        take_center(src, choose(), centre);
        distances_to(ws, centre, workers[0].dist.data());
        removal_list(workers[0].dist.data(), h, k, order);
        write_survivors(src, k);
        source_state = source_state == 0 ? 1 : 0;
    }

    void cluster_count(int c)
    {
        int h = n_data;
        binary_file first(DATA_FILE, "rb");
        if (source_state <= -2)
            say("\n\nlese Messdaten um %d Cluster zu initialisieren\ntry my best...", c);
        else
            say("\n\nlese Messdaten um %d Cluster zu initialisieren\n", c);
        const int k = neighbourhood_size(h, c, neighbour_pct);
        for (int s = 0; s < c; ++s) {
            if (s == 0) {
                stage(first, h, k);
                first.close();
            } else {
                binary_file src(source_name(source_state), "rb");
                stage(src, h, k);
                src.close();
            }
            h -= k;
        }
        source_state = -1;
    }
};

void check_limits(const run_state& rs, int n_data, int c_min, int c_max, int neighbour_pct)
{
    if (n_data < 1 || n_data > MAX_SEARCH)
        fail("Zentrensuche: Anzahl der Daten %d, erlaubt sind 1 bis %d", n_data, MAX_SEARCH);
    if (rs.dim < 1 || rs.dim > MAX_DIM)
        fail("Zentrensuche: Dimensionen %d, erlaubt sind 1 bis %d", rs.dim, MAX_DIM);
    if (c_min < 1)
        fail("Zentrensuche: kleinste Clusterzahl %d, mindestens 1 erforderlich", c_min);
    const int total = models_needed(c_min, c_max);
    if (total > MAX_MODELS)
        fail("Zentrensuche: Cluster %d-%d brauchen %d Zentren, hoechstens %d erlaubt", c_min,
             c_max, total, MAX_MODELS);
    // Up to 100 percent every stage still finds k records to remove.
    if (neighbour_pct < 0 || neighbour_pct > 100)
        fail("Zentrensuche: Nachbarschaftsanteil %d Prozent, erlaubt sind 0 bis 100",
             neighbour_pct);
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
    check_limits(rs, n_data, c_min, c_max, neighbour_pct);
    {
        search_call call(rs, n_data, neighbour_pct, rs.n_threads < 1 ? 1 : rs.n_threads);
        call.score_file = binary_file(SCORE_FILE, "w+b");
        for (int c = c_min; c <= c_max; ++c)
            call.cluster_count(c);
        call.score_file.close();
    }
    wait_key();
}
