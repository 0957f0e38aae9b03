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

outputs::outputs(const import_options& o)
    : inz(o.dats + o.name + ".inz"),
      ind(o.dats + o.name + ".ind"),
      labels(o.dats + o.name + LABELS_SUFFIX),
      ids(o.dats + o.name + IDS_SUFFIX),
      columns(o.dats + o.name + COLUMNS_SUFFIX)
{
}

std::string column_title(const plan& p, int j)
{
    const column& c = p.cols[static_cast<std::size_t>(j)];
    std::string t = "Spalte " + std::to_string(c.number);
    // An empty header field gives the column no name beyond its number.
    if (p.header && c.name != t)
        t += " '" + printable(c.name) + "'";
    return t;
}

std::string decimal_hint(const plan& p, const std::string& text)
{
    std::string scratch;
    if (cell_kind_of(text, !p.decimal_comma, scratch) != cell_kind::number)
        return "";
    return p.decimal_comma ? " (--decimal-point liest es als Zahl)"
                           : " (--decimal-comma liest es als Zahl)";
}

namespace {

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

const char* delimiter_word(char d)
{
    return d == '\t'   ? "tab"
           : d == ';'  ? "';'"
           : d == '|'  ? "'|'"
           : d == ' '  ? "Leerzeichen"
                       : "','";
}

std::string why_left_out(const plan& p, const column& c, const outputs& out)
{
    const std::string r = c.reason;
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
    return "Text, zum Beispiel '" + printable(c.text_value) + "' in Zeile " +
           std::to_string(c.text_line) + decimal_hint(p, c.text_value);
}

}  // namespace

std::string shell_word(const std::string& word)
{
    static constexpr std::string_view PLAIN =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.,+-=:@%";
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
    for (unsigned char ch : word) {
        if (ch == '\'') {
            q += ascii ? "'\\''" : "\\'";
        } else if (ch == '\\' && !ascii) {
            q += "\\\\";
        } else if (ch >= 0x20 && ch < 0x7f) {
            q += static_cast<char>(ch);
        } else {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02X", ch);
            q += esc;
        }
    }
    return q + "'";
}

