/*
 * Turns CSV records into column statistics and lines of the output files. In each pass the
 * callback given to each_record skips the header, checks the field count, reads the cells and
 * hands a record without missing values to record_sink::take. The sink updates the statistics and,
 * given files, appends one line per record to each of them, so that equal line numbers mean the
 * same record. survey_records needs files that are already open, because its sink writes to them
 * at once; take_records and write_scaled call open() themselves and so discard what an earlier
 * pass wrote.
 */
#include "import/record_passes.h"

#include <algorithm>
#include <charconv>
#include <climits>

#include "base/console.h"
#include "import/import_summary.h"

void dropped_records::note(long long line)
{
    // Every dropped record is counted, but only the first DROPPED_LINES_SHOWN lines are kept, so
    // the list stays short however many there are. With 25 dropped records count is 25 and lines
    // holds 10 entries.
    ++count;
    if (lines.size() < DROPPED_LINES_SHOWN)
        lines.push_back(line);
}

void data_files::open()
{
    // All three old files are given up before a new one is made, and a labels file does not
    // outlive a change of with_labels to false.
    ind.reset();
    labels.reset();
    ids.reset();
    ind.emplace(out.ind, "Datendatei");
    if (with_labels)
        labels.emplace(out.labels, "Bezeichnungsdatei");
    ids.emplace(out.ids, "Kennungsdatei");
    // The ids of a broken-off pass must be forgotten, or the next pass would meet the same ids
    // again and take them for repeats.
    ids_seen.reset();
    if (ids_from_column)
        ids_seen.emplace(dir);
}

std::vector<temp_file*> data_files::written()
{
    // Needs open() first: ind and ids are dereferenced without a test, and only labels may be
    // absent.
    std::vector<temp_file*> files{&*ind};
    if (labels)
        files.push_back(&*labels);
    files.push_back(&*ids);
    return files;
}

namespace {

// The id of a record: its field in the id column, else its line.
struct id_text {
    // Room for a 64-bit number with its sign (20 characters at most), so to_chars cannot run out
    // of space. The view that of() returns for a line number points in here and holds only until
    // the next call.
    char digits[24];
    std::string_view of(const column_roles& roles, const csv_record& r)
    {
        if (roles.id >= 0)
            return r.fields[static_cast<std::size_t>(roles.id)];
        const auto res = std::to_chars(digits, digits + sizeof digits, r.line);
        return std::string_view(digits, static_cast<std::size_t>(res.ptr - digits));
    }
};

std::string_view label_of(const column_roles& roles, const csv_record& r)
{
    return roles.label >= 0 ? r.fields[static_cast<std::size_t>(roles.label)] : std::string_view();
}

// Takes the kept records of a pass: the statistics of its columns' source
// values and, given files, the records' lines, labels and ids, the values
// scaled when `scales` are given and projected when `rotation` is.
class record_sink {
public:
    record_sink(std::size_t dim, bool stats, data_files* files,
                const std::vector<column_scale>* scales,
                const column_rotation* rotation = nullptr)
        : files_(files), scales_(scales), rotation_(rotation)
    {
        // Without `stats` the vector stays empty, which also switches off the statistics loop in
        // take().
        if (stats)
            taken_.stats.resize(dim);
    }

    void take(const std::vector<cell_value>& cells, std::string_view label, std::string_view id)
    {
        for (std::size_t d = 0; d < taken_.stats.size(); ++d) {
            value_stats& s = taken_.stats[d];
            const double v = cells[d].value;
            // The first record sets both extremes. Starting from the 0.0 defaults would give the
            // values 5 and 7 a minimum of 0 instead of 5.
            s.min = n_ == 0 ? v : std::min(s.min, v);
            s.max = n_ == 0 ? v : std::max(s.max, v);
            s.sum += v;
        }
        ++n_;
        if (files_ == nullptr)
            return;
        line_.clear();
        if (rotation_ != nullptr)
            append_projected(cells);
        // With a rotation append_projected has already filled the line, so this loop must not run
        // as well.
        for (std::size_t d = 0; rotation_ == nullptr && d < cells.size(); ++d) {
            if (d > 0)
                line_ += ' ';
            // Without scales the default of center 0 and scale 1 is passed, and the flag in the
            // next call says that the value is written as read.
            const column_scale s = scales_ != nullptr ? (*scales_)[d] : column_scale{};
            append_written(line_, cells[d], scales_ != nullptr, s.center, s.scale, taken_.rounded);
        }
        line_ += '\n';
        std::fwrite(line_.data(), 1, line_.size(), files_->ind->get());
        if (files_->labels) {
            line_.assign(label);
            line_ += '\n';
            std::fwrite(line_.data(), 1, line_.size(), files_->labels->get());
        }
        // The id file is written for every record, with the line number as id when no column gives
        // one; only ids from a column go to ids_seen.
        line_.assign(id);
        line_ += '\n';
        std::fwrite(line_.data(), 1, line_.size(), files_->ids->get());
        if (files_->ids_seen)
            files_->ids_seen->take(id);
    }

