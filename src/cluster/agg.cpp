/*
 * Each AGG pass turns the stored weights into priors, variances and log-determinants, then derives
 * new weights and centres from them, all through the shared run state.
 */
#include "cluster/agg.h"

#include <cmath>

#include "cluster/pass.h"

void variance_step(run_state& rs, const pass_env& env)
{
    for (int i = 0; i < rs.n_clust; ++i)
        rs.prior[i] = std::pow(rs.n_i[i] / rs.n_total, rs.m);
    for (int d = 0; d < rs.dim; ++d)
        for (int i = 0; i < rs.n_clust; ++i)
            rs.var[d][i] = 0.0;
    stream_variance_sums(rs, env, "a_mtrx_pi() dat.zx-r1-error");
    double mean = 0.0;
    for (int i = 0; i < rs.n_clust; ++i) {
        rs.log_det[i] = 0.0;
        for (int d = 0; d < rs.dim; ++d) {
            double t = rs.var[d][i] / rs.n_i[i];
            // Negated so that NaN takes the floor too: a cluster with n_i = 0 and a zero sum gives
            // 0/0, which fails the comparison.
            if (!(t >= VAR_FLOOR))
                t = VAR_FLOOR;
            rs.log_det[i] = rs.log_det[i] + std::log(t);
            rs.var[d][i] = t;
        }
        mean = mean + rs.log_det[i];
    }
    mean = mean / static_cast<double>(rs.n_clust);
    // Centred on zero, so only differences between clusters count: -2 and 4 have mean 1 and become
    // -3 and 3.
    for (int i = 0; i < rs.n_clust; ++i)
        rs.log_det[i] = rs.log_det[i] - mean;
}

void agg_memberships(const partition& part, int dim, record_scratch& r)
{
    record_kernel(part, dim, kernel_kind::agg, r);
}

void agg_weights_step(run_state& rs, const pass_env& env)
{
    stream_pass(rs, env, kernel_kind::agg, "agg() dat.zx-r2-error");
    rs.n_total = 0.0;
    for (int i = 0; i < rs.n_clust; ++i)
        rs.n_total = rs.n_total + rs.n_i[i];
    update_centers(rs, rs.dim);
}

void agg_pass(run_state& rs, const pass_env& env)
{
    // Must come first: the weights step overwrites the n_i, n_total and stored weights read here.
    variance_step(rs, env);
    agg_weights_step(rs, env);
}

int agg(run_state& rs, const loop_env& env)
{
    return run_passes(rs, "AGG", env, agg_pass);
}
