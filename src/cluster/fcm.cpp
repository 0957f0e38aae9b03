#include "cluster/fcm.h"

#include <cmath>

#include "cluster/pass.h"
#include "run/console.h"

void fcm_memberships(run_state& rs)
{
    record_kernel(rs, kernel_kind::fcm);
}

int fcm(run_state& rs, int argc)
{
    worker_team team(pass_workers(rs));
    for (int p = 1;; ++p) {
        pass_header("FCM", p, argc);
        stream_pass(rs, team, kernel_kind::fcm, "fcm() dat.zw-r2-error");
        update_centers(rs);
        check_pass_numbers(rs, "FCM", p);
        if (!next_pass(rs, p))
            return p;
    }
}

void check_pass_numbers(const run_state& rs, const char* method, int p)
{
    if (!std::isfinite(rs.change))
        fail("%d Cluster, %s-Iteration Nr. %d: Change %g ist keine endliche Zahl; %s", rs.n_clust,
             method, p, rs.change, SCALE_HINT);
    for (int i = 0; i < rs.n_clust; ++i)
        if (std::isnan(rs.n_i[i]))
            fail("%d Cluster, %s-Iteration Nr. %d: die Gewichtssumme von Cluster %d ist keine "
                 "Zahl; %s",
                 rs.n_clust, method, p, i + 1, SCALE_HINT);
}
