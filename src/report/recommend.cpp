/*
 * Turns the index values of all cluster counts into flags, verdicts and one recommendation with
 * its German wording. judge_count first rules counts out; judge_indices then needs those flags to
 * mark a best count per index, and recommend needs both flags and verdicts. The vectors of counts,
 * flags and n_clusts run in parallel, and best and runner-up are positions in them, turned into
 * cluster numbers only when text is written. The flags also feed ruled_out_reason and next_step,
 * which explain a count that was refused or an answer that names none.
 */
#include "report/recommend.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

constexpr index_info CHOICE_TABLE[CHOICE_COUNT] = {
    {index_id::fhv, "FHV", false}, {index_id::pc, "PC", true},   {index_id::pe, "PE", false},
    {index_id::xb, "XB", false},   {index_id::apd, "APD", true}, {index_id::pd, "PD", true},
    {index_id::ari, "ARI", true},  {index_id::fs, "FS", true},   {index_id::bic, "BIC", false},
};
// A row out of place stops the build, because the table may be subscripted directly with an id
// cast to int.
static_assert(
    [] {
        for (int x = 0; x < CHOICE_COUNT; ++x)
            if (CHOICE_TABLE[x].id != static_cast<index_id>(x))
                return false;
        return true;
    }(),
    "CHOICE_TABLE lists the indices in index_id order");

namespace {

// Values this close count as equal: the rounding of one sum, not a
// difference between partitions.
constexpr double SAME_VALUE = 1e-12;

// The tolerance is relative: at 1000 it is 1e-9. Two zeros are the same, but zero and a nonzero
// value never are, so a range that is flat with an upper end of 0 holds only zeros.
bool same_value(double a, double b)
{
    return std::fabs(a - b) <= SAME_VALUE * std::max(std::fabs(a), std::fabs(b));
}

// Callers subscript with the result unchecked, so an id asked for here must be in the table.
int position_of(index_id id)
{
    for (int x = 0; x < CHOICE_COUNT; ++x)
        if (CHOICE_TABLE[x].id == id)
            return x;
    return -1;
}

std::string number(double v)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.3g", v);
    return buf;
}

// Strict both ways: on a tie neither value is better, and the one found first stays.
bool better(const index_info& info, double a, double b)
{
    return info.larger_better ? a > b : a < b;
}

// The range of an index's finite values over the counts `take` admits.
struct value_range {
    int finite = 0;
    double low = 0.0, high = 0.0;
    void add(double v)
    {
        // The first value sets both ends, so the initial 0.0 never enters the range.
        low = finite == 0 ? v : std::min(low, v);
        high = finite == 0 ? v : std::max(high, v);
        ++finite;
    }
    bool flat() const { return finite >= 2 && same_value(low, high); }
};

// Why an index marks nothing.
enum class flatness { none, no_value, one_value, flat_all, flat_eligible };

// Finds the best eligible count and both value ranges in one pass, then withdraws the mark if the
// values do not tell the counts apart. v must arrive with best at -1; value_at is left as it was
// on the early return.
flatness judge_one(const std::vector<count_indices>& counts, const std::vector<count_flags>& flags,
                   const index_info& info, index_verdict& v, double& value_at)
{
    bool applies = false;
    value_range all, eligible;
    for (std::size_t k = 0; k < counts.size(); ++k) {
        const double value = index_value(counts[k], info.id);
        // NaN means the index does not apply to the count. An infinite value does apply but is not
        // usable, so an index with only infinite values ends as no_value rather than being passed
        // over in silence.
        applies = applies || !std::isnan(value);
        if (!std::isfinite(value))
            continue;
        all.add(value);
        if (!flags[k].eligible())
            continue;
        eligible.add(value);
        if (v.best < 0 || better(info, value, index_value(counts[static_cast<std::size_t>(v.best)], info.id)))
            v.best = static_cast<int>(k);
    }
    // Flatness means nothing for a single count. Its best mark, if it got one, stays, and
    // recommend can still name that count.
    if (!applies || counts.size() < 2)
        return flatness::none;
    flatness f = flatness::none;
    // The order goes from the widest reason to the narrowest. flat() needs two values, so a sole
    // eligible count does not make the index degenerate and keeps its mark.
    if (all.finite == 0)
        f = flatness::no_value;
    else if (all.finite == 1)
        f = flatness::one_value;
    else if (all.flat())
        f = flatness::flat_all;
    else if (eligible.flat())
        f = flatness::flat_eligible;
    if (f != flatness::none) {
        v.best = -1;
        v.degenerate = true;
    }
    // With flat_all there may be no eligible value at all, so the common value comes from the full
    // range.
    value_at = f == flatness::flat_all ? all.high : eligible.high;
    return f;
}

