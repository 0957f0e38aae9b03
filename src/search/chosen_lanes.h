// Storing the chosen lanes of a 256-bit vector of doubles side by side,
// for the passes that keep the values at most a cut in their order.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace chosen_lanes {

#define AVX2_PASS __attribute__((target("avx2,popcnt")))

// For each mask of four lanes, the 32-bit lanes that move the chosen
// doubles, in order, to the front.
struct compress_table {
    alignas(32) std::int32_t lanes[16][8];
};

constexpr compress_table make_compress_table()
{
    compress_table t{};
    for (int mask = 0; mask < 16; ++mask) {
        int to = 0;
        for (int from = 0; from < 4; ++from)
            if (mask & (1 << from)) {
                t.lanes[mask][2 * to] = 2 * from;
                t.lanes[mask][2 * to + 1] = 2 * from + 1;
                ++to;
            }
        for (; to < 4; ++to) {
            t.lanes[mask][2 * to] = 0;
            t.lanes[mask][2 * to + 1] = 1;
        }
    }
    return t;
}

inline constexpr compress_table COMPRESS = make_compress_table();

// Stores the lanes of v chosen by mask to p[0 ..], in order; returns how
// many. All four slots may be written.
AVX2_PASS inline int store_chosen(double* p, __m256d v, int mask)
{
    const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(COMPRESS.lanes[mask]));
    _mm256_storeu_pd(p, _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(v), order)));
    return _mm_popcnt_u32(static_cast<unsigned>(mask));
}

}  // namespace chosen_lanes
