// The program as a child that runs alongside the test: standard input is a
// pipe that the test holds open (so every pause blocks until it writes or
// closes it), standard output a pipe that the test reads while it waits.
// run_tree::run waits for the end of a run; this is for tests that act
// during one.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/run_tree.h"

namespace reliability {

class child_process {
public:
    child_process(const std::filesystem::path& dir, const std::vector<std::string>& args)
    {
        int in[2], out[2];
        // Close-on-exec, so that no other child started meanwhile holds them open.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        std::vector<std::string> words{fuzzclust_binary()};
        words.insert(words.end(), args.begin(), args.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(dir.c_str()) != 0)
                ::_exit(126);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1]})
                ::close(fd);
            std::vector<char*> argv;
            for (auto& w : words)
                argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    ~child_process()
    {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        close_stdin();
        if (stdout_ >= 0)
            ::close(stdout_);
    }

    pid_t pid() const { return pid_; }

    // Reads output until it contains `marker` (true) or the time is up or
    // the output ends (false).
    bool read_until(const std::string& marker, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out_.find(marker) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count())))
                return false;
        }
        return true;
    }

    void close_stdin()
    {
        if (stdin_ >= 0)
            ::close(stdin_);
        stdin_ = -1;
    }

    void signal(int sig) { ::kill(pid_, sig); }

    // Waits for the end; the rest of the output is collected on the way.
    run_result wait()
    {
        while (read_some(-1)) {
        }
        int st = 0;
        ::waitpid(pid_, &st, 0);
        reaped_ = true;
        run_result r;
        r.out = out_;
        if (WIFEXITED(st))
            r.status = WEXITSTATUS(st);
        else if (WIFSIGNALED(st))
            r.signal = WTERMSIG(st);
        return r;
    }

    const std::string& out() const { return out_; }

private:
    // One read of available output; false at its end or when nothing came
    // within `ms` milliseconds.
    bool read_some(int ms)
    {
        if (stdout_ < 0)
            return false;
        pollfd p{stdout_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return false;
        char buf[4096];
        const ssize_t n = ::read(stdout_, buf, sizeof buf);
        if (n <= 0) {
            ::close(stdout_);
            stdout_ = -1;
            return false;
        }
        out_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    bool reaped_ = false;
    std::string out_;
};

}  // namespace reliability
