#include "cluster/hypervolume.h"

#include <cmath>

#include "cluster/pass.h"
#include "base/console.h"

static constexpr double DET_MAX_START = -99999.0;  // below any half log-determinant (>= -1554.3)

double fuzzy_hypervolume(const run_state& rs)
{
    double det_i[MAX_CLUST];
    double det_max = DET_MAX_START;
    double sum = 0.0;
    for (int i = 0; i < rs.n_clust; ++i) {
        det_i[i] = 0.0;
        for (int d = 0; d < rs.dim; ++d)
            det_i[i] = det_i[i] + std::log(rs.var[d][i]);
        det_i[i] = 0.5 * det_i[i];
        if (det_i[i] > det_max)
            det_max = det_i[i];
    }
    say("\ndet_max %lf", det_max);
    for (int i = 0; i < rs.n_clust; ++i) {
        say("\ndet_i*0,5 %lf", det_i[i]);
        det_i[i] = det_i[i] - det_max;
        say("\ndet-det_max %lf", det_i[i]);
    }
    for (int i = 0; i < rs.n_clust; ++i) {
        const double e = std::exp(det_i[i]);
        say("\ndet_i %lf exp(det_i) %lf", det_i[i], e);
        sum = sum + e;
    }
    say("\nexp(det_i) sum %lf", sum);
    const double fhv = std::exp(det_max) * sum;
    say("\nFHV %lf", fhv);
    // +inf from finite variances is a valid, if useless, rating; NaN is not.
    if (std::isnan(fhv))
        fail("%d Cluster: FHV ist keine Zahl; %s", rs.n_clust, SCALE_HINT);
    return fhv;
}
