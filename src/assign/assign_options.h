// The command line of fuzzclust-assign, read with CLI11 as the importer
// reads its own: CLI11 only splits the words; every check and message is
// the program's own (German), and the usage text is written here.
#pragma once

#include <string>

#include "import/import_options.h"

struct assign_options {
    std::string name;              // the data set
    int method = 0;                // as fuzzclust and the report take it
    int n_clust = 0;               // the cluster count whose model is applied
    std::string file;              // the CSV file of the records
    std::string dats = "../dats";  // data directory
    std::string model;             // empty: the report's model file of the data set
    std::string out;               // empty: standard output
    dialect_options dialect;       // what is not given is guessed, as the importer does
    bool drop_missing = false;     // --missing drop
    bool help = false;
};

extern const char* const ASSIGN_USAGE;

// Reads the command line; a bad one stops with a run_error. The data set
// name, the method and the count are checked against the data set later.
assign_options parse_assign_options(int argc, char** argv);
