// fuzzclust-import run as a child process in a fresh tree: the CSV file in
// work/, the data set written to ../dats/ (dats/ of the tree).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/run_tree.h"

namespace {

const std::string EXAMPLES = FUZZCLUST_EXAMPLES;

// Runs the importer on `csv` as in.csv with the data set name x. The tests that use this helper
// therefore look for x.ind, x.inz and so on in the data directory; one that needs another name or
// CSV path calls run_tree::run itself.
run_result import(const run_tree& t, const std::string& csv, std::vector<std::string> args)
{
    t.put("work/in.csv", csv);
    // The two operands go before the options: {"--skip", "b"} becomes in.csv x --skip b. `args` is
    // taken by value, so a row of the constant table keeps its own list.
    args.insert(args.begin(), {"in.csv", "x"});
    run_options o;
    // Without this the tree runs fuzzclust itself, as the calls of run without options further
    // down do.
    o.program = FUZZCLUST_IMPORT_BIN;
    return t.run(args, o);
}

// The numbers 1 to `count` on one line, separated by commas: numbers_line(3) is "1,2,3\n". The
// table calls it with 151, one column past the limit of 150. A count of 0 would give an empty
// string without a line end.
std::string numbers_line(int count)
{
    std::string s;
    // The last number gets the line end in place of a comma, so the line has exactly `count`
    // fields and no empty one at its end.
    for (int k = 1; k <= count; ++k)
        s += std::to_string(k) + (k < count ? "," : "\n");
    return s;
}

// One row of the table. `message` decides how the row is read: if it is empty the import must
// succeed and the three file contents are compared, otherwise the import must be refused and ind,
// inz and labels are not looked at. A refusal entered without its message would thus be tested as
// a success.
struct import_case {
    // Shown with each failed check of the row, so it should tell the rows apart.
    const char* what;
    std::string csv;
    // The options alone; import() puts the file and the data set name before them.
    std::vector<std::string> args;
    // Success: the data file, the parameter file and the labels ("" for no
    // labels file). Failure: the message, the last line of the output.
    std::string ind, inz, labels, message;
};

const std::vector<import_case> CASES = {
    {"header line detected", "a,b\n1,2\n3,4\n", {}, "1 2\n3 4\n", "2 2 5 2\n", "", ""},
    {"no header line", "1,2\n3,4\n", {}, "1 2\n3 4\n", "2 2 5 2\n", "", ""},
    {"header forced on numbers", "1,2\n3,4\n", {"--header"}, "3 4\n", "1 2 5 2\n", "", ""},
    {"quoted fields, delimiters and quotes inside, as label",
     "v,name\n1,\"a,b\"\n\"2\",\"c \"\"d\"\"\"\n", {"--label", "name"}, "1\n2\n", "2 2 5 1\n",
     "a,b\nc \"d\"\n", ""},
    {"semicolons with decimal commas", "a;b\n3,9;4\n-1,5;2e3\n", {}, "3.9 4\n-1.5 2e3\n",
     "2 2 5 2\n", "", ""},
    {"decimal point forced with semicolons", "a;b\n3.9;4\n", {"--decimal-point"}, "3.9 4\n",
     "1 2 5 2\n", "", ""},
    {"tabs, blanks around values", "a\tb\n 1\t2 \n", {}, "1 2\n", "1 2 5 2\n", "", ""},
    {"byte order mark, CR-LF, blank lines", "\xEF\xBB\xBF" "a,b\r\n1,2\r\n\r\n3,4\r\n", {},
     "1 2\n3 4\n", "2 2 5 2\n", "", ""},
    {"text column left out", "a,t,b\n1,x,2\n3,4,5\n", {}, "1 2\n3 5\n", "2 2 5 2\n", "", ""},
    {"text first seen in a later record", "a,b\n1,2\n3,x\n", {}, "1\n3\n", "2 2 5 1\n", "", ""},
    {"a missing cell in a column that turns out to be text drops nothing",
     "a,b\n1,NA\n2,x\n3,4\n", {"--missing", "drop"}, "1\n2\n3\n", "3 2 5 1\n", "", ""},
    {"more than ten digits rounded, others kept as written",
     "a,b\n1.23456789012,0.1000000000000\n2.5e-3,-7\n", {}, "1.23456789 0.1000000000000\n2.5e-3 -7\n",
     "2 2 5 2\n", "", ""},
    {"columns by name and number, in the order given", "a,b,c\n1,2,3\n", {"--columns", "c,1"},
     "3 1\n", "1 2 5 2\n", "", ""},
    {"skip by name", "a,b,c\n1,2,3\n", {"--skip", "b"}, "1 3\n", "1 2 5 2\n", "", ""},
    {"cluster range", "1\n2\n", {"--clusters", "3-4"}, "1\n2\n", "2 3 4 1\n", "", ""},
    {"missing cells dropped with their labels", "a,b,s\n1,2,p\n3,NA,q\n,5,r\n6,7,s\n",
     {"--missing", "drop", "--label", "s"}, "1 2\n6 7\n", "2 2 5 2\n", "p\ns\n", ""},
    {"standardized", "a\n1\n2\n3\n", {"--standardize"}, "-1\n0\n1\n", "3 2 5 1\n", "", ""},
    // Not constant: their deviations square to zero, but in units of the
    // range the z-scores are +-1/sqrt(2), up to the few digits the
    // smallest doubles carry.
    {"values near the smallest doubles standardized", "a\n1e-320\n2e-320\n", {"--standardize"},
     "-0.7071977638\n0.7071977638\n", "2 2 5 1\n", "", ""},
    // Rounded to nearest, 1.7976931348623157e308 would become
    // 1.797693135e+308, past the largest double.
    {"the largest doubles cut toward zero", "a\n1.7976931348623157e308\n-1.7976931348623157e308\n",
     {}, "1.797693134e+308\n-1.797693134e+308\n", "2 2 5 1\n", "", ""},
    {"CR alone ends a line", "a,b\r1,2\r\r3,4\r", {}, "1 2\n3 4\n", "2 2 5 2\n", "", ""},
    // The CSV is data for R and pandas, not a spreadsheet: nothing is
    // escaped against formulas.
    {"labels beginning with = + - @ kept as they are", "v,s\n1,=1+2\n2,+x\n3,-y\n4,@z\n",
     {"--label", "s"}, "1\n2\n3\n4\n", "4 2 5 1\n", "=1+2\n+x\n-y\n@z\n", ""},

    {"missing cell refused", "a,b\n1,2\n3,NA\n", {}, "", "", "",
     "Fehler: in.csv, Zeile 3, Spalte 2 'b': Wert fehlt ('NA'); --missing drop laesst solche "
     "Datensaetze weg"},
    {"empty cell refused", "1,2\n3,\n", {}, "", "", "",
     "Fehler: in.csv, Zeile 2, Spalte 2: Wert fehlt (''); --missing drop laesst solche "
     "Datensaetze weg"},
    {"ragged row", "a,b\n1,2\n3\n", {}, "", "", "",
     "Fehler: in.csv, Zeile 3: 1 statt 2 Felder (wie im ersten Datensatz)"},
    {"ragged row after CR line ends", "a,b\r1,2\r\r3\r", {}, "", "", "",
     "Fehler: in.csv, Zeile 4: 1 statt 2 Felder (wie im ersten Datensatz)"},
    {"151 columns", numbers_line(151), {}, "", "", "",
     "Fehler: in.csv: 151 Spalten mit Zahlen, hoechstens 150 erlaubt; --columns oder --skip "
     "waehlt Spalten aus"},
    {"more than ten clusters", "1\n", {"--clusters", "2-11"}, "", "", "",
     "Fehler: --clusters 2-11: erlaubt sind Clusterzahlen von 1 bis 10"},
    {"no cluster", "1\n", {"--clusters", "0-5"}, "", "", "",
     "Fehler: --clusters 0-5: erlaubt sind Clusterzahlen von 1 bis 10"},
    {"more than fifty centres", "1\n", {"--clusters", "1-10"}, "", "", "",
     "Fehler: --clusters 1-10 braucht 55 Modelle (1 + ... + 10), hoechstens 50 erlaubt"},
    {"text in a chosen column", "a,b\n1,2\n3,x\n", {"--columns", "b"}, "", "", "",
     "Fehler: in.csv, Zeile 3, Spalte 2 'b': 'x' ist keine endliche Zahl"},
    {"point decimals under the comma default", "a;b\n1.5;2\n", {"--columns", "a"}, "", "", "",
     "Fehler: in.csv, Zeile 2, Spalte 1 'a': '1.5' ist keine endliche Zahl (--decimal-point "
     "liest es als Zahl)"},
    {"no column of numbers", "a,b\nx,y\n1,z\n", {"--no-header"}, "", "", "",
     "Fehler: in.csv: keine Spalte mit Zahlen bleibt uebrig (Spalten mit Text werden "
     "weggelassen)"},
    {"unknown column", "a,b\n1,2\n", {"--label", "c"}, "", "", "",
     "Fehler: --label 'c': keine solche Spalte in in.csv (2 Spalten, Namen aus der Kopfzeile)"},
    {"label with a line end", "a,s\n1,\"p\nq\"\n", {"--label", "s"}, "", "", "",
     "Fehler: in.csv, Zeile 2, Spalte 2 's': die Bezeichnung enthaelt einen Zeilenumbruch"},
    {"quote inside a field", "a,b\n1,x\"y\n", {}, "", "", "",
     "Fehler: in.csv, Zeile 2: Anfuehrungszeichen an falscher Stelle (ein Feld mit \" muss "
     "ganz in \"...\" stehen, \" darin verdoppelt)"},
    {"quote not closed", "a,b\n1,2\n3,\"4\n", {}, "", "", "",
     "Fehler: in.csv: Anfuehrungszeichen nach Zeile 2 nicht geschlossen"},
    // Each line is short enough; the record they make is held until it
    // ends, and so refused where it passes 1 MiB, by the line it began on.
    {"a quote left open over more than 1 MiB", "a,b\n1,2\n3,\"" + std::string(700000, 'x') +
     "\n" + std::string(700000, 'y') + "\n5,6\n", {}, "", "", "",
     "Fehler: in.csv, Zeile 3: der Datensatz ist laenger als 1 MiB, so lang darf keiner sein (ein "
     "Anfuehrungszeichen nicht geschlossen? keine CSV-Datei?)"},
    {"constant column standardized", "a,b\n1,5\n2,5\n", {"--standardize"}, "", "", "",
     "Fehler: Spalte 2 'b' ist konstant (5) und laesst sich nicht standardisieren; --skip "
     "laesst sie weg"},
    // Named all at once, with the --skip that leaves them out.
    {"constant columns listed together", "a,b,c,d\n1,5,0,2\n2,5,0,3\n", {"--standardize"}, "",
     "", "",
     "Fehler: 2 Spalten sind konstant und lassen sich nicht standardisieren: Spalte 2 'b' (5), "
     "Spalte 3 'c' (0); --skip 2,3 laesst sie weg"},
    {"more components than columns", "a,b,c\n1,2,3\n4,5,7\n", {"--components", "4"}, "", "", "",
     "Fehler: --components 4: es gibt nur 3 Spalten, also hoechstens 3 Hauptkomponenten"},
    {"no component", "a,b\n1,2\n", {"--components", "0"}, "", "", "",
     "Fehler: --components '0': erwartet eine Zahl von Hauptkomponenten ab 1 oder einen Anteil "
     "der Varianz ueber 0 bis 100%, zum Beispiel 10 oder 90%"},
    {"a share above all of it", "a,b\n1,2\n", {"--components", "120%"}, "", "", "",
     "Fehler: --components '120%': erwartet eine Zahl von Hauptkomponenten ab 1 oder einen "
     "Anteil der Varianz ueber 0 bis 100%, zum Beispiel 10 oder 90%"},
    {"components of one record", "a,b\n1,2\n", {"--components", "1"}, "", "", "",
     "Fehler: in.csv: --components 1 braucht mindestens 2 Datensaetze, es bleibt nur einer"},
    {"one record standardized", "a,b\n1,2\n", {"--standardize"}, "", "", "",
     "Fehler: in.csv: --standardize braucht mindestens 2 Datensaetze, es bleibt nur einer (die "
     "Standardabweichung teilt durch n - 1)"},
    {"header only", "a,b\n", {}, "", "", "", "Fehler: in.csv enthaelt keine Datensaetze (nur die Kopfzeile)"},
    {"every record dropped", "a,b\n1,NA\nNA,2\n", {"--missing", "drop"}, "", "", "",
     "Fehler: in.csv: alle 2 Datensaetze haben fehlende Werte"},
    {"bad cluster range", "1\n", {"--clusters", "2:5"}, "", "", "",
     "Fehler: --clusters '2:5': erwartet MIN-MAX mit Clusterzahlen von 1 bis 10, zum Beispiel "
     "2-5"},
    {"unknown option", "1\n", {"--colums", "a"}, "", "", "",
     "Fehler: unbekannte Option '--colums'; fuzzclust-import --help zeigt die Optionen"},
    {"a comment character of two bytes", "1\n", {"--comment", "\xC3\xA9"}, "", "", "",
     "Fehler: --comment '\\xC3\\xA9': erwartet ein einzelnes Byte, ein ASCII-Zeichen wie # (kein "
     "\" und kein Zeilenende)"},
    {"option without its value", "1\n", {"--label"}, "", "", "",
     "Fehler: Option --label braucht einen Wert"},
    {"a flag with a value", "1\n", {"--force=no"}, "", "", "",
     "Fehler: Option --force nimmt keinen Wert ('no')"},
};

// Runs each row of CASES through the importer and checks either the refusal or the files written.
// The messages are compared word for word, so a changed wording in the importer needs the same
// change in the table.
TEST(Import, FixtureTable)
{
    for (const import_case& c : CASES) {
        SCOPED_TRACE(c.what);
        // A new tree for each row: an x.inz left by the row before would make the next import stop
        // and ask for --force.
        run_tree t;
        const run_result r = import(t, c.csv, c.args);
        if (!c.message.empty()) {
            EXPECT_EQ(r.status, 1);
            // Just the last line is compared; whatever the importer printed before the error does
            // not matter here.
            EXPECT_EQ(last_line(r.out), c.message);
            // This holds for errors at any point, also for those found after the records were
            // read, such as a constant column. The importer must know that the import will succeed
            // before it writes its first file.
            EXPECT_TRUE(t.dats_files().empty()) << "nothing is written";
            continue;
        }
        // ASSERT leaves the whole test, not just this row: after an import that fails unexpectedly
        // the remaining rows are not run. The EXPECT checks let the loop go on.
        ASSERT_EQ(r.status, 0) << r.out;
        // Not const, because the lookups by [] below need a map that can change: a name that is
        // missing is inserted with empty contents, and then differs from the expected text.
        auto files = t.dats_files();
        EXPECT_EQ(files["x.ind"], c.ind);
        EXPECT_EQ(files["x.inz"], c.inz);
        EXPECT_EQ(files.count("x.columns"), 1u);
        EXPECT_EQ(files.count("x.ids"), 1u);
        // Asked with count, and before any lookup by [], since such a lookup would itself add
        // x.labels to the map and spoil both this check and the number of files below.
        EXPECT_EQ(files.count("x.labels"), c.labels.empty() ? 0u : 1u);
        if (!c.labels.empty()) {
            EXPECT_EQ(files["x.labels"], c.labels);
        }
        // Four files are always due: x.ind, x.inz, x.columns and x.ids. With a label column
        // x.labels is the fifth.
        EXPECT_EQ(files.size(), c.labels.empty() ? 4u : 5u) << "no temporary file stays";
    }
}

// One CSV in which a column is left out for each of the three reasons: id by --skip, note as text,
// s as label. Just the second column stays as data, and both the JSON file and the console must
// account for the others.
TEST(Import, ColumnsFileAndSummaryNameWhatWasLeftOut)
{
    run_tree t;
    // The semicolons bring in the decimal comma, so the column kept holds 1.5 and 2.5, mean 2.0.
    // The empty note in the second record is not refused as a missing value, since that column is
    // text and left out.
    const run_result r =
        import(t, "id;h\xC3\xB6he;note;s\n7;1,5;gut;a\n8;2,5;;b\n", {"--skip", "id", "--label", "s"});
    ASSERT_EQ(r.status, 0) << r.out;
    // Compared as one string, so the order of the keys, the indentation and the form of the
    // numbers (2.0, not 2) are fixed too. The center 0.0 and scale 1.0 go with scaling "none". In
    // the file the column name keeps its UTF-8 bytes.
    EXPECT_EQ(t.get("dats/x.columns"),
              "{\n"
              "  \"format\": \"fuzzclust-import columns\",\n"
              "  \"version\": 1,\n"
              "  \"source\": \"in.csv\",\n"
              "  \"delimiter\": \";\",\n"
              "  \"decimal\": \"comma\",\n"
              "  \"header\": true,\n"
              "  \"records\": 2,\n"
              "  \"dropped\": 0,\n"
              "  \"standardized\": false,\n"
              "  \"scaling\": \"none\",\n"
              "  \"skip_lines\": 0,\n"
              "  \"comment\": null,\n"
              "  \"columns\": [\n"
              "    {\n"
              "      \"name\": \"h\xC3\xB6he\",\n"
              "      \"number\": 2,\n"
              "      \"min\": 1.5,\n"
              "      \"mean\": 2.0,\n"
              "      \"max\": 2.5,\n"
              "      \"center\": 0.0,\n"
              "      \"scale\": 1.0\n"
              "    }\n"
              "  ],\n"
              "  \"skipped\": [\n"
              "    {\n"
              "      \"name\": \"id\",\n"
              "      \"number\": 1,\n"
              "      \"reason\": \"skip\"\n"
              "    },\n"
              "    {\n"
              "      \"name\": \"note\",\n"
              "      \"number\": 3,\n"
              "      \"reason\": \"text\"\n"
              "    },\n"
              "    {\n"
              "      \"name\": \"s\",\n"
              "      \"number\": 4,\n"
              "      \"reason\": \"label\"\n"
              "    }\n"
              "  ],\n"
              "  \"label\": {\n"
              "    \"name\": \"s\",\n"
              "    \"number\": 4\n"
              "  },\n"
              "  \"id\": null\n"
              "}\n");
    // The console stays ASCII: the column name's bytes are shown escaped.
    EXPECT_NE(r.out.find("2 h\\xC3\\xB6he"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  1 id: --skip\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  3 note: Text, zum Beispiel 'gut' in Zeile 2\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  4 s: Bezeichnung, nach ../dats/x.labels\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nWeiter, in diesem Verzeichnis: fuzzclust x 2 0\n"), std::string::npos)
        << r.out;
    // Bytes from 0x80 up fail whether char is signed or not: as negative values they are below
    // 0x20, as unsigned ones not below 0x7f. Tabs and carriage returns fail as well.
    for (char ch : r.out)
        EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << r.out;
}

// A parameter file may hold centres that took a search to find, so an import over it must be asked
// for. The stored file here has two centre rows after its first line, which a plain import would
// lose.
TEST(Import, ExistingParameterFileNeedsForce)
{
    run_tree t;
    const std::string stored = "2 2 2 1\n1.0000000000e+00 \n2.0000000000e+00 \n";
    t.put_dataset("x", stored, "1\n2\n");
    t.put("dats/x.labels", "old\nold\n");
    // The new CSV has three records and the stored data two, so any file that was overwritten
    // would show.
    const run_result refused = import(t, "1\n5\n9\n", {});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(last_line(refused.out),
              "Fehler: ../dats/x.inz gibt es schon (sie kann gespeicherte Zentren enthalten); "
              "--force ueberschreibt sie");
    // The refusal must come before either file is touched: new data beside the old parameter file
    // would no longer fit its record count.
    EXPECT_EQ(t.get("dats/x.inz"), stored);
    EXPECT_EQ(t.get("dats/x.ind"), "1\n2\n");

    const run_result forced = import(t, "1\n5\n9\n", {"--force"});
    ASSERT_EQ(forced.status, 0) << forced.out;
    // The file is replaced, not merged: the centre rows are gone, and the cluster range 2-2 is
    // back at the default 2-5.
    EXPECT_EQ(t.get("dats/x.inz"), "3 2 5 1\n");
    EXPECT_EQ(t.get("dats/x.ind"), "1\n5\n9\n");
    EXPECT_FALSE(t.exists("dats/x.labels")) << "an old label file would pair the wrong records";
}

// Uses --dats with a directory that does not exist yet, first with a CSV that is refused at its
// third line, then with a good one.
TEST(Import, DataDirectoryMadeOnlyForACompleteImport)
{
    run_tree t;
    const run_result refused = import(t, "a,b\n1,2\n3\n", {"--dats", "../new"});
    EXPECT_EQ(refused.status, 1);
    // The path ../new is relative to work/, so it would appear as new/ in the tree.
    EXPECT_FALSE(t.exists("new"));
    // Neither new nor new/sub exists at this point, so the importer has to make both levels.
    const run_result made = import(t, "a,b\n1,2\n", {"--dats", "../new/sub"});
    ASSERT_EQ(made.status, 0) << made.out;
    EXPECT_EQ(t.get("new/sub/x.ind"), "1 2\n");
    // The hint differs from the usual one because fuzzclust reads from ../dats/: it would not find
    // this data set from the current directory.
    EXPECT_NE(made.out.find("Weiter, in einem Arbeitsverzeichnis neben ../new/sub/: fuzzclust x 2 0\n"
                            "(fuzzclust liest den Datensatz aus ../dats/)\n"),
              std::string::npos)
        << made.out;
}

// A real fuzzclust run holds the data set while two imports are tried, one onto the same data set
// and one into the directory the run works in.
TEST(Import, RefusedWhileARunHoldsTheDataSet)
{
    run_tree t;
    t.add_sample("iris");
    // The search pauses at its end, holding the data set, until its
    // standard input is closed.
    child_process run(t.work, {"iris", "0", "0"});
    // Waiting for the prompt makes the order certain. An import started earlier could come before
    // the run has taken its locks, and would then succeed.
    ASSERT_TRUE(run.read_until("Center -->", std::chrono::seconds(20))) << run.out();
    t.put("work/in.csv", "1\n2\n");
    run_options o;
    o.program = FUZZCLUST_IMPORT_BIN;
    // With --force, as iris.inz exists: otherwise the refusal could come from that file and would
    // say nothing about the lock.
    const run_result r = t.run({"in.csv", "iris", "--force"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(last_line(r.out), "Fehler: mit dem Datensatz iris laeuft bereits ein anderer Lauf");
    // The run also holds its working directory: a new data set there is
    // refused, and the message does not call the run an import.
    const run_result here = t.run({"in.csv", "fresh", "--dats", "."}, o);
    EXPECT_EQ(here.status, 1);
    EXPECT_EQ(last_line(here.out),
              "Fehler: im Datenverzeichnis ./ laeuft bereits ein anderer Lauf oder Import");
    EXPECT_FALSE(t.exists("work/fresh.inz"));
    // Has to come before the wait: the run reads from its standard input and would otherwise never
    // end.
    run.close_stdin();
    EXPECT_EQ(run.wait().status, 0);
    // Despite --force the data are still the bundled ones, not the two records of in.csv.
    EXPECT_EQ(t.get("dats/iris.ind"), read_file(EXAMPLES + "/iris.ind"));
}

// Two imports of the same new data set would mix their files, and there is
// no parameter file yet to lock: the one that finds the data directory
// locked stops before it writes anything.
TEST(Import, NewDataSetRefusedWhileAnotherImportHoldsTheDataDirectory)
{
    // The test plays the other import itself by holding the lock on the directory, so no timing
    // between two processes is involved.
    run_tree t;
    const int fd = ::open(t.dats.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // flock locks are advisory and belong to the open file description, so the importer notices
    // this one by trying to lock the directory through its own descriptor. LOCK_NB makes the test
    // fail at once rather than hang should the lock be taken.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const run_result refused = import(t, "a,b\n1,2\n", {});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(last_line(refused.out),
              "Fehler: im Datenverzeichnis ../dats/ laeuft bereits ein anderer Lauf oder Import");
    // The whole directory is checked, which would also show a temporary file.
    EXPECT_TRUE(std::filesystem::is_empty(t.dats));
    ::close(fd);
    // Closing the descriptor gave up the lock, so the same import now goes through. This shows
    // that the lock alone was the reason for the refusal.
    const run_result made = import(t, "a,b\n1,2\n", {});
    ASSERT_EQ(made.status, 0) << made.out;
    EXPECT_EQ(t.get("dats/x.ind"), "1 2\n");
}

// The bundled CSV, imported with its species as label, is the bundled
// sample: the same files, and fuzzclust on it runs exactly as on the sample.
TEST(Import, IrisCsvRoundTrip)
{
    // Two trees, one filled by the importer and one with the bundled sample, each then given the
    // same run.
    run_tree imported, sample;
    run_options o;
    o.program = FUZZCLUST_IMPORT_BIN;
    // The cluster range has to be given: the default 2-5 would write another first line than the
    // one in the bundled iris.inz.
    const run_result r = imported.run(
        {EXAMPLES + "/../iris.csv", "iris", "--label", "species", "--clusters", "2-4"}, o);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(imported.get("dats/iris.ind"), read_file(EXAMPLES + "/iris.ind"));
    EXPECT_EQ(imported.get("dats/iris.inz"), read_file(EXAMPLES + "/iris.inz"));
    const std::string labels = imported.get("dats/iris.labels");
    EXPECT_EQ(labels.substr(0, 7), "setosa\n");
    // One line for each of the 150 records, so labels and records pair up by position.
    EXPECT_EQ(std::count(labels.begin(), labels.end(), '\n'), 150);

    sample.add_sample("iris");
    const run_result a = imported.run({"iris", "2", "0"});
    const run_result b = sample.run({"iris", "2", "0"});
    ASSERT_EQ(a.status, 0) << a.out;
    EXPECT_EQ(a.out, b.out);
    auto files = imported.dats_files();
    // These three come from the import alone; the sample has no counterpart, so they are taken out
    // before the two sets are compared.
    files.erase("iris.labels");
    files.erase("iris.ids");
    files.erase("iris.columns");
    // The states name the data set's files by their digest, NAME.columns
    // with them: the same but for that line.
    auto sample_files = sample.dats_files();
    // Pointers, because a braced list of the maps themselves would hold copies and the edits would
    // be lost. The pattern takes in the line ends on both sides of the digest line and puts one
    // back, so the lines around it stay apart. It needs a line before the digest, and would not
    // match one at the very start.
    for (auto* set : {&files, &sample_files})
        for (auto& [file, bytes] : *set)
            if (file.ends_with(".state"))
                bytes = std::regex_replace(bytes, std::regex("\ndigest [^\n]*\n"), "\n");
    // Compared whole, not printed: the scratch files are binary.
    EXPECT_TRUE(files == sample_files);
    EXPECT_TRUE(imported.work_files() == sample.work_files());
}

// Data with more digits than a centre row keeps: after the import, the
// centres a search appends read back as the very records it chose, so a
// run with the stored centres repeats the search run bit for bit.
TEST(Import, StoredCentresRepeatTheSearchRun)
{
    // A fixed seed, so a failure can be repeated with the same library. The checks do not depend
    // on the particular values, which normal_distribution may produce differently elsewhere.
    std::mt19937_64 gen(11);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::string csv = "u,v,w\n";
    // Three groups of 100 records: u lies around 0, 4 and 8, v around 0, -4 and -8, and w is small
    // noise without groups.
    for (int k = 0; k < 300; ++k) {
        char row[128];
        const double shift = (k % 3) * 4.0;
        // With 17 significant digits the text gives the double back exactly, and it exceeds the
        // ten digits the importer keeps. A number takes at most 24 characters, so a row needs no
        // more than 3 * 24 + 2 commas + line end + terminator = 76 of the 128 bytes.
        std::snprintf(row, sizeof row, "%.17g,%.17g,%.17g\n", shift + noise(gen),
                      noise(gen) - shift, 1e-3 * noise(gen));
        csv += row;
    }
    run_tree t;
    const run_result r = import(t, csv, {"--clusters", "2-3"});
    ASSERT_EQ(r.status, 0) << r.out;
    // 300 records of 3 columns, each value rounded. Without this check the test could pass on data
    // that never needed rounding.
    EXPECT_NE(r.out.find("Gerundet: 900 Werte"), std::string::npos) << r.out;

    ASSERT_EQ(t.run({"x", "2", "0"}).status, 0);
    // Copied before the next run, which writes files of the same names.
    const auto searched = t.dats_files();
    const auto searched_work = t.work_files();
    // The last argument 1 takes the stored centres in place of a new search.
    ASSERT_EQ(t.run({"x", "2", "1"}).status, 0);
    // The results for 2 and 3 clusters, matching --clusters 2-3 above. The lookup with at throws
    // if the search left a file out, so two missing files cannot pass as equal.
    for (const char* f : {"xc2.mem", "xc2.zen", "xc3.mem", "xc3.zen"})
        EXPECT_EQ(t.get(std::string("dats/") + f), searched.at(f)) << f;
    EXPECT_TRUE(t.work_files().at("data.zw") == searched_work.at("data.zw")) << "binary, not shown";
}

// The suggested command can be pasted into a shell: a name with shell
// metacharacters is quoted, one with bytes the console does not show raw
// is written with \xHH in bash's $'...'.
TEST(Import, NextCommandQuotesTheName)
{
    // Each data set name with the word expected in the command. A quote inside single quotes is
    // written by closing them, adding an escaped quote and opening them again: it's becomes
    // 'it'\''s'.
    const std::pair<std::string, std::string> names[] = {
        {"iris-2.b", "iris-2.b"},
        {"$(id)", "'$(id)'"},
        {"it's", "'it'\\''s'"},
        {"a b\xc3\xa4", "$'a b\\xC3\\xA4'"},
    };
    for (const auto& [name, word] : names) {
        SCOPED_TRACE(name);
        run_tree t;
        t.put("work/in.csv", "1\n2\n");
        // Set up by hand, since import() fixes the name to x.
        run_options o;
        o.program = FUZZCLUST_IMPORT_BIN;
        const run_result r = t.run({"in.csv", name}, o);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(last_line(r.out), "Weiter, in diesem Verzeichnis: fuzzclust " + word + " 2 0");
    }
}

// Help must work without a file or a name, and a name that cannot serve as a file name must be
// refused with a message that is itself printable.
TEST(Import, HelpAndBadName)
{
    run_tree t;
    run_options o;
    o.program = FUZZCLUST_IMPORT_BIN;
    const run_result help = t.run({"--help"}, o);
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 looks at the start of the string alone, so this tests the prefix
    // without searching the rest of the help text.
    EXPECT_EQ(help.out.rfind("Aufruf: fuzzclust-import [Optionen] DATEI NAME\n", 0), 0u);
    t.put("work/in.csv", "1\n");
    const run_result name = t.run({"in.csv", "a/b"}, o);
    EXPECT_EQ(name.status, 1);
    EXPECT_EQ(last_line(name.out),
              "Fehler: Datensatzname 'a/b' ungueltig: 1 bis 19 Zeichen, ohne / und \\ und ohne "
              "Steuerzeichen");
    // A control byte would reach the terminal raw in every later message.
    const run_result control = t.run({"in.csv", "a\x1b" "b"}, o);
    // The name was written as two literals because a hex escape takes every hex digit that
    // follows: in one literal the b would become part of the escape. The message must show the
    // byte as \x1B.
    EXPECT_EQ(control.status, 1);
    EXPECT_EQ(last_line(control.out).rfind("Fehler: Datensatzname 'a\\x1Bb' ungueltig", 0), 0u)
        << control.out;
}

}  // namespace
