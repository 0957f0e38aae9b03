#include "import/importer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "files/dataset_files.h"
#include "files/dataset_lock.h"
#include "files/paths.h"
#include "files/temp_files.h"
#include "files/text_reader.h"
#include "import/csv_input.h"
#include "import/csv_values.h"
#include "import/import_files.h"
#include "import/import_options.h"
#include "run/console.h"
#include "run/run_state.h"

namespace {

constexpr int SAMPLE_RECORDS = 50;  // records the header is guessed from

struct column {
    std::string name;  // header text, or "Spalte <number>"
    int number = 0;    // from 1
    long long numbers = 0, missing = 0, texts = 0;
    long long text_line = 0, missing_line = 0;  // first of each, 0 for none
    std::string text_value, missing_value;
    const char* reason = nullptr;  // why it is left out (NAME.columns word)
    // Used columns: statistics of the source values of the kept records.
    double min = 0.0, max = 0.0, sum = 0.0, sq_dev = 0.0;
    double center = 0.0, scale = 1.0;
};

// What the import found and decided about the CSV file.
struct plan {
    explicit plan(const import_options& opts) : o(opts) {}
    const import_options& o;
    char delimiter = ',';
    bool decimal_comma = false;
    bool header = false;
    std::size_t fields = 0;
    std::vector<column> cols;
    std::vector<int> used;  // column indices in the order of NAME.ind
    int label = -1;
    long long records = 0;  // data records in the file
    long long dropped = 0;  // of them, left out for a missing value
    rounding rounded;
};

std::string title(const plan& p, int j)
{
    const column& c = p.cols[static_cast<std::size_t>(j)];
    std::string t = "Spalte " + std::to_string(c.number);
    if (p.header)
        t += " '" + shown(c.name) + "'";
    return t;
}

const char* delimiter_word(char d)
{
    return d == '\t' ? "tab" : d == ';' ? "';'" : d == '|' ? "'|'" : "','";
}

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
            const cell_kind k = read_cell(f, comma, scratch).kind;
            any_text = any_text || k == cell_kind::text;
            any_number = any_number || k == cell_kind::number;
        }
        return any_text && !any_number;
    }
    for (std::size_t j = 0; j < first.size(); ++j) {
        if (read_cell(first[j], comma, scratch).kind != cell_kind::text)
            continue;
        bool numbers_below = true, some = false;
        for (std::size_t r = 1; r < sample.size() && j < sample[r].size(); ++r) {
            const cell_kind k = read_cell(sample[r][j], comma, scratch).kind;
            numbers_below = numbers_below && k != cell_kind::text;
            some = some || k == cell_kind::number;
        }
        if (numbers_below && some)
            return true;
    }
    return false;
}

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

// A column given by its header name or its number from 1.
int resolve(const plan& p, const std::string& spec, const char* option)
{
    int found = -1, matches = 0;
    for (int j = 0; p.header && j < static_cast<int>(p.fields); ++j) {
        if (p.cols[static_cast<std::size_t>(j)].name == spec) {
            found = j;
            ++matches;
        }
    }
    if (matches > 1)
        fail("%s '%s': %d Spalten in %s heissen so; bitte die Nummer angeben", option,
             shown(spec).c_str(), matches, p.o.file.c_str());
    if (matches == 1)
        return found;
    int n = 0;
    if (parse_int_token(spec, n) && n >= 1 && n <= static_cast<int>(p.fields))
        return n - 1;
    fail("%s '%s': keine solche Spalte in %s (%zu Spalten%s)", option, shown(spec).c_str(),
         p.o.file.c_str(), p.fields, p.header ? ", Namen aus der Kopfzeile" : ", ohne Kopfzeile");
}

// First pass: every record has the same fields; the kind of every cell.
void survey(plan& p, csv_input& in)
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
        ++p.records;
        for (std::size_t j = 0; j < p.fields; ++j) {
            column& c = p.cols[j];
            const std::string_view raw = r.fields[j];
            if (static_cast<int>(j) == p.label) {
                if (raw.find_first_of("\r\n") != std::string_view::npos)
                    fail("%s, Zeile %lld, %s: die Bezeichnung enthaelt einen Zeilenumbruch",
                         in.path().c_str(), r.line, title(p, static_cast<int>(j)).c_str());
                continue;
            }
            switch (read_cell(raw, p.decimal_comma, scratch).kind) {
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
    });
    if (p.records == 0)
        fail("%s enthaelt keine Datensaetze%s", in.path().c_str(),
             p.header ? " (nur die Kopfzeile)" : "");
    if (p.records > INT_MAX)
        fail("%s enthaelt mehr als %d Datensaetze", in.path().c_str(), INT_MAX);
}

