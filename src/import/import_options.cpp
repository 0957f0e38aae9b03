/*
 * Turns the command line into import_options, or stops with a message about the first word that
 * does not fit. parse_options() answers a request for help first, then lets CLI11 sort the words
 * into strings and flags, and afterwards checks and converts these itself, so that the messages
 * are the program's own. The options on the CSV dialect sit in csv_words, which is registered with
 * add_to() before the parse and evaluated with apply() after it. Limits that depend on the data,
 * such as the number of components, are left to later steps.
 */
#include "import/import_options.h"

#include <CLI/CLI.hpp>

#include <cstring>

#include "files/dataset_files.h"
#include "files/text_reader.h"
#include "base/console.h"
#include "base/run_state.h"

// The default 2-5 and the range 1 to 10 are written out here, while the code uses the initial
// value of `clusters` in parse_options() and MAX_CLUST; a change there needs one here too.
const char* const IMPORT_USAGE =
    "Aufruf: fuzzclust-import [Optionen] DATEI NAME\n"
    "  liest die CSV-Datei DATEI und schreibt den Datensatz NAME (NAME.inz und NAME.ind)\n"
    "  in das Datenverzeichnis ../dats/; danach: fuzzclust NAME 2 0\n"
    "  DATEI - liest die Standardeingabe; gzip-Dateien werden entpackt\n"
    "Optionen:\n"
    "  --dats DIR            anderes Datenverzeichnis (wird bei Bedarf angelegt)\n"
    "  --delimiter D         Trennzeichen , ; | tab oder space (Folgen von Leerzeichen\n"
    "                        und Tabs wie bei R's write.table; sonst erkannt)\n"
    "  --skip-lines N        die ersten N Zeilen ueberspringen\n"
    "  --comment C           Zeilen, die mit dem Zeichen C beginnen, ueberspringen\n"
    "  --header, --no-header erste Zeile ist (k)eine Kopfzeile (sonst erkannt)\n"
    "  --decimal-comma       Dezimalkomma: 3,9 ist 3.9 (Vorgabe bei ; als Trennzeichen)\n"
    "  --decimal-point       Dezimalpunkt (Vorgabe sonst)\n"
    "  --columns LISTE       nur diese Spalten, in dieser Reihenfolge (Namen oder\n"
    "                        Nummern ab 1, durch Kommas getrennt; mehrfach moeglich)\n"
    "  --skip LISTE          diese Spalten weglassen\n"
    "  --label SPALTE        Spalte als Bezeichnung nach NAME.labels (z. B. die Art)\n"
    "  --id SPALTE           Spalte als Kennung nach NAME.ids (sonst R's Zeilennamen,\n"
    "                        sonst die Zeilennummer)\n"
    "  --missing refuse|drop leere oder NA-Zellen: abbrechen (Vorgabe) oder\n"
    "                        die Datensaetze weglassen\n"
    "  --scale z|minmax|robust  je Spalte: z-Werte (Mittelwert 0, Standardabweichung 1),\n"
    "                        auf 0 bis 1, oder (Wert - Median) / (MAD * 1.4826)\n"
    "  --standardize         wie --scale z\n"
    "  --components K|P%     statt der (skalierten) Spalten ihre ersten K Hauptkomponenten\n"
    "                        PC1 ... PCK, oder die wenigsten, die P Prozent der Varianz\n"
    "                        behalten; die Drehung steht in NAME.columns\n"
    "  --clusters MIN-MAX    Clusterzahlen fuer NAME.inz, 1 bis 10 (Vorgabe 2-5)\n"
    "  --force               vorhandene NAME.inz und NAME.ind ueberschreiben\n"
    "                        (gespeicherte Zentren gehen verloren)\n"
    "  -h, --help            diese Hilfe\n";

char delimiter_from(const std::string& word)
{
    if (word == "," || word == ";" || word == "|")
        return word[0];
    // Accepts the word, a real tab character, and the two characters backslash and t, which is
    // what arrives when the shell does not turn \t into a tab.
    if (word == "tab" || word == "\t" || word == "\\t")
        return '\t';
    // Gives BLANKS and not ' ', so a run of blanks separates two fields once instead of producing
    // empty fields.
    if (word == "space" || word == " ")
        return BLANKS;
    fail("Trennzeichen '%s', erlaubt sind , ; | tab und space", printable(word).c_str());
}

