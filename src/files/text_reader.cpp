#include "files/text_reader.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/console.h"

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
