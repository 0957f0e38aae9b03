/*
 * Composes one cluster count's result files and passes each through the same cycle: output_dir
 * creates the stream, the text is written, output_dir finishes it. The memberships go out piece by
 * piece, through a gzip_stream on top of the file when compression is on, while the model and
 * class tables are built whole in memory and written at once. model_of gathers the fitted values
 * and, if the data were rotated or scaled, adds centres and variances in the source's units;
 * write_model only turns that result into text.
 */
#include "report/count_outputs.h"

#include <cstdint>

#include "base/console.h"
#include "files/count_files.h"
#include "files/csv_text.h"
#include "files/membership_csv.h"
#include "files/model_file.h"
#include "report/output_dir.h"

// Members are initialised in the order of their declaration, so file_ holds the name before
// create() takes it. check() uses the same name later for its message.
memberships_file::memberships_file(output_dir& out, const std::string& name, int n_clust,
                                   bool labels, bool ids, bool gzip)
    : out_(out), file_(memberships_name(name, n_clust, gzip)), f_(out.create(file_))
{
    if (gzip)
        gz_ = std::make_unique<gzip_stream>(f_);
    write(membership_head(ids ? "id" : "record", n_clust, labels));
}

void memberships_file::write(const std::string& lines)
{
    if (gz_)
        gz_->write(lines);
    else
        std::fwrite(lines.data(), 1, lines.size(), f_);
}

// A stdio stream's error flag stays set once a write has failed, so one call after many writes is
// enough.
void memberships_file::check() const
{
    if (std::ferror(f_))
        fail("Ausgabedatei %s kann nicht vollstaendig geschrieben werden (Platte voll?)",
             out_.path_of(file_).c_str());
}

void memberships_file::finish()
{
    // The compressor writes into f_, so it has to end its stream before output_dir finishes that
    // file; the other way round the tail of the gzip data would have nowhere to go.
    if (gz_)
        gz_->finish();
    out_.finish(f_);
}

namespace {

// The centres and variances of a data set of principal components in the
// source's units: rotated back, then unscaled (files/model_file.h).
void rotated_back(const column_scaling& sc, const count_report& cr, fitted_model& m)
{
    const column_rotation& r = sc.rotation;
    // A cluster has k values in component space but dim values in the source's columns, so reading
    // steps by k while writing appends dim values per cluster.
    const std::size_t k = r.count(), dim = r.dim;
    m.source_columns = sc.sources;
    std::vector<double> scaled(dim);
    for (int i = 0; i < cr.n_clust; ++i) {
        const auto at = static_cast<std::size_t>(i);
        unproject(r, cr.centers.data() + at * k, scaled.data());
        for (std::size_t d = 0; d < dim; ++d)
            m.original_centers.push_back(scaled[d] * sc.scale[d] + sc.center[d]);
        // An empty cr.var leaves original_var empty too. The scale enters squared because a
        // variance carries the square of the column's unit.
        for (std::size_t d = 0; d < dim && !cr.var.empty(); ++d)
            m.original_var.push_back(unprojected_variance(r, cr.var.data() + at * k, d) *
                                     (sc.scale[d] * sc.scale[d]));
    }
}

}  // namespace

fitted_model model_of(const report_data& rd, const count_report& cr)
{
    fitted_model m;
    m.method = rd.method;
    m.n_clust = cr.n_clust;
    m.dim = rd.dim;
    m.columns = rd.columns;
    m.centers = cr.centers;
    m.var = cr.var;
    m.pass_centers = cr.pass_centers;
    m.log_det = cr.log_det;
    m.prior = cr.prior;
    m.records = rd.n_data;
    m.digest = rd.digest;
    // The rotation is tested first because the element by element unscaling below needs one scale
    // per fitted column, which does not hold for components.
    if (rd.scaling.rotation.present()) {
        rotated_back(rd.scaling, cr, m);
    } else if (rd.scaling.present()) {
        const auto& sc = rd.scaling;
        const auto dim = static_cast<std::size_t>(rd.dim);
        m.original_centers.resize(cr.centers.size());
        m.original_var.resize(cr.var.size());
        // k % dim recovers the column from the flat index: with dim = 3, k = 7 is column 1 of the
        // third cluster. A centre of 1.5 with scale 2 and center 10 becomes 13.
        for (std::size_t k = 0; k < cr.centers.size(); ++k)
            m.original_centers[k] = cr.centers[k] * sc.scale[k % dim] + sc.center[k % dim];
        for (std::size_t k = 0; k < cr.var.size(); ++k)
            m.original_var[k] = cr.var[k] * (sc.scale[k % dim] * sc.scale[k % dim]);
    }
    return m;
}

void write_model(const report_data& rd, const count_report& cr, output_dir& out)
{
    const fitted_model m = model_of(rd, cr);
    std::FILE* f = out.create(model_file_name(rd.name, cr.n_clust));
    const std::string text = model_file_text(m);
    std::fwrite(text.data(), 1, text.size(), f);
    out.finish(f);
}

void write_classes(const report_data& rd, const count_report& cr, output_dir& out)
{
    const int nc = cr.n_clust;
    const auto classes = rd.classes.size();
    std::string text = "class";
    for (int i = 0; i < nc; ++i)
        text += ",cluster_" + std::to_string(i + 1);
    text += ",total\n";
    for (std::size_t k = 0; k < classes; ++k) {
        put_csv_field(text, rd.classes[k]);
        std::int64_t total = 0;
        for (int i = 0; i < nc; ++i) {
            // The counts lie cluster by cluster: with 3 classes, class 2 of cluster 1 (both from
            // zero) is entry 1 * 3 + 2 = 5.
            const std::int64_t v = cr.classes[static_cast<std::size_t>(i) * classes + k];
            text.push_back(',');
            put_int(text, v);
            total += v;
        }
        text.push_back(',');
        put_int(text, total);
        text.push_back('\n');
    }
    std::FILE* f = out.create(classes_name(rd.name, nc));
    std::fwrite(text.data(), 1, text.size(), f);
    out.finish(f);
}
