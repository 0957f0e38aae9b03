// An interactive run: every prompt and every pause line is on the screen
// while the program waits for its answer. The test reads each one before it
// types the answer, and checks that the program then sits still. On a
// terminal; and through pipes, where the C library flushes nothing by
// itself, so only the program's own flushing shows the prompts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/run_tree.h"

namespace {

class terminal_run {
public:
    terminal_run(const run_tree& t, bool pty, std::vector<std::string> args = {}) : pty_(pty)
    {
        launch_options opt;
        opt.dir = t.work;
        opt.args = std::move(args);
        int child_end[2] = {-1, -1};
        if (pty) {
            if (::openpty(&master_, &child_end[0], nullptr, nullptr, nullptr) != 0)
                return;
            ::fcntl(master_, F_SETFD, FD_CLOEXEC);
            ::fcntl(child_end[0], F_SETFD, FD_CLOEXEC);
            // no echo of the answers, and line feeds as they are printed
            termios tio{};
            if (::tcgetattr(child_end[0], &tio) == 0) {
                tio.c_lflag &= ~static_cast<tcflag_t>(ECHO);
                tio.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
                ::tcsetattr(child_end[0], TCSANOW, &tio);
            }
            opt.terminal = child_end[0];
            in_ = master_;
        } else {
            int to_child[2], from_child[2];
            if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
                return;
            opt.in = child_end[0] = to_child[0];
            opt.out = child_end[1] = from_child[1];
            in_ = to_child[1];
            master_ = from_child[0];
        }
        pid_ = start_program(opt);
        for (int fd : child_end)
            if (fd >= 0)
                ::close(fd);
    }
    ~terminal_run()
    {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            ::close(master_);
        if (in_ >= 0 && in_ != master_)
            ::close(in_);
    }
    terminal_run(const terminal_run&) = delete;
    terminal_run& operator=(const terminal_run&) = delete;

    bool started() const { return pid_ > 0; }

    // Reads until the screen so far ends with `text` (and is longer than
    // `past` bytes); false after 30 s (a sanitizer build on a busy machine
    // can take seconds to start).
    bool wait_for(const std::string& text, std::size_t past = 0)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!ends_with(screen_, text) || screen_.size() <= past) {
            if (std::chrono::steady_clock::now() > deadline || !read_some(100))
                return false;
        }
        return true;
    }

    // Nothing more is printed for a while and the program has not ended:
    // it waits for input.
    bool waits()
    {
        const std::size_t before = screen_.size();
        while (read_some(300)) {
        }
        int st = 0;
        return screen_.size() == before && ::waitpid(pid_, &st, WNOHANG) == 0;
    }

    void type(const std::string& bytes)
    {
        ASSERT_EQ(::write(in_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // The end of input: Ctrl-D at the start of a line, or the pipe closed.
    void end_input()
    {
        if (pty_) {
            type("\x04");
        } else {
            ::close(in_);
            in_ = -1;
        }
    }

    // Reads to the end of the program's output; its exit status.
    int finish()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline && read_some(100, true)) {
        }
        reaped_ = true;
        return wait_program(pid_).status;
    }

    const std::string& screen() const { return screen_; }

private:
    static bool ends_with(const std::string& s, const std::string& tail)
    {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    }

    // false when nothing came within `ms` (or, with `until_end`, at the end)
    bool read_some(int ms, bool until_end = false)
    {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return until_end;
        char buf[4096];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0)
            return false;  // the program closed the terminal
        screen_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    bool pty_;
    int master_ = -1;  // the program's output (the terminal's master side)
    int in_ = -1;      // the program's input
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string screen_;
};

class Interactive : public ::testing::TestWithParam<bool> {};

TEST_P(Interactive, EachPromptIsShownBeforeTheProgramWaits)
{
    run_tree t;
    t.add_sample("iris");
    const auto lines = sample_lines("iris.ind");
    t.put("dats/iris.inz", "150 2 2 4\n" + lines[0] + "\n" + lines[50] + "\n");

    terminal_run run(t, GetParam());
    ASSERT_TRUE(run.started());
    // At a terminal every pause that waits says on standard error what it
    // waits for; through pipes it says nothing.
    const std::string pause = GetParam() ? "Weiter mit der Eingabetaste ...\n" : "";
    const std::string steps[][2] = {
        {"<dateiname?>.* <FCM 0 AGG 1 FCM & AGG 2> ", "iris 0\n"},
        {"Zentren suchen (0) oder einlesen (1) ? ", "1\n"},
        // the pause after the parameter message takes the line end of that
        // answer, so it does not say it waits; the first pass waits for a
        // fresh key, and so does every pass
        {"Einlesen der Modelle mit 2 Zentren... OK\n"
         "\nCenter: 1 5.100000 3.500000 1.400000 "
             "0.200000 \nCenter: 2 7.000000 3.200000 4.700000 1.400000 \n"
             "\n FCM-Iteration Nr. 1: \n----------------------\n" + pause,
         "\n"},
        {"\n FCM-Iteration Nr. 2: \n----------------------\n" + pause, ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step[0]);
        ASSERT_TRUE(run.wait_for(step[0])) << "not shown; screen so far:\n" << run.screen();
        EXPECT_TRUE(run.waits()) << "did not wait for input; screen:\n" << run.screen();
        if (!step[1].empty())
            run.type(step[1]);
        else
            run.end_input();
    }
    // at the end of input every further pause passes at once
    EXPECT_EQ(run.finish(), 0) << run.screen();
    EXPECT_TRUE(t.exists("dats/irisc2.mem"));
    EXPECT_EQ(run.screen().rfind("<dateiname?>", 0), 0u);
}

// A run from the command line at a terminal: the pause after each count
// tells on standard error that it waits for Enter, and waits.
TEST(AtATerminal, ThePauseAfterACountSaysItWaitsForEnter)
{
    run_tree t;
    t.add_sample("iris");
    const auto lines = sample_lines("iris.ind");
    t.put("dats/iris.inz", "150 2 3 4\n" + lines[0] + "\n" + lines[50] + "\n" + lines[0] + "\n" +
                               lines[50] + "\n" + lines[100] + "\n");
    terminal_run run(t, true, {"iris", "0", "1"});
    ASSERT_TRUE(run.started());
    const std::string pause = "Weiter mit der Eingabetaste ...\n";
    for (int count = 2; count <= 3; ++count) {
        SCOPED_TRACE(count);
        ASSERT_TRUE(run.wait_for(pause, run.screen().size())) << "no pause line; screen so far:\n" << run.screen();
        EXPECT_TRUE(run.waits()) << "did not wait for Enter; screen:\n" << run.screen();
        run.type("\n");
    }
    EXPECT_EQ(run.finish(), 0) << run.screen();
    // one line per count, each after the count's last pass
    std::size_t shown = 0;
    for (std::size_t at = run.screen().find(pause); at != std::string::npos;
         at = run.screen().find(pause, at + 1)) {
        ++shown;
        EXPECT_EQ(run.screen().rfind("Change: ", at), run.screen().rfind('\n', at - 2) + 1);
    }
    EXPECT_EQ(shown, 2u) << run.screen();
    EXPECT_TRUE(t.exists("dats/irisc3.mem"));
}

INSTANTIATE_TEST_SUITE_P(On, Interactive, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return std::string(p.param ? "Terminal" : "Pipes");
                         });

}  // namespace
