// The side files an import may leave beside a data set: "NAME.labels" (one
// label per record, one line each) and "NAME.columns" (the column names).
// Both are optional; a report without them has no labels and no axis names.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

constexpr int MAX_LABELS = 1000;  // more distinct labels than this are no classes to compare with

class label_file {
public:
    // Reads the whole file once: checks that it has one line per record and
    // numbers the distinct labels in order of appearance. Without the file
    // (or with a file that does not fit) there are no labels; `note` then
    // says why when the file exists.
    label_file(const std::string& path, std::int64_t n_data, std::string& note);
    ~label_file();
    label_file(const label_file&) = delete;
    label_file& operator=(const label_file&) = delete;

    bool present() const { return present_; }
    // Whether the labels can be compared with the clusters (ARI).
    bool comparable() const { return present_ && static_cast<int>(names_.size()) <= MAX_LABELS; }
    int count() const { return static_cast<int>(names_.size()); }

    // Streams the labels from the first record: rewind(), then next() per record.
    void rewind();
    // The next record's label text and its code (-1 when not comparable).
    void next(std::string& text, int& code);

private:
    std::string path_;
    bool present_ = false;
    std::FILE* file_ = nullptr;
    std::map<std::string, int> codes_;
    std::vector<std::string> names_;
};

// Column names from "NAME.columns" when it lists exactly `dim` of them;
// otherwise "x1" .. "x<dim>".
std::vector<std::string> column_names(const std::string& path, int dim);
