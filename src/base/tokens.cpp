/*
 * Turns text into numbers by checking the whole token against a strict grammar, so trailing
 * characters make it fail instead of being ignored. The real parser runs the grammar check before
 * any conversion, and the command-line word parser trims blanks and then relies on the integer
 * token parser. On failure the caller's value is left untouched. Outside text meant for messages
 * is escaped separately.
 */
#include "base/tokens.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

bool parse_int_token(std::string_view tok, int& value)
{
    std::size_t p = 0;
    bool negative = false;
    if (p < tok.size() && (tok[p] == '+' || tok[p] == '-'))
        negative = tok[p++] == '-';
    if (p == tok.size())
        return false;
    long long v = 0;
    for (; p < tok.size(); ++p) {
        char ch = tok[p];
        if (ch < '0' || ch > '9')
            return false;
        v = v * 10 + (ch - '0');
        // Leaving at the first excess keeps v far from long long overflow, however many digits
        // follow. INT_MAX + 1 is let through for "-2147483648".
        if (v > static_cast<long long>(INT_MAX) + 1)
            return false;
    }
    if (negative)
        v = -v;
    if (v > INT_MAX || v < INT_MIN)
        return false;
    value = static_cast<int>(v);
    return true;
}

static std::size_t skip_digits(std::string_view tok, std::size_t p)
{
    while (p < tok.size() && tok[p] >= '0' && tok[p] <= '9')
        ++p;
    return p;
}

bool is_real_token(std::string_view tok)
{
    std::size_t p = 0;
    if (p < tok.size() && (tok[p] == '+' || tok[p] == '-'))
        ++p;
    std::size_t int_end = skip_digits(tok, p);
    bool int_digits = int_end > p;
    p = int_end;
    bool frac_digits = false;
    if (p < tok.size() && tok[p] == '.') {
        std::size_t frac_end = skip_digits(tok, p + 1);
        frac_digits = frac_end > p + 1;
        p = frac_end;
    }
    // Digits on one side of the point are enough: "5." and ".5" pass, "." and "+" do not.
    if (!int_digits && !frac_digits)
        return false;
    if (p < tok.size() && (tok[p] == 'e' || tok[p] == 'E')) {
        ++p;
        if (p < tok.size() && (tok[p] == '+' || tok[p] == '-'))
            ++p;
        std::size_t exp_end = skip_digits(tok, p);
        // An exponent mark needs digits, so "1e" and "1e+" are refused.
        if (exp_end == p)
            return false;
        p = exp_end;
    }
    return p == tok.size();
}

bool parse_real_token(std::string_view tok, double& value)
{
    if (!is_real_token(tok))
        return false;
    // from_chars takes no leading '+'; the grammar check above has already
    // made sure what follows it is a number.
    std::string_view body = tok[0] == '+' ? tok.substr(1) : tok;
    double v = 0.0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v,
                                     std::chars_format::general);
    // On a range error from_chars leaves v unchanged, so it cannot tell too large from too small.
    if (ec == std::errc() && end == body.data() + body.size()) {
        value = v;
        return true;
    }
    // Out of range: strtod tells overflow (refused) from underflow (kept,
    // rounded to a subnormal or zero).
    std::string copy(body);
    errno = 0;
    v = std::strtod(copy.c_str(), nullptr);
    // "1e999" becomes infinity and is refused; "1e-999" becomes zero and is kept.
    if (std::isinf(v) || std::isnan(v))
        return false;
    value = v;
    return true;
}

std::string printable(std::string_view text)
{
    static constexpr std::size_t MAX_SHOWN = 40;
    std::string shown;
    // The unsigned type keeps bytes from 0x80 up positive, so they print as two hex digits. Forty
    // escaped bytes give 160 characters.
    for (unsigned char ch : text.substr(0, MAX_SHOWN)) {
        if (ch >= 0x20 && ch < 0x7f) {
            shown.push_back(static_cast<char>(ch));
        } else {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02X", ch);
            shown += esc;
        }
    }
    return shown;
}

bool parse_int_word(const char* word, int& value)
{
    std::string_view w(word);
    // isspace is undefined for negative char values, hence the cast. Blanks inside remain, so " 12
    // " gives 12 but "1 2" fails.
    const auto blank = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
    while (!w.empty() && blank(w.front()))
        w.remove_prefix(1);
    while (!w.empty() && blank(w.back()))
        w.remove_suffix(1);
    return parse_int_token(w, value);
}

