/*
 * Splits text into tokens at white space in two ways that keep to the same limits. The buffered
 * reader hands out one token at a time from a block it refills. The windowed reader keeps two
 * windows and swaps them: while one is cut into pieces and parsed on the team, the other is filled
 * with the bytes that follow. A token cut by a window's end travels in a carry string, so a window
 * must be closed before the next one is begun. Results of the pieces are added up on the calling
 * thread after the workers have finished.
 */
#include "files/text_reader.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>

#include "base/console.h"
#include "base/workers.h"

// Moves the unread bytes to the front, so any view into the buffer is stale afterwards. The caller
// must leave room behind them: with a full buffer fread would return 0 and be taken for the end of
// the file.
bool text_reader::refill()
{
    if (eof_)
        return false;
    if (pos_ > 0) {
        std::memmove(buf_, buf_ + pos_, static_cast<std::size_t>(len_ - pos_));
        len_ -= pos_;
        pos_ = 0;
    }
    std::size_t got = std::fread(buf_ + len_, 1, static_cast<std::size_t>(BUF_SIZE - len_), file_);
    if (got == 0) {
        if (std::ferror(file_))
            refuse_unreadable(name_);
        // Kept for good, so later calls do not read again. A short but non-empty read does not set
        // it; only a read that brings nothing does.
        eof_ = true;
        return false;
    }
    len_ += static_cast<int>(got);
    return true;
}

static constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

bool starts_with_byte_order_mark(std::string_view tok) { return tok.starts_with(UTF8_BOM); }

void refuse_byte_order_mark(const char* name)
{
    fail("%s beginnt mit einer Byte-Order-Markierung (UTF-8-BOM, Bytes EF BB BF); die Datei "
         "ohne sie speichern",
         name);
}

void refuse_long_token(const char* name)
{
    fail("%s: Eintrag laenger als %d Zeichen", name, text_reader::MAX_TOKEN);
}

void refuse_unreadable(const char* name) { fail("Lesefehler in %s", name); }

// A table: the readers test every byte of a data file.
static constexpr std::array<bool, 256> SPACES = [] {
    std::array<bool, 256> spaces{};
    // A fixed set, so the result does not depend on the locale. The carriage return is in it,
    // which is why CR-LF files need no special case.
    for (const char ch : {' ', '\t', '\n', '\r', '\v', '\f'})
        spaces[static_cast<unsigned char>(ch)] = true;
    return spaces;
}();

// The cast matters where char is signed: byte EF would be -17 and index before the table, as
// unsigned it is 239.
static bool is_space(char ch) { return SPACES[static_cast<unsigned char>(ch)]; }

// The token is a view into the buffer, not a copy. Each round of the outer loop skips white space,
// finds the token's end with as many refills as needed, and either returns the token or passes
// over a long one and starts again.
bool text_reader::scan(std::string_view& tok, bool pass_long)
{
    for (;;) {
        for (;;) {
            // Only '\n' counts as a line end, so a CR-LF pair adds one line.
            for (; pos_ < len_ && is_space(buf_[pos_]); ++pos_)
                line_ += buf_[pos_] == '\n';
            if (pos_ < len_)
                break;
            pos_ = len_ = 0;
            if (!refill())
                return false;
        }
        int end = pos_;
        bool too_long = false;
        for (;;) {
            while (end < len_ && !is_space(buf_[end]))
                ++end;
            // White space or the end of the file ends the token. Otherwise it touches the end of
            // the buffer and may go on in the next block.
            if (end < len_ || eof_)
                break;
            // Kept relative to pos_, because refill resets pos_ to 0. With pos_ 65000 and end
            // 65536 the offset is 536, and the search goes on at 536 in the moved text.
            const int offset = end - pos_;
            // Stopping here also bounds what refill has to keep: at most 4096 of the 65536 bytes,
            // so there is always room to read.
            if (offset > MAX_TOKEN) {
                too_long = true;
                break;
            }
            // refill moves the token to the front even when nothing more comes
            const bool more = refill();
            end = pos_ + offset;
            if (!more)
                break;
        }
        // The length is tested again because a token lying wholly inside the buffer never sets
        // too_long. 4096 bytes still pass, 4097 do not.
        if (!too_long && end - pos_ <= MAX_TOKEN) {
            tok = std::string_view(buf_ + pos_, static_cast<std::size_t>(end - pos_));
            pos_ = end;
            return true;
        }
        if (!pass_long)
            refuse_long_token(name_);
        // Drop what is read of the token, then the rest of it up to white space.
        pos_ = end;
        // The rest may fill several blocks, each dropped whole. No line is lost from the count,
        // since a token holds no '\n'.
        while (pos_ == len_) {
            pos_ = len_ = 0;
            if (!refill())
                break;
            while (pos_ < len_ && !is_space(buf_[pos_]))
                ++pos_;
        }
    }
}

