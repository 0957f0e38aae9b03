#include "search/center_search.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "files/dataset_files.h"
#include "files/scratch_io.h"
#include "base/console.h"
#include "base/simd.h"
#include "base/trace.h"
#include "base/workers.h"
#include "search/smallest_sums.h"
#include "search/stage_input.h"

static_assert(std::endian::native == std::endian::little,
              "score records are written as little-endian double and int32");

using namespace density;

namespace {

constexpr const char* SCORE_FILE = "sum5.zw";
constexpr int SCORE_RECORD_BYTES = 12;  // score (double) then position (int32), no padding
constexpr int SCORE_CHUNK = 2 * CANDIDATE_GROUP;  // candidates a worker claims at a time

// One worker's buffers for scoring candidates: nothing is shared but the
// working set, which is only read.
struct score_buffers {
    std::vector<double> kept[CANDIDATE_GROUP];  // each candidate's distances below its cut
    std::vector<double> sample_dist;            // a candidate's distances to the sample
    sums_scratch sums;
};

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

// One density search over a range of counts: its buffers, its worker team
// and its files.
class density_search {
    int n_data;
    int dim;
    int set_size;
    int neighbour_pct;
    int c_min;
    int c_max;
    const trace& trace_out;
    working_set ws;
    near_order near;  // the working set as the candidates are scored
    std::vector<double> block;
    std::vector<double> scores;
    std::vector<double> centre_dist;
    // The first stage of every cluster count scores the same set, only with
    // another k: its scores are computed once, for all counts, by the first.
    std::vector<std::vector<double>> first_scores;  // per count from c_min
    bool first_scored = false;
    std::vector<unsigned char> records;
    std::vector<int> order;
    std::vector<score_buffers> workers;
    worker_team team;
    binary_file score_file;
    found_models found;
    stage_input input = stage_input::run_first_data;

public:
    density_search(const search_request& r, int threads, const trace& to)
        : n_data(r.n_data), dim(r.dim), set_size(std::min(r.n_data, r.set_limit)),
          neighbour_pct(r.neighbour_pct), c_min(r.c_from), c_max(r.c_to), trace_out(to),
          team(threads)
    {
        const std::size_t n = static_cast<std::size_t>(set_size);
        block.resize(static_cast<std::size_t>(COPY_BLOCK_ROWS) * static_cast<std::size_t>(dim));
        scores.resize(n);
        centre_dist.resize(n + LANES);
        records.resize(n * SCORE_RECORD_BYTES);
        order.resize(n);
        workers.resize(static_cast<std::size_t>(team.size()));
        for (auto& w : workers) {
            for (auto& d : w.kept)
                d.resize(n + FILL_CHUNK);
            w.sample_dist.resize(SAMPLE_ROWS + LANES);
            w.sums.reserve(set_size);
        }
        found.first = models_needed(r.c_first, r.c_from - 1);
        found.dim = dim;
        found.rows.reserve(static_cast<std::size_t>(models_needed(r.c_from, r.c_to)) *
                           static_cast<std::size_t>(dim));
        input = r.c_from == r.c_first ? stage_input::run_first_data : stage_input::data;
    }

