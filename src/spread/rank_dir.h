// A rank's private directory, ".fuzzclust-rank<r>-<6 random characters>"
// inside a directory the run may write to: where a rank's cluster counts
// other than the last run, so the scratch files there are its own. It and
// every file named to it are removed when it goes and on an interrupt.
#pragma once

#include <string>
#include <vector>

class rank_dir {
public:
    // Creates the directory inside `parent`; failure stops the run naming it.
    rank_dir(const std::string& parent, int rank);
    ~rank_dir();
    rank_dir(const rank_dir&) = delete;
    rank_dir& operator=(const rank_dir&) = delete;

    const std::string& path() const { return path_; }
    std::string path_of(const std::string& name) const { return path_ + "/" + name; }

    // Names a file of the directory for removal on an interrupt and at the
    // end; returns its path.
    std::string track(const std::string& name);

    // Removes a tracked file now.
    void remove(const std::string& name);

private:
    std::string path_;
    int dir_slot_ = -1;
    struct tracked {
        std::string name;
        int slot;
    };
    std::vector<tracked> files_;
};

// Removes the private directories that ranks of an earlier run left in
// `parent` when they were killed (SIGKILL leaves them). Only for a
// directory no other run can be using: the caller holds its lock.
void remove_leftover_rank_dirs(const std::string& parent);

// The working directory changed to `dir` for a scope, the former one
// restored after (by descriptor, so it is found again whatever its name).
class working_in {
public:
    explicit working_in(const std::string& dir);
    ~working_in();
    working_in(const working_in&) = delete;
    working_in& operator=(const working_in&) = delete;

private:
    int home_ = -1;
};

// The scratch files a rank's cluster counts leave in their directory.
inline constexpr const char* RANK_SCRATCH_FILES[] = {"data.zx", "data.zw", "sum5.zw", "out1.zx",
                                                     "out2.zx"};
