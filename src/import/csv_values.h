// What a CSV cell holds, read the way fuzzclust reads its data file, and
// how a value is written to NAME.ind.
#pragma once

#include <string>
#include <string_view>

enum class cell_kind { number, missing, text };

struct cell_value {
    cell_kind kind = cell_kind::text;
    double value = 0.0;
    std::string_view text;  // a number's text as fuzzclust would read it
};

// Reads one cell: blanks and tabs around it are ignored; empty or NA is
// missing; a finite decimal number (with a decimal comma in place of the
// point when `decimal_comma`, and then no point at all) is a number;
// anything else is text. `scratch` holds the text of a decimal-comma
// number, so it must outlive the use of the result.
cell_value read_cell(std::string_view raw, bool decimal_comma, std::string& scratch);

// The kind alone, as read_cell finds it; the value is read only where it
// could overflow (an exponent, or more digits than a double's range).
cell_kind cell_kind_of(std::string_view raw, bool decimal_comma, std::string& scratch);

// Digits from the first to the last non-zero digit of a number's mantissa.
int significant_digits(std::string_view number);

// How much writing with at most WRITTEN_DIGITS digits changed the values.
struct rounding {
    long long values = 0;   // values that read back as another double
    double max_rel = 0.0;   // largest relative change among them
};

// Appends the cell's number to `out` with at most WRITTEN_DIGITS
// significant digits: its own text when that has no more, otherwise the
// value rounded (and counted in `r`).
void append_number(std::string& out, const cell_value& cell, rounding& r);

// Appends `value` with WRITTEN_DIGITS significant digits (%.10g), rounded
// toward zero where rounding to nearest would pass the largest double, so
// that a finite value always reads back finite.
void append_rounded(std::string& out, double value);

// The value a scaling makes of a number cell before it is written:
// (value - center) / scale with `scaled`, otherwise the value read.
double scaled_value(const cell_value& cell, bool scaled, double center, double scale);

// Appends the cell's value as NAME.ind holds it: with `scaled`, the value
// (value - center) / scale, rounded by append_rounded; otherwise the number
// itself, by append_number (counted in `r`).
void append_written(std::string& out, const cell_value& cell, bool scaled, double center,
                    double scale, rounding& r);

// The double that fuzzclust reads back from NAME.ind for a number cell:
// the text append_number writes, or with a scaling, the text
// append_rounded writes for (value - center) / scale. A program that
// applies a data set's scaling to new records uses it to see the values
// exactly as the data set's own records were seen.
double written_value(const cell_value& cell, bool scaled, double center, double scale);
