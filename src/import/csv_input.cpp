#include "import/csv_input.h"

#include <csv.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "base/console.h"
#include "files/spool_file.h"

namespace {

constexpr std::size_t BLOCK_BYTES = 1 << 20;   // one read of the full pass
constexpr std::size_t SAMPLE_BYTES = 1 << 20;  // at most what the dialect is guessed from
// The longest record taken, counted as fed to the parser: no table row is
// that long, and a record is held whole until it ends, so a line of a
// gigabyte (or a quote left open) stops here, not when memory runs out.
constexpr std::size_t MAX_RECORD_BYTES = 1 << 20;
constexpr int LIBCSV_ROW_NOT_BEGUN = 0;        // libcsv's parser state between records
constexpr std::size_t LIBCSV_BLOCK_BYTES = 1 << 16;

int blank_only(unsigned char c) { return c == ' '; }

bool line_end(char ch) { return ch == '\n' || ch == '\r'; }

// Gathers the fields of the current record. libcsv is C: nothing may be
// thrown through it, so the visitor's exception waits here until csv_parse
// returns, and every later callback is ignored.
struct collector {
    const std::function<void(const csv_record&)>* visit = nullptr;
    std::string bytes;
    std::vector<std::size_t> ends;
    csv_record record;
    long long line = 1;           // line being fed
    long long start_line = 1;     // line on which the record being parsed began
    std::size_t record_bytes = 0; // bytes of that record fed so far
    long long last_end_line = 0;  // line on which the last record ended
    bool after_cr = false;        // the last byte fed was a CR: a LF next ends no new line
    bool mid_line = false;        // bytes of the current line were fed already
    bool dropping = false;        // the current line is skipped or a comment
    bool enough = false;          // the visitor needs no more records
    std::exception_ptr error;
};

void on_field(void* s, std::size_t len, void* data)
{
    auto& c = *static_cast<collector*>(data);
    if (c.error)
        return;
    if (c.ends.empty())
        c.record.line = c.start_line;
    if (len > 0)
        c.bytes.append(static_cast<const char*>(s), len);
    c.ends.push_back(c.bytes.size());
}

void on_record(int, void* data)
{
    auto& c = *static_cast<collector*>(data);
    if (c.error)
        return;
    c.record.fields.clear();
    std::size_t begin = 0;
    for (std::size_t end : c.ends) {
        c.record.fields.emplace_back(c.bytes.data() + begin, end - begin);
        begin = end;
    }
    try {
        (*c.visit)(c.record);
    } catch (...) {
        c.error = std::current_exception();
    }
    c.last_end_line = c.line;
    c.bytes.clear();
    c.ends.clear();
}

// Fields parted by runs of blanks and tabs, as R's write.table writes them
// by default; blanks at either end of a line are no fields. A quoted field
// follows RFC 4180: blanks, tabs and line ends inside, a quote doubled.
// Strict, a quote inside an unquoted field or text right after a closing
// quote is malformed; otherwise such a quote is taken as text.
class blank_parser {
public:
    explicit blank_parser(bool strict) : strict_(strict) {}

    // Returns the bytes taken: fewer than `len` only when malformed.
    std::size_t parse(const char* s, std::size_t len, collector& c)
    {
        for (std::size_t i = 0; i < len; ++i) {
            const char ch = s[i];
            const bool blank = ch == ' ' || ch == '\t';
            switch (state_) {
            case state::record_start:
            case state::between:
                if (blank)
                    break;
                if (line_end(ch)) {
                    if (state_ == state::between)
                        on_record(0, &c);
                    state_ = state::record_start;
                } else if (ch == '"') {
                    field_.clear();
                    state_ = state::quoted;
                } else {
                    field_.assign(1, ch);
                    state_ = state::unquoted;
                }
                break;
            case state::unquoted:
                if (blank || line_end(ch)) {
                    end_field(c, ch);
                } else if (ch == '"' && strict_) {
                    return i;
                } else {
                    field_ += ch;
                }
                break;
            case state::quoted:
                if (ch == '"')
                    state_ = state::quote_seen;
                else
                    field_ += ch;
                break;
            case state::quote_seen:
                if (ch == '"') {
                    field_ += '"';
                    state_ = state::quoted;
                } else if (blank || line_end(ch)) {
                    end_field(c, ch);
                } else if (strict_) {
                    return i;
                } else {
                    field_ += '"';
                    field_ += ch;
                    state_ = state::unquoted;
                }
                break;
            }
        }
        return len;
    }

