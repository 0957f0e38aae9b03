/*
 * Settles the part of every CSV column in two steps. Options are first resolved to column indices,
 * so that conflicts between them stop the import before any cell is counted. Given the counts, the
 * second step builds the list of used columns and, in parallel, a reason for each one left out.
 * Both steps share the index from 0 into the plan's columns, with -1 for a part nobody plays.
 */
#include "import/column_choice.h"

#include <algorithm>

#include "base/console.h"
#include "base/run_state.h"
#include "base/tokens.h"
#include "import/import_summary.h"

namespace {

// A column given by its header name or its number from 1.
int resolve(const plan& p, const std::string& wanted, const char* option)
{
    // The search takes a dialect, so one is rebuilt from the plan with just the header flag, field
    // count and names.
    dialect d;
    d.header = p.header;
    d.fields = p.fields;
    for (const column& c : p.cols)
        d.names.push_back(c.name);
    return find_column(d, wanted, option, p.source);
}

[[noreturn]] void refuse_text(const plan& p, const cell_counts& c, int j)
{
    fail("%s, Zeile %lld, %s: '%s' ist keine endliche Zahl%s", p.source.c_str(), c.text_line,
         column_title(p, j).c_str(), printable(c.text_value).c_str(), decimal_hint(p, c.text_value).c_str());
}

// Unless such records are dropped: the first missing value of the used
// columns, by its line.
void refuse_missing(const plan& p, const std::vector<int>& used, const std::vector<cell_counts>& counts)
{
    int first = -1;
    for (int j : used) {
        const cell_counts& c = counts[static_cast<std::size_t>(j)];
        if (c.missing > 0 &&
            (first < 0 || c.missing_line < counts[static_cast<std::size_t>(first)].missing_line))
            first = j;
    }
    if (first >= 0) {
        const cell_counts& c = counts[static_cast<std::size_t>(first)];
        fail("%s, Zeile %lld, %s: Wert fehlt ('%s'); --missing drop laesst solche Datensaetze "
             "weg",
             p.source.c_str(), c.missing_line, column_title(p, first).c_str(),
             printable(c.missing_value).c_str());
    }
}

}  // namespace

column_roles resolve_columns(const plan& p)
{
    const import_options& o = p.options;
    column_roles r;
    r.row_names = p.row_names;
    if (o.label)
        r.label = resolve(p, *o.label, "--label");
    // Without --id the ids fall back to R's row names, which may themselves be -1.
    r.id = o.id ? resolve(p, *o.id, "--id") : p.row_names;
    r.skipped.assign(p.fields, false);
    // Only a flag is set, so skipping a column twice does no harm, unlike a repeat in --columns.
    for (const std::string& s : o.skip)
        r.skipped[static_cast<std::size_t>(resolve(p, s, "--skip"))] = true;
    for (const std::string& s : o.columns) {
        const int j = resolve(p, s, "--columns");
        if (j == r.label)
            fail("--columns '%s': %s ist die Bezeichnung (--label)", printable(s).c_str(),
                 column_title(p, j).c_str());
        if (j == r.id)
            fail("--columns '%s': %s ist die Kennung (%s)", printable(s).c_str(),
                 column_title(p, j).c_str(), o.id ? "--id" : "Zeilennamen von R; --id waehlt eine andere");
        // Compared by index, so a column given once by name and once by number counts as a repeat.
        if (std::find(r.listed.begin(), r.listed.end(), j) != r.listed.end())
            fail("--columns '%s': %s ist schon gewaehlt", printable(s).c_str(), column_title(p, j).c_str());
        r.listed.push_back(j);
    }
    // R's row names are never values; with the ids taken from elsewhere they
    // are left out, unless named as label or among --columns.
    if (r.row_names == r.id || r.row_names == r.label ||
        std::find(r.listed.begin(), r.listed.end(), r.row_names) != r.listed.end())
        r.row_names = -1;
    return r;
}

column_choice choose_columns(const plan& p, const column_roles& roles,
                             const std::vector<cell_counts>& counts)
{
    const import_options& o = p.options;
    column_choice ch;
    ch.reasons.assign(p.fields, nullptr);
    for (int j : roles.listed) {
        // --skip wins over --columns, and before the text check: text in a skipped column stops
        // nothing.
        if (roles.skipped[static_cast<std::size_t>(j)])
            continue;
        if (counts[static_cast<std::size_t>(j)].texts > 0)
            refuse_text(p, counts[static_cast<std::size_t>(j)], j);
        ch.used.push_back(j);
    }
    for (int j = 0; j < static_cast<int>(p.fields); ++j) {
        const auto k = static_cast<std::size_t>(j);
        // The first match wins, so a label column holding text is reported as "label". With
        // --columns given, the chain adds nothing to `used`: the loop above filled it in the order
        // listed, whereas here columns follow in file order.
        const char*& reason = ch.reasons[k];
        if (j == roles.label)
            reason = "label";
        else if (j == roles.id)
            reason = "id";
        else if (j == roles.row_names)
            reason = "row names";
        else if (roles.skipped[k])
            reason = "skip";
        else if (!roles.listed.empty())
            reason = std::find(roles.listed.begin(), roles.listed.end(), j) == roles.listed.end()
                         ? "not selected"
                         : nullptr;
        else if (counts[k].texts > 0)
            reason = "text";
        else if (counts[k].numbers == 0)
            reason = "empty";
        else
            ch.used.push_back(j);
    }
    if (ch.used.empty())
        fail("%s: keine Spalte mit Zahlen bleibt uebrig%s", p.source.c_str(),
             o.columns.empty() && o.skip.empty() ? " (Spalten mit Text werden weggelassen)" : "");
    // Said here, about the CSV file: the parameter file that would carry
    // the count is never written.
    if (ch.used.size() > static_cast<std::size_t>(MAX_DIM))
        fail("%s: %zu Spalten mit Zahlen, hoechstens %d erlaubt; --columns oder --skip waehlt "
             "Spalten aus",
             p.source.c_str(), ch.used.size(), MAX_DIM);
    // Comes last, since only gaps in columns really used matter; a gap in a skipped or text column
    // is no error.
    if (!o.drop_missing)
        refuse_missing(p, ch.used, counts);
    return ch;
}
