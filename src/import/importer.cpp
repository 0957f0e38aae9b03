#include "import/importer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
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
#include "files/temp_files.h"
#include "files/text_reader.h"
#include "import/csv_input.h"
#include "import/csv_values.h"
#include "import/import_files.h"
#include "import/import_options.h"
#include "import/import_plan.h"
#include "base/console.h"

namespace {

constexpr int SAMPLE_RECORDS = 50;  // records the header is guessed from

// First row not numeric where the later rows are: some column holds text in
// the first row and only numbers (or missing cells) below, at least one.
bool looks_like_header(const std::vector<std::vector<std::string>>& sample, bool comma)
{
    if (sample.empty())
        return false;
    std::string scratch;
    const auto& first = sample.front();
    if (sample.size() == 1) {
        bool any_text = false, any_number = false;
        for (const auto& f : first) {
            const cell_kind k = cell_kind_of(f, comma, scratch);
            any_text = any_text || k == cell_kind::text;
            any_number = any_number || k == cell_kind::number;
        }
        return any_text && !any_number;
    }
    for (std::size_t j = 0; j < first.size(); ++j) {
        if (cell_kind_of(first[j], comma, scratch) != cell_kind::text)
            continue;
        bool numbers_below = true, some = false;
        for (std::size_t r = 1; r < sample.size() && j < sample[r].size(); ++r) {
            const cell_kind k = cell_kind_of(sample[r][j], comma, scratch);
            numbers_below = numbers_below && k != cell_kind::text;
            some = some || k == cell_kind::number;
        }
        if (numbers_below && some)
            return true;
    }
    return false;
}

}  // namespace

void read_dialect(plan& p, csv_input& in)
{
    const import_options& o = p.o;
    p.delimiter = o.delimiter != 0 ? o.delimiter : detect_delimiter(in);
    p.decimal_comma = o.decimal_comma == choice::detect ? p.delimiter == ';'
                                                        : o.decimal_comma == choice::yes;
    const auto sample = in.sample(p.delimiter, SAMPLE_RECORDS);
    if (sample.empty())
        fail("%s enthaelt keine Datensaetze", in.path().c_str());
    p.header = o.header == choice::detect ? looks_like_header(sample, p.decimal_comma)
                                          : o.header == choice::yes;
    p.fields = sample.front().size();
    for (std::size_t j = 0; j < p.fields; ++j) {
        column c;
        c.number = static_cast<int>(j) + 1;
        c.name = p.header ? sample.front()[j] : std::string();
        if (c.name.empty())
            c.name = "Spalte " + std::to_string(c.number);
        p.cols.push_back(std::move(c));
    }
}

namespace {

// A column given by its header name or its number from 1.
int resolve(const plan& p, const std::string& wanted, const char* option)
{
    int found = -1, matches = 0;
    for (int j = 0; p.header && j < static_cast<int>(p.fields); ++j) {
        if (p.cols[static_cast<std::size_t>(j)].name == wanted) {
            found = j;
            ++matches;
        }
    }
    if (matches > 1)
        fail("%s '%s': %d Spalten in %s heissen so; bitte die Nummer angeben", option,
             printable(wanted).c_str(), matches, p.o.file.c_str());
    if (matches == 1)
        return found;
    int n = 0;
    if (parse_int_token(wanted, n) && n >= 1 && n <= static_cast<int>(p.fields))
        return n - 1;
    fail("%s '%s': keine solche Spalte in %s (%zu Spalten%s)", option, printable(wanted).c_str(),
         p.o.file.c_str(), p.fields, p.header ? ", Namen aus der Kopfzeile" : ", ohne Kopfzeile");
}


void resolve_columns(plan& p)
{
    const import_options& o = p.o;
    if (o.label)
        p.label = resolve(p, *o.label, "--label");
    p.skipped.assign(p.fields, false);
    for (const std::string& s : o.skip)
        p.skipped[static_cast<std::size_t>(resolve(p, s, "--skip"))] = true;
    for (const std::string& s : o.columns) {
        const int j = resolve(p, s, "--columns");
        if (j == p.label)
            fail("--columns '%s': %s ist die Bezeichnung (--label)", printable(s).c_str(),
                 title(p, j).c_str());
        if (std::find(p.listed.begin(), p.listed.end(), j) != p.listed.end())
            fail("--columns '%s': %s ist schon gewaehlt", printable(s).c_str(), title(p, j).c_str());
        p.listed.push_back(j);
    }
}

// NAME.ind and NAME.labels under their temporary names; open() starts them
// afresh.
struct data_files {
    const outputs& out;
    bool with_labels;
    std::optional<temp_file> ind, labels;

