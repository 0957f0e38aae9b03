// The report's output folder. Every file is written under a private
// temporary name of its own (the program's temporary files, removed on an
// interruption) and renamed into place only when all of them are complete,
// so an error leaves no half-written file and the previous report's files
// stay as they were.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "files/temp_files.h"

class output_dir {
public:
    // Creates the folder when missing; a folder that cannot be written stops
    // the run before any work is done.
    explicit output_dir(const std::string& dir);
    ~output_dir();  // a folder made for a report that did not finish goes again
    output_dir(const output_dir&) = delete;
    output_dir& operator=(const output_dir&) = delete;

    // A new temporary file for the final name `name` in the folder.
    std::FILE* create(const std::string& name);

    // Checks that everything written to `f` reached the file.
    void finish(std::FILE* f);

    // Renames every file to its final name.
    void commit();

    std::string path_of(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
    bool made_ = false;
    bool committed_ = false;
    int slot_ = -1;  // the folder's entry for the interrupt handler
    std::vector<std::unique_ptr<temp_file>> files_;
};