    bool at_record_start() const { return state_ == state::record_start; }

    // The end of the source: false when a quote is still open (strict).
    bool finish(collector& c)
    {
        if (state_ == state::quoted && strict_)
            return false;
        if (state_ == state::quoted || state_ == state::unquoted || state_ == state::quote_seen)
            end_field(c, '\n');
        else if (state_ == state::between)
            on_record(0, &c);
        state_ = state::record_start;
        return true;
    }

private:
    enum class state { record_start, between, unquoted, quoted, quote_seen };

    void end_field(collector& c, char ch)
    {
        on_field(field_.data(), field_.size(), &c);
        if (line_end(ch)) {
            on_record(0, &c);
            state_ = state::record_start;
        } else {
            state_ = state::between;
        }
    }

    bool strict_;
    state state_ = state::record_start;
    std::string field_;
};

// libcsv for a delimiter byte, the blank parser for runs of blanks. Strict
// mode refuses a quote inside an unquoted field, text after a closing
// quote, and an open quote at the end of the file.
class parser {
public:
    parser(char delimiter, bool strict) : blanks_(strict)
    {
        use_blanks_ = delimiter == BLANKS;
        if (csv_init(&p_, strict ? CSV_STRICT | CSV_STRICT_FINI : 0) != 0)
            fail("nicht genug Arbeitsspeicher");
        csv_set_delim(&p_, static_cast<unsigned char>(delimiter));
        // libcsv grows a field's buffer by this much at a time (128 bytes by
        // default): a field near the record cap would be copied thousands of
        // times.
        csv_set_blk_size(&p_, LIBCSV_BLOCK_BYTES);
        // Blanks and tabs around unquoted fields are trimmed (libcsv's own
        // rule); with tab as the delimiter, tabs must stay delimiters.
        if (delimiter == '\t')
            csv_set_space_func(&p_, blank_only);
    }
    parser(const parser&) = delete;
    parser& operator=(const parser&) = delete;
    ~parser() { csv_free(&p_); }

    std::size_t parse(const char* s, std::size_t len, collector& c)
    {
        if (use_blanks_)
            return blanks_.parse(s, len, c);
        return csv_parse(&p_, s, len, on_field, on_record, &c);
    }

    bool malformed() { return use_blanks_ || csv_error(&p_) == CSV_EPARSE; }

    // Whether the next byte would begin a record (no quote open, no field
    // begun), where a comment line may stand.
    bool at_record_start() const
    {
        return use_blanks_ ? blanks_.at_record_start() : p_.pstate == LIBCSV_ROW_NOT_BEGUN;
    }

    bool finish(collector& c)
    {
        if (use_blanks_)
            return blanks_.finish(c);
        return csv_fini(&p_, on_field, on_record, &c) == 0;
    }

private:
    csv_parser p_{};
    bool use_blanks_ = false;
    blank_parser blanks_;
};

// Feeds one line at a time, so that every record knows its line. A line
// ends in LF, CR-LF or a CR alone (old Mac files, which libcsv reads as
// records too); a block may end between the CR and the LF. Skipped lines
// and comment lines never reach the parser.
void feed(parser& p, collector& c, const line_rules& rules, const std::string& name,
          const char* data, std::size_t len)
{
    while (len > 0) {
        const char* nl = std::find_if(data, data + len, line_end);
        const bool ends = nl != data + len;
        const std::size_t seg = ends ? static_cast<std::size_t>(nl - data) + 1 : len;
        const bool crlf_tail = *data == '\n' && seg == 1 && c.after_cr;
        if (!c.mid_line && !crlf_tail)
            c.dropping = c.line <= rules.skip_lines ||
                         (rules.comment != 0 && *data == rules.comment && p.at_record_start());
        if (!c.dropping) {
            // A line holds the start of one record at most: one that begins
            // on it begins with no quote open.
            if (p.at_record_start()) {
                c.start_line = c.line;
                c.record_bytes = 0;
            }
            c.record_bytes += seg;
            if (c.record_bytes > MAX_RECORD_BYTES)
                fail("%s, Zeile %lld: der Datensatz ist laenger als %zu MiB, so lang darf keiner "
                     "sein (ein Anfuehrungszeichen nicht geschlossen? keine CSV-Datei?)",
                     name.c_str(), c.start_line, MAX_RECORD_BYTES >> 20);
            const std::size_t done = p.parse(data, seg, c);
            if (c.error)
                std::rethrow_exception(c.error);
            if (done != seg) {
                if (p.malformed())
                    fail("%s, Zeile %lld: Anfuehrungszeichen an falscher Stelle (ein Feld mit \" "
                         "muss ganz in \"...\" stehen, \" darin verdoppelt)",
                         name.c_str(), c.line);
                fail("nicht genug Arbeitsspeicher fuer ein Feld in %s, Zeile %lld", name.c_str(),
                     c.line);
            }
        }
        if (ends && !crlf_tail)
            ++c.line;
        c.mid_line = !ends;
        c.after_cr = ends && *nl == '\r';
        data += seg;
        len -= seg;
        if (c.enough)
            return;
    }
}

std::size_t skip_bom(const char* buf, std::size_t len)
{
    return len >= 3 && std::memcmp(buf, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
}

}  // namespace

// A source read once. Its first two bytes tell gzip (1f 8b) from plain
// text, which passes as it is. gzip members may follow one another (as
// `cat` joins .gz files); anything else after a member is refused by its
// offset: zlib's gzread would drop it without a word, and with it rows.
// The first pass takes the sampled prefix, then the rest; with a spool,
// every byte it takes is copied there for later passes.
struct csv_input::stream {
    static constexpr std::size_t RAW_BYTES = 1 << 17;  // one read of the source

