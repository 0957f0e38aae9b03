// The importer's CSV reader from any bytes: the dialect guess, every record
// and every cell. A refusal is a run_error whose text is a "Fehler: " line;
// a crash, a sanitizer report or a record that differs from a plain
// reference is a finding. The reference applies where it is simple: input
// of letters, digits, commas and line feeds only, which is split at the
// commas line by line, empty lines skipped.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/console.h"
#include "import/csv_input.h"
#include "import/csv_values.h"

namespace {

#define REFERENCE __attribute__((no_sanitize("coverage")))

// One file in a private directory, rewritten for every input.
const std::string& input_path()
{
    static const std::string path = [] {
        char dir[] = "/tmp/fuzz_csv_XXXXXX";
        if (::mkdtemp(dir) == nullptr)
            std::abort();
        return std::string(dir) + "/in.csv";
    }();
    return path;
}

REFERENCE bool plain(const std::uint8_t* data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char ch = data[i];
        if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == ',' || ch == '\n'))
            return false;
    }
    return true;
}

struct reference_record {
    std::vector<std::string> fields;
    long long line = 0;
};

REFERENCE std::vector<reference_record> reference_records(const std::string& text)
{
    std::vector<reference_record> all;
    long long line = 0;
    std::size_t p = 0;
    while (p < text.size()) {
        const std::size_t end = std::min(text.find('\n', p), text.size());
        ++line;
        if (end > p) {
            reference_record r;
            r.line = line;
            std::size_t f = p;
            for (;;) {
                const std::size_t comma = text.find(',', f);
                if (comma == std::string::npos || comma >= end) {
                    r.fields.push_back(text.substr(f, end - f));
                    break;
                }
                r.fields.push_back(text.substr(f, comma - f));
                f = comma + 1;
            }
            all.push_back(std::move(r));
        }
        p = end + 1;
    }
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& path = input_path();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size)
        std::abort();
    std::fclose(f);
    const bool check = plain(data, size);
    const std::vector<reference_record> expected =
        check ? reference_records(std::string(reinterpret_cast<const char*>(data), size))
              : std::vector<reference_record>{};
    try {
        csv_input in(path);
        const char delimiter = detect_delimiter(in);
        if (check && delimiter != ',')
            std::abort();
        std::size_t seen = 0;
        std::string scratch;
        in.each_record(delimiter, [&](const csv_record& r) {
            for (std::string_view field : r.fields)
                for (bool decimal_comma : {false, true}) {
                    const cell_value cell = read_cell(field, decimal_comma, scratch);
                    if (cell.kind == cell_kind::number && !std::isfinite(cell.value))
                        std::abort();
                }
            if (!check)
                return;
            if (seen >= expected.size() || r.line != expected[seen].line ||
                r.fields.size() != expected[seen].fields.size())
                std::abort();
            for (std::size_t i = 0; i < r.fields.size(); ++i)
                if (r.fields[i] != expected[seen].fields[i])
                    std::abort();
            ++seen;
        });
        if (check && seen != expected.size())
            std::abort();
    } catch (const run_error& e) {
        if (std::strncmp(e.what(), "Fehler: ", 8) != 0)
            std::abort();
    }
    return 0;
}
