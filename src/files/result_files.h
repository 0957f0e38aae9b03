// The result files of one cluster count, beside the data set: "<name>c<n>.mem"
// (record number and its cluster of largest weight) and "<name>c<n>.zen"
// (the final centres). Each appears complete or not at all.
#pragma once

#include <cstdint>
#include <vector>

#include "base/run_state.h"
#include "files/scratch_io.h"

// Index of the cluster with the largest weight; strictly greater wins, from
// 0.0, so ties go to the lower cluster and a row with nothing above 0.0 to 0.
int best_cluster(const double* w, int n_clust);

void write_results(run_state& rs);

// Stops the run, naming `dir`, when no file can be created in the data
// directory: checked before the first count, so that a read-only directory
// is not found only when the first count's results are written.
void check_results_writable(const char* dir);

// The cluster of every record, block after block in record order: its
// index from 0, one byte each (MAX_CLUST fits).
class assignment_source {
public:
    virtual ~assignment_source() = default;
    // Up to `cap` clusters of the next records; 0 after the last record.
    virtual int next(unsigned char* clusters, int cap) = 0;
};

// The clusters of largest weight in "data.zw" as it stands, for rs.n_clust.
class weight_assignment : public assignment_source {
public:
    explicit weight_assignment(const run_state& rs);
    int next(unsigned char* clusters, int cap) override;

private:
    const run_state& rs_;
    binary_file zw_;
    std::vector<double> rows_;
    std::int64_t done_ = 0;
};

// write_results with the clusters from `source` (n_data of them) instead
// of "data.zw": the same bytes when they are the same clusters.
void write_results_from(run_state& rs, assignment_source& source);