    int fd = -1;
    std::vector<unsigned char> raw = std::vector<unsigned char>(RAW_BYTES);
    z_stream z{};               // next_in/avail_in: raw bytes not yet taken, also when plain
    bool looked = false;        // the first bytes were read and looked at
    bool gzip = false;
    bool inflating = false;     // z is initialised for inflate
    bool raw_end = false;       // read() found the end of the source
    bool done = false;          // every byte of the source was taken
    long long raw_read = 0;     // bytes read from the descriptor
    std::string prefix;         // the first bytes, read for the sample
    bool prefix_read = false;
    std::size_t prefix_pos = 0; // next byte of the prefix the first pass takes
    int passes = 0;             // passes begun
    bool first_done = false;    // the first pass read the source to its end
    std::unique_ptr<spool_file> spool;

    stream(const stream&) = delete;
    stream& operator=(const stream&) = delete;
    explicit stream(int source) : fd(source) {}
    ~stream()
    {
        if (inflating)
            inflateEnd(&z);
        ::close(fd);
    }

    // Reads more raw bytes behind those not yet taken; false at the end.
    bool fill(const std::string& name)
    {
        if (raw_end)
            return false;
        if (z.avail_in > 0 && z.next_in != raw.data())
            std::memmove(raw.data(), z.next_in, z.avail_in);
        z.next_in = raw.data();
        ssize_t n = 0;
        do
            n = ::read(fd, raw.data() + z.avail_in, raw.size() - z.avail_in);
        while (n < 0 && errno == EINTR);
        if (n < 0)
            fail("Lesefehler in %s", name.c_str());
        if (n == 0) {
            raw_end = true;
            return false;
        }
        z.avail_in += static_cast<uInt>(n);
        raw_read += n;
        return true;
    }

    bool gzip_magic_next() const
    {
        return z.avail_in >= 2 && z.next_in[0] == 0x1f && z.next_in[1] == 0x8b;
    }

    void look(const std::string& name)
    {
        looked = true;
        z.next_in = raw.data();
        while (z.avail_in < 2 && fill(name)) {
        }
        gzip = gzip_magic_next();
        if (!gzip)
            return;
        // 15 + 16: the largest window, a gzip header and trailer (its CRC checked).
        if (inflateInit2(&z, 15 + 16) != Z_OK)
            fail("nicht genug Arbeitsspeicher fuer %s", name.c_str());
        inflating = true;
    }

    [[noreturn]] static void damaged(const std::string& name)
    {
        // zlib's own words are English; the console is not.
        fail("%s: gzip-Daten beschaedigt oder unvollstaendig", name.c_str());
    }

    // At the end of a member: the next one, the end of the source, or
    // bytes that are no gzip data.
    void after_member(const std::string& name)
    {
        const long long end = raw_read - static_cast<long long>(z.avail_in);
        while (z.avail_in < 2 && fill(name)) {
        }
        if (z.avail_in == 0) {
            done = true;
        } else if (gzip_magic_next()) {
            inflateReset(&z);
        } else if (z.avail_in == 1 && z.next_in[0] == 0x1f) {
            damaged(name);
        } else {
            fail("%s: hinter den gzip-Daten folgen ab Byte-Offset %lld Bytes, die nicht "
                 "gzip-komprimiert sind (etwa angehaengte Zeilen); die Datei ganz komprimieren "
                 "oder die Bytes entfernen",
                 name.c_str(), end);
        }
    }

