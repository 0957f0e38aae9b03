// Every kind of bad input stops the run the same way: one "Fehler: " line
// in ASCII that names what is wrong, exit status 1, and every file in dats/
// byte for byte as it was. A stop found before the data is converted also
// leaves the working directory empty. Plus the inputs that look odd but are
// valid, and the append of searched models behind a header without a line
// end.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "support/run_tree.h"

namespace {

// The small data set "p": 3 records of 2 values, counts 1 and 2 (3 models).
const std::string P_INZ = "3 1 2 2\n1 1\n1 1\n3 3\n";
const std::string P_IND = "1 1\n1.5 1.5\n3 3\n";
const std::string NO_FILE = "<none>";

struct bad_case {
    const char* name;
    std::vector<std::string> args{};  // empty: interactive
    std::string input{};              // standard input
    std::string inz = P_INZ;          // dats/p.inz, NO_FILE for none
    std::string ind = P_IND;          // dats/p.ind, NO_FILE for none
    std::vector<std::string> says{};  // parts of the output, in this order
    bool before_conversion = true;    // stopped before "data.zx" was created
    int status = 1;
    bool message_first = false;       // the "Fehler: " line is the first output
    long long file_size_limit = -1;
    std::vector<std::string> kept{};  // result files completed before the stop
    std::function<void(const run_tree&)> prepare{};
};

void PrintTo(const bad_case& c, std::ostream* os) { *os << c.name; }

std::string case_name(const ::testing::TestParamInfo<bad_case>& info) { return info.param.name; }

class BadInput : public ::testing::TestWithParam<bad_case> {};

TEST_P(BadInput, StopsWithMessageAndLeavesDatsAlone)
{
    const bad_case& c = GetParam();
    run_tree t;
    if (c.inz != NO_FILE)
        t.put("dats/p.inz", c.inz);
    if (c.ind != NO_FILE)
        t.put("dats/p.ind", c.ind);
    if (c.prepare)
        c.prepare(t);
    const auto before = t.dats_files();

    run_options opt;
    opt.input = c.input;
    opt.file_size_limit = c.file_size_limit;
    const run_result r = t.run(c.args, opt);

    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, "");
    std::size_t at = 0;
    for (const std::string& part : c.says) {
        std::size_t found = r.out.find(part, at);
        EXPECT_NE(found, std::string::npos) << "missing in order: " << part;
        if (found != std::string::npos)
            at = found + part.size();
    }
    for (unsigned char ch : r.out)
        ASSERT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << "not ASCII: " << int(ch);
    if (c.status == 1) {
        const std::size_t fehler = r.out.find("Fehler: ");
        ASSERT_NE(fehler, std::string::npos);
        EXPECT_TRUE(fehler == 0 || r.out[fehler - 1] == '\n') << "message starts a line";
        if (c.message_first) {
            EXPECT_EQ(fehler, 0u) << "nothing printed before the message";
        }
        // the message is the last line; only the usage text may follow it
        const std::string tail = r.out.substr(r.out.find('\n', fehler) + 1);
        EXPECT_TRUE(tail.empty() || tail.rfind("Aufruf: ", 0) == 0) << tail;
    }

    auto after = t.dats_files();
    for (const std::string& name : c.kept) {
        EXPECT_TRUE(after.count(name)) << "completed result file lost: " << name;
        after.erase(name);
    }
    EXPECT_EQ(after, before);
    if (c.before_conversion) {
        EXPECT_FALSE(t.exists("work/data.zx"));
    }
}

const std::string LONG20 = "abcdefghijabcdefghij";

// Iris and one record so far out that squared distances overflow: the
// centres' movement and the variances are no longer finite numbers.
void far_record_data(const run_tree& t)
{
    t.put("dats/p.ind", read_file(std::string(FUZZCLUST_EXAMPLES) + "/iris.ind") + "1e160 3 1 1\n");
}
const std::string FAR_2_3 =
    "151 2 3 4\n5.1 3.5 1.4 0.2\n7.0 3.2 4.7 1.4\n5.1 3.5 1.4 0.2\n7.0 3.2 4.7 1.4\n6.3 3.3 6.0 2.5\n";
