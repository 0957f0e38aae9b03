/*
 * Reads the optional text files beside a data set and falls back quietly when one is absent or
 * does not fit. Labels and ids are streamed one line per record: opening a file reads it through
 * once to check its length, and the caller then rewinds and takes the lines in step with the
 * records. Column names and scalings come from one JSON or plain text file, parsed separately for
 * each. The names then fall back to numbered ones, the scaling to an empty one.
 */
#include "report/side_files.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/console.h"
#include "files/column_rotation.h"

namespace {

// Marks a missing number; NaN equals nothing, itself included, so test it with std::isnan.
constexpr double NO_SCALE = std::numeric_limits<double>::quiet_NaN();

// Returns false only when not a single byte was left, so an empty line counts and so does a last
// line without a line end: "a\n\nb" gives three lines, "a\n" one.
bool read_line(std::FILE* f, std::string& line)
{
    line.clear();
    int ch;
    bool any = false;
    while ((ch = std::getc(f)) != EOF) {
        any = true;
        if (ch == '\n')
            break;
        line.push_back(static_cast<char>(ch));
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return any;
}

}  // namespace

line_file::line_file(const std::string& path, const char* what, std::int64_t n_data,
                     std::string& note, const std::function<void(const std::string&)>& each)
    : path_(path), what_(what)
{
    file_ = std::fopen(path.c_str(), "r");
    if (file_ == nullptr)
        return;
    std::string line;
    std::int64_t lines = 0;
    // Leaves the position at the end of the file, so rewind() has to come before the first next().
    while (read_line(file_, line)) {
        ++lines;
        if (each)
            each(line);
    }
    // A read error ends the loop just as the end of the file does; unchecked, it would pass for a
    // wrong line count.
    if (std::ferror(file_))
        fail("%s %s kann nicht gelesen werden", what_, path.c_str());
    if (lines != n_data) {
        note = std::string(what_) + " " + path + " hat " + std::to_string(lines) + " Zeilen, " +
               std::to_string(n_data) + " erwartet; nicht verwendet";
        // The null handle is what makes present() false from here on.
        std::fclose(file_);
        file_ = nullptr;
    }
}

line_file::~line_file()
{
    if (file_ != nullptr)
        std::fclose(file_);
}

void line_file::rewind()
{
    if (file_ != nullptr)
        std::rewind(file_);
}

void line_file::next(std::string& text)
{
    // The lines were counted on opening, so this stops a caller that takes more than n_data lines
    // or did not rewind. Call it only while present().
    if (!read_line(file_, text))
        fail("%s %s endet vorzeitig", what_, path_.c_str());
}

label_file::label_file(const std::string& path, std::int64_t n_data, std::string& note)
    : lines_(path, "Labeldatei", n_data, note, [this](const std::string& line) {
          // Collects up to MAX_LABELS + 1 names: the 1001st is still added, which makes
          // comparable() false, and later ones are dropped, so memory stays bounded. A code is the
          // label's index in names_.
          if (names_.size() <= static_cast<std::size_t>(MAX_LABELS) && codes_.count(line) == 0) {
              codes_.emplace(line, static_cast<int>(names_.size()));
              names_.push_back(line);
          }
      })
{
    // A file of the wrong length has already handed over its labels; they must not outlive it.
    if (!lines_.present()) {
        codes_.clear();
        names_.clear();
        return;
    }
    // The file stays present, so next() still gives the texts, but with code -1.
    if (!comparable())
        note = "Labeldatei " + path + " hat mehr als " + std::to_string(MAX_LABELS) +
               " verschiedene Labels; kein ARI";
}

void label_file::next(std::string& text, int& code)
{
    lines_.next(text);
    code = -1;
    if (comparable()) {
        auto it = codes_.find(text);
        code = it == codes_.end() ? -1 : it->second;
    }
}

std::vector<std::string> column_names(const std::string& path, int dim)
{
    std::vector<std::string> names;
    std::ifstream in(path);
    if (in) {
        std::stringstream all;
        all << in.rdbuf();
        const std::string text = all.str();
        // JSON with a list of the columns used, or plain text, one name a line.
        const auto json = nlohmann::json::parse(text, nullptr, false);
        std::string fault;
        const column_rotation rotation = json.is_discarded()
                                             ? column_rotation{}
                                             : read_rotation(json, fault);
        // The components' names go first, since "columns" lists the source's columns here.
        if (rotation.present()) {
            names = rotation.names;
        } else if (!json.is_discarded() && json.is_object()) {
            // The first key holding an array wins, even an empty one. Entries without a name are
            // skipped, which leaves the count short and leads to the numbered names below.
            for (const char* key : {"used", "columns"}) {
                if (!json.contains(key) || !json[key].is_array())
                    continue;
                for (const auto& c : json[key]) {
                    if (c.is_string())
                        names.push_back(c.get<std::string>());
                    else if (c.is_object() && c.contains("name") && c["name"].is_string())
                        names.push_back(c["name"].get<std::string>());
                }
                break;
            }
        } else {
            std::istringstream lines(text);
            std::string line;
            while (std::getline(lines, line)) {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                if (!line.empty() && line[0] != '#')
                    names.push_back(line);
            }
        }
    }
    // All or nothing: two names for dim 3 give x1, x2, x3. A missing file ends here too.
    if (static_cast<int>(names.size()) != dim) {
        names.clear();
        for (int d = 0; d < dim; ++d)
            names.push_back(std::string("x").append(std::to_string(d + 1)));
    }
    return names;
}

namespace {

// A number of a column's JSON entry, or NaN when it has none.
double number_of(const nlohmann::json& entry, const char* key)
{
    return entry.contains(key) && entry[key].is_number() ? entry[key].get<double>() : NO_SCALE;
}

}  // namespace

column_scaling column_scales(const std::string& path, int dim)
{
    column_scaling s;
    std::ifstream in(path);
    if (!in)
        return s;
    std::stringstream all;
    all << in.rdbuf();
    const auto json = nlohmann::json::parse(all.str(), nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("columns") ||
        !json["columns"].is_array())
        return s;
    // The columns of a rotated data set are the source's, not NAME.ind's.
    std::string fault;
    const column_rotation rotation = read_rotation(json, fault);
    // With components only their number must equal dim: five source columns turned into two
    // components fit dim 2.
    const bool fits = json.contains("components")
                          ? rotation.present() && static_cast<int>(rotation.count()) == dim
                          : static_cast<int>(json["columns"].size()) == dim;
    if (!fits)
        return s;
    const std::string method =
        json.contains("scaling") && json["scaling"].is_string() ? json["scaling"].get<std::string>() : "";
    bool scaled = false;
    for (const auto& c : json["columns"]) {
        if (!c.is_object())
            return {};
        double center = number_of(c, "center"), scale = number_of(c, "scale");
        // One missing number replaces both, so centre and scale come from the same source. For
        // minmax, min 2 and max 10 give centre 2 and scale 8.
        if (std::isnan(center) || std::isnan(scale)) {
            if (method == "z") {
                center = number_of(c, "mean");
                scale = number_of(c, "sd");
            } else if (method == "minmax") {
                center = number_of(c, "min");
                scale = number_of(c, "max") - center;
            }
        }
        // One unusable column discards the whole scaling, including the columns already gathered;
        // a missing "max" arrives here as NaN.
        if (!std::isfinite(center) || !std::isfinite(scale))
            return {};
        scaled = scaled || center != 0.0 || scale != 1.0;
        s.center.push_back(center);
        s.scale.push_back(scale);
        if (rotation.present())
            s.sources.push_back(c.contains("name") && c["name"].is_string()
                                    ? c["name"].get<std::string>()
                                    : "x" + std::to_string(s.sources.size() + 1));
    }
    // A rotation alone already parts the source's units from NAME.ind's.
    if (rotation.present()) {
        s.rotation = rotation;
        return s;
    }
    return scaled ? s : column_scaling{};
}
