// fuzzclust-import: a CSV file becomes a data set of fuzzclust (NAME.inz,
// NAME.ind) with its side files (NAME.labels, NAME.columns); see
// import_files.h for what each holds.
//
// The CSV file is read in passes, one record in memory at a time: the
// first finds the columns' kinds and the missing cells, the next computes
// the statistics and writes the files (with --standardize one pass more
// for the deviations and one for the writing). Every check that can fail
// runs before the first file is made; the files are written under private
// temporary names and renamed when all are complete, NAME.inz last, while
// the data set lock is held.
#pragma once

// Runs the program; returns the exit status (0 done or usage shown, 1
// stopped with a "Fehler: " line on standard output).
int run_import(int argc, char** argv);
