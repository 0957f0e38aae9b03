// The summary of fuzzclust-import and the texts it is made of: a column as
// messages name it, NAME.columns, what was read and what was written, the
// next command.
#pragma once

#include <string>
#include <vector>

#include "import/column_choice.h"
#include "import/import_files.h"
#include "import/import_options.h"
#include "import/import_plan.h"
#include "import/record_passes.h"

// What the passes found, for the summary and NAME.columns.
struct import_findings {
    const plan& source;
    const column_roles& roles;
    const survey& cells;
    const column_choice& choice;
    const kept_records& taken;                 // by the pass that took the records
    const std::vector<column_scale>& scales;   // per used column
    const column_rotation& rotation;           // --components; not present without

    long long kept() const { return cells.records - taken.dropped.count; }
    // The columns of NAME.ind: the used ones, or their components.
    std::size_t written_dim() const
    {
        return rotation.present() ? rotation.count() : choice.used.size();
    }
    // Of the d-th used column's source values.
    double mean(std::size_t d) const { return taken.stats[d].sum / static_cast<double>(kept()); }
};

// "Spalte 3 'name'" (without a header line "Spalte 3"), for messages.
std::string column_title(const plan& p, int j);

// " (--decimal-point liest es als Zahl)" or its opposite when `text` is a
// number with the other decimal sign; otherwise empty.
std::string decimal_hint(const plan& p, const std::string& text);

// NAME.columns, as described in import_files.h.
std::string columns_json(const import_findings& f);

// The summary on standard output: what was read (before the files are
// renamed), then what was written and the command to run next (after).
void print_reading(const import_findings& f, const outputs& out);
void print_written(const import_findings& f, const outputs& out);

// `word` as one word for a POSIX shell: as it is when it holds only
// letters, digits and harmless punctuation, otherwise in single quotes
// ('it'\''s'); with bytes outside printable ASCII, in bash's $'...' with
// \xHH, so the console stays ASCII.
std::string shell_word(const std::string& word);
