/*
 * Guesses how a CSV source is laid out from a small sample of its records, and finds columns by
 * name or number in the result. guess_dialect settles things in a fixed order, as each step rests
 * on the one before: delimiter, decimal comma, sample, header. column_name and find_column then
 * work on the finished dialect alone, with column indices from 0 inside and column numbers from 1
 * towards the user.
 */
#include "import/dialect.h"

#include "base/console.h"
#include "base/tokens.h"
#include "import/csv_values.h"

namespace {

constexpr int SAMPLE_RECORDS = 50;  // records the dialect is guessed from

// First row not numeric where the later rows are: some column holds text in
// the first row and only numbers (or missing cells) below, at least one.
bool looks_like_header(const std::vector<std::vector<std::string>>& sample, bool comma)
{
    if (sample.empty())
        return false;
    // One buffer can serve every cell because only the kind is kept, never a view into the text.
    std::string scratch;
    const auto& first = sample.front();
    // With no rows below to compare, a lone record is a header if it holds text and no number:
    // "id;name" is one, "a;5" is not.
    if (sample.size() == 1) {
        bool any_text = false, any_number = false;
        for (const auto& f : first) {
            const cell_kind k = cell_kind_of(f, comma, scratch);
            any_text = any_text || k == cell_kind::text;
            any_number = any_number || k == cell_kind::number;
        }
        return any_text && !any_number;
    }
    for (std::size_t j = 0; j < first.size(); ++j) {
        if (cell_kind_of(first[j], comma, scratch) != cell_kind::text)
            continue;
        bool numbers_below = true, some = false;
        // Stops at the first row too short to have column j; rows after it are not looked at.
        for (std::size_t r = 1; r < sample.size() && j < sample[r].size(); ++r) {
            const cell_kind k = cell_kind_of(sample[r][j], comma, scratch);
            numbers_below = numbers_below && k != cell_kind::text;
            some = some || k == cell_kind::number;
        }
        // A column with only missing cells below proves nothing, hence `some`. With name;age over
        // Anna;31 and Ben;NA, the second column decides: text above, then a number and a missing
        // cell.
        if (numbers_below && some)
            return true;
    }
    return false;
}

// Whether the records below the first all have the same number of fields,
// and it differs from the first's.
bool first_differs(const std::vector<sampled_record>& sample)
{
    if (sample.size() < 2 || sample[1].fields.size() == sample[0].fields.size())
        return false;
    // With just two records this loop does not run, and their differing counts are enough.
    for (std::size_t r = 2; r < sample.size(); ++r) {
        if (sample[r].fields.size() != sample[1].fields.size())
            return false;
    }
    return true;
}

}  // namespace

dialect guess_dialect(csv_input& in, const dialect_options& given)
{
    dialect d;
    d.delimiter = given.delimiter != 0 ? given.delimiter : detect_delimiter(in);
    // Must be known before any cell is classed: "1,5" is a number only with decimal commas, "1.5"
    // only without.
    d.decimal_comma = given.decimal_comma == choice::detect ? d.delimiter == ';'
                                                            : given.decimal_comma == choice::yes;
    const auto sample = in.sample(d.delimiter, SAMPLE_RECORDS);
    if (sample.empty())
        fail("%s enthaelt keine Datensaetze", in.path().c_str());
    std::vector<std::vector<std::string>> rows;
    for (const auto& r : sample)
        rows.push_back(r.fields);
    const sampled_record& first = sample.front();
    bool short_header = false;
    if (first_differs(sample)) {
        // R's write.table writes no header field above the row names.
        if (first.fields.size() + 1 == sample[1].fields.size() && given.header != choice::no) {
            // Pads only the copy in `rows`, so that names line up with the data columns; `first`
            // still shows the record as read. Three names over four fields give fields = 4 and
            // header_fields = 3.
            rows.front().insert(rows.front().begin(), std::string());
            short_header = given.header == choice::yes || looks_like_header(rows, d.decimal_comma);
        }
        if (!short_header)
            fail("%s, Zeile %lld: %zu Felder, in den Zeilen darunter %zu; steht ueber den Daten "
                 "eine Zeile anderer Art? --skip-lines %lld ueberspringt sie",
                 in.path().c_str(), first.line, first.fields.size(), sample[1].fields.size(),
                 first.line);
    }
    d.header = short_header || (given.header == choice::detect
                                    ? looks_like_header(rows, d.decimal_comma)
                                    : given.header == choice::yes);
    d.fields = rows.front().size();
    d.header_fields = first.fields.size();
    d.names.assign(d.fields, std::string());
    if (d.header)
        d.names = rows.front();
    // One column is enough for looks_like_header, so x;7 over 1;2 passes as a header and is
    // stopped here by the 7. With a header asked for explicitly, numbers are accepted as names.
    if (d.header && given.header == choice::detect) {
        std::string scratch;
        for (const std::string& f : first.fields) {
            if (cell_kind_of(f, d.decimal_comma, scratch) == cell_kind::number)
                fail("%s, Zeile %lld: die Kopfzeile enthaelt die Zahl '%s'; steht ueber den "
                     "Daten eine Zeile anderer Art? --skip-lines %lld ueberspringt sie, --header "
                     "nimmt sie als Kopfzeile",
                     in.path().c_str(), first.line, printable(f).c_str(), first.line);
        }
    }
    // Also holds for a padded short header, whose first name is the empty one put in above. A
    // single column is never taken for row names, as no data would be left.
    if (d.header && d.fields >= 2 && d.names.front().empty())
        d.row_names = 0;
    return d;
}

std::string column_name(const dialect& d, int j)
{
    const std::string& name = d.names[static_cast<std::size_t>(j)];
    return d.header && !name.empty() ? name : "Spalte " + std::to_string(j + 1);
}

int find_column(const dialect& d, const std::string& wanted, const char* option,
                const std::string& source)
{
    int found = -1, matches = 0;
    // Names go before numbers: a column headed "3" is found by "3" even if it is not the third.
    // Without a header, only numbers work.
    for (int j = 0; d.header && j < static_cast<int>(d.fields); ++j) {
        if (column_name(d, j) == wanted) {
            found = j;
            ++matches;
        }
    }
    if (matches > 1)
        fail("%s '%s': %d Spalten in %s heissen so; bitte die Nummer angeben", option,
             printable(wanted).c_str(), matches, source.c_str());
    if (matches == 1)
        return found;
    int n = 0;
    if (parse_int_token(wanted, n) && n >= 1 && n <= static_cast<int>(d.fields))
        return n - 1;
    fail("%s '%s': keine solche Spalte in %s (%zu Spalten%s)", option, printable(wanted).c_str(),
         source.c_str(), d.fields, d.header ? ", Namen aus der Kopfzeile" : ", ohne Kopfzeile");
}
