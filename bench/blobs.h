// Seeded test data for the benchmarks: Gaussian blobs written straight
// into "data.zx".
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "files/scratch_io.h"
#include "base/run_state.h"

constexpr std::uint64_t BLOB_SEED = 20261218;

// Writes "data.zx" in `dir`: n records from `c` blobs with centres uniform in
// [-10, 10] and per-dimension spreads in [0.5, 2]; each record picks a blob at
// random. Also returns the starting centres: c records picked at random.
inline void make_blobs(long n, int dim, int clust, const std::string& dir,
                       double (&start)[MAX_DIM][MAX_CLUST])
{
    std::mt19937_64 rng(BLOB_SEED + static_cast<std::uint64_t>(n) * 131 +
                        static_cast<std::uint64_t>(dim) * 17 + static_cast<std::uint64_t>(clust));
    std::uniform_real_distribution<double> where(-10.0, 10.0), spread(0.5, 2.0);
    std::vector<double> mean(static_cast<std::size_t>(clust) * dim),
        sd(static_cast<std::size_t>(clust) * dim);
    for (std::size_t k = 0; k < mean.size(); ++k) {
        mean[k] = where(rng);
        sd[k] = spread(rng);
    }
    std::vector<long> pick;
    std::uniform_int_distribution<long> any(0, n - 1);
    while (static_cast<int>(pick.size()) < clust) {
        long j = any(rng);
        if (std::find(pick.begin(), pick.end(), j) == pick.end())
            pick.push_back(j);
    }
    std::uniform_int_distribution<int> blob(0, clust - 1);
    std::normal_distribution<double> noise(0.0, 1.0);

    const std::string name = dir + "/data.zx";
    binary_file out(name.c_str(), "wb");
    constexpr int ROWS = 8192;
    std::vector<double> buf(static_cast<std::size_t>(ROWS) * dim);
    for (long j0 = 0; j0 < n; j0 += ROWS) {
        int rows = static_cast<int>(std::min<long>(ROWS, n - j0));
        for (int r = 0; r < rows; ++r) {
            int b = blob(rng);
            double* x = buf.data() + static_cast<long>(r) * dim;
            for (int d = 0; d < dim; ++d)
                x[d] = mean[static_cast<std::size_t>(b) * dim + d] +
                       sd[static_cast<std::size_t>(b) * dim + d] * noise(rng);
            for (int i = 0; i < clust; ++i)
                if (pick[static_cast<std::size_t>(i)] == j0 + r)
                    for (int d = 0; d < dim; ++d)
                        start[d][i] = x[d];
        }
        write_rows(out.get(), "data.zx", buf.data(), j0, rows, dim);
    }
    out.close();
}

