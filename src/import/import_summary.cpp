/*
 * Turns the findings of an import into text: the JSON of the columns file and the German report on
 * the console. Two index spaces meet here: reasons and plan columns go by position in the CSV
 * file, statistics and scales by position among the used columns. The reading report and the JSON
 * need finished passes, since their means divide by the number of kept records. Column names and
 * cell texts pass through printable on their way to the console, while the JSON takes the names as
 * read.
 */
#include "import/import_summary.h"

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "files/paths.h"
#include "files/text_reader.h"
#include "import/import_files.h"
#include "base/console.h"

// `j` counts from 0 and the number from 1, so j = 2 gives "Spalte 3". The name follows only where
// it differs from that title, which avoids "Spalte 3 'Spalte 3'".
std::string column_title(const plan& p, int j)
{
    const column& c = p.cols[static_cast<std::size_t>(j)];
    std::string t = "Spalte " + std::to_string(c.number);
    // An empty header field gives the column no name beyond its number.
    if (p.header && c.name != t)
        t += " '" + printable(c.name) + "'";
    return t;
}

// Classifies the text again with the opposite decimal sign. In a file read with decimal points,
// "3,5" is text, but it is a number with commas, so the hint names --decimal-comma.
std::string decimal_hint(const plan& p, const std::string& text)
{
    std::string scratch;
    if (cell_kind_of(text, !p.decimal_comma, scratch) != cell_kind::number)
        return "";
    return p.decimal_comma ? " (--decimal-point liest es als Zahl)"
                           : " (--decimal-comma liest es als Zahl)";
}

namespace {

// These words are written to the JSON, so changing one changes the file format. The switch has no
// default, which lets a compiler warn about an enumerator added without a word.
const char* scaling_word(scaling s)
{
    switch (s) {
    case scaling::z:
        return "z";
    case scaling::minmax:
        return "minmax";
    case scaling::robust:
        return "robust";
    case scaling::none:
        break;
    }
    return "none";
}

// For the console only; the JSON stores the character itself. Tab and space are named because they
// could not be seen between quotes. The comma is the last branch, so a further delimiter needs a
// line of its own.
const char* delimiter_word(char d)
{
    return d == '\t'   ? "tab"
           : d == ';'  ? "';'"
           : d == '|'  ? "'|'"
           : d == ' '  ? "Leerzeichen"
                       : "','";
}

// Call it only for a column that has a reason: the entry of a used column is null, and a
// std::string must not be built from that. The reasons are matched by their text, so a word
// changed where they are set must change here too.
std::string why_left_out(const import_findings& f, int j, const outputs& out)
{
    const std::string r = f.choice.reasons[static_cast<std::size_t>(j)];
    if (r == "label")
        return "Bezeichnung, nach " + out.labels;
    if (r == "id")
        return "Kennung, nach " + out.ids;
    if (r == "row names")
        return "Zeilennamen von R (Kennung ist --id)";
    if (r == "skip")
        return "--skip";
    if (r == "not selected")
        return "nicht in --columns";
    if (r == "empty")
        return "keine Werte";
    // What matches none of the words above is a text column. One sample cell with its line shows
    // the user where to look, and the hint is added when the decimal sign alone explains it.
    const cell_counts& c = f.cells.counts[static_cast<std::size_t>(j)];
    return "Text, zum Beispiel '" + printable(c.text_value) + "' in Zeile " +
           std::to_string(c.text_line) + decimal_hint(f.source, c.text_value);
}

// K, the share of the variance they keep, and their names.
void print_components(const column_rotation& r, const outputs& out)
{
    const std::size_t k = r.count();
    // Needs at least one component, as the first name is always read. One gives "PC1", two give
    // "PC1, PC2", and five give "PC1 ... PC5".
    say("\nHauptkomponenten: %zu von %zu Spalten, sie behalten %.1f%% der Varianz;\n"
        "geschrieben sind %s%s%s (die Drehung steht in %s).\n",
        k, r.dim, 100.0 * r.share, r.names.front().c_str(), k > 2 ? " ... " : k == 2 ? ", " : "",
        k > 1 ? r.names.back().c_str() : "", out.columns.c_str());
}

}  // namespace

std::string shell_word(const std::string& word)
{
    static constexpr std::string_view PLAIN =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.,+-=:@%";
    // An empty word is not plain: left bare it would vanish from the command line, so it comes out
    // as ''.
    bool plain = !word.empty(), ascii = true;
    for (unsigned char ch : word) {
        plain = plain && PLAIN.find(static_cast<char>(ch)) != std::string_view::npos;
        ascii = ascii && ch >= 0x20 && ch < 0x7f;
    }
    if (plain)
        return word;
    // Inside single quotes every byte stands for itself, a quote excepted.
    // Bytes the console does not show raw need bash's $'...' and \xHH.
    std::string q = ascii ? "'" : "$'";
    // Plain single quotes cannot hold a quote, so it closes them, adds an escaped quote and opens
    // them again. In the $'...' form the backslash is the escape character, hence it is doubled
    // there and a quote needs just one before it. The UTF-8 bytes C3 A4 become $'\xC3\xA4'.
    for (unsigned char ch : word) {
        if (ch == '\'') {
            q += ascii ? "'\\''" : "\\'";
        } else if (ch == '\\' && !ascii) {
            q += "\\\\";
        } else if (ch >= 0x20 && ch < 0x7f) {
            q += static_cast<char>(ch);
        } else {
            // Room for the backslash, the x, two hex digits and the terminating null.
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02X", ch);
            q += esc;
        }
    }
    return q + "'";
}

