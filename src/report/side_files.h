// The side files an import may leave beside a data set: "NAME.labels" (one
// label per record, one line each), "NAME.ids" (one id per record, one line
// each) and "NAME.columns" (the column names and how the import scaled
// them). All are optional; a report without them has no labels, numbers
// its records from 1, names its axes x1 .. x<dim> and gives its centres in
// the units of NAME.ind only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "files/column_rotation.h"

constexpr int MAX_LABELS = 1000;  // more distinct labels than this are no classes to compare with

// A text file of one line per record (a line end "\n" or "\r\n"), read
// line after line. It is read through once when opened, each line handed to
// `each`; a file of another number of lines is not used, and `note` says so.
class line_file {
public:
    // `what` names the file in notes and messages ("Labeldatei").
    line_file(const std::string& path, const char* what, std::int64_t n_data, std::string& note,
              const std::function<void(const std::string&)>& each = {});
    ~line_file();
    line_file(const line_file&) = delete;
    line_file& operator=(const line_file&) = delete;

    bool present() const { return file_ != nullptr; }
    // Streams the lines from the first record: rewind(), then next() per record.
    void rewind();
    // The next record's line; stops the run when the file ended early.
    void next(std::string& text);

private:
    std::string path_;
    const char* what_;
    std::FILE* file_ = nullptr;
};

class label_file {
public:
    // Reads the whole file once: checks that it has one line per record and
    // numbers the distinct labels in order of appearance. Without the file
    // (or with a file that does not fit) there are no labels; `note` then
    // says why when the file exists.
    label_file(const std::string& path, std::int64_t n_data, std::string& note);

    bool present() const { return lines_.present(); }
    // Whether the labels can be compared with the clusters (ARI).
    bool comparable() const { return present() && static_cast<int>(names_.size()) <= MAX_LABELS; }
    int count() const { return static_cast<int>(names_.size()); }
    // The distinct labels in order of appearance: the names of the codes.
    const std::vector<std::string>& names() const { return names_; }

    void rewind() { lines_.rewind(); }
    // The next record's label text and its code (-1 when not comparable).
    void next(std::string& text, int& code);

private:
    // Filled while lines_ is opened, so declared before it.
    std::map<std::string, int> codes_;
    std::vector<std::string> names_;
    line_file lines_;
};

// Column names from "NAME.columns" when it lists exactly `dim` of them;
// otherwise "x1" .. "x<dim>".
std::vector<std::string> column_names(const std::string& path, int dim);

// How the import scaled each column: written = (source - center) / scale.
// Empty when "NAME.columns" gives no scaling for all `dim` columns or
// leaves every column as it was (center 0, scale 1). For a data set of
// principal components the columns are the source's, which the rotation
// turns into the `dim` of NAME.ind.
struct column_scaling {
    std::vector<double> center, scale;
    std::vector<std::string> sources;  // with a rotation: the source columns' names
    column_rotation rotation;
    bool present() const { return !center.empty(); }
};

// Reads the "center" and "scale" of each column the importer lists; where
// they are missing, the numbers of the method "scaling" names (z: "mean"
// and "sd"; minmax: "min" and "max" - "min"); and the rotation, when it
// has `dim` components.
column_scaling column_scales(const std::string& path, int dim);