    // Every count of the request, one after the other; the models found.
    found_models run()
    {
        score_file = binary_file(SCORE_FILE, "w+b");
        for (int c = c_min; c <= c_max; ++c)
            cluster_count(c);
        score_file.close();
        return std::move(found);
    }

private:
    // body(i) for every i below count, on every worker of the team.
    void each_on_team(int count, const std::function<void(int)>& body)
    {
        if (count <= 1 || team.size() == 1) {
            for (int i = 0; i < count; ++i)
                body(i);
            return;
        }
        std::atomic<int> next{0};
        team.run([&](int) {
            for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1))
                body(i);
        });
    }

    // out[j][D] = the score of candidate D for k = ks[j], ks ascending.
    void score_all(const int* ks, int nk, double* const* out)
    {
        std::atomic<int> next{0};
        const int h = ws.h;
        const int kmax = ks[nk - 1];
        if (kmax == 0) {
            // No neighbourhood: every score is the empty sum.
            for (int j = 0; j < nk; ++j)
                std::fill(out[j], out[j] + h, 0.0);
            return;
        }
        order_near(ws, near, [this](int count, const std::function<void(int)>& body) {
            each_on_team(count, body);
        });
        const chunk_boxes& boxes = near.boxes;
        // Candidates are taken in the near order too, so that the centres of
        // a group are close and pass over the same chunks.
        team.run([&](int w) {
            score_buffers& b = workers[static_cast<std::size_t>(w)];
            double candidate[CANDIDATE_GROUP][MAX_DIM];
            const double* centre[CANDIDATE_GROUP];
            double* kept[CANDIDATE_GROUP];
            double cut[CANDIDATE_GROUP];
            int n_kept[CANDIDATE_GROUP];
            double sums[MAX_MODELS];
            for (int g = 0; g < CANDIDATE_GROUP; ++g) {
                centre[g] = candidate[g];
                kept[g] = b.kept[g].data();
            }
            for (;;) {
                const int begin = next.fetch_add(SCORE_CHUNK);
                if (begin >= h)
                    break;
                const int end = std::min(h, begin + SCORE_CHUNK);
                for (int D0 = begin; D0 < end; D0 += CANDIDATE_GROUP) {
                    const int group = std::min(CANDIDATE_GROUP, end - D0);
                    for (int g = 0; g < group; ++g) {
                        for (int d = 0; d < ws.dim; ++d)
                            candidate[g][d] = near.set.at(d, D0 + g);
                        cut[g] = sample_cut(ws, centre[g], kmax, b.sample_dist.data());
                    }
                    if (group == CANDIDATE_GROUP)
                        keep_within_group(near.set, ws.dim, centre, cut, kept, n_kept, boxes);
                    else
                        for (int g = 0; g < group; ++g)
                            keep_within_one(near.set, ws.dim, centre[g], cut[g], kept[g],
                                            n_kept + g, boxes);
                    for (int g = 0; g < group; ++g) {
                        if (n_kept[g] < kmax) {
                            // The sample misled: every distance counts.
                            cut[g] = KEEP_ALL;
                            keep_within_one(near.set, ws.dim, centre[g], cut[g], kept[g],
                                            n_kept + g, boxes);
                        }
                        const double top = std::isfinite(cut[g]) ? cut[g] : ws.reach;
                        smallest_sums(kept[g], n_kept[g], top, ks, nk, sums, b.sums);
                        const std::size_t D = static_cast<std::size_t>(
                            near.position[static_cast<std::size_t>(D0 + g)]);
                        for (int j = 0; j < nk; ++j)
                            out[j][D] = sums[j];
                    }
                }
            }
        });
    }

    // The scores of the first stage for every count: the distinct k of the
    // counts, ascending, scored from one set of distances into the first
    // count of each k; a later count with the same k copies them.
    void score_first_stage()
    {
        const int n_counts = c_max - c_min + 1;
        first_scores.assign(static_cast<std::size_t>(n_counts),
                            std::vector<double>(static_cast<std::size_t>(set_size)));
        int ks[MAX_MODELS];
        int nk = 0;
        for (int c = c_min; c <= c_max; ++c)
            ks[nk++] = neighbourhood_size(set_size, c, neighbour_pct);
        std::sort(ks, ks + nk);
        nk = static_cast<int>(std::unique(ks, ks + nk) - ks);
        auto k_index = [&](int c) {
            const int k = neighbourhood_size(set_size, c, neighbour_pct);
            return static_cast<int>(std::lower_bound(ks, ks + nk, k) - ks);
        };
        double* out[MAX_MODELS] = {};
        for (int c = c_max; c >= c_min; --c)
            out[k_index(c)] = first_scores[static_cast<std::size_t>(c - c_min)].data();
        score_all(ks, nk, out);
        for (int c = c_min; c <= c_max; ++c) {
            std::vector<double>& to = first_scores[static_cast<std::size_t>(c - c_min)];
            const double* from = out[k_index(c)];
            if (from != to.data())
                std::copy(from, from + set_size, to.begin());
        }
        first_scored = true;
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

    // The centre's row from the working set, which holds the source's rows
    // as read, bit for bit.
    void take_center(int best, double* centre)
    {
        trace_out.print("\nCenter --> ");
        for (int d = 0; d < dim; ++d)
            centre[d] = ws.set.at(d, best);
        for (int d = 0; d < dim; ++d) {
            trace_out.print("%lf ", centre[d]);
            found.rows.push_back(centre[d]);
        }
    }

    // Writes the source rows that are not in order[0 .. k-1] to the output,
    // from the working set: it holds them as read, bit for bit, so the
    // source is not read a second time.
    void write_survivors(int k)
    {
        const int h = ws.h;
        const char* name = output_name(input);
        binary_file out(name, "wb");
        std::vector<double>& kept = block;
        int next_removed = 0;
        int written = 0;
        int filled = 0;
        for (int f = 0; f < h; ++f) {
            if (next_removed < k && order[static_cast<std::size_t>(next_removed)] == f) {
                ++next_removed;
                continue;
            }
            double* row = kept.data() + static_cast<std::size_t>(filled) * dim;
            for (int d = 0; d < dim; ++d)
                row[d] = ws.set.at(d, f);
            if (++filled == COPY_BLOCK_ROWS) {
                write_rows(out.get(), name, kept.data(), written, filled, dim);
                written += filled;
                filled = 0;
            }
        }
        if (filled > 0)
            write_rows(out.get(), name, kept.data(), written, filled, dim);
        out.close();
    }

    // One stage over the h records of `src`, the open source of the stage;
    // the first stage of count c takes its scores from the shared ones.
    void stage(const stage_source& src, int k, int c, bool first)
    {
        const int h = src.h;
        load_working_set(src, block, ws);
        if (first) {
            if (!first_scored)
                score_first_stage();
            const std::vector<double>& known = first_scores[static_cast<std::size_t>(c - c_min)];
            std::copy(known.begin(), known.end(), scores.begin());
        } else {
            double* out[1] = {scores.data()};
            score_all(&k, 1, out);
        }
        write_scores();
        double centre[MAX_DIM];
        take_center(choose(), centre);
        distances_to(ws.set, ws.dim, centre, centre_dist.data());
        removal_list(centre_dist.data(), h, k, order);
        write_survivors(k);
        input = input == stage_input::set_1 ? stage_input::set_2 : stage_input::set_1;
    }

    // Two equal centres of one count stay equal in every pass, so the
    // count gives fewer clusters than it names: said once per count.
    void warn_equal_centres(int c) const
    {
        const double* first = found.rows.data() + found.rows.size() -
                              static_cast<std::size_t>(c) * static_cast<std::size_t>(dim);
        for (int a = 0; a < c; ++a)
            for (int b = a + 1; b < c; ++b) {
                const double* ra = first + static_cast<std::size_t>(a) * static_cast<std::size_t>(dim);
                const double* rb = first + static_cast<std::size_t>(b) * static_cast<std::size_t>(dim);
                int d = 0;
                while (d < dim && ra[d] == rb[d])
                    ++d;
                if (d == dim) {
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
        if (input == stage_input::run_first_data)
            trace_out.print("\n\nlese Messdaten um %d Cluster zu initialisieren\ntry my best...", c);
        else
            trace_out.print("\n\nlese Messdaten um %d Cluster zu initialisieren\n", c);
        const int k = neighbourhood_size(h, c, neighbour_pct);
        for (int s = 0; s < c; ++s) {
            if (s == 0) {
                stage({first, n_data, h, dim}, k, c, true);
                first.close();
            } else {
                binary_file src(source_name(input), "rb");
                stage({src, h, h, dim}, k, c, false);
                src.close();
            }
            h -= k;
        }
        input = stage_input::data;
        warn_equal_centres(c);
    }
};

void check_limits(const search_request& r)
{
    const int n_data = r.n_data, c_min = r.c_first, c_max = r.c_to;
    const int neighbour_pct = r.neighbour_pct, set_limit = r.set_limit;
    if (set_limit < 1 || set_limit > MAX_SEARCH)
        fail("Zentrensuche: Stichprobe von %d Datensaetzen, erlaubt sind 1 bis %d", set_limit,
             MAX_SEARCH);
    if (n_data < 1)
        fail("Zentrensuche: Anzahl der Daten %d, mindestens 1 erforderlich", n_data);
    if (r.dim < 1 || r.dim > MAX_DIM)
        fail("Zentrensuche: Dimensionen %d, erlaubt sind 1 bis %d", r.dim, MAX_DIM);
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

double sq_distance(int dim, const double* a, const double* b)
{
    double s = 0.0;
    for (int d = 0; d < dim; ++d) {
        const double t = a[d] - b[d];
        s = s + t * t;
    }
    return s;
}

int neighbourhood_size(int h, int c, int neighbour_pct)
{
    return ((h / c) * neighbour_pct) / 100;
}

search_request whole_search(const run_state& rs)
{
    search_request r;
    r.n_data = rs.n_data;
    r.dim = rs.dim;
    r.c_first = rs.c_min;
    r.c_from = rs.c_min;
    r.c_to = rs.c_max;
    r.n_threads = rs.n_threads;
    return r;
}

search_request count_search(const run_state& rs, int c)
{
    search_request r = whole_search(rs);
    r.c_from = c;
    r.c_to = c;
    return r;
}

void found_models::copy_into(run_state& rs) const
{
    for (int r = 0; r < count(); ++r)
        for (int d = 0; d < dim; ++d)
            rs.models[d][first + r] =
                rows[static_cast<std::size_t>(r) * static_cast<std::size_t>(dim) +
                     static_cast<std::size_t>(d)];
}

found_models search_centres(const search_request& r, const trace& out)
{
    check_limits(r);
    const int set_size = std::min(r.n_data, r.set_limit);
    // Workers beyond one per claim of candidates would only hold memory.
    const int claims = (set_size + SCORE_CHUNK - 1) / SCORE_CHUNK;
    const int threads = std::clamp(r.n_threads, 1, claims);
    if (r.c_from == r.c_first && r.c_from <= r.c_to && r.n_data > set_size)
        out.print("\nZentrensuche mit %d von %d Datensaetzen (gleichmaessig verteilt)\n", set_size,
                  r.n_data);
    return density_search(r, threads, out).run();
}

