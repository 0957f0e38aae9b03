/*
 * Finds empty and repeated ids in a stream of any length without holding them all in memory.
 * take() numbers the lines, counts empty ids on the spot and puts the others with hash and line
 * into an id_spool. finish() hands that spool to search(), which splits it by hash bits until a
 * range can be sorted in memory or holds a single hash. Both ways end in note_repeat(), which
 * gathers the result in one id_findings shared through the recursion. id_warnings() then turns the
 * findings into messages.
 */
#include "import/id_check.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "base/console.h"
#include "base/tokens.h"
#include "files/spool_file.h"

namespace {

constexpr std::size_t HEAD_BYTES = 8 + 8 + 4;   // hash, line, length; the text follows
constexpr std::size_t WRITE_BYTES = 1 << 16;    // entries gathered for one write
constexpr std::size_t RANGE_BYTES = 2 << 20;    // entries sorted in memory at once
constexpr int SPLIT_BITS = 4;                   // a larger range is split in 16 by hash
constexpr const char* SPOOL_NAME = "Zwischendatei fuer die Kennungen";

struct entry {
    std::uint64_t hash = 0;
    std::uint64_t line = 0;
    std::string_view text;
};

// An entry held for sorting: its text lies in the range's text buffer.
struct held {
    // With 24 bytes for this struct and 8 bytes of text, an id costs 32 bytes, so 65536 such ids
    // just fill RANGE_BYTES.
    std::uint64_t hash, line;
    // Offsets instead of views, because the text buffer may move while it grows; 32 bits suffice
    // since fits() bounds the texts by RANGE_BYTES.
    std::uint32_t at, len;
};

}  // namespace

// Entries of one range of hashes, in the order of their lines.
class id_spool {
public:
    explicit id_spool(const std::string& dir) : file_(dir, SPOOL_NAME) {}

    void put(const entry& e)
    {
        const auto len = static_cast<std::uint32_t>(e.text.size());
        // The fields are copied one by one at offsets 0, 8 and 16, and each() reads them back at
        // the same offsets. A change of the layout has to be made in both places and in
        // HEAD_BYTES.
        char head[HEAD_BYTES];
        std::memcpy(head, &e.hash, 8);
        std::memcpy(head + 8, &e.line, 8);
        std::memcpy(head + 16, &len, 4);
        pending_.append(head, HEAD_BYTES);
        pending_.append(e.text);
        ++count_;
        text_bytes_ += len;
        // The first entry sets both bounds; starting from the initial 0 would keep lowest_ at 0
        // and one_hash() would fail for a range of one hash.
        lowest_ = count_ == 1 ? e.hash : std::min(lowest_, e.hash);
        highest_ = count_ == 1 ? e.hash : std::max(highest_, e.hash);
        if (pending_.size() >= WRITE_BYTES)
            flush();
    }

    // Every entry in line order; the text is valid until the next call.
    void each(const std::function<void(const entry&)>& visit)
    {
        // Entries still gathered in pending_ must reach the file before it is read from the start.
        flush();
        file_.rewind();
        std::vector<char> buf(WRITE_BYTES);
        std::size_t pos = 0, len = 0;
        // Whether `n` bytes from pos are in buf, read on as needed.
        const auto have = [&](std::size_t n) {
            if (len - pos >= n)
                return true;
            // The unread rest moves to the front, which overwrites the text handed out before;
            // hence a visitor has to copy what it keeps.
            std::memmove(buf.data(), buf.data() + pos, len - pos);
            len -= pos;
            pos = 0;
            // An entry longer than the buffer makes it grow, so the length of an id is not bound
            // to WRITE_BYTES.
            if (buf.size() < n)
                buf.resize(n);
            while (len < n) {
                const std::size_t got = file_.read(buf.data() + len, buf.size() - len);
                if (got == 0)
                    return false;
                len += got;
            }
            return true;
        };
        entry e;
        while (have(HEAD_BYTES)) {
            std::uint32_t n = 0;
            std::memcpy(&e.hash, buf.data() + pos, 8);
            std::memcpy(&e.line, buf.data() + pos + 8, 8);
            std::memcpy(&n, buf.data() + pos + 16, 4);
            // This call may move the data and set pos to 0, so the text's address is taken after
            // it, while hash, line and length were copied out before.
            if (!have(HEAD_BYTES + n))
                fail("%s kann nicht gelesen werden (unvollstaendig)", SPOOL_NAME);
            e.text = std::string_view(buf.data() + pos + HEAD_BYTES, n);
            pos += HEAD_BYTES + n;
            visit(e);
        }
    }

    std::uint64_t count() const { return count_; }
    bool fits() const { return count_ * sizeof(held) + text_bytes_ <= RANGE_BYTES; }
    bool one_hash() const { return lowest_ == highest_; }

private:
    void flush()
    {
        file_.write(pending_.data(), pending_.size());
        pending_.clear();
    }

    spool_file file_;
    std::string pending_;
    std::uint64_t count_ = 0, text_bytes_ = 0;
    std::uint64_t lowest_ = 0, highest_ = 0;
};