namespace {

// The program's limits, said about the option: the parameter file that
// would carry the range is never written.
void cluster_range(const std::string& word, int& c_min, int& c_max)
{
    // The search starts at the second character, so a leading minus stays part of the first
    // number. "2-5" gives 2 and 5; "4" has no dash and gives 4 for both ends.
    const std::size_t dash = word.find('-', 1);
    const std::string lo = word.substr(0, dash);
    const std::string hi = dash == std::string::npos ? lo : word.substr(dash + 1);
    if (!parse_int_token(lo, c_min) || !parse_int_token(hi, c_max))
        fail("--clusters '%s': erwartet MIN-MAX mit Clusterzahlen von 1 bis %d, zum Beispiel 2-5",
             printable(word).c_str(), MAX_CLUST);
    if (c_min < 1 || c_max > MAX_CLUST)
        fail("--clusters %d-%d: erlaubt sind Clusterzahlen von 1 bis %d", c_min, c_max,
             MAX_CLUST);
    if (c_min > c_max)
        fail("--clusters %d-%d: die kleinste Clusterzahl ist groesser als die groesste", c_min,
             c_max);
    // The message spells the count as a sum over the range: for 2-5 that is 2 + 3 + 4 + 5 = 14
    // models.
    const int needed = models_needed(c_min, c_max);
    if (needed > MAX_MODELS)
        fail("--clusters %d-%d braucht %d Modelle (%d + ... + %d), hoechstens %d erlaubt", c_min,
             c_max, needed, c_min, c_max, MAX_MODELS);
}

// --components K or P%; whether K fits the columns is known only after
// the first pass.
void component_count(const std::string& word, import_options& o)
{
    o.components_option = "--components " + printable(word);
    const bool percent = !word.empty() && word.back() == '%';
    const std::string number = percent ? word.substr(0, word.size() - 1) : word;
    double share = 0.0;
    // "90%" becomes the share 0.9; 0% is refused and 100% accepted.
    if (percent && parse_real_token(number, share) && share > 0.0 && share <= 100.0) {
        o.components_share = share / 100.0;
        return;
    }
    // Without the test for the percent sign, "150%" would fail as a share and then pass as 150
    // components.
    if (!percent && parse_int_token(number, o.components) && o.components >= 1)
        return;
    fail("--components '%s': erwartet eine Zahl von Hauptkomponenten ab 1 oder einen Anteil "
         "der Varianz ueber 0 bis 100%%, zum Beispiel 10 oder 90%%",
         printable(word).c_str());
}

// The flags of the importer, which take no value.
constexpr const char* IMPORT_FLAGS[] = {"--header",        "--no-header",   "--decimal-comma",
                                        "--decimal-point", "--standardize", "--force"};

}  // namespace

// CLI11 keeps references to these members and fills them during the parse, so the object must
// outlive it and hold nothing useful before.
void csv_words::add_to(CLI::App& app)
{
    app.add_option("--delimiter", delimiter);
    app.add_flag("--header", header);
    app.add_flag("--no-header", no_header);
    app.add_flag("--decimal-comma", comma);
    app.add_flag("--decimal-point", point);
    app.add_option("--missing", missing);
}

void csv_words::apply(dialect_options& dialect, bool& drop_missing) const
{
    if (header && no_header)
        fail("--header und --no-header schliessen einander aus");
    if (comma && point)
        fail("--decimal-comma und --decimal-point schliessen einander aus");
    // With neither flag given the choice stays at detect, which leaves the question to
    // guess_dialect().
    dialect.header = header ? choice::yes : no_header ? choice::no : choice::detect;
    dialect.decimal_comma = comma ? choice::yes : point ? choice::no : choice::detect;
    // Without --delimiter the caller's value stays, by default 0 for detected.
    if (delimiter)
        dialect.delimiter = delimiter_from(*delimiter);
    if (missing != "refuse" && missing != "drop")
        fail("--missing '%s', erlaubt sind refuse und drop", printable(missing).c_str());
    drop_missing = missing == "drop";
}

// Works on the raw words because CLI11 itself takes a value after a flag, as in --force=false.
// Each flag registered with add_flag() has to be in the list passed here, or it escapes this
// check.
void refuse_flag_values(int argc, char** argv, std::span<const char* const> flags)
{
    for (int i = 1; i < argc; ++i) {
        // Words after "--" are operands, so one that looks like a flag with a value is left alone
        // there.
        if (std::strcmp(argv[i], "--") == 0)
            return;
        for (const char* flag : flags) {
            const std::size_t len = std::strlen(flag);
            // Requiring '=' right behind the name keeps a longer option that begins with the same
            // letters from matching. The index is valid, as the first len characters were just
            // found equal.
            if (std::strncmp(argv[i], flag, len) == 0 && argv[i][len] == '=')
                fail("Option %s nimmt keinen Wert ('%s')", flag,
                     printable(argv[i] + len + 1).c_str());
        }
    }
}

void refuse_parse_error(const CLI::ParseError& e, const char* program)
{
    const std::string what = e.what();
    // CLI11 puts the option's name before the first colon of its message; without a colon the
    // whole text is kept. The tests below lean on the library's wording too, so check them when it
    // is updated.
    const std::string option = what.substr(0, what.find(':'));
    if (e.get_name() == "ArgumentMismatch" && what.find("missing") != std::string::npos)
        fail("Option %s braucht einen Wert", printable(option).c_str());
    if (e.get_name() == "ArgumentMismatch")
        fail("Option %s ist nur einmal erlaubt", printable(option).c_str());
    fail("Aufruf ungueltig; %s --help zeigt die Optionen", program);
}

