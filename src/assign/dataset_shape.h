// What fuzzclust-assign takes from the data set the model was fitted to:
// its dimensions and cluster range from NAME.inz, and, when the importer
// wrote NAME.columns, the names of its columns, their places in the CSV
// file it came from and the scaling the importer applied to them, and the
// principal axes it rotated them onto (--components).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "files/column_rotation.h"

struct dataset_column {
    std::string name;      // as NAME.columns names it, "x<d>" without one (the report's names)
    int number = 0;        // its place in the source CSV file, from 1 (0 without NAME.columns)
    double center = 0.0;   // written = (source - center) / scale
    double scale = 1.0;
    // The range of the data set's own source values, when NAME.columns
    // has it: new values mostly beyond it were measured otherwise.
    bool ranged = false;
    double min = 0.0, max = 0.0;
};

struct dataset_shape {
    long long n_data = 0;
    int dim = 0, c_min = 0, c_max = 0;
    std::string columns_path;            // NAME.columns, for messages
    bool described = false;              // NAME.columns was read
    bool header = false;                 // the source had a header line: columns are found by name
    bool scaled = false;                 // the importer wrote (value - center) / scale
    std::size_t source_fields = 0;       // fields of the source's records (described only)
    // The columns read from a record: dim of them, in the order of NAME.ind,
    // or with a rotation the source columns it rotates.
    std::vector<dataset_column> columns;
    column_rotation rotation;            // present: NAME.ind holds its components
};

// Reads NAME.inz (its header, with the program's checks) and NAME.columns
// in the data directory `dats`. A NAME.columns that is not the importer's,
// or that gives another number of columns (or components) than NAME.inz
// has dimensions, stops with a run_error.
dataset_shape read_dataset_shape(const std::string& dats, const std::string& name);