// Points to the other decimal sign when the text would be a number with it.
std::string decimal_hint(const plan& p, const std::string& text)
{
    std::string scratch;
    if (read_cell(text, !p.decimal_comma, scratch).kind != cell_kind::number)
        return "";
    return p.decimal_comma ? " (--decimal-point liest es als Zahl)"
                           : " (--decimal-comma liest es als Zahl)";
}

[[noreturn]] void refuse_text(const plan& p, int j)
{
    const column& c = p.cols[static_cast<std::size_t>(j)];
    fail("%s, Zeile %lld, %s: '%s' ist keine endliche Zahl%s", p.o.file.c_str(), c.text_line,
         title(p, j).c_str(), shown(c.text_value).c_str(), decimal_hint(p, c.text_value).c_str());
}

void choose_columns(plan& p)
{
    const import_options& o = p.o;
    const int n = static_cast<int>(p.fields);
    std::vector<bool> skipped(p.fields, false);
    for (const std::string& s : o.skip)
        skipped[static_cast<std::size_t>(resolve(p, s, "--skip"))] = true;
    if (!o.columns.empty()) {
        for (const std::string& s : o.columns) {
            const int j = resolve(p, s, "--columns");
            if (j == p.label)
                fail("--columns '%s': %s ist die Bezeichnung (--label)", shown(s).c_str(),
                     title(p, j).c_str());
            if (std::find(p.used.begin(), p.used.end(), j) != p.used.end())
                fail("--columns '%s': %s ist schon gewaehlt", shown(s).c_str(),
                     title(p, j).c_str());
            if (!skipped[static_cast<std::size_t>(j)])
                p.used.push_back(j);
        }
    }
    for (int j = 0; j < n; ++j) {
        column& c = p.cols[static_cast<std::size_t>(j)];
        const bool listed = std::find(p.used.begin(), p.used.end(), j) != p.used.end();
        if (j == p.label)
            c.reason = "label";
        else if (skipped[static_cast<std::size_t>(j)])
            c.reason = "skip";
        else if (listed && c.texts > 0)
            refuse_text(p, j);
        else if (listed)
            continue;
        else if (!o.columns.empty())
            c.reason = "not selected";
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
             shown(c.missing_value).c_str());
    }
}

// One pass over the records that go into the data set: `visit` gets the
// used columns' cells (in the order of NAME.ind) and the label field.
template <class Visit>
void each_kept(plan& p, csv_input& in, Visit&& visit)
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
        const std::string_view label =
            p.label >= 0 ? r.fields[static_cast<std::size_t>(p.label)] : std::string_view();
        visit(cells, label);
    });
    if (seen != p.records)
        fail("%s hat sich waehrend des Einlesens geaendert", in.path().c_str());
}

long long kept(const plan& p) { return p.records - p.dropped; }

// The files of the data set, each under its temporary name until commit.
struct outputs {
    std::string inz, ind, labels, columns;
    explicit outputs(const import_options& o)
        : inz(o.dats + o.name + ".inz"),
          ind(o.dats + o.name + ".ind"),
          labels(o.dats + o.name + LABELS_SUFFIX),
          columns(o.dats + o.name + COLUMNS_SUFFIX)
    {
    }
};

void write_line(temp_file& f, const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), f.get());
}