bool text_reader::next(std::string_view& tok)
{
    if (!scan(tok, false))
        return false;
    // token_line_ is still 0 only before the first token is returned, so the mark is looked for
    // just once.
    if (token_line_ == 0 && starts_with_byte_order_mark(tok))
        refuse_byte_order_mark(name_);
    // A token holds no line end, so line_, though already behind the token, is still the token's
    // line.
    token_line_ = line_;
    return true;
}

// Uses up the rest of the file. It calls scan rather than next, so line() keeps naming the last
// token returned to the caller.
long long text_reader::count_numbers_left()
{
    long long count = 0;
    std::string_view tok;
    double ignored = 0.0;
    try {
        while (scan(tok, true))
            count += parse_real_token(tok, ignored) ? 1 : 0;
    } catch (const run_error&) {
        // A read error in the part that is never used ends the count, not the run.
    }
    return count;
}

static std::FILE* open_text(const std::string& path, const char* kind)
{
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        fail("%s %s kann nicht geoeffnet werden", kind, path.c_str());
    return f;
}

// The members are initialised in the order they are declared: path_ first, then the file, then the
// reader. The reader keeps a pointer into path_, which must therefore neither change nor go before
// it.
text_file::text_file(const char* path, const char* kind)
    : path_(path), file_(open_text(path_, kind)), reader_(file_, path_.c_str())
{
}

text_file::~text_file() { std::fclose(file_); }

// ---- number_windows ----

static const double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// With the default piece size and a team of 8 this gives 32 pieces and a window of 4 MiB. A piece
// size of at least 1 keeps the division in cut_pieces defined.
number_windows::number_windows(int fd, worker_team& team, std::size_t piece_bytes)
    : fd_(fd), team_(team), piece_bytes_(std::max<std::size_t>(1, piece_bytes)),
      pieces_(team.size() * PIECES_PER_WORKER),
      window_bytes_(piece_bytes_ * static_cast<std::size_t>(pieces_)),
      slice_got_(static_cast<std::size_t>(pieces_)),
      slice_failed_(static_cast<std::size_t>(pieces_))
{
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // Reading begins where the descriptor stands, not at the start of the file. From then on
        // pread works from offset_ and leaves the descriptor's own position alone.
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        positional_ = at >= 0;
        offset_ = at;
    }
    // The text buffers get their full size once: the carry is at most MAX_TOKEN bytes and one fill
    // at most window_bytes_, so reading never has to move them.
    for (window& w : windows_) {
        // An unfinished token carried in from the last window comes first.
        w.text_.resize(static_cast<std::size_t>(text_reader::MAX_TOKEN) + window_bytes_);
        w.pieces_.resize(static_cast<std::size_t>(pieces_));
    }
}

// Takes over the carry that end_window left from the window before. It leaves the token indexes
// and parsed values alone, since they may still be in use.
void number_windows::begin_window(window& w)
{
    w.length_ = carry_.size();
    std::copy(carry_.begin(), carry_.end(), w.text_.begin());
    carry_.clear();
    w.start_ = 0;
    w.long_tail_ = w.last_ = w.read_failed_ = false;
}