    void open()
    {
        ind.reset();
        labels.reset();
        ind.emplace(out.ind, "Datendatei");
        if (with_labels)
            labels.emplace(out.labels, "Bezeichnungsdatei");
    }
};

// Takes the kept records of a pass: the statistics of the used columns'
// source values, and, given files, the records' lines and labels.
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

    void take(const std::vector<cell_value>& cells, std::string_view label)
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
            if (p.listed.empty() && j != p.label && !p.skipped[k] &&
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
    bool first = true;
    in.each_record(p.delimiter, [&](const csv_record& r) {
        if (r.fields.size() != p.fields)
            fail("%s, Zeile %lld: %zu statt %zu Felder (wie im ersten Datensatz)",
                 in.path().c_str(), r.line, r.fields.size(), p.fields);
        const bool header_row = first && p.header;
        first = false;
        if (header_row)
            return;
        if (p.records++ == 0)
            guess.start(p, r, files);
        bool missing = false;
        for (std::size_t j = 0; j < p.fields; ++j) {
            column& c = p.cols[j];
            const std::string_view raw = r.fields[j];
            if (static_cast<int>(j) == p.label) {
                if (raw.find_first_of("\r\n") != std::string_view::npos)
                    fail("%s, Zeile %lld, %s: die Bezeichnung enthaelt einen Zeilenumbruch",
                         in.path().c_str(), r.line, title(p, static_cast<int>(j)).c_str());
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
        if (missing && !p.o.drop_missing)
            guess.holds = false;
        else if (missing)
            ++guess.dropped;
        else
            guess.sink->take(guess.cells,
                             p.label >= 0 ? r.fields[static_cast<std::size_t>(p.label)]
                                          : std::string_view());
    });
    if (p.records == 0)
        fail("%s enthaelt keine Datensaetze%s", in.path().c_str(),
             p.header ? " (nur die Kopfzeile)" : "");
    if (p.records > INT_MAX)
        fail("%s enthaelt mehr als %d Datensaetze", in.path().c_str(), INT_MAX);
}

[[noreturn]] void refuse_text(const plan& p, int j)
{
    const column& c = p.cols[static_cast<std::size_t>(j)];
    fail("%s, Zeile %lld, %s: '%s' ist keine endliche Zahl%s", p.o.file.c_str(), c.text_line,
         title(p, j).c_str(), printable(c.text_value).c_str(), decimal_hint(p, c.text_value).c_str());
}


void choose_columns(plan& p)
{
    const import_options& o = p.o;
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
        fail("%s: keine Spalte mit Zahlen bleibt uebrig%s", o.file.c_str(),
             o.columns.empty() && o.skip.empty() ? " (Spalten mit Text werden weggelassen)" : "");
    // Said here, about the CSV file: the parameter file that would carry
    // the count is never written.
    if (p.used.size() > static_cast<std::size_t>(MAX_DIM))
        fail("%s: %zu Spalten mit Zahlen, hoechstens %d erlaubt; --columns oder --skip waehlt "
             "Spalten aus",
             o.file.c_str(), p.used.size(), MAX_DIM);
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
             o.file.c_str(), c.missing_line, title(p, first).c_str(),
             printable(c.missing_value).c_str());
    }
}

// A later pass over the records that go into the data set: `take` gets the
// used columns' cells (in the order of NAME.ind) and the label field.
template <class Take>
void each_kept(plan& p, csv_input& in, Take&& take)
{
    const std::size_t dim = p.used.size();
    std::vector<cell_value> cells(dim);
    std::vector<std::string> scratch(dim);
    bool first = true;
    long long seen = 0;
    p.dropped = 0;
    in.each_record(p.delimiter, [&](const csv_record& r) {
        const bool header_row = first && p.header;
        first = false;
        if (header_row)
            return;
        if (r.fields.size() != p.fields || ++seen > p.records)
            fail("%s hat sich waehrend des Einlesens geaendert", in.path().c_str());
        bool missing = false;
        for (std::size_t d = 0; d < dim; ++d) {
            cells[d] = read_cell(r.fields[static_cast<std::size_t>(p.used[d])], p.decimal_comma,
                                 scratch[d]);
            if (cells[d].kind == cell_kind::text ||
                (cells[d].kind == cell_kind::missing && !p.o.drop_missing))
                fail("%s hat sich waehrend des Einlesens geaendert", in.path().c_str());
            missing = missing || cells[d].kind == cell_kind::missing;
        }
        if (missing) {
            ++p.dropped;
            return;
        }
        take(cells, p.label >= 0 ? r.fields[static_cast<std::size_t>(p.label)]
                                 : std::string_view());
    });
    if (seen != p.records)
        fail("%s hat sich waehrend des Einlesens geaendert", in.path().c_str());
}

void take_all(plan& p, csv_input& in, record_sink& sink)
{
    each_kept(p, in, [&](const std::vector<cell_value>& cells, std::string_view label) {
        sink.take(cells, label);
    });
}

// Centre and scale of every used column for --standardize: the mean and
// the sample deviation (n - 1, as R's sd() and scale() give it).
void scale_columns(plan& p, csv_input& in)
{
    const long long n = p.kept();
    if (n < 2)
        fail("%s: --standardize braucht mindestens 2 Datensaetze, es bleibt nur einer "
             "(die Standardabweichung teilt durch n - 1)",
             p.o.file.c_str());
    for (int j : p.used) {
        column& c = p.cols[static_cast<std::size_t>(j)];
        // Equal extremes only: values as close as 1e-320 and 2e-320 differ.
        if (c.min == c.max)
            fail("%s ist konstant (%.10g) und laesst sich nicht standardisieren; --skip laesst "
                 "sie weg",
                 title(p, j).c_str(), c.min);
        c.center = p.mean(c);
        c.sq_dev = 0.0;
        c.sq_rel = 0.0;
    }
    each_kept(p, in, [&](const std::vector<cell_value>& cells, std::string_view) {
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
                 title(p, j).c_str());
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
    csv_input in(o.file);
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
    read_dialect(p, in);
    resolve_columns(p);
    if (!dir)
        dir.emplace(o.dats);
    data_files files{out, p.label >= 0, {}, {}};
    // The first pass writes the files already (z-scores need the statistics
    // first); when its guess of the columns fails, a second pass does.
    if (!o.standardize)
        files.open();
    first_take guess;
    survey(p, in, guess, o.standardize ? nullptr : &files);
    choose_columns(p);
    n_data = static_cast<int>(p.records);
    dim = static_cast<int>(std::min<std::size_t>(p.used.size(), INT_MAX));
    check_header_limits(n_data, o.c_min, o.c_max, dim, out.inz.c_str());

    if (guess.holds && guess.cols == p.used) {
        p.dropped = guess.dropped;
    } else {
        if (!o.standardize)
            files.open();
        record_sink sink(p, p.used, true, o.standardize ? nullptr : &files,
                         record_sink::values::as_read);
        take_all(p, in, sink);
    }
    if (p.kept() == 0)
        fail("%s: alle %lld Datensaetze haben fehlende Werte", o.file.c_str(), p.records);
    if (o.standardize) {
        scale_columns(p, in);
        files.open();
        record_sink sink(p, p.used, false, &files, record_sink::values::scaled);
        take_all(p, in, sink);
    }
    n_data = static_cast<int>(p.kept());
    check_header_limits(n_data, o.c_min, o.c_max, dim, out.inz.c_str());

    // What was read is printed before anything is renamed: a standard
    // output that cannot be written stops the import with the data set
    // unchanged. What was written follows the renames.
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
    written.push_back(&columns);
    written.push_back(&inz);
    std::vector<std::string> gone;
    if (!files.labels)
        gone.push_back(out.labels);
    replace_dataset(o.dats, o.name, written, gone);
    dir->keep();
    print_written(p, out);
}

}  // namespace

int run_import(int argc, char** argv)
{
    try {
        const import_options o = parse_options(argc, argv);
        if (o.help) {
            say("%s", IMPORT_USAGE);
            return 0;
        }
        import_dataset(o);
        return 0;
    } catch (const run_error& e) {
        say("%s\n", e.what());
    } catch (const std::bad_alloc&) {
        say("Fehler: nicht genug Arbeitsspeicher\n");
    }
    return 1;
}
