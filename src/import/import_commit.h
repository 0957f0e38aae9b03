// The data set an import writes: claimed before the first pass, committed
// after the last. A new data set has no parameter file to lock, so the
// data directory is locked instead (made, with its missing parents, when
// needed, and removed again unless the import completes: a refused or
// interrupted import leaves nothing behind). The commit writes NAME.columns
// and NAME.inz and renames every file in one step that readers see whole
// or not at all, NAME.inz last.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "files/dataset_lock.h"
#include "import/import_files.h"
#include "import/import_options.h"
#include "import/import_summary.h"
#include "import/record_passes.h"

// The data directory, made with its missing parents when needed; what it
// made is removed again unless kept.
class data_directory {
public:
    explicit data_directory(const std::string& dir);
    data_directory(const data_directory&) = delete;
    data_directory& operator=(const data_directory&) = delete;
    ~data_directory();

    void keep();

private:
    void forget();

    std::vector<std::filesystem::path> made_;  // deepest first
    std::vector<int> slots_;                   // their places in the interrupt table
    bool kept_ = false;
};

class dataset_claim {
public:
    // Locks the data set (or the data directory); without --force, a data
    // set that exists or was left half replaced is refused.
    explicit dataset_claim(const import_options& o);
    dataset_claim(const dataset_claim&) = delete;
    dataset_claim& operator=(const dataset_claim&) = delete;

    // The data directory exists from here on.
    void make_directory();

    // NAME.columns and NAME.inz written, then every file renamed; an older
    // NAME.labels goes when there is no label.
    void commit(const import_findings& f, const outputs& out, data_files& files);

private:
    const import_options& o_;
    // Released in the reverse order: the directory lock, then what was
    // made of the directory, then the data set's lock.
    std::optional<dataset_lock> lock_;
    std::optional<data_directory> dir_;
    std::optional<directory_lock> dir_lock_;
};
