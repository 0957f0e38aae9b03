// Token reading for the data set's text files: numbers separated by any
// white space, line structure ignored (so CR-LF files read like LF files).
// The file is read in large blocks into a fixed buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tokens.h"

class text_reader {
public:
    // Longest token accepted; anything longer is no number of ours.
    static constexpr int MAX_TOKEN = 4096;

    text_reader(std::FILE* file, const char* name) : file_(file), name_(name) {}

    // The next token, valid until the following call; false at end of file.
    // A file that starts with a UTF-8 byte order mark is refused by name:
    // the mark would otherwise be an invisible part of the first number.
    bool next(std::string_view& tok);

    const char* name() const { return name_; }

    // Line of the token last returned, from 1.
    long long line() const { return token_line_; }

    // How many of the tokens from here to the end are finite reals. Never
    // stops the run: a token too long to be a number is passed over, a read
    // error ends the count.
    long long count_numbers_left();

private:
    static constexpr int BUF_SIZE = 1 << 16;
    bool refill();
    // The next token; one longer than MAX_TOKEN stops the run, or, with
    // `pass_long`, is passed over.
    bool scan(std::string_view& tok, bool pass_long);

    std::FILE* file_;
    const char* name_;
    char buf_[BUF_SIZE];
    int pos_ = 0;
    int len_ = 0;
    bool eof_ = false;
    long long line_ = 1;        // line at pos_ (a data file can have more than 2^31)
    long long token_line_ = 0;  // 0 until a token was returned
};

// The stops of a token reader, shared by both: a first token that begins
// with a UTF-8 byte order mark, a token too long, a read error.
bool starts_with_byte_order_mark(std::string_view tok);
[[noreturn]] void refuse_byte_order_mark(const char* name);
[[noreturn]] void refuse_long_token(const char* name);
[[noreturn]] void refuse_unreadable(const char* name);

// A data set text file open for reading with its token reader. `kind` names
// the file in the message when it cannot be opened ("Parameterdatei").
class text_file {
public:
    text_file(const char* path, const char* kind);
    text_file(const text_file&) = delete;
    text_file& operator=(const text_file&) = delete;
    ~text_file();

    text_reader& tokens() { return reader_; }

private:
    std::string path_;
    std::FILE* file_;
    text_reader reader_;
};

class worker_team;

// The tokens of a file of numbers (NAME.ind) read a window at a time and
// parsed on a team's workers. Each window is cut at white space into pieces
// that the workers tokenize and parse at once; a token that runs past a
// window's end is carried into the next one, so the tokens are exactly
// those of reading the file as one stream, across line ends, windows and
// pieces alike. Memory is a few windows, whatever the file's length: a
// token too long to be a number is passed over, not kept.
//
// Every token is kept as its value, or as a NaN when it is no number of
// ours (no finite real, or longer than text_reader::MAX_TOKEN); a number is
// never a NaN. The next window is read while the current one is parsed: by
// the workers in slices from a regular file, on the calling thread from
// anything else (a pipe gives its bytes as they come).
class number_windows {
public:
    // Bytes of text per piece and pieces per worker: a window of about
    // half a megabyte per worker, enough to keep the system calls and the
    // team's starts out of the profile, small enough to stay in the caches.
    static constexpr std::size_t PIECE_BYTES = 128 << 10;
    static constexpr int PIECES_PER_WORKER = 4;

    // The first token of a window that is no number of ours.
    struct bad_token {
        std::int64_t index = -1;  // of the token in the file, from 0
        bool too_long = false;
        std::string text;         // the token, unless too long
    };

    // The tokens of one window, in file order.
    class window {
    public:
        std::int64_t first() const { return first_; }  // index of its first token
        std::int64_t end() const { return first_ + count_; }
        // The values of tokens [from, from + n), all inside this window.
        void copy(std::int64_t from, std::int64_t n, double* out) const;
        // How many of its tokens from index `from` on are numbers.
        std::int64_t numbers_from(std::int64_t from) const;
        const bad_token* first_bad() const { return bad_.index < 0 ? nullptr : &bad_; }
        // The file could not be read on behind this window's tokens.
        bool read_failed() const { return read_failed_; }

    private:
        friend class number_windows;
        struct piece {
            std::size_t begin = 0, end = 0;  // of its text in the window
            std::vector<double> values;      // one per token
            std::size_t count = 0;           // tokens in it
            std::size_t numbers = 0;         // of them numbers
            bad_token bad;                   // index in the piece
        };
        std::vector<char> text_;
        std::size_t length_ = 0;  // bytes of text_ in use
        std::size_t start_ = 0;   // where its tokens begin (behind a token passed over)
        std::size_t whole_ = 0;   // where its last whole token ends
        std::vector<piece> pieces_;
        int used_pieces_ = 0;
        bool long_tail_ = false;  // one more token behind whole_, too long
        bool last_ = false;       // nothing is read behind it
        bool read_failed_ = false;
        std::int64_t first_ = 0;
        std::int64_t count_ = 0;
        bad_token bad_;
    };

    // Reads from `fd` in pieces of about `piece_bytes` (a test's small
    // value puts a boundary between any two bytes).
    number_windows(int fd, worker_team& team, std::size_t piece_bytes = PIECE_BYTES);
    number_windows(const number_windows&) = delete;
    number_windows& operator=(const number_windows&) = delete;

    // Parses the next window: false, with nothing run, once the file has
    // ended. `alongside` runs on the calling thread while the workers parse,
    // with current() still the window parsed before; an exception from it
    // is rethrown here once the workers are done.
    bool next(const std::function<void()>& alongside);

    // The window parsed last.
    const window& current() const { return windows_[current_]; }

private:
    // Reading a window: the carried token, then its new bytes (in slices on
    // the workers from a regular file, in one read from anything else),
    // then where its whole tokens end and its pieces.
    void begin_window(window& w);
    void read_on(window& w);
    void read_slice(window& w, int s);
    void gather_slices(window& w);
    void end_window(window& w);
    void cut_pieces(window& w) const;
    void parse_piece(window& w, int p) const;
    void finish_window(window& w);

    int fd_;
    worker_team& team_;
    std::size_t piece_bytes_;
    int pieces_;
    std::size_t window_bytes_;  // new bytes a window reads, pieces_ slices of piece_bytes_
    bool positional_ = false;   // a regular file: read with pread at offset_
    std::int64_t offset_ = 0;
    window windows_[2];
    int current_ = 1;         // windows_[1 - current_] is the one read next
    bool started_ = false;
    bool ended_ = false;
    std::string carry_;       // an unfinished token at the end of the last window read
    bool passing_long_ = false;  // inside a token too long, already counted
    std::int64_t tokens_ = 0;    // tokens in the windows parsed so far
    std::vector<std::size_t> slice_got_;  // bytes each slice read
    std::vector<char> slice_failed_;      // its read failed behind them
};
