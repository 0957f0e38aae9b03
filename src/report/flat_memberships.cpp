/*
 * Gathers the cluster counts whose centres coincide or whose largest memberships average barely
 * above 1/c, and names them in a single hint line.
 */
#include "report/flat_memberships.h"

namespace {

bool nearly_flat(const count_report& cr)
{
    // The flag decides alone, even when no sampled memberships exist.
    if (cr.flags.coincide)
        return true;
    // One cluster holds every record whole: nothing to flatten.
    if (cr.n_clust < 2 || cr.sample_top.empty())
        return false;
    double sum = 0.0;
    for (double top : cr.sample_top)
        sum += top;
    // For c = 4 the limit is 0.25 * 1.05 = 0.2625: a mean largest membership of 0.26 is nearly
    // flat, 0.30 is not.
    const double even = 1.0 / cr.n_clust;
    return sum / static_cast<double>(cr.sample_top.size()) < even * (1.0 + FLAT_MARGIN);
}

}  // namespace

std::string flat_memberships_hint(const report_data& rd)
{
    if (rd.dim <= MANY_DIMENSIONS)
        return "";
    std::string counts;
    for (const auto& cr : rd.counts)
        if (nearly_flat(cr))
            counts += (counts.empty() ? "" : ", ") + std::to_string(cr.n_clust);
    if (counts.empty())
        return "";
    // The advice to change to method 1 is dropped when the run already used it.
    return "c=" + counts + ": Zentren fallen zusammen oder die Zugehoerigkeiten sind fast "
           "gleich 1/c; in " + std::to_string(rd.dim) +
           " Dimensionen streben sie bei m = 2 dorthin und die Zentren zum Mittelwert. "
           "fuzzclust-import --components (z. B. --components 90%) verringert die Dimensionen" +
           (rd.method == 1 ? "" : ", oder Verfahren 1 (AGG)");
}
