// What a stage of the density search reads: its source file row by row,
// or the evenly spread sample of "data.zx", into a working set; and the
// names of the working-set files the stages pass on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "files/scratch_io.h"
#include "search/search_kernels.h"

namespace density {

constexpr int COPY_BLOCK_ROWS = 4096;  // rows per block read or write of a working set

// What a stage reads: "data.zx" for the first stage of a cluster count (the
// run's very first stage also traces "try my best..."), else the
// working-set file the stage before wrote; it writes the other one.
enum class stage_input { run_first_data, data, set_1, set_2 };

// The file a stage reads, and the one it writes.
const char* source_name(stage_input in);
const char* output_name(stage_input in);

// The rows a stage reads: its source file row by row, or, in the first
// stage of a data set larger than the search holds, the evenly spread
// sample of "data.zx" at rows floor(f * n_rows / h), as if the file held
// only those. Rows are read at their positions, so no seek is needed.
// Sample rows a few rows apart are taken from reads of the rows they span,
// up to SPAN_VALUES at a time: one read of a row each would cost more than
// the rows between them.
constexpr std::size_t SPAN_VALUES = 131072;
constexpr std::int64_t SPAN_GAP = 64;  // rows between sample rows up to which spans are read

struct stage_source {
    binary_file& file;
    std::int64_t n_rows;  // rows in the file
    int h;                // rows of the working set
    int dim;
    mutable std::vector<double> span{};

    std::int64_t file_row(int f) const
    {
        return h < n_rows ? static_cast<std::int64_t>(f) * n_rows / h : f;
    }

    // Rows f0 .. f0 + rows - 1 of the working set into buf.
    void read(double* buf, int f0, int rows) const;

private:
    void read_at(double* buf, std::int64_t first, int rows) const;
};

// Reads the h rows of the source into ws, transposed and padded, and
// takes its sample; `block` holds COPY_BLOCK_ROWS rows.
void load_working_set(const stage_source& src, std::vector<double>& block, working_set& ws);

}  // namespace density