namespace {

// A text first seen on `first` and seen again on `again`: counted, and kept
// when it is the earliest repeat so far.
void note_repeat(id_findings& f, std::string_view text, std::uint64_t first, std::uint64_t again,
                 long long more)
{
    f.repeats += more;
    // 0 stands for no repeat yet, as lines count from 1. Ranges come in hash order, not line
    // order, so a later range can still hold an earlier repeat.
    if (f.first_repeat == 0 || static_cast<long long>(again) < f.first_repeat) {
        f.first_repeat = static_cast<long long>(again);
        f.first_seen = static_cast<long long>(first);
        f.repeated.assign(text);
    }
}

// A range that fits: sorted by hash, text and line, equal ids lie together.
void sort_range(id_spool& range, id_findings& f)
{
    std::vector<held> all;
    std::string texts;
    all.reserve(range.count());
    range.each([&](const entry& e) {
        all.push_back({e.hash, e.line, static_cast<std::uint32_t>(texts.size()),
                       static_cast<std::uint32_t>(e.text.size())});
        texts.append(e.text);
    });
    const auto text = [&](const held& h) { return std::string_view(texts).substr(h.at, h.len); };
    // The line as last key puts the first occurrence at the head of its group and the earliest
    // repeat right behind it.
    std::sort(all.begin(), all.end(), [&](const held& a, const held& b) {
        if (a.hash != b.hash)
            return a.hash < b.hash;
        const int c = text(a).compare(text(b));
        return c != 0 ? c < 0 : a.line < b.line;
    });
    for (std::size_t i = 0; i < all.size();) {
        std::size_t j = i + 1;
        while (j < all.size() && all[j].hash == all[i].hash && text(all[j]) == text(all[i]))
            ++j;
        if (j - i > 1)
            note_repeat(f, text(all[i]), all[i].line, all[i + 1].line,
                        static_cast<long long>(j - i - 1));
        i = j;
    }
}

// A range whose ids all share one hash (one id many times, as a rule): read
// in line order, each text's first line kept.
void stream_range(id_spool& range, id_findings& f)
{
    // Holds each distinct text once, however often it occurs. The linear search stays short
    // because different texts rarely share a full hash.
    std::vector<std::pair<std::string, std::uint64_t>> seen;
    range.each([&](const entry& e) {
        const auto it = std::find_if(seen.begin(), seen.end(),
                                     [&](const auto& s) { return s.first == e.text; });
        if (it == seen.end())
            seen.emplace_back(std::string(e.text), e.line);
        else
            note_repeat(f, e.text, it->second, e.line, 1);
    });
}

// `bits` is the number of leading hash bits that the entries of this range already share.
void search(std::unique_ptr<id_spool> range, int bits, const std::string& dir, id_findings& f)
{
    if (range->count() < 2)
        return;
    // A single hash cannot be split further, so this test comes before the one for size. The bound
    // on bits also keeps the shift below under 64, the width of the hash.
    if (range->one_hash() || bits >= 64) {
        stream_range(*range, f);
        return;
    }
    if (range->fits()) {
        sort_range(*range, f);
        return;
    }
    std::vector<std::unique_ptr<id_spool>> parts;
    for (int k = 0; k < 1 << SPLIT_BITS; ++k)
        parts.push_back(std::make_unique<id_spool>(dir));
    // Drops the bits already used and takes the next four as the part's number: at bits 0 the top
    // hex digit of the hash, at bits 4 the second. Entries are passed on in line order, which
    // stream_range() relies on.
    range->each([&](const entry& e) { parts[(e.hash << bits) >> (64 - SPLIT_BITS)]->put(e); });
    // The entries now lie in the parts, so the parent's spool is given up before the recursion
    // instead of being held through it.
    range.reset();
    for (auto& part : parts)
        search(std::move(part), bits + SPLIT_BITS, dir, f);
}

}  // namespace

id_check::id_check(std::string dir) : dir_(std::move(dir)) {}

// Defined here because the unique_ptr needs the complete id_spool to delete it, and the header
// only declares that class.
id_check::~id_check() = default;

void id_check::take(std::string_view id)
{
    // Counted before the test for empty, so that line numbers match NAME.ids even after gaps.
    ++lines_;
    // Empty ids do not reach the spool, so several of them count as empty and not as repeats of
    // each other.
    if (id.empty()) {
        if (found_.empty++ == 0)
            found_.first_empty = lines_;
        return;
    }
    if (!spool_)
        spool_ = std::make_unique<id_spool>(dir_);
    spool_->put({std::hash<std::string_view>{}(id), static_cast<std::uint64_t>(lines_), id});
}

id_findings id_check::finish()
{
    // Without any non-empty id there is no spool, and the findings hold at most the empty ones.
    if (spool_)
        search(std::move(spool_), 0, dir_, found_);
    return found_;
}

std::vector<std::string> id_warnings(const id_findings& f, const std::string& ids_path)
{
    std::vector<std::string> out;
    if (f.repeats > 0)
        out.push_back(ids_path + ": die Kennung '" + printable(f.repeated) + "' in Zeile " +
                      std::to_string(f.first_repeat) + " steht schon in Zeile " +
                      std::to_string(f.first_seen) + "; " + std::to_string(f.repeats) +
                      (f.repeats == 1 ? " Kennung wiederholt" : " Kennungen wiederholen") +
                      " eine fruehere, Ergebnisse lassen sich ueber sie nicht eindeutig "
                      "zuordnen (--id waehlt eine andere Spalte)");
    if (f.empty > 0)
        out.push_back(ids_path + ": " + std::to_string(f.empty) +
                      (f.empty == 1 ? " Kennung ist leer" : " Kennungen sind leer") +
                      ", die erste in Zeile " + std::to_string(f.first_empty) +
                      " (--id waehlt eine andere Spalte)");
    return out;
}