    kept_records& taken() { return taken_; }

private:
    // The components of the scaled values, as NAME.ind holds them.
    void append_projected(const std::vector<cell_value>& cells)
    {
        scaled_.resize(cells.size());
        // The line gets one number per component of the rotation, so its length follows count()
        // and not the number of used columns.
        pcs_.resize(rotation_->count());
        for (std::size_t d = 0; d < cells.size(); ++d) {
            const column_scale s = scales_ != nullptr ? (*scales_)[d] : column_scale{};
            scaled_[d] = scaled_value(cells[d], scales_ != nullptr, s.center, s.scale);
        }
        // Projection needs the whole record, which is why the values are first collected in
        // scaled_ and not written one at a time.
        project(*rotation_, scaled_.data(), pcs_.data());
        for (std::size_t k = 0; k < pcs_.size(); ++k) {
            if (k > 0)
                line_ += ' ';
            append_rounded(line_, pcs_[k]);
        }
    }

    data_files* files_;
    const std::vector<column_scale>* scales_;
    const column_rotation* rotation_;
    std::vector<double> scaled_, pcs_;
    kept_records taken_;
    std::string line_;
    long long n_ = 0;
};

// The first pass's guess of the used columns, and its take of the records
// while the guess holds.
struct column_guess {
    bool holds = true;
    std::vector<int> cols;
    // For cols = {1, 3} among four fields this is {-1, 0, -1, 1}.
    std::vector<int> slot;  // index into cols of every CSV column, or -1
    std::vector<cell_value> cells;
    // One string per column, so reading a cell leaves the strings of the record's other cells
    // alone until the record is taken.
    std::vector<std::string> scratch;
    std::optional<record_sink> sink;
    dropped_records dropped;

    void start(const plan& p, const column_roles& roles, const csv_record& r, data_files* files)
    {
        std::string s;
        for (int j = 0; j < static_cast<int>(p.fields); ++j) {
            const auto k = static_cast<std::size_t>(j);
            // Applies only without a column list. A missing first cell does not rule a column out;
            // only text does.
            if (roles.listed.empty() && !roles.aside(j) && !roles.skipped[k] &&
                cell_kind_of(r.fields[k], p.decimal_comma, s) != cell_kind::text)
                cols.push_back(j);
        }
        // Listed columns are taken in the order of the list and whatever their first cell holds;
        // text in one of them makes the guess fail when that cell is read.
        for (int j : roles.listed) {
            if (!roles.skipped[static_cast<std::size_t>(j)])
                cols.push_back(j);
        }
        slot.assign(p.fields, -1);
        for (std::size_t d = 0; d < cols.size(); ++d)
            slot[static_cast<std::size_t>(cols[d])] = static_cast<int>(d);
        cells.resize(cols.size());
        scratch.resize(cols.size());
        sink.emplace(cols.size(), true, files, nullptr);
    }
};

void count_cell(cell_counts& c, cell_kind kind, std::string_view raw, long long line)
{
    switch (kind) {
    case cell_kind::number:
        ++c.numbers;
        break;
    case cell_kind::missing:
        if (c.missing++ == 0) {
            c.missing_line = line;
            c.missing_value = raw;
        }
        break;
    case cell_kind::text:
        if (c.texts++ == 0) {
            c.text_line = line;
            c.text_value = raw;
        }
        break;
    }
}

// Whether record r is the header line, which every pass passes over; a
// header of another width than the first pass saw means the file changed.
bool passed_header(const plan& p, const csv_input& in, const csv_record& r, bool& first)
{
    const bool header_row = first && p.header;
    // Cleared on the first record whether or not there is a header, so each pass must start with a
    // `first` of its own set to true.
    first = false;
    if (header_row && r.fields.size() != p.header_fields)
        fail("%s hat sich waehrend des Einlesens geaendert", in.path().c_str());
    return header_row;
}

}  // namespace