// The ordered JSON type keeps the keys in the order they are set here, so the same findings give
// the same text.
std::string columns_json(const import_findings& f)
{
    using json = nlohmann::ordered_json;
    const plan& p = f.source;
    json j;
    j["format"] = COLUMNS_FORMAT;
    // A reader that knows no rotation must not take the columns for NAME.ind's.
    j["version"] = f.rotation.present() ? COLUMNS_VERSION : 1;
    j["source"] = p.options.file;
    j["delimiter"] = std::string(1, p.delimiter);
    j["decimal"] = p.decimal_comma ? "comma" : "point";
    j["header"] = p.header;
    j["records"] = f.kept();
    j["dropped"] = f.taken.dropped.count;
    // True for any scaling, minmax and robust included; "scaling" tells which one.
    j["standardized"] = p.options.scale != scaling::none;
    j["scaling"] = scaling_word(p.options.scale);
    j["skip_lines"] = p.options.lines.skip_lines;
    j["comment"] = p.options.lines.comment != 0 ? json(std::string(1, p.options.lines.comment)) : json(nullptr);
    // Takes a column's index in the file, not its position among the used ones. Used, skipped,
    // label and id entries all start with this name and number.
    const auto named = [&](int k) {
        const column& c = p.cols[static_cast<std::size_t>(k)];
        json e;
        e["name"] = c.name;
        e["number"] = c.number;
        return e;
    };
    j["columns"] = json::array();
    // `d` runs over the used columns. With columns 0 and 2 used, d = 1 reads stats[1] and
    // scales[1], but the name and number of column 2, which is number 3.
    for (std::size_t d = 0; d < f.choice.used.size(); ++d) {
        const value_stats& s = f.taken.stats[d];
        const column_scale& c = f.scales[d];
        json e = named(f.choice.used[d]);
        e["min"] = s.min;
        e["mean"] = f.mean(d);
        e["max"] = s.max;
        e["center"] = c.center;
        e["scale"] = c.scale;
        // "center" and "scale" are there for every scaling; "sd", "median" and "mad" are extra
        // keys under the statistic's own name.
        if (p.options.scale == scaling::z)
            e["sd"] = c.scale;
        if (p.options.scale == scaling::robust) {
            e["median"] = c.center;
            e["mad"] = c.mad;
        }
        j["columns"].push_back(e);
    }
    j["skipped"] = json::array();
    // A null reason marks a used column, which is already listed above.
    for (int k = 0; k < static_cast<int>(p.fields); ++k) {
        const char* reason = f.choice.reasons[static_cast<std::size_t>(k)];
        if (reason == nullptr)
            continue;
        json e = named(k);
        e["reason"] = reason;
        j["skipped"].push_back(e);
    }
    // A role of -1 means there is no such column and is written as null, so both keys are always
    // present.
    j["label"] = f.roles.label >= 0 ? named(f.roles.label) : json(nullptr);
    j["id"] = f.roles.id >= 0 ? named(f.roles.id) : json(nullptr);
    if (f.rotation.present())
        j["components"] = rotation_json(f.rotation);
    // Names come from the CSV file and may not be valid UTF-8. With the replace handler such bytes
    // become U+FFFD; the default handler would throw.
    return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// At least one record must have been kept, or the means would divide by zero; the importer stops
// before this call when none is left.
void print_reading(const import_findings& f, const outputs& out)
{
    const plan& p = f.source;
    const import_options& o = p.options;
    const std::vector<int>& used = f.choice.used;
    const dropped_records& dropped = f.taken.dropped;
    say("Gelesen: %s (%sTrennzeichen %s, %s, %s)\n", p.source.c_str(),
        f.cells.compressed ? "gzip, " : "", delimiter_word(p.delimiter),
        p.decimal_comma ? "Dezimalkomma" : "Dezimalpunkt",
        p.header ? "mit Kopfzeile" : "ohne Kopfzeile");
    say("%lld %s, %zu %s\n", f.kept(), f.kept() == 1 ? "Datensatz" : "Datensaetze",
        used.size(), used.size() == 1 ? "Spalte" : "Spalten");
    if (dropped.count > 0) {
        say("Weggelassen: %lld Datensaetze mit fehlenden Werten\n", dropped.count);
        std::string lines;
        for (long long l : dropped.lines)
            lines += (lines.empty() ? "" : ", ") + std::to_string(l);
        // The list of lines can be shorter than the count. With 25 dropped and 20 lines listed,
        // the text ends in " und 5 weitere".
        const long long more = dropped.count - static_cast<long long>(dropped.lines.size());
        say("  %s %s%s\n", dropped.count == 1 ? "Zeile" : "Zeilen", lines.c_str(),
            more > 0 ? (" und " + std::to_string(more) + " weitere").c_str() : "");
    }
    // An id column without --id can only be R's row names, and the text says so. With neither, the
    // ids are line numbers.
    if (f.roles.id >= 0)
        say("Kennung: %s%s, nach %s\n", column_title(p, f.roles.id).c_str(),
            o.id ? "" : " (Zeilennamen von R)", out.ids.c_str());
    else
        say("Kennung: die Zeilennummer in %s, nach %s\n", p.source.c_str(), out.ids.c_str());
    // Minmax gets no extra heading, because the minimum and maximum it scales by are in the table
    // already.
    const char* extra = o.scale == scaling::z        ? "  Standardabweichung"
                        : o.scale == scaling::robust ? "  Median, MAD * 1.4826"
                                                     : "";
    say("\n  %-28s %16s %16s %16s%s\n", "Spalte", "Minimum", "Mittelwert", "Maximum", extra);
    for (std::size_t d = 0; d < used.size(); ++d) {
        const column& c = p.cols[static_cast<std::size_t>(used[d])];
        const value_stats& s = f.taken.stats[d];
        const std::string name = std::to_string(c.number) + " " + printable(c.name);
        // Minimum, mean and maximum are those of the source values, also when scaled values are
        // written.
        say("  %-28s %16.10g %16.10g %16.10g", name.c_str(), s.min, f.mean(d), s.max);
        if (o.scale == scaling::z)
            say("  %.10g", f.scales[d].scale);
        if (o.scale == scaling::robust)
            say("  %.10g, %.10g", f.scales[d].center, f.scales[d].scale);
        say("\n");
    }
    // Holds the heading back until the first unused column turns up, so it is left out when all
    // are used.
    bool any_left = false;
    for (int j = 0; j < static_cast<int>(p.fields); ++j) {
        if (f.choice.reasons[static_cast<std::size_t>(j)] == nullptr)
            continue;
        if (!any_left)
            say("\nNicht verwendet:\n");
        any_left = true;
        const column& c = p.cols[static_cast<std::size_t>(j)];
        say("  %d %s: %s\n", c.number, printable(c.name).c_str(), why_left_out(f, j, out).c_str());
    }
    // With no scaling this ends up at the robust text, which is then not printed.
    const char* formula = o.scale == scaling::z ? "z-Werte, (Wert - Mittelwert) / Standardabweichung"
                          : o.scale == scaling::minmax
                              ? "Werte von 0 bis 1, (Wert - Minimum) / (Maximum - Minimum)"
                              : "robuste Werte, (Wert - Median) / (MAD * 1.482602218505602)";
    if (o.scale != scaling::none)
        say("\nGeschrieben sind %s, mit %d Stellen;\ndie Werte je Spalte stehen in %s.\n",
            formula, WRITTEN_DIGITS, out.columns.c_str());
    if (f.rotation.present())
        print_components(f.rotation, out);
    if (f.taken.rounded.values > 0)
        say("\nGerundet: %lld Werte hatten mehr als %d gueltige Stellen; groesste relative "
            "Aenderung %.2g\n",
            f.taken.rounded.values, WRITTEN_DIGITS, f.taken.rounded.max_rel);
}

// The counts in parentheses are records, cluster range and dimension. The dimension is the number
// of components when there is a rotation, otherwise that of the used columns.
void print_written(const import_findings& f, const outputs& out)
{
    const import_options& o = f.source.options;
    const bool labelled = f.roles.label >= 0;
    say("\nGeschrieben: %s (%lld %d %d %zu), %s%s%s, %s, %s\n", out.inz.c_str(), f.kept(),
        o.c_min, o.c_max, f.written_dim(), out.ind.c_str(), labelled ? ", " : "",
        labelled ? out.labels.c_str() : "", out.ids.c_str(), out.columns.c_str());
    const std::filesystem::path dir(o.dats);
    // The directory ends in '/', so its own filename is empty and parent_path removes just the
    // slash: "../dats/" becomes "../dats", whose filename is "dats".
    const bool named_dats = dir.parent_path().filename() == "dats";
    const std::string name = shell_word(o.name);
    // The default directory is reached from where the user stands. Any other has to lie beside the
    // working directory, and the closing note appears when its last part is not "dats".
    if (o.dats == DATA_DIR)
        say("Weiter, in diesem Verzeichnis: fuzzclust %s 2 0\n", name.c_str());
    else
        say("Weiter, in einem Arbeitsverzeichnis neben %s: fuzzclust %s 2 0\n", o.dats.c_str(),
            name.c_str());
    if (!named_dats)
        say("(fuzzclust liest den Datensatz aus ../dats/)\n");
}