// Statistics of the kept records and, without --standardize, the data and
// label files; with it, two more passes: the deviations, then the files.
void write_data(plan& p, csv_input& in, temp_file& ind, temp_file* labels)
{
    const std::size_t dim = p.used.size();
    std::string line;
    const auto write_record = [&](const std::vector<cell_value>& cells, std::string_view label,
                                  bool scaled) {
        line.clear();
        for (std::size_t d = 0; d < dim; ++d) {
            if (d > 0)
                line += ' ';
            const column& c = p.cols[static_cast<std::size_t>(p.used[d])];
            if (scaled)
                append_rounded(line, (cells[d].value - c.center) / c.scale);
            else
                append_number(line, cells[d], p.rounded);
        }
        line += '\n';
        write_line(ind, line);
        if (labels != nullptr) {
            line.assign(label);
            line += '\n';
            write_line(*labels, line);
        }
    };
    long long n = 0;
    each_kept(p, in, [&](const std::vector<cell_value>& cells, std::string_view label) {
        for (std::size_t d = 0; d < dim; ++d) {
            column& c = p.cols[static_cast<std::size_t>(p.used[d])];
            const double v = cells[d].value;
            c.min = n == 0 ? v : std::min(c.min, v);
            c.max = n == 0 ? v : std::max(c.max, v);
            c.sum += v;
        }
        ++n;
        if (!p.o.standardize)
            write_record(cells, label, false);
    });
    if (n == 0)
        fail("%s: alle %lld Datensaetze haben fehlende Werte", p.o.file.c_str(), p.records);
    if (!p.o.standardize)
        return;
    for (int j : p.used) {
        column& c = p.cols[static_cast<std::size_t>(j)];
        c.center = c.sum / static_cast<double>(n);
    }
    each_kept(p, in, [&](const std::vector<cell_value>& cells, std::string_view) {
        for (std::size_t d = 0; d < dim; ++d) {
            column& c = p.cols[static_cast<std::size_t>(p.used[d])];
            const double dev = cells[d].value - c.center;
            c.sq_dev += dev * dev;
        }
    });
    for (int j : p.used) {
        column& c = p.cols[static_cast<std::size_t>(j)];
        // The sample deviation (n - 1), as R's sd() and scale() give it.
        c.scale = n > 1 ? std::sqrt(c.sq_dev / static_cast<double>(n - 1)) : 0.0;
        if (c.min == c.max || !(c.scale > 0.0))
            fail("%s ist konstant (%.10g) und laesst sich nicht standardisieren; --skip laesst "
                 "sie weg",
                 title(p, j).c_str(), c.min);
        if (!std::isfinite(c.center) || !std::isfinite(c.scale))
            fail("%s: Mittelwert oder Standardabweichung ist keine endliche Zahl (Werte zu "
                 "gross)",
                 title(p, j).c_str());
    }
    each_kept(p, in, [&](const std::vector<cell_value>& cells, std::string_view label) {
        write_record(cells, label, true);
    });
}

