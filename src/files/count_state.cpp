/*
 * Carries the result of one cluster count from a run_state to a text file and back without
 * changing a bit. state_of_count gathers the values, count_state_text turns them into lines and
 * write_count_state stores them; read_count_state and parse_count_state go the other way, and
 * restore_partition fills a run_state again. Writer and parser must keep the same order of lines,
 * since the parser asks for one key after another and gives up at the first that differs.
 * restore_partition compares nothing itself; same_start is the test for whether a state belongs to
 * a run's starting centres.
 */
#include "files/count_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/console.h"
#include "files/dataset_files.h"
#include "files/temp_files.h"

namespace {

constexpr const char* FORMAT = "fuzzclust-state";
// The parser takes this number only, so raising it makes it refuse files written before.
constexpr int VERSION = 1;
// Far above the largest state (MAX_CLUST rows of MAX_DIM values, four kinds).
constexpr off_t MAX_STATE_BYTES = 1 << 20;

// Compares bytes because == would call 0.0 and -0.0 equal and a NaN unequal to itself.
bool same_bits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Appends " %a" of each value; false when one does not read back as itself.
bool put_values(std::string& text, const double* v, std::size_t count)
{
    for (std::size_t k = 0; k < count; ++k) {
        char buf[40];
        std::snprintf(buf, sizeof buf, " %a", v[k]);
        // Reads the printed text back at once, from behind the leading blank, so a value that
        // would change is noticed before anything reaches the disk.
        if (!same_bits(std::strtod(buf + 1, nullptr), v[k]))
            return false;
        text += buf;
    }
    return true;
}

// The lines of a file, one entry each: its key and its fields.
class state_lines {
public:
    // Works on a copy of the text, so the caller's string need not outlive the reader.
    explicit state_lines(const std::string& text) : in_(text) {}

