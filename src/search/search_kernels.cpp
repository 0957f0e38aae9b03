#include "search/search_kernels.h"

#include <algorithm>
#include <cmath>

#include "base/simd.h"
#include "search/chosen_lanes.h"
#include "search/smallest_sums.h"

namespace density {

namespace {

constexpr double CUT_SLACK = 3.0;  // standard deviations of the sampled share added to the cut
constexpr int CUT_BINS = 256;      // resolution of the cut between 0 and the largest sample distance

// Distances side by side in one vector, each rounded alone.
using lanes = simd::vec;
using simd::load;
using simd::store;

lanes broadcast(double x) { return simd::splat(x); }

// dist[g][f - f0] = sq_distance(row f, centre g) for the rows f0 .. f1 - 1
// of `rows` (f1 - f0 a multiple of LANES) and G centres at once, so that
// each value is loaded once for all of them.
template <int G>
[[gnu::always_inline]] inline void distances_between(const column_rows& rows, int dim, int f0,
                                                     int f1, const double* const* centre,
                                                     double* const* dist)
{
    const lanes zero = broadcast(0.0);
    // Local copies: the stores below could otherwise alias the pointers.
    double* out[G];
    lanes c[G];
    for (int g = 0; g < G; ++g)
        out[g] = dist[g] - f0;
    const double* col = rows.cols.data();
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
    for (int d = 1; d < dim; ++d) {
        col += rows.stride;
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

// distances_between for sets of few dimensions: each sum stays in a
// register over all dimensions, the centre values broadcast beforehand.
constexpr int REGISTER_DIMS = 16;

template <int G>
[[gnu::always_inline]] inline void distances_in_registers(const column_rows& rows, int dim, int f0,
                                                          int f1, const double* const* centre,
                                                          double* const* dist)
{
    lanes c[REGISTER_DIMS][G];
    for (int d = 0; d < dim; ++d)
        for (int g = 0; g < G; ++g)
            c[d][g] = broadcast(centre[g][d]);
    const lanes zero = broadcast(0.0);
    const double* col = rows.cols.data();
    const std::size_t stride = static_cast<std::size_t>(rows.stride);
    for (int f = f0; f < f1; f += LANES) {
        lanes sum[G];
        const lanes x0 = load(col + f);
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            const lanes t = x0 - c[0][g];
            sum[g] = zero + t * t;
        }
        for (int d = 1; d < dim; ++d) {
            const lanes x = load(col + static_cast<std::size_t>(d) * stride + f);
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) {
                const lanes t = x - c[d][g];
                sum[g] = sum[g] + t * t;
            }
        }
        for (int g = 0; g < G; ++g)
            store(dist[g] + (f - f0), sum[g]);
    }
}

// Whether no row of the box lo, hi lies within `cut` of the centre: the
// distance to the box's nearest point, summed as sq_distance sums, is at
// most the distance to any of its rows, since every rounding step is
// monotone (|x - c| >= |lo - c| for x >= lo > c, and so on).
bool beyond(int dim, const double* lo, const double* hi, const double* centre, double cut)
{
    double s = 0.0;
    for (int d = 0; d < dim; ++d) {
        const double c = centre[d];
        const double t = c < lo[d] ? lo[d] - c : (c > hi[d] ? c - hi[d] : 0.0);
        s = s + t * t;
    }
    return s > cut;
}

// Whether the chunk of rows from f0 lies beyond the cut of every centre of
// the group, so that no distance of it is kept (none without boxes).
template <int G>
bool chunk_beyond_all(const chunk_boxes& boxes, int f0, int dim, const double* const* centre,
                      const double* cut)
{
    if (boxes.empty())
        return false;
    const std::size_t q = static_cast<std::size_t>(f0 / FILL_CHUNK * dim);
    for (int g = 0; g < G; ++g)
        if (!beyond(dim, &boxes.lo[q], &boxes.hi[q], centre[g], cut[g]))
            return false;
    return true;
}

// kept[g][0 .. n_kept[g] - 1] = the distances from centre g to the rows of
// the set that are at most cut[g], in row order, passing over the chunks
// beyond every cut.
template <int G>
[[gnu::always_inline]] inline void keep_within(const column_rows& rows, int dim,
                                               const double* const* centre, const double* cut,
                                               double* const* kept, int* n_kept,
                                               const chunk_boxes& boxes)
{
    double buf[G][FILL_CHUNK];
    double* to[G];
    int n[G];
    for (int g = 0; g < G; ++g) {
        to[g] = buf[g];
        n[g] = 0;
    }
    for (int f0 = 0; f0 < rows.rows; f0 += FILL_CHUNK) {
        if (chunk_beyond_all<G>(boxes, f0, dim, centre, cut))
            continue;
        const int f1 = std::min(rows.stride, f0 + FILL_CHUNK);
        if (dim <= REGISTER_DIMS)
            distances_in_registers<G>(rows, dim, f0, f1, centre, to);
        else
            distances_between<G>(rows, dim, f0, f1, centre, to);
        const int real = std::min(FILL_CHUNK, rows.rows - f0);
        for (int g = 0; g < G; ++g)
            n[g] += keep_at_most(buf[g], real, cut[g], kept[g] + n[g]);
    }
    for (int g = 0; g < G; ++g)
        n_kept[g] = n[g];
}

// keep_within for sets of few dimensions with the processor's 256-bit
// instructions: each vector of distances, summed as distances_in_registers
// sums it, is compared with the cuts and its lanes at most the cut stored
// at once, instead of through a buffer that a second pass reads.
template <int G>
AVX2_PASS void keep_within_fused(const column_rows& rows, int dim, const double* const* centre,
                                 const double* cut, double* const* kept, int* n_kept,
                                 const chunk_boxes& boxes)
{
    __m256d c[REGISTER_DIMS][G];
    __m256d limit[G];
    for (int g = 0; g < G; ++g) {
        for (int d = 0; d < dim; ++d)
            c[d][g] = _mm256_set1_pd(centre[g][d]);
        limit[g] = _mm256_set1_pd(cut[g]);
    }
    const __m256d zero = _mm256_setzero_pd();
    const double* col = rows.cols.data();
    const std::size_t stride = static_cast<std::size_t>(rows.stride);
    int n[G] = {};
    for (int f0 = 0; f0 < rows.rows; f0 += FILL_CHUNK) {
        if (chunk_beyond_all<G>(boxes, f0, dim, centre, cut))
            continue;
        // The stride is a multiple of LANES: the last vector reads padding.
        const int f1 = std::min(rows.rows, f0 + FILL_CHUNK);
        for (int f = f0; f < f1; f += LANES) {
            __m256d sum[G];
            const __m256d x0 = _mm256_loadu_pd(col + f);
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) {
                const __m256d t = _mm256_sub_pd(x0, c[0][g]);
                sum[g] = _mm256_add_pd(zero, _mm256_mul_pd(t, t));
            }
            for (int d = 1; d < dim; ++d) {
                const __m256d x = _mm256_loadu_pd(col + static_cast<std::size_t>(d) * stride + f);
#pragma GCC unroll 8
                for (int g = 0; g < G; ++g) {
                    const __m256d t = _mm256_sub_pd(x, c[d][g]);
                    sum[g] = _mm256_add_pd(sum[g], _mm256_mul_pd(t, t));
                }
            }
            const int rows_here = f + LANES <= f1 ? 0xf : (1 << (f1 - f)) - 1;
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) {
                const int mask =
                    _mm256_movemask_pd(_mm256_cmp_pd(sum[g], limit[g], _CMP_LE_OQ)) & rows_here;
                n[g] += chosen_lanes::store_chosen(kept[g] + n[g], sum[g], mask);
            }
        }
    }
    for (int g = 0; g < G; ++g)
        n_kept[g] = n[g];
}