// Count 1 starts at the mean, so its passes stay finite; count 2 does not.
const std::string FAR_1_2 =
    "151 1 2 4\n6.6225165562913907e157 3.05 3.75 1.2\n7.0 3.2 4.7 1.4\n6.3 3.3 6.0 2.5\n";

const bad_case CASES[] = {
    // the command line
    {.name = "one_word", .args = {"p"},
     .says = {"Fehler: drei Angaben erwartet, 1 erhalten\n", "Aufruf: fuzzclust <datensatz>",
              "verfahren   0 FCM, 1 AGG, 2 FCM & AGG", "startmodus  0 Zentren suchen"},
     .message_first = true},
    {.name = "two_words", .args = {"p", "0"},
     .says = {"Fehler: drei Angaben erwartet, 2 erhalten\n", "Aufruf: fuzzclust"},
     .message_first = true},
    {.name = "help_short", .args = {"-h"}, .says = {"Aufruf: fuzzclust <datensatz>"},
     .status = 0},
    {.name = "help_long", .args = {"--help"}, .says = {"Aufruf: fuzzclust <datensatz>"},
     .status = 0},
    {.name = "method_3_cmd", .args = {"p", "3", "1"},
     .says = {"Fehler: Clusterverfahren 3, erlaubt sind 0 (FCM), 1 (AGG) und 2 (FCM & AGG)\n"},
     .message_first = true},
    {.name = "method_minus_1_cmd", .args = {"p", "-1", "1"},
     .says = {"Fehler: Clusterverfahren -1, erlaubt"}, .message_first = true},
    // argument words are whole integers, or the run does not start
    {.name = "method_word_cmd", .args = {"p", "agg", "1"},
     .says = {"Fehler: Clusterverfahren 'agg' ist keine ganze Zahl: 0 (FCM), 1 (AGG) oder 2 "
              "(FCM & AGG)\n"},
     .message_first = true},
    {.name = "method_real_cmd", .args = {"p", "1.9", "1"},
     .says = {"Fehler: Clusterverfahren '1.9' ist keine ganze Zahl"}, .message_first = true},
    {.name = "method_empty_cmd", .args = {"p", "", "1"},
     .says = {"Fehler: Clusterverfahren '' ist keine ganze Zahl"}, .message_first = true},
    {.name = "method_overflow_cmd", .args = {"p", "99999999999", "1"},
     .says = {"Fehler: Clusterverfahren '99999999999' ist keine ganze Zahl"},
     .message_first = true},
    {.name = "start_word_cmd", .args = {"p", "2", "read"},
     .says = {"Fehler: Startmodus 'read' ist keine ganze Zahl: 0 sucht die Zentren, jede andere "
              "ganze Zahl liest sie aus der Parameterdatei\n"},
     .message_first = true},
    {.name = "start_glued_cmd", .args = {"p", "0", "2abc"},
     .says = {"Fehler: Startmodus '2abc' ist keine ganze Zahl"}, .message_first = true},
    {.name = "start_control_byte_cmd", .args = {"p", "0", "1\x1b[2J"},
     .says = {"Fehler: Startmodus '1\\x1B[2J' ist keine ganze Zahl"}, .message_first = true},
    {.name = "name_empty_cmd", .args = {"", "0", "1"},
     .says = {"Fehler: Datensatzname '' ungueltig: 1 bis 19 Zeichen, ohne / und \\ und ohne "
              "Steuerzeichen\n"},
     .message_first = true},
    {.name = "name_control_byte_cmd", .args = {"a\x1b" "b", "0", "1"},
     .says = {"Fehler: Datensatzname 'a\\x1Bb' ungueltig"}, .message_first = true},
    {.name = "name_20_cmd", .args = {LONG20, "0", "1"},
     .says = {"Fehler: Datensatzname '" + LONG20 + "' ungueltig: 1 bis 19 Zeichen"},
     .message_first = true},
    {.name = "name_slash_cmd", .args = {"../dats/p", "0", "1"},
     .says = {"Fehler: Datensatzname '../dats/p' ungueltig"}, .message_first = true},
    {.name = "name_backslash_cmd", .args = {"a\\p", "0", "1"},
     .says = {"Fehler: Datensatzname 'a\\p' ungueltig"}, .message_first = true},
    // a name of 19 characters is taken in full (an empty range, so nothing is written)
    {.name = "name_19_accepted", .args = {"abcdefghijabcdefghi", "0", "1"},
     .inz = NO_FILE, .ind = NO_FILE,
     .says = {"Datensatz abcdefghijabcdefghi.ind\n", "Parameter aus abcdefghijabcdefghi.inz:\n"},
     .before_conversion = false, .status = 0,
     .prepare = [](const run_tree& t) {
         t.put_dataset("abcdefghijabcdefghi", "3 2 1 2\n", P_IND);
     }},

    // the interactive answers
    {.name = "method_3_int", .input = "p 3\n1\n",
     .says = {"<dateiname?>.* <FCM 0 AGG 1 FCM & AGG 2> \nFehler: Clusterverfahren 3, erlaubt"}},
    {.name = "method_minus_1_int", .input = "p -1\n1\n",
     .says = {"<dateiname?>.* <FCM 0 AGG 1 FCM & AGG 2> \nFehler: Clusterverfahren -1"}},
    {.name = "name_20_int", .input = LONG20 + " 0\n1\n",
     .says = {"Fehler: Datensatzname 'abcdefghijabcdefghi...' ist laenger als 19 Zeichen\n"}},
    {.name = "name_slash_int", .input = "../p 0\n1\n",
     .says = {"Fehler: Datensatzname '../p' ungueltig"}},
    {.name = "name_backslash_int", .input = "x\\p 0\n1\n",
     .says = {"Fehler: Datensatzname 'x\\p' ungueltig"}},
    {.name = "end_before_name", .input = " \n",
     .says = {"<dateiname?>.* <FCM 0 AGG 1 FCM & AGG 2> \n"
              "Fehler: Eingabe endet vor dem Datensatznamen\n"}},
    {.name = "end_after_bad_method", .input = "p zwei\n",
     .says = {"Ungueltige Eingabe: das Clusterverfahren ist eine ganze Zahl. Bitte noch einmal.\n"
              "<dateiname?>.* <FCM 0 AGG 1 FCM & AGG 2> \n"
              "Fehler: Eingabe endet vor dem Datensatznamen\n"}},
    {.name = "end_after_name", .input = "p",
     .says = {"Fehler: Eingabe endet, das Clusterverfahren fehlt\n"}},
    {.name = "end_after_bad_start", .input = "p 0\nja\n",
     .says = {"Zentren suchen (0) oder einlesen (1) ? Ungueltige Eingabe: der Startmodus",
              "Zentren suchen (0) oder einlesen (1) ? \n"
              "Fehler: Eingabe endet, der Startmodus fehlt\n"}},
    {.name = "method_overflow_int", .input = "p 99999999999\n",
     .says = {"Ungueltige Eingabe: das Clusterverfahren", "Fehler: Eingabe endet"}},

    // files that cannot be opened or created
    {.name = "missing_inz", .args = {"p", "0", "1"}, .inz = NO_FILE,
     .says = {"Zentren werden eingelesen\n\n\n"
              "Fehler: Parameterdatei ../dats/p.inz kann nicht geoeffnet werden\n"}},
    {.name = "missing_ind", .args = {"p", "0", "1"}, .ind = NO_FILE,
     .says = {"Zentren... OK\n\nFehler: Datendatei ../dats/p.ind kann nicht geoeffnet werden\n"}},
    {.name = "inz_is_directory", .args = {"p", "0", "1"}, .inz = NO_FILE,
     .says = {"Fehler: Lesefehler in ../dats/p.inz\n"},
     .prepare = [](const run_tree& t) { std::filesystem::create_directory(t.dats / "p.inz"); }},
    {.name = "scratch_not_creatable", .args = {"p", "0", "1"},
     .says = {"Fehler: Datei data.zx kann nicht geoeffnet werden\n"},
     .before_conversion = false,
     .prepare = [](const run_tree& t) { std::filesystem::create_directory(t.work / "data.zx"); }},

    {.name = "weights_not_creatable", .args = {"p", "0", "1"},
     .says = {"FCM-Iteration Nr. 1: \n", "Fehler: Datei data.zw kann nicht geoeffnet werden\n"},
     .before_conversion = false,
     .prepare = [](const run_tree& t) { std::filesystem::create_directory(t.work / "data.zw"); }},

    // the header: four whole integer tokens, fields 2 to 4 at most 5 characters
    {.name = "header_three_tokens", .args = {"p", "0", "1"}, .inz = "3 1 2\n",
     .says = {"Fehler: ../dats/p.inz: Kopfzeile endet vor Feld 4 (Dimensionen)\n"}},
    {.name = "header_empty", .args = {"p", "0", "1"}, .inz = "",
     .says = {"Fehler: ../dats/p.inz: Kopfzeile endet vor Feld 1 (Anzahl der Daten)\n"}},
    {.name = "header_real", .args = {"p", "0", "1"}, .inz = "3 1.0 2 2\n",
     .says = {"Fehler: ../dats/p.inz: Feld 2 (kleinste Clusterzahl) '1.0' ist keine ganze Zahl"}},
    {.name = "header_word", .args = {"p", "0", "1"}, .inz = "drei 1 2 2\n",
     .says = {"Fehler: ../dats/p.inz: Feld 1 (Anzahl der Daten) 'drei' ist keine ganze Zahl"}},
    {.name = "header_byte_order_mark", .args = {"p", "0", "1"}, .inz = "\xEF\xBB\xBF" + P_INZ,
     .says = {"Fehler: ../dats/p.inz beginnt mit einer Byte-Order-Markierung (UTF-8-BOM, Bytes "
              "EF BB BF); die Datei ohne sie speichern\n"}},
    {.name = "header_glued", .args = {"p", "0", "1"}, .inz = "3 1 2 2x\n1 1\n",
     .says = {"Feld 4 (Dimensionen) '2x' ist keine ganze Zahl"}},
    {.name = "header_six_chars", .args = {"p", "0", "1"}, .inz = "3 000001 2 2\n",
     .says = {"Feld 2 (kleinste Clusterzahl) '000001' hat mehr als 5 Zeichen"}},
    {.name = "header_dim_six_chars", .args = {"p", "0", "1"}, .inz = "3 1 2 +00002\n",
     .says = {"Feld 4 (Dimensionen) '+00002' hat mehr als 5 Zeichen"}},
    {.name = "n_data_0", .args = {"p", "0", "1"}, .inz = "0 1 2 2\n",
     .says = {"Fehler: Anzahl der Daten 0 in ../dats/p.inz, mindestens 1 erforderlich\n"}},
    {.name = "n_data_overflow", .args = {"p", "0", "1"}, .inz = "3000000000 1 2 2\n",
     .says = {"Feld 1 (Anzahl der Daten) '3000000000' ist keine ganze Zahl"}},
    {.name = "dim_0", .args = {"p", "0", "1"}, .inz = "3 1 2 0\n",
     .says = {"Fehler: Dimensionen 0 in ../dats/p.inz, erlaubt sind 1 bis 150\n"}},
    {.name = "dim_151", .args = {"p", "0", "1"}, .inz = "3 1 2 151\n",
     .says = {"Fehler: Dimensionen 151 in ../dats/p.inz, erlaubt sind 1 bis 150\n"}},
    {.name = "c_min_0", .args = {"p", "0", "1"}, .inz = "3 0 2 2\n",
     .says = {"Fehler: kleinste Clusterzahl 0 in ../dats/p.inz, mindestens 1 erforderlich\n"}},
    {.name = "c_max_11", .args = {"p", "0", "1"}, .inz = "3 2 11 2\n",
     .says = {"Fehler: groesste Clusterzahl 11 in ../dats/p.inz, hoechstens 10 erlaubt\n"}},
    {.name = "models_1_10", .args = {"p", "0", "1"}, .inz = "3 1 10 2\n",
     .says = {"Fehler: Cluster 1-10 in ../dats/p.inz brauchen 55 Modelle, hoechstens 50 "
              "erlaubt\n"}},
    {.name = "models_2_10_search", .args = {"p", "0", "0"}, .inz = "3 2 10 2\n",
     .says = {"brauchen 54 Modelle, hoechstens 50 erlaubt\n"}},

    // stored models: whole finite decimal reals, as many as the range needs
    {.name = "models_short", .args = {"p", "0", "1"}, .inz = "3 1 2 2\n1 1\n1 1\n",
     .says = {"Einlesen der Modelle mit 1 und 2 Zentren... OK\n\n"
              "Fehler: ../dats/p.inz enthaelt 4 Modellwerte, 6 benoetigt; Zentren mit "
              "Startmodus 0 suchen lassen\n"}},
    {.name = "model_nan", .args = {"p", "0", "1"}, .inz = "3 1 2 2\n1 1\n1 nan\n3 3\n",
     .says = {"enthaelt 3 gueltige Modellwerte, 6 benoetigt: 'nan' in Zeile 3 ist keine "
              "endliche Zahl; Zentren mit Startmodus 0 suchen lassen\n"}},
    {.name = "model_inf", .args = {"p", "0", "1"}, .inz = "3 1 2 2\ninf 1\n1 1\n3 3\n",
     .says = {"enthaelt 0 gueltige Modellwerte, 6 benoetigt: 'inf'"}},
    {.name = "model_hex", .args = {"p", "0", "1"}, .inz = "3 1 2 2\n1 1\n1 1\n3 0x1p3\n",
     .says = {"enthaelt 5 gueltige Modellwerte, 6 benoetigt: '0x1p3'"}},
    {.name = "model_overflow", .args = {"p", "0", "1"}, .inz = "3 1 2 2\n1 1e999\n1 1\n3 3\n",
     .says = {"enthaelt 1 gueltige Modellwerte, 6 benoetigt: '1e999'"}},
    {.name = "model_comma", .args = {"p", "0", "1"}, .inz = "3 1 2 2\n1,5 1\n1 1\n3 3\n",
     .says = {"'1,5' in Zeile 2 ist keine endliche Zahl"}},
    // a word behind the header's four fields: a search would append its rows
    // behind it, so the message points at the header line instead
    {.name = "header_line_word", .args = {"p", "0", "1"}, .inz = "3 1 2 2 extra\n1 1\n1 1\n3 3\n",
     .says = {"Fehler: ../dats/p.inz, Zeile 1: 'extra' hinter den vier Feldern; die Kopfzeile "
              "darf nur Anzahl der Daten, kleinste und groesste Clusterzahl und Dimensionen "
              "enthalten\n"}},
    {.name = "header_line_word_after_blank_line", .args = {"p", "0", "1"},
     .inz = "\r\n3 1 2 2 x\r\n1 1\n", .says = {"p.inz, Zeile 2: 'x' hinter den vier Feldern"}},

    // the data file: n_data * dim whole finite decimal reals
    {.name = "data_short", .args = {"p", "0", "1"}, .ind = "1 1\n1.5 1.5\n3\n",
     .says = {"Fehler: ../dats/p.ind endet vor Datensatz 3, Dimension 2 (3 Datensaetze "
              "erwartet)\n"},
     .before_conversion = false},
    {.name = "data_empty", .args = {"p", "0", "1"}, .ind = "",
     .says = {"Fehler: ../dats/p.ind endet vor Datensatz 1, Dimension 1"},
     .before_conversion = false},
    {.name = "data_word", .args = {"p", "0", "1"}, .ind = "1 1\n1.5 abc\n3 3\n",
     .says = {"Fehler: ../dats/p.ind, Datensatz 2, Dimension 2: 'abc' ist keine endliche "
              "Zahl\n"},
     .before_conversion = false},
    {.name = "data_nan", .args = {"p", "0", "1"}, .ind = "NaN 1\n1.5 1.5\n3 3\n",
     .says = {"Datensatz 1, Dimension 1: 'NaN' ist keine endliche Zahl"},
     .before_conversion = false},
    {.name = "data_overflow", .args = {"p", "0", "1"}, .ind = "1 1\n1.5 1.5\n-1e400 3\n",
     .says = {"Datensatz 3, Dimension 1: '-1e400' ist keine endliche Zahl"},
     .before_conversion = false},
    {.name = "data_byte_order_mark", .args = {"p", "0", "1"}, .ind = "\xEF\xBB\xBF" + P_IND,
     .says = {"Fehler: ../dats/p.ind beginnt mit einer Byte-Order-Markierung"},
     .before_conversion = false},
    {.name = "data_raw_bytes_escaped", .args = {"p", "0", "1"}, .ind = "1 1\n1.5 1\xC2\xA0\n3 3\n",
     .says = {"Datensatz 2, Dimension 2: '1\\xC2\\xA0' ist keine endliche Zahl"},
     .before_conversion = false},

    // numbers that overflow stop after the pass that shows it, or before the
    // FHV line; the result files of the counts before stay
    {.name = "far_record_fcm", .args = {"p", "0", "1"}, .inz = FAR_2_3,
     .says = {"FCM-Iteration Nr. 1: \n----------------------\nChange:        inf\n\n"
              "Fehler: 2 Cluster, FCM-Iteration Nr. 1: Change inf ist keine endliche Zahl; die "
              "Werte sind zu gross oder zu weit gestreut; die Daten skalieren"},
     .before_conversion = false, .prepare = far_record_data},
    {.name = "far_record_agg", .args = {"p", "1", "1"}, .inz = FAR_2_3,
     .says = {"AGG-Iteration Nr. 1: \n----------------------\nChange:        inf\n\n"
              "Fehler: 2 Cluster, AGG-Iteration Nr. 1: Change inf ist keine endliche Zahl"},
     .before_conversion = false, .prepare = far_record_data},
    {.name = "far_record_both", .args = {"p", "2", "1"}, .inz = FAR_2_3,
     .says = {"Change:        inf\n\nFehler: 2 Cluster, FCM-Iteration Nr. 1: Change inf"},
     .before_conversion = false, .prepare = far_record_data},
    {.name = "far_record_fcm_second_count", .args = {"p", "0", "1"}, .inz = FAR_1_2,
     .says = {"Change:  0.000e+00\n", "\nCenter: 2 6.300000 3.300000 6.000000 2.500000 \n",
              "Change:        inf\n\nFehler: 2 Cluster, FCM-Iteration Nr. 1: Change inf"},
     .before_conversion = false, .kept = {"pc1.mem", "pc1.zen", "pc1.state"}, .prepare = far_record_data},
    {.name = "far_record_fhv", .args = {"p", "1", "1"}, .inz = FAR_1_2,
     .says = {"\nFHV ", "nan\nFehler: 1 Cluster: FHV ist keine Zahl; die Werte sind zu gross"},
     .before_conversion = false, .prepare = far_record_data},
    {.name = "far_record_fhv_after_fcm", .args = {"p", "2", "1"}, .inz = FAR_1_2,
     .says = {"FCM-Iteration Nr. 2: ", "AGG-Iteration Nr. 1: ",
              "\nFHV ", "nan\nFehler: 1 Cluster: FHV ist keine Zahl"},
     .before_conversion = false, .prepare = far_record_data},

    // scratch files that cannot be written in full (file size limit)
    {.name = "data_zx_short_write", .args = {"p", "0", "1"},
     .says = {"main() dat.zw-w-error   0 for j=  1\n",
              "Fehler: Schreibfehler von data.zx bei Datensatz 2: 0 von 2 Werten\n"},
     .before_conversion = false, .file_size_limit = 20},
    // counts 1 and 2 of 4 one-value records: "data.zw" has 32 bytes for one
    // cluster, 64 for two; the files of count 1 are complete and stay (its
    // state, longer than the limit, is not kept)
    {.name = "data_zw_short_write_later", .args = {"p", "0", "1"},
     .inz = "4 1 2 1\n1\n1\n4\n", .ind = "1\n2\n3\n4\n",
     .says = {"Center: 1 1.000000 \nCenter: 2 4.000000 \n", "Fehler: ", "data.zw"},
     .before_conversion = false, .file_size_limit = 40, .kept = {"pc1.mem", "pc1.zen"}},
};

