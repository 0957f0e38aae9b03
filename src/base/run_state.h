// The one mutable record of a run. The driver creates it zeroed, fills it
// stage by stage and passes it by reference to every step; nothing else in
// the program keeps state between calls.
#pragma once

#include <cstdio>

// Fixed limits; every array below is sized by them.
constexpr int MAX_DIM = 150;       // values per record
constexpr int MAX_CLUST = 10;      // largest cluster count
constexpr int MAX_MODELS = 50;     // centre models of one run, c_min + ... + c_max
constexpr int MAX_NAME_LEN = 19;   // characters of a data set name
constexpr int MAX_SEARCH = 50000;  // records the centre search can hold
constexpr int PATH_LEN = 40;       // a data set file's path with its zero; the longest is 34 characters

struct run_state {
    double x[MAX_DIM];                   // record being processed, coordinate d at [d]
    double centers[MAX_DIM][MAX_CLUST];  // coordinate d of centre i at [d][i]
    double pass_centers[MAX_DIM][MAX_CLUST];  // centres the latest pass weighed from, before its update
    double models[MAX_DIM][MAX_MODELS];  // coordinate d of centre model q at [d][q]
    double prior[MAX_CLUST];             // AGG prior of cluster i
    double n_i[MAX_CLUST];               // weight sum of cluster i
    double u[MAX_CLUST];                 // kernel values, then weights, of the current record
    double log_det[MAX_CLUST];           // centred log-determinant of cluster i (AGG)
    double sum_ux[MAX_DIM][MAX_CLUST];   // weighted coordinate sum at [d][i]
    double var[MAX_DIM][MAX_CLUST];      // AGG variance of cluster i in dimension d at [d][i]
    bool read_models;                    // true: models from the parameter file; false: searched
    int n_data;                          // number of records
    int n_clust;                         // cluster count being processed
    int c_min;                           // smallest cluster count of the run
    int c_max;                           // largest cluster count of the run
    int dim;                             // values per record
    double m;                            // fuzzifier, 2.0; exponent of the AGG priors
    double exp_factor;                   // 0.5 * m; factor in the AGG kernel's exponent
    double change;                       // squared movement of all centres in the last update
    double n_total;                      // total weight of all clusters (AGG)
    char dataset[MAX_NAME_LEN + 1];      // data set name, zero-terminated
    std::FILE* zx;                       // read stream on "data.zx" during the cluster-count loop
    int n_threads;                       // workers for the passes and the search; 0 until resolved
};
