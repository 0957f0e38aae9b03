// One run per data set: an exclusive advisory lock (flock) on the data set's
// parameter file, held for the whole run by every program that reads or
// writes the data set's files. A second run on the same data set, from any
// working directory, stops at once, before it writes anything.
//
// A writer that replaces the parameter file by a rename (the importer) takes
// the lock on the old file first and holds it, and a lock on the new file
// before its rename, until the whole set is replaced (dataset_replace.h);
// the lock notices a parameter file replaced while it was taken and locks
// the new one. A run that replaces the parameter file it holds (a search
// dropping an incomplete model set) moves its lock to the new file with
// lock_handover.
#pragma once

#include <string>

class dataset_lock {
public:
    enum class if_missing { refuse, allow };

    // Locks dir + name + ".inz" (`dir` the data directory, DATA_DIR for fuzzclust)
    // without waiting, then removes the temporary files that an interrupted
    // run on the data set left (remove_leftover_temps). Stops the run with a
    // run_error:
    //   "Fehler: mit dem Datensatz <name> laeuft bereits ein anderer Lauf"
    //   when another run holds it;
    //   "Fehler: Parameterdatei <path> kann nicht geoeffnet werden" when the
    //   file cannot be opened, unless it does not exist and `missing` is
    //   allow (a new data set: nothing can run on it yet), which gives a
    //   lock that holds nothing (held() false).
    // Before the leftovers go, a data set whose replacement was cut short
    // is settled (settle_half_replaced): rolled back or forward with a
    // warning, the lock then on the parameter file in place. One that
    // cannot be settled a reader's lock (`missing` refuse) refuses with
    // refuse_half_replaced's message; an import's (allow) leaves it to
    // --force.
    dataset_lock(const std::string& dir, const std::string& name,
                 if_missing missing = if_missing::refuse);
    dataset_lock(const dataset_lock&) = delete;
    dataset_lock& operator=(const dataset_lock&) = delete;
    ~dataset_lock();  // releases the lock

    bool held() const { return fd_ >= 0; }

private:
    friend class lock_handover;
    // Holds `fd`, locked on the parameter file, from now on.
    void adopt(int fd, const std::string& dir, const std::string& name);
    int fd_ = -1;
};

// A parameter file that this process may hold the data set lock on,
// replaced by a rename: the replacement is locked before the rename (it is
// a private file, so nobody else holds it), so that no other run ever finds
// the new file unlocked, and the lock lets go of the old file once the
// rename is done. When no lock of this process is on the file (a private
// copy, a test), nothing is locked.
class lock_handover {
public:
    // `final_path`: the parameter file; `fd`: the open replacement, about
    // to be renamed over it. A failure to lock it stops the run.
    lock_handover(const std::string& final_path, int fd);
    lock_handover(const lock_handover&) = delete;
    lock_handover& operator=(const lock_handover&) = delete;
    ~lock_handover();  // without done(): the replacement's lock is let go

    // The rename is done: the data set lock now holds the new file.
    void done();

private:
    dataset_lock* lock_ = nullptr;
    int fd_ = -1;
};

// An exclusive advisory lock on a directory itself, so no file appears for
// it, taken without waiting and held until destroyed. fuzzclust holds one on
// its working directory (the scratch files there are the run's own); the
// importer holds one on the data directory while it creates a data set that
// has no parameter file to lock yet.
class directory_lock {
public:
    // Stops the run with a run_error: "Fehler: <what> kann nicht geoeffnet
    // werden" when `dir` cannot be opened, "Fehler: <busy>" when another
    // process holds the lock.
    directory_lock(const std::string& dir, const char* what, const char* busy);
    directory_lock(const directory_lock&) = delete;
    directory_lock& operator=(const directory_lock&) = delete;
    ~directory_lock();

private:
    int fd_ = -1;
};
