// The report's output folder. Every file is written under a private
// temporary name of its own (created exclusively, never through a link) and
// renamed into place only when all of them are complete, so an error leaves
// no half-written file and the previous report's files stay as they were.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

class output_dir {
public:
    // Creates the folder when missing; a folder that cannot be written stops
    // the run before any work is done.
    explicit output_dir(const std::string& dir);
    ~output_dir();  // removes every temporary file not yet committed
    output_dir(const output_dir&) = delete;
    output_dir& operator=(const output_dir&) = delete;

    // A new temporary file for the final name `name` in the folder.
    std::FILE* create(const std::string& name);

    // Closes `f` and checks that everything reached the file.
    void finish(std::FILE* f);

    // Renames every finished file to its final name.
    void commit();

    std::string path_of(const std::string& name) const { return dir_ + "/" + name; }

private:
    struct pending {
        std::string final_name, temp_path;
        std::FILE* file;
    };
    std::string dir_;
    std::vector<pending> files_;
};