    std::size_t read_plain(const std::string& name, unsigned char* buf, std::size_t cap)
    {
        std::size_t got = 0;
        while (got < cap && !done) {
            if (z.avail_in == 0 && !fill(name)) {
                done = true;
                break;
            }
            const std::size_t n = std::min<std::size_t>(cap - got, z.avail_in);
            std::memcpy(buf + got, z.next_in, n);
            z.next_in += n;
            z.avail_in -= static_cast<uInt>(n);
            got += n;
        }
        return got;
    }

    std::size_t read_gzip(const std::string& name, unsigned char* buf, std::size_t cap)
    {
        std::size_t got = 0;
        while (got < cap && !done) {
            // At the end of the raw bytes inflate may still hold output.
            if (z.avail_in == 0)
                fill(name);
            z.next_out = buf + got;
            z.avail_out = static_cast<uInt>(std::min<std::size_t>(cap - got, 1u << 30));
            const int ret = inflate(&z, Z_NO_FLUSH);
            got = static_cast<std::size_t>(z.next_out - buf);
            if (ret == Z_STREAM_END)
                after_member(name);
            else if (ret == Z_MEM_ERROR)
                fail("nicht genug Arbeitsspeicher fuer %s", name.c_str());
            else if (ret == Z_BUF_ERROR ? raw_end && z.avail_in == 0 : ret != Z_OK)
                damaged(name);
        }
        return got;
    }

