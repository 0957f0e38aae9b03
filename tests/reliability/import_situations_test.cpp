// fuzzclust-import under conditions that must not cost a data set: a FIFO
// given as the CSV file, a standard output that takes nothing, a disk that
// fills while a gzip file is copied aside, a signal in the middle of the
// import. Each situation either replaces an existing data
// set (iris, with its stored models) or makes a new one in directories the
// import has to create; afterwards the data directory is exactly as before
// and no directory the import made is left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "import/gzip_bytes.h"
#include "reliability/damage_checks.h"
#include "support/child_process.h"
#include "support/run_tree.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* NO_STDOUT = "Fehler: Standardausgabe kann nicht geschrieben werden";

// Enough records that the import runs for a while after it made its
// directories (a few hundred milliseconds).
std::string big_csv()
{
    std::string csv = "a,b,c\n";
    for (int l = 0; l < 400000; ++l)
        csv += std::to_string(l % 97) + ".25," + std::to_string(l % 13) + ".5," +
               std::to_string(l % 7) + "\n";
    return csv;
}

// The importer in work/, its standard output and error in a file of the
// tree, for the situations that act while it runs.
struct import_child {
    pid_t pid = -1;
    fs::path log;

    import_child(const run_tree& t, const std::vector<std::string>& args) : log(t.root / "log")
    {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        launch_options lo;
        lo.dir = t.work;
        lo.args = args;
        lo.close_stdin = true;
        lo.out = fd;
        lo.err = fd;
        lo.program = FUZZCLUST_IMPORT_BIN;
        pid = start_program(lo);
        ::close(fd);
    }

    // Whether it ended within `limit`.
    bool ends_within(std::chrono::milliseconds limit) const
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid)
                return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    run_result wait() const
    {
        run_result r = wait_program(pid);
        r.out = read_file(log);
        return r;
    }
};

struct situation {
    std::string name;
    std::vector<std::string> args;  // the importer's words
    std::function<run_result(const run_tree&, const situation&)> run;
    int status = 1;     // expected exit status, or -1 when ended by `signal`
    int signal = 0;
    std::string line = "";  // the last line of its output; "" not checked
};

// The CSV file is a FIFO that nobody writes to: refused at once, before
// any lock is held (opening it for reading would wait for a writer).
run_result from_fifo(const run_tree& t, const situation& s)
{
    const fs::path fifo = t.work / "in.fifo";
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    import_child child(t, s.args);
    const bool ended = child.ends_within(10s);
    EXPECT_TRUE(ended) << "the import waits on the FIFO";
    if (!ended) {
        // A writer that comes and goes lets the waiting open return.
        const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0)
            ::close(w);
    }
    return child.wait();
}

run_result to_stdout(const run_tree& t, const situation& s, const char* to)
{
    t.put("work/in.csv", "a,b\n1,2\n3,4\n");
    run_options o;
    o.program = FUZZCLUST_IMPORT_BIN;
    o.stdout_to = to;
    run_result r = t.run(s.args, o);
    EXPECT_EQ(r.out, "");
    r.out = r.err;
    return r;
}

// A gzip file is read once and copied into an unnamed spool in the data
// directory; a disk that fills under the copy stops the import, and the
// message names the copy of this file.
run_result spool_full(const run_tree& t, const situation& s)
{
    t.put("work/in.csv", gzipped(big_csv()));
    run_options o;
    o.program = FUZZCLUST_IMPORT_BIN;
    o.file_size_limit = 1500000;  // past the first block of the copy, within the second
    return t.run(s.args, o);
}

// The signal comes as soon as the data directory exists, while the
// records are read and written.
run_result interrupted(const run_tree& t, const situation& s, int sig)
{
    t.put("work/in.csv", big_csv());
    import_child child(t, s.args);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(t.root / "new/sub") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ::kill(child.pid, sig);
    return child.wait();
}

std::vector<situation> situations()
{
    const std::vector<std::string> replace = {"in.csv", "iris", "--force"};
    const std::vector<std::string> make = {"in.csv", "x", "--dats", "../new/sub"};
    std::vector<situation> all;
    for (const auto& [what, args] : {std::pair{"replace", replace}, std::pair{"new", make}}) {
        std::vector<std::string> fifo_args = args;
        fifo_args[0] = "in.fifo";
        all.push_back({.name = std::string("fifo_") + what,
                       .args = fifo_args,
                       .run = from_fifo,
                       .line = "Fehler: CSV-Datei in.fifo ist keine gewoehnliche Datei (sie wird "
                               "mehrmals gelesen)"});
        all.push_back({.name = std::string("spool_full_") + what,
                       .args = args,
                       .run = spool_full,
                       .line = std::string("Fehler: Zwischendatei fuer in.csv in ") +
                               (args == make ? "../new/sub/" : "../dats/") +
                               " kann nicht geschrieben werden (Platte voll?)"});
        for (const char* to : {"/dev/full", "-"})
            all.push_back({.name = std::string(to[0] == '-' ? "stdout_closed_" : "stdout_full_") +
                                   what,
                           .args = args,
                           .run = [to](const run_tree& t,
                                       const situation& s) { return to_stdout(t, s, to); },
                           .line = NO_STDOUT});
    }
    for (int sig : {SIGINT, SIGTERM})
        all.push_back({.name = "signal_" + std::to_string(sig) + "_new",
                       .args = make,
                       .run = [sig](const run_tree& t,
                                    const situation& s) { return interrupted(t, s, sig); },
                       .status = -1,
                       .signal = sig});
    return all;
}

void PrintTo(const situation& s, std::ostream* os) { *os << s.name; }

class ImportSituation : public ::testing::TestWithParam<situation> {};

TEST_P(ImportSituation, DataDirectoryUnchanged)
{
    const situation& s = GetParam();
    run_tree t;
    t.add_sample("iris");
    t.put("dats/iris.inz", reliability::iris_with_models());
    t.put("dats/iris.labels", "old\n");
    const auto before = t.dats_files();

    const run_result r = s.run(t, s);

    if (s.status == -1) {
        EXPECT_EQ(r.signal, s.signal) << r.status << "\n" << r.out;
    } else {
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, s.status) << r.out;
    }
    if (!s.line.empty()) {
        EXPECT_EQ(last_line(r.out), s.line) << r.out;
    }
    EXPECT_EQ(t.dats_files(), before);
    EXPECT_FALSE(fs::exists(t.root / "new")) << "a directory the import made is left";
}

INSTANTIATE_TEST_SUITE_P(Situations, ImportSituation, ::testing::ValuesIn(situations()),
                         [](const auto& test) { return test.param.name; });

}  // namespace
