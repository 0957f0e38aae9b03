#include "files/result_files.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "files/dataset_files.h"
#include "files/paths.h"
#include "files/scratch_io.h"
#include "run/console.h"

static constexpr int RESULT_BLOCK_ROWS = 8192;  // weight rows read per transfer
static constexpr const char* TEMP_SUFFIX = ".tmp";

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

// A text file written under a temporary name and renamed into place when
// complete; destroyed before that, it removes the temporary file.
class result_file {
public:
    explicit result_file(const char* final_path)
        : final_(final_path), temp_(std::string(final_path) + TEMP_SUFFIX)
    {
        file_ = std::fopen(temp_.c_str(), "w");
        if (file_ == nullptr)
            fail("Ergebnisdatei %s kann nicht angelegt werden", final_.c_str());
    }
    result_file(const result_file&) = delete;
    result_file& operator=(const result_file&) = delete;
    ~result_file()
    {
        if (file_ != nullptr) {
            std::fclose(file_);
            std::remove(temp_.c_str());
        }
    }

    std::FILE* get() const { return file_; }

    // Pushes the buffered text to the file; a failure stops the run, and
    // the destructor then removes the temporary file.
    void flush()
    {
        if (std::fflush(file_) != 0 || std::ferror(file_))
            fail("Ergebnisdatei %s kann nicht vollstaendig geschrieben werden", final_.c_str());
    }

    void commit()
    {
        bool ok = !std::ferror(file_);
        ok = std::fclose(file_) == 0 && ok;
        file_ = nullptr;
        if (!ok) {
            std::remove(temp_.c_str());
            fail("Ergebnisdatei %s kann nicht vollstaendig geschrieben werden", final_.c_str());
        }
        if (std::rename(temp_.c_str(), final_.c_str()) != 0) {
            std::remove(temp_.c_str());
            fail("Ergebnisdatei %s kann nicht angelegt werden", final_.c_str());
        }
    }

private:
    std::string final_;
    std::string temp_;
    std::FILE* file_ = nullptr;
};

void result_path(run_state& rs, const char* extension)
{
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "c%d%s", rs.n_clust, extension);
    make_path(rs, suffix);
}

}  // namespace

void write_results(run_state& rs)
{
    const int nc = rs.n_clust;
    result_path(rs, ".mem");
    result_file mem(rs.path);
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
    result_path(rs, ".zen");
    result_file zen(rs.path);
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
