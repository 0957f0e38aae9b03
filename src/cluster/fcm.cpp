#include "cluster/fcm.h"

void fcm_memberships(run_state& rs)
{
    record_kernel(rs, kernel_kind::fcm);
}

void fcm_pass(run_state& rs, const pass_env& env)
{
    stream_pass(rs, env, kernel_kind::fcm, "fcm() dat.zx-r2-error");
    update_centers(rs);
}

int fcm(run_state& rs, pass_pause pause, const trace& out)
{
    return run_passes(rs, "FCM", pause, out, fcm_pass);
}