import_options parse_options(int argc, char** argv)
{
    import_options o;
    // Help wins over faulty words, since it returns before anything is checked. File and name are
    // still empty then, so the caller has to look at `help` first.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            o.help = true;
            return o;
        }
    }
    csv_words csv;
    // The default goes through cluster_range() like a typed value.
    std::string clusters = "2-5";
    // Optional, so that an option given with an empty value can be told from one not given.
    std::optional<std::string> label, id, skip_lines, comment, scale, components;
    bool standardize = false;
    CLI::App app{"", "fuzzclust-import"};
    // Called without a name, this removes CLI11's built-in help option; help was handled above.
    app.set_help_flag();
    // Unknown words are collected in remaining() instead of raising an error, so the loop after
    // the parse can name them.
    app.allow_extras();
    app.add_option("file", o.file);
    app.add_option("name", o.name);
    app.add_option("--dats", o.dats);
    csv.add_to(app);
    // A list option would otherwise go on taking the words behind it: in "--columns a,b data.csv
    // iris" the file and the name would become columns. Now each use takes one word and splits it
    // at the commas.
    app.add_option("--columns", o.columns)->delimiter(',')->allow_extra_args(false);
    app.add_option("--skip", o.skip)->delimiter(',')->allow_extra_args(false);
    app.add_option("--label", label);
    app.add_option("--id", id);
    app.add_option("--skip-lines", skip_lines);
    app.add_option("--comment", comment);
    app.add_option("--scale", scale);
    app.add_flag("--standardize", standardize);
    app.add_option("--components", components);
    app.add_option("--clusters", clusters);
    app.add_flag("--force", o.force);
    // Has to come before the parse, which would accept such values without complaint.
    refuse_flag_values(argc, argv, IMPORT_FLAGS);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        refuse_parse_error(e, "fuzzclust-import");
    }
    for (const std::string& word : app.remaining()) {
        // A lone "-" means standard input and is no option; when it is left over, it counts as one
        // operand too many.
        if (word.size() > 1 && word[0] == '-' && word != "--")
            fail("unbekannte Option '%s'; fuzzclust-import --help zeigt die Optionen",
                 printable(word).c_str());
        if (word != "--")
            fail("Angabe '%s' zu viel: erwartet DATEI NAME", printable(word).c_str());
    }
    if (o.file.empty() || o.name.empty())
        fail("DATEI und NAME erwartet; fuzzclust-import --help zeigt die Optionen");
    csv.apply(o.dialect, o.drop_missing);
    if (skip_lines) {
        int n = 0;
        if (!parse_int_token(*skip_lines, n) || n < 0)
            fail("--skip-lines '%s': erwartet eine Zeilenzahl von 0 an",
                 printable(*skip_lines).c_str());
        o.lines.skip_lines = n;
    }
    if (comment) {
        // The size is in bytes, so a character such as § is refused, having two bytes in UTF-8. A
        // quote or a line end would clash with the syntax of the CSV file itself.
        if (comment->size() != 1 || (*comment)[0] == '"' || (*comment)[0] == '\n' ||
            (*comment)[0] == '\r')
            fail("--comment '%s': erwartet ein einzelnes Byte, ein ASCII-Zeichen wie # (kein \" "
                 "und kein Zeilenende)",
                 printable(*comment).c_str());
        o.lines.comment = (*comment)[0];
    }
    if (scale) {
        if (*scale == "z")
            o.scale = scaling::z;
        else if (*scale == "minmax")
            o.scale = scaling::minmax;
        else if (*scale == "robust")
            o.scale = scaling::robust;
        else
            fail("--scale '%s', erlaubt sind z, minmax und robust", printable(*scale).c_str());
        // --standardize beside --scale z asks for the same thing and passes; beside minmax or
        // robust it contradicts.
        if (standardize && o.scale != scaling::z)
            fail("--standardize und --scale %s schliessen einander aus", scale->c_str());
        // Keeps the option the user typed next to the scaling, since two spellings lead to
        // scaling::z.
        o.scale_option = "--scale " + *scale;
    } else if (standardize) {
        o.scale = scaling::z;
        o.scale_option = "--standardize";
    }
    if (components)
        component_count(*components, o);
    o.id = id;
    o.label = label;
    cluster_range(clusters, o.c_min, o.c_max);
    // Tested before back(), which is undefined on an empty string.
    if (o.dats.empty())
        fail("--dats braucht ein Verzeichnis");
    // File names are built by plain joining, so "data" and "iris" need the slash to give
    // data/iris.inz.
    if (o.dats.back() != '/')
        o.dats += '/';
    return o;
}
