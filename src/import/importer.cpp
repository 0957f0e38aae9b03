#include "import/importer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "files/dataset_files.h"
#include "files/dataset_lock.h"
#include "files/dataset_replace.h"
#include "files/paths.h"
#include "files/spool_file.h"
#include "files/temp_files.h"
#include "files/text_reader.h"
#include "import/csv_input.h"
#include "import/id_check.h"
#include "import/csv_values.h"
#include "import/dialect.h"
#include "import/import_files.h"
#include "import/import_options.h"
#include "import/import_plan.h"
#include "import/import_summary.h"
#include "import/robust_scale.h"
#include "base/console.h"

void read_dialect(plan& p, csv_input& in)
{
    const dialect d = guess_dialect(in, p.options.dialect);
    p.delimiter = d.delimiter;
    p.decimal_comma = d.decimal_comma;
    p.header = d.header;
    p.fields = d.fields;
    p.header_fields = d.header_fields;
    for (std::size_t j = 0; j < p.fields; ++j) {
        column c;
        c.number = static_cast<int>(j) + 1;
        c.name = column_name(d, static_cast<int>(j));
        p.cols.push_back(std::move(c));
    }
    p.row_names = d.row_names;
}

namespace {

// A column given by its header name or its number from 1.
int resolve(const plan& p, const std::string& wanted, const char* option)
{
    dialect d;
    d.header = p.header;
    d.fields = p.fields;
    for (const column& c : p.cols)
        d.names.push_back(c.name);
    return find_column(d, wanted, option, p.source);
}

void resolve_columns(plan& p)
{
    const import_options& o = p.options;
    if (o.label)
        p.label = resolve(p, *o.label, "--label");
    p.id = o.id ? resolve(p, *o.id, "--id") : p.row_names;
    p.skipped.assign(p.fields, false);
    for (const std::string& s : o.skip)
        p.skipped[static_cast<std::size_t>(resolve(p, s, "--skip"))] = true;
    for (const std::string& s : o.columns) {
        const int j = resolve(p, s, "--columns");
        if (j == p.label)
            fail("--columns '%s': %s ist die Bezeichnung (--label)", printable(s).c_str(),
                 column_title(p, j).c_str());
        if (j == p.id)
            fail("--columns '%s': %s ist die Kennung (%s)", printable(s).c_str(),
                 column_title(p, j).c_str(), o.id ? "--id" : "Zeilennamen von R; --id waehlt eine andere");
        if (std::find(p.listed.begin(), p.listed.end(), j) != p.listed.end())
            fail("--columns '%s': %s ist schon gewaehlt", printable(s).c_str(), column_title(p, j).c_str());
        p.listed.push_back(j);
    }
    // R's row names are never values; with the ids taken from elsewhere they
    // are left out, unless named as label or among --columns.
    if (p.row_names == p.id || p.row_names == p.label ||
        std::find(p.listed.begin(), p.listed.end(), p.row_names) != p.listed.end())
        p.row_names = -1;
}

// The id of a record: its field in the id column, else its line.
struct record_id {
    char digits[24];
    std::string_view of(const plan& p, const csv_record& r)
    {
        if (p.id >= 0)
            return r.fields[static_cast<std::size_t>(p.id)];
        const auto res = std::to_chars(digits, digits + sizeof digits, r.line);
        return std::string_view(digits, static_cast<std::size_t>(res.ptr - digits));
    }
};

void note_dropped(plan& p, long long& dropped, long long line)
{
    ++dropped;
    if (p.dropped_lines.size() < DROPPED_LINES_SHOWN)
        p.dropped_lines.push_back(line);
}

// NAME.ind, NAME.labels and NAME.ids under their temporary names; open()
// starts them afresh.
struct data_files {
    const outputs& out;
    bool with_labels;
    std::optional<temp_file> ind, labels, ids;
    std::string dir;                    // the data directory
    std::optional<id_check> ids_seen;  // the ids from a column, for repeats and empty ones

