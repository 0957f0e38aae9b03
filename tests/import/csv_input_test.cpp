// The reader as a library: a stream given as a descriptor (a pipe) read
// once, its sample from memory, later passes from the spool; and the
// values a program that applies a data set's scaling sees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/console.h"
#include "import/csv_input.h"
#include "import/csv_values.h"
#include "support/work_dir.h"

namespace {

// A pipe holding `bytes` (less than its buffer), its writing end closed.
int pipe_with(const std::string& bytes)
{
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    return fds[0];
}

std::vector<std::string> pass(csv_input& in)
{
    std::vector<std::string> seen;
    in.each_record(',', [&](const csv_record& r) {
        seen.push_back(std::to_string(r.line) + ":" + std::string(r.fields.back()));
    });
    return seen;
}

TEST(CsvInput, PipeReadOnceThenFromTheSpool)
{
    work_dir wd;
    const std::string csv = "# a note\na,b\n1,2\n3,\"4\n5\"\n";
    const std::vector<std::string> records = {"2:b", "3:2", "4:4\n5"};
    {
        csv_input in(pipe_with(csv), "Rohr", line_rules{.skip_lines = 0, .comment = '#'});
        in.spool_into(".");
        EXPECT_EQ(in.sample(',', 50).size(), 3u);
        EXPECT_EQ(pass(in), records);
        EXPECT_EQ(pass(in), records) << "the second pass reads the spool";
        EXPECT_FALSE(in.compressed());
    }
    csv_input once(pipe_with(csv), "Rohr", line_rules{.skip_lines = 1});
    EXPECT_EQ(pass(once), records);
    try {
        pass(once);
        ADD_FAILURE() << "a second pass without a spool";
    } catch (const run_error& e) {
        EXPECT_STREQ(e.what(), "Fehler: Rohr kann nur einmal gelesen werden");
    }
}

// What fuzzclust reads back from NAME.ind: at most ten digits, the text
// itself when it has no more.
TEST(CsvValues, WrittenValueIsWhatTheDataFileHolds)
{
    std::string scratch;
    EXPECT_EQ(written_value(read_cell("0.1000000000000", false, scratch), false, 0, 1), 0.1);
    EXPECT_EQ(written_value(read_cell("1.23456789012", false, scratch), false, 0, 1), 1.23456789);
    EXPECT_EQ(written_value(read_cell("3,5", true, scratch), false, 0, 1), 3.5);
    // (2 - 1) / 3 written with ten digits.
    EXPECT_EQ(written_value(read_cell("2", false, scratch), true, 1.0, 3.0), 0.3333333333);
}

}  // namespace