std::string flat_note(const std::string& names, bool plural, flatness f, double value, int dim)
{
    switch (f) {
    case flatness::none: return "";
    case flatness::no_value: return names + " hat bei keiner Clusterzahl einen endlichen Wert";
    case flatness::one_value: return names + " hat nur bei einer Clusterzahl einen Wert";
    case flatness::flat_all:
    case flatness::flat_eligible: break;
    }
    const std::string where = f == flatness::flat_all ? "Clusterzahl" : "zulaessigen Clusterzahl";
    // An exact comparison is enough, since a flat range reaches 0 only when both its ends are 0.
    if (value != 0.0)
        return names + " ist bei jeder " + where + " gleich (" + number(value) + ")";
    std::string t = names + (plural ? " sind" : " ist") + " 0 bei jeder " + where;
    // APD and PD count the central members, records within scaled distance
    // 1 of a centre; in many dimensions almost every record lies far beyond
    // (its squared scaled distance has about `dim` as its mean).
    if (names.find("PD") != std::string::npos)
        t += ": kein Datensatz liegt innerhalb des skalierten Abstands 1 eines Zentrums (" +
             std::to_string(dim) + " Dimensionen)";
    return t;
}

}  // namespace

std::int64_t smallest_allowed(int dim) { return std::max(2, dim + 1); }

count_flags judge_count(const count_indices& ci, int n_clust, int dim, const double* centers)
{
    count_flags f;
    f.small = ci.smallest < smallest_allowed(dim);
    // An infinite XB passes this test and a NaN fails it; in the latter case the row comparison
    // below decides alone.
    f.coincide = ci.xb >= COINCIDE_XB;
    for (int i = 0; i < n_clust && !f.coincide; ++i)
        for (int j = i + 1; j < n_clust && !f.coincide; ++j)
            f.coincide = std::equal(centers + i * dim, centers + (i + 1) * dim, centers + j * dim);
    return f;
}

std::vector<index_verdict> judge_indices(const std::vector<count_indices>& counts,
                                         const std::vector<count_flags>& flags, int dim)
{
    std::vector<index_verdict> out(CHOICE_COUNT);
    flatness kind[CHOICE_COUNT];
    double value[CHOICE_COUNT] = {};
    for (int x = 0; x < CHOICE_COUNT; ++x)
        kind[x] = judge_one(counts, flags, CHOICE_TABLE[x], out[static_cast<std::size_t>(x)], value[x]);
    // The notes wait until all verdicts are in, because two of them may be replaced by a joint
    // one.
    for (int x = 0; x < CHOICE_COUNT; ++x)
        out[static_cast<std::size_t>(x)].note = flat_note(CHOICE_TABLE[x].name, false, kind[x], value[x], dim);
    // APD and PD at 0 together: one note for both.
    const int apd = position_of(index_id::apd), pd = position_of(index_id::pd);
    // The kinds must match as well as the values, since the wording differs between all counts and
    // the eligible ones. Both verdicts receive the identical string, which verdict_notes then
    // reduces to one.
    if (kind[apd] == kind[pd] && (kind[apd] == flatness::flat_all || kind[apd] == flatness::flat_eligible) &&
        value[apd] == 0.0 && value[pd] == 0.0)
        out[static_cast<std::size_t>(apd)].note = out[static_cast<std::size_t>(pd)].note =
            flat_note("APD und PD", true, kind[apd], 0.0, dim);
    return out;
}

std::vector<std::string> verdict_notes(const std::vector<index_verdict>& verdicts)
{
    std::vector<std::string> notes;
    for (const auto& v : verdicts)
        if (!v.note.empty() && std::find(notes.begin(), notes.end(), v.note) == notes.end())
            notes.push_back(v.note);
    return notes;
}

namespace {

// Which of XB and BIC name the recommended count as well.
std::string agreement(const std::vector<index_verdict>& verdicts, const std::vector<int>& n_clusts,
                      int best)
{
    std::string same, other;
    for (index_id id : {index_id::xb, index_id::bic}) {
        const int x = position_of(id);
        const int b = verdicts[static_cast<std::size_t>(x)].best;
        // An index without a mark neither agrees nor disagrees, so it is left out of the text.
        if (b < 0)
            continue;
        if (b == best)
            same += std::string(same.empty() ? "" : " und ") + CHOICE_TABLE[x].name;
        else
            other += std::string(other.empty() ? "" : ", ") + CHOICE_TABLE[x].name + " waehlt " +
                     std::to_string(n_clusts[static_cast<std::size_t>(b)]);
    }
    // With counts 2, 3, 4 and best at position 1, XB marking position 1 and BIC position 2 give ";
    // XB ebenso; BIC waehlt 4".
    std::string t;
    if (!same.empty())
        t += "; " + same + " ebenso";
    if (!other.empty())
        t += "; " + other;
    return t;
}

}  // namespace