// Counting goes on to the end of the file even after the guess has failed, because the counts must
// cover all records. What the sink has written by then is incomplete, and found.taken stays empty
// to say so.
survey survey_records(const plan& p, const column_roles& roles, csv_input& in, data_files* files)
{
    survey found;
    found.counts.resize(p.fields);
    column_guess guess;
    std::string scratch;
    id_text id;
    bool first = true;
    in.each_record(p.delimiter, [&](const csv_record& r) {
        // Must come before the field check, since the header has its own expected width,
        // p.header_fields.
        if (passed_header(p, in, r, first))
            return;
        if (r.fields.size() != p.fields)
            fail("%s, Zeile %lld: %zu statt %zu Felder (wie im ersten Datensatz)",
                 in.path().c_str(), r.line, r.fields.size(), p.fields);
        // The first data record both starts the guess and is then read and taken like the others.
        if (found.records++ == 0)
            guess.start(p, roles, r, files);
        bool missing = false;
        for (std::size_t j = 0; j < p.fields; ++j) {
            const int col = static_cast<int>(j);
            const std::string_view raw = r.fields[j];
            if (roles.aside(col)) {
                // Labels and ids are stored one per line. A label with a line end inside would
                // fill two lines and shift the labels of all later records by one.
                if ((col == roles.label || col == roles.id) &&
                    raw.find_first_of("\r\n") != std::string_view::npos)
                    fail("%s, Zeile %lld, %s: die %s enthaelt einen Zeilenumbruch",
                         in.path().c_str(), r.line, column_title(p, col).c_str(),
                         col == roles.label ? "Bezeichnung" : "Kennung");
                continue;
            }
            // Once a cell has broken the guess, the rest of the record and all later ones only
            // have their cells' kinds determined.
            const int d = guess.holds ? guess.slot[j] : -1;
            cell_kind kind;
            if (d >= 0) {
                const auto k = static_cast<std::size_t>(d);
                guess.cells[k] = read_cell(raw, p.decimal_comma, guess.scratch[k]);
                kind = guess.cells[k].kind;
                // A plain assignment is enough: d >= 0 implies that the guess held until now, so a
                // failed guess cannot be revived.
                guess.holds = kind != cell_kind::text;
                missing = missing || kind == cell_kind::missing;
            } else {
                kind = cell_kind_of(raw, p.decimal_comma, scratch);
            }
            count_cell(found.counts[j], kind, raw, r.line);
        }
        if (!guess.holds)
            return;
        // A missing value in a guessed column is acceptable only when such records are to be
        // dropped; otherwise these columns cannot be used as they are and the guess ends.
        if (missing && !p.options.drop_missing)
            guess.holds = false;
        else if (missing)
            guess.dropped.note(r.line);
        else
            guess.sink->take(guess.cells, label_of(roles, r), id.of(roles, r));
    });
    found.compressed = in.compressed();
    if (found.records == 0)
        fail("%s enthaelt keine Datensaetze%s", in.path().c_str(),
             p.header ? " (nur die Kopfzeile)" : "");
    if (found.records > INT_MAX)
        fail("%s enthaelt mehr als %d Datensaetze", in.path().c_str(), INT_MAX);
    // The check for zero records above guarantees that start() has run, so the sink exists here.
    if (guess.holds) {
        found.guessed = guess.cols;
        found.taken = std::move(guess.sink->taken());
        found.taken->dropped = std::move(guess.dropped);
    }
    return found;
}

dropped_records kept_pass::run(csv_input& in, const take_fn& take) const
{
    const plan& p = p_;
    const std::size_t dim = used_.size();
    std::vector<cell_value> cells(dim);
    std::vector<std::string> scratch(dim);
    bool first = true;
    long long seen = 0;
    id_text id;
    dropped_records dropped;
    in.each_record(p.delimiter, [&](const csv_record& r) {
        if (passed_header(p, in, r, first))
            return;
        // The record is counted only if its width is right, and the pass stops at the first one
        // too many: with records_ = 3 the fourth makes seen 4.
        if (r.fields.size() != p.fields || ++seen > records_)
            fail("%s hat sich waehrend des Einlesens geaendert", in.path().c_str());
        bool missing = false;
        for (std::size_t d = 0; d < dim; ++d) {
            cells[d] = read_cell(r.fields[static_cast<std::size_t>(used_[d])], p.decimal_comma,
                                 scratch[d]);
            // The used columns are expected to hold no text, and missing values only with
            // drop_missing, so any other cell means that the file is no longer the one surveyed.
            if (cells[d].kind == cell_kind::text ||
                (cells[d].kind == cell_kind::missing && !p.options.drop_missing))
                fail("%s hat sich waehrend des Einlesens geaendert", in.path().c_str());
            missing = missing || cells[d].kind == cell_kind::missing;
        }
        if (missing) {
            dropped.note(r.line);
            return;
        }
        // The id may point into the local id_text, so `take` must use or copy it before it
        // returns.
        take(cells, label_of(roles_, r), id.of(roles_, r));
    });
    // Catches a file that has become shorter, which the test inside the loop cannot see.
    if (seen != records_)
        fail("%s hat sich waehrend des Einlesens geaendert", in.path().c_str());
    return dropped;
}

kept_records take_records(const kept_pass& pass, csv_input& in, data_files* files)
{
    if (files != nullptr)
        files->open();
    record_sink sink(pass.dim(), true, files, nullptr);
    dropped_records dropped = pass.run(in, [&](const std::vector<cell_value>& cells,
                                               std::string_view label,
                                               std::string_view id) { sink.take(cells, label, id); });
    kept_records taken = std::move(sink.taken());
    // The sink never sees dropped records, so their list is added from the pass.
    taken.dropped = std::move(dropped);
    return taken;
}

void write_scaled(const kept_pass& pass, csv_input& in, bool scaled,
                  const std::vector<column_scale>& scales, const column_rotation& rotation,
                  data_files& files)
{
    files.open();
    // No statistics are gathered here. `scales` needs one entry per used column in the order of
    // the pass, since the sink indexes it by cell.
    record_sink sink(scales.size(), false, &files, scaled ? &scales : nullptr,
                     rotation.present() ? &rotation : nullptr);
    pass.run(in, [&](const std::vector<cell_value>& cells, std::string_view label,
                     std::string_view id) { sink.take(cells, label, id); });
}
