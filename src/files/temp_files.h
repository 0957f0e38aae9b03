// Private temporary files in the data directory, and their removal when the
// program is interrupted.
//
// A file of a data set (a result file, or a parameter or data file that a
// companion writes) is written under a name of its own beside its final
// name,
//     <final name>.tmp.<12 random letters and digits>
// created with O_CREAT | O_EXCL | O_NOFOLLOW: no other run can guess or
// share it, and a link put in its place is never followed. When complete it
// is renamed over the final name, so the final file is always a regular file
// written whole by this run.
//
// While a temporary file exists its name is in a fixed table. On SIGINT,
// SIGTERM, SIGHUP, SIGQUIT or SIGPIPE the handler that
// install_interrupt_cleanup sets removes the files named there (and no
// other) and then ends the program by the same signal, so the shell sees
// the usual 128 + n. Only SIGKILL (or a crash) can leave a temporary file
// behind; remove_leftover_temps, called by the next run on the data set
// while it holds the data set lock, removes those.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

constexpr const char* TEMP_INFIX = ".tmp.";  // between the final name and the random part
constexpr int TEMP_RANDOM_LEN = 12;

// Installs the cleanup handler for the interrupting signals; a signal that
// is ignored (nohup, a background job) stays ignored. Once per process,
// before the first temporary file is made.
void install_interrupt_cleanup();

// Names a further path for the interrupt handler to remove, a file or a
// directory (removed once the files are gone), until forget_on_interrupt
// with the returned slot: for a program's private scratch tree.
int remove_on_interrupt(const std::string& path);
void forget_on_interrupt(int slot);

// A line for the handler to write on standard output before it removes
// the files, the program then ending with status 1 instead of the signal:
// for a run whose other processes may be stopped from outside, so that it
// still says what was left unfinished. Empty: none (the default).
void set_interrupt_note(const std::string& line);

// A text file written under a private temporary name and renamed over
// `final_path` by commit(). Destroyed before that, it removes the temporary
// file. `what` names the kind of file in messages ("Ergebnisdatei"); every
// failure stops the run with a run_error naming the final path.
class temp_file {
public:
    temp_file(const std::string& final_path, const char* what);
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;
    ~temp_file();

    std::FILE* get() const { return file_; }
    const std::string& temp_path() const { return temp_; }

    // Pushes the buffered text to the file; failure stops the run.
    void flush();

    // Pushes the buffered text to the disk itself (fsync), so that the
    // file survives a crash once renamed; failure stops the run.
    void sync();

    // Closes the file and renames it over the final name; failure stops
    // the run and removes the temporary file. Call it once.
    void commit();

    // commit() in two steps, for a caller that renames several files at
    // once: finish() closes the file (failure stops the run as in commit),
    // rename_over() then puts it in place. Call each once, in this order.
    void finish();
    void rename_over();

private:
    void discard();

    std::string final_;
    std::string temp_;
    const char* what_;
    std::FILE* file_ = nullptr;
    int slot_ = -1;
};

// A file for reading and writing in directory `dir` that has no name: made
// with O_TMPFILE, or, where the file system lacks it, under a private name
// of the pattern above (final name `dir`/.spool) that is unlinked at once,
// the signals held off in between. Nothing of it stays however the program
// ends. Returns the descriptor (close-on-exec), or -1 when none can be made.
int open_unnamed_file(const std::string& dir);

// Removes, in the data directory `dir`, the temporary files
// that an earlier run on data set `name` left: names of the pattern above
// whose final name is one of the data set's own files (name + ".inz",
// ".ind", ".labels", ".ids", ".columns", ".import", or "c<count>.mem",
// "c<count>.zen", "c<count>.state"). Call it only while holding the data set lock. Returns
// how many were removed.
int remove_leftover_temps(const std::string& dir, const std::string& name);

// Removes, in `dir`, every temporary file of the pattern above whose final
// name `own` accepts: for a folder of a companion's outputs, while the
// companion holds a lock on that folder. Returns how many were removed.
int remove_leftover_temps_if(const std::string& dir,
                             const std::function<bool(std::string_view)>& own);