// The tests run in a fixed order: no eligible count, no FS mark, one cluster suffices, weak
// structure decided by ICL, and last the silhouette with its possible step to the next count. Each
// earlier exit leaves the later ones unasked.
recommendation recommend(const std::vector<count_indices>& counts, const std::vector<int>& n_clusts,
                         const std::vector<count_flags>& flags,
                         const std::vector<index_verdict>& verdicts, double bic_one)
{
    recommendation rec;
    const auto at = [&](int k) -> const count_indices& { return counts[static_cast<std::size_t>(k)]; };
    const auto count_of = [&](int k) { return n_clusts[static_cast<std::size_t>(k)]; };
    // The eligible counts by ICL, lowest first (first of equals).
    int eligible = 0, best_icl = -1, second_icl = -1;
    for (std::size_t k = 0; k < counts.size(); ++k) {
        if (!flags[k].eligible())
            continue;
        ++eligible;
        const int x = static_cast<int>(k);
        if (!std::isfinite(counts[k].icl))
            continue;
        // A new lowest pushes the old one down to second. ICL values 50, 40, 45 give position 1 as
        // best and, after 50 held the place briefly, position 2 as second.
        if (best_icl < 0 || counts[k].icl < at(best_icl).icl) {
            second_icl = best_icl;
            best_icl = x;
        } else if (second_icl < 0 || counts[k].icl < at(second_icl).icl) {
            second_icl = x;
        }
    }
    const index_verdict& fs = verdicts[static_cast<std::size_t>(position_of(DECIDING_INDEX))];
    // Asked before the FS mark, which is also absent when nothing is eligible; otherwise the
    // reason given would be the wrong one.
    if (eligible == 0) {
        rec.rule = "keine Clusterzahl ist zulaessig: jede hat zu kleine Cluster oder zusammenfallende Zentren";
        return rec;
    }
    if (fs.best < 0) {
        // The note is empty when FS has finite values to compare but none at an eligible count, or
        // when it applies nowhere.
        rec.rule = fs.note.empty() ? "FS ist bei keiner zulaessigen Clusterzahl bestimmt" : fs.note;
        return rec;
    }
    // One Gaussian claims every record whole: its ICL is its BIC.
    if (std::isfinite(bic_one) && best_icl >= 0 && bic_one <= at(best_icl).icl) {
        rec.rule = "ein einziger Gauss-Cluster hat das kleinere ICL (" + number(bic_one) + ")";
        rec.one_cluster = true;
        return rec;
    }
    int second = -1;
    for (std::size_t k = 0; k < counts.size(); ++k) {
        // The mark itself is passed over, so second may equal it in FS but never exceed it.
        if (!flags[k].eligible() || static_cast<int>(k) == fs.best || !std::isfinite(counts[k].fs))
            continue;
        if (second < 0 || counts[k].fs > at(second).fs)
            second = static_cast<int>(k);
    }
    const double top = at(fs.best).fs;
    char buf[200];
    // Without any finite ICL the weak case falls through to the silhouette, and the warning is
    // added to that rule further down.
    if (top < WEAK_SILHOUETTE && best_icl >= 0) {
        // Columns without structure blur every distance the silhouette
        // compares; the mixture weighs each dimension by its own spread.
        rec.best = best_icl;
        rec.runner_up = second_icl;
        std::snprintf(buf, sizeof buf, "FS hoechstens %s, unter %s: nur schwache Clusterstruktur; kleinstes ICL (%.1f)",
                      number(top).c_str(), number(WEAK_SILHOUETTE).c_str(), at(best_icl).icl);
        rec.rule = buf;
        rec.rule += agreement(verdicts, n_clusts, rec.best);
        return rec;
    }
    // Asked of full covariances: per-dimension variances reward splitting
    // a cluster that lies at an angle to the axes.
    const bool split = second >= 0 && count_of(second) == count_of(fs.best) + 1 &&
                       std::isfinite(at(second).icl_full) && std::isfinite(at(fs.best).icl_full) &&
                       at(second).icl_full < at(fs.best).icl_full;
    rec.best = split ? second : fs.best;
    rec.runner_up = split ? fs.best : second;
    if (split) {
        std::snprintf(buf, sizeof buf, "groesste unscharfe Silhouette bei %d (FS %s), %d hat das kleinere ICL mit vollen Kovarianzen (%.1f gegen %.1f)",
                      count_of(fs.best), number(top).c_str(), count_of(second), at(second).icl_full, at(fs.best).icl_full);
        rec.rule = buf;
    } else {
        rec.rule = eligible == 1 ? "einzige zulaessige Clusterzahl, FS " + number(top)
                                 : "groesste unscharfe Silhouette, FS " + number(top);
    }
    // Reached with a weak silhouette only when no eligible count had a finite ICL.
    if (top < WEAK_SILHOUETTE)
        rec.rule += "; FS unter " + number(WEAK_SILHOUETTE) + ": nur schwache Clusterstruktur";
    rec.rule += agreement(verdicts, n_clusts, rec.best);
    return rec;
}

