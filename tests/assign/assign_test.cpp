// fuzzclust-assign beside the other three programs in a fresh tree: a CSV
// file imported, clustered by fuzzclust and reported, then its records (or
// new ones) assigned under the report's model.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/run_tree.h"

namespace {

run_result program(const run_tree& t, const char* binary, const std::vector<std::string>& args)
{
    run_options o;
    o.program = binary;
    return t.run(args, o);
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The fields of a CSV line without quotes, as this file's fixtures have them.
std::vector<std::string> fields_of(const std::string& line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, ',');)
        fields.push_back(f);
    return fields;
}

std::string joined(const std::vector<std::string>& fields)
{
    std::string line;
    for (const auto& f : fields)
        line += (line.empty() ? "" : ",") + f;
    return line;
}

// Every line from its first comma on: the memberships files without their
// record numbers or ids.
std::vector<std::string> after_first_field(const std::string& text)
{
    std::vector<std::string> rest;
    for (const auto& line : lines_of(text))
        rest.push_back(line.substr(line.find(',')));
    return rest;
}

std::vector<std::string> first_fields(const std::string& text)
{
    std::vector<std::string> ids;
    for (const auto& line : lines_of(text))
        ids.push_back(line.substr(0, line.find(',')));
    return ids;
}

// work/<csv> imported as data set `name` for the counts 2-4, one search
// run of fuzzclust with `method`, then the report of that method.
void fit(const run_tree& t, const std::string& csv, const std::string& name, int method,
         std::vector<std::string> import_args = {})
{
    import_args.insert(import_args.begin(), {csv, name, "--clusters", "2-4"});
    const run_result imported = program(t, FUZZCLUST_IMPORT_BIN, import_args);
    ASSERT_EQ(imported.status, 0) << imported.out;
    ASSERT_EQ(t.run({name, std::to_string(method), "0"}).status, 0);
    const run_result reported = program(t, FUZZCLUST_REPORT_BIN, {name, std::to_string(method)});
    ASSERT_EQ(reported.status, 0) << reported.out;
}

struct training_case {
    const char* name;  // of the test
    const char* what;
    int method;
    std::vector<std::string> import_args;  // the same options of reading go to the assign
    std::vector<int> missing_lines;        // lines of iris.csv whose first value is made NA
};

void PrintTo(const training_case& c, std::ostream* os) { *os << c.what; }

class AssignTraining : public testing::TestWithParam<training_case> {};