std::string columns_json(const plan& p)
{
    using json = nlohmann::ordered_json;
    json j;
    j["format"] = COLUMNS_FORMAT;
    j["version"] = COLUMNS_VERSION;
    j["source"] = p.o.file;
    j["delimiter"] = std::string(1, p.delimiter);
    j["decimal"] = p.decimal_comma ? "comma" : "point";
    j["header"] = p.header;
    j["records"] = kept(p);
    j["dropped"] = p.dropped;
    j["standardized"] = p.o.standardize;
    const auto named = [&](int k) {
        const column& c = p.cols[static_cast<std::size_t>(k)];
        json e;
        e["name"] = c.name;
        e["number"] = c.number;
        return e;
    };
    j["columns"] = json::array();
    for (int k : p.used) {
        const column& c = p.cols[static_cast<std::size_t>(k)];
        json e = named(k);
        e["min"] = c.min;
        e["mean"] = c.sum / static_cast<double>(kept(p));
        e["max"] = c.max;
        e["center"] = c.center;
        e["scale"] = c.scale;
        j["columns"].push_back(e);
    }
    j["skipped"] = json::array();
    for (int k = 0; k < static_cast<int>(p.fields); ++k) {
        if (p.cols[static_cast<std::size_t>(k)].reason == nullptr)
            continue;
        json e = named(k);
        e["reason"] = p.cols[static_cast<std::size_t>(k)].reason;
        j["skipped"].push_back(e);
    }
    j["label"] = p.label >= 0 ? named(p.label) : json(nullptr);
    return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string why_left_out(const plan& p, const column& c, const outputs& out)
{
    const std::string r = c.reason;
    if (r == "label")
        return "Bezeichnung, nach " + out.labels;
    if (r == "skip")
        return "--skip";
    if (r == "not selected")
        return "nicht in --columns";
    if (r == "empty")
        return "keine Werte";
    return "Text, zum Beispiel '" + shown(c.text_value) + "' in Zeile " +
           std::to_string(c.text_line) + decimal_hint(p, c.text_value);
}

void print_summary(const plan& p, const outputs& out)
{
    const import_options& o = p.o;
    say("Gelesen: %s (Trennzeichen %s, %s, %s)\n", o.file.c_str(), delimiter_word(p.delimiter),
        p.decimal_comma ? "Dezimalkomma" : "Dezimalpunkt",
        p.header ? "mit Kopfzeile" : "ohne Kopfzeile");
    say("%lld Datensaetze, %zu Spalten\n", kept(p), p.used.size());
    if (p.dropped > 0)
        say("Weggelassen: %lld Datensaetze mit fehlenden Werten\n", p.dropped);
    say("\n  %-28s %16s %16s %16s%s\n", "Spalte", "Minimum", "Mittelwert", "Maximum",
        o.standardize ? "  Standardabweichung" : "");
    for (int j : p.used) {
        const column& c = p.cols[static_cast<std::size_t>(j)];
        const std::string name = std::to_string(c.number) + " " + shown(c.name);
        say("  %-28s %16.10g %16.10g %16.10g", name.c_str(), c.min,
            c.sum / static_cast<double>(kept(p)), c.max);
        if (o.standardize)
            say("  %.10g", c.scale);
        say("\n");
    }
    bool any_left = false;
    for (const column& c : p.cols) {
        if (c.reason == nullptr)
            continue;
        if (!any_left)
            say("\nNicht verwendet:\n");
        any_left = true;
        say("  %d %s: %s\n", c.number, shown(c.name).c_str(), why_left_out(p, c, out).c_str());
    }
    if (o.standardize)
        say("\nGeschrieben sind z-Werte, (Wert - Mittelwert) / Standardabweichung, mit %d "
            "Stellen;\ndie Werte je Spalte stehen in %s.\n",
            WRITTEN_DIGITS, out.columns.c_str());
    if (p.rounded.values > 0)
        say("\nGerundet: %lld Werte hatten mehr als %d gueltige Stellen; groesste relative "
            "Aenderung %.2g\n",
            p.rounded.values, WRITTEN_DIGITS, p.rounded.max_rel);
    say("\nGeschrieben: %s (%lld %d %d %zu), %s%s%s, %s\n", out.inz.c_str(), kept(p), o.c_min,
        o.c_max, p.used.size(), out.ind.c_str(), p.label >= 0 ? ", " : "",
        p.label >= 0 ? out.labels.c_str() : "", out.columns.c_str());
    const std::filesystem::path dir(o.dats);
    const bool named_dats = dir.parent_path().filename() == "dats";
    if (o.dats == DATA_DIR)
        say("Weiter, in diesem Verzeichnis: fuzzclust %s 2 0\n", o.name.c_str());
    else
        say("Weiter, in einem Arbeitsverzeichnis neben %s: fuzzclust %s 2 0\n", o.dats.c_str(),
            o.name.c_str());
    if (!named_dats)
        say("(fuzzclust liest den Datensatz aus ../dats/)\n");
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

void import_dataset(const import_options& o)
{
    check_dataset_name(o.name.c_str());
    const outputs out(o);
    // The header's limits, with the program's own messages; the data's
    // size is checked again once it is known. The centre search's own limit
    // is the run's matter: the import writes no centres.
    auto rs = std::make_unique<run_state>();
    rs->n_data = 1;
    rs->dim = 1;
    rs->c_min = o.c_min;
    rs->c_max = o.c_max;
    rs->read_models = true;
    check_header_limits(*rs, out.inz.c_str());

    const dataset_lock lock(o.dats, o.name, dataset_lock::if_missing::allow);
    if (!o.force)
        refuse_existing(out);

    csv_input in(o.file);
    plan p(o);
    read_dialect(p, in);
    if (o.label)
        p.label = resolve(p, *o.label, "--label");
    survey(p, in);
    choose_columns(p);
    rs->n_data = static_cast<int>(p.records);
    rs->dim = static_cast<int>(std::min<std::size_t>(p.used.size(), INT_MAX));
    check_header_limits(*rs, out.inz.c_str());

    std::error_code ec;
    std::filesystem::create_directories(o.dats, ec);
    if (ec)
        fail("Datenverzeichnis %s kann nicht angelegt werden", o.dats.c_str());
    temp_file ind(out.ind, "Datendatei");
    std::optional<temp_file> labels;
    if (p.label >= 0)
        labels.emplace(out.labels, "Bezeichnungsdatei");
    write_data(p, in, ind, labels ? &*labels : nullptr);
    rs->n_data = static_cast<int>(kept(p));
    check_header_limits(*rs, out.inz.c_str());

    temp_file columns(out.columns, "Spaltendatei");
    const std::string json = columns_json(p);
    std::fputs(json.c_str(), columns.get());
    temp_file inz(out.inz, "Parameterdatei");
    std::fprintf(inz.get(), "%d %d %d %d\n", rs->n_data, rs->c_min, rs->c_max, rs->dim);

    // NAME.inz last: until it is renamed, fuzzclust still sees the old set
    // or none.
    ind.commit();
    if (labels)
        labels->commit();
    else if (::unlink(out.labels.c_str()) != 0 && errno != ENOENT)
        fail("alte Bezeichnungsdatei %s kann nicht entfernt werden", out.labels.c_str());
    columns.commit();
    inz.commit();
    print_summary(p, out);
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