#define AVX512_PASS __attribute__((target("avx512f,popcnt")))

// keep_within_fused with 512-bit vectors: eight rows at a time, each lane
// summed as in the 256-bit pass, the lanes beyond the stride neither read
// nor kept; the kept lanes are packed in a register, then stored at once.
template <int G>
AVX512_PASS void keep_within_fused_512(const column_rows& rows, int dim,
                                       const double* const* centre, const double* cut,
                                       double* const* kept, int* n_kept, const chunk_boxes& boxes)
{
    __m512d c[REGISTER_DIMS][G];
    __m512d limit[G];
    for (int g = 0; g < G; ++g) {
        for (int d = 0; d < dim; ++d)
            c[d][g] = _mm512_set1_pd(centre[g][d]);
        limit[g] = _mm512_set1_pd(cut[g]);
    }
    const __m512d zero = _mm512_setzero_pd();
    const double* col = rows.cols.data();
    const std::size_t stride = static_cast<std::size_t>(rows.stride);
    int n[G] = {};
    for (int f0 = 0; f0 < rows.rows; f0 += FILL_CHUNK) {
        if (chunk_beyond_all<G>(boxes, f0, dim, centre, cut))
            continue;
        const int f1 = std::min(rows.rows, f0 + FILL_CHUNK);
        for (int f = f0; f < f1; f += 8) {
            // The stride is a multiple of LANES: the last vector may end beyond it.
            const __mmask8 in_stride =
                static_cast<__mmask8>(static_cast<std::size_t>(f) + 8 <= stride ? 0xffu : 0x0fu);
            __m512d sum[G];
            const __m512d x0 = _mm512_maskz_loadu_pd(in_stride, col + f);
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) {
                const __m512d t = _mm512_sub_pd(x0, c[0][g]);
                sum[g] = _mm512_add_pd(zero, _mm512_mul_pd(t, t));
            }
            for (int d = 1; d < dim; ++d) {
                const __m512d x =
                    _mm512_maskz_loadu_pd(in_stride, col + static_cast<std::size_t>(d) * stride + f);
#pragma GCC unroll 8
                for (int g = 0; g < G; ++g) {
                    const __m512d t = _mm512_sub_pd(x, c[d][g]);
                    sum[g] = _mm512_add_pd(sum[g], _mm512_mul_pd(t, t));
                }
            }
            const __mmask8 rows_here =
                static_cast<__mmask8>(f + 8 <= f1 ? 0xffu : (1u << (f1 - f)) - 1);
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) {
                const __mmask8 keep =
                    _mm512_mask_cmp_pd_mask(rows_here, sum[g], limit[g], _CMP_LE_OQ);
                _mm512_storeu_pd(kept[g] + n[g], _mm512_maskz_compress_pd(keep, sum[g]));
                n[g] += _mm_popcnt_u32(keep);
            }
        }
    }
    for (int g = 0; g < G; ++g)
        n_kept[g] = n[g];
}

