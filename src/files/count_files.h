// The names of the files of one cluster count: the data set's name, "c",
// the count, then what the file holds. The run writes NAMEc<c>.mem,
// NAMEc<c>.zen (files/result_files.h) and NAMEc<c>.state
// (files/count_state.h) beside the data set; the report writes NAMEc<c>.csv
// (or NAMEc<c>.csv.gz), NAMEc<c>-model.csv and NAMEc<c>-classes.csv into
// its folder. Every program builds these names here and reads them back here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// What follows "c<count>" in each kind of file.
namespace count_ending {
inline constexpr std::string_view MEM = ".mem";            // record and its cluster
inline constexpr std::string_view ZEN = ".zen";            // the final centres
inline constexpr std::string_view STATE = ".state";        // the exact final state, files/count_state.h
inline constexpr std::string_view MEMBERSHIPS = ".csv";    // the report's memberships
inline constexpr std::string_view MEMBERSHIPS_GZ = ".csv.gz";  // the same, gzip-compressed
inline constexpr std::string_view MODEL = "-model.csv";    // files/model_file.h
inline constexpr std::string_view CLASSES = "-classes.csv";  // records per class and cluster
}  // namespace count_ending

// "c<n_clust><ending>": the part after the data set's name.
std::string count_suffix(int n_clust, std::string_view ending);

// "<name>c<n_clust><ending>".
std::string count_file_name(std::string_view name, int n_clust, std::string_view ending);

// "<name>c<c><ending>" as it stands, where a text names the file of every count.
std::string count_file_pattern(std::string_view name, std::string_view ending);

std::string mem_name(std::string_view name, int n_clust);         // NAMEc<c>.mem
std::string state_name(std::string_view name, int n_clust);       // NAMEc<c>.state
std::string csv_name(std::string_view name, int n_clust);         // NAMEc<c>.csv
// NAMEc<c>.csv.gz with `gzip`, else NAMEc<c>.csv.
std::string memberships_name(std::string_view name, int n_clust, bool gzip);
std::string model_file_name(std::string_view name, int n_clust);  // NAMEc<c>-model.csv
std::string classes_name(std::string_view name, int n_clust);     // NAMEc<c>-classes.csv

struct count_file_part {
    int n_clust = 0;
    std::string_view rest;  // what follows the count: the ending and anything after it
};

// Splits "c<count><rest>", the count of one or two digits; nothing when
// `suffix` does not start so.
std::optional<count_file_part> split_count_suffix(std::string_view suffix);

// The same for a whole file name of data set `name`: "<name>c<count><rest>".
std::optional<count_file_part> split_count_file(std::string_view file, std::string_view name);
