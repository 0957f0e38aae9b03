/*
 * Gathers a data set's record count, dimensions, cluster range and columns. read_dataset_shape
 * takes the counts from the .inz file, fills in placeholder columns, then lets read_columns_file
 * replace them when a column description exists. That order matters, because the description is
 * checked against the dimension read first. An absent description is accepted, while one that is
 * present but malformed or of the wrong size stops the program through fail.
 */
#include "assign/dataset_shape.h"

#include <cmath>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/console.h"
#include "base/run_state.h"
#include "files/dataset_files.h"
#include "import/import_files.h"

namespace {

using json = nlohmann::json;

[[noreturn]] void not_the_importers(const std::string& path, const char* what)
{
    fail("%s ist keine Spaltendatei von fuzzclust-import (%s)", path.c_str(), what);
}

double real_field(const json& c, const char* key, const std::string& path)
{
    if (!c.contains(key) || !c[key].is_number())
        not_the_importers(path, (std::string("eine Spalte ohne Zahl '") + key + "'").c_str());
    const double v = c[key].get<double>();
    if (!std::isfinite(v))
        not_the_importers(path, (std::string("'") + key + "' ist keine endliche Zahl").c_str());
    return v;
}

void read_columns_file(dataset_shape& s, const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that does not open counts as no description: described stays false and the
    // placeholder columns remain.
    if (!in)
        return;
    std::stringstream all;
    all << in.rdbuf();
    if (in.bad())
        fail("Spaltendatei %s kann nicht gelesen werden", path.c_str());
    // With exceptions switched off, a syntax error yields a discarded value, which the next check
    // turns into the program's own message.
    const json j = json::parse(all.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object())
        not_the_importers(path, "kein JSON-Objekt");
    if (!j.contains("format") || j["format"] != COLUMNS_FORMAT)
        not_the_importers(path, "\"format\" fehlt oder ist ein anderes");
    if (!j.contains("version") || !j["version"].is_number_integer() ||
        j["version"].get<int>() < 1 || j["version"].get<int>() > COLUMNS_VERSION)
        not_the_importers(path, "unbekannte \"version\"");
    if (!j.contains("columns") || !j["columns"].is_array())
        not_the_importers(path, "\"columns\" fehlt");
    const json& cols = j["columns"];
    std::string fault;
    s.rotation = read_rotation(j, fault);
    if (!fault.empty())
        not_the_importers(path, fault.c_str());
    // With a rotation the .ind file holds components, so their count must equal the dimension; the
    // number of source columns may then differ from it.
    const std::size_t written = s.rotation.present() ? s.rotation.count() : cols.size();
    if (written != static_cast<std::size_t>(s.dim))
        fail("%s nennt %zu %s, der Datensatz hat %d Dimensionen; die Dateien gehoeren "
             "nicht zusammen (fuzzclust-import --force liest neu ein)",
             path.c_str(), written, s.rotation.present() ? "Hauptkomponenten" : "Spalten", s.dim);
    s.described = true;
    s.header = j.contains("header") && j["header"].is_boolean() && j["header"].get<bool>();
    s.scaled = j.contains("standardized") && j["standardized"].is_boolean() &&
               j["standardized"].get<bool>();
    // Drops the placeholders, so that the described columns do not follow them in the list.
    s.columns.clear();
    // The number must be at least 1 because find_columns subtracts 1 from it to get a field index.
    for (const json& c : cols) {
        if (!c.is_object() || !c.contains("name") || !c["name"].is_string() ||
            !c.contains("number") || !c["number"].is_number_integer() || c["number"].get<int>() < 1)
            not_the_importers(path, "eine Spalte ohne Name oder Nummer");
        dataset_column col;
        col.name = c["name"].get<std::string>();
        col.number = c["number"].get<int>();
        col.center = real_field(c, "center", path);
        col.scale = real_field(c, "scale", path);
        // Any other scaling than the identity was applied to the values.
        s.scaled = s.scaled || col.center != 0.0 || col.scale != 1.0;
        // The scaling divides by this value, so 0 cannot be accepted.
        if (col.scale == 0.0)
            not_the_importers(path, "'scale' ist 0");
        // The range is taken only when both ends are there; otherwise ranged stays false and
        // range_tally skips the column.
        if (c.contains("min") && c.contains("max")) {
            col.min = real_field(c, "min", path);
            col.max = real_field(c, "max", path);
            col.ranged = true;
        }
        s.columns.push_back(std::move(col));
    }
    // Every field of the source is either used or listed as left out
    // (the label too).
    s.source_fields = cols.size();
    // With 4 columns used and 2 skipped this gives 6, the field count find_columns demands of a
    // new CSV file without a header.
    if (j.contains("skipped") && j["skipped"].is_array())
        s.source_fields += j["skipped"].size();
}

}  // namespace

dataset_shape read_dataset_shape(const std::string& dats, const std::string& name)
{
    dataset_shape s;
    const std::string base = dats + "/" + name;
    {
        // The run_state only serves to receive the parsed header; the four numbers copied out are
        // all that outlives this block.
        auto rs = std::make_unique<run_state>();
        parameter_file file(*rs, (base + ".inz").c_str());
        s.n_data = rs->n_data;
        s.dim = rs->dim;
        s.c_min = rs->c_min;
        s.c_max = rs->c_max;
    }
    // Default names x1 to x<dim>, with number 0, center 0 and scale 1, which leave the values
    // unscaled.
    for (int d = 0; d < s.dim; ++d) {
        dataset_column c;
        c.name = std::string("x").append(std::to_string(d + 1));
        s.columns.push_back(std::move(c));
    }
    s.columns_path = base + COLUMNS_SUFFIX;
    read_columns_file(s, s.columns_path);
    return s;
}
