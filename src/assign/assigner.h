// fuzzclust-assign: the memberships of new records under the model that
// fuzzclust fitted to a data set for one cluster count, as fuzzclust-report
// wrote it (files/model_file.h).
//
// The records come from a CSV file read with the importer's reader and
// dialect guess; the data set's columns are found in it by their names in
// NAME.columns (in any order, other columns ignored), or by their place
// when the data set has no names. Every value becomes what the importer
// would have written to NAME.ind (the same digits, the same scaling, and
// for a data set of principal components the same projection) and is
// read back as fuzzclust reads NAME.ind, so the training file's records get
// exactly the values the engine clustered. The memberships are the engine's
// block kernels with the kernel of the last pass, normalised as the passes
// normalise them: on the training file they are the report's memberships,
// bit for bit.
//
// The output, CSV with a header line: id,cluster,u1,...,uC,far, one line
// per record in file order: the record's id (R's row name where the file
// has them, else its line in the CSV file), the cluster of its largest
// weight (from 1, ties to the lower, as the .mem files), its memberships as
// "%.17g" and far (files/membership_csv.h). Warnings on standard error name
// the records far from every centre and the columns whose values mostly lie
// beyond the data set's range; they leave the exit status 0. With --out
// it is written under a private temporary name and renamed when whole
// (never over a device, a FIFO, the model or a file of the data set:
// files/output_target.h); on standard output the file is checked in a
// first pass, so a refused file writes nothing there but the "Fehler: "
// line. A source that is read once
// (standard input, gzip) is kept for the second pass in an unnamed private
// file under TMPDIR (/tmp without it).
#pragma once

// Runs the program; returns the exit status (0 done or usage shown, 1
// stopped with a "Fehler: " line on standard output).
int run_assign(int argc, char** argv);
