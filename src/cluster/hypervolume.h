// Fuzzy hypervolume of an AGG partition: sum over the clusters of the
// square root of the product of their variances; smaller is better.
#pragma once

#include "base/run_state.h"
#include "base/trace.h"

// The hypervolume and the terms it is formed from, in the order they are
// computed, so that the caller can show them.
struct hypervolume_terms {
    int n_clust = 0;
    double det_max = 0.0;            // the largest half log-determinant
    double half_det[MAX_CLUST] = {};  // 0.5 * sum over d of log var[d][i]
    double centred[MAX_CLUST] = {};   // half_det[i] - det_max
    double scaled[MAX_CLUST] = {};    // exp(centred[i])
    double sum = 0.0;                // of scaled[i], in cluster order
    double fhv = 0.0;                // exp(det_max) * sum
};

// The hypervolume of the partition's variances; changes nothing, prints
// nothing.
hypervolume_terms fuzzy_hypervolume(const partition& part, int dim);

// The terms as the run's trace shows them.
void trace_hypervolume(const trace& out, const hypervolume_terms& h);

// An FHV that is not a number stops the run (the data need scaling);
// +inf from finite variances is a valid, if useless, rating.
void check_hypervolume(const hypervolume_terms& h);
