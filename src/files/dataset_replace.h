// Replacing a data set's files all or nothing, as every reader sees it.
//
// The importer writes the files of a data set (NAME.ind, NAME.labels,
// NAME.ids, NAME.columns, NAME.inz) under private temporary names (temp_files.h).
// Renamed one after another, they would leave a moment in which the
// directory holds new files beside old ones, and the formats of NAME.inz
// and NAME.ind, which other tools read too, have no room for a mark that
// ties them together. So the set itself is marked while it changes:
//
//   1. every new file is written whole and synced to the disk;
//   2. the mark NAME.import is put into the data directory (a short text
//      written whole, synced, the directory synced); it names every rename
//      and removal of step 3, each new file with its device and inode, so
//      that the directory itself tells which of them are done: a new file
//      is renamed once its final name holds that inode;
//   3. with the interrupting signals held off, every new file is renamed
//      over its final name and the files the new set lacks are removed;
//      the new parameter file is locked before its rename, so the data
//      set lock stays held for the whole step;
//   4. the directory is synced and the mark removed, last.
//
// Every reader of a data set (fuzzclust, the companions, an import) looks
// for the mark once it holds the data set lock (for a set without a
// parameter file, the data directory's lock) and settles it before it
// reads anything: with nothing renamed yet it rolls back (the mark and the
// new files go, the set stays as it was), with anything renamed it rolls
// forward (the remaining renames and removals are done, then the mark
// goes), and says which on standard error. A signal during step 3 waits
// until the step is done; only SIGKILL, a crash, a power cut or a failed
// rename can leave the mark. A mark that cannot be settled (a new file
// gone that was not renamed yet, a mark that cannot be read) makes every
// reader refuse the set until an import with --force replaces it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/signals.h"
#include "files/temp_files.h"

constexpr const char* REPLACE_MARK_SUFFIX = ".import";

// Stops the run with a run_error when data set `name` in the data
// directory `dir` carries the mark:
//   "Fehler: Datensatz <name> in <dir> ist unvollstaendig ersetzt (Import
//   unterbrochen, <mark> besteht noch[; what the mark tells of its files]);
//   mit fuzzclust-import --force neu einlesen (die in <name>.inz
//   gespeicherten Zentren gehen dabei verloren)"
void refuse_half_replaced(const std::string& dir, const std::string& name);

// Settles a mark of data set `name` in `dir` as described above; the
// caller holds the data set lock or, when the set has no parameter file,
// the data directory's lock, so no import is running on the set. Prints
//   "Warnung: Datensatz <name> in <dir>: Import unterbrochen, bevor eine
//   Datei ersetzt war; der bisherige Datensatz gilt weiter (<mark> und <k>
//   neue Dateien entfernt)" or
//   "Warnung: Datensatz <name> in <dir>: unterbrochener Import zu Ende
//   gefuehrt (<k> von <n> Dateien waren schon ersetzt); es gilt der neue
//   Datensatz".
// A mark that cannot be settled stops the run with refuse_half_replaced's
// message when `refuse`, and is left for an import with --force otherwise.
// Returns a descriptor holding an exclusive flock on the parameter file
// when the roll forward renamed a new one into place (the caller's data
// set lock moves to it), otherwise -1.
int settle_half_replaced(const std::string& dir, const std::string& name, bool refuse);

// The commit of step 2 to 4 for `files` (written in full, not yet
// committed; the parameter file last), which take the place of data set
// `name`'s files in `dir`, and the files at the paths `gone` (in `dir`; a
// missing one is fine), which the new set lacks. Any failure stops the run
// with a run_error: before the first run() nothing of the set has changed;
// from then on the mark stays until finish().
class dataset_replacement {
public:
    // Steps 1 and 2: the files synced and closed, the new parameter file
    // locked, the mark put.
    dataset_replacement(const std::string& dir, const std::string& name,
                        std::span<temp_file* const> files, std::span<const std::string> gone);
    dataset_replacement(const dataset_replacement&) = delete;
    dataset_replacement& operator=(const dataset_replacement&) = delete;
    ~dataset_replacement();

    // The renames and removals of step 3.
    int steps() const { return static_cast<int>(files_.size() + gone_.size()); }

    // The next `count` of them. The interrupting signals are held off from
    // the first until finish() is done.
    void run(int count);

    // Step 4, once every step has run.
    void finish();

private:
    std::string dir_, mark_;
    std::vector<temp_file*> files_;
    std::vector<std::string> gone_;
    int lock_fd_ = -1;  // on the new parameter file
    int done_ = 0;
    std::optional<cleanup_signals_held> held_;
};

// Steps 1 to 4 at once.
void replace_dataset(const std::string& dir, const std::string& name,
                     std::span<temp_file* const> files, std::span<const std::string> gone);
