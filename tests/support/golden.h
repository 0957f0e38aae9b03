// Golden files of whole runs: tests/golden/<case>/ holds the expected
// standard output (stdout.txt) and every file a run leaves behind
// (dats/<name>, work/<name>). They were checked by hand when created.
//
// To regenerate after a deliberate change of the output, run the golden
// tests once with FUZZCLUST_UPDATE_GOLDEN=1 in the environment, e.g.
//   FUZZCLUST_UPDATE_GOLDEN=1 build/x/tests/fuzzclust_tests --gtest_filter='Golden*'
// then read every changed file in `git diff` against the intended output
// before committing it. The tests report a failure while they write.
#pragma once

#include <map>
#include <string>

// Whether this run writes the golden files instead of comparing them.
bool updating_golden();

// The golden files of one case below `sub` ("dats" or "work"), by name.
std::map<std::string, std::string> golden_files(const std::string& case_name,
                                                const std::string& sub);

// Compares `actual` with tests/golden/<case>/<rel> (EXPECT_EQ, with the
// first differing line in the message), or writes it when updating.
void expect_golden(const std::string& case_name, const std::string& rel,
                   const std::string& actual);

// Removes the golden folder of a case (only when updating).
void reset_golden(const std::string& case_name);
