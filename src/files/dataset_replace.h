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
//      written whole, synced, the directory synced);
//   3. with the interrupting signals held off, every new file is renamed
//      over its final name and the files the new set lacks are removed;
//      the new parameter file is locked before its rename, so the data
//      set lock stays held for the whole step;
//   4. the directory is synced and the mark removed, last.
//
// Every reader of a data set (fuzzclust, fuzzclust-report, an import
// without --force) looks for the mark once it holds the data set lock and
// refuses a set that has one. A signal during step 3 waits until the step
// is done; only SIGKILL, a crash, a power cut or a failed rename can leave
// the mark, and then the set is refused until an import with --force
// replaces it again.
#pragma once

#include <span>
#include <string>

#include "files/temp_files.h"

constexpr const char* REPLACE_MARK_SUFFIX = ".import";

// Stops the run with a run_error when data set `name` in the data
// directory `dir` carries the mark:
//   "Fehler: Datensatz <name> in <dir> ist unvollstaendig ersetzt (Import
//   unterbrochen, <mark> liegt noch dort); mit fuzzclust-import --force
//   neu einlesen"
void refuse_half_replaced(const std::string& dir, const std::string& name);

// Puts `files` (written in full, not yet committed; the parameter file
// last) in place of data set `name`'s files in `dir` and removes the files
// at the paths `gone` (a missing one is fine), by the steps above. Any
// failure stops the run with a run_error: before step 3 nothing of the set
// has changed, from step 3 on the mark stays.
void replace_dataset(const std::string& dir, const std::string& name,
                     std::span<temp_file* const> files, std::span<const std::string> gone);

// For tests: when set, called in step 3 after every rename or removal with
// the number of them done so far, the signals still held off.
extern void (*replace_step_hook)(int done);
