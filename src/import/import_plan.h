// A CSV file as its dialect reads it: the options it is read with, its
// delimiter, decimal sign and header line, and its columns' names. Made
// once, before the first record is read, and only read after that, by the
// importer's passes, its summary and fuzzclust-assign.
#pragma once

#include <string>
#include <vector>

#include "import/dialect.h"
#include "import/import_options.h"

struct column {
    std::string name;  // header text, or "Spalte <number>"
    int number = 0;    // from 1
};

struct plan {
    explicit plan(const import_options& opts) : options(opts) {}
    const import_options& options;  // the command line
    std::string source;            // the CSV file in messages ("Standardeingabe" for -)
    char delimiter = ',';
    bool decimal_comma = false;
    bool header = false;
    std::size_t fields = 0;        // of every record
    std::size_t header_fields = 0; // of the header line
    std::vector<column> cols;
    int row_names = -1;            // R's row names, or -1
};

class csv_input;

// The dialect of `in` (delimiter, decimal sign, header line) as the options
// give it or as guessed from the first records, and its columns with their
// names, into p.
void read_dialect(plan& p, csv_input& in);
