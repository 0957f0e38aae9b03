// The summary of fuzzclust-import and the texts it is made of: the data
// set's file names, a column as messages name it, NAME.columns, what was
// read and what was written, the next command.
#pragma once

#include <string>

#include "import/import_options.h"
#include "import/import_plan.h"

// The data set's files in the data directory.
struct outputs {
    std::string inz, ind, labels, ids, columns;
    explicit outputs(const import_options& o);
};

// "Spalte 3 'name'" (without a header line "Spalte 3"), for messages.
std::string column_title(const plan& p, int j);

// " (--decimal-point liest es als Zahl)" or its opposite when `text` is a
// number with the other decimal sign; otherwise empty.
std::string decimal_hint(const plan& p, const std::string& text);

// NAME.columns, as described in import_files.h.
std::string columns_json(const plan& p);

// The summary on standard output: what was read (before the files are
// renamed), then what was written and the command to run next (after).
void print_reading(const plan& p, const outputs& out);
void print_written(const plan& p, const outputs& out);

// `word` as one word for a POSIX shell: as it is when it holds only
// letters, digits and harmless punctuation, otherwise in single quotes
// ('it'\''s'); with bytes outside printable ASCII, in bash's $'...' with
// \xHH, so the console stays ASCII.
std::string shell_word(const std::string& word);
