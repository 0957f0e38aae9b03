#include "files/model_file.h"

#include <zlib.h>

#include <cstdio>
#include <memory>

#include "base/console.h"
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

// The CRC-32 of the file at `path`; 0 (that of no bytes) when it is absent.
uLong file_crc(const std::string& path)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"),
                                                            std::fclose);
    if (!f)
        return crc;
    unsigned char buf[1 << 16];
    std::size_t got = 0;
    while ((got = std::fread(buf, 1, sizeof buf, f.get())) > 0)
        crc = crc32(crc, buf, static_cast<uInt>(got));
    if (std::ferror(f.get()))
        fail("%s kann nicht gelesen werden", path.c_str());
    return crc;
}

}  // namespace

std::string dataset_digest(const std::string& base)
{
    char text[32];
    std::snprintf(text, sizeof text, "crc32:%08lx:%08lx", file_crc(base + ".columns"),
                  file_crc(base + ".ind"));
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
