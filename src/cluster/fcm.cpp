#include "cluster/fcm.h"

#include <cmath>

#include "cluster/pass.h"
#include "base/console.h"

void fcm_memberships(run_state& rs)
{
    record_kernel(rs, kernel_kind::fcm);
}

int fcm(run_state& rs, int argc)
{
    worker_team team(pass_workers(rs));
    for (int p = 1;; ++p) {
        pass_header("FCM", p, argc);
        stream_pass(rs, team, kernel_kind::fcm, "fcm() dat.zx-r2-error");
        update_centers(rs);
        check_pass_numbers(rs, "FCM", p);
        if (!next_pass(rs, p))
            return p;
    }
}
