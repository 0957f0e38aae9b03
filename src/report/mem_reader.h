// The run's ".mem" file of one count read back: the hard assignment of
// every record, which the report compares with its own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "files/text_reader.h"

// The lines of the file at `path` that hold anything, read in pieces.
std::int64_t record_lines(const std::string& path);

// Reads the hard assignments of a ".mem" file, record after record, with
// the program's token reader.
class mem_reader {
public:
    explicit mem_reader(const std::string& path);
    ~mem_reader();
    mem_reader(const mem_reader&) = delete;
    mem_reader& operator=(const mem_reader&) = delete;

    bool open() const { return file_ != nullptr; }

    // The cluster of record `record` (from 1), or 0 when the next line does
    // not name that record.
    int next(std::int64_t record);

private:
    std::string path_;
    std::FILE* file_;
    std::unique_ptr<text_reader> tokens_;
};
