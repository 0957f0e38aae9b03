// The program as a child process: the one fork and exec behind run_tree::run,
// child_process below and the terminal runs, and the one decoding of how it
// ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run_tree.h"

struct launch_options {
    std::filesystem::path dir;           // the child's working directory
    std::vector<std::string> args;       // words after the program's path
    // Descriptors that become the child's standard input, output and error;
    // -1 keeps the test's own. Open them close-on-exec, so that no other
    // child started meanwhile holds them.
    int in = -1, out = -1, err = -1;
    bool close_stdin = false;            // no standard input at all
    bool close_stdout = false;           // no standard output at all
    int terminal = -1;                   // a terminal's slave side: all three streams, and the controlling terminal
    std::vector<std::string> env;        // extra NAME=VALUE entries
    long long file_size_limit = -1;      // RLIMIT_FSIZE in bytes, SIGXFSZ ignored; -1 none
    long long address_space_limit = -1;  // RLIMIT_AS in bytes; -1 none
    std::string program;                 // another program to start; empty: fuzzclust
    int user = -1;                       // user and group id to run as (the test being root); -1 the test's own
};

// A copy of `program` that any user can start: the build's executable may
// lie in a checkout only its owner can enter (root's home folder is 0700),
// so a child run as another user starts this copy instead. Made once per
// program in a fresh folder of mode 0755 under /tmp, removed when the test
// program ends; throws when it cannot be made.
std::string reachable_copy(const std::string& program);

// Starts the program (with `user`, its reachable copy); its process id, or
// -1 when no child could be made.
// A child that cannot enter `dir` ends with status 126, one that cannot
// start the program with 127.
pid_t start_program(const launch_options& opt);

// Waits for the child's end: its exit status, or the signal that ended it.
run_result wait_program(pid_t pid);

// The program as a child that runs alongside the test: standard input is a
// pipe that the test holds open (so every pause blocks until it writes or
// closes it), standard output and error one pipe that the test reads while
// it waits. run_tree::run waits for the end of a run; this is for tests that
// act during one.
class child_process {
public:
    // `env`: extra NAME=VALUE entries.
    child_process(const std::filesystem::path& dir, const std::vector<std::string>& args,
                  const std::vector<std::string>& env = {});
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    ~child_process();

    pid_t pid() const { return pid_; }

    // Reads output until it contains `marker` (true) or the time is up or
    // the output ends (false).
    bool read_until(const std::string& marker, std::chrono::milliseconds limit);

    void close_stdin();
    void signal(int sig);

    // Waits for the end; the rest of the output is collected on the way.
    run_result wait();

    const std::string& out() const { return out_; }

private:
    // One read of available output; false at its end or when nothing came
    // within `ms` milliseconds.
    bool read_some(int ms);

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    bool reaped_ = false;
    std::string out_;
};