    // The next line's fields after `key`; false when the line is another's.
    bool take(const char* key, std::vector<std::string>& fields)
    {
        std::string line;
        // getline sets eof when the text stops before a line feed, so a file cut off inside its
        // last line is refused even if the words there look complete.
        if (!std::getline(in_, line) || in_.eof())  // every line ends in "\n"
            return false;
        fields.clear();
        std::size_t at = 0;
        for (;;) {
            const std::size_t end = line.find(' ', at);
            // Without a further blank, end is npos and the length is clamped to the rest of the
            // line. Two blanks in a row give an empty field, which whole_int and real refuse.
            fields.push_back(line.substr(at, end - at));
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
        // The line is used up even when its key is wrong. There is no way to try another key on
        // it, so optional lines must be decided from values read earlier.
        if (fields.front() != key)
            return false;
        fields.erase(fields.begin());
        return true;
    }

    bool at_end() { return in_.peek() == std::char_traits<char>::eof(); }

private:
    std::istringstream in_;
};

bool whole_int(const std::string& s, long long& v)
{
    if (s.empty())
        return false;
    // strtoll reports overflow only through errno, which it does not reset on success; an old
    // value would make a good number fail.
    errno = 0;
    char* end = nullptr;
    v = std::strtoll(s.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

bool int_field(state_lines& lines, const char* key, long long lo, long long hi, long long& v)
{
    std::vector<std::string> f;
    // The range is checked as long long, before the caller narrows the value to int.
    return lines.take(key, f) && f.size() == 1 && whole_int(f[0], v) && v >= lo && v <= hi;
}

bool real(const std::string& s, double& v)
{
    if (s.empty())
        return false;
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    return *end == '\0';
}

// `count` values after the key into `out`.
bool reals(const std::vector<std::string>& f, std::size_t from, std::size_t count,
           std::vector<double>& out)
{
    // Demands the exact number of fields, so a row with a value too few or too many is refused.
    // With from 1 and count 3 the line must have 4 fields behind its key.
    if (f.size() != from + count)
        return false;
    for (std::size_t k = from; k < f.size(); ++k) {
        double v = 0.0;
        if (!real(f[k], v))
            return false;
        out.push_back(v);
    }
    return true;
}

// One row per cluster: "<key> <i> <dim values>".
bool cluster_rows(state_lines& lines, const char* key, int n_clust, int dim,
                  std::vector<double>& out)
{
    std::vector<std::string> f;
    for (int i = 0; i < n_clust; ++i) {
        long long at = 0;
        // The row must carry its own number, counted from 1, so missing, repeated or swapped rows
        // are refused. Values are appended to out, which therefore has to start empty for the [i *
        // dim + d] layout to hold.
        if (!lines.take(key, f) || f.empty() || !whole_int(f[0], at) || at != i + 1 ||
            !reals(f, 1, static_cast<std::size_t>(dim), out))
            return false;
    }
    return true;
}

bool put_rows(std::string& text, const char* key, const std::vector<double>& v, int n_clust,
              int dim)
{
    for (int i = 0; i < n_clust; ++i) {
        text += key;
        text += ' ';
        text += std::to_string(i + 1);
        // Row i starts at i * dim: with dim 3, the row numbered 3 (i = 2) takes values 6 to 8.
        if (!put_values(text, v.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(dim),
                        static_cast<std::size_t>(dim)))
            return false;
        text += '\n';
    }
    return true;
}

bool put_line(std::string& text, const char* key, const std::vector<double>& v)
{
    text += key;
    if (!put_values(text, v.data(), v.size()))
        return false;
    text += '\n';
    return true;
}

}  // namespace

count_state state_of_count(const run_state& rs, int method, bool agg, int fcm_passes,
                           int agg_passes, std::optional<double> fhv, const std::string& digest)
{
    count_state st;
    st.method = method;
    st.n_clust = rs.n_clust;
    st.dim = rs.dim;
    st.records = rs.n_data;
    st.digest = digest;
    st.searched = !rs.read_models;
    st.fcm_passes = fcm_passes;
    st.agg_passes = agg_passes;
    st.fhv = fhv;
    // The models of all counts lie one behind the other, c rows for count c. With c_min 2 and
    // n_clust 4, counts 2 and 3 fill rows 0 to 4, so first is 5; for n_clust equal to c_min it is
    // 0.
    const int first = models_needed(rs.c_min, rs.n_clust - 1);
    for (int i = 0; i < rs.n_clust; ++i)
        for (int d = 0; d < rs.dim; ++d) {
            // run_state keeps dimension before cluster, the state cluster before dimension.
            // Pushing with d as the inner loop gives the [i * dim + d] order that same_start,
            // restore_partition and put_rows rely on.
            st.start.push_back(rs.models[d][first + i]);
            st.centers.push_back(rs.centers[d][i]);
            st.pass_centers.push_back(rs.pass_centers[d][i]);
            if (agg)
                st.var.push_back(rs.var[d][i]);
        }
    if (agg) {
        st.log_det.assign(rs.log_det, rs.log_det + rs.n_clust);
        st.prior.assign(rs.prior, rs.prior + rs.n_clust);
        st.n_i.assign(rs.n_i, rs.n_i + rs.n_clust);
    }
    return st;
}

bool same_start(const count_state& st, const run_state& rs)
{
    // Must come first: a count outside the run's range has no rows in rs.models, and another dim
    // would shift the index into st.start.
    if (st.n_clust < rs.c_min || st.n_clust > rs.c_max || st.dim != rs.dim)
        return false;
    const int first = models_needed(rs.c_min, st.n_clust - 1);
    for (int i = 0; i < st.n_clust; ++i)
        for (int d = 0; d < rs.dim; ++d)
            if (!same_bits(st.start[static_cast<std::size_t>(i * rs.dim + d)],
                           rs.models[d][first + i]))
                return false;
    return true;
}

void restore_partition(const count_state& st, run_state& rs)
{
    rs.n_clust = st.n_clust;
    // Judged by the variances, not by method, so a state without them leaves those fields of rs as
    // they were. rs.dim is not set either; it has to match st.dim already.
    const bool agg = !st.var.empty();
    for (int i = 0; i < st.n_clust; ++i) {
        for (int d = 0; d < st.dim; ++d) {
            const auto k = static_cast<std::size_t>(i * st.dim + d);
            rs.centers[d][i] = st.centers[k];
            rs.pass_centers[d][i] = st.pass_centers[k];
            if (agg)
                rs.var[d][i] = st.var[k];
        }
        if (agg) {
            rs.log_det[i] = st.log_det[static_cast<std::size_t>(i)];
            rs.prior[i] = st.prior[static_cast<std::size_t>(i)];
            rs.n_i[i] = st.n_i[static_cast<std::size_t>(i)];
        }
    }
}

std::optional<std::string> count_state_text(const count_state& st)
{
    std::string text = std::string(FORMAT) + " " + std::to_string(VERSION) + "\n";
    text += "method " + std::to_string(st.method) + "\n";
    text += "count " + std::to_string(st.n_clust) + "\n";
    text += "dim " + std::to_string(st.dim) + "\n";
    text += "records " + std::to_string(st.records) + "\n";
    text += "digest " + st.digest + "\n";
    text += std::string("start ") + (st.searched ? "searched" : "stored") + "\n";
    text += "passes " + std::to_string(st.fcm_passes) + " " + std::to_string(st.agg_passes) + "\n";
    if (st.fhv) {
        text += "fhv";
        if (!put_values(text, &*st.fhv, 1))
            return std::nullopt;
        text += '\n';
    } else {
        text += "fhv none\n";
    }
    const int nc = st.n_clust, dim = st.dim;
    if (!put_rows(text, "start_centre", st.start, nc, dim) ||
        !put_rows(text, "centre", st.centers, nc, dim) ||
        !put_rows(text, "pass_centre", st.pass_centers, nc, dim))
        return std::nullopt;
    // The AGG lines are written when var is filled, while the parser expects them when method is
    // not 0. Both must agree in `st`, or the file written will not be read back.
    if (!st.var.empty() &&
        (!put_rows(text, "variance", st.var, nc, dim) || !put_line(text, "log_det", st.log_det) ||
         !put_line(text, "prior", st.prior) || !put_line(text, "weight", st.n_i)))
        return std::nullopt;
    text += "end\n";
    return text;
}

std::optional<count_state> parse_count_state(const std::string& text)
{
    state_lines lines(text);
    count_state st;
    std::vector<std::string> f;
    long long v = 0;
    if (!lines.take(FORMAT, f) || f.size() != 1 || f[0] != std::to_string(VERSION))
        return std::nullopt;
    if (!int_field(lines, "method", 0, 2, v))
        return std::nullopt;
    st.method = static_cast<int>(v);
    if (!int_field(lines, "count", 1, MAX_CLUST, v))
        return std::nullopt;
    st.n_clust = static_cast<int>(v);
    if (!int_field(lines, "dim", 1, MAX_DIM, v))
        return std::nullopt;
    st.dim = static_cast<int>(v);
    // The upper bound is 2 to the power 62, which still fits a long long.
    if (!int_field(lines, "records", 1, 1LL << 62, v))
        return std::nullopt;
    st.records = v;
    if (!lines.take("digest", f) || f.size() != 1)
        return std::nullopt;
    st.digest = f[0];
    if (!lines.take("start", f) || f.size() != 1 || (f[0] != "searched" && f[0] != "stored"))
        return std::nullopt;
    st.searched = f[0] == "searched";
    long long fcm = 0, agg = 0;
    // Passes are limited to 2 to the power 30, so the casts to int below lose nothing.
    if (!lines.take("passes", f) || f.size() != 2 || !whole_int(f[0], fcm) ||
        !whole_int(f[1], agg) || fcm < 0 || agg < 0 || fcm > 1 << 30 || agg > 1 << 30)
        return std::nullopt;
    st.fcm_passes = static_cast<int>(fcm);
    st.agg_passes = static_cast<int>(agg);
    if (!lines.take("fhv", f) || f.size() != 1)
        return std::nullopt;
    if (f[0] != "none") {
        double h = 0.0;
        if (!real(f[0], h))
            return std::nullopt;
        st.fhv = h;
    }
    // Count and dim are known and within their limits by now; they fix how many rows and values
    // the following lines must have.
    const int nc = st.n_clust, dim = st.dim;
    if (!cluster_rows(lines, "start_centre", nc, dim, st.start) ||
        !cluster_rows(lines, "centre", nc, dim, st.centers) ||
        !cluster_rows(lines, "pass_centre", nc, dim, st.pass_centers))
        return std::nullopt;
    // The AGG part, present exactly when the method runs AGG.
    if (st.method != 0) {
        const auto n = static_cast<std::size_t>(nc);
        if (!cluster_rows(lines, "variance", nc, dim, st.var) || !lines.take("log_det", f) ||
            !reals(f, 0, n, st.log_det) || !lines.take("prior", f) || !reals(f, 0, n, st.prior) ||
            !lines.take("weight", f) || !reals(f, 0, n, st.n_i))
            return std::nullopt;
    }
    // "end" has no fields and nothing may follow it, so a file cut off at a line end or with text
    // added behind is refused.
    if (!lines.take("end", f) || !f.empty() || !lines.at_end())
        return std::nullopt;
    return st;
}

void remove_count_state(const std::string& path)
{
    // A file that was not there counts as removed. Any other failure is reported through fail,
    // since the old state would otherwise stand beside the new results.
    if (std::remove(path.c_str()) != 0 && errno != ENOENT)
        fail("Zustandsdatei %s eines frueheren Laufs kann nicht entfernt werden; die Datei "
             "von Hand loeschen",
             path.c_str());
}

bool write_count_state(const std::string& path, const count_state& st)
{
    const std::optional<std::string> text = count_state_text(st);
    if (text) {
        try {
            temp_file file(path, "Zustandsdatei");
            std::fwrite(text->data(), 1, text->size(), file.get());
            file.commit();
            return true;
        } catch (const run_error&) {
            // The temporary file is gone with `file`; the run's own results stand.
        }
    }
    // Reached both when a value did not read back and when writing failed. The result of the
    // removal is not looked at; the caller learns only that no state was kept.
    std::remove(path.c_str());
    return false;
}

std::optional<count_state> read_count_state(const std::string& path)
{
    // Not blocking on a FIFO put in its place; only a regular file is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::string text;
    // Asks the open descriptor, not the path, so the file checked is the one read even if the path
    // is replaced meanwhile. The size limit holds before any memory is taken for the text.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= MAX_STATE_BYTES) {
        text.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        // read may return fewer bytes than asked for, so it is repeated until the size is reached,
        // the file ends or an error comes.
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        // Drops the unread tail when the file turned out shorter than fstat said; the parser then
        // refuses the text for its missing end.
        text.resize(got);
    }
    ::close(fd);
    if (text.empty())
        return std::nullopt;
    return parse_count_state(text);
}