std::string columns_json(const plan& p)
{
    using json = nlohmann::ordered_json;
    json j;
    j["format"] = COLUMNS_FORMAT;
    j["version"] = COLUMNS_VERSION;
    j["source"] = p.options.file;
    j["delimiter"] = std::string(1, p.delimiter);
    j["decimal"] = p.decimal_comma ? "comma" : "point";
    j["header"] = p.header;
    j["records"] = p.kept();
    j["dropped"] = p.dropped;
    j["standardized"] = p.options.scale != scaling::none;
    j["scaling"] = scaling_word(p.options.scale);
    j["skip_lines"] = p.options.lines.skip_lines;
    j["comment"] = p.options.lines.comment != 0 ? json(std::string(1, p.options.lines.comment)) : json(nullptr);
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
        e["mean"] = p.mean(c);
        e["max"] = c.max;
        e["center"] = c.center;
        e["scale"] = c.scale;
        if (p.options.scale == scaling::z)
            e["sd"] = c.scale;
        if (p.options.scale == scaling::robust) {
            e["median"] = c.center;
            e["mad"] = c.mad;
        }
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
    j["id"] = p.id >= 0 ? named(p.id) : json(nullptr);
    return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

void print_reading(const plan& p, const outputs& out)
{
    const import_options& o = p.options;
    say("Gelesen: %s (%sTrennzeichen %s, %s, %s)\n", p.source.c_str(),
        p.compressed ? "gzip, " : "", delimiter_word(p.delimiter),
        p.decimal_comma ? "Dezimalkomma" : "Dezimalpunkt",
        p.header ? "mit Kopfzeile" : "ohne Kopfzeile");
    say("%lld %s, %zu %s\n", p.kept(), p.kept() == 1 ? "Datensatz" : "Datensaetze",
        p.used.size(), p.used.size() == 1 ? "Spalte" : "Spalten");
    if (p.dropped > 0) {
        say("Weggelassen: %lld Datensaetze mit fehlenden Werten\n", p.dropped);
        std::string lines;
        for (long long l : p.dropped_lines)
            lines += (lines.empty() ? "" : ", ") + std::to_string(l);
        const long long more = p.dropped - static_cast<long long>(p.dropped_lines.size());
        say("  %s %s%s\n", p.dropped == 1 ? "Zeile" : "Zeilen", lines.c_str(),
            more > 0 ? (" und " + std::to_string(more) + " weitere").c_str() : "");
    }
    if (p.id >= 0)
        say("Kennung: %s%s, nach %s\n", column_title(p, p.id).c_str(),
            o.id ? "" : " (Zeilennamen von R)", out.ids.c_str());
    else
        say("Kennung: die Zeilennummer in %s, nach %s\n", p.source.c_str(), out.ids.c_str());
    const char* extra = o.scale == scaling::z        ? "  Standardabweichung"
                        : o.scale == scaling::robust ? "  Median, MAD * 1.4826"
                                                     : "";
    say("\n  %-28s %16s %16s %16s%s\n", "Spalte", "Minimum", "Mittelwert", "Maximum", extra);
    for (int j : p.used) {
        const column& c = p.cols[static_cast<std::size_t>(j)];
        const std::string name = std::to_string(c.number) + " " + printable(c.name);
        say("  %-28s %16.10g %16.10g %16.10g", name.c_str(), c.min,
            p.mean(c), c.max);
        if (o.scale == scaling::z)
            say("  %.10g", c.scale);
        if (o.scale == scaling::robust)
            say("  %.10g, %.10g", c.center, c.scale);
        say("\n");
    }
    bool any_left = false;
    for (const column& c : p.cols) {
        if (c.reason == nullptr)
            continue;
        if (!any_left)
            say("\nNicht verwendet:\n");
        any_left = true;
        say("  %d %s: %s\n", c.number, printable(c.name).c_str(), why_left_out(p, c, out).c_str());
    }
    const char* formula = o.scale == scaling::z ? "z-Werte, (Wert - Mittelwert) / Standardabweichung"
                          : o.scale == scaling::minmax
                              ? "Werte von 0 bis 1, (Wert - Minimum) / (Maximum - Minimum)"
                              : "robuste Werte, (Wert - Median) / (MAD * 1.482602218505602)";
    if (o.scale != scaling::none)
        say("\nGeschrieben sind %s, mit %d Stellen;\ndie Werte je Spalte stehen in %s.\n",
            formula, WRITTEN_DIGITS, out.columns.c_str());
    if (p.rounded.values > 0)
        say("\nGerundet: %lld Werte hatten mehr als %d gueltige Stellen; groesste relative "
            "Aenderung %.2g\n",
            p.rounded.values, WRITTEN_DIGITS, p.rounded.max_rel);
}

void print_written(const plan& p, const outputs& out)
{
    const import_options& o = p.options;
    say("\nGeschrieben: %s (%lld %d %d %zu), %s%s%s, %s, %s\n", out.inz.c_str(), p.kept(),
        o.c_min, o.c_max, p.used.size(), out.ind.c_str(), p.label >= 0 ? ", " : "",
        p.label >= 0 ? out.labels.c_str() : "", out.ids.c_str(), out.columns.c_str());
    const std::filesystem::path dir(o.dats);
    const bool named_dats = dir.parent_path().filename() == "dats";
    const std::string name = shell_word(o.name);
    if (o.dats == DATA_DIR)
        say("Weiter, in diesem Verzeichnis: fuzzclust %s 2 0\n", name.c_str());
    else
        say("Weiter, in einem Arbeitsverzeichnis neben %s: fuzzclust %s 2 0\n", o.dats.c_str(),
            name.c_str());
    if (!named_dats)
        say("(fuzzclust liest den Datensatz aus ../dats/)\n");
}

