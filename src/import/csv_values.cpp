#include "import/csv_values.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "files/text_reader.h"
#include "import/import_files.h"

namespace {

constexpr std::size_t LONGEST_COPIED = 32;  // longer number texts are rewritten

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

cell_value read_cell(std::string_view raw, bool decimal_comma, std::string& scratch)
{
    cell_value c;
    std::string_view s = trimmed(raw);
    if (s.empty() || s == "NA") {
        c.kind = cell_kind::missing;
        return c;
    }
    if (decimal_comma) {
        if (s.find('.') != std::string_view::npos)
            return c;
        scratch.assign(s);
        for (char& ch : scratch) {
            if (ch == ',')
                ch = '.';
        }
        s = scratch;
    }
    if (parse_real_token(s, c.value)) {
        c.kind = cell_kind::number;
        c.text = s;
    }
    return c;
}

int significant_digits(std::string_view number)
{
    int first = -1, last = -1, pos = 0;
    for (char ch : number) {
        if (ch == 'e' || ch == 'E')
            break;
        if (ch < '0' || ch > '9')
            continue;
        if (ch != '0') {
            if (first < 0)
                first = pos;
            last = pos;
        }
        ++pos;
    }
    return first < 0 ? 0 : last - first + 1;
}

void append_rounded(std::string& out, double value)
{
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general,
                                   WRITTEN_DIGITS);
    out.append(buf, res.ptr);
}

void append_number(std::string& out, const cell_value& cell, rounding& r)
{
    if (cell.text.size() <= LONGEST_COPIED && significant_digits(cell.text) <= WRITTEN_DIGITS) {
        out += cell.text;
        return;
    }
    const std::size_t start = out.size();
    append_rounded(out, cell.value);
    double back = 0.0;
    std::from_chars(out.data() + start, out.data() + out.size(), back);
    if (back != cell.value) {
        ++r.values;
        const double rel = std::fabs(back - cell.value) / std::fabs(cell.value);
        if (rel > r.max_rel)
            r.max_rel = rel;
    }
}

std::string shown(std::string_view s)
{
    static constexpr std::size_t SHOWN_BYTES = 40;
    std::string out;
    for (std::size_t i = 0; i < s.size() && i < SHOWN_BYTES; ++i) {
        const auto ch = static_cast<unsigned char>(s[i]);
        if (ch >= 0x20 && ch < 0x7f) {
            out += static_cast<char>(ch);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", ch);
            out += hex;
        }
    }
    if (s.size() > SHOWN_BYTES)
        out += "...";
    return out;
}
