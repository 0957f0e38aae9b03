// A private scratch file without a name, for data a program reads once
// from a source that cannot be read again (standard input, a gzip stream)
// and needs again later, or for values too many to hold in memory.
//
// It is opened with O_TMPFILE in a given directory, so it never has a
// name: no other process can open or replace it, and however the program
// ends (a signal, SIGKILL, a crash) the kernel frees it with its last
// descriptor. Where the file system has no O_TMPFILE, it is made under a
// private name of the temporary pattern (temp_files.h) and unlinked at
// once, with the interrupting signals held off in between.
#pragma once

#include <cstddef>
#include <string>

class spool_file {
public:
    // A new empty spool in `dir`; `what` names it in messages
    // ("Zwischendatei fuer die Standardeingabe") and is kept as a copy, so a
    // name built for the call may go. Failure stops the run.
    spool_file(const std::string& dir, std::string what);
    spool_file(const spool_file&) = delete;
    spool_file& operator=(const spool_file&) = delete;
    ~spool_file();

    // Appends `len` bytes; a short write (a full disk) stops the run.
    void write(const void* data, std::size_t len);

    // Reading starts again from the first byte; the data written stays.
    void rewind();

    // Up to `cap` bytes from the reading position; 0 at the end.
    std::size_t read(void* buf, std::size_t cap);

    std::size_t size() const { return size_; }

private:
    const char* shown_dir() const { return dir_.empty() ? "." : dir_.c_str(); }

    std::string dir_;
    std::string what_;
    int fd_ = -1;
    std::size_t size_ = 0;      // bytes written
    std::size_t read_pos_ = 0;  // next byte read
};
