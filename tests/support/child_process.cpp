/*
 * Starts a program with fork and exec, feeds and reads it through pipes, and turns its wait status
 * into a run_result. start_program does everything that can throw or allocate for the argument
 * list before the fork, then sets up the child step by step up to execv. child_process builds on
 * it: the constructor keeps one end of each pipe, read_some moves output into out_, and both
 * read_until and wait go through read_some. wait reads to the end of the output before it reaps
 * the child, and the destructor kills and reaps a child that was not waited for.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// The copies made so far, removed with their folders at the end.
struct copies {
    std::mutex lock;
    std::map<std::string, fs::path> of;  // program -> copy
    ~copies()
    {
        std::error_code ec;
        for (const auto& [program, copy] : of)
            fs::remove_all(copy.parent_path(), ec);
    }
};

}  // namespace

std::string reachable_copy(const std::string& program)
{
    // Built on the first call and destroyed at normal exit, which is when the folders go.
    static copies made;
    // Held during the copying too, so two threads asking for the same program get one copy.
    const std::lock_guard<std::mutex> hold(made.lock);
    if (const auto it = made.of.find(program); it != made.of.end())
        return it->second;
    // mkdtemp replaces the X's in place, so dir holds the real folder name afterwards.
    std::string dir = "/tmp/fuzzclust-program-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr)
        throw std::runtime_error("no folder for a copy of " + program);
    const fs::path copy = fs::path(dir) / fs::path(program).filename();
    std::error_code ec;
    fs::copy_file(program, copy, ec);
    // Set explicitly: mkdtemp makes 0700, and a umask may narrow the copy.
    if (!ec)
        fs::permissions(dir, fs::perms(0755), ec);
    if (!ec)
        fs::permissions(copy, fs::perms(0755), ec);
    if (ec) {
        fs::remove_all(dir, ec);
        throw std::runtime_error("cannot copy " + program + " to " + dir);
    }
    made.of[program] = copy;
    return copy;
}

pid_t start_program(const launch_options& opt)
{
    const std::string program = opt.program.empty() ? fuzzclust_binary() : opt.program;
    // reachable_copy takes a lock and may throw, so it runs here in the parent and not after the
    // fork.
    std::vector<std::string> words{opt.user >= 0 ? reachable_copy(program) : program};
    words.insert(words.end(), opt.args.begin(), opt.args.end());
    // argv points into the strings of words, so words must not change from here on.
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // The child leaves with _exit, never exit: static destructors run there would delete the
    // program copies the parent still uses. login_tty comes before the redirections below, so in,
    // out and err can still replace single streams of the terminal.
    if (opt.terminal >= 0 && ::login_tty(opt.terminal) != 0)
        ::_exit(126);
    // Done before the change of user, so the folder is entered with the test's own rights. A
    // relative program path is resolved from this folder, as execv comes later.
    if (::chdir(opt.dir.c_str()) != 0)
        ::_exit(126);
    if (opt.close_stdin)
        ::close(0);
    else if (opt.in >= 0)
        ::dup2(opt.in, 0);
    if (opt.close_stdout)
        ::close(1);
    else if (opt.out >= 0)
        ::dup2(opt.out, 1);
    if (opt.err >= 0)
        ::dup2(opt.err, 2);
    for (const auto& e : opt.env)
        ::putenv(const_cast<char*>(e.c_str()));
    // An ignored signal stays ignored across exec, so a write beyond the limit fails with EFBIG
    // instead of ending the program.
    if (opt.file_size_limit >= 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{static_cast<rlim_t>(opt.file_size_limit),
                   static_cast<rlim_t>(opt.file_size_limit)};
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    if (opt.address_space_limit >= 0) {
        rlimit lim{static_cast<rlim_t>(opt.address_space_limit),
                   static_cast<rlim_t>(opt.address_space_limit)};
        ::setrlimit(RLIMIT_AS, &lim);
    }
    // setuid must come last: once root is given up, the groups can no longer be changed.
    if (opt.user >= 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(opt.user)) != 0 ||
         ::setuid(static_cast<uid_t>(opt.user)) != 0))
        ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

run_result wait_program(pid_t pid)
{
    // Only one field is set: exit code 3 gives status 3 and signal 0, a SIGKILL gives status -1
    // and signal 9.
    run_result r;
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        r.signal = WTERMSIG(st);
    return r;
}

child_process::child_process(const std::filesystem::path& dir,
                             const std::vector<std::string>& args,
                             const std::vector<std::string>& env)
{
    // Close-on-exec also keeps in[1] out of this child: holding a write end of its own input, it
    // would never see that input end.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    launch_options opt;
    opt.dir = dir;
    opt.args = args;
    opt.env = env;
    opt.in = in[0];
    opt.out = out[1];
    opt.err = out[1];
    // The parent then closes the child's ends; with out[1] still open here, reading would never
    // reach the end of the output.
    pid_ = start_program(opt);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
}

child_process::~child_process()
{
    // The test for a positive pid matters: kill with -1 would signal every process the test may
    // signal.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    close_stdin();
    if (stdout_ >= 0)
        ::close(stdout_);
}

bool child_process::read_until(const std::string& marker, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Searches all output collected so far, so a marker that has already come returns true without
    // a read, even with a limit of zero.
    while (out_.find(marker) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !read_some(static_cast<int>(left.count())))
            return false;
    }
    return true;
}

void child_process::close_stdin()
{
    if (stdin_ >= 0)
        ::close(stdin_);
    // Makes a second call harmless; the destructor calls this again.
    stdin_ = -1;
}

void child_process::signal(int sig) { ::kill(pid_, sig); }

run_result child_process::wait()
{
    // Reading first keeps a child with much output from blocking on a full pipe. Standard input
    // stays open, so a child that reads to its end needs close_stdin before this.
    while (read_some(-1)) {
    }
    run_result r = wait_program(pid_);
    reaped_ = true;
    r.out = out_;
    return r;
}

bool child_process::read_some(int ms)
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
        // Later calls then return false at once, and the destructor does not close the descriptor
        // twice.
        stdout_ = -1;
        return false;
    }
    out_.append(buf, static_cast<std::size_t>(n));
    return true;
}
