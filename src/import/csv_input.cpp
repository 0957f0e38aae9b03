#include "import/csv_input.h"

#include <csv.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "base/console.h"

namespace {

constexpr std::size_t BLOCK_BYTES = 1 << 20;   // one read of the full pass
constexpr std::size_t SAMPLE_BYTES = 1 << 20;  // at most what the dialect is guessed from

int blank_only(unsigned char c) { return c == ' '; }

// One libcsv parser. Strict mode refuses a quote inside an unquoted field,
// text after a closing quote, and an open quote at the end of the file.
class parser {
public:
    parser(char delimiter, bool strict)
    {
        if (csv_init(&p_, strict ? CSV_STRICT | CSV_STRICT_FINI : 0) != 0)
            fail("nicht genug Arbeitsspeicher");
        csv_set_delim(&p_, static_cast<unsigned char>(delimiter));
        // Blanks and tabs around unquoted fields are trimmed (libcsv's own
        // rule); with tab as the delimiter, tabs must stay delimiters.
        if (delimiter == '\t')
            csv_set_space_func(&p_, blank_only);
    }
    parser(const parser&) = delete;
    parser& operator=(const parser&) = delete;
    ~parser() { csv_free(&p_); }

    csv_parser* get() { return &p_; }

private:
    csv_parser p_{};
};

// Gathers the fields of the current record. libcsv is C: nothing may be
// thrown through it, so the visitor's exception waits here until csv_parse
// returns, and every later callback is ignored.
struct collector {
    const std::function<void(const csv_record&)>* visit = nullptr;
    std::string bytes;
    std::vector<std::size_t> ends;
    csv_record record;
    long long line = 1;           // line being fed
    long long last_end_line = 0;  // line on which the last record ended
    bool after_cr = false;        // the last byte fed was a CR: a LF next ends no new line
    bool enough = false;          // the visitor needs no more records
    std::exception_ptr error;
};

void on_field(void* s, std::size_t len, void* data)
{
    auto& c = *static_cast<collector*>(data);
    if (c.error)
        return;
    if (c.ends.empty())
        c.record.line = c.line;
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

// Feeds one line at a time, so that every record knows its line. A line
// ends in LF, CR-LF or a CR alone (old Mac files, which libcsv reads as
// records too); a block may end between the CR and the LF.
void feed(parser& p, collector& c, const std::string& path, const char* data, std::size_t len)
{
    while (len > 0) {
        const char* nl =
            std::find_if(data, data + len, [](char ch) { return ch == '\n' || ch == '\r'; });
        const bool ends = nl != data + len;
        const std::size_t seg = ends ? static_cast<std::size_t>(nl - data) + 1 : len;
        const std::size_t done = csv_parse(p.get(), data, seg, on_field, on_record, &c);
        if (c.error)
            std::rethrow_exception(c.error);
        if (done != seg) {
            if (csv_error(p.get()) == CSV_EPARSE)
                fail("%s, Zeile %lld: Anfuehrungszeichen an falscher Stelle (ein Feld mit \" "
                     "muss ganz in \"...\" stehen, \" darin verdoppelt)",
                     path.c_str(), c.line);
            fail("nicht genug Arbeitsspeicher fuer ein Feld in %s, Zeile %lld", path.c_str(),
                 c.line);
        }
        if (ends && !(*nl == '\n' && seg == 1 && c.after_cr))
            ++c.line;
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

csv_input::csv_input(std::string path) : path_(std::move(path))
{
    // Without O_NONBLOCK, opening a FIFO waits for a writer, possibly for
    // ever; opened so, it is refused by its type at once.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        fail("CSV-Datei %s kann nicht geoeffnet werden", path_.c_str());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fail("CSV-Datei %s ist keine gewoehnliche Datei (sie wird mehrmals gelesen)",
             path_.c_str());
    }
    file_ = ::fdopen(fd, "rb");
    if (file_ == nullptr) {
        ::close(fd);
        fail("CSV-Datei %s kann nicht geoeffnet werden", path_.c_str());
    }
}

csv_input::~csv_input()
{
    if (file_ != nullptr)
        std::fclose(file_);
}

void csv_input::rewind()
{
    if (std::fseek(file_, 0, SEEK_SET) != 0)
        fail("Lesefehler in %s", path_.c_str());
}

std::size_t csv_input::read_block(char* buf, std::size_t cap)
{
    const std::size_t got = std::fread(buf, 1, cap, file_);
    if (std::ferror(file_))
        fail("Lesefehler in %s", path_.c_str());
    return got;
}

std::vector<std::vector<std::string>> csv_input::sample(char delimiter, int max_records)
{
    std::vector<std::vector<std::string>> records;
    collector c;
    const std::function<void(const csv_record&)> keep = [&](const csv_record& r) {
        records.emplace_back(r.fields.begin(), r.fields.end());
        c.enough = static_cast<int>(records.size()) >= max_records;
    };
    std::vector<char> buf(SAMPLE_BYTES);
    rewind();
    const std::size_t got = read_block(buf.data(), buf.size());
    const std::size_t start = skip_bom(buf.data(), got);
    parser p(delimiter, false);
    c.visit = &keep;
    feed(p, c, path_, buf.data() + start, got - start);
    // A record cut off by the end of the sample is left out; at the end of
    // the file the last one is whole.
    if (got < buf.size() && !c.enough)
        csv_fini(p.get(), on_field, on_record, &c);
    if (records.empty() && got == buf.size())
        fail("%s: der erste Datensatz ist laenger als %zu MiB", path_.c_str(), SAMPLE_BYTES >> 20);
    return records;
}

void csv_input::each_record(char delimiter, const std::function<void(const csv_record&)>& visit)
{
    std::vector<char> buf(BLOCK_BYTES);
    rewind();
    parser p(delimiter, true);
    collector c;
    c.visit = &visit;
    bool first = true;
    for (;;) {
        const std::size_t got = read_block(buf.data(), buf.size());
        const std::size_t start = first ? skip_bom(buf.data(), got) : 0;
        first = false;
        feed(p, c, path_, buf.data() + start, got - start);
        if (got < buf.size())
            break;
    }
    const int status = csv_fini(p.get(), on_field, on_record, &c);
    if (c.error)
        std::rethrow_exception(c.error);
    if (status != 0)
        fail("%s: Anfuehrungszeichen nach Zeile %lld nicht geschlossen", path_.c_str(),
             c.last_end_line);
}

char detect_delimiter(csv_input& in)
{
    static constexpr int SAMPLE_RECORDS = 50;
    for (char delimiter : {';', '\t', '|', ','}) {
        const auto records = in.sample(delimiter, SAMPLE_RECORDS);
        if (records.empty() || records.front().size() < 2)
            continue;
        bool same = true;
        for (const auto& r : records)
            same = same && r.size() == records.front().size();
        if (same)
            return delimiter;
    }
    return ',';
}
