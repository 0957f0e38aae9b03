#include "assign/assigner.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "assign/assign_options.h"
#include "assign/dataset_shape.h"
#include "assign/model_reader.h"
#include "base/console.h"
#include "base/run_state.h"
#include "base/tokens.h"
#include "cluster/block_kernels.h"
#include "cluster/count.h"
#include "cluster/exact_math.h"
#include "cluster/method.h"
#include "files/count_files.h"
#include "files/dataset_lock.h"
#include "files/membership_csv.h"
#include "files/model_file.h"
#include "files/output_target.h"
#include "files/paths.h"
#include "files/result_files.h"
#include "files/temp_files.h"
#include "import/csv_input.h"
#include "import/csv_values.h"
#include "import/import_plan.h"
#include "import/import_summary.h"

namespace {

constexpr int BLOCK_ROWS = 1024;  // records computed and written at once

// A record's id in the output, as the importer gives it in NAME.ids: R's row
// names when the file has them, else the line of the CSV file the record
// starts on.
std::string output_id(const csv_record& r, int row_names)
{
    if (row_names >= 0 && static_cast<std::size_t>(row_names) < r.fields.size())
        return std::string(r.fields[static_cast<std::size_t>(row_names)]);
    return std::to_string(r.line);
}

// The records far from every centre: their count and the first ids, for
// the warning.
struct far_records {
    static constexpr std::size_t SHOWN = 5;
    long long count = 0;
    std::vector<std::string> first;

    void add(const std::string& id)
    {
        if (first.size() < SHOWN)
            first.push_back(id);
        ++count;
    }
};

// The kernel of the last pass, held as a pass of the engine holds it.
class membership_kernel {
public:
    explicit membership_kernel(const fitted_model& m)
        : n_clust_(m.n_clust), params_(std::make_unique<pass_params>())
    {
        auto rs = std::make_unique<run_state>();
        rs->n_clust = m.n_clust;
        rs->dim = m.dim;
        rs->m = FUZZIFIER;
        rs->exp_factor = EXP_FACTOR;
        const bool agg = runs_agg(m.method);
        for (int i = 0; i < m.n_clust; ++i) {
            for (int d = 0; d < m.dim; ++d) {
                const auto k = static_cast<std::size_t>(i * m.dim + d);
                rs->centers[d][i] = m.pass_centers[k];
                if (agg)
                    rs->var[d][i] = m.var[k];
            }
            if (agg) {
                rs->log_det[i] = m.log_det[static_cast<std::size_t>(i)];
                rs->prior[i] = m.prior[static_cast<std::size_t>(i)];
            }
        }
        if (agg)
            load_agg_params(*rs, rs->dim, *params_);
        else
            load_fcm_params(*rs, rs->dim, *params_);
    }

    // Appends one line per record: its id, its cluster, its memberships,
    // whether it is far from every centre.
    void append_lines(const double* xs, const std::vector<std::string>& ids, int rows,
                      std::string& text)
    {
        const int nc = n_clust_;
        const auto stride = static_cast<std::size_t>(padded_width(nc));
        kernel_.resize(static_cast<std::size_t>(rows) * stride);
        kernel_values(*params_, xs, rows, kernel_.data());
        for (int r = 0; r < rows; ++r) {
            double u[MAX_CLUST], w[MAX_CLUST];
            std::copy_n(kernel_.data() + static_cast<std::size_t>(r) * stride, nc, u);
            const bool far = far_from_every_center(u, nc);
            if (far)
                far_.add(ids[static_cast<std::size_t>(r)]);
            normalize_shares(u, nc);
            // The cluster of the largest weight, as the .mem files and the
            // report take it.
            std::copy_n(u, nc, w);
            pow15_in_place(w, nc);
            put_membership_row(text, ids[static_cast<std::size_t>(r)], best_cluster(w, nc) + 1, u,
                               nc, far);
        }
    }

