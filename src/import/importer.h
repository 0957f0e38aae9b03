// fuzzclust-import: a CSV file becomes a data set of fuzzclust (NAME.inz,
// NAME.ind) with its side files (NAME.labels, NAME.ids, NAME.columns); see
// import_files.h for what each holds.
//
// The CSV file is read in passes, one record in memory at a time. The
// first finds the columns' kinds and the missing cells, and already writes
// the records on the guess that the columns whose first cells are numbers
// are the ones used; only when that guess fails (text further down, say)
// does a second pass write them. --scale z reads twice more: for the
// deviations, then to write; minmax once more, to write; robust twice
// more: to spool the values for the medians, then to write. Standard
// input and gzip files are read once: the first pass copies them into an
// unnamed spool in the data directory, which later passes read
// (csv_input.h). The files are written under private temporary
// names and renamed when all are complete, in one step marked by
// NAME.import (files/dataset_replace.h), NAME.inz last, while the data set
// lock is held; a refused or interrupted import leaves nothing, not even
// the data directory it made. The summary of what was read is printed
// before the renames, so a standard output that cannot be written stops
// the import with the data set unchanged.
//
// The steps live apart: the passes in record_passes.h, the choice of the
// columns in column_choice.h, the scaling in column_scales.h, the lock and
// the renames in import_commit.h, the summary in import_summary.h.
#pragma once

// Runs the program; returns the exit status (0 done or usage shown, 1
// stopped with a "Fehler: " line on standard output).
int run_import(int argc, char** argv);
