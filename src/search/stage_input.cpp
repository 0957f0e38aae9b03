/*
 * Fills a stage's working set from its source file and names the file a stage reads and the one it
 * writes. load_working_set fetches rows in blocks through stage_source::read, checks and
 * transposes them, then takes the sample and the bound on distances from the finished set. read
 * chooses between whole blocks, single rows and spans of neighbouring rows, and the buffer comes
 * out the same.
 */
#include "search/stage_input.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/console.h"
#include "files/dataset_files.h"

namespace density {

namespace {

constexpr const char* SET_FILES[2] = {"out1.zx", "out2.zx"};

}  // namespace

const char* source_name(stage_input in)
{
    if (in == stage_input::set_1)
        return SET_FILES[0];
    return in == stage_input::set_2 ? SET_FILES[1] : DATA_FILE;
}

const char* output_name(stage_input in)
{
    // The two set files alternate: a stage that reads one writes the other, so it does not
    // overwrite its own source.
    return in == stage_input::set_1 ? SET_FILES[1] : SET_FILES[0];
}

void load_working_set(const stage_source& src, std::vector<double>& block, working_set& ws)
{
    const int h = src.h;
    const int dim = src.dim;
    ws.h = h;
    ws.dim = dim;
    ws.set.shape(h, dim);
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
                ws.set.at(d, f0 + r) = v;
            }
        }
    }
    ws.set.pad(dim);
    // The outer min matters for small sets, where clamp raises the size to MIN_SAMPLE_ROWS and
    // that may exceed h.
    const int m = std::min(h, std::clamp(h / SAMPLE_SHARE, MIN_SAMPLE_ROWS, SAMPLE_ROWS));
    ws.sample.shape(m, dim);
    for (int j = 0; j < m; ++j) {
        // As m is at most h, the rows are distinct: h = 10 and m = 4 give rows 0, 2, 5 and 7. The
        // product is formed in 64 bits because j * h can exceed an int.
        const int f = static_cast<int>(static_cast<std::int64_t>(j) * h / m);
        for (int d = 0; d < dim; ++d)
            ws.sample.at(d, j) = ws.set.at(d, f);
    }
    ws.sample.pad(dim);
    // Rounding is monotonic, so no computed distance exceeds this one.
    ws.reach = 0.0;
    for (int d = 0; d < dim; ++d) {
        const double* col = &ws.set.at(d, 0);
        const auto [lo, hi] = std::minmax_element(col, col + h);
        const double t = *hi - *lo;
        ws.reach = ws.reach + t * t;
    }
}

void stage_source::read(double* buf, int f0, int rows) const
{
    if (h == n_rows) {
        read_at(buf, f0, rows);
        return;
    }
    // The quotient is rounded down, so 6499 rows with h = 100 give 64 and are still read in spans.
    if (rows == 1 || n_rows / h > SPAN_GAP) {
        for (int r = 0; r < rows; ++r)
            read_at(buf + static_cast<std::size_t>(r) * static_cast<std::size_t>(dim),
                    file_row(f0 + r), 1);
        return;
    }
    const std::size_t width = static_cast<std::size_t>(dim);
    const std::int64_t span_rows =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(SPAN_VALUES) / dim);
    // The buffer is kept between calls, so one stage_source must not be read by two threads at
    // once.
    span.resize(static_cast<std::size_t>(span_rows) * width);
    for (int r = 0; r < rows;) {
        const std::int64_t first = file_row(f0 + r);
        int end = r + 1;
        // Takes in the rows that still fit the buffer. With n_rows = 25, h = 10 and span_rows = 6,
        // rows 0, 2 and 5 share a read and row 7 starts the next.
        while (end < rows && file_row(f0 + end) < first + span_rows)
            ++end;
        const std::int64_t spanned = file_row(f0 + end - 1) - first + 1;
        const std::size_t got = read_values_at(file.get(), span.data(), first * dim,
                                               static_cast<std::size_t>(spanned) * width);
        for (; r < end; ++r) {
            const std::int64_t row = file_row(f0 + r);
            const std::size_t at = static_cast<std::size_t>(row - first) * width;
            // A row cut short is reported as its own read would be.
            if (got < at + width)
                short_transfer(file.name(), got > at ? got - at : 0, row, dim, {}, true);
            std::memcpy(buf + static_cast<std::size_t>(r) * width, span.data() + at,
                        sizeof(double) * width);
        }
    }
}

void stage_source::read_at(double* buf, std::int64_t first, int rows) const
{
    const std::size_t want = static_cast<std::size_t>(rows) * static_cast<std::size_t>(dim);
    const std::size_t got = read_values_at(file.get(), buf, first * dim, want);
    if (got != want)
        short_transfer(file.name(), got, first, dim, {}, true);
}

}  // namespace density
