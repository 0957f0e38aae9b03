// Two indices that keep their meaning in any dimension: the fuzzy
// silhouette of a partition and the log-likelihood (with BIC) of the
// diagonal Gaussian mixture its centres and variances make. Both are
// gathered in one streamed pass per cluster count over blocks of records in
// record order; their memory does not grow with the number of records, and
// every sum takes its terms in an order that no thread count changes.
#pragma once

#include <cstdint>
#include <vector>

#include "report/indices.h"

class worker_team;

// Up to this many records the silhouette is exact; above it, this many
// evenly spread records are rated against all records.
constexpr std::int64_t SILHOUETTE_LIMIT = 5000;

// The records whose silhouettes are taken, ascending: every record when
// n_data <= limit, else record j * n_data / limit for j < limit (the draw of
// the report's scatter sample).
std::vector<std::int64_t> silhouette_rows(std::int64_t n_data, std::int64_t limit = SILHOUETTE_LIMIT);

// Campello and Hruschka's fuzzy silhouette (alpha = 1): the crisp silhouette
// s_j of each rated record from Euclidean mean distances to the hard
// clusters, weighted by the gap between its two largest memberships:
//   FS = sum_j (u1_j - u2_j) s_j / sum_j (u1_j - u2_j).
// s_j = (b - a) / max(a, b) with a the mean distance to the other members of
// its own cluster and b the smallest mean distance to another non-empty
// cluster; 0 in a cluster of one record.
//
// Order of the sums, fixed: the distance sums of one rated record take the
// records in record order (workers split the rated records, never the
// records they are summed over); finish() takes the rated records in order.
class silhouette_pass {
public:
    // rows: silhouette_rows(); rated_x: their values, [k * dim + d], read
    // once and the same for every count. Both stay the caller's and must
    // outlive the pass.
    silhouette_pass(const std::vector<std::int64_t>& rows, const std::vector<double>& rated_x,
                    int dim, int n_clust);

    // `count` consecutive records from record `first` (from 0): values
    // [r * dim + d], hard clusters (from 0) and normalised memberships
    // [r * n_clust + i]. Blocks come in record order, every record once.
    // With a team the rated records are shared among its workers.
    void add_block(std::int64_t first, int count, const double* x, const int* hard, const double* u,
                   worker_team* team = nullptr);

    // FS, or NO_VALUE with fewer than two non-empty clusters or when no
    // rated record has one membership above the others. A rated record
    // whose block never came counts for nothing.
    double finish() const;
    // The same weighted silhouettes averaged within each cluster first,
    // then over the clusters, so a large cluster does not outweigh a small one.
    double finish_macro() const;

private:
    double record_silhouette(std::size_t k) const;
    void sum_distances(std::size_t k_begin, std::size_t k_end, int count, const double* x,
                       const int* hard);

    const std::vector<std::int64_t>& rows_;
    const std::vector<double>& rated_x_;
    int dim_;
    int n_clust_;
    std::vector<double> lanes_;         // with 256-bit vectors: rated_x LANES records side by side
    std::vector<double> dist_;          // [k * n_clust + i]: summed distances of rated record k to cluster i
    std::vector<int> rated_hard_;       // its own cluster, -1 until its block came
    std::vector<double> rated_gap_;     // its u1 - u2
    std::int64_t sizes_[MAX_CLUST] = {};
    std::size_t next_rated_ = 0;        // first rated record not seen yet
};

// The diagonal Gaussian mixture of a partition with variances (pm.var set):
// component i has the weight w_i, the mean centers[.][i] and the variances
// var[.][i]. Its constant ln w_i - 1/2 sum_d ln(2 pi var_di) is formed once.
struct mixture_model {
    mixture_model(const partition_model& pm, const double* weights);

    // ln sum_i w_i N(x; mean_i, diag var_i), by log-sum-exp over the
    // components (largest term taken out), so no density underflows.
    // map_loss, when given, receives -ln of the record's largest posterior
    // probability (0 when one component claims it whole).
    double log_density(const double* x, double* map_loss = nullptr) const;

    int n_clust;
    int dim;
    const double (*centers)[MAX_CLUST];
    const double (*var)[MAX_CLUST];
    double log_norm[MAX_CLUST];  // -infinity for a component of weight 0
};

// The mixture weights of an AGG partition: the weight sums n_i of its last
// pass over their total (the shares the engine's prior squares).
void weight_shares(const double* n_i, int n_clust, double* weights);

// One Gaussian for all records: the data's mean and variances (over n, and
// never below AGG's floor, so a constant column counts as AGG counts it),
// with weight 1. Its BIC beside those of the counts asks whether the data
// need more than one cluster at all.
struct one_cluster {
    one_cluster(const double* mean, const double* variance, int dim);
    partition_model model() const;

    int dim;
    double centers[MAX_DIM][MAX_CLUST] = {};
    double var[MAX_DIM][MAX_CLUST] = {};
};

// The log-likelihood summed record by record; merge() chunk after chunk in
// record order, as index_sums.
struct mixture_sums {
    void add(const mixture_model& mm, const double* x);
    void add_rows(const mixture_model& mm, const double* x, int rows);  // x: [r * dim + d]
    void merge(const mixture_sums& other);

    std::int64_t n = 0;
    double log_lik = 0.0;
    double map_loss = 0.0;  // sum of -ln (largest posterior probability)
};

struct mixture_fit {
    double log_lik = NO_VALUE;
    int params = 0;         // (c - 1) weights + c * dim means + c * dim variances
    double bic = NO_VALUE;  // -2 log_lik + params ln n: the smaller the better
    // BIC + 2 map_loss (Biernacki, Celeux and Govaert's ICL, same sign):
    // components that share their records pay for it, so one elongated
    // cluster is not split into several overlapping ones.
    double icl = NO_VALUE;
};

mixture_fit finish_mixture(const mixture_model& mm, const mixture_sums& s);