enum class fused { none, vectors_256, vectors_512 };

fused fused_path(int dim, value_path path)
{
    if (path == value_path::plain || dim > REGISTER_DIMS || !simd::cpu().avx2 ||
        !simd::cpu().popcnt)
        return fused::none;
    static const bool wide = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0;
    }();
    return path == value_path::fastest && wide ? fused::vectors_512 : fused::vectors_256;
}

// The largest of v[0 .. n-1], all not negative; n a multiple of LANES.
FAST_KERNEL double largest(const double* v, int n)
{
    lanes top = broadcast(0.0);
    for (int f = 0; f < n; f += LANES) {
        const lanes x = load(v + f);
        top = x > top ? x : top;
    }
    double t = 0.0;
    for (int l = 0; l < LANES; ++l)
        t = std::max(t, top[l]);
    return t;
}

}  // namespace

// dist[f] = sq_distance(row f, centre) for every row of `rows` and its padding.
FAST_KERNEL void distances_to(const column_rows& rows, int dim, const double* centre, double* dist)
{
    const double* from[1] = {centre};
    for (int f0 = 0; f0 < rows.stride; f0 += FILL_CHUNK) {
        double* to[1] = {dist + f0};
        distances_between<1>(rows, dim, f0, std::min(rows.stride, f0 + FILL_CHUNK), from, to);
    }
}

