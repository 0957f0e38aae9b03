// The checked choke point for every binary file: opening, block reads and
// block writes of doubles, closing. A short transfer is reported for the
// exact record where it happened and stops the run; no caller goes on with
// values that were not read or written.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/trace.h"

// Byte offset of row j in a file of rows of `width` doubles.
inline std::int64_t row_offset(std::int64_t j, int width)
{
    return j * width * static_cast<std::int64_t>(sizeof(double));
}

// An open file that is closed when it goes out of scope. Block transfers go
// straight to the system (no stdio buffer): every transfer is thousands of
// rows, and a write error is then seen by the write that caused it.
class binary_file {
public:
    binary_file() = default;
    // Opens `name` with the stdio `mode`; a failure stops the run naming it.
    binary_file(const char* name, const char* mode);
    binary_file(const binary_file&) = delete;
    binary_file& operator=(const binary_file&) = delete;
    binary_file(binary_file&& other) noexcept;
    binary_file& operator=(binary_file&& other) noexcept;
    ~binary_file();

    std::FILE* get() const { return file_; }
    const char* name() const { return name_; }

    // Opens `name` for writing from its start without emptying it first
    // (creating it when missing): rewriting a file in place is cheaper than
    // growing a new one. The writer sets the final length with truncate().
    static binary_file overwrite(const char* name);

    // Cuts or extends the file to `bytes` unless it has that length
    // already; failure stops the run.
    void truncate(std::int64_t bytes);

    // Closes the file; a failed close of a written file stops the run.
    void close();

private:
    std::FILE* file_ = nullptr;
    const char* name_ = "";
};

// What a short transfer traces before the stop: the calling operation's own
// line ("fcm() dat.zx-r2-error" ...), or none.
struct transfer_tag {
    const char* line = nullptr;  // prefix of "%s %3d for j=%3d\n", or null
    const trace* out = nullptr;  // where the line goes; null: nowhere
};

// Reads `rows` rows of `width` doubles into buf; `first` is the record index
// of the first row. A short read traces the tag line with the values read of
// the failing record and its index, then stops the run.
void read_rows(std::FILE* f, const char* name, double* buf, std::int64_t first, int rows,
               int width, transfer_tag tag = {});

// Writes rows like read_rows reads them; a short write is handled alike.
void write_rows(std::FILE* f, const char* name, const double* buf, std::int64_t first,
                int rows, int width, transfer_tag tag = {});

// Positional transfers, for several workers moving parts of one file at
// once: `count` values at value index `first_value`, whatever the stream's
// own position. They return the number of whole values moved; the caller
// reports a short transfer with short_transfer once it knows which part
// came first.
std::size_t read_values_at(std::FILE* f, double* buf, std::int64_t first_value, std::size_t count);
std::size_t write_values_at(std::FILE* f, const double* buf, std::int64_t first_value,
                            std::size_t count);

// The stop for a short transfer of rows of `width` starting at record
// `first`, after `moved` values: the tag line when there is one, then the
// "Fehler: " message.
[[noreturn]] void short_transfer(const char* name, std::size_t moved, std::int64_t first,
                                 int width, transfer_tag tag, bool reading);

// Stops the run with the short read a reader would meet unless the file
// open as `f` is still the one at its name and holds `rows` whole rows of
// `width` values from its start, none of them in a hole. Another program
// that cuts a file while it is written leaves the writes after the cut
// beyond a hole of zeros (or a short file, or another file at the name),
// and the next reader would take those zeros for values. Every writer of a
// scratch file that a later step reads calls it once its writes are done.
void check_written(const binary_file& f, std::int64_t rows, int width);

// The first `bytes` of an open scratch file mapped shared into memory, for
// several workers moving their parts of the file at once: a copy to or from
// the page cache in the worker's own time, no system call and no lock of
// the file per transfer (the file system writes one file through one lock,
// and a read's copy in the kernel counts as system time).
//
// A mapped page that the file no longer has (another program cut it) would
// kill the process with SIGBUS. Every copy here runs under a guard that
// catches that fault in the copying thread; the transfer is then made again
// with pread or pwrite, which moves what the file has now, so a cut file
// gives the same short read, reported for the same record, as without a
// map. A read also compares the file's length after its copy: a cut inside
// the last page reads zeros there instead of faulting.
//
// When no map can be made (no memory, a file system without it) every
// transfer takes pread or pwrite, with the same results.
class mapped_file {
public:
    mapped_file() = default;
    // Maps the first `bytes` of f, also for writing when `writable`; with
    // `map` false, only hints the read-ahead, and every transfer takes
    // pread or pwrite (cheaper for a single worker, which pays for each
    // mapped page's fault and gains nothing from the map's parallel
    // writes). The caller keeps f open as long as this object is used.
    mapped_file(std::FILE* f, std::int64_t bytes, bool writable, bool map = true);
    mapped_file(const mapped_file&) = delete;
    mapped_file& operator=(const mapped_file&) = delete;
    ~mapped_file();

    bool mapped() const { return base_ != nullptr; }

    // As read_values_at and write_values_at: `count` values at value index
    // `first_value`; returns the whole values moved.
    std::size_t read_values(double* buf, std::int64_t first_value, std::size_t count) const;
    std::size_t write_values(const double* buf, std::int64_t first_value,
                             std::size_t count) const;

    // As read_values and write_values, with `fn` in place of the copy:
    // fn(arg, values) runs guarded on the `count` mapped values at value
    // index `first_value`, read from or written to in place, so that a
    // change of layout needs no copy of its own. False, with the transfer
    // still to be made by read_values or write_values, where the map does
    // not cover them, a bus error cut fn short, or the file is now shorter.
    bool read_mapped(std::int64_t first_value, std::size_t count,
                     void (*fn)(void*, const double*), void* arg) const;
    bool write_mapped(std::int64_t first_value, std::size_t count, void (*fn)(void*, double*),
                      void* arg) const;

    // The mapped pages below byte `to` not yet released leave the process's
    // memory (they stay in the page cache, written ones still to be written
    // back); a transfer there later simply faults them in again. Calls come
    // one after the other, each with a `to` no lower than the last.
    void release_below(std::int64_t to);

private:
    bool covers(std::int64_t offset, std::size_t bytes) const;
    std::FILE* file_ = nullptr;
    char* base_ = nullptr;
    std::int64_t bytes_ = 0;
    std::int64_t released_ = 0;  // the pages below it have been released
};

// Runs fn(arg) with a bus error inside it caught: false when fn was cut
// short by one (fn must hold no lock and own nothing that needs freeing),
// true when it ran to its end. A bus error outside such a call keeps its
// default effect.
bool run_guarded(void (*fn)(void*), void* arg);

// Rewinds, or positions at an absolute byte offset; failure stops the run.
void seek_to(std::FILE* f, const char* name, std::int64_t offset);
