// The report's output folder. Every file is written under a private
// temporary name of its own (the program's temporary files, removed on an
// interruption) and renamed into place only when all of them are complete,
// so an error leaves no half-written file and the previous report's files
// stay as they were. The report holds a lock on the folder while it runs;
// under it, the temporary files that a killed report left there go.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "files/dataset_lock.h"
#include "files/temp_files.h"

class output_dir {
public:
    // Creates the folder when missing and locks it; a folder that cannot be
    // written, or that another report writes to, stops the run before any
    // work is done. Then removes the leftovers of the files a report on
    // data set `name` writes.
    output_dir(const std::string& dir, const std::string& name);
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
    std::unique_ptr<directory_lock> lock_;
    std::vector<std::unique_ptr<temp_file>> files_;
};
