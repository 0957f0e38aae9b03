#include "files/model_file.h"

#include <zlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/console.h"
#include "base/workers.h"
#include "files/csv_text.h"

std::string default_report_dir(const std::string& dats, const std::string& name)
{
    return dats + "/" + name + "-report";
}

namespace {

// The cluster, the kind, `count` values from field `from` on and empty
// fields elsewhere up to dim.
void put_row(std::string& text, int cluster, const char* kind, const double* values, int count,
             int dim, int from = 0)
{
    put_int(text, cluster);
    text.push_back(',');
    text += kind;
    for (int d = 0; d < dim; ++d) {
        text.push_back(',');
        if (d >= from && d < from + count)
            put_real(text, values[d - from]);
    }
    text.push_back('\n');
}

// A row of one text value in the first value column.
void put_text_row(std::string& text, const char* kind, const std::string& value, int dim)
{
    text.push_back(',');
    text += kind;
    text.push_back(',');
    text += value;
    text.append(static_cast<std::size_t>(dim - 1), ',');
    text.push_back('\n');
}

// The CRC-32 of `bytes` bytes of f from byte `at` on; false when the file
// gives fewer (it changed while read).
bool part_crc(std::FILE* f, std::int64_t at, std::int64_t bytes, uLong& crc, bool& failed)
{
    crc = crc32(0L, Z_NULL, 0);
    unsigned char buf[1 << 16];
    while (bytes > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(bytes, sizeof buf));
        const ssize_t got = ::pread(::fileno(f), buf, want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            failed = got < 0;
            return false;
        }
        crc = crc32(crc, buf, static_cast<uInt>(got));
        at += got;
        bytes -= got;
    }
    return true;
}

// The CRC-32 of the file at `path`; 0 (that of no bytes) when it is absent.
// A large file is read in as many parts as there are workers, and the parts'
// CRCs combined in order: the same value as one read from start to end.
uLong file_crc(const std::string& path, int workers)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"),
                                                            std::fclose);
    if (!f)
        return crc;
    struct stat st {};
    constexpr std::int64_t PART_BYTES = 4 << 20;  // below this a thread costs more than it gains
    if (workers > 1 && ::fstat(::fileno(f.get()), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size >= 2 * PART_BYTES) {
        const std::int64_t size = st.st_size;
        const int parts = static_cast<int>(std::min<std::int64_t>(workers, size / PART_BYTES));
        std::vector<uLong> crcs(static_cast<std::size_t>(parts));
        std::vector<char> whole(static_cast<std::size_t>(parts), 0), failed(static_cast<std::size_t>(parts), 0);
        const auto first = [&](int k) { return size / parts * k; };
        worker_team team(parts);
        team.run([&](int k) {
            bool bad = false;
            whole[static_cast<std::size_t>(k)] =
                part_crc(f.get(), first(k), (k + 1 == parts ? size : first(k + 1)) - first(k),
                         crcs[static_cast<std::size_t>(k)], bad);
            failed[static_cast<std::size_t>(k)] = bad;
        });
        if (std::find(failed.begin(), failed.end(), 1) != failed.end())
            fail("%s kann nicht gelesen werden", path.c_str());
        // A file that changed while read is read once more from its start.
        if (std::find(whole.begin(), whole.end(), 0) == whole.end() &&
            ::fstat(::fileno(f.get()), &st) == 0 && st.st_size == size) {
            for (int k = 0; k < parts; ++k)
                crc = crc32_combine(crc, crcs[static_cast<std::size_t>(k)],
                                    static_cast<z_off_t>((k + 1 == parts ? size : first(k + 1)) - first(k)));
            return crc;
        }
    }
    unsigned char buf[1 << 16];
    std::size_t got = 0;
    while ((got = std::fread(buf, 1, sizeof buf, f.get())) > 0)
        crc = crc32(crc, buf, static_cast<uInt>(got));
    if (std::ferror(f.get()))
        fail("%s kann nicht gelesen werden", path.c_str());
    return crc;
}

}  // namespace

std::string dataset_digest(const std::string& base, int workers)
{
    char text[32];
    std::snprintf(text, sizeof text, "crc32:%08lx:%08lx", file_crc(base + ".columns", 1),
                  file_crc(base + ".ind", workers));
    return text;
}

std::string model_file_text(const fitted_model& m)
{
    std::string text = "cluster,kind";
    for (const auto* names : {&m.columns, &m.source_columns})
        for (const auto& c : *names) {
            text.push_back(',');
            put_csv_field(text, c);
        }
    text.push_back('\n');
    const int sources = static_cast<int>(m.source_columns.size());
    const int width = m.dim + sources;
    const auto row = [&](const std::vector<double>& v, int i) {
        return v.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(m.dim);
    };
    for (int i = 0; i < m.n_clust; ++i) {
        put_row(text, i + 1, model_kind::CENTRE, row(m.centers, i), m.dim, width);
        if (!m.var.empty())
            put_row(text, i + 1, model_kind::VARIANCE, row(m.var, i), m.dim, width);
    }
    // Over the source's columns when there are any, else over NAME.ind's.
    const int original = sources > 0 ? sources : m.dim;
    const auto original_row = [&](const std::vector<double>& v, int i) {
        return v.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(original);
    };
    for (int i = 0; i < m.n_clust && !m.original_centers.empty(); ++i) {
        put_row(text, i + 1, model_kind::CENTRE_ORIGINAL, original_row(m.original_centers, i),
                original, width, width - original);
        if (!m.original_var.empty())
            put_row(text, i + 1, model_kind::VARIANCE_ORIGINAL, original_row(m.original_var, i),
                    original, width, width - original);
    }
    // The method is a whole number, written as one.
    text.push_back(',');
    text += model_kind::METHOD;
    text.push_back(',');
    put_int(text, m.method);
    text.append(static_cast<std::size_t>(width - 1), ',');
    text.push_back('\n');
    put_text_row(text, model_kind::RECORDS, std::to_string(m.records), width);
    put_text_row(text, model_kind::DIGEST, m.digest, width);
    for (int i = 0; i < m.n_clust; ++i) {
        put_row(text, i + 1, model_kind::PASS_CENTRE, row(m.pass_centers, i), m.dim, width);
        if (m.log_det.empty())
            continue;
        put_row(text, i + 1, model_kind::LOG_DET, &m.log_det[static_cast<std::size_t>(i)], 1,
                width);
        put_row(text, i + 1, model_kind::PRIOR, &m.prior[static_cast<std::size_t>(i)], 1, width);
    }
    return text;
}
