// Gaussians with full covariances fitted to a partition's memberships: one
// M-step (weights, means and covariances weighted by the memberships),
// then its log-likelihood, BIC and ICL over the records.
//
// A mixture with per-dimension variances (AGG's) can only describe a
// cluster elongated at an angle to the axes by several clusters along it,
// so its ICL rewards splitting such a cluster; with full covariances one
// tilted cluster is one component. The question "is c + 1 better than c"
// is asked of this mixture, whichever method made the memberships.
#pragma once

#include <cstdint>
#include <vector>

#include "report/validity.h"

// The membership-weighted moments of every cluster, taken about the
// count's centres (so that the covariances need no large cancellation);
// merge() chunk after chunk in record order gives the same sums for any
// number of workers.
struct full_moments {
    full_moments(int n_clust, int dim);
    // x: the record; u: its n_clust memberships; centers: [i * dim + d].
    void add(const double* x, const double* u, const double* centers);
    void merge(const full_moments& other);

    int n_clust, dim;
    std::int64_t n = 0;
    std::vector<double> w;  // [i]: sum of u_i
    std::vector<double> m;  // [i * dim + d]: sum of u_i (x_d - v_d)
    std::vector<double> q;  // [i][lower triangle]: sum of u_i (x_a - v_a)(x_b - v_b), b <= a
};

class full_mixture {
public:
    // From the moments; usable() is false where a cluster carries no more
    // weight than dimensions or its covariance is (nearly) singular: its
    // likelihood would then measure the singularity, not the fit.
    full_mixture(const full_moments& mo, const double* centers);

    bool usable() const { return usable_; }
    int n_clust() const { return n_clust_; }
    int dim() const { return dim_; }

    // ln of the mixture density at x; *map_loss = -ln (largest posterior).
    double log_density(const double* x, double* map_loss) const;

private:
    int n_clust_, dim_;
    bool usable_ = false;
    std::vector<double> mean_;      // [i * dim + d]
    std::vector<double> chol_;      // [i][dim x dim], lower triangle: covariance = L L^T
    std::vector<double> log_norm_;  // [i]: ln weight - (dim ln 2 pi + ln det) / 2
};

struct full_sums {
    void add(const full_mixture& fm, const double* x);
    void merge(const full_sums& other);

    std::int64_t n = 0;
    double log_lik = 0.0;
    double map_loss = 0.0;
};

// params: (c - 1) weights + c * dim means + c * dim (dim + 1) / 2 covariances.
mixture_fit finish_full(const full_mixture& fm, const full_sums& s);
