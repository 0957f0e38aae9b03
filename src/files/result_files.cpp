#include "files/result_files.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "files/dataset_files.h"
#include "files/paths.h"
#include "files/scratch_io.h"
#include "files/temp_files.h"
#include "base/console.h"

static constexpr int RESULT_BLOCK_ROWS = 8192;  // weight rows read per transfer
static constexpr const char* RESULT_KIND = "Ergebnisdatei";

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

std::string result_path(const run_state& rs, const char* extension)
{
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "c%d%s", rs.n_clust, extension);
    return make_path(rs.dataset, suffix);
}

}  // namespace

void write_results(run_state& rs)
{
    const int nc = rs.n_clust;
    temp_file mem(result_path(rs, ".mem"), RESULT_KIND);
    {
        binary_file zw(WEIGHT_FILE, "rb");
        std::vector<double> rows(static_cast<std::size_t>(RESULT_BLOCK_ROWS) * nc);
        std::string text;
        for (long first = 0; first < rs.n_data; first += RESULT_BLOCK_ROWS) {
            const int count =
                static_cast<int>(std::min<long>(RESULT_BLOCK_ROWS, rs.n_data - first));
            read_rows(zw.get(), WEIGHT_FILE, rows.data(), first, count, nc);
            // "%d %d\n" per record, formatted by hand: millions of lines.
            text.clear();
            auto put = [&text](int v) {
                char digits[16];
                text.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
            };
            for (int r = 0; r < count; ++r) {
                put(static_cast<int>(first + r + 1));
                text.push_back(' ');
                put(best_cluster(rows.data() + static_cast<long>(r) * nc, nc) + 1);
                text.push_back('\n');
            }
            std::fwrite(text.data(), 1, text.size(), mem.get());
        }
    }
    temp_file zen(result_path(rs, ".zen"), RESULT_KIND);
    std::fprintf(zen.get(), "%d %d %d\n", rs.n_data, nc, rs.dim);
    for (int j = 0; j < nc; ++j) {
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