    void open()
    {
        ind.reset();
        labels.reset();
        ids.reset();
        ind.emplace(out.ind, "Datendatei");
        if (with_labels)
            labels.emplace(out.labels, "Bezeichnungsdatei");
        ids.emplace(out.ids, "Kennungsdatei");
        ids_seen.emplace(dir);
    }
};

// Takes the kept records of a pass: the statistics of the used columns'
// source values, and, given files, the records' lines, labels and ids.
class record_sink {
public:
    enum class values { as_read, scaled };

    record_sink(plan& p, const std::vector<int>& cols, bool stats, data_files* files, values v)
        : p_(p), cols_(cols), stats_(stats), files_(files), scaled_(v == values::scaled)
    {
        for (int j : cols_) {
            if (stats_)
                p_.cols[static_cast<std::size_t>(j)].sum = 0.0;
        }
        if (files_ != nullptr && !scaled_)
            p_.rounded = rounding{};
    }

    void take(const std::vector<cell_value>& cells, std::string_view label, std::string_view id)
    {
        if (stats_) {
            for (std::size_t d = 0; d < cols_.size(); ++d) {
                column& c = p_.cols[static_cast<std::size_t>(cols_[d])];
                const double v = cells[d].value;
                c.min = n_ == 0 ? v : std::min(c.min, v);
                c.max = n_ == 0 ? v : std::max(c.max, v);
                c.sum += v;
            }
        }
        ++n_;
        if (files_ == nullptr)
            return;
        line_.clear();
        for (std::size_t d = 0; d < cols_.size(); ++d) {
            if (d > 0)
                line_ += ' ';
            const column& c = p_.cols[static_cast<std::size_t>(cols_[d])];
            append_written(line_, cells[d], scaled_, c.center, c.scale, p_.rounded);
        }
        line_ += '\n';
        std::fwrite(line_.data(), 1, line_.size(), files_->ind->get());
        if (files_->labels) {
            line_.assign(label);
            line_ += '\n';
            std::fwrite(line_.data(), 1, line_.size(), files_->labels->get());
        }
        line_.assign(id);
        line_ += '\n';
        std::fwrite(line_.data(), 1, line_.size(), files_->ids->get());
        if (p_.id >= 0)
            files_->ids_seen->take(id);
    }

private:
    plan& p_;
    const std::vector<int>& cols_;
    bool stats_;
    data_files* files_;
    bool scaled_;
    std::string line_;
    long long n_ = 0;
};

// The first pass also takes the records, on the guess that the columns
// whose first cells are numbers (or those of --columns) will be the ones
// used; when the guess holds to the end, no second pass is needed.
struct first_take {
    bool holds = true;
    std::vector<int> cols;
    std::vector<int> slot;  // index into cols of every CSV column, or -1
    std::vector<cell_value> cells;
    std::vector<std::string> scratch;
    std::optional<record_sink> sink;
    long long dropped = 0;

