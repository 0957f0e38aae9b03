#include "import/csv_values.h"

#include <charconv>
#include <algorithm>
#include <cmath>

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

// The cell's text as fuzzclust would read it; false for missing or for a
// point under decimal commas.
bool number_text(std::string_view raw, bool decimal_comma, std::string& scratch,
                 std::string_view& s, cell_kind& kind)
{
    s = trimmed(raw);
    kind = cell_kind::text;
    if (s.empty() || s == "NA") {
        kind = cell_kind::missing;
        return false;
    }
    if (!decimal_comma)
        return true;
    if (s.find('.') != std::string_view::npos)
        return false;
    scratch.assign(s);
    for (char& ch : scratch) {
        if (ch == ',')
            ch = '.';
    }
    s = scratch;
    return true;
}

}  // namespace

cell_value read_cell(std::string_view raw, bool decimal_comma, std::string& scratch)
{
    cell_value c;
    std::string_view s;
    if (number_text(raw, decimal_comma, scratch, s, c.kind) && parse_real_token(s, c.value)) {
        c.kind = cell_kind::number;
        c.text = s;
    }
    return c;
}

cell_kind cell_kind_of(std::string_view raw, bool decimal_comma, std::string& scratch)
{
    // Without an exponent, a number of fewer digits than this is finite.
    static constexpr std::size_t SURELY_FINITE = 300;
    std::string_view s;
    cell_kind kind;
    if (!number_text(raw, decimal_comma, scratch, s, kind) || !is_real_token(s))
        return kind;
    bool exponent = s.size() >= SURELY_FINITE;
    for (char ch : s)
        exponent = exponent || ch == 'e' || ch == 'E';
    double v = 0.0;
    if (exponent)
        return parse_real_token(s, v) ? cell_kind::number : cell_kind::text;
    return cell_kind::number;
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
    double back = 0.0;
    if (parse_real_token(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), back) ||
        !std::isfinite(value)) {
        out.append(buf, res.ptr);
        return;
    }
    // Just below the largest double, rounding to nearest carries the text
    // past it (1.7976931348623157e308 to 1.797693135e+308), which reads back
    // as an overflow. Cutting the digits instead rounds toward zero and
    // stays finite: the shortest text that reads back as the value, its
    // mantissa cut to the digits kept, trailing zeros dropped as %g does.
    const auto exact = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view text(buf, static_cast<std::size_t>(exact.ptr - buf));
    const std::size_t e = text.find('e');
    const std::size_t point = text.find('.');
    std::string_view mantissa = text.substr(0, e);
    if (point < e) {
        mantissa = mantissa.substr(0, std::min(e, point + WRITTEN_DIGITS));
        while (mantissa.back() == '0')
            mantissa.remove_suffix(1);
        if (mantissa.back() == '.')
            mantissa.remove_suffix(1);
    }
    out += mantissa;
    out += text.substr(e);
}

void append_number(std::string& out, const cell_value& cell, rounding& r)
{
    // A text no longer than the digits kept cannot hold more of them.
    if (cell.text.size() <= static_cast<std::size_t>(WRITTEN_DIGITS) ||
        (cell.text.size() <= LONGEST_COPIED && significant_digits(cell.text) <= WRITTEN_DIGITS)) {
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

double scaled_value(const cell_value& cell, bool scaled, double center, double scale)
{
    return scaled ? (cell.value - center) / scale : cell.value;
}

void append_written(std::string& out, const cell_value& cell, bool scaled, double center,
                    double scale, rounding& r)
{
    if (scaled)
        append_rounded(out, scaled_value(cell, true, center, scale));
    else
        append_number(out, cell, r);
}

double written_value(const cell_value& cell, bool scaled, double center, double scale)
{
    std::string text;
    rounding unused;
    append_written(text, cell, scaled, center, scale, unused);
    double back = 0.0;
    parse_real_token(text, back);
    return back;
}
