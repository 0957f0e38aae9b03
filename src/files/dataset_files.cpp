#include "files/dataset_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "files/dataset_lock.h"
#include "files/paths.h"
#include "files/scratch_io.h"
#include "files/temp_files.h"
#include "base/console.h"
#include "base/signals.h"
#include "base/workers.h"

static_assert(std::endian::native == std::endian::little,
              "scratch files are written as little-endian doubles");

static constexpr int CONVERT_BLOCK_ROWS = 4096;  // rows per write to "data.zx"

namespace {
struct fd_closer {
    int fd;
    ~fd_closer() { ::close(fd); }
};
}  // namespace

void read_header(dataset_header& header, text_reader& in)
{
    static const char* const names[4] = {"Anzahl der Daten", "kleinste Clusterzahl",
                                         "groesste Clusterzahl", "Dimensionen"};
    int* fields[4] = {&header.n_data, &header.c_min, &header.c_max, &header.dim};
    for (int f = 0; f < 4; ++f) {
        std::string_view tok;
        if (!in.next(tok))
            fail("%s: Kopfzeile endet vor Feld %d (%s)", in.name(), f + 1, names[f]);
        if (!parse_int_token(tok, *fields[f]))
            fail("%s: Feld %d (%s) '%s' ist keine ganze Zahl", in.name(), f + 1, names[f],
                 printable(tok).c_str());
        if (f > 0 && tok.size() > static_cast<std::size_t>(HEADER_FIELD_WIDTH))
            fail("%s: Feld %d (%s) '%s' hat mehr als %d Zeichen", in.name(), f + 1, names[f],
                 printable(tok).c_str(), HEADER_FIELD_WIDTH);
    }
}

int models_needed(int c_min, int c_max)
{
    if (c_min > c_max)
        return 0;
    const long long lo = c_min, hi = c_max;
    const long long total = (lo + hi) * (hi - lo + 1) / 2;
    // Any count past the limit is refused alike; the cap keeps it an int.
    return total > MAX_MODELS * 1000LL ? MAX_MODELS * 1000 : static_cast<int>(total);
}

void check_header_limits(int n_data, int c_min, int c_max, int dim, const char* file)
{
    if (n_data < 1)
        fail("Anzahl der Daten %d in %s, mindestens 1 erforderlich", n_data, file);
    if (dim < 1 || dim > MAX_DIM)
        fail("Dimensionen %d in %s, erlaubt sind 1 bis %d", dim, file, MAX_DIM);
    if (c_min < 1)
        fail("kleinste Clusterzahl %d in %s, mindestens 1 erforderlich", c_min, file);
    if (c_max > MAX_CLUST)
        fail("groesste Clusterzahl %d in %s, hoechstens %d erlaubt", c_max, file, MAX_CLUST);
    if (c_min <= c_max) {
        int needed = models_needed(c_min, c_max);
        if (needed > MAX_MODELS)
            fail("Cluster %d-%d in %s brauchen %d Modelle, hoechstens %d erlaubt", c_min, c_max,
                 file, needed, MAX_MODELS);
    }
}

void read_model_rows(run_state& rs, text_reader& in, int count)
{
    // The reader stands just behind the header: its last token was dim.
    const long long header_line = in.line();
    const int needed = count * rs.dim;
    int found = 0;
    for (int q = 0; q < count; ++q) {
        for (int d = 0; d < rs.dim; ++d) {
            std::string_view tok;
            double v = 0.0;
            if (!in.next(tok))
                fail("%s enthaelt %d Modellwerte, %d benoetigt; Zentren mit Startmodus 0 "
                     "suchen lassen",
                     in.name(), found, needed);
            if (!parse_real_token(tok, v)) {
                // A search would append its rows behind the stray word, so
                // advising one would not help.
                if (in.line() == header_line)
                    fail("%s, Zeile %lld: '%s' hinter den vier Feldern; die Kopfzeile darf nur "
                         "Anzahl der Daten, kleinste und groesste Clusterzahl und Dimensionen "
                         "enthalten",
                         in.name(), in.line(), printable(tok).c_str());
                fail("%s enthaelt %d gueltige Modellwerte, %d benoetigt: '%s' in Zeile %lld ist "
                     "keine endliche Zahl; Zentren mit Startmodus 0 suchen lassen",
                     in.name(), found, needed, printable(tok).c_str(), in.line());
            }
            rs.models[d][q] = v;
            ++found;
        }
    }
}