    const far_records& far() const { return far_; }

private:
    int n_clust_;
    far_records far_;
    std::unique_ptr<pass_params> params_;
    std::vector<double> kernel_;
};

// The columns of NAME.ind, as the model names them.
std::vector<std::string> column_names(const dataset_shape& s)
{
    if (s.rotation.present())
        return s.rotation.names;
    std::vector<std::string> names;
    for (const auto& c : s.columns)
        names.push_back(c.name);
    return names;
}

// The source's columns of a rotated data set, after the components in the
// model's header; none otherwise.
std::vector<std::string> source_names(const dataset_shape& s)
{
    std::vector<std::string> names;
    for (std::size_t d = 0; s.rotation.present() && d < s.columns.size(); ++d)
        names.push_back(s.columns[d].name);
    return names;
}

// The field of the CSV file that holds each of the data set's columns: by
// name when the data set has names from a header line, else by the place
// the column had in the data set's own CSV file, else in order.
std::vector<int> find_columns(const plan& p, const dataset_shape& s, const std::string& name)
{
    const std::string& file = p.options.file;
    std::vector<int> fields;
    if (s.described && s.header) {
        if (!p.header)
            fail("%s hat keine Kopfzeile; die Spalten des Datensatzes %s werden nach ihren "
                 "Namen gesucht (--header, wenn die erste Zeile sie nennt)",
                 file.c_str(), name.c_str());
        for (const auto& c : s.columns) {
            int found = -1, matches = 0;
            for (std::size_t j = 0; j < p.fields; ++j)
                if (p.cols[j].name == c.name) {
                    found = static_cast<int>(j);
                    ++matches;
                }
            if (matches == 0)
                fail("%s: die Spalte '%s' des Datensatzes %s fehlt", file.c_str(),
                     printable(c.name).c_str(), name.c_str());
            if (matches > 1)
                fail("%s: %d Spalten heissen '%s'", file.c_str(), matches,
                     printable(c.name).c_str());
            fields.push_back(found);
        }
        return fields;
    }
    if (s.described) {
        if (p.fields != s.source_fields)
            fail("%s hat %zu Spalten, die CSV-Datei des Datensatzes %s hatte %zu (ohne "
                 "Kopfzeile zaehlt die Stelle der Spalte)",
                 file.c_str(), p.fields, name.c_str(), s.source_fields);
        for (const auto& c : s.columns) {
            if (static_cast<std::size_t>(c.number) > p.fields)
                fail("%s nennt Spalte %d, die CSV-Datei des Datensatzes %s hatte %zu",
                     s.columns_path.c_str(), c.number, name.c_str(), s.source_fields);
            fields.push_back(c.number - 1);
        }
        return fields;
    }
    if (p.fields != static_cast<std::size_t>(s.dim))
        fail("%s hat %zu Spalten, der Datensatz %s hat %d Dimensionen (ohne %s werden die "
             "Spalten der Reihe nach genommen)",
             file.c_str(), p.fields, name.c_str(), s.dim, s.columns_path.c_str());
    for (int d = 0; d < s.dim; ++d)
        fields.push_back(d);
    return fields;
}

// Per column of the data set, the kept records whose source value lies
// beyond the data set's own range (when NAME.columns has it).
class range_tally {
public:
    explicit range_tally(const dataset_shape& s) : s_(s), beyond_(s.columns.size(), 0) {}

    void clear() { std::fill(beyond_.begin(), beyond_.end(), 0); }

    void add(const std::vector<cell_value>& cells)
    {
        for (std::size_t d = 0; d < beyond_.size(); ++d) {
            const dataset_column& c = s_.columns[d];
            if (c.ranged && (cells[d].value < c.min || cells[d].value > c.max))
                ++beyond_[d];
        }
    }

