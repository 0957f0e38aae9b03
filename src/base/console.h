// The console: standard output for everything the program prints itself, the one
// error exit, and the readers of standard input. Standard output is flushed
// before every read of standard input, so a prompt is always visible, and
// every write to it is checked.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

// A stop of the run: carries its complete "Fehler: ..." line (no line end).
// The driver prints it and ends with exit status 1; destructors on the way
// close files and remove unfinished output.
class run_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Standard output cannot be written (a full disk, a closed descriptor):
// nothing more can be reported there. main prints what() on standard error
// and ends with status 1; result files already completed stay.
class console_error : public std::runtime_error {
public:
    console_error();
};

// Once, before anything is printed: a closed descriptor 0, 1 or 2 is opened
// on /dev/null (standard output read-only, so that writing to it still
// fails and is reported) so that no file of the run takes its number; and
// standard output becomes line buffered, so that every line shows when it
// is printed, also through a pipe.
void prepare_console();

// Prints to standard output; a write error throws console_error.
[[gnu::format(printf, 1, 2)]] void say(const char* fmt, ...);
void say_v(const char* fmt, std::va_list ap);

// Flushes standard output; a write error throws console_error.
void flush_console();

// Prints "Warnung: " + message as one line on standard error, for a run
// that goes on; standard output is flushed first so the line shows where
// it belongs.
[[gnu::format(printf, 1, 2)]] void warn(const char* fmt, ...);

// Runs `body` and returns the exit status: 0 when it returned, 1 when it
// stopped with a run_error or ran out of memory, whose "Fehler: " line is
// then printed. The companions' one way to end.
int status_of(const std::function<void()>& body);

// Formats "Fehler: " + message and throws it as a run_error.
[[noreturn, gnu::format(printf, 1, 2)]] void fail(const char* fmt, ...);

enum class answer { ok, bad, end };

// Reads one white-space separated word from `in`. A longer word than
// `cap` - 1 characters is consumed whole and reported as bad; `word` then
// holds its first characters.
answer read_word(std::FILE* in, char* word, int cap);

// Reads one integer the way "%d" does (white space, optional sign, digits);
// what follows the digits stays in the stream. No digits, or a value outside
// the int range, is bad; nothing is then consumed beyond the offending
// character run.
answer read_int(std::FILE* in, int& value);

// Discards the rest of the current input line, its line feed included.
void discard_line(std::FILE* in);
