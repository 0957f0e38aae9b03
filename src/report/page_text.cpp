/*
 * Turns numbers and strings into text for the page. plot_text lets clipped repair and cut the text
 * before it doubles any '#', so the limit counts characters of the text itself and a cut can't
 * split a doubled pair.
 */
#include "report/page_text.h"

#include <cmath>
#include <cstdio>
#include <vector>

std::string fmt(double v, const char* f)
{
    if (std::isnan(v))
        return "";
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

std::string html_escape(const std::string& s)
{
    std::string r;
    for (char ch : s) {
        switch (ch) {
        case '<': r += "&lt;"; break;
        case '>': r += "&gt;"; break;
        case '&': r += "&amp;"; break;
        case '"': r += "&quot;"; break;
        default: r.push_back(ch);
        }
    }
    return r;
}

std::string clipped(std::string_view s, std::size_t max_chars)
{
    std::vector<std::string> chars;
    for (std::size_t k = 0; k < s.size();) {
        const auto lead = static_cast<unsigned char>(s[k]);
        // Bytes 0x80 to 0xc1 and those above 0xf4 can't start a UTF-8 character and get length 0.
        const std::size_t len = lead < 0x80 ? 1 : lead >= 0xc2 && lead <= 0xdf ? 2
                                : lead >= 0xe0 && lead <= 0xef ? 3
                                : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
        bool whole = len > 0 && k + len <= s.size();
        for (std::size_t c = 1; whole && c < len; ++c)
            whole = (static_cast<unsigned char>(s[k + c]) & 0xc0) == 0x80;
        // A broken or truncated sequence costs one '?' and one byte, so a valid character right
        // behind it survives: 0xc3 followed by "A" gives "?A".
        if (!whole) {
            chars.emplace_back("?");
            ++k;
            continue;
        }
        if (len == 1 && (lead < 0x20 || lead == 0x7f))
            chars.emplace_back(" ");
        else
            chars.emplace_back(s.substr(k, len));
        k += len;
    }
    const bool cut = chars.size() > max_chars;
    // The dots count towards the limit: 30 characters at a limit of 24 become 21 and "...".
    if (cut)
        chars.resize(max_chars > 3 ? max_chars - 3 : 0);
    std::string r;
    for (const auto& ch : chars)
        r += ch;
    return cut ? r + "..." : r;
}

std::string plot_text(std::string_view s)
{
    std::string r;
    for (char ch : clipped(s, MAX_PLOT_TEXT)) {
        if (ch == '#')
            r.push_back('#');
        r.push_back(ch);
    }
    return r;
}