    long long beyond(std::size_t d) const { return beyond_[d]; }

private:
    const dataset_shape& s_;
    std::vector<long long> beyond_;
};

using block_visit =
    std::function<void(const double* xs, const std::vector<std::string>& ids, int rows)>;

// The records of the CSV file as the data set's values, block by block.
class record_source {
public:
    record_source(csv_input& in, const plan& p, const dataset_shape& s, std::vector<int> fields)
        : in_(in), p_(p), s_(s), fields_(std::move(fields)),
          xs_(static_cast<std::size_t>(BLOCK_ROWS) * static_cast<std::size_t>(s.dim)),
          cells_(fields_.size()), scratch_(fields_.size()), scaled_(fields_.size()), ranges_(s)
    {
    }

    // One pass over the file; `visit` gets every BLOCK_ROWS kept records
    // (the last block fewer, none for an empty file).
    void each_block(const block_visit& visit)
    {
        kept_ = dropped_ = first_dropped_ = 0;
        ranges_.clear();
        ids_.clear();
        bool first = true;
        in_.each_record(p_.delimiter, [&](const csv_record& r) {
            const bool header_row = first && p_.header;
            first = false;
            if (header_row)
                return;
            if (!take(r))
                return;
            if (static_cast<int>(ids_.size()) == BLOCK_ROWS)
                flush(visit);
        });
        flush(visit);
    }

    long long kept() const { return kept_; }
    long long dropped() const { return dropped_; }
    long long first_dropped() const { return first_dropped_; }

    // After a pass: a warning for every column where more than half of the
    // kept records lie beyond the data set's range. Such values no record
    // of the data set had; most likely they were measured in another unit
    // or scaled already, and the memberships mean nothing.
    void warn_out_of_range(const std::string& name) const
    {
        for (std::size_t d = 0; d < fields_.size(); ++d) {
            const long long beyond = ranges_.beyond(d);
            if (2 * beyond <= kept_)
                continue;
            const dataset_column& c = s_.columns[d];
            warn("%s, %s: %lld von %lld Datensaetzen ausserhalb von %.10g bis %.10g, dem "
                 "Bereich im Datensatz %s; andere Einheit oder Skalierung? Die Werte gehoeren "
                 "in die Einheiten der Datei, aus der %s eingelesen wurde",
                 in_.path().c_str(), column_title(p_, fields_[d]).c_str(), beyond, kept_, c.min,
                 c.max, name.c_str(), name.c_str());
        }
    }

private:
    // Checks record r; a kept one goes into the block. False when dropped.
    bool take(const csv_record& r)
    {
        const std::string& file = in_.path();
        if (r.fields.size() != p_.fields)
            fail("%s, Zeile %lld: %zu statt %zu Felder (wie im ersten Datensatz)", file.c_str(),
                 r.line, r.fields.size(), p_.fields);
        const std::size_t dim = fields_.size();
        bool missing = false;
        for (std::size_t d = 0; d < dim; ++d) {
            const int j = fields_[d];
            const std::string_view raw = r.fields[static_cast<std::size_t>(j)];
            cells_[d] = read_cell(raw, p_.decimal_comma, scratch_[d]);
            if (cells_[d].kind == cell_kind::text) {
                const std::string text(raw);
                fail("%s, Zeile %lld, %s: '%s' ist keine endliche Zahl%s", file.c_str(), r.line,
                     column_title(p_, j).c_str(), printable(text).c_str(),
                     decimal_hint(p_, text).c_str());
            }
            if (cells_[d].kind == cell_kind::missing && !p_.options.drop_missing)
                fail("%s, Zeile %lld, %s: Wert fehlt ('%s'); --missing drop laesst solche "
                     "Datensaetze weg",
                     file.c_str(), r.line, column_title(p_, j).c_str(), printable(raw).c_str());
            missing = missing || cells_[d].kind == cell_kind::missing;
        }
        if (missing) {
            if (dropped_++ == 0)
                first_dropped_ = r.line;
            return false;
        }
        ranges_.add(cells_);
        double* x = xs_.data() + ids_.size() * static_cast<std::size_t>(s_.dim);
        if (s_.rotation.present())
            rotate(r, x);
        for (std::size_t d = 0; !s_.rotation.present() && d < dim; ++d) {
            const dataset_column& c = s_.columns[d];
            text_.clear();
            append_written(text_, cells_[d], s_.scaled, c.center, c.scale, rounded_);
            if (!parse_real_token(text_, x[d]))
                fail("%s, Zeile %lld, %s: der Wert %s liest sich nicht zurueck", file.c_str(),
                     r.line, column_title(p_, fields_[d]).c_str(), printable(text_).c_str());
        }
        ids_.push_back(output_id(r, p_.row_names));
        ++kept_;
        return true;
    }

