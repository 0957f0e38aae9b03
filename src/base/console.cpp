/*
 * Formats text for standard output and standard error, and reads words and integers from a stream.
 * Both readers flush standard output first, skip white space, then push back the character that
 * ended the token, so discard_line or the next read still finds it. Messages of warn and fail go
 * through one bounded formatter, and status_of turns the run_error thrown by fail into an exit
 * status.
 */
#include "base/console.h"

#include <new>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>

console_error::console_error()
    : std::runtime_error("Fehler: Standardausgabe kann nicht geschrieben werden")
{
}

void prepare_console()
{
    // Ascending order matters: open returns the lowest free number, so once 0 and 1 are settled a
    // closed 2 is normally filled directly; dup2 handles a different number.
    for (int fd : {0, 1, 2}) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int opened = ::open("/dev/null", fd == 2 ? O_WRONLY : O_RDONLY);
            if (opened >= 0 && opened != fd) {
                ::dup2(opened, fd);
                ::close(opened);
            }
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

void say_v(const char* fmt, std::va_list ap)
{
    const int n = std::vfprintf(stdout, fmt, ap);
    // The stream's error flag stays set, so a buffered write that failed earlier is reported here
    // too.
    if (n < 0 || std::ferror(stdout))
        throw console_error();
}

void say(const char* fmt, ...)
{
    std::va_list ap;
    va_start(ap, fmt);
    say_v(fmt, ap);
    va_end(ap);
}

void flush_console()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        throw console_error();
}

static std::string formatted(const char* fmt, std::va_list ap)
{
    // A longer message is cut to 511 bytes plus the terminating zero.
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    return text;
}

void warn(const char* fmt, ...)
{
    std::va_list ap;
    va_start(ap, fmt);
    const std::string text = formatted(fmt, ap);
    va_end(ap);
    std::fflush(stdout);
    std::fprintf(stderr, "Warnung: %s\n", text.c_str());
}

void fail(const char* fmt, ...)
{
    std::va_list ap;
    va_start(ap, fmt);
    const std::string text = formatted(fmt, ap);
    va_end(ap);
    throw run_error("Fehler: " + text);
}

static int skip_space(std::FILE* in)
{
    int ch;
    do {
        ch = std::getc(in);
    } while (ch != EOF && std::isspace(ch));
    return ch;
}

answer read_word(std::FILE* in, char* word, int cap)
{
    flush_console();
    int ch = skip_space(in);
    if (ch == EOF) {
        word[0] = '\0';
        return answer::end;
    }
    int len = 0;
    bool too_long = false;
    while (ch != EOF && !std::isspace(ch)) {
        // With cap 4, "abcde" stores "abc", consumes "de" as well and returns bad.
        if (len < cap - 1)
            word[len++] = static_cast<char>(ch);
        else
            too_long = true;
        ch = std::getc(in);
    }
    if (ch != EOF)
        std::ungetc(ch, in);
    word[len] = '\0';
    return too_long ? answer::bad : answer::ok;
}

answer read_int(std::FILE* in, int& value)
{
    flush_console();
    int ch = skip_space(in);
    if (ch == EOF)
        return answer::end;
    bool negative = false;
    if (ch == '+' || ch == '-') {
        negative = ch == '-';
        ch = std::getc(in);
    }
    long long v = 0;
    int digits = 0;
    bool overflow = false;
    while (ch != EOF && std::isdigit(ch)) {
        // Past INT_MAX + 1 the value stops growing, so every further digit
        // must count as overflow.
        if (v <= INT_MAX)
            v = v * 10 + (ch - '0');
        else
            overflow = true;
        // 2147483648 passes here because after a minus sign it is INT_MIN; unsigned, it fails the
        // range check below.
        if (v > static_cast<long long>(INT_MAX) + 1)
            overflow = true;
        ++digits;
        ch = std::getc(in);
    }
    if (ch != EOF)
        std::ungetc(ch, in);
    // A lone sign ends here: it stays consumed, and value keeps its old content.
    if (digits == 0)
        return answer::bad;
    if (negative)
        v = -v;
    if (overflow || v > INT_MAX || v < INT_MIN)
        return answer::bad;
    value = static_cast<int>(v);
    return answer::ok;
}

void discard_line(std::FILE* in)
{
    int ch;
    do {
        ch = std::getc(in);
    } while (ch != EOF && ch != '\n');
}

int status_of(const std::function<void()>& body)
{
    // console_error does not derive from run_error, so it leaves this function uncaught, also when
    // a handler's own say throws it.
    try {
        body();
        return 0;
    } catch (const run_error& e) {
        say("%s\n", e.what());
    } catch (const std::bad_alloc&) {
        say("Fehler: nicht genug Arbeitsspeicher\n");
    }
    return 1;
}
