// A CSV file read record by record: RFC 4180 (quoted fields, doubled
// quotes, delimiters and line ends inside quotes) with libcsv for a
// delimiter character, and with a small reader of its own for R's
// write.table default, where runs of blanks and tabs part the fields
// (libcsv splits on one byte only). Lines end in LF, CR-LF or a CR alone;
// blank lines are skipped; so is a UTF-8 byte order mark, the first lines
// that line_rules skips and lines that begin with its comment byte.
//
// The source is a regular file, standard input ("-") or any stream given
// as a descriptor, and any of them may be gzip-compressed (found by its
// magic bytes 1f 8b, whatever the name; members one after another read as
// one stream, anything else behind them is refused). A plain regular file is read anew
// from its start for every pass. Any other source is read once: the
// sample comes from its first MiB, kept in memory, and the first pass
// reads on from there; when more passes are wanted, spool_into() makes the
// first pass copy what it reads into an unnamed private file
// (files/spool_file.h), which every later pass reads instead. One record
// is held at a time, and none longer than 1 MiB (a longer one is refused
// with its line), so memory does not grow with the file.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct csv_record {
    std::vector<std::string_view> fields;  // valid until the visitor returns
    long long line = 0;                    // line of the file it starts on, from 1
};

struct sampled_record {
    std::vector<std::string> fields;
    long long line = 0;
};

// Lines of the source that hold no record. Lines keep their numbers in
// the file: a skipped line is still counted.
struct line_rules {
    long long skip_lines = 0;  // the first lines, whatever they hold (quotes too)
    char comment = 0;          // a line that begins with this byte, outside quotes; 0: none
};

// The delimiter value for runs of blanks and tabs.
constexpr char BLANKS = ' ';

class csv_input {
public:
    // Opens `path`, or standard input for "-". A path must name a regular
    // file (a FIFO or a device is refused without waiting on it); stops
    // with a run_error when it cannot be read.
    explicit csv_input(std::string path, line_rules rules = {});
    // Reads from the open descriptor `fd`, which it takes over; `name`
    // names it in messages.
    csv_input(int fd, std::string name, line_rules rules = {});
    csv_input(const csv_input&) = delete;
    csv_input& operator=(const csv_input&) = delete;
    ~csv_input();

    // The name in messages: the path, or "Standardeingabe" for "-".
    const std::string& path() const { return name_; }
    bool compressed() const { return compressed_; }

    // Makes the first pass over a source that is read once copy it into a
    // private spool in directory `dir`, so that later passes can follow.
    // Does nothing for a plain regular file. Call it before the first pass.
    void spool_into(const std::string& dir);

    // The first whole records (at most `max_records`, from at most the first
    // MiB) as `delimiter` splits them, for guessing the dialect. Never stops
    // on malformed quoting; the full pass reports that.
    std::vector<sampled_record> sample(char delimiter, int max_records);

    // Reads the whole source from its start and calls `visit` for every
    // record. Malformed quoting and a record longer than 1 MiB stop with a
    // run_error naming the line; so does anything `visit` throws. A second pass over a source read once
    // needs spool_into().
    void each_record(char delimiter, const std::function<void(const csv_record&)>& visit);

private:
    struct stream;
    void open_fd(int fd);
    void start_pass();
    std::size_t read_block(char* buf, std::size_t cap);
    std::size_t read_once(char* buf, std::size_t cap);

    std::string name_;
    line_rules rules_;
    bool compressed_ = false;
    std::FILE* file_ = nullptr;       // a plain regular file
    std::unique_ptr<stream> stream_;  // any other source
};

// The delimiter of the first of ';', tab, '|', ',', blanks that splits every
// sampled record into the same number of fields, more than one; ';' comes
// before ',' because decimal commas add commas to every line, blanks come
// last because text fields hold them. When none does, the first that
// splits every record but the first alike (a line of other matter above
// the data, or R's header without a field for the row names). ',' when
// none does.
char detect_delimiter(csv_input& in);