    void start(plan& p, const csv_record& r, data_files* files)
    {
        std::string s;
        for (int j = 0; j < static_cast<int>(p.fields); ++j) {
            const auto k = static_cast<std::size_t>(j);
            if (p.listed.empty() && !p.aside(j) && !p.skipped[k] &&
                cell_kind_of(r.fields[k], p.decimal_comma, s) != cell_kind::text)
                cols.push_back(j);
        }
        for (int j : p.listed) {
            if (!p.skipped[static_cast<std::size_t>(j)])
                cols.push_back(j);
        }
        slot.assign(p.fields, -1);
        for (std::size_t d = 0; d < cols.size(); ++d)
            slot[static_cast<std::size_t>(cols[d])] = static_cast<int>(d);
        cells.resize(cols.size());
        scratch.resize(cols.size());
        sink.emplace(p, cols, true, files, record_sink::values::as_read);
    }
};

// First pass: every record has the same fields; the kind of every cell.
void survey(plan& p, csv_input& in, first_take& guess, data_files* files)
{
    std::string scratch;
    record_id id;
    bool first = true;
    p.dropped_lines.clear();
    in.each_record(p.delimiter, [&](const csv_record& r) {
        const bool header_row = first && p.header;
        first = false;
        if (header_row && r.fields.size() != p.header_fields)
            fail("%s hat sich waehrend des Einlesens geaendert", in.path().c_str());
        if (header_row)
            return;
        if (r.fields.size() != p.fields)
            fail("%s, Zeile %lld: %zu statt %zu Felder (wie im ersten Datensatz)",
                 in.path().c_str(), r.line, r.fields.size(), p.fields);
        if (p.records++ == 0)
            guess.start(p, r, files);
        bool missing = false;
        for (std::size_t j = 0; j < p.fields; ++j) {
            column& c = p.cols[j];
            const std::string_view raw = r.fields[j];
            if (p.aside(static_cast<int>(j))) {
                if ((static_cast<int>(j) == p.label || static_cast<int>(j) == p.id) &&
                    raw.find_first_of("\r\n") != std::string_view::npos)
                    fail("%s, Zeile %lld, %s: die %s enthaelt einen Zeilenumbruch",
                         in.path().c_str(), r.line, column_title(p, static_cast<int>(j)).c_str(),
                         static_cast<int>(j) == p.label ? "Bezeichnung" : "Kennung");
                continue;
            }
            const int d = guess.holds ? guess.slot[j] : -1;
            cell_kind kind;
            if (d >= 0) {
                const auto k = static_cast<std::size_t>(d);
                guess.cells[k] = read_cell(raw, p.decimal_comma, guess.scratch[k]);
                kind = guess.cells[k].kind;
                guess.holds = kind != cell_kind::text;
                missing = missing || kind == cell_kind::missing;
            } else {
                kind = cell_kind_of(raw, p.decimal_comma, scratch);
            }
            switch (kind) {
            case cell_kind::number:
                ++c.numbers;
                break;
            case cell_kind::missing:
                if (c.missing++ == 0) {
                    c.missing_line = r.line;
                    c.missing_value = raw;
                }
                break;
            case cell_kind::text:
                if (c.texts++ == 0) {
                    c.text_line = r.line;
                    c.text_value = raw;
                }
                break;
            }
        }
        if (!guess.holds)
            return;
        if (missing && !p.options.drop_missing)
            guess.holds = false;
        else if (missing)
            note_dropped(p, guess.dropped, r.line);
        else
            guess.sink->take(guess.cells,
                             p.label >= 0 ? r.fields[static_cast<std::size_t>(p.label)]
                                          : std::string_view(),
                             id.of(p, r));
    });
    p.compressed = in.compressed();
    if (p.records == 0)
        fail("%s enthaelt keine Datensaetze%s", in.path().c_str(),
             p.header ? " (nur die Kopfzeile)" : "");
    if (p.records > INT_MAX)
        fail("%s enthaelt mehr als %d Datensaetze", in.path().c_str(), INT_MAX);
}

[[noreturn]] void refuse_text(const plan& p, int j)
{
    const column& c = p.cols[static_cast<std::size_t>(j)];
    fail("%s, Zeile %lld, %s: '%s' ist keine endliche Zahl%s", p.source.c_str(), c.text_line,
         column_title(p, j).c_str(), printable(c.text_value).c_str(), decimal_hint(p, c.text_value).c_str());
}


void choose_columns(plan& p)
{
    const import_options& o = p.options;
    for (int j : p.listed) {
        if (p.skipped[static_cast<std::size_t>(j)])
            continue;
        if (p.cols[static_cast<std::size_t>(j)].texts > 0)
            refuse_text(p, j);
        p.used.push_back(j);
    }
    for (int j = 0; j < static_cast<int>(p.fields); ++j) {
        column& c = p.cols[static_cast<std::size_t>(j)];
        if (j == p.label)
            c.reason = "label";
        else if (j == p.id)
            c.reason = "id";
        else if (j == p.row_names)
            c.reason = "row names";
        else if (p.skipped[static_cast<std::size_t>(j)])
            c.reason = "skip";
        else if (!p.listed.empty())
            c.reason = std::find(p.listed.begin(), p.listed.end(), j) == p.listed.end()
                           ? "not selected"
                           : nullptr;
        else if (c.texts > 0)
            c.reason = "text";
        else if (c.numbers == 0)
            c.reason = "empty";
        else
            p.used.push_back(j);
    }
    if (p.used.empty())
        fail("%s: keine Spalte mit Zahlen bleibt uebrig%s", p.source.c_str(),
             o.columns.empty() && o.skip.empty() ? " (Spalten mit Text werden weggelassen)" : "");
    // Said here, about the CSV file: the parameter file that would carry
    // the count is never written.
    if (p.used.size() > static_cast<std::size_t>(MAX_DIM))
        fail("%s: %zu Spalten mit Zahlen, hoechstens %d erlaubt; --columns oder --skip waehlt "
             "Spalten aus",
             p.source.c_str(), p.used.size(), MAX_DIM);
    if (o.drop_missing)
        return;
    int first = -1;
    for (int j : p.used) {
        const column& c = p.cols[static_cast<std::size_t>(j)];
        if (c.missing > 0 &&
            (first < 0 || c.missing_line < p.cols[static_cast<std::size_t>(first)].missing_line))
            first = j;
    }
    if (first >= 0) {
        const column& c = p.cols[static_cast<std::size_t>(first)];
        fail("%s, Zeile %lld, %s: Wert fehlt ('%s'); --missing drop laesst solche Datensaetze "
             "weg",
             p.source.c_str(), c.missing_line, column_title(p, first).c_str(),
             printable(c.missing_value).c_str());
    }
}

// A later pass over the records that go into the data set: `take` gets the
// used columns' cells (in the order of NAME.ind), the label field and the id.
template <class Take>
void each_kept(plan& p, csv_input& in, Take&& take)
{
    const std::size_t dim = p.used.size();
    std::vector<cell_value> cells(dim);
    std::vector<std::string> scratch(dim);
    bool first = true;
    long long seen = 0;
    record_id id;
    p.dropped = 0;
    p.dropped_lines.clear();
    in.each_record(p.delimiter, [&](const csv_record& r) {
        const bool header_row = first && p.header;
        first = false;
        if (header_row && r.fields.size() != p.header_fields)
            fail("%s hat sich waehrend des Einlesens geaendert", in.path().c_str());
        if (header_row)
            return;
        if (r.fields.size() != p.fields || ++seen > p.records)
            fail("%s hat sich waehrend des Einlesens geaendert", in.path().c_str());
        bool missing = false;
        for (std::size_t d = 0; d < dim; ++d) {
            cells[d] = read_cell(r.fields[static_cast<std::size_t>(p.used[d])], p.decimal_comma,
                                 scratch[d]);
            if (cells[d].kind == cell_kind::text ||
                (cells[d].kind == cell_kind::missing && !p.options.drop_missing))
                fail("%s hat sich waehrend des Einlesens geaendert", in.path().c_str());
            missing = missing || cells[d].kind == cell_kind::missing;
        }
        if (missing) {
            note_dropped(p, p.dropped, r.line);
            return;
        }
        take(cells,
             p.label >= 0 ? r.fields[static_cast<std::size_t>(p.label)] : std::string_view(),
             id.of(p, r));
    });
    if (seen != p.records)
        fail("%s hat sich waehrend des Einlesens geaendert", in.path().c_str());
}

void take_all(plan& p, csv_input& in, record_sink& sink)
{
    each_kept(p, in,
              [&](const std::vector<cell_value>& cells, std::string_view label,
                  std::string_view id) { sink.take(cells, label, id); });
}

[[noreturn]] void refuse_constant(const plan& p, int j)
{
    const column& c = p.cols[static_cast<std::size_t>(j)];
    fail("%s ist konstant (%.10g) und laesst sich nicht %s; --skip laesst sie weg",
         column_title(p, j).c_str(), c.min, p.options.scale == scaling::z ? "standardisieren" : "skalieren");
}

// Centre and scale of every used column for z-scores: the mean and the
// sample deviation (n - 1, as R's sd() and scale() give it).
void z_scales(plan& p, csv_input& in)
{
    const long long n = p.kept();
    if (n < 2)
        fail("%s: %s braucht mindestens 2 Datensaetze, es bleibt nur einer "
             "(die Standardabweichung teilt durch n - 1)",
             p.source.c_str(), p.options.scale_option.c_str());
    for (int j : p.used) {
        column& c = p.cols[static_cast<std::size_t>(j)];
        // Equal extremes only: values as close as 1e-320 and 2e-320 differ.
        if (c.min == c.max)
            refuse_constant(p, j);
        c.center = p.mean(c);
        c.sq_dev = 0.0;
        c.sq_rel = 0.0;
    }
    each_kept(p, in, [&](const std::vector<cell_value>& cells, std::string_view, std::string_view) {
        for (std::size_t d = 0; d < cells.size(); ++d) {
            column& c = p.cols[static_cast<std::size_t>(p.used[d])];
            const double dev = cells[d].value - c.center;
            const double rel = dev / (c.max - c.min);
            c.sq_dev += dev * dev;
            c.sq_rel += rel * rel;
        }
    });
    for (int j : p.used) {
        column& c = p.cols[static_cast<std::size_t>(j)];
        c.scale = std::sqrt(c.sq_dev / static_cast<double>(n - 1));
        // Deviations of values near the smallest doubles square to zero;
        // measured in units of the range, they keep their digits.
        if (c.sq_dev < DBL_MIN)
            c.scale = (c.max - c.min) * std::sqrt(c.sq_rel / static_cast<double>(n - 1));
        if (!std::isfinite(c.center) || !std::isfinite(c.scale))
            fail("%s: Mittelwert oder Standardabweichung ist keine endliche Zahl (Werte zu "
                 "gross)",
                 column_title(p, j).c_str());
    }
}

// Onto 0 to 1: the minimum and the range, both known from the pass that
// took the records.
void minmax_scales(plan& p)
{
    for (int j : p.used) {
        column& c = p.cols[static_cast<std::size_t>(j)];
        if (c.min == c.max)
            refuse_constant(p, j);
        c.center = c.min;
        c.scale = c.max - c.min;
        if (!std::isfinite(c.scale))
            fail("%s: Maximum - Minimum ist keine endliche Zahl (Werte zu gross)",
                 column_title(p, j).c_str());
    }
}

// The median and the MAD scaled to a standard deviation. The kept values
// go to an unnamed spool in the data directory, where the medians are
// selected without holding them in memory.
void robust_scales(plan& p, csv_input& in)
{
    const std::size_t dim = p.used.size();
    spool_file values(p.options.dats, "Zwischendatei fuer die Mediane");
    std::vector<double> row(dim);
    each_kept(p, in, [&](const std::vector<cell_value>& cells, std::string_view, std::string_view) {
        // + 0.0 makes -0 the +0 it equals, so the selection sees one zero.
        for (std::size_t d = 0; d < dim; ++d)
            row[d] = cells[d].value + 0.0;
        values.write(row.data(), dim * sizeof(double));
    });
    const std::vector<median_mad> m = column_medians(values, dim, p.kept());
    for (std::size_t d = 0; d < dim; ++d) {
        const int j = p.used[d];
        column& c = p.cols[static_cast<std::size_t>(j)];
        if (c.min == c.max)
            refuse_constant(p, j);
        c.center = m[d].median;
        c.mad = m[d].mad;
        c.scale = m[d].mad * MAD_TO_SIGMA;
        if (!std::isfinite(c.scale))
            fail("%s: die Abweichungen vom Median sind keine endlichen Zahlen (Werte zu gross)",
                 column_title(p, j).c_str());
        if (c.scale == 0.0)
            fail("%s: mehr als die Haelfte der Werte ist gleich dem Median (%.10g), die "
                 "mittlere absolute Abweichung (MAD) also 0; --scale robust laesst sich nicht "
                 "anwenden (--scale z oder --skip)",
                 column_title(p, j).c_str(), c.center);
        if (!scaled_extremes_finite(c.min, c.max, c.center, c.scale))
            fail("%s: (Wert - Median) / (MAD * 1.4826) ist keine endliche Zahl (Werte zu gross)",
                 column_title(p, j).c_str());
    }
}

void refuse_existing(const outputs& out)
{
    struct stat st {};
    if (::lstat(out.inz.c_str(), &st) == 0)
        fail("%s gibt es schon (sie kann gespeicherte Zentren enthalten); --force "
             "ueberschreibt sie",
             out.inz.c_str());
    if (::lstat(out.ind.c_str(), &st) == 0)
        fail("%s gibt es schon; --force ueberschreibt sie", out.ind.c_str());
}

// The data directory, made with its missing parents when needed; what it
// made is removed again unless the import completes, so a refused or
// interrupted import leaves nothing behind.
class data_directory {
public:
    explicit data_directory(const std::string& dir)
    {
        std::string path = dir;
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        std::error_code ec;
        for (std::filesystem::path p = path; !p.empty() && !std::filesystem::exists(p, ec);
             p = p.parent_path())
            made_.push_back(p);
        // Named for the interrupt handler before they exist, so that no
        // moment is left in which one is made and not named (removing one
        // not yet made does nothing). The handler removes directories in
        // the order of its table, after the files in them; no temporary
        // file exists yet, so the deepest takes the first place.
        for (const auto& p : made_)
            slots_.push_back(remove_on_interrupt(p.string()));
        std::filesystem::create_directories(path, ec);
        if (ec)
            fail("Datenverzeichnis %s kann nicht angelegt werden", dir.c_str());
    }
    data_directory(const data_directory&) = delete;
    data_directory& operator=(const data_directory&) = delete;
    ~data_directory()
    {
        if (!kept_) {
            for (const auto& p : made_)
                ::rmdir(p.c_str());
        }
        forget();
    }