std::string ruled_out_reason(const count_indices& ci, const count_flags& f, int n_clust, int dim,
                             const double* centers)
{
    if (f.eligible())
        return "";
    std::string t = "c=" + std::to_string(n_clust) + ": ";
    if (f.small) {
        int at = 0;
        for (int i = 1; i < n_clust; ++i)
            if (ci.sizes[i] < ci.sizes[at])
                at = i;
        t += "Cluster " + std::to_string(at + 1) + " haelt " + std::to_string(ci.sizes[at]) +
             " Datensaetze, weniger als " + std::to_string(smallest_allowed(dim)) + " (Dimensionen + 1)";
    }
    if (f.coincide) {
        // The closest two centres are the ones that coincide.
        int a = 0, b = 1;
        // Squared distances order the pairs as well as distances would. Starting at HUGE_VAL lets
        // the first finite distance replace the default pair.
        double closest = HUGE_VAL;
        for (int i = 0; i < n_clust; ++i)
            for (int j = i + 1; j < n_clust; ++j) {
                double s = 0.0;
                for (int d = 0; d < dim; ++d) {
                    const double g = centers[i * dim + d] - centers[j * dim + d];
                    s = s + g * g;
                }
                if (s < closest) {
                    closest = s;
                    a = i;
                    b = j;
                }
            }
        t += std::string(f.small ? "; " : "") + "die Zentren von Cluster " + std::to_string(a + 1) +
             " und " + std::to_string(b + 1) + " fallen zusammen";
        // An infinite XB, as equal centres may give, is left out of the text.
        if (std::isfinite(ci.xb))
            t += " (XB " + number(ci.xb) + ")";
    }
    return t;
}

std::string next_step(const std::vector<count_flags>& flags, bool agg, int dim, bool one_cluster)
{
    // Fewer dimensions or other counts do not make clusters the data lack.
    if (one_cluster)
        return "Naechster Schritt: die Daten zeigen keine Cluster, die ein einziger Gauss-Cluster nicht "
               "ebenso gut beschreibt; andere Spalten waehlen (fuzzclust-import --columns) oder die "
               "Datensaetze als eine Gruppe behandeln";
    // Each flag is pooled over all counts: one affected count is enough to steer the advice.
    bool coincide = false, small = false;
    for (const auto& f : flags) {
        coincide = coincide || f.coincide;
        small = small || f.small;
    }
    std::string t = "Naechster Schritt: ";
    // Merging centres take precedence over small clusters when both occur without AGG.
    if (coincide && !agg)
        // m = 2 flattens the memberships towards 1/c as the dimension grows,
        // and the centres run together towards the mean.
        return t + "FCM laesst in " + std::to_string(dim) +
               " Dimensionen die Zentren zusammenlaufen; Verfahren 1 (AGG) versuchen oder mit "
               "fuzzclust-import --components weniger Dimensionen waehlen";
    if (small)
        return t + "weniger Dimensionen (fuzzclust-import --components oder --columns) oder "
                   "kleinere Clusterzahlen "
                   "(--clusters) waehlen, oder Verfahren 1 (AGG) versuchen";
    return t + "Verfahren 1 (AGG) versuchen oder mit fuzzclust-import --components weniger "
               "Dimensionen waehlen";
}

std::string recommendation_line(const recommendation& rec, const std::vector<int>& n_clusts)
{
    // Must come before the subscript below, since -1 is no position; the rule then holds the
    // reason for refusing.
    if (rec.best < 0)
        return "Empfehlung: keine Clusterzahl (" + rec.rule + ")";
    std::string t = "Empfehlung: " + std::to_string(n_clusts[static_cast<std::size_t>(rec.best)]) +
                    " Cluster (" + rec.rule + ")";
    if (rec.runner_up >= 0)
        t += "; danach " + std::to_string(n_clusts[static_cast<std::size_t>(rec.runner_up)]);
    return t;
}