    std::size_t read_source(const std::string& name, char* buf, std::size_t cap)
    {
        if (!looked)
            look(name);
        auto* out = reinterpret_cast<unsigned char*>(buf);
        return gzip ? read_gzip(name, out, cap) : read_plain(name, out, cap);
    }
};

csv_input::csv_input(std::string path, line_rules rules) : name_(std::move(path)), rules_(rules)
{
    if (name_ == "-") {
        name_ = "Standardeingabe";
        const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
        if (fd < 0)
            fail("Standardeingabe kann nicht gelesen werden");
        open_fd(fd);
        return;
    }
    // Without O_NONBLOCK, opening a FIFO waits for a writer, possibly for
    // ever; opened so, it is refused by its type at once.
    const int fd = ::open(name_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        fail("CSV-Datei %s kann nicht geoeffnet werden", name_.c_str());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fail("CSV-Datei %s ist keine gewoehnliche Datei (sie wird mehrmals gelesen)",
             name_.c_str());
    }
    open_fd(fd);
}

csv_input::csv_input(int fd, std::string name, line_rules rules)
    : name_(std::move(name)), rules_(rules)
{
    open_fd(fd);
}

void csv_input::open_fd(int fd)
{
    struct stat st {};
    unsigned char magic[2] = {0, 0};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const off_t start = regular ? ::lseek(fd, 0, SEEK_CUR) : -1;
    compressed_ = regular && ::pread(fd, magic, 2, start) == 2 && magic[0] == 0x1f &&
                  magic[1] == 0x8b;
    if (regular && start == 0 && !compressed_) {
        file_ = ::fdopen(fd, "rb");
        if (file_ == nullptr) {
            ::close(fd);
            fail("CSV-Datei %s kann nicht geoeffnet werden", name_.c_str());
        }
        return;
    }
    stream_ = std::make_unique<stream>(fd);
}

csv_input::~csv_input()
{
    if (file_ != nullptr)
        std::fclose(file_);
}

void csv_input::spool_into(const std::string& dir)
{
    if (stream_ && !stream_->spool)
        stream_->spool = std::make_unique<spool_file>(dir, "Zwischendatei fuer " + name_);
}

void csv_input::start_pass()
{
    if (file_ != nullptr) {
        if (std::fseek(file_, 0, SEEK_SET) != 0)
            fail("Lesefehler in %s", name_.c_str());
        return;
    }
    stream& s = *stream_;
    if (s.passes++ == 0)
        return;
    if (!s.spool || !s.first_done)
        fail("%s kann nur einmal gelesen werden", name_.c_str());
    s.spool->rewind();
}

std::size_t csv_input::read_once(char* buf, std::size_t cap)
{
    stream& s = *stream_;
    if (s.passes > 1)
        return s.spool->read(buf, cap);
    std::size_t got = std::min(cap, s.prefix.size() - s.prefix_pos);
    std::memcpy(buf, s.prefix.data() + s.prefix_pos, got);
    s.prefix_pos += got;
    if (got < cap)
        got += s.read_source(name_, buf + got, cap - got);
    if (s.spool)
        s.spool->write(buf, got);
    if (got < cap) {
        s.first_done = true;
        // What the source is, is known once it is read: the summary names it.
        compressed_ = s.gzip;
    }
    return got;
}

std::size_t csv_input::read_block(char* buf, std::size_t cap)
{
    if (stream_)
        return read_once(buf, cap);
    const std::size_t got = std::fread(buf, 1, cap, file_);
    if (std::ferror(file_))
        fail("Lesefehler in %s", name_.c_str());
    return got;
}

std::vector<sampled_record> csv_input::sample(char delimiter, int max_records)
{
    std::vector<sampled_record> records;
    collector c;
    const std::function<void(const csv_record&)> keep = [&](const csv_record& r) {
        records.push_back({std::vector<std::string>(r.fields.begin(), r.fields.end()), r.line});
        c.enough = static_cast<int>(records.size()) >= max_records;
    };
    std::string local;
    const std::string* bytes = &local;
    if (stream_) {
        stream& s = *stream_;
        if (!s.prefix_read) {
            if (s.passes > 0)
                fail("%s kann nur einmal gelesen werden", name_.c_str());
            s.prefix.resize(SAMPLE_BYTES);
            s.prefix.resize(s.read_source(name_, s.prefix.data(), SAMPLE_BYTES));
            s.prefix_read = true;
            compressed_ = s.gzip;
        }
        bytes = &s.prefix;
    } else {
        local.resize(SAMPLE_BYTES);
        start_pass();
        local.resize(read_block(local.data(), SAMPLE_BYTES));
    }
    const std::size_t start = skip_bom(bytes->data(), bytes->size());
    parser p(delimiter, false);
    c.visit = &keep;
    feed(p, c, rules_, name_, bytes->data() + start, bytes->size() - start);
    // A record cut off by the end of the sample is left out; at the end of
    // the file the last one is whole.
    if (bytes->size() < SAMPLE_BYTES && !c.enough)
        p.finish(c);
    if (records.empty() && bytes->size() == SAMPLE_BYTES)
        fail("%s: der erste Datensatz ist laenger als %zu MiB", name_.c_str(), SAMPLE_BYTES >> 20);
    return records;
}

void csv_input::each_record(char delimiter, const std::function<void(const csv_record&)>& visit)
{
    std::vector<char> buf(BLOCK_BYTES);
    start_pass();
    parser p(delimiter, true);
    collector c;
    c.visit = &visit;
    bool first = true;
    for (;;) {
        const std::size_t got = read_block(buf.data(), buf.size());
        const std::size_t start = first ? skip_bom(buf.data(), got) : 0;
        first = false;
        feed(p, c, rules_, name_, buf.data() + start, got - start);
        if (got < buf.size())
            break;
    }
    const bool closed = p.finish(c);
    if (c.error)
        std::rethrow_exception(c.error);
    if (!closed)
        fail("%s: Anfuehrungszeichen nach Zeile %lld nicht geschlossen", name_.c_str(),
             c.last_end_line);
}

char detect_delimiter(csv_input& in)
{
    static constexpr int SAMPLE_RECORDS = 50;
    static constexpr char CANDIDATES[] = {';', '\t', '|', ',', BLANKS};
    // Whether the records from `from` on all have the same number of
    // fields, more than one, and there is at least one.
    const auto alike = [](const std::vector<sampled_record>& records, std::size_t from) {
        if (records.size() <= from || records[from].fields.size() < 2)
            return false;
        for (std::size_t r = from; r < records.size(); ++r) {
            if (records[r].fields.size() != records[from].fields.size())
                return false;
        }
        return true;
    };
    char below_first = 0;
    for (char delimiter : CANDIDATES) {
        const auto records = in.sample(delimiter, SAMPLE_RECORDS);
        if (alike(records, 0))
            return delimiter;
        if (below_first == 0 && alike(records, 1))
            below_first = delimiter;
    }
    return below_first != 0 ? below_first : ',';
}
