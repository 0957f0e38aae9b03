#include "files/text_reader.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "run/console.h"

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
    if (!int_digits && !frac_digits)
        return false;
    if (p < tok.size() && (tok[p] == 'e' || tok[p] == 'E')) {
        ++p;
        if (p < tok.size() && (tok[p] == '+' || tok[p] == '-'))
            ++p;
        std::size_t exp_end = skip_digits(tok, p);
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
    if (ec == std::errc() && end == body.data() + body.size()) {
        value = v;
        return true;
    }
    // Out of range: strtod tells overflow (refused) from underflow (kept,
    // rounded to a subnormal or zero).
    std::string copy(body);
    errno = 0;
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v) || std::isnan(v))
        return false;
    value = v;
    return true;
}

std::string printable(std::string_view text)
{
    static constexpr std::size_t MAX_SHOWN = 40;
    std::string shown;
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

bool text_reader::refill()
{
    if (eof_)
        return false;
    if (pos_ > 0) {
        std::memmove(buf_, buf_ + pos_, static_cast<std::size_t>(len_ - pos_));
        len_ -= pos_;
        pos_ = 0;
    }
    std::size_t got = std::fread(buf_ + len_, 1, static_cast<std::size_t>(BUF_SIZE - len_), file_);
    if (got == 0) {
        if (std::ferror(file_))
            fail("Lesefehler in %s", name_);
        eof_ = true;
        return false;
    }
    len_ += static_cast<int>(got);
    return true;
}

static constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

static bool is_space(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

bool text_reader::scan(std::string_view& tok, bool pass_long)
{
    for (;;) {
        for (;;) {
            for (; pos_ < len_ && is_space(buf_[pos_]); ++pos_)
                line_ += buf_[pos_] == '\n';
            if (pos_ < len_)
                break;
            pos_ = len_ = 0;
            if (!refill())
                return false;
        }
        int end = pos_;
        bool too_long = false;
        for (;;) {
            while (end < len_ && !is_space(buf_[end]))
                ++end;
            if (end < len_ || eof_)
                break;
            const int offset = end - pos_;
            if (offset > MAX_TOKEN) {
                too_long = true;
                break;
            }
            // refill moves the token to the front even when nothing more comes
            const bool more = refill();
            end = pos_ + offset;
            if (!more)
                break;
        }
        if (!too_long && end - pos_ <= MAX_TOKEN) {
            tok = std::string_view(buf_ + pos_, static_cast<std::size_t>(end - pos_));
            pos_ = end;
            return true;
        }
        if (!pass_long)
            fail("%s: Eintrag laenger als %d Zeichen", name_, MAX_TOKEN);
        // Drop what is read of the token, then the rest of it up to white space.
        pos_ = end;
        while (pos_ == len_) {
            pos_ = len_ = 0;
            if (!refill())
                break;
            while (pos_ < len_ && !is_space(buf_[pos_]))
                ++pos_;
        }
    }
}

bool text_reader::next(std::string_view& tok)
{
    if (!scan(tok, false))
        return false;
    if (token_line_ == 0 && tok.starts_with(UTF8_BOM))
        fail("%s beginnt mit einer Byte-Order-Markierung (UTF-8-BOM, Bytes EF BB BF); die Datei "
             "ohne sie speichern",
             name_);
    token_line_ = line_;
    return true;
}

long long text_reader::count_numbers_left()
{
    long long count = 0;
    std::string_view tok;
    double ignored = 0.0;
    try {
        while (scan(tok, true))
            count += parse_real_token(tok, ignored) ? 1 : 0;
    } catch (const run_error&) {
        // A read error in the part that is never used ends the count, not the run.
    }
    return count;
}

static std::FILE* open_text(const std::string& path, const char* kind)
{
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        fail("%s %s kann nicht geoeffnet werden", kind, path.c_str());
    return f;
}

text_file::text_file(const char* path, const char* kind)
    : path_(path), file_(open_text(path_, kind)), reader_(file_, path_.c_str())
{
}

text_file::~text_file() { std::fclose(file_); }
