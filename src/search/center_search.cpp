#include "search/center_search.h"

#include "run/console.h"

double sq_distance(const run_state& rs, const double* a, const double* b)
{
    double s = 0.0;
    for (int d = 0; d < rs.dim; ++d) {
        const double t = a[d] - b[d];
        s = s + t * t;
    }
    return s;
}

void search_centers(run_state& rs, int n_data, int c_min, int c_max, int neighbour_pct)
{
    (void)rs;
    (void)n_data;
    (void)c_min;
    (void)c_max;
    (void)neighbour_pct;
    wait_key();
}
