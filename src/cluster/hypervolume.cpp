/*
 * Rates a partition from its variances in logarithms, so the product over the dimensions is not
 * formed directly, where it could overflow or underflow.
 */
#include "cluster/hypervolume.h"

#include <cmath>

#include "cluster/pass.h"
#include "base/console.h"

static constexpr double DET_MAX_START = -99999.0;  // below any half log-determinant (>= -1554.3)

hypervolume_terms fuzzy_hypervolume(const partition& part, int dim)
{
    hypervolume_terms h;
    h.n_clust = part.n_clust;
    h.det_max = DET_MAX_START;
    for (int i = 0; i < part.n_clust; ++i) {
        double det = 0.0;
        for (int d = 0; d < dim; ++d)
            det = det + std::log(part.var[d][i]);
        // Halving the log takes the square root: variances 4 and 9 give 0.5 * log(36) = log(6).
        h.half_det[i] = 0.5 * det;
        // A NaN fails this comparison, so it never becomes det_max, but it still reaches fhv
        // through the sum.
        if (h.half_det[i] > h.det_max)
            h.det_max = h.half_det[i];
    }
    // Needs the final det_max, hence a second loop; the largest term becomes exp(0) = 1.
    for (int i = 0; i < part.n_clust; ++i)
        h.centred[i] = h.half_det[i] - h.det_max;
    for (int i = 0; i < part.n_clust; ++i) {
        h.scaled[i] = std::exp(h.centred[i]);
        h.sum = h.sum + h.scaled[i];
    }
    h.fhv = std::exp(h.det_max) * h.sum;
    return h;
}

void trace_hypervolume(const trace& out, const hypervolume_terms& h)
{
    out.print("\ndet_max %lf", h.det_max);
    for (int i = 0; i < h.n_clust; ++i) {
        out.print("\ndet_i*0,5 %lf", h.half_det[i]);
        out.print("\ndet-det_max %lf", h.centred[i]);
    }
    for (int i = 0; i < h.n_clust; ++i)
        out.print("\ndet_i %lf exp(det_i) %lf", h.centred[i], h.scaled[i]);
    out.print("\nexp(det_i) sum %lf", h.sum);
    out.print("\nFHV %lf", h.fhv);
}

void check_hypervolume(const hypervolume_terms& h)
{
    if (std::isnan(h.fhv))
        fail("%d Cluster: FHV ist keine Zahl; %s", h.n_clust, SCALE_HINT);
}
