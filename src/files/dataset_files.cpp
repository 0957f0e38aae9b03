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

#include "files/paths.h"
#include "files/scratch_io.h"
#include "base/console.h"
#include "base/signals.h"

static_assert(std::endian::native == std::endian::little,
              "scratch files are written as little-endian doubles");

static constexpr int CONVERT_BLOCK_ROWS = 4096;  // rows per write to "data.zx"

void read_header(run_state& rs, text_reader& in)
{
    static const char* const names[4] = {"Anzahl der Daten", "kleinste Clusterzahl",
                                         "groesste Clusterzahl", "Dimensionen"};
    int* fields[4] = {&rs.n_data, &rs.c_min, &rs.c_max, &rs.dim};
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

void convert_data(run_state& rs)
{
    convert_data_from(rs, make_path(rs.dataset, ".ind").c_str());
}

void convert_data_from(run_state& rs, const char* source)
{
    text_file file(source, "Datendatei");
    text_reader& in = file.tokens();

    binary_file out(DATA_FILE, "wb");
    const int dim = rs.dim;
    std::vector<double> rows(static_cast<std::size_t>(CONVERT_BLOCK_ROWS) * dim);
    double* block = rows.data();
    int filled = 0;
    std::int64_t first = 0;
    for (int l = 0; l < rs.n_data; ++l) {
        for (int d = 0; d < dim; ++d) {
            std::string_view tok;
            if (!in.next(tok))
                fail("%s endet vor Datensatz %d, Dimension %d (%d Datensaetze erwartet)",
                     source, l + 1, d + 1, rs.n_data);
            if (!parse_real_token(tok, rs.x[d]))
                fail("%s, Datensatz %d, Dimension %d: '%s' ist keine endliche Zahl",
                     source, l + 1, d + 1, printable(tok).c_str());
        }
        std::memcpy(block + static_cast<std::size_t>(filled) * dim, rs.x, sizeof(double) * dim);
        if (++filled == CONVERT_BLOCK_ROWS) {
            write_rows(out.get(), DATA_FILE, block, first, filled, dim,
                       {"main() dat.zw-w-error"});
            first += filled;
            filled = 0;
        }
    }
    if (filled > 0)
        write_rows(out.get(), DATA_FILE, block, first, filled, dim, {"main() dat.zw-w-error"});
    out.close();
    // Numbers left over mean that n_data or dim does not fit the file: a dim
    // one too small regroups the values, an n_data too small drops records.
    const long long further = in.count_numbers_left();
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
    out.close();
    for (int i = 0; i < rs.n_clust; ++i)
        rs.n_i[i] = static_cast<double>(rs.n_data);
}

void append_model(run_state& rs, const double* values)
{
    const std::string inz = make_path(rs.dataset, ".inz");
    const char* path = inz.c_str();
    // The whole row, with a leading line feed when the file does not end in
    // one, goes out in a single write; a short write is cut back off, so the
    // file only ever gains complete rows.
    char row[MAX_DIM * 32 + 2];
    int len = 0;
    int fd = ::open(path, O_RDWR | O_APPEND);
    if (fd < 0)
        fail("Parameterdatei %s kann nicht zum Anhaengen geoeffnet werden", path);
    struct fd_closer {
        int fd;
        ~fd_closer() { ::close(fd); }
    } guard{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        fail("Parameterdatei %s kann nicht gelesen werden", path);
    if (st.st_size > 0) {
        char last = '\n';
        if (::pread(fd, &last, 1, st.st_size - 1) != 1)
            fail("Parameterdatei %s kann nicht gelesen werden", path);
        if (last != '\n')
            row[len++] = '\n';
    }
    for (int d = 0; d < rs.dim; ++d)
        len += std::snprintf(row + len, sizeof row - static_cast<std::size_t>(len), "%3.10e ",
                             values[d]);
    row[len++] = '\n';
    // A signal that ends the program must not land inside the write: a write
    // interrupted that way is cut short and the row could not be taken back.
    const sigset_t interrupting = interrupting_set();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &interrupting, &before);
    ssize_t put = ::write(fd, row, static_cast<std::size_t>(len));
    bool restored = true;
    if (put != len)
        restored = ::ftruncate(fd, st.st_size) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (put != len) {
        fail("Zentrum kann nicht an %s angehaengt werden (Platte voll?)%s", path,
             restored ? "" : "; unvollstaendige Zeile bleibt stehen");
    }
}