parameter_file::parameter_file(run_state& rs, const char* path) : file_(path, "Parameterdatei")
{
    read_header(rs, file_.tokens());
    check_header_limits(rs.n_data, rs.c_min, rs.c_max, rs.dim, path);
}

void parameter_file::read_models(run_state& rs)
{
    read_model_rows(rs, file_.tokens(), models_needed(rs.c_min, rs.c_max));
}

void convert_data(run_state& rs, const trace& out)
{
    convert_data_from(rs, make_path(rs.dataset, ".ind").c_str(), out);
}

namespace {

// The rows of "data.zx" in blocks of CONVERT_BLOCK_ROWS, each written as
// soon as it is full, in record order: a stop at a record leaves the blocks
// before it written, as when the records are read one at a time.
class row_blocks {
public:
    row_blocks(const binary_file& out, int dim, const trace& trace_out)
        : out_(out), dim_(dim),
          block_(static_cast<std::size_t>(CONVERT_BLOCK_ROWS) * static_cast<std::size_t>(dim)),
          tag_{"main() dat.zw-w-error", &trace_out}
    {
    }

    // The window's values from the first one not yet taken up to token
    // `upto` (or the window's end).
    void take(const number_windows::window& w, std::int64_t upto)
    {
        upto = std::min(upto, w.end());
        while (taken_ < upto) {
            const std::int64_t n =
                std::min(upto - taken_, static_cast<std::int64_t>(block_.size() - filled_));
            w.copy(taken_, n, block_.data() + filled_);
            filled_ += static_cast<std::size_t>(n);
            taken_ += n;
            if (filled_ == block_.size())
                write_block();
        }
    }

    // The last block, part full.
    void finish()
    {
        if (filled_ > 0)
            write_block();
    }

private:
    void write_block()
    {
        const int rows = static_cast<int>(filled_ / static_cast<std::size_t>(dim_));
        write_rows(out_.get(), DATA_FILE, block_.data(), first_row_, rows, dim_, tag_);
        first_row_ += rows;
        filled_ = 0;
    }

    const binary_file& out_;
    int dim_;
    std::vector<double> block_;
    std::size_t filled_ = 0;    // values in block_
    std::int64_t first_row_ = 0;  // record of block_'s first row
    std::int64_t taken_ = 0;    // values taken so far
    transfer_tag tag_;
};

[[noreturn]] void refuse_token(const number_windows::bad_token& bad, const char* source, int dim)
{
    if (bad.too_long)
        refuse_long_token(source);
    if (bad.index == 0 && starts_with_byte_order_mark(bad.text))
        refuse_byte_order_mark(source);
    fail("%s, Datensatz %d, Dimension %d: '%s' ist keine endliche Zahl", source,
         static_cast<int>(bad.index / dim) + 1, static_cast<int>(bad.index % dim) + 1,
         printable(bad.text).c_str());
}

// Workers for the conversion: no more than the file has windows for.
int conversion_workers(int threads, int fd, std::size_t piece_bytes)
{
    struct stat st {};
    long long windows = 1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        windows = st.st_size /
                  static_cast<long long>(piece_bytes * number_windows::PIECES_PER_WORKER);
    return static_cast<int>(std::clamp<long long>(threads, 1, std::max(1LL, windows)));
}

}  // namespace