FAST_KERNEL void keep_within_group(const column_rows& rows, int dim, const double* const* centre,
                                   const double* cut, double* const* kept, int* n_kept,
                                   const chunk_boxes& boxes, value_path path)
{
    switch (fused_path(dim, path)) {
    case fused::vectors_512:
        keep_within_fused_512<CANDIDATE_GROUP>(rows, dim, centre, cut, kept, n_kept, boxes);
        break;
    case fused::vectors_256:
        keep_within_fused<CANDIDATE_GROUP>(rows, dim, centre, cut, kept, n_kept, boxes);
        break;
    case fused::none:
        keep_within<CANDIDATE_GROUP>(rows, dim, centre, cut, kept, n_kept, boxes);
        break;
    }
}

FAST_KERNEL void keep_within_one(const column_rows& rows, int dim, const double* centre,
                                 double cut, double* kept, int* n_kept, const chunk_boxes& boxes,
                                 value_path path)
{
    const double* from[1] = {centre};
    double* to[1] = {kept};
    switch (fused_path(dim, path)) {
    case fused::vectors_512:
        keep_within_fused_512<1>(rows, dim, from, &cut, to, n_kept, boxes);
        break;
    case fused::vectors_256:
        keep_within_fused<1>(rows, dim, from, &cut, to, n_kept, boxes);
        break;
    case fused::none:
        keep_within<1>(rows, dim, from, &cut, to, n_kept, boxes);
        break;
    }
}

namespace {

// Ranges of the near order halved here before the rest is shared out.
constexpr std::size_t NEAR_RANGES = 16;

struct row_range {
    int lo, hi;
};

int chunks_of(row_range r) { return (r.hi - r.lo + FILL_CHUNK - 1) / FILL_CHUNK; }

// Halves rows position[lo .. hi) of more than one chunk at a chunk boundary
// along the dimension of the widest spread; returns the boundary.
int halve_once(const working_set& ws, std::vector<int>& position, row_range r)
{
    const int lo = r.lo, hi = r.hi;
    const column_rows& set = ws.set;
    int widest = 0;
    double spread = -1.0;
    for (int d = 0; d < ws.dim; ++d) {
        const double* col = set.cols.data() + static_cast<std::size_t>(d) * set.stride;
        double a = col[position[static_cast<std::size_t>(lo)]], b = a;
        for (int s = lo + 1; s < hi; ++s) {
            const double v = col[position[static_cast<std::size_t>(s)]];
            a = std::min(a, v);
            b = std::max(b, v);
        }
        if (b - a > spread) {
            spread = b - a;
            widest = d;
        }
    }
    const double* col = set.cols.data() + static_cast<std::size_t>(widest) * set.stride;
    const int mid = lo + chunks_of(r) / 2 * FILL_CHUNK;
    std::nth_element(position.begin() + lo, position.begin() + mid, position.begin() + hi,
                     [col](int a, int b) { return col[a] < col[b]; });
    return mid;
}

// Halves rows position[lo .. hi) down to single chunks.
void halve(const working_set& ws, std::vector<int>& position, row_range r)
{
    if (chunks_of(r) <= 1)
        return;
    const int mid = halve_once(ws, position, r);
    halve(ws, position, {r.lo, mid});
    halve(ws, position, {mid, r.hi});
}

// The rows and the box of chunk q in the near order.
void fill_chunk(const working_set& ws, near_order& out, int q, bool with_box)
{
    const int h = ws.h, dim = ws.dim;
    const int s0 = q * FILL_CHUNK, s1 = std::min(h, s0 + FILL_CHUNK);
    for (int d = 0; d < dim; ++d) {
        const double* from = ws.set.cols.data() + static_cast<std::size_t>(d) * ws.set.stride;
        for (int s = s0; s < s1; ++s)
            out.set.at(d, s) = from[out.position[static_cast<std::size_t>(s)]];
        if (!with_box)
            continue;
        double a = out.set.at(d, s0), b = a;
        for (int s = s0 + 1; s < s1; ++s) {
            a = std::min(a, out.set.at(d, s));
            b = std::max(b, out.set.at(d, s));
        }
        const std::size_t at = static_cast<std::size_t>(q) * dim + static_cast<std::size_t>(d);
        out.boxes.lo[at] = a;
        out.boxes.hi[at] = b;
    }
}

}  // namespace

