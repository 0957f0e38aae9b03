// One run per working directory: while a run waits in a pause with its
// scratch files written, a second run started in the same directory stops
// at once with a "Fehler: " line and status 1, before it prints or writes
// anything else; the first run then finishes undisturbed.
#include <gtest/gtest.h>

#include <chrono>

#include "reliability/damage_checks.h"
#include "support/child_process.h"
#include "support/run_tree.h"

namespace {

using namespace std::chrono_literals;

struct second_run {
    const char* name;
    std::vector<std::string> args;  // empty: interactive
    std::string input;
};

TEST(DirectoryLock, SecondRunInTheSameDirectoryStopsBeforeWriting)
{
    run_tree t;
    t.add_sample("iris");
    t.put("dats/iris.inz", reliability::iris_with_models());

    // AGG prints the FHV line of the first count, then pauses for a key.
    child_process first(t.work, {"iris", "1", "1"});
    ASSERT_TRUE(first.read_until("FHV:", 60s)) << first.out();
    const auto dats = t.dats_files();
    const auto work = t.work_files();
    ASSERT_EQ(work.count("data.zx"), 1u);

    const second_run seconds[] = {
        {"command_line", {"iris", "1", "1"}, ""},
        {"interactive", {}, "iris 1\n1\n\n\n\n\n"},
    };
    for (const second_run& s : seconds) {
        SCOPED_TRACE(s.name);
        run_options opt;
        opt.input = s.input;
        const run_result r = t.run(s.args, opt);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        // The only line, after an empty one at most: no opening message,
        // no prompt.
        const std::string line = r.out.substr(r.out.find_first_not_of('\n') == 1 ? 1 : 0);
        EXPECT_EQ(line.rfind("Fehler: ", 0), 0u) << r.out;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << r.out;
        EXPECT_NE(line.find("laeuft bereits"), std::string::npos) << r.out;
        EXPECT_EQ(t.work_files(), work);
        EXPECT_EQ(t.dats_files(), dats);
    }

    first.close_stdin();
    const run_result done = first.wait();
    EXPECT_EQ(done.signal, 0);
    EXPECT_EQ(done.status, 0) << done.out;

    // The lock ends with its run.
    const run_result again = t.run({"iris", "0", "1"});
    EXPECT_EQ(again.status, 0) << again.out;
}

}  // namespace
