// How a CSV file is written, guessed from its first records where the
// command line leaves it open: the delimiter, the decimal sign, whether
// the first record is a header line, and whether a column holds R's row
// names. Also the lookup of a column by name or number.
#pragma once

#include <string>
#include <vector>

#include "import/csv_input.h"

enum class choice { detect, yes, no };

// What the command line fixed; the rest is guessed.
struct dialect_options {
    char delimiter = 0;  // 0: detected; BLANKS for runs of blanks
    choice header = choice::detect;
    choice decimal_comma = choice::detect;
};

struct dialect {
    char delimiter = ',';
    bool decimal_comma = false;
    bool header = false;
    std::size_t fields = 0;         // of every record
    std::size_t header_fields = 0;  // of the header line: fields, or one fewer (R's write.table)
    std::vector<std::string> names; // one per field: the header's text, "" without one
    // R's row names, column 0 when the header's first field is empty
    // (write.csv) or the header has no field for it (write.table); else -1.
    int row_names = -1;
};

// Guesses what `given` leaves open from the first 50 records (files whose
// first record is the only one included). A header line is recognised
// when some column holds text in the first record and only numbers or
// missing cells below, at least one number. Stops with a run_error when
// the source holds no record, when the first record has another number of
// fields than the records below it (unless it is R's header without a
// field for the row names), and when a guessed header line holds numbers
// (scikit-learn's line "150,4,setosa,versicolor,virginica" above the
// data); both messages name --skip-lines.
dialect guess_dialect(csv_input& in, const dialect_options& given);

// A column's name: the header's text, or "Spalte <number from 1>" when it
// is empty or there is no header line.
std::string column_name(const dialect& d, int j);

// The column `wanted` names: a column_name when there is a header line,
// else a number from 1. Stops with a run_error naming `option` and the source when there is
// none, or when several columns have that name.
int find_column(const dialect& d, const std::string& wanted, const char* option,
                const std::string& source);
