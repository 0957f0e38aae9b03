/*
 * Runs FCM on the shared pass code: stream_pass must fill the weighted sums before update_centers
 * divides by them.
 */
#include "cluster/fcm.h"

void fcm_memberships(const partition& part, int dim, record_scratch& r)
{
    record_kernel(part, dim, kernel_kind::fcm, r);
}

void fcm_pass(run_state& rs, const pass_env& env)
{
    stream_pass(rs, env, kernel_kind::fcm, "fcm() dat.zx-r2-error");
    update_centers(rs, rs.dim);
}

int fcm(run_state& rs, const loop_env& env)
{
    return run_passes(rs, "FCM", env, fcm_pass);
}
