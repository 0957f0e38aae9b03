/*
 * Compares the output of a run with stored files, or rewrites those files when
 * FUZZCLUST_UPDATE_GOLDEN is 1. Both modes go through expect_golden, and golden_files lists what
 * is stored for a case. When updating, reset_golden has to run before the first expect_golden of
 * its case, or it would delete what was just written.
 */
#include "support/golden.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/run_tree.h"

namespace fs = std::filesystem;

static fs::path golden_dir(const std::string& case_name)
{
    return fs::path(FUZZCLUST_GOLDEN) / case_name;
}

bool updating_golden()
{
    const char* v = std::getenv("FUZZCLUST_UPDATE_GOLDEN");
    return v != nullptr && std::string(v) == "1";
}

std::map<std::string, std::string> golden_files(const std::string& case_name,
                                                const std::string& sub)
{
    std::map<std::string, std::string> files;
    const fs::path dir = golden_dir(case_name) / sub;
    // A case without this folder gives an empty map, not an error; folders inside it are not
    // entered.
    if (!fs::is_directory(dir))
        return files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file())
            files[e.path().filename().string()] = read_file(e.path());
    return files;
}

// Line number (from 1) and both lines at the first difference, so a failing
// comparison of a long transcript says where it parts.
static std::string first_difference(const std::string& want, const std::string& got)
{
    std::istringstream a(want), b(got);
    std::string la, lb;
    for (int line = 1;; ++line) {
        const bool ha = static_cast<bool>(std::getline(a, la));
        const bool hb = static_cast<bool>(std::getline(b, lb));
        // No line differed, yet the texts do: "a\n" and "a" both read as the single line "a".
        if (!ha && !hb)
            return "difference in line ends or final bytes";
        if (!ha || !hb || la != lb)
            return "line " + std::to_string(line) + ":\n  golden: " + (ha ? la : "<end>") +
                   "\n  actual: " + (hb ? lb : "<end>");
    }
}

void expect_golden(const std::string& case_name, const std::string& rel,
                   const std::string& actual)
{
    const fs::path p = golden_dir(case_name) / rel;
    if (updating_golden()) {
        fs::create_directories(p.parent_path());
        write_file(p, actual);
        // A failure on purpose, so a run that only writes files cannot pass as a comparison.
        ADD_FAILURE() << "wrote golden file " << p << "; check it by hand";
        return;
    }
    ASSERT_TRUE(fs::exists(p)) << "missing golden file " << p;
    const std::string want = read_file(p);
    // A plain bool keeps both whole texts out of the message; first_difference runs only when the
    // check fails.
    EXPECT_TRUE(want == actual) << case_name << "/" << rel << " differs, "
                                << first_difference(want, actual);
}

void reset_golden(const std::string& case_name)
{
    if (updating_golden())
        fs::remove_all(golden_dir(case_name));
}