void order_near(const working_set& ws, near_order& out, const each_index& each)
{
    const int h = ws.h, dim = ws.dim;
    auto run = [&each](int count, const std::function<void(int)>& body) {
        if (each)
            each(count, body);
        else
            for (int i = 0; i < count; ++i)
                body(i);
    };
    out.position.resize(static_cast<std::size_t>(h));
    for (int s = 0; s < h; ++s)
        out.position[static_cast<std::size_t>(s)] = s;
    out.boxes.lo.clear();
    out.boxes.hi.clear();
    // The halving compares values: one that is not a number would not order.
    bool finite = true;
    for (int d = 0; d < dim && finite; ++d)
        for (int f = 0; f < h && finite; ++f)
            finite = std::isfinite(ws.set.cols[static_cast<std::size_t>(d) * ws.set.stride +
                                               static_cast<std::size_t>(f)]);
    out.set.shape(h, dim);
    const int chunks = (h + FILL_CHUNK - 1) / FILL_CHUNK;
    if (finite) {
        out.boxes.lo.resize(static_cast<std::size_t>(chunks) * static_cast<std::size_t>(dim));
        out.boxes.hi.resize(out.boxes.lo.size());
    }
    // The first levels here, one range after the other, until there are
    // ranges enough to share out; each is then halved to the end and its
    // chunks filled on any thread. Ranges start at chunk boundaries.
    std::vector<row_range> work, level = {{0, h}}, next;
    if (finite) {
        while (!level.empty() && level.size() + work.size() < NEAR_RANGES) {
            next.clear();
            for (const row_range r : level) {
                if (chunks_of(r) <= 1) {
                    work.push_back(r);
                    continue;
                }
                const int mid = halve_once(ws, out.position, r);
                next.push_back({r.lo, mid});
                next.push_back({mid, r.hi});
            }
            level.swap(next);
        }
        work.insert(work.end(), level.begin(), level.end());
    } else {
        const int per = chunks / static_cast<int>(NEAR_RANGES) + 1;
        for (int q = 0; q < chunks; q += per)
            work.push_back({q * FILL_CHUNK, std::min(h, (q + per) * FILL_CHUNK)});
    }
    run(static_cast<int>(work.size()), [&](int i) {
        const row_range r = work[static_cast<std::size_t>(i)];
        if (finite)
            halve(ws, out.position, r);
        for (int q = r.lo / FILL_CHUNK; q < chunks_of({0, r.hi}); ++q)
            fill_chunk(ws, out, q, finite);
    });
    out.set.pad(dim);
}

// A cut below which the kmax nearest of the h records very likely lie:
// the distance that CUT_SLACK standard deviations more than their share of
// the sample stay within, to one of CUT_BINS even steps. Infinity keeps
// every record. Any cut gives the same scores; a low one costs a second
// sweep, a high one keeps more distances than needed.
double sample_cut(const working_set& ws, const double* centre, int kmax, double* dist)
{
    const int m = ws.sample.rows;
    if (kmax >= ws.h)
        return KEEP_ALL;
    const double share = static_cast<double>(kmax) / ws.h;
    const double want = m * share + CUT_SLACK * std::sqrt(m * share * (1.0 - share)) + 1.0;
    if (want >= m)
        return KEEP_ALL;
    const int rank = static_cast<int>(want);
    distances_to(ws.sample, ws.dim, centre, dist);
    const double top = largest(dist, ws.sample.stride);  // the padding repeats row 0
    if (!(top > 0.0) || !std::isfinite(top))
        return top;
    const double to_bin = CUT_BINS / top;
    if (!std::isfinite(to_bin))
        return top;
    int bins[CUT_BINS] = {};
    for (int f = 0; f < m; ++f)
        ++bins[static_cast<int>(std::min(dist[f] * to_bin, CUT_BINS - 1.0))];
    int below = 0;
    for (int b = 0; b < CUT_BINS - 1; ++b) {
        below += bins[b];
        if (below > rank)
            return (b + 1) / to_bin;
    }
    return top;
}

}  // namespace density
