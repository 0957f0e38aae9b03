#include "files/csv_text.h"

#include <charconv>

void put_real(std::string& text, double v)
{
    char buf[40];
    // The same digits as "%.17g": every double reads back exactly.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
    text.append(buf, r.ptr);
}

void put_int(std::string& text, std::int64_t v)
{
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    text.append(buf, r.ptr);
}

void put_csv_field(std::string& text, std::string_view s)
{
    // RFC 4180: a line break, a comma or a quote inside a field is only
    // read back as such between quotes; outer blanks would be trimmed.
    const bool plain = s.find_first_of(",\"\r\n") == std::string_view::npos &&
                       (s.empty() || (s.front() != ' ' && s.back() != ' '));
    if (plain) {
        text += s;
        return;
    }
    text.push_back('"');
    for (char ch : s) {
        if (ch == '"')
            text.push_back('"');
        text.push_back(ch);
    }
    text.push_back('"');
}
