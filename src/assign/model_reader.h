// Reads a model file of fuzzclust-report (files/model_file.h) and checks it
// against what the command asks for and the data set it is applied to.
#pragma once

#include <string>
#include <vector>

#include "files/model_file.h"

struct model_request {
    std::string dataset;                 // the data set's name, for messages
    int method = 0;
    int n_clust = 0;
    std::vector<std::string> columns;    // the data set's column names, dim of them
    std::vector<std::string> sources;    // a rotated data set's source columns, else none
    std::string base;                    // its files without suffix ("../dats/iris"), for messages
    long long records = 0;               // its record count, from NAME.inz
    std::string digest;                  // of its files now, as dataset_digest gives it
};

// The model at `path`. A missing file, another layout, a model of another
// method, count or data set (dimensions, column names, record count, the
// digest of its files), a row missing for the kernel of the last pass, or
// values no fit gives (a variance below the engine's floor, priors outside
// [0, 1] or not from shares that sum to 1) stops with a run_error naming
// the file, and the line and column of a value.
fitted_model read_model(const std::string& path, const model_request& want);
