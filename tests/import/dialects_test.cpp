// fuzzclust-import on the files analysts have: what R's write.csv,
// write.csv2 and write.table write (bytes as R writes them), scikit-learn's
// CSV files with their line above the data, gzip files, standard input,
// comment lines; the ids of NAME.ids; the scalings.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "import/gzip_bytes.h"
#include "support/run_tree.h"

namespace {

// How the CSV bytes reach the program. The two questions import derives from it are whether the
// bytes are compressed and whether they come through standard input; the cut variant exists only
// as a file.
enum class source { file, gzip_file, cut_gzip_file, standard_input, gzip_input };

// The CSV as a file work/in.csv or on standard input (a pipe), plain or
// gzip-compressed; the data set is x.
// `after` follows the bytes of the source (another gzip member, say).
run_result import(const run_tree& t, const std::string& csv, source how,
                  std::vector<std::string> args, const std::string& after = "")
{
    // Named by the two plain sources, so the cut file counts as compressed and is shortened after
    // compression.
    const bool gz = how != source::file && how != source::standard_input;
    const bool piped = how == source::standard_input || how == source::gzip_input;
    std::string bytes = gz ? gzipped(csv) : csv;
    // The gzip trailer takes 8 bytes, a checksum and a length, so removing 12 also takes the last
    // 4 bytes of the compressed data.
    if (how == source::cut_gzip_file)
        bytes.resize(bytes.size() - 12);
    // Added last and as given: it is neither compressed nor touched by the cut. A case that wants
    // a second member passes bytes it has compressed itself; one that wants stray rows passes
    // plain text.
    bytes += after;
    run_options o;
    o.program = FUZZCLUST_IMPORT_BIN;
    // Piped bytes are not also put into the tree, so such a run cannot succeed by reading in.csv.
    // The message cases then expect the name Standardeingabe where a file run shows in.csv.
    if (piped)
        o.input = bytes;
    else
        t.put("work/in.csv", bytes);
    // Input and data set name go in front, so the args of a case hold options only.
    args.insert(args.begin(), {piped ? "-" : "in.csv", "x"});
    return t.run(args, o);
}

// One run and what it must leave behind. A non-empty message makes the case a failure, and then
// the four expected file texts are not looked at; the expected standard error is compared in both
// kinds. The defaults let a row name only what differs from a plain file without options.
struct dialect_case {
    const char* what;
    std::string csv;
    std::vector<std::string> args = {};
    source how = source::file;
    std::string after = "";  // bytes behind the source's own
    // Success: the files written ("" labels: none). Failure: the message.
    std::string ind = "", inz = "", ids = "", labels = "", message = "";
    // Empty by default, so a case that does not mention warnings also checks that none are
    // printed.
    std::string err = "";  // standard error: the warnings

};

// The empty first header field marks the column of row names. It becomes the ids 1, 2, 3 and
// leaves two data columns.
const std::string FAITHFUL_CSV =
    "\"\",\"eruptions\",\"waiting\"\n\"1\",3.6,79\n\"2\",1.8,54\n\"3\",3.333,74\n";
// Also expected from the write.csv2 form, where 3,6 with a decimal comma has to arrive as 3.6, and
// from the compressed file.
const std::string FAITHFUL_IND = "3.6 79\n1.8 54\n3.333 74\n";
// Shared by the blank-separated and the tab-separated form. Their header has four names above five
// fields, and the extra first field gives the ids in STATES.
const std::string USARRESTS_IND = "13.2 236 58 21.2\n10 263 48 44.5\n8.1 294 80 31\n";
const std::string STATES = "Alabama\nAlaska\nArizona\n";
const std::string WINE = "3,2,class_0,class_1\n14.23,1.71,0\n13.2,1.78,1\n13.16,2.36,0\n";
// Here the first line has 5 fields just like the data, so its width gives nothing away. What stops
// the import is the number 3 found in a line that otherwise looks like a header.
const std::string IRIS =
    "3,4,setosa,versicolor,virginica\n5.1,3.5,1.4,0.2,0\n4.9,3.0,1.4,0.2,0\n7.0,3.2,4.7,1.4,1\n";

const std::vector<dialect_case> CASES = {
    // R's row names: the empty header field above them (write.csv).
    {.what = "write.csv with row names",
     .csv = FAITHFUL_CSV,
     .ind = FAITHFUL_IND, .inz = "3 2 5 2\n", .ids = "1\n2\n3\n"},
    {.what = "write.csv without row names: the ids are the lines",
     .csv = "\"eruptions\",\"waiting\"\n3.6,79\n1.8,54\n",
     .ind = "3.6 79\n1.8 54\n", .inz = "2 2 5 2\n", .ids = "2\n3\n"},
    {.what = "write.csv2",
     .csv = "\"\";\"eruptions\";\"waiting\"\n\"1\";3,6;79\n\"2\";1,8;54\n\"3\";3,333;74\n",
     .ind = FAITHFUL_IND, .inz = "3 2 5 2\n", .ids = "1\n2\n3\n"},
    // R's row names: no header field above them (write.table).
    {.what = "write.table defaults: blanks, quoted names",
     .csv = "\"Murder\" \"Assault\" \"UrbanPop\" \"Rape\"\n\"Alabama\" 13.2 236 58 21.2\n"
            "\"Alaska\" 10 263 48 44.5\n\"Arizona\" 8.1 294 80 31\n",
     .ind = USARRESTS_IND, .inz = "3 2 5 4\n", .ids = STATES},
    {.what = "write.table with sep = \"\\t\"",
     .csv = "\"Murder\"\t\"Assault\"\t\"UrbanPop\"\t\"Rape\"\n\"Alabama\"\t13.2\t236\t58\t21.2\n"
            "\"Alaska\"\t10\t263\t48\t44.5\n\"Arizona\"\t8.1\t294\t80\t31\n",
     .ind = USARRESTS_IND, .inz = "3 2 5 4\n", .ids = STATES},
    // qmethod = "double"; the NA record dropped with its id.
    {.what = "write.table: text with blanks and a doubled quote as label, ids through a drop",
     .csv = "\"x\" \"s\"\n\"1\" 1.5 \"a b\"\n\"2\" NA \"q\"\"r\"\n\"3\" 2 \"c\"\n",
     .args = {"--label", "s", "--missing", "drop"},
     .ind = "1.5\n2\n", .inz = "2 2 5 1\n", .ids = "1\n3\n", .labels = "a b\nc\n"},
    {.what = "airquality rows dropped: the ids are the row names kept",
     .csv = "\"\",\"Ozone\",\"Solar.R\",\"Wind\"\n\"1\",41,190,7.4\n\"2\",36,118,8\n"
            "\"5\",NA,NA,14.3\n\"6\",28,NA,14.9\n\"7\",23,299,8.6\n",
     .args = {"--missing", "drop"},
     .ind = "41 190 7.4\n36 118 8\n23 299 8.6\n", .inz = "3 2 5 3\n", .ids = "1\n2\n7\n"},
    // The ids join results back to the records: a repeat or an empty one
    // is named, and the import goes on.
    {.what = "R's row names repeated and empty",
     .csv = "\"\",\"v\"\n\"a\",1\n\"b\",2\n\"a\",3\n\"\",4\n\"b\",5\n\"\",6\n",
     .ind = "1\n2\n3\n4\n5\n6\n", .inz = "6 2 5 1\n", .ids = "a\nb\na\n\nb\n\n",
     .err = "Warnung: ../dats/x.ids: die Kennung 'a' in Zeile 3 steht schon in Zeile 1; 2 "
            "Kennungen wiederholen eine fruehere, Ergebnisse lassen sich ueber sie nicht "
            "eindeutig zuordnen (--id waehlt eine andere Spalte)\n"
            "Warnung: ../dats/x.ids: 2 Kennungen sind leer, die erste in Zeile 4 (--id waehlt "
            "eine andere Spalte)\n"},
    {.what = "dropped records without an id column: the lines kept",
     .csv = "a,b\n1,2\nNA,3\n4,5\n", .args = {"--missing", "drop"},
     .ind = "1 2\n4 5\n", .inz = "2 2 5 2\n", .ids = "2\n4\n"},
    {.what = "--id by name; R's row names then left out",
     .csv = "\"\",\"name\",\"v\"\n\"1\",\"x\",1\n\"2\",\"y\",2\n", .args = {"--id", "name"},
     .ind = "1\n2\n", .inz = "2 2 5 1\n", .ids = "x\ny\n"},
    // scikit-learn's wine_data.csv and iris.csv: a line of counts and
    // class names above the data.
    {.what = "scikit-learn wine, its first line skipped",
     .csv = WINE, .args = {"--skip-lines", "1", "--label", "3"},
     .ind = "14.23 1.71\n13.2 1.78\n13.16 2.36\n", .inz = "3 2 5 2\n", .ids = "2\n3\n4\n",
     .labels = "0\n1\n0\n"},
    {.what = "scikit-learn iris, its first line skipped",
     .csv = IRIS, .args = {"--skip-lines", "1", "--label", "5"},
     .ind = "5.1 3.5 1.4 0.2\n4.9 3.0 1.4 0.2\n7.0 3.2 4.7 1.4\n", .inz = "3 2 5 4\n",
     .ids = "2\n3\n4\n", .labels = "0\n0\n1\n"},
    {.what = "comment and skipped lines keep their numbers",
     .csv = "made by a logger\n# units: cm\na,b\n1,2\n#3,4\n5,6\n",
     .args = {"--skip-lines", "1", "--comment", "#"},
     .ind = "1 2\n5 6\n", .inz = "2 2 5 2\n", .ids = "4\n6\n"},
    {.what = "runs of blanks and tabs, forced",
     .csv = "a  b\n 1 \t 2 \n3 4\n", .args = {"--delimiter", "space"},
     .ind = "1 2\n3 4\n", .inz = "2 2 5 2\n", .ids = "2\n3\n"},
    {.what = "a gzip file of any name",
     .csv = FAITHFUL_CSV, .how = source::gzip_file,
     .ind = FAITHFUL_IND, .inz = "3 2 5 2\n", .ids = "1\n2\n3\n"},
    // Text found late needs a second pass: it reads the spooled copy.
    {.what = "standard input, a text column found late",
     .csv = "a,b\n1,2\n3,x\n", .how = source::standard_input,
     .ind = "1\n3\n", .inz = "2 2 5 1\n", .ids = "2\n3\n"},
    {.what = "gzip on standard input, z-scores in three passes",
     .csv = "a\n1\n2\n3\n", .args = {"--standardize"}, .how = source::gzip_input,
     .ind = "-1\n0\n1\n", .inz = "3 2 5 1\n", .ids = "2\n3\n4\n"},
    {.what = "minmax onto 0 to 1",
     .csv = "a,b\n1,10\n2,30\n5,20\n", .args = {"--scale", "minmax"},
     .ind = "0 0\n0.25 1\n1 0.5\n", .inz = "3 2 5 2\n", .ids = "2\n3\n4\n"},
    // Median 3, |deviations| 2 1 0 1 7, MAD 1: (x - 3) / 1.482602218505602.
    {.what = "robust, odd count",
     .csv = "a\n1\n2\n3\n4\n10\n", .args = {"--scale", "robust"}, .how = source::gzip_input,
     .ind = "-1.3489795\n-0.6744897502\n0\n0.6744897502\n4.721428251\n", .inz = "5 2 5 1\n",
     .ids = "2\n3\n4\n5\n6\n"},
    // Median (2 + 3) / 2, |deviations| 1.5 0.5 0.5 7.5, MAD (0.5 + 1.5) / 2.
    {.what = "robust, even count: the middle two averaged",
     .csv = "a\n1\n2\n3\n10\n", .args = {"--scale", "robust"},
     .ind = "-1.011734625\n-0.3372448751\n0.3372448751\n5.058673126\n", .inz = "4 2 5 1\n",
     .ids = "2\n3\n4\n5\n"},

    {.what = "wine's first line without --skip-lines",
     .csv = WINE,
     .message = "Fehler: in.csv, Zeile 1: 4 Felder, in den Zeilen darunter 3; steht ueber den "
                "Daten eine Zeile anderer Art? --skip-lines 1 ueberspringt sie"},
    {.what = "iris's first line without --skip-lines", .csv = IRIS, .how = source::gzip_input,
     .message = "Fehler: Standardeingabe, Zeile 1: die Kopfzeile enthaelt die Zahl '3'; steht "
                "ueber den Daten eine Zeile anderer Art? --skip-lines 1 ueberspringt sie, "
                "--header nimmt sie als Kopfzeile"},
    // R's default qmethod escapes a quote with a backslash: refused, not
    // read as something else.
    {.what = "write.table's backslash before a quote",
     .csv = "\"x\" \"s\"\n\"1\" 1 \"q\\\"r\"\n",
     .message = "Fehler: in.csv, Zeile 2: Anfuehrungszeichen an falscher Stelle (ein Feld mit \" "
                "muss ganz in \"...\" stehen, \" darin verdoppelt)"},
    {.what = "a gzip file cut short", .csv = FAITHFUL_CSV, .how = source::cut_gzip_file,
     .message = "Fehler: in.csv: gzip-Daten beschaedigt oder unvollstaendig"},
    // cat a.gz b.gz: both members are read. Anything else behind a member
    // was dropped with its rows.
    {.what = "gzip members one after another", .csv = "a,b\n1,2\n", .how = source::gzip_file,
     .after = gzipped("3,4\n"), .ind = "1 2\n3 4\n", .inz = "2 2 5 2\n", .ids = "2\n3\n"},
    {.what = "rows appended to a gzip file", .csv = "a,b\n1,2\n3,4\n", .how = source::gzip_file,
     .after = "5,6\n7,8\n",
     .message = "Fehler: in.csv: hinter den gzip-Daten folgen ab Byte-Offset " +
                std::to_string(gzipped("a,b\n1,2\n3,4\n").size()) +
                " Bytes, die nicht gzip-komprimiert sind (etwa angehaengte Zeilen); die Datei "
                "ganz komprimieren oder die Bytes entfernen"},
    {.what = "bytes behind the second member on standard input", .csv = "a\n1\n",
     .how = source::gzip_input, .after = gzipped("2\n") + "\n",
     .message = "Fehler: Standardeingabe: hinter den gzip-Daten folgen ab Byte-Offset " +
                std::to_string(gzipped("a\n1\n").size() + gzipped("2\n").size()) +
                " Bytes, die nicht gzip-komprimiert sind (etwa angehaengte Zeilen); die Datei "
                "ganz komprimieren oder die Bytes entfernen"},
    {.what = "a second member cut in its header", .csv = "a\n1\n", .how = source::gzip_file,
     .after = "\x1f", .message = "Fehler: in.csv: gzip-Daten beschaedigt oder unvollstaendig"},
    {.what = "an id with a line end, named by the line it begins on",
     .csv = "\"\",\"v\"\n\"a\nb\",1\n",
     .message = "Fehler: in.csv, Zeile 2, Spalte 1: die Kennung enthaelt einen Zeilenumbruch"},
    {.what = "the id among --columns", .csv = "a,b\n1,2\n", .args = {"--id", "a", "--columns", "a"},
     .message = "Fehler: --columns 'a': Spalte 1 'a' ist die Kennung (--id)"},
    {.what = "robust with more than half the values at the median", .csv = "a\n1\n1\n1\n5\n",
     .args = {"--scale", "robust"},
     .message = "Fehler: Spalte 1 'a': mehr als die Haelfte der Werte ist gleich dem Median "
                "(1), die mittlere absolute Abweichung (MAD) also 0; --scale robust laesst sich "
                "nicht anwenden (--scale z oder --skip)"},
    // Median 1.1e308, MAD 1e307: -1.7e308 - 1.1e308 overflows to -inf.
    // Median 1.5e-300, MAD 1e-300: 1e300 / 1.48e-300 overflows to inf.
    {.what = "robust, a value's difference from the median past the largest double",
     .csv = "a\n1e308\n1.1e308\n1.2e308\n1.3e308\n-1.7e308\n", .args = {"--scale", "robust"},
     .message = "Fehler: Spalte 1 'a': (Wert - Median) / (MAD * 1.4826) ist keine endliche Zahl "
                "(Werte zu gross)"},
    {.what = "robust, a value's quotient past the largest double",
     .csv = "a\n0\n1e-300\n2e-300\n1e300\n", .args = {"--scale", "robust"},
     .message = "Fehler: Spalte 1 'a': (Wert - Median) / (MAD * 1.4826) ist keine endliche Zahl "
                "(Werte zu gross)"},
    {.what = "robust with two columns of MAD 0", .csv = "a,b,c\n1,0,1\n1,0,2\n1,3,3\n5,0,4\n",
     .args = {"--scale", "robust"},
     .message = "Fehler: 2 Spalten: mehr als die Haelfte der Werte ist gleich dem Median (in "
                "Klammern), die mittlere absolute Abweichung (MAD) also 0: Spalte 1 'a' (1), "
                "Spalte 2 'b' (0); --scale robust laesst sich nicht anwenden (--scale z oder "
                "--skip)"},
    {.what = "constant under minmax", .csv = "a\n2\n2\n", .args = {"--scale", "minmax"},
     .message = "Fehler: Spalte 1 'a' ist konstant (2) und laesst sich nicht skalieren; --skip "
                "laesst sie weg"},
    {.what = "bad --skip-lines", .csv = "1\n", .args = {"--skip-lines", "-1"},
     .message = "Fehler: --skip-lines '-1': erwartet eine Zeilenzahl von 0 an"},
    {.what = "bad --scale", .csv = "1\n", .args = {"--scale", "log"},
     .message = "Fehler: --scale 'log', erlaubt sind z, minmax und robust"},
    {.what = "--standardize against another --scale", .csv = "1\n",
     .args = {"--standardize", "--scale", "robust"},
     .message = "Fehler: --standardize und --scale robust schliessen einander aus"},
};

// Runs the real program once per row and compares standard error, exit status and the files in
// dats. The rows are independent, since each gets a tree of its own.
TEST(ImportDialects, FixtureTable)
{
    for (const dialect_case& c : CASES) {
        SCOPED_TRACE(c.what);
        // Created inside the loop: files left by an earlier case would upset the emptiness check
        // and the file count below.
        run_tree t;
        const run_result r = import(t, c.csv, c.how, c.args, c.after);
        // Compared before the branch, so it holds for refused imports as well as for successful
        // ones.
        EXPECT_EQ(r.err, c.err);
        if (!c.message.empty()) {
            EXPECT_EQ(r.status, 1);
            // Only the last line is compared, because other output may come before the message;
            // the message itself has to match in full.
            EXPECT_EQ(last_line(r.out), c.message);
            // A refused import must leave no partial data set, also where the fault shows up late,
            // as with a cut gzip file or a scaling that overflows.
            EXPECT_TRUE(t.dats_files().empty()) << "nothing is written";
            continue;
        }
        // An assertion leaves the whole test, so after an unexpected failure the remaining rows do
        // not run; the program's output is attached to explain it.
        ASSERT_EQ(r.status, 0) << r.out;
        auto files = t.dats_files();
        EXPECT_EQ(files["x.ind"], c.ind);
        EXPECT_EQ(files["x.inz"], c.inz);
        EXPECT_EQ(files["x.ids"], c.ids);
        // Counted before it is read: the brackets of a map add a missing name with an empty value,
        // which would hide the missing file and raise the size checked at the end.
        EXPECT_EQ(files.count("x.labels"), c.labels.empty() ? 0u : 1u);
        if (!c.labels.empty()) {
            EXPECT_EQ(files["x.labels"], c.labels);
        }
        // Only its presence is checked here; its content has a test of its own below.
        EXPECT_EQ(files.count("x.columns"), 1u);
        // The four are x.ind, x.inz, x.ids and x.columns, with x.labels as the fifth when a label
        // column was chosen.
        EXPECT_EQ(files.size(), c.labels.empty() ? 4u : 5u) << "no temporary file stays";
    }
}

// The summary says where the ids come from and which lines were dropped,
// the first ten and how many more.
TEST(ImportDialects, SummaryNamesTheIdsAndTheDroppedLines)
{
    // The empty header field makes the first column R's row names, so the ids are r1, r2 and so
    // on, while the dropped records are reported by line.
    std::string csv = "\"\",\"v\"\n";
    for (int k = 1; k <= 20; ++k)
        csv += "\"r" + std::to_string(k) + "\"," + (k % 3 == 0 || k > 15 ? "NA" : "1.5") + "\n";
    run_tree t;
    const run_result r = import(t, csv, source::file, {"--missing", "drop"});
    ASSERT_EQ(r.status, 0) << r.out;
    // Exactly ten lines were dropped, the most that are listed, so the line break must follow 21
    // directly with no count of further ones.
    EXPECT_NE(r.out.find("Weggelassen: 10 Datensaetze mit fehlenden Werten\n"
                         "  Zeilen 4, 7, 10, 13, 16, 17, 18, 19, 20, 21\n"
                         "Kennung: Spalte 1 (Zeilennamen von R), nach ../dats/x.ids\n"),
              std::string::npos)
        << r.out;
    // The remaining names keep their gaps. Numbering the kept records anew would join results to
    // the wrong rows of the source.
    EXPECT_EQ(t.get("dats/x.ids"), "r1\nr2\nr4\nr5\nr7\nr8\nr10\nr11\nr13\nr14\n");
    // The column list has to name the id column too, apart from the line that says where the ids
    // come from.
    EXPECT_NE(r.out.find("  1 Spalte 1: Kennung, nach ../dats/x.ids\n"), std::string::npos)
        << r.out;

    std::string more = "v\n";
    for (int k = 1; k <= 13; ++k)
        more += k == 1 ? "1\n" : "NA\n";
    run_tree u;
    // There is no id column here, so the ids are line numbers, and the summary has to name
    // standard input as what they refer to.
    const run_result m = import(u, more, source::standard_input, {"--missing", "drop"});
    ASSERT_EQ(m.status, 0) << m.out;
    EXPECT_NE(m.out.find("  Zeilen 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 und 2 weitere\n"
                         "Kennung: die Zeilennummer in Standardeingabe, nach ../dats/x.ids\n"),
              std::string::npos)
        << m.out;
}

// NAME.columns keeps the keys of z-scores (center, scale, standardized)
// and names the scaling with its two numbers per column.
TEST(ImportDialects, ColumnsFileNamesTheScalingAndTheIds)
{
    // Center and scale are the pair found under the same keys for every method; the other two
    // numbers stand under keys named after the method. They need not agree: minmax has scale 10 -
    // 1 = 9 but max 10, and robust has scale 1.482602218505602 but mad 1.
    struct expected {
        const char* method;
        double center, scale;
        const char* first_key;
        double first, second;
        const char* second_key;
    };
    // a = 1 2 3 4 10: mean 4, sd sqrt(50 / 4), median 3, MAD 1.
    const expected cases[] = {
        {"z", 4.0, std::sqrt(12.5), "mean", 4.0, std::sqrt(12.5), "sd"},
        {"minmax", 1.0, 9.0, "min", 1.0, 10.0, "max"},
        {"robust", 3.0, 1.482602218505602, "median", 3.0, 1.0, "mad"},
    };
    for (const expected& e : cases) {
        SCOPED_TRACE(e.method);
        run_tree t;
        // The same five values serve all three methods, so the differences in the file come from
        // the scaling alone. The outlier 10 pulls the mean to 4 while the median stays at 3, which
        // keeps z and robust apart.
        const run_result r = import(t, "\"\",\"a\"\n\"p\",1\n\"q\",2\n\"r\",3\n\"s\",4\n\"t\",10\n",
                                    source::file, {"--scale", e.method});
        ASSERT_EQ(r.status, 0) << r.out;
        // Parsing throws on text that is not valid JSON, so a damaged file fails the test before
        // any key is compared.
        const auto j = nlohmann::json::parse(t.get("dats/x.columns"));
        // True for all three methods, not just for z-scores; which one was used is told by the
        // scaling key.
        EXPECT_EQ(j["standardized"], true);
        EXPECT_EQ(j["scaling"], e.method);
        // Column numbers count from 1 as in the messages, whereas the array index below starts at
        // 0.
        EXPECT_EQ(j["id"]["number"], 1);
        // The first entry is already column a: the row names stand in front of it in the CSV but
        // are listed under skipped.
        const auto& c = j["columns"][0];
        // Compared without tolerance, so the file must carry enough digits for the same double to
        // come back; sqrt(12.5) has no short decimal form.
        EXPECT_EQ(c["center"].get<double>(), e.center);
        EXPECT_EQ(c["scale"].get<double>(), e.scale);
        EXPECT_EQ(c[e.first_key].get<double>(), e.first);
        EXPECT_EQ(c[e.second_key].get<double>(), e.second);
        // The id column contributes no data, so it also appears among the skipped ones, with the
        // reason that sets it apart.
        EXPECT_EQ(j["skipped"][0]["reason"], "id");
    }
}

}  // namespace