    // The record's components, as the importer wrote them to NAME.ind:
    // the same projection of the same scaled values, the same digits.
    void rotate(const csv_record& r, double* x)
    {
        for (std::size_t d = 0; d < cells_.size(); ++d) {
            const dataset_column& c = s_.columns[d];
            scaled_[d] = scaled_value(cells_[d], s_.scaled, c.center, c.scale);
        }
        project(s_.rotation, scaled_.data(), x);
        for (std::size_t k = 0; k < s_.rotation.count(); ++k) {
            text_.clear();
            append_rounded(text_, x[k]);
            if (!parse_real_token(text_, x[k]))
                fail("%s, Zeile %lld, %s: der Wert %s liest sich nicht zurueck",
                     in_.path().c_str(), r.line, s_.rotation.names[k].c_str(),
                     printable(text_).c_str());
        }
    }

    void flush(const block_visit& visit)
    {
        if (ids_.empty())
            return;
        visit(xs_.data(), ids_, static_cast<int>(ids_.size()));
        ids_.clear();
    }

    csv_input& in_;
    const plan& p_;
    const dataset_shape& s_;
    std::vector<int> fields_;         // per data set column: its field in the file
    std::vector<double> xs_;          // the block's values, [r * dim + d]
    std::vector<std::string> ids_;    // the block's ids
    std::vector<cell_value> cells_;
    std::vector<std::string> scratch_;
    std::vector<double> scaled_;      // a record's scaled values, before the rotation
    std::string text_;
    range_tally ranges_;
    rounding rounded_;
    long long kept_ = 0, dropped_ = 0, first_dropped_ = 0;
};

// The records whose memberships say nothing: a tie for want of any
// kernel value, most often a file in other units than the data set's.
void warn_far(const assign_options& o, const far_records& far)
{
    if (far.count == 0)
        return;
    std::string ids;
    for (const std::string& id : far.first)
        ids += (ids.empty() ? "" : ", ") + printable(id);
    if (static_cast<std::size_t>(far.count) > far.first.size())
        ids += ", ...";
    warn("%lld %s aus %s fern von jedem Zentrum (Spalte far = 1, Zugehoerigkeiten je 1/%d "
         "ohne Aussage, Cluster 1 nur durch Gleichstand): %s; passen Einheiten und Skalierung "
         "zum Datensatz %s?",
         far.count, far.count == 1 ? "Datensatz" : "Datensaetze", o.file.c_str(), o.n_clust,
         ids.c_str(), o.name.c_str());
}

// What was read and from which model, on standard output after --out, on
// standard error when the memberships went to standard output.
void print_summary(const assign_options& o, const std::string& model_path,
                   const record_source& records, std::FILE* to)
{
    std::string text = "Zugeordnet: " + std::to_string(records.kept()) +
                       (records.kept() == 1 ? " Datensatz" : " Datensaetze") + " aus " + o.file +
                       ", Modell " + model_path + " (" + METHOD_NAMES[o.method] + ", " +
                       std::to_string(o.n_clust) + " Cluster)\n";
    if (records.dropped() > 0)
        text += "Weggelassen: " + std::to_string(records.dropped()) +
                " mit fehlenden Werten, der erste in Zeile " +
                std::to_string(records.first_dropped()) + "\n";
    if (!o.out.empty())
        text += "Geschrieben: " + o.out + "\n";
    if (to == stdout)
        say("%s", text.c_str());
    else
        std::fprintf(to, "%s", text.c_str());
}

// Where a source read once is kept: TMPDIR, else /tmp (the data
// directory may be one the user only reads).
std::string spool_dir()
{
    const char* env = std::getenv("TMPDIR");
    return env != nullptr && *env != '\0' ? env : "/tmp";
}

void assign_records(const assign_options& o)
{
    check_dataset_name(o.name.c_str());
    check_method(o.method);
    if (o.n_clust < 1 || o.n_clust > MAX_CLUST)
        fail("C %d: erlaubt sind Clusterzahlen von 1 bis %d", o.n_clust, MAX_CLUST);
    // Opened before any lock is taken: a FIFO is refused at once.
    csv_input in(o.file);
    const std::string model_path =
        o.model.empty()
            ? default_report_dir(o.dats, o.name) + "/" + model_file_name(o.name, o.n_clust)
            : o.model;
    // The data set's files and the report's model read as one whole: no
    // run, import or report changes them meanwhile. An output into the data
    // directory keeps the lock until it is in place, so that no import
    // makes a file of the data set under its name meanwhile.
    std::optional<dataset_lock> lock;
    lock.emplace(o.dats + "/", o.name);
    const dataset_shape shape = read_dataset_shape(o.dats, o.name);
    if (o.n_clust < shape.c_min || o.n_clust > shape.c_max)
        fail("C %d liegt nicht im Bereich %d-%d von %s/%s.inz", o.n_clust, shape.c_min,
             shape.c_max, o.dats.c_str(), o.name.c_str());
    const std::string base = o.dats + "/" + o.name;
    const fitted_model model =
        read_model(model_path, {o.name, o.method, o.n_clust, column_names(shape),
                                source_names(shape), base, shape.n_data, dataset_digest(base)});
    if (!o.out.empty()) {
        std::vector<kept_file> kept = dataset_kept_files(o.dats, o.name);
        kept.push_back({model_path, "die Modelldatei " + model_path});
        if (o.file != "-")
            kept.push_back({o.file, "die Eingabedatei " + o.file});
        check_output_target(o.out, "--out " + o.out, kept, o.dats);
    }
    if (o.out.empty() || !names_file_in(o.out, o.dats))
        lock.reset();

    import_options io;
    io.file = o.file;
    io.dialect = o.dialect;
    io.drop_missing = o.drop_missing;
    plan p(io);
    read_dialect(p, in);
    record_source records(in, p, shape, find_columns(p, shape, o.name));
    membership_kernel kernel(model);
    std::string text;

    if (o.out.empty()) {
        // Checked whole first, so that a refused file puts no line of
        // memberships before its "Fehler: " line; a source that is read
        // once (standard input, gzip) is kept for the second pass.
        in.spool_into(spool_dir());
        records.each_block([](const double*, const std::vector<std::string>&, int) {});
        say("%s", membership_head("id", o.n_clust, false).c_str());
        records.each_block([&](const double* xs, const std::vector<std::string>& ids, int rows) {
            text.clear();
            kernel.append_lines(xs, ids, rows, text);
            say("%s", text.c_str());
        });
        flush_console();
        records.warn_out_of_range(o.name);
        warn_far(o, kernel.far());
        print_summary(o, model_path, records, stderr);
        return;
    }
    temp_file out(o.out, "Ausgabedatei");
    std::fputs(membership_head("id", o.n_clust, false).c_str(), out.get());
    records.each_block([&](const double* xs, const std::vector<std::string>& ids, int rows) {
        text.clear();
        kernel.append_lines(xs, ids, rows, text);
        std::fwrite(text.data(), 1, text.size(), out.get());
    });
    out.commit();
    records.warn_out_of_range(o.name);
    warn_far(o, kernel.far());
    print_summary(o, model_path, records, stdout);
}

}  // namespace

int run_assign(int argc, char** argv)
{
    return status_of([&] {
        const assign_options o = parse_assign_options(argc, argv);
        if (o.help)
            say("%s", ASSIGN_USAGE);
        else
            assign_records(o);
    });
}
