// End-to-end harness: a fresh temporary tree (dats/ and work/) in which the
// built program runs as a child process with given argument words and
// standard-input bytes; the test then checks the exit status, the exact
// standard output and the exact bytes of the files left behind.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/files.h"

struct run_options {
    std::string input;                             // bytes on standard input
    std::vector<std::string> env;                  // extra NAME=VALUE entries
    long long file_size_limit = -1;                // RLIMIT_FSIZE in bytes, SIGXFSZ ignored; -1 none
    bool close_stdin = false;                      // no standard input at all
    std::string stdout_to;                         // a file as standard output ("/dev/full"), "-" none; "" the pipe
    long long address_space_limit = -1;            // RLIMIT_AS in bytes; -1 none
    std::string program;                           // another program to run; empty: fuzzclust
    int user = -1;                                 // user and group id to run as (the test being root); -1 the test's own
};

struct run_result {
    int status = -1;      // exit status, or -1 when ended by a signal
    int signal = 0;       // the signal that ended it, or 0
    std::string out;      // standard output
    std::string err;      // standard error
};

class run_tree {
public:
    run_tree();
    ~run_tree();
    run_tree(const run_tree&) = delete;
    run_tree& operator=(const run_tree&) = delete;

    std::filesystem::path root, dats, work;

    // Writes / reads a file given relative to the root ("dats/x.inz").
    void put(const std::string& rel, const std::string& bytes) const;
    std::string get(const std::string& rel) const;
    bool exists(const std::string& rel) const;

    // Copies a sample data set ("iris") from the examples into dats/.
    void add_sample(const std::string& name) const;

    // Writes a data set: dats/<name>.inz and dats/<name>.ind.
    void put_dataset(const std::string& name, const std::string& inz,
                     const std::string& ind) const;

    // Every entry below dats/ and work/, as files_below gives them.
    std::map<std::string, std::string> dats_files() const;
    std::map<std::string, std::string> work_files() const;

    // Runs the program in work/.
    run_result run(const std::vector<std::string>& args, const run_options& opt = {}) const;
};

// Every entry below `dir` by its path relative to it (none when `dir` does
// not exist): a regular file, or a link to one, with its bytes; a directory
// as "<folder>/" with no bytes, so an empty one left behind shows too;
// anything else (a FIFO, a dangling link) as its name with "<other>".
std::map<std::string, std::string> files_below(const std::filesystem::path& dir);

// fuzzclust-report run in the tree's work/, as run_tree::run runs fuzzclust.
run_result run_report(const run_tree& t, const std::vector<std::string>& args,
                      run_options opt = {});

// The last line of a run's output that is not empty, without its line end:
// where a failing run says why.
std::string last_line(const std::string& out);

// The program's path, for tests that start it themselves.
const char* fuzzclust_binary();

// The lines of a file of the examples ("iris.ind"), line ends removed.
std::vector<std::string> sample_lines(const std::string& file);
