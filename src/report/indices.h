// Validity indices of one cluster count, from the normalised memberships,
// the final centres and, for AGG, the variances. The sums are gathered
// record by record (in fixed chunks, merged in record order) and finished
// once all records are seen.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "base/run_state.h"

constexpr double NO_VALUE = std::numeric_limits<double>::quiet_NaN();

// What the indices need from one cluster count besides the records.
struct partition_model {
    int n_clust = 0;
    int dim = 0;
    bool agg = false;                   // variances exist: FHV, APD and PD
    const double (*centers)[MAX_CLUST];  // final centres [d][i]
    const double (*var)[MAX_CLUST];      // AGG variances [d][i], or null
};

// Sums over records; add() one record at a time, merge() chunk after chunk.
struct index_sums {
    explicit index_sums(int n_clust = 0, int n_labels = 0);

    // u: the record's n_clust memberships; hard: its cluster (from 0);
    // label: its label code, or -1 without labels.
    void add(const partition_model& pm, const double* x, const double* u, int hard, int label);
    void merge(const index_sums& other);

    std::int64_t n = 0;
    double sum_u2 = 0.0;       // sum of u^2
    double sum_ulnu = 0.0;     // sum of -u ln u
    double sum_u2d2 = 0.0;     // sum of u^2 |x - v|^2
    double central[MAX_CLUST] = {};   // S_i: memberships of the central members
    std::int64_t sizes[MAX_CLUST] = {};
    int n_labels = 0;
    std::vector<std::int64_t> table;  // [hard * n_labels + label]
};

struct count_indices {
    double fhv = NO_VALUE, pc = NO_VALUE, pe = NO_VALUE, xb = NO_VALUE;
    double apd = NO_VALUE, pd = NO_VALUE, ari = NO_VALUE;
    double fs = NO_VALUE;                      // fuzzy silhouette (report/validity.h)
    double log_lik = NO_VALUE, bic = NO_VALUE;  // of the Gaussian mixture, with variances only
    double icl = NO_VALUE;                      // BIC + 2 sum -ln (largest posterior), the same
    double icl_full = NO_VALUE;                 // ICL of full-covariance Gaussians fitted to the
                                                // memberships (report/full_mixture.h), any method
    std::int64_t sizes[MAX_CLUST] = {};
    std::int64_t smallest = 0;
};

// fhv: the program's own hypervolume (AGG), else NO_VALUE.
count_indices finish_indices(const partition_model& pm, const index_sums& s, double fhv);

// Hubert and Arabie's adjusted Rand index of a contingency table of `rows`
// x `cols` counts; NO_VALUE when it is undefined (all pairs alike).
double adjusted_rand(const std::vector<std::int64_t>& table, int rows, int cols);

// The indices and which way each one prefers; CHOICE_TABLE
// (report/recommend.h) lists every one, as the page and summary show them.
enum class index_id { fhv, pc, pe, xb, apd, pd, ari, fs, bic };
struct index_info {
    index_id id;
    const char* name;
    bool larger_better;
};

double index_value(const count_indices& ci, index_id id);

// Position in `counts` of the best value of one index (first of equals),
// or -1 when no count has a value.
int best_position(const std::vector<count_indices>& counts, const index_info& info);
