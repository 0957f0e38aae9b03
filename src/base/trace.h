// Where a step's running commentary goes (pass headers, "Change:" lines,
// the hypervolume's terms, the search's centres): standard output for the
// program, a string for a rank that sends its trace on, nothing for the
// report. The caller chooses and passes it; no step picks its own.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

class trace {
public:
    // Discards everything.
    trace() = default;

    // Standard output, checked like say(): a failed write throws console_error.
    static trace console();

    // Appends to `buffer`, which must outlive the trace.
    static trace into(std::string& buffer);

    // Writes to an open stream (a test's temporary file).
    static trace to_file(std::FILE* file);

    [[gnu::format(printf, 2, 3)]] void print(const char* fmt, ...) const;
    void vprint(const char* fmt, std::va_list ap) const;

    // Whether anything printed is kept.
    bool shown() const { return kind_ != kind::none; }

private:
    enum class kind { none, console, buffer, file };
    kind kind_ = kind::none;
    std::string* buffer_ = nullptr;
    std::FILE* file_ = nullptr;
};