// On the file the model was fitted to, every count's memberships and
// clusters are the report's, byte for byte; the ids are the records' lines
// in the file, the dropped ones left out.
TEST_P(AssignTraining, GivesTheReportsMembershipsByteForByte)
{
    const training_case& c = GetParam();
    run_tree t;
    std::vector<std::string> csv = lines_of(read_file(FUZZCLUST_IRIS_CSV));
    for (int line : c.missing_lines) {
        auto f = fields_of(csv[static_cast<std::size_t>(line - 1)]);
        f[0] = "NA";
        csv[static_cast<std::size_t>(line - 1)] = joined(f);
    }
    std::string text;
    for (const auto& line : csv)
        text += line + "\n";
    t.put("work/train.csv", text);
    fit(t, "train.csv", "iris", c.method, c.import_args);

    std::vector<std::string> ids = {"id"};
    for (int line = 2; line <= 151; ++line)
        if (std::count(c.missing_lines.begin(), c.missing_lines.end(), line) == 0)
            ids.push_back(std::to_string(line));
    std::vector<std::string> reading;
    for (std::size_t k = 0; k + 1 < c.import_args.size(); k += 2)
        if (c.import_args[k] == "--missing")
            reading = {c.import_args[k], c.import_args[k + 1]};
    for (int n = 2; n <= 4; ++n) {
        SCOPED_TRACE(std::string(c.what) + ", c=" + std::to_string(n));
        std::vector<std::string> args = {"iris", std::to_string(c.method), std::to_string(n),
                                         "train.csv"};
        args.insert(args.end(), reading.begin(), reading.end());
        const run_result r = program(t, FUZZCLUST_ASSIGN_BIN, args);
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string report =
            t.get("dats/iris-report/irisc" + std::to_string(n) + ".csv");
        EXPECT_EQ(after_first_field(r.out), after_first_field(report));
        EXPECT_EQ(first_fields(r.out), ids);
        EXPECT_NE(r.err.find("Zugeordnet: " + std::to_string(ids.size() - 1) + " Datensaetze"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("Warnung"), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Methods, AssignTraining,
    testing::Values(training_case{"Fcm", "FCM", 0, {}, {}},
                    training_case{"AggStandardized", "AGG on z-scores", 1, {"--standardize"}, {}},
                    training_case{"BothMissingDropped",
                                  "FCM & AGG, records with a missing value dropped", 2,
                                  {"--missing", "drop"}, {5, 77, 151}},
                    // The new records are scaled and rotated as the import
                    // rotated the training records.
                    training_case{"AggOnComponents", "AGG on 3 components of z-scores", 1,
                                  {"--standardize", "--components", "3"}, {}},
                    training_case{"BothOnComponentsShare",
                                  "FCM & AGG on the components keeping 95% of the variance", 2,
                                  {"--components", "95%", "--missing", "drop"}, {5, 77}}),
    [](const testing::TestParamInfo<training_case>& p) { return p.param.name; });

// The rows of `kind` of a model file, cluster by cluster, as numbers; empty
// fields left out.
std::vector<std::vector<double>> model_rows(const std::string& model, const std::string& kind)
{
    std::vector<std::vector<double>> rows;
    for (const auto& line : lines_of(model)) {
        const auto f = fields_of(line);
        if (f.size() < 2 || f[1] != kind)
            continue;
        rows.emplace_back();
        for (std::size_t k = 2; k < f.size(); ++k)
            if (!f[k].empty())
                rows.back().push_back(std::stod(f[k]));
    }
    return rows;
}

// FCM's distances do not change under a rotation: on all four components
// of the z-scores it finds the partition it finds on the z-scores, and the
// centres rotated back into centimetres are that fit's, to the digits
// NAME.ind keeps.
TEST(AssignModel, CentresOfComponentsInTheSourcesUnits)
{
    run_tree t;
    t.put("work/iris.csv", read_file(FUZZCLUST_IRIS_CSV));
    fit(t, "iris.csv", "flat", 0, {"--standardize"});
    fit(t, "iris.csv", "turned", 0, {"--standardize", "--components", "4"});
    const std::string model = t.get("dats/turned-report/turnedc3-model.csv");
    EXPECT_EQ(lines_of(model)[0],
              "cluster,kind,PC1,PC2,PC3,PC4,sepal_length,sepal_width,petal_length,petal_width");
    const auto want = model_rows(t.get("dats/flat-report/flatc3-model.csv"), "centre_original");
    const auto got = model_rows(model, "centre_original");
    ASSERT_EQ(got.size(), 3u);
    ASSERT_EQ(want.size(), 3u);
    // The clusters' order may differ: each centre is matched to its nearest.
    for (const auto& g : got) {
        ASSERT_EQ(g.size(), 4u);
        double best = 1e300;
        for (const auto& w : want) {
            double dist = 0.0;
            for (std::size_t d = 0; d < 4; ++d)
                dist = std::max(dist, std::fabs(g[d] - w[d]));
            best = std::min(best, dist);
        }
        EXPECT_LT(best, 1e-6);
    }
}

// AGG's variances of the components give each source column the diagonal
// of axes^T diag(v) axes, in the source's units.
TEST(AssignModel, VariancesOfComponentsInTheSourcesUnits)
{
    run_tree t;
    t.put("work/iris.csv", read_file(FUZZCLUST_IRIS_CSV));
    fit(t, "iris.csv", "iris", 1, {"--standardize", "--components", "2"});
    const auto columns = nlohmann::json::parse(t.get("dats/iris.columns"));
    const auto& pcs = columns["components"];
    const std::string model = t.get("dats/iris-report/irisc2-model.csv");
    const auto var = model_rows(model, "variance");
    const auto got = model_rows(model, "variance_original");
    ASSERT_EQ(got.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(got[i].size(), 4u);
        for (std::size_t d = 0; d < 4; ++d) {
            const double sd = columns["columns"][d]["sd"].get<double>();
            double v = 0.0;
            for (std::size_t k = 0; k < 2; ++k) {
                const double a = pcs["axes"][k][d].get<double>();
                v += var[i][k] * a * a;
            }
            EXPECT_NEAR(got[i][d], v * sd * sd, 1e-12 * v * sd * sd) << i << "," << d;
        }
    }
}

// The iris CSV with its columns in another order, a column of numbers the
// model does not know and the species first: the data set's columns are
// found by name, and the memberships (into --out) are those of the file as
// it was.
TEST(AssignColumns, FoundByNameInAnyOrder)
{
    run_tree t;
    t.put("work/iris.csv", read_file(FUZZCLUST_IRIS_CSV));
    fit(t, "iris.csv", "iris", 1);
    std::string shuffled;
    for (const auto& line : lines_of(read_file(FUZZCLUST_IRIS_CSV))) {
        const auto f = fields_of(line);
        const std::string extra = f[0] == "sepal_length" ? "extra" : "1e9";
        shuffled += joined({f[4], f[3], extra, f[0], f[2], f[1]}) + "\n";
    }
    t.put("work/shuffled.csv", shuffled);
    const run_result plain = program(t, FUZZCLUST_ASSIGN_BIN, {"iris", "1", "3", "iris.csv"});
    ASSERT_EQ(plain.status, 0) << plain.out;
    const run_result r = program(t, FUZZCLUST_ASSIGN_BIN,
                                 {"iris", "1", "3", "shuffled.csv", "--out", "shuffled-c3.csv"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(t.get("work/shuffled-c3.csv"), plain.out);
    EXPECT_EQ(last_line(r.out), "Geschrieben: shuffled-c3.csv");
}

// The iris CSV with the records at `lines` (of the file, from 1) changed by
// `change` (their four values, species kept); all of them when empty.
std::string iris_with(const std::vector<int>& lines,
                      const std::function<std::vector<double>(std::vector<double>)>& change)
{
    std::string text;
    int number = 0;
    for (const auto& line : lines_of(read_file(FUZZCLUST_IRIS_CSV))) {
        ++number;
        auto f = fields_of(line);
        if (number > 1 &&
            (lines.empty() || std::count(lines.begin(), lines.end(), number) > 0)) {
            std::vector<double> x;
            for (int d = 0; d < 4; ++d)
                x.push_back(std::stod(f[static_cast<std::size_t>(d)]));
            x = change(x);
            for (int d = 0; d < 4; ++d) {
                char cell[32];
                std::snprintf(cell, sizeof cell, "%.6f", x[static_cast<std::size_t>(d)]);
                f[static_cast<std::size_t>(d)] = cell;
            }
        }
        text += joined(f) + "\n";
    }
    return text;
}

// Each value as a z-score of its iris column.
std::vector<double> z_scored(std::vector<double> x)
{
    static const double mean[] = {5.843333, 3.057333, 3.758000, 1.199333};
    static const double sd[] = {0.828066, 0.435866, 1.765298, 0.762238};
    for (std::size_t d = 0; d < 4; ++d)
        x[d] = (x[d] - mean[d]) / sd[d];
    return x;
}

struct misfit_case {
    const char* what;
    int method;
    std::string csv;                     // work/new.csv
    std::vector<std::string> far;        // ids flagged far, in order; {"*"}: some, read from the output
    std::vector<std::string> warned;     // columns named beyond the data set's range
};

// A file measured otherwise than the data set: the records far from every
// centre are flagged in the memberships (and only they: their memberships
// are the tie 1/C) and counted on standard error with their first ids, the
// columns mostly beyond the data set's range named; the exit status stays 0.
TEST(AssignWarnings, FlagFarRecordsAndValuesBeyondTheDataSetsRange)
{
    run_tree t;
    t.put("work/iris.csv", read_file(FUZZCLUST_IRIS_CSV));
    fit(t, "iris.csv", "iris", 1);
    fit(t, "iris.csv", "fcmiris", 0);
    const auto times_ten = [](std::vector<double> x) {
        for (double& v : x)
            v *= 10;
        return x;
    };
    const misfit_case cases[] = {
        {"AGG, the training file", 1, read_file(FUZZCLUST_IRIS_CSV), {}, {}},
        {"AGG, two records in millimetres", 1, iris_with({10, 140}, times_ten), {"10", "140"}, {}},
        {"AGG, a z-scored copy", 1, iris_with({}, z_scored), {"*"},
         {"Spalte 1 'sepal_length': 150 von 150 Datensaetzen ausserhalb von 4.3 bis 7.9, dem "
          "Bereich im Datensatz iris; andere Einheit oder Skalierung?",
          "Spalte 2 'sepal_width'", "Spalte 3 'petal_length'"}},
        // FCM's kernel never vanishes: only the range says so
        {"FCM, a z-scored copy", 0, iris_with({}, z_scored), {},
         {"Spalte 1 'sepal_length': 150 von 150", "Spalte 2 'sepal_width'",
          "Spalte 3 'petal_length'"}},
    };
    for (const misfit_case& c : cases) {
        SCOPED_TRACE(c.what);
        t.put("work/new.csv", c.csv);
        const std::string name = c.method == 1 ? "iris" : "fcmiris";
        const run_result r =
            program(t, FUZZCLUST_ASSIGN_BIN, {name, std::to_string(c.method), "3", "new.csv"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const auto lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 151u);
        EXPECT_EQ(lines[0], "id,cluster,u1,u2,u3,far");
        std::vector<std::string> far;
        for (std::size_t k = 1; k < lines.size(); ++k) {
            const auto f = fields_of(lines[k]);
            ASSERT_EQ(f.size(), 6u) << lines[k];
            const bool tie = f[1] == "1" && f[2] == "0.33333333333333331" && f[3] == f[2] &&
                             f[4] == f[2];
            EXPECT_EQ(f[5], tie ? "1" : "0") << lines[k];
            if (f[5] == "1")
                far.push_back(f[0]);
        }
        std::vector<std::string> warnings;
        for (const auto& line : lines_of(r.err))
            if (line.rfind("Warnung: ", 0) == 0)
                warnings.push_back(line);
        if (c.far.empty()) {
            EXPECT_TRUE(far.empty()) << far.front();
        } else {
            if (c.far != std::vector<std::string>{"*"}) {
                EXPECT_EQ(far, c.far);
            }
            ASSERT_FALSE(far.empty());
            std::string shown;
            for (std::size_t k = 0; k < std::min<std::size_t>(5, far.size()); ++k)
                shown += (k == 0 ? "" : ", ") + far[k];
            if (far.size() > 5)
                shown += ", ...";
            ASSERT_FALSE(warnings.empty());
            EXPECT_EQ(warnings.back(),
                      "Warnung: " + std::to_string(far.size()) + " Datensaetze aus new.csv fern "
                      "von jedem Zentrum (Spalte far = 1, Zugehoerigkeiten je 1/3 ohne Aussage, "
                      "Cluster 1 nur durch Gleichstand): " + shown + "; passen Einheiten und "
                      "Skalierung zum Datensatz iris?");
        }
        const std::size_t range_lines = warnings.size() - (far.empty() ? 0 : 1);
        ASSERT_EQ(range_lines, c.warned.size()) << r.err;
        for (std::size_t k = 0; k < c.warned.size(); ++k)
            EXPECT_EQ(warnings[k].rfind("Warnung: new.csv, " + c.warned[k], 0), 0u)
                << warnings[k];
    }
}

// `model` with the values of rows `rows` (their beginnings, "2,variance,")
// at value column `col` (from 0) set to `value`; the line of each such row
// (from 1) goes to `lines`.
std::string with_values(const std::string& model, const std::vector<std::string>& rows,
                        std::size_t col, const std::string& value, std::vector<int>& lines)
{
    std::string text;
    int number = 0;
    for (const auto& line : lines_of(model)) {
        ++number;
        if (std::find_if(rows.begin(), rows.end(),
                         [&](const std::string& r) { return line.rfind(r, 0) == 0; }) == rows.end()) {
            text += line + "\n";
            continue;
        }
        std::vector<std::string> f;
        for (std::size_t from = 0;;) {
            const std::size_t comma = line.find(',', from);
            f.push_back(line.substr(from, comma - from));
            if (comma == std::string::npos)
                break;
            from = comma + 1;
        }
        f.at(2 + col) = value;
        text += joined(f) + "\n";
        lines.push_back(number);
    }
    return text;
}

struct refusal {
    const char* what;
    std::string csv;                 // work/new.csv; empty: the iris CSV
    std::vector<std::string> args;   // before "--out out.csv"
    std::string message;             // the last line of standard output
};

// Every refusal names the file or the column at fault, ends with status 1
// and writes nothing: no line of memberships before the message on standard
// output (the text of a later record too), no --out file nor a temporary one.
TEST(AssignRefusals, NameTheFileAndWriteNothing)
{
    run_tree t;
    t.put("work/iris.csv", read_file(FUZZCLUST_IRIS_CSV));
    fit(t, "iris.csv", "iris", 0);
    // Without a header line: its columns go by their places.
    t.put("work/pairs.csv", "1,2\n1.5,2.5\n8,9\n8.5,9.5\n1,2.5\n9,9\n");
    fit(t, "pairs.csv", "pairs", 0);
    const std::string head = "sepal_length,sepal_width,petal_length,petal_width,species\n";
    std::string many = head;
    for (int k = 0; k < 2500; ++k)
        many += "5.1,3.5,1.4,0.2,setosa\n";
    t.put("work/old-model.csv",
          "cluster,kind,sepal_length,sepal_width,petal_length,petal_width\n"
          "1,centre,5,3.4,1.5,0.2\n2,centre,6.3,2.9,5,1.7\n");
    const std::string model = "../dats/iris-report/irisc3-model.csv";
    // Data sets of the same columns the iris model was not fitted on: its
    // first 100 records, and all 150 with one value changed.
    const std::vector<std::string> iris_lines = lines_of(read_file(FUZZCLUST_IRIS_CSV));
    std::string few, shifted;
    for (std::size_t k = 0; k < iris_lines.size(); ++k) {
        few += k <= 100 ? iris_lines[k] + "\n" : "";
        shifted += (k == 7 ? "5.1,3.5,1.4,0.3,setosa" : iris_lines[k]) + "\n";
    }
    t.put("work/few.csv", few);
    t.put("work/shifted.csv", shifted);
    for (const char* name : {"few", "shifted"})
        ASSERT_EQ(program(t, FUZZCLUST_IMPORT_BIN,
                          {std::string(name) + ".csv", name, "--clusters", "2-4"})
                      .status,
                  0);
    // The model as a report wrote it before it named its data set.
    std::string older;
    for (const auto& line : lines_of(t.get("dats/iris-report/irisc3-model.csv")))
        if (line.rfind(",records,", 0) != 0 && line.rfind(",digest,", 0) != 0)
            older += line + "\n";
    t.put("work/older-model.csv", older);
    // An AGG model with values no fit gives.
    fit(t, "iris.csv", "bloom", 1);
    const std::string agg = t.get("dats/bloom-report/bloomc3-model.csv");
    std::vector<int> zero_var, negative_var, negative_prior, quarter_priors;
    t.put("work/zero-var.csv", with_values(agg, {"2,variance,"}, 1, "0", zero_var));
    t.put("work/negative-var.csv", with_values(agg, {"1,variance,"}, 0, "-1", negative_var));
    t.put("work/negative-prior.csv", with_values(agg, {"1,prior,"}, 0, "-5", negative_prior));
    t.put("work/quarter-priors.csv",
          with_values(agg, {"1,prior,", "2,prior,", "3,prior,"}, 0, "0.25", quarter_priors));
    const auto at = [](const std::string& file, int line, int column) {
        return "Fehler: " + file + ", Zeile " + std::to_string(line) + ", Spalte " +
               std::to_string(column) + ": ";
    };
    const std::string rewrite = "; fuzzclust-report bloom 1 schreibt das Modell neu";
    const std::string other = "gehoert zu einem anderen Datensatz (";
    const std::string again = "); den Datensatz few mit fuzzclust und fuzzclust-report few 0 "
                              "neu auswerten";
    const std::vector<refusal> cases = {
        {"a column of the data set missing", "sepal_length,sepal_width,petal_length\n5,3,1\n",
         {"iris", "0", "3"},
         "Fehler: new.csv: die Spalte 'petal_width' des Datensatzes iris fehlt"},
        {"text in a column used, after more records than one block holds",
         many + "4.9,x,1.4,0.2,setosa\n", {"iris", "0", "3"},
         "Fehler: new.csv, Zeile 2502, Spalte 2 'sepal_width': 'x' ist keine endliche Zahl"},
        {"a missing value without --missing drop", head + "5.1,3.5,NA,0.2,setosa\n",
         {"iris", "0", "3"},
         "Fehler: new.csv, Zeile 2, Spalte 3 'petal_length': Wert fehlt ('NA'); --missing drop "
         "laesst solche Datensaetze weg"},
        {"another column count, columns by place", "1,2,3\n", {"pairs", "0", "2"},
         "Fehler: new.csv hat 3 Spalten, die CSV-Datei des Datensatzes pairs hatte 2 (ohne "
         "Kopfzeile zaehlt die Stelle der Spalte)"},
        {"the model of another method", "", {"iris", "1", "3"},
         "Fehler: " + model + " ist ein Modell des Verfahrens 0 (FCM), nicht 1 (AGG)"},
        {"the model of another count", "", {"iris", "0", "2", "--model", model},
         "Fehler: " + model + " ist ein Modell fuer 3 Cluster, nicht 2"},
        {"the model of another data set", "1,2\n", {"pairs", "0", "3", "--model", model},
         "Fehler: " + model + " hat 4 Wertespalten, der Datensatz pairs hat 2 Dimensionen (ein "
         "Modell eines anderen Datensatzes?)"},
        {"a model file without the kernel of the last pass", "",
         {"iris", "0", "2", "--model", "old-model.csv"},
         "Fehler: old-model.csv enthaelt keine Zeile 'method' (von einem aelteren "
         "fuzzclust-report); fuzzclust-report iris 0 schreibt das Modell neu"},
        {"the model of a data set of the same columns and fewer records", "",
         {"few", "0", "3", "--model", model},
         "Fehler: " + model + " " + other + "angepasst an 150 Datensaetze, ../dats/few.inz nennt "
         "100" + again},
        {"the model of a data set of the same columns and records, one value changed", "",
         {"shifted", "0", "3", "--model", model},
         "Fehler: " + model + " " + other + "../dats/shifted.ind oder ../dats/shifted.columns "
         "ist nicht mehr die Datei, an die es angepasst wurde); den Datensatz shifted mit "
         "fuzzclust und fuzzclust-report shifted 0 neu auswerten"},
        {"a model file that does not name its data set", "",
         {"iris", "0", "3", "--model", "older-model.csv"},
         "Fehler: older-model.csv enthaelt keine Zeile 'records' (von einem aelteren "
         "fuzzclust-report); fuzzclust-report iris 0 schreibt das Modell neu"},
        {"a variance of 0", "", {"bloom", "1", "3", "--model", "zero-var.csv"},
         at("zero-var.csv", zero_var.at(0), 4) +
             "die Varianz 0 liegt unter 1e-09, der kleinsten, die das Verfahren verwendet" +
             rewrite},
        {"a variance of -1", "", {"bloom", "1", "3", "--model", "negative-var.csv"},
         at("negative-var.csv", negative_var.at(0), 3) +
             "die Varianz -1 liegt unter 1e-09, der kleinsten, die das Verfahren verwendet" +
             rewrite},
        {"a prior of -5", "", {"bloom", "1", "3", "--model", "negative-prior.csv"},
         at("negative-prior.csv", negative_prior.at(0), 3) + "der Prior -5 liegt nicht in [0, 1]" +
             rewrite},
        // Shares of 0.5 each, three clusters: they sum to 1.5.
        {"priors in [0, 1] whose shares do not sum to 1", "",
         {"bloom", "1", "3", "--model", "quarter-priors.csv"},
         "Fehler: quarter-priors.csv, Zeilen " + std::to_string(quarter_priors.at(0)) + " bis " +
             std::to_string(quarter_priors.at(2)) +
             ", Spalte 3: die Prioren sind keine Anteile hoch 2, die sich zu 1 summieren (Summe "
             "der Anteile 1.5)" +
             rewrite},
        {"no model file", "", {"iris", "0", "3", "--model", "none.csv"},
         "Fehler: Modelldatei none.csv fehlt; fuzzclust-report iris 0 schreibt sie (oder --model "
         "DATEI)"},
        {"a count outside the data set's range", "", {"iris", "0", "5"},
         "Fehler: C 5 liegt nicht im Bereich 2-4 von ../dats/iris.inz"},
    };
    const auto before = t.work_files();
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        t.put("work/new.csv", c.csv.empty() ? read_file(FUZZCLUST_IRIS_CSV) : c.csv);
        std::vector<std::string> args = c.args;
        args.insert(args.begin() + 3, "new.csv");
        // On standard output nothing but the message.
        const run_result plain = program(t, FUZZCLUST_ASSIGN_BIN, args);
        EXPECT_EQ(plain.status, 1);
        EXPECT_EQ(plain.out, c.message + "\n");
        args.insert(args.end(), {"--out", "out.csv"});
        const run_result r = program(t, FUZZCLUST_ASSIGN_BIN, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(last_line(r.out), c.message);
        auto files = t.work_files();
        files.erase("new.csv");
        EXPECT_EQ(files.size(), before.size()) << "out.csv or a temporary file left";
    }
}

struct out_target {
    const char* what;
    // Puts what stands at the name; false when this user cannot (a device
    // node needs root): the case is skipped.
    std::function<bool(const run_tree&)> plant;
    std::string out;      // the --out word, from work/
    std::string message;  // the whole standard output
};

// --out never replaces a device, a FIFO, the model, a file of the data set
// (also under another name) nor a data set's name in the data directory:
// refused before anything is written, what stands there stays as it was.
TEST(AssignOutput, RefusesNamesItMustNotReplace)
{
    namespace fs = std::filesystem;
    run_tree t;
    t.put("work/iris.csv", read_file(FUZZCLUST_IRIS_CSV));
    fit(t, "iris.csv", "iris", 0);
    const std::string model = "../dats/iris-report/irisc3-model.csv";
    const std::string no_file = ", keine gewoehnliche Datei; die Ausgabe geht nur in eine "
                                "gewoehnliche Datei (einen anderen Namen angeben)";
    const std::string same = " (dieselbe Datei); einen anderen Namen angeben";
    const std::vector<out_target> cases = {
        {"a FIFO", [](const run_tree& r) { return ::mkfifo((r.root / "fifo").c_str(), 0600) == 0; },
         "../fifo", "Fehler: --out ../fifo ist eine FIFO" + no_file},
        // A node of the null device, in the tree.
        {"a device node",
         [](const run_tree& r) {
             return ::mknod((r.root / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
         },
         "../null", "Fehler: --out ../null ist ein Geraet" + no_file},
        {"the model file", [](const run_tree&) { return true; }, model,
         "Fehler: --out " + model + " ist die Modelldatei " + model + same},
        {"a symbolic link to the model file",
         [model](const run_tree& r) {
             fs::create_symlink(model, r.work / "model-link.csv");
             return true;
         },
         "model-link.csv", "Fehler: --out model-link.csv ist die Modelldatei " + model + same},
        {"the data set's own NAME.ind", [](const run_tree&) { return true; }, "../dats/iris.ind",
         "Fehler: --out ../dats/iris.ind ist die Datei ../dats/iris.ind des Datensatzes iris" +
             same},
        {"a hard link to NAME.inz",
         [](const run_tree& r) {
             fs::create_hard_link(r.dats / "iris.inz", r.work / "params.csv");
             return true;
         },
         "params.csv",
         "Fehler: --out params.csv ist die Datei ../dats/iris.inz des Datensatzes iris" + same},
        {"another data set's name in the data directory", [](const run_tree&) { return true; },
         "../dats/other.ind",
         "Fehler: --out ../dats/other.ind traegt im Datenverzeichnis ../dats den Namen einer "
         "Datei eines Datensatzes; einen anderen Namen angeben"},
    };
    for (const out_target& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.plant(t)) {
            std::cout << "skipped (this user cannot make it): " << c.what << "\n";
            continue;
        }
        const fs::path at = t.work / c.out;
        struct stat before {};
        const bool existed = ::lstat(at.c_str(), &before) == 0;
        const auto dats = t.dats_files();
        const auto work = t.work_files();
        const run_result r =
            program(t, FUZZCLUST_ASSIGN_BIN, {"iris", "0", "3", "iris.csv", "--out", c.out});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.message + "\n");
        EXPECT_EQ(t.dats_files(), dats);
        EXPECT_EQ(t.work_files(), work);
        struct stat after {};
        EXPECT_EQ(::lstat(at.c_str(), &after) == 0, existed);
        if (existed) {
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_ino, before.st_ino);
        }
    }
}

// An output into the data directory is written under the data set lock:
// while the records still come, no other run, import or report can take
// the data set (and put a file of it under the name).
TEST(AssignOutput, HoldsTheDataSetLockWhileWritingIntoTheDataDirectory)
{
    using namespace std::chrono_literals;
    run_tree t;
    t.put("work/iris.csv", read_file(FUZZCLUST_IRIS_CSV));
    fit(t, "iris.csv", "iris", 0);
    const run_result plain = program(t, FUZZCLUST_ASSIGN_BIN, {"iris", "0", "3", "iris.csv"});
    ASSERT_EQ(plain.status, 0) << plain.out;

    int feed[2];
    ASSERT_EQ(::pipe2(feed, O_CLOEXEC), 0);
    launch_options lo;
    lo.program = FUZZCLUST_ASSIGN_BIN;
    lo.dir = t.work;
    lo.args = {"iris", "0", "3", "-", "--out", "../dats/new-c3.csv"};
    lo.in = feed[0];
    lo.out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = start_program(lo);
    ::close(feed[0]);
    ::close(lo.out);
    ASSERT_GT(pid, 0);
    const auto locked = [&] {
        const int fd = ::open((t.dats / "iris.inz").c_str(), O_RDONLY | O_CLOEXEC);
        const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return busy;
    };
    // Taken at the start; still held while the program waits for records.
    bool taken = false;
    for (int k = 0; k < 2000 && !taken; ++k) {
        taken = locked();
        if (!taken)
            std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(taken && locked());
    const std::string csv = read_file(FUZZCLUST_IRIS_CSV);
    EXPECT_EQ(::write(feed[1], csv.data(), csv.size()), static_cast<ssize_t>(csv.size()));
    ::close(feed[1]);
    const run_result r = wait_program(pid);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(t.get("dats/new-c3.csv"), plain.out);
    EXPECT_FALSE(locked());
}

std::string gzipped(const std::string& text)
{
    z_stream z{};
    // 15 + 16: a gzip header and trailer around the deflate stream.
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY),
              Z_OK);
    std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct once_only_source {
    const char* what;
    std::string file;   // the FILE word
    std::string bytes;  // the file's (work/new.csv.gz) or standard input's
    std::string out;    // the whole standard output expected
};

// Standard input and gzip can be read only once: the memberships on
// standard output are those of the plain file all the same, and a refused
// record late in the file still leaves nothing but the message there.
TEST(AssignSources, ReadOnceAndStillCheckedWholeFirst)
{
    run_tree t;
    const std::string csv = read_file(FUZZCLUST_IRIS_CSV);
    t.put("work/iris.csv", csv);
    fit(t, "iris.csv", "iris", 1);
    const run_result plain = program(t, FUZZCLUST_ASSIGN_BIN, {"iris", "1", "3", "iris.csv"});
    ASSERT_EQ(plain.status, 0) << plain.out;
    std::string late = csv;
    for (int k = 0; k < 20; ++k)
        late += csv.substr(csv.find('\n') + 1);
    late += "4.9,x,1.4,0.2,setosa\n";
    const std::string refused =
        "Fehler: Standardeingabe, Zeile 3152, Spalte 2 'sepal_width': 'x' ist keine endliche "
        "Zahl\n";
    const std::vector<once_only_source> cases = {
        {"the CSV on standard input", "-", csv, plain.out},
        {"gzip on standard input", "-", gzipped(csv), plain.out},
        {"a gzip file", "new.csv.gz", gzipped(csv), plain.out},
        {"a bad record after two blocks, gzip on standard input", "-", gzipped(late), refused},
    };
    for (const once_only_source& c : cases) {
        SCOPED_TRACE(c.what);
        run_options o;
        o.program = FUZZCLUST_ASSIGN_BIN;
        o.env = {"TMPDIR=" + t.root.string()};
        if (c.file == "-")
            o.input = c.bytes;
        else
            t.put("work/" + c.file, c.bytes);
        const run_result r = t.run({"iris", "1", "3", c.file}, o);
        EXPECT_EQ(r.status, c.out == refused ? 1 : 0);
        EXPECT_EQ(r.out, c.out);
    }
}

}  // namespace
