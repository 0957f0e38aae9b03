/*
 * Picks each record's cluster of largest weight and writes the assignments and the final centres
 * as text. write_results hands a weight_assignment to write_results_from, which pulls blocks of
 * zero-based indices from the source until rs.n_data records are covered, then prints the centres
 * from rs. A source serves one pass only, since its position just moves forward. Both outputs are
 * built in temp_file objects and committed together at the end.
 */
#include "files/result_files.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "files/count_files.h"
#include "files/dataset_files.h"
#include "files/paths.h"
#include "files/scratch_io.h"
#include "files/temp_files.h"
#include "base/console.h"

static constexpr int RESULT_BLOCK_ROWS = 8192;  // weight rows read per transfer
static constexpr const char* RESULT_KIND = "Ergebnisdatei";

// A NaN weight fails the comparison and is passed over. For {0.2, 0.5, 0.5} the result is 1, as
// the second 0.5 is not greater.
int best_cluster(const double* w, int n_clust)
{
    double best = 0.0;
    int index = 0;
    for (int l = 0; l < n_clust; ++l) {
        if (w[l] > best) {
            best = w[l];
            index = l;
        }
    }
    return index;
}

namespace {

std::string result_path(const run_state& rs, std::string_view ending)
{
    return make_path(rs.dataset, count_suffix(rs.n_clust, ending).c_str());
}

}  // namespace

// Holds a reference to rs, which must outlive this object. The buffer takes one full block: 10
// clusters need 81920 doubles.
weight_assignment::weight_assignment(const run_state& rs)
    : rs_(rs),
      rows_(static_cast<std::size_t>(RESULT_BLOCK_ROWS) * static_cast<std::size_t>(rs.n_clust))
{
}

int weight_assignment::next(unsigned char* clusters, int cap)
{
    const int nc = rs_.n_clust;
    // With 20000 records and a large cap the blocks are 8192, 8192 and 3616 rows, then 0.
    const int count = static_cast<int>(
        std::min<std::int64_t>(std::min(cap, RESULT_BLOCK_ROWS), rs_.n_data - done_));
    if (count <= 0)
        return 0;
    // Opened at the first block, so the result file is made before it.
    if (zw_.get() == nullptr)
        zw_ = binary_file(WEIGHT_FILE, "rb");
    // Reads from the stream's current position; done_ only tells an error message which record
    // failed. Blocks must therefore be read in sequence, with no seek between them.
    read_rows(zw_.get(), WEIGHT_FILE, rows_.data(), done_, count, nc);
    for (int r = 0; r < count; ++r)
        clusters[r] = static_cast<unsigned char>(
            best_cluster(rows_.data() + static_cast<std::ptrdiff_t>(r) * nc, nc));
    done_ += count;
    return count;
}

void write_results(run_state& rs)
{
    weight_assignment from_weights(rs);
    write_results_from(rs, from_weights);
}

void write_results_from(run_state& rs, assignment_source& source)
{
    const int nc = rs.n_clust;
    temp_file mem(result_path(rs, count_ending::MEM), RESULT_KIND);
    {
        std::vector<unsigned char> clusters(RESULT_BLOCK_ROWS);
        std::string text;
        long first = 0;
        while (first < rs.n_data) {
            const int count = source.next(clusters.data(), RESULT_BLOCK_ROWS);
            // Stopping here, before any commit, keeps a source that ends early or delivers too
            // many records from producing a result file.
            if (count <= 0 || count > rs.n_data - first)
                fail("Ergebnisdatei %s: Zuordnung endet bei Datensatz %ld von %d",
                     result_path(rs, count_ending::MEM).c_str(), first + 1, rs.n_data);
            // "%d %d\n" per record, formatted by hand: millions of lines.
            text.clear();
            auto put = [&text](int v) {
                char digits[16];
                // to_chars writes no terminator, so the end pointer it returns marks the length.
                text.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
            };
            for (int r = 0; r < count; ++r) {
                put(static_cast<int>(first + r + 1));
                text.push_back(' ');
                // The byte is widened to int before the 1 is added, so index 255 prints as 256.
                put(clusters[static_cast<std::size_t>(r)] + 1);
                text.push_back('\n');
            }
            std::fwrite(text.data(), 1, text.size(), mem.get());
            first += count;
        }
    }
    temp_file zen(result_path(rs, count_ending::ZEN), RESULT_KIND);
    std::fprintf(zen.get(), "%d %d %d\n", rs.n_data, nc, rs.dim);
    for (int j = 0; j < nc; ++j) {
        // centers is indexed by dimension first, so each line gathers one cluster across the
        // dimensions.
        for (int d = 0; d < rs.dim; ++d)
            std::fprintf(zen.get(), "%10.3e ", rs.centers[d][j]);
        std::fprintf(zen.get(), "\n");
    }
    // Both complete before either replaces an older pair.
    mem.flush();
    zen.flush();
    mem.commit();
    zen.commit();
}

void check_results_writable(const char* dir)
{
    // Creating a file takes write and search permission on the directory
    // (and a file system mounted for writing).
    if (::access(dir, W_OK | X_OK) != 0)
        fail("Datenverzeichnis %s ist nicht beschreibbar; die Ergebnisdateien koennen dort nicht "
             "angelegt werden",
             dir);
}
