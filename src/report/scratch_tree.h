// The report's private scratch tree under $TMPDIR (or /tmp): dats/ and
// work/ in a directory of its own, the process working in work/ while the
// engine runs, so that the engine's scratch files land there and never beside
// the user's. Every path in it is
// absolute and in the interrupt table from the moment the tree exists
// until it is gone again, so a signal at any moment, its removal included,
// leaves nothing behind.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/console.h"

// $TMPDIR, or /tmp without it, as an absolute path; one that is no
// directory stops the run naming it.
std::filesystem::path private_temp_dir();

class scratch_tree {
public:
    // Makes the tree; the working directory stays until enter().
    scratch_tree();
    ~scratch_tree();  // back to the directory before enter(), then the tree goes
    scratch_tree(const scratch_tree&) = delete;
    scratch_tree& operator=(const scratch_tree&) = delete;

    // Makes work/ the working directory.
    void enter();

    // The stop for an error met inside the tree: the engine names its files
    // relative to work/ ("data.zx", "../dats/NAME.inz"), which would point
    // the user at the wrong place, so the tree's directory is added.
    [[noreturn]] void stop(const run_error& e) const;

private:
    void remove_tree();

    std::filesystem::path root_;
    int home_ = -1;
    std::vector<int> slots_;
};
