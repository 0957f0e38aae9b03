// From the indices of every cluster count to the report's answer: which
// counts may be recommended at all, which index marks which count as its
// best (and why one marks none), and the one recommended count with its
// runner-up, or the statement that the indices support no count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report/indices.h"

// Every index the choice looks at, with which way each prefers, in the
// order the page and the summary show them; index_id order, so
// CHOICE_TABLE[static_cast<int>(id)] is index id's.
constexpr int CHOICE_COUNT = 9;
extern const index_info CHOICE_TABLE[CHOICE_COUNT];

// The smallest cluster whose variances a partition can estimate: more
// records than dimensions, and never a single record.
std::int64_t smallest_allowed(int dim);

// Two centres coincide when their rows are equal, or when XB is at least
// this: the closest two centres are then less than 1/100 of the records'
// (membership-weighted) root-mean-square distance to their centres apart,
// two copies of one cluster rather than two clusters.
constexpr double COINCIDE_XB = 1e4;

struct count_flags {
    bool small = false;     // a cluster holds fewer than smallest_allowed(dim) records
    bool coincide = false;  // two centres at one point
    bool eligible() const { return !small && !coincide; }
};

// centers: the count's final centres, [i * dim + d].
count_flags judge_count(const count_indices& ci, int n_clust, int dim, const double* centers);

struct index_verdict {
    int best = -1;            // position of the count marked best, -1 for none
    bool degenerate = false;  // the values tell the counts apart nowhere
    std::string note;         // why a degenerate index marks nothing (German, ASCII)
};

// One verdict per CHOICE_TABLE entry. The best mark goes to an eligible
// count only. An index is degenerate, marks nothing and says why, when its
// finite values are all equal (all 0 included) over all counts or over the
// eligible ones, or when it has at most one finite value. An index that
// applies to no count (FHV without AGG, ARI without labels) and a single
// count are neither marked nor noted.
std::vector<index_verdict> judge_indices(const std::vector<count_indices>& counts,
                                         const std::vector<count_flags>& flags, int dim);

// The distinct notes of the verdicts, in table order.
std::vector<std::string> verdict_notes(const std::vector<index_verdict>& verdicts);

struct recommendation {
    int best = -1;        // position of the recommended count, -1: no count supported
    int runner_up = -1;   // the next choice, -1 for none
    std::string rule;     // what gave it, or why there is none (German, ASCII)
    bool one_cluster = false;  // none because one Gaussian for all records fits as well
};

// Below this fuzzy silhouette a partition shows at most weak structure
// (Kaufman and Rousseeuw's bound for the silhouette); the recommendation
// says so.
constexpr double WEAK_SILHOUETTE = 0.25;

// The index the rule below decides by.
constexpr index_id DECIDING_INDEX = index_id::fs;

// The rule. Among the eligible counts c is the one with the largest fuzzy
// silhouette. Below WEAK_SILHOUETTE, where the mixture has an ICL, the
// eligible count of lowest ICL is recommended instead, with the next lowest
// as runner-up (columns without structure blur every distance the
// silhouette compares; the mixture weighs each dimension by its spread).
// Otherwise, when FS's second best eligible count is c + 1 and its
// full-covariance ICL (icl_full) is lower than c's, c + 1 is recommended and
// c is the runner-up (the silhouette tends to merge the two closest groups;
// the mixture then says they are two, and with full covariances it does
// not say so of one cluster lying at an angle); else c, with FS's second
// best as runner-up. No count is
// supported when none is eligible, when FS tells the eligible counts apart
// nowhere, or when one Gaussian cluster of the whole data (bic_one,
// NO_VALUE when unknown; its ICL is its BIC) has an ICL no larger than
// every eligible count's. XB and BIC are reported as agreeing or not.
recommendation recommend(const std::vector<count_indices>& counts, const std::vector<int>& n_clusts,
                         const std::vector<count_flags>& flags,
                         const std::vector<index_verdict>& verdicts, double bic_one = NO_VALUE);

// Why a count may not be recommended, naming the cluster or the pair of
// centres at fault, e.g. "c=5: Cluster 3 haelt 6 Datensaetze, weniger als
// 11 (Dimensionen + 1)"; empty for an eligible count. centers as for
// judge_count.
std::string ruled_out_reason(const count_indices& ci, const count_flags& f, int n_clust, int dim,
                             const double* centers);

// What to try when no count is recommended, from what ruled the counts
// out: agg tells whether the method had variances (AGG) or FCM alone;
// one_cluster, that one Gaussian for all records fit as well as any count.
std::string next_step(const std::vector<count_flags>& flags, bool agg, int dim, bool one_cluster = false);

// The line the report prints, e.g. "Empfehlung: 3 Cluster (...); danach 4".
std::string recommendation_line(const recommendation& rec, const std::vector<int>& n_clusts);