// Appends at length_, so a carried token and its continuation lie side by side.
void number_windows::read_on(window& w)
{
    char* to = w.text_.data() + w.length_;
    if (!positional_) {
        // One read a window: a pipe gives what it has, and what came is
        // parsed (and its rows written) before the next read waits.
        ssize_t got = 0;
        do
            got = ::read(fd_, to, window_bytes_);
        while (got < 0 && errno == EINTR);
        if (got < 0)
            w.read_failed_ = w.last_ = true;
        else if (got == 0)
            w.last_ = true;
        else
            w.length_ += static_cast<std::size_t>(got);
        return;
    }
    std::size_t done = 0;
    while (done < window_bytes_) {
        const ssize_t got = ::pread(fd_, to + done, window_bytes_ - done,
                                    static_cast<off_t>(offset_) + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        // Bytes read before the end or the error still count; they are added below.
        if (got <= 0) {
            w.read_failed_ = got < 0;
            w.last_ = true;
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    w.length_ += done;
    offset_ += static_cast<std::int64_t>(done);
}

// Runs on several workers at once without a lock: each slice writes its own stretch of the text
// and its own entry in the two result vectors, while length_ and offset_ stay unchanged until
// gather_slices.
void number_windows::read_slice(window& w, int s)
{
    const std::size_t at = static_cast<std::size_t>(s) * piece_bytes_;
    char* to = w.text_.data() + w.length_ + at;
    std::size_t done = 0;
    bool failed = false;
    while (done < piece_bytes_) {
        const ssize_t got = ::pread(fd_, to + done, piece_bytes_ - done,
                                    static_cast<off_t>(offset_) + static_cast<off_t>(at + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            failed = got < 0;
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    slice_got_[static_cast<std::size_t>(s)] = done;
    slice_failed_[static_cast<std::size_t>(s)] = failed;
}

void number_windows::gather_slices(window& w)
{
    // The file ends at the first slice that is not full; what a later one
    // read (the file grew meanwhile) is not taken, as a stream would stop
    // at the end it met.
    std::size_t got = 0;
    // With slices of 100 bytes that got 100, 40 and 100, 140 bytes are taken and the window is the
    // last. If all are full, the end is not known yet, and the next window may turn out empty.
    for (int s = 0; s < pieces_; ++s) {
        got += slice_got_[static_cast<std::size_t>(s)];
        if (slice_got_[static_cast<std::size_t>(s)] < piece_bytes_) {
            w.read_failed_ = slice_failed_[static_cast<std::size_t>(s)] != 0;
            w.last_ = true;
            break;
        }
    }
    w.length_ += got;
    offset_ += static_cast<std::int64_t>(got);
}

// Needs the window's final length, so it follows the reading. It settles start_ and whole_, the
// bounds between which only whole tokens lie, and leaves the rest in carry_.
void number_windows::end_window(window& w)
{
    const char* text = w.text_.data();
    while (passing_long_) {
        while (w.start_ < w.length_ && !is_space(text[w.start_]))
            ++w.start_;
        if (w.start_ < w.length_ || w.last_) {
            passing_long_ = false;
            break;
        }
        // Emptying the window makes room for read_on to fill it again, so a token of any length
        // needs no extra memory.
        w.length_ = w.start_ = 0;  // all of it still the token passed over
        read_on(w);
    }
    // The end of the file ends a token; a read error leaves the token it
    // cut unread.
    w.whole_ = w.length_;
    if (!w.last_ || w.read_failed_) {
        // Backs up over the unfinished token. For "1.5 2.7 3" whole_ becomes 8 and "3" is carried.
        while (w.whole_ > w.start_ && !is_space(text[w.whole_ - 1]))
            --w.whole_;
        const std::size_t tail = w.length_ - w.whole_;
        if (tail > static_cast<std::size_t>(text_reader::MAX_TOKEN)) {
            // Too long whatever follows: counted here, its rest passed over.
            w.long_tail_ = true;
            passing_long_ = !w.last_;
        } else if (!w.last_) {
            carry_.assign(text + w.whole_, tail);
        }
    }
    cut_pieces(w);
}

// Ten bytes with a piece size of 4 give three pieces with planned ends 3, 6 and 10. For "12 3456
// 78" the second end would split "3456" and moves on to 7.
void number_windows::cut_pieces(window& w) const
{
    const std::size_t bytes = w.whole_ - w.start_;
    const std::size_t wanted = (bytes + piece_bytes_ - 1) / piece_bytes_;
    // The carry can make the text longer than a window's new bytes, hence the upper limit. An
    // empty window still gets one empty piece.
    w.used_pieces_ =
        static_cast<int>(std::clamp<std::size_t>(wanted, 1, static_cast<std::size_t>(pieces_)));
    const char* text = w.text_.data();
    std::size_t at = w.start_;
    for (int p = 0; p < w.used_pieces_; ++p) {
        window::piece& piece = w.pieces_[static_cast<std::size_t>(p)];
        piece.begin = at;
        // Moved on to white space, so that no token straddles two pieces.
        std::size_t end = w.start_ + bytes * static_cast<std::size_t>(p + 1) /
                                         static_cast<std::size_t>(w.used_pieces_);
        // A long token may have pushed the last piece past this one's planned end; this piece is
        // then empty.
        end = std::max(end, at);
        while (end < w.whole_ && end > at && !is_space(text[end - 1]) && !is_space(text[end]))
            ++end;
        piece.end = at = end;
    }
}

// Writes only to its own piece and reads the shared text, so different pieces can be parsed at the
// same time.
void number_windows::parse_piece(window& w, int p) const
{
    window::piece& piece = w.pieces_[static_cast<std::size_t>(p)];
    const char* text = w.text_.data();
    // Tokens are at least one byte apart; room for numbers of a few
    // digits first, more only for a piece that has them.
    const std::size_t most = (piece.end - piece.begin + 1) / 2;
    // A piece of 1000 bytes can hold 500 tokens but starts with room for 141, then grows to 298
    // and 500 if needed. The room is kept for later windows.
    if (piece.values.size() < std::min<std::size_t>(most, (piece.end - piece.begin) / 8 + 16))
        piece.values.resize(std::min<std::size_t>(most, (piece.end - piece.begin) / 8 + 16));
    double* values = piece.values.data();
    std::size_t room = piece.values.size();
    std::size_t count = 0, numbers = 0;
    piece.bad.index = -1;
    for (std::size_t at = piece.begin;;) {
        while (at < piece.end && is_space(text[at]))
            ++at;
        if (at == piece.end)
            break;
        const std::size_t from = at;
        while (at < piece.end && !is_space(text[at]))
            ++at;
        if (count == room) {
            // Resizing may move the values, so the pointer and the room are fetched again.
            piece.values.resize(std::min(most, 2 * room + 16));
            values = piece.values.data();
            room = piece.values.size();
        }
        const std::string_view tok(text + from, at - from);
        const bool too_long = tok.size() > static_cast<std::size_t>(text_reader::MAX_TOKEN);
        double v = 0.0;
        if (!too_long && parse_real_token(tok, v)) {
            values[count++] = v;
            ++numbers;
            continue;
        }
        // Only the first bad token is noted. Its text is copied because the window's buffer is
        // reused for a later window.
        if (piece.bad.index < 0) {
            piece.bad.index = static_cast<std::int64_t>(count);
            piece.bad.too_long = too_long;
            piece.bad.text.assign(too_long ? std::string_view() : tok);
        }
        // The NaN holds the token's place, so that a position in values stays the token's index in
        // the piece.
        values[count++] = NOT_A_NUMBER;
    }
    piece.count = count;
    piece.numbers = numbers;
}

// Turns indexes within a piece into indexes in the file. With first_ 100 and a first piece of 5
// tokens, a bad token at 2 in the second piece becomes 107.
void number_windows::finish_window(window& w)
{
    w.bad_.index = -1;
    std::int64_t count = 0;
    for (int p = 0; p < w.used_pieces_; ++p) {
        const window::piece& piece = w.pieces_[static_cast<std::size_t>(p)];
        if (w.bad_.index < 0 && piece.bad.index >= 0) {
            w.bad_ = piece.bad;
            w.bad_.index += w.first_ + count;
        }
        count += static_cast<std::int64_t>(piece.count);
    }
    // This token lies behind whole_ and so in no piece; it is counted here to keep later indexes
    // right.
    if (w.long_tail_) {
        if (w.bad_.index < 0) {
            w.bad_.index = w.first_ + count;
            w.bad_.too_long = true;
            w.bad_.text.clear();
        }
        ++count;
    }
    w.count_ = count;
    tokens_ += count;
}

bool number_windows::next(const std::function<void()>& alongside)
{
    // The first window is read before anything can be parsed. Every later one was already read
    // during the call before.
    if (!started_) {
        begin_window(windows_[0]);
        read_on(windows_[0]);
        end_window(windows_[0]);
        started_ = true;
    }
    if (ended_)
        return false;
    const int ready = 1 - current_;
    window& w = windows_[ready];
    // The window parsed before: its values are still taken by `alongside`,
    // its text is free for the next window.
    window& spare = windows_[current_];
    w.first_ = tokens_;
    const bool more = !w.last_;
    // Must come before the team starts: the slices are placed behind the carried bytes, whose
    // number is set here.
    if (more)
        begin_window(spare);
    const int slices = more && positional_ ? pieces_ : 0;
    // One numbering covers both kinds of work: with 16 slices, tasks 0 to 15 read and task 16
    // parses piece 0. The atomic counter gives each number to one worker.
    const int tasks = slices + w.used_pieces_;
    std::atomic<int> next_task{0};
    team_.run([&](int worker) {
        if (worker == 0) {
            alongside();
            // Comes after alongside, so that waiting for a pipe does not hold up the caller's work
            // on the window before.
            if (more && !positional_)
                read_on(spare);
        }
        for (int t = next_task.fetch_add(1); t < tasks; t = next_task.fetch_add(1)) {
            if (t < slices)
                read_slice(spare, t);
            else
                parse_piece(w, t - slices);
        }
    });
    finish_window(w);
    if (more) {
        // The slices must be added up first, as end_window looks for the last token at the
        // window's final length.
        if (positional_)
            gather_slices(spare);
        end_window(spare);
    }
    // Switched only now, so current() still named the old window while alongside ran.
    current_ = ready;
    // The last window is still delivered with true; the call after it returns false.
    ended_ = w.last_;
    return true;
}

// Walks the pieces with `at` as the index of each one's first token. With first_ 100 and pieces of
// 5 and 4 tokens, four values from 103 are two from the first piece and two from the second.
void number_windows::window::copy(std::int64_t from, std::int64_t n, double* out) const
{
    std::int64_t at = first_;
    for (int p = 0; p < used_pieces_ && n > 0; ++p) {
        const piece& each = pieces_[static_cast<std::size_t>(p)];
        const std::int64_t count = static_cast<std::int64_t>(each.count);
        if (from < at + count) {
            const std::int64_t take = std::min(n, at + count - from);
            std::copy_n(each.values.data() + (from - at), take, out);
            out += take;
            from += take;
            n -= take;
        }
        at += count;
    }
}

std::int64_t number_windows::window::numbers_from(std::int64_t from) const
{
    std::int64_t numbers = 0;
    std::int64_t at = first_;
    for (int p = 0; p < used_pieces_; ++p) {
        const piece& each = pieces_[static_cast<std::size_t>(p)];
        const std::int64_t count = static_cast<std::int64_t>(each.count);
        // A piece wholly behind `from` adds its stored count. Only the piece that `from` falls
        // inside is searched for NaNs.
        if (from <= at) {
            numbers += static_cast<std::int64_t>(each.numbers);
        } else if (from < at + count) {
            for (std::int64_t k = from - at; k < count; ++k)
                numbers += std::isnan(each.values[static_cast<std::size_t>(k)]) ? 0 : 1;
        }
        at += count;
    }
    return numbers;  // a long tail is no number
}