    void keep()
    {
        kept_ = true;
        forget();
    }

private:
    void forget()
    {
        for (int slot : slots_)
            forget_on_interrupt(slot);
        slots_.clear();
    }

    std::vector<std::filesystem::path> made_;  // deepest first
    std::vector<int> slots_;                   // their places in the interrupt table
    bool kept_ = false;
};

void import_dataset(const import_options& o)
{
    check_dataset_name(o.name.c_str());
    const outputs out(o);
    // The header's limits, with the program's own messages; the data's
    // size is checked again once it is known. The centre search's own limit
    // is the run's matter: the import writes no centres.
    int n_data = 1;
    int dim = 1;
    check_header_limits(n_data, o.c_min, o.c_max, dim, out.inz.c_str());

    // Opened before any lock is taken: the file is refused at once when it
    // is not a regular one (a FIFO would wait for a writer).
    csv_input in(o.file, o.lines);
    std::optional<dataset_lock> lock;
    lock.emplace(o.dats, o.name, dataset_lock::if_missing::allow);
    // A new data set has no parameter file to lock: two imports of the same
    // new name would mix their files. The data directory is locked instead,
    // and the parameter file looked for again under that lock, since another
    // import may just have made it.
    std::optional<data_directory> dir;
    std::optional<directory_lock> dir_lock;
    if (!lock->held()) {
        dir.emplace(o.dats);
        // A fuzzclust run whose working directory this is holds the same
        // lock, so the message does not guess which of the two it is.
        dir_lock.emplace(o.dats, ("Datenverzeichnis " + o.dats).c_str(),
                         ("im Datenverzeichnis " + o.dats +
                          " laeuft bereits ein anderer Lauf oder Import")
                             .c_str());
        lock.reset();
        lock.emplace(o.dats, o.name, dataset_lock::if_missing::allow);
    }
    if (!o.force) {
        refuse_half_replaced(o.dats, o.name);
        refuse_existing(out);
    }

    plan p(o);
    p.source = in.path();
    read_dialect(p, in);
    resolve_columns(p);
    if (!dir)
        dir.emplace(o.dats);
    // Standard input and gzip are read once; later passes read the copy.
    in.spool_into(o.dats);
    const bool scaled = o.scale != scaling::none;
    data_files files{out, p.label >= 0, {}, {}, {}, o.dats, {}};
    // The first pass writes the files already (scaled values need the
    // statistics first); when its guess of the columns fails, a second
    // pass does.
    if (!scaled)
        files.open();
    first_take guess;
    survey(p, in, guess, scaled ? nullptr : &files);
    choose_columns(p);
    n_data = static_cast<int>(p.records);
    dim = static_cast<int>(std::min<std::size_t>(p.used.size(), INT_MAX));
    check_header_limits(n_data, o.c_min, o.c_max, dim, out.inz.c_str());

    if (guess.holds && guess.cols == p.used) {
        p.dropped = guess.dropped;
    } else {
        if (!scaled)
            files.open();
        record_sink sink(p, p.used, true, scaled ? nullptr : &files,
                         record_sink::values::as_read);
        take_all(p, in, sink);
    }
    if (p.kept() == 0)
        fail("%s: alle %lld Datensaetze haben fehlende Werte", p.source.c_str(), p.records);
    if (scaled) {
        if (o.scale == scaling::z)
            z_scales(p, in);
        else if (o.scale == scaling::minmax)
            minmax_scales(p);
        else
            robust_scales(p, in);
        files.open();
        record_sink sink(p, p.used, false, &files, record_sink::values::scaled);
        take_all(p, in, sink);
    }
    n_data = static_cast<int>(p.kept());
    check_header_limits(n_data, o.c_min, o.c_max, dim, out.inz.c_str());

    // What was read is printed before anything is renamed: a standard
    // output that cannot be written stops the import with the data set
    // unchanged. What was written follows the renames.
    const id_findings ids_found = files.ids_seen->finish();
    print_reading(p, out);
    flush_console();

    temp_file columns(out.columns, "Spaltendatei");
    const std::string json = columns_json(p);
    std::fputs(json.c_str(), columns.get());
    temp_file inz(out.inz, "Parameterdatei");
    std::fprintf(inz.get(), "%d %d %d %d\n", n_data, o.c_min, o.c_max, dim);

    // Every file written in full before the first rename, then all renamed
    // in one step that readers see whole or not at all; NAME.inz last.
    std::vector<temp_file*> written{&*files.ind};
    if (files.labels)
        written.push_back(&*files.labels);
    written.push_back(&*files.ids);
    written.push_back(&columns);
    written.push_back(&inz);
    std::vector<std::string> gone;
    if (!files.labels)
        gone.push_back(out.labels);
    replace_dataset(o.dats, o.name, written, gone);
    dir->keep();
    print_written(p, out);
    for (const std::string& w : id_warnings(ids_found, out.ids))
        warn("%s", w.c_str());
}

}  // namespace

int run_import(int argc, char** argv)
{
    return status_of([&] {
        const import_options o = parse_options(argc, argv);
        if (o.help)
            say("%s", IMPORT_USAGE);
        else
            import_dataset(o);
    });
}
