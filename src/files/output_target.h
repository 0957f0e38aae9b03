// Whether a name a program was told to write may take a file of the run's
// own. Every output is written under a private temporary name and renamed
// over its final name (temp_files.h); a rename replaces whatever stands at
// that name. So, before anything is written:
//   - a device, a FIFO, a socket or a folder at the name is refused: it is
//     nothing a rename may replace (as root, /dev/full would become a
//     regular file), and a run does not write through one either;
//   - a name that is, also under another name (a hard or symbolic link),
//     a file the run reads or a file of the data set is refused: the run
//     would destroy what it reads, or leave the data set broken;
//   - in the data directory, a name of any data set's own files is refused.
// A symbolic link to nothing, or to a regular file of the user's, is
// replaced by the run's own file; its target stays as it was.
#pragma once

#include <span>
#include <string>
#include <vector>

// A file the run reads and must not replace.
struct kept_file {
    std::string path;
    std::string what;  // as the message names it: "die Modelldatei ../dats/iris-report/..."
};

// Every file data set `name` has in the data directory `dats` (its
// parameter, data and side files, its mark, its result files), each named
// "die Datei <path> des Datensatzes <name>". Files that do not exist are left out.
std::vector<kept_file> dataset_kept_files(const std::string& dats, const std::string& name);

// Stops the run with a run_error when `path` may not take the run's file:
//   "Fehler: <named> ist ein Geraet|eine FIFO|ein Socket|ein Ordner, keine
//    gewoehnliche Datei; ..."
//   "Fehler: <named> ist <kept.what>; ..."
//   "Fehler: <named> traegt im Datenverzeichnis <dats> den Namen einer Datei
//    eines Datensatzes; ..."
// `named` is how the message names the output ("--out x.csv"); `dats` the
// data directory (empty: none to look at).
void check_output_target(const std::string& path, const std::string& named,
                         std::span<const kept_file> kept, const std::string& dats);

// Whether `path` is a name inside directory `dir` itself (the same folder,
// whatever path leads there).
bool names_file_in(const std::string& path, const std::string& dir);