void convert_data_from(run_state& rs, const char* source, const trace& trace_out,
                       std::size_t piece_bytes)
{
    const int fd = ::open(source, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail("Datendatei %s kann nicht geoeffnet werden", source);
    const fd_closer guard{fd};

    binary_file out(DATA_FILE, "wb");
    const int dim = rs.dim;
    const std::int64_t needed = static_cast<std::int64_t>(rs.n_data) * dim;
    worker_team team(conversion_workers(rs.n_threads, fd, piece_bytes));
    number_windows in(fd, team, piece_bytes);
    row_blocks rows(out, dim, trace_out);
    // The values of each window are written while the next one is parsed;
    // the first fault in file order stops the run, behind the rows before it.
    std::int64_t parsed = 0;
    bool pending = false;  // in.current() has values not yet taken
    while (parsed < needed && in.next([&] {
               if (pending)
                   rows.take(in.current(), needed);
           })) {
        const number_windows::window& w = in.current();
        pending = true;
        parsed = w.end();
        if (const number_windows::bad_token* bad = w.first_bad();
            bad != nullptr && bad->index < needed) {
            rows.take(w, bad->index);
            refuse_token(*bad, source, dim);
        }
        if (w.read_failed() && parsed < needed) {
            rows.take(w, parsed);
            refuse_unreadable(source);
        }
    }
    if (pending)
        rows.take(in.current(), needed);
    if (parsed < needed)
        fail("%s endet vor Datensatz %d, Dimension %d (%d Datensaetze erwartet)", source,
             static_cast<int>(parsed / dim) + 1, static_cast<int>(parsed % dim) + 1, rs.n_data);
    rows.finish();
    check_written(out, rs.n_data, dim);
    out.close();
    // Numbers left over mean that n_data or dim does not fit the file: a dim
    // one too small regroups the values, an n_data too small drops records.
    // A read error there ends the count, not the run.
    long long further = in.current().numbers_from(needed);
    while (in.next([] {}))
        further += in.current().numbers_from(in.current().first());
    if (further > 0) {
        std::string header = "der Parameterdatei";
        if (const std::string_view ind(source); ind.ends_with(".ind"))
            header = std::string(ind.substr(0, ind.size() - 1)) + "z";
        warn("%s enthaelt hinter den %d x %d Werten noch %lld weitere Zahlen; Anzahl der Daten "
             "und Dimensionen in %s pruefen",
             source, rs.n_data, dim, further, header.c_str());
    }
}

void seed_weights(run_state& rs)
{
    static constexpr int SEED_BLOCK_ROWS = 4096;
    const std::vector<double> ones(static_cast<std::size_t>(SEED_BLOCK_ROWS) * rs.n_clust, 1.0);
    binary_file out(WEIGHT_FILE, "wb");
    for (std::int64_t j = 0; j < rs.n_data; j += SEED_BLOCK_ROWS) {
        int rows = static_cast<int>(std::min<std::int64_t>(SEED_BLOCK_ROWS, rs.n_data - j));
        write_rows(out.get(), WEIGHT_FILE, ones.data(), j, rows, rs.n_clust);
    }
    check_written(out, rs.n_data, rs.n_clust);
    out.close();
    for (int i = 0; i < rs.n_clust; ++i)
        rs.n_i[i] = static_cast<double>(rs.n_data);
}

namespace {

bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\v' || ch == '\f'; }
bool is_space(char ch) { return is_blank(ch) || ch == '\n' || ch == '\r'; }

// The token at or after `at` (empty at the end); `at` moves behind it.
std::string_view next_token(std::string_view text, std::size_t& at)
{
    while (at < text.size() && is_space(text[at]))
        ++at;
    const std::size_t start = at;
    while (at < text.size() && !is_space(text[at]))
        ++at;
    return text.substr(start, at - start);
}

// A model value as the reader takes it: a finite real it does not refuse
// for its length.
bool model_value(std::string_view tok)
{
    double v = 0.0;
    return !tok.empty() && tok.size() <= static_cast<std::size_t>(text_reader::MAX_TOKEN) &&
           parse_real_token(tok, v);
}

// Behind the line end at `at` ("\n", "\r\n" or "\r"), if there is one.
std::size_t past_line_end(std::string_view text, std::size_t at)
{
    if (at < text.size() && text[at] == '\r')
        ++at;
    if (at < text.size() && text[at] == '\n')
        ++at;
    return at;
}

// The file's `bytes` bytes from its start.
bool read_whole(int fd, std::int64_t bytes, std::string& text)
{
    text.resize(static_cast<std::size_t>(bytes));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pread(fd, text.data() + done, text.size() - done,
                                  static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The rows in a single write behind the file's `size` bytes, with a leading
// line feed when the file does not end in one. A signal that ends the
// program must not land inside the write: a write interrupted that way is
// cut short and the rows could not be taken back. A short write is cut back
// off, so the file only ever gains a whole set.
void append_rows(const char* path, int fd, std::int64_t size, bool ends_in_line_feed,
                 std::string rows)
{
    if (size > 0 && !ends_in_line_feed)
        rows.insert(rows.begin(), '\n');
    const sigset_t interrupting = interrupting_set();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &interrupting, &before);
    const ssize_t put = ::write(fd, rows.data(), rows.size());
    const bool whole = put == static_cast<ssize_t>(rows.size());
    bool restored = true;
    if (!whole)
        restored = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!whole)
        fail("Zentren koennen nicht an %s angehaengt werden (Platte voll?)%s", path,
             restored ? "" : "; unvollstaendige Zeilen bleiben stehen");
}

// The file replaced by `kept` and the rows, through a private temporary
// file renamed over it: readers see the old file or the new one, nothing in
// between, and the data set lock moves to the new file.
void replace_with_rows(const char* path, const struct stat& old, std::string_view kept,
                       const std::string& rows)
{
    temp_file out(path, "Parameterdatei");
    const int fd = ::fileno(out.get());
    // The new file gets the old one's permissions, and its owner where the
    // run may give it away (a run of root); otherwise it is the run's own.
    if ((::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) ||
        ::fchmod(fd, old.st_mode & 07777) != 0)
        fail("Parameterdatei %s kann nicht angelegt werden", path);
    std::fwrite(kept.data(), 1, kept.size(), out.get());
    if (!kept.empty() && kept.back() != '\n' && kept.back() != '\r')
        std::fputc('\n', out.get());
    std::fwrite(rows.data(), 1, rows.size(), out.get());
    out.flush();
    lock_handover handover(path, fd);
    out.commit();
    handover.done();
}

}  // namespace

std::size_t kept_before_new_set(std::string_view text, int values)
{
    std::size_t at = 0;
    for (int f = 0; f < 4; ++f)
        next_token(text, at);  // the header, which the run has read already
    const std::size_t header_end = at;
    int found = 0;
    while (found < values && model_value(next_token(text, at)))
        ++found;
    if (found >= values)
        return std::string_view::npos;
    // The header line: dim, blanks, its line end.
    std::size_t e = header_end;
    while (e < text.size() && is_blank(text[e]))
        ++e;
    if (e == text.size() || text[e] == '\n' || text[e] == '\r')
        return past_line_end(text, e);
    // Something behind dim on the header line: a model value belongs to the
    // dropped values; anything else is the header's own (start mode 1
    // refuses that header by itself) and stays with its line.
    std::size_t tok_at = e;
    if (model_value(next_token(text, tok_at)))
        return header_end;
    while (e < text.size() && text[e] != '\n' && text[e] != '\r')
        ++e;
    return past_line_end(text, e);
}

void store_models(run_state& rs, int c_min, int c_max)
{
    const int count = models_needed(c_min, c_max);
    if (count == 0)
        return;
    const std::string inz = make_path(rs.dataset, ".inz");
    const char* path = inz.c_str();
    std::string rows;
    for (int q = 0; q < count; ++q) {
        for (int d = 0; d < rs.dim; ++d) {
            char value[32];
            std::snprintf(value, sizeof value, "%3.10e ", rs.models[d][q]);
            rows += value;
        }
        rows += '\n';
    }
    const int fd = ::open(path, O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        fail("Parameterdatei %s kann nicht zum Anhaengen geoeffnet werden", path);
    const fd_closer guard{fd};
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) != 0 || !read_whole(fd, st.st_size, text))
        fail("Parameterdatei %s kann nicht gelesen werden", path);
    const std::size_t kept = kept_before_new_set(text, count * rs.dim);
    if (kept == std::string_view::npos)
        append_rows(path, fd, st.st_size, !text.empty() && text.back() == '\n', rows);
    else
        replace_with_rows(path, st, std::string_view(text).substr(0, kept), rows);
}
