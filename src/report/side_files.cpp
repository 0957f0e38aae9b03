#include "report/side_files.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/console.h"

namespace {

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

label_file::label_file(const std::string& path, std::int64_t n_data, std::string& note)
    : path_(path)
{
    file_ = std::fopen(path.c_str(), "r");
    if (file_ == nullptr)
        return;
    std::string line;
    std::int64_t lines = 0;
    while (read_line(file_, line)) {
        ++lines;
        if (names_.size() <= static_cast<std::size_t>(MAX_LABELS) && codes_.count(line) == 0) {
            codes_.emplace(line, static_cast<int>(names_.size()));
            names_.push_back(line);
        }
    }
    if (std::ferror(file_))
        fail("Labeldatei %s kann nicht gelesen werden", path.c_str());
    if (lines != n_data) {
        note = "Labeldatei " + path + " hat " + std::to_string(lines) + " Zeilen, " +
               std::to_string(n_data) + " erwartet; Labels nicht verwendet";
        std::fclose(file_);
        file_ = nullptr;
        return;
    }
    if (!comparable() && names_.size() > static_cast<std::size_t>(MAX_LABELS))
        note = "Labeldatei " + path + " hat mehr als " + std::to_string(MAX_LABELS) +
               " verschiedene Labels; kein ARI";
    present_ = true;
}

label_file::~label_file()
{
    if (file_ != nullptr)
        std::fclose(file_);
}

void label_file::rewind()
{
    if (file_ != nullptr)
        std::rewind(file_);
}

void label_file::next(std::string& text, int& code)
{
    if (!read_line(file_, text))
        fail("Labeldatei %s endet vorzeitig", path_.c_str());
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
        if (!json.is_discarded() && json.is_object()) {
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
    if (static_cast<int>(names.size()) != dim) {
        names.clear();
        for (int d = 0; d < dim; ++d)
            names.push_back(std::string("x").append(std::to_string(d + 1)));
    }
    return names;
}
