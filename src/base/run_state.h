// The state of a run, in the small types its steps take: the data set's
// header, the partition of the count being processed, and the table of
// centre models. A kernel or step takes the one it needs (a test builds its
// own); run_state composes them for the driver, which creates it zeroed,
// fills it stage by stage and passes it on. The one-record scratch of the
// named steps is the caller's (record_scratch), the open "data.zx" the
// count loop's, the trace the caller's choice: none of them lives here.
#pragma once

// Fixed limits; every array below is sized by them.
constexpr int MAX_DIM = 150;       // values per record
constexpr int MAX_CLUST = 10;      // largest cluster count
constexpr int MAX_MODELS = 50;     // centre models of one run, c_min + ... + c_max
constexpr int MAX_NAME_LEN = 19;   // characters of a data set name
constexpr int MAX_SEARCH = 50000;  // records the centre search can hold
constexpr int PATH_LEN = 40;       // a data set file's path with its zero; the longest is 34 characters

// What the parameter file's header and the user's choice say of the data set.
struct dataset_header {
    int n_data;                      // number of records
    int c_min;                       // smallest cluster count of the run
    int c_max;                       // largest cluster count of the run
    int dim;                         // values per record
    char dataset[MAX_NAME_LEN + 1];  // data set name, zero-terminated
};

// The partition of one cluster count as the passes move it.
struct partition {
    int n_clust;                              // cluster count being processed
    double centers[MAX_DIM][MAX_CLUST];       // coordinate d of centre i at [d][i]
    double pass_centers[MAX_DIM][MAX_CLUST];  // centres the latest pass weighed from, before its update
    double var[MAX_DIM][MAX_CLUST];           // AGG variance of cluster i in dimension d at [d][i]
    double log_det[MAX_CLUST];                // centred log-determinant of cluster i (AGG)
    double prior[MAX_CLUST];                  // AGG prior of cluster i
    double n_i[MAX_CLUST];                    // weight sum of cluster i
    double sum_ux[MAX_DIM][MAX_CLUST];        // weighted coordinate sum at [d][i]
    double change;                            // squared movement of all centres in the last update
    double n_total;                           // total weight of all clusters (AGG)
    double m;                                 // fuzzifier, 2.0; exponent of the AGG priors
    double exp_factor;                        // 0.5 * m; factor in the AGG kernel's exponent
};

// The centre models of every count of the run, c_min's first.
struct model_table {
    double models[MAX_DIM][MAX_MODELS];  // coordinate d of centre model q at [d][q]
    bool read_models;                    // true: models from the parameter file; false: searched
};

// One record through the named one-record steps.
struct record_scratch {
    double x[MAX_DIM];    // the record, coordinate d at [d]
    double u[MAX_CLUST];  // its kernel values, then its weights
};

struct run_state : dataset_header, partition, model_table {
    int n_threads;  // workers for the passes and the search; 0 until resolved
};
