// What a run, however it ends, may leave in the data directory: the data
// set's own files as they were, except that the parameter file may have
// gained complete model rows at its end, and result files that are whole.
// Shared by the disk-full, interruption and malformed-input tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "files/count_state.h"
#include "support/run_tree.h"

namespace reliability {

// The rows appended behind `before`, or a failure naming what is wrong.
// A row is `dim` values "%3.10e " each and a line feed; the first row may
// start with the line feed that a file without a final one was missing.
inline ::testing::AssertionResult appended_rows(const std::string& before,
                                                const std::string& after, int dim,
                                                std::vector<std::string>* rows = nullptr)
{
    if (after.compare(0, before.size(), before) != 0 || after.size() < before.size())
        return ::testing::AssertionFailure() << "earlier bytes of the parameter file changed";
    std::string rest = after.substr(before.size());
    if (!rest.empty() && !before.empty() && before.back() != '\n') {
        if (rest[0] != '\n')
            return ::testing::AssertionFailure() << "appended row runs into the last line";
        rest.erase(0, 1);
    }
    const std::regex row("(-?[0-9]\\.[0-9]{10}e[-+][0-9]{2,3} ){" + std::to_string(dim) + "}");
    std::size_t p = 0;
    while (p < rest.size()) {
        const std::size_t nl = rest.find('\n', p);
        if (nl == std::string::npos)
            return ::testing::AssertionFailure()
                   << "incomplete row at the end: '" << rest.substr(p) << "'";
        const std::string line = rest.substr(p, nl - p);
        if (!std::regex_match(line, row))
            return ::testing::AssertionFailure() << "malformed appended row '" << line << "'";
        if (rows != nullptr)
            rows->push_back(line);
        p = nl + 1;
    }
    return ::testing::AssertionSuccess();
}

// Compares the data directory after a run with the one before: `inz` may
// only have gained rows (of `dim` values), every other earlier file is
// unchanged, and every new file is a whole result file of data set `name`.
inline ::testing::AssertionResult only_rows_and_results(
    const std::map<std::string, std::string>& before,
    const std::map<std::string, std::string>& after, const std::string& name, int dim)
{
    for (const auto& [file, bytes] : before) {
        auto it = after.find(file);
        if (it == after.end())
            return ::testing::AssertionFailure() << file << " disappeared";
        if (file == name + ".inz") {
            auto rows = appended_rows(bytes, it->second, dim);
            if (!rows)
                return ::testing::AssertionFailure() << file << ": " << rows.message();
        } else if (it->second != bytes) {
            return ::testing::AssertionFailure() << file << " changed";
        }
    }
    const std::regex result(name + "c([0-9]+)\\.(mem|zen|state)");
    for (const auto& [file, bytes] : after) {
        if (before.count(file) != 0)
            continue;
        std::smatch m;
        if (!std::regex_match(file, m, result))
            return ::testing::AssertionFailure() << "unexpected file " << file;
        if (bytes.empty() || bytes.back() != '\n')
            return ::testing::AssertionFailure() << file << " does not end with a whole line";
        if (m[2] == "state") {
            const auto st = parse_count_state(bytes);
            if (!st || st->n_clust != std::stoi(m[1]))
                return ::testing::AssertionFailure() << file << " is not a whole state";
        }
        if (m[2] == "zen") {
            // header "n_data n_clust dim", then one line per centre
            const int clusters = std::stoi(m[1]);
            long lines = 0;
            for (char ch : bytes)
                lines += ch == '\n';
            if (lines != clusters + 1)
                return ::testing::AssertionFailure() << file << " has " << lines << " lines";
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace reliability

namespace reliability {

// iris.inz with the 2 + 3 + 4 stored models of its header's range: records
// spread over the three species, copied verbatim from iris.ind.
inline std::string iris_with_models()
{
    static const int picks[] = {0, 50, 100, 25, 75, 125, 10, 60, 110};
    const std::vector<std::string> rows = sample_lines("iris.ind");
    std::string inz = "150 2 4 4\n";
    for (int r : picks)
        inz += rows.at(r) + "\n";
    return inz;
}

}  // namespace reliability
