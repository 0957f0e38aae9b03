// A CSV file read record by record with libcsv (RFC 4180: quoted fields,
// doubled quotes, delimiters and line ends inside quotes; lines end in LF,
// CR-LF or a CR alone; blank lines skipped; a UTF-8 byte order mark
// skipped). The file is read in blocks and one record is held at a time,
// so memory does not grow with the file. It must be a regular file: the
// importer reads it more than once (a FIFO or a device is refused without
// waiting on it).
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct csv_record {
    std::vector<std::string_view> fields;  // valid until the visitor returns
    long long line = 0;                    // line of the file it starts on, from 1
};

class csv_input {
public:
    // Opens `path`; stops with a run_error when it cannot be read.
    explicit csv_input(std::string path);
    csv_input(const csv_input&) = delete;
    csv_input& operator=(const csv_input&) = delete;
    ~csv_input();

    const std::string& path() const { return path_; }

    // The first whole records (at most `max_records`, from at most the first
    // MiB) as `delimiter` splits them, for guessing the dialect. Never stops
    // on malformed quoting; the full pass reports that.
    std::vector<std::vector<std::string>> sample(char delimiter, int max_records);

    // Reads the whole file from its start and calls `visit` for every
    // record. Malformed quoting stops with a run_error naming the line; so
    // does anything `visit` throws.
    void each_record(char delimiter, const std::function<void(const csv_record&)>& visit);

private:
    std::size_t read_block(char* buf, std::size_t cap);
    void rewind();

    std::string path_;
    std::FILE* file_ = nullptr;
};

// The delimiter of the first of ';', tab, '|', ',' that splits every sampled
// record into the same number of fields, more than one; ';' comes before ','
// because decimal commas add commas to every line. ',' when none does.
char detect_delimiter(csv_input& in);
