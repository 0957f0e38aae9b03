/*
 * Turns the command line of fuzzclust-assign into one assign_options record, or refuses it with a
 * German message. A request for help is looked for first and ends the work at once. Otherwise
 * CLI11 stores the values of the named options, and the words it leaves over are sorted into
 * unknown options and the four positional arguments. The two numeric arguments are checked for
 * their form here, not for their range.
 */
#include "assign/assign_options.h"

#include <CLI/CLI.hpp>

#include <cstring>
#include <optional>
#include <utility>

#include "base/console.h"
#include "base/tokens.h"
#include "import/import_options.h"

const char* const ASSIGN_USAGE =
    "Aufruf: fuzzclust-assign [Optionen] NAME METHOD C DATEI\n"
    "  ordnet die Datensaetze der CSV-Datei DATEI den Clustern zu, die fuzzclust fuer den\n"
    "  Datensatz NAME mit dem Verfahren METHOD (0 FCM, 1 AGG, 2 FCM & AGG) und C Clustern\n"
    "  gefunden hat; das Modell schreibt fuzzclust-report NAME METHOD. Ausgabe (CSV):\n"
    "  id,cluster,u1,...,uC,far, je Datensatz seine Kennung (R's Zeilenname, sonst seine\n"
    "  Zeile in DATEI), sein Cluster, seine Zugehoerigkeiten und far 1, wenn er fern von\n"
    "  jedem Zentrum liegt (die Zugehoerigkeiten 1/C sagen dann nichts)\n"
    "Optionen:\n"
    "  --dats DIR            anderes Datenverzeichnis (Vorgabe ../dats)\n"
    "  --model DATEI         Modelldatei (Vorgabe DIR/NAME-report/NAMEc<C>-model.csv)\n"
    "  --out DATEI           Ausgabe in diese Datei statt auf die Standardausgabe\n"
    "  --delimiter D         Trennzeichen , ; | oder tab (sonst erkannt)\n"
    "  --header, --no-header erste Zeile ist (k)eine Kopfzeile (sonst erkannt)\n"
    "  --decimal-comma       Dezimalkomma: 3,9 ist 3.9 (Vorgabe bei ; als Trennzeichen)\n"
    "  --decimal-point       Dezimalpunkt (Vorgabe sonst)\n"
    "  --missing refuse|drop leere oder NA-Zellen: abbrechen (Vorgabe) oder\n"
    "                        die Datensaetze weglassen\n"
    "  -h, --help            diese Hilfe\n";

namespace {

constexpr const char* FLAGS[] = {"--header", "--no-header", "--decimal-comma", "--decimal-point"};

// The argument's name goes in as what, so that one message serves both METHOD and C.
int whole_number(const std::string& word, const char* what)
{
    int v = 0;
    if (!parse_int_token(word, v))
        fail("%s '%s' ist keine ganze Zahl; fuzzclust-assign --help zeigt den Aufruf", what,
             printable(word).c_str());
    return v;
}

}  // namespace

assign_options parse_assign_options(int argc, char** argv)
{
    assign_options o;
    // Scanning ahead of the parse lets help win over mistakes elsewhere: "--foo 1 -h" gives help,
    // not a refusal. The other fields then keep their defaults, so a caller must test help before
    // using them. After "--" a "-h" is an ordinary word.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0)
            break;
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            o.help = true;
            return o;
        }
    }
    std::vector<std::string> words;
    csv_words csv;
    CLI::App app{"", "fuzzclust-assign"};
    // Called without a name, this removes CLI11's built-in help option.
    app.set_help_flag();
    // Words CLI11 can't match land in remaining() instead of raising an error; the positional
    // arguments arrive that way too.
    app.allow_extras();
    app.add_option("--dats", o.dats);
    app.add_option("--model", o.model);
    app.add_option("--out", o.out);
    csv.add_to(app);
    // This must come before the parse, as CLI11 itself accepts a value attached to a flag, such as
    // "--header=false".
    refuse_flag_values(argc, argv, FLAGS);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        refuse_parse_error(e, "fuzzclust-assign");
    }
    bool after_dashes = false;
    for (const std::string& word : app.remaining()) {
        // Only the first "--" is a separator; a second one counts as a positional word.
        if (!after_dashes && word == "--") {
            after_dashes = true;
            continue;
        }
        // A lone "-" and negative numbers pass as positional words, so "-1" for C reaches
        // whole_number, while "-x" is refused unless it follows "--".
        if (!after_dashes && word.size() > 1 && word[0] == '-' && !is_real_token(word))
            fail("unbekannte Option '%s'; fuzzclust-assign --help zeigt die Optionen",
                 printable(word).c_str());
        words.push_back(word);
    }
    if (words.size() < 4)
        fail("NAME METHOD C DATEI erwartet; fuzzclust-assign --help zeigt den Aufruf");
    if (words.size() > 4)
        fail("Angabe '%s' zu viel: erwartet NAME METHOD C DATEI", printable(words[4]).c_str());
    o.name = words[0];
    o.method = whole_number(words[1], "METHOD");
    o.n_clust = whole_number(words[2], "C");
    o.file = words[3];
    csv.apply(o.dialect, o.drop_missing);
    using given = std::pair<const char*, const std::string*>;
    for (const auto& [option, value] : {given{"--dats", &o.dats}, given{"--model", &o.model},
                                        given{"--out", &o.out}}) {
        // An empty model or out stands for the default, so an explicit --out "" would pass for an
        // option not given; count() tells the two apart.
        if (app.count(option) > 0 && value->empty())
            fail("Option %s braucht einen Wert", option);
    }
    return o;
}