INSTANTIATE_TEST_SUITE_P(Table, BadInput, ::testing::ValuesIn(CASES), case_name);

// Odd-looking but valid: reals with no integer or no fraction digits, an
// underflowing value, and tokens behind the last one needed, which are
// never read.
TEST(ValidInput, LooseRealsAndUnreadTailsAreAccepted)
{
    run_tree t;
    t.put_dataset("p", "3 1 2 2\n5. .5\n-0.25 1e-400\n+3 3E0 kein Modell\n",
                  "1 1\n1.5 1.5\n3 3\nkein Wert\n");
    const run_result r = t.run({"p", "0", "1"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\nCenter: 1 5.000000 0.500000 \n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nCenter: 1 -0.250000 0.000000 \nCenter: 2 3.000000 3.000000 \n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(t.get("work/data.zx"), double_bytes({1, 1, 1.5, 1.5, 3, 3}));
    EXPECT_EQ(r.err, "") << "words behind the data are no numbers to warn about";
}

// Numbers behind the n_data x dim values: the run completes exactly as
// without them, and standard error says how many were left over.
TEST(ValidInput, FurtherNumbersInTheDataFileAreNamedOnStandardError)
{
    run_tree plain, longer;
    plain.put_dataset("p", P_INZ, P_IND);
    longer.put_dataset("p", P_INZ, P_IND + "4 4\n" + std::string(5000, 'x') + "\n5 kein\n");
    const run_result want = plain.run({"p", "2", "1"});
    const run_result got = longer.run({"p", "2", "1"});
    ASSERT_EQ(want.status, 0) << want.out;
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, "Warnung: ../dats/p.ind enthaelt hinter den 3 x 2 Werten noch 3 weitere "
                       "Zahlen; Anzahl der Daten und Dimensionen in ../dats/p.inz pruefen\n");
    EXPECT_EQ(longer.work_files(), plain.work_files());
}

// The centre search appends one row per model; behind a header without a
// line end it first writes one, so the first value cannot run into dim.
TEST(AppendModel, SearchedRowsStartOnALineOfTheirOwn)
{
    for (const std::string header : {"3 1 2 2", "3 1 2 2\n"}) {
        SCOPED_TRACE(header);
        run_tree t;
        t.put_dataset("p", header, P_IND);
        const run_result r = t.run({"p", "0", "0"});
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string inz = t.get("dats/p.inz");
        ASSERT_EQ(inz.substr(0, 8), "3 1 2 2\n");
        // 1 + 2 rows of two "%3.10e " values each
        const std::regex rows("(-?[0-9]\\.[0-9]{10}e[-+][0-9]{2,3} ){2}\n");
        std::string rest = inz.substr(8);
        int count = 0;
        for (std::smatch m; std::regex_search(rest, m, rows) && m.position(0) == 0;
             rest = m.suffix())
            ++count;
        EXPECT_EQ(count, 3) << inz;
        EXPECT_EQ(rest, "") << inz;
    }
}

}  // namespace
