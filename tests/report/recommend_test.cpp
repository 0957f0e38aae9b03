// Which counts may be recommended, which index marks which count, the
// recommendation itself and why a count is ruled out: on tables of made-up
// index values, on a 13-dimensional standardised set where APD and PD are 0
// everywhere, and on three made-up sets with known cluster counts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "report/partitions.h"
#include "report/recommend.h"

namespace {

// Checks the report's choice of a cluster count stage by stage: judge_count or hand-set flags say
// which counts are eligible, judge_indices turns the values of all counts into a verdict per
// index, and recommend picks from these. Most tables set only the fields a case is about and leave
// the others at their defaults; two tests run the whole chain on generated data through
// test_data::choose. Results are positions in the list of counts, with -1 for none, so position 1
// of counts 2, 3, 4 is count 3. The German sentences are compared literally, so a change of
// wording or number format in the report has to be made here too.
int choice_position(index_id id)
{
    for (int x = 0; x < CHOICE_COUNT; ++x)
        if (CHOICE_TABLE[x].id == id)
            return x;
    return -1;
}

// Verdicts lie in the order of CHOICE_TABLE. The id must be in that table, since the -1 for a
// missing one would become a huge index. The reference is into v, which has to outlive it.
const index_verdict& verdict(const std::vector<index_verdict>& v, index_id id)
{
    return v[static_cast<std::size_t>(choice_position(id))];
}

TEST(ReportRecommend, CountsRuledOut)
{
    // Two clusters in 3 dimensions: a cluster needs at least 4 records.
    const double apart[6] = {0, 0, 0, 1, 2, 3};
    // Two equal rows of three coordinates. XB divides by the smallest squared distance between
    // centres, here 0, so the case comes without an XB and the flag has to follow from the centres
    // themselves.
    const double same[6] = {1, 2, 3, 1, 2, 3};
    struct one_case {
        const char* name;
        // The limit is dim + 1 = 4 records: 4 passes and 3 is flagged.
        std::int64_t smallest;
        // COINCIDE_XB itself already counts as coinciding, although the centres in that case are
        // well apart: there the flag rests on XB alone.
        double xb;
        const double* centers;
        bool small, coincide;
    } cases[] = {
        {"every cluster large enough", 4, 0.2, apart, false, false},
        {"a cluster of dim records", 3, 0.2, apart, true, false},
        {"an empty cluster", 0, 0.2, apart, true, false},
        {"two equal centre rows (XB undefined)", 50, NO_VALUE, same, false, true},
        {"two centres a hundredth of the spread apart", 50, COINCIDE_XB, apart, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        count_indices ci;
        ci.smallest = c.smallest;
        ci.xb = c.xb;
        const count_flags f = judge_count(ci, 2, 3, c.centers);
        EXPECT_EQ(f.small, c.small);
        EXPECT_EQ(f.coincide, c.coincide);
    }
    // One dimension: 1 + 1 records.
    EXPECT_EQ(smallest_allowed(1), 2);
}

TEST(ReportRecommend, DegenerateIndicesMarkNothing)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct one_case {
        const char* name;
        index_id id;
        // The counts not eligible take no part in the comparison. In the FHV case 2.0 and 2.0
        // remain once 3.3e8 is left out, so the index is degenerate and its note speaks of the
        // eligible counts only; in the last case a single eligible count is marked with nothing to
        // compare it to.
        std::vector<double> values;  // at counts 2, 3, 4
        std::vector<bool> eligible;
        int best;                    // position, -1 for none
        const char* note;
    } cases[] = {
        {"values differ", index_id::xb, {0.3, 0.1, 0.2}, {true, true, true}, 1, ""},
        {"best count not eligible", index_id::xb, {0.3, 0.1, 0.2}, {true, false, true}, 2, ""},
        {"all equal", index_id::pc, {1.0, 1.0, 1.0}, {true, true, true}, -1,
         "PC ist bei jeder Clusterzahl gleich (1)"},
        {"differ only at a count not eligible", index_id::fhv, {2.0, 3.3e8, 2.0}, {true, false, true}, -1,
         "FHV ist bei jeder zulaessigen Clusterzahl gleich (2)"},
        {"one finite value", index_id::xb, {NO_VALUE, 0.4, inf}, {true, true, true}, -1,
         "XB hat nur bei einer Clusterzahl einen Wert"},
        {"no finite value", index_id::fs, {inf, inf, inf}, {true, true, true}, -1,
         "FS hat bei keiner Clusterzahl einen endlichen Wert"},
        {"applies to no count", index_id::bic, {NO_VALUE, NO_VALUE, NO_VALUE}, {true, true, true}, -1, ""},
        {"only one eligible count", index_id::fs, {0.5, 0.7, 0.6}, {false, true, false}, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<count_indices> counts(3);
        std::vector<count_flags> flags(3);
        for (std::size_t k = 0; k < 3; ++k) {
            // Picks the one field the case fills. Any id not named here ends at bic, so a case for
            // a further index needs its own branch.
            double* field = c.id == index_id::xb    ? &counts[k].xb
                            : c.id == index_id::pc  ? &counts[k].pc
                            : c.id == index_id::fhv ? &counts[k].fhv
                            : c.id == index_id::fs  ? &counts[k].fs
                                                    : &counts[k].bic;
            *field = c.values[k];
            // A count is made ineligible through small alone; coincide stays at its default.
            flags[k].small = !c.eligible[k];
        }
        const auto v = judge_indices(counts, flags, 4);
        EXPECT_EQ(verdict(v, c.id).best, c.best);
        EXPECT_EQ(verdict(v, c.id).note, c.note);
        // Having no best count is not enough to be degenerate: FS infinite at every count is, with
        // a note, while BIC without a value at any count merely does not apply and stays silent.
        EXPECT_EQ(verdict(v, c.id).degenerate, c.best < 0 && *c.note != '\0');
    }
}

TEST(ReportRecommend, ThirteenStandardisedDimensions)
{
    // Three blobs in 13 dimensions, standardised: a record's squared scaled
    // distance to its centre has about 13 as its mean and falls below 1
    // about once in 10^7 records, so APD and PD are 0 at every count.
    auto ds = test_data::blobs(5, 13, {400, 300, 200}, {1.0, 0.7, 1.3}, 6.0);
    // Scales over all blobs together, so a column's deviation includes the distance between the
    // blobs and each blob's own spread ends up below 1.
    test_data::standardise(ds);
    const auto ch = test_data::choose(ds, 2, 5);
    for (const auto& ci : ch.counts) {
        EXPECT_EQ(ci.apd, 0.0);
        EXPECT_EQ(ci.pd, 0.0);
    }
    const std::string note = "APD und PD sind 0 bei jeder Clusterzahl: kein Datensatz liegt innerhalb "
                             "des skalierten Abstands 1 eines Zentrums (13 Dimensionen)";
    // Both verdicts carry the same sentence, which verdict_notes must list once. The comparison
    // with a list of one also shows that no other index has a note on this set.
    for (index_id id : {index_id::apd, index_id::pd}) {
        EXPECT_EQ(verdict(ch.verdicts, id).best, -1);
        EXPECT_EQ(verdict(ch.verdicts, id).note, note);
    }
    EXPECT_EQ(verdict_notes(ch.verdicts), std::vector<std::string>{note});
    EXPECT_GE(verdict(ch.verdicts, index_id::xb).best, 0);
    // Position 1 of the counts 2 to 5 is 3, the number of blobs. It is asserted because the line
    // below is written for that count.
    ASSERT_EQ(ch.rec.best, 1);
    // rfind with position 0 matches only at the start, so this tests a prefix and leaves out the
    // FS value, which depends on the random data.
    EXPECT_EQ(recommendation_line(ch.rec, ch.n_clusts).rfind("Empfehlung: 3 Cluster (groesste unscharfe Silhouette", 0), 0u);
}

TEST(ReportRecommend, KnownCounts)
{
    struct one_case {
        const char* name;
        test_data::data_set ds;
        int expected;
    } cases[] = {
        {"2 dimensions, 3 blobs of unequal sizes and spreads",
         test_data::blobs(1, 2, {600, 300, 120}, {1.0, 0.5, 0.3}, 10.0), 3},
        {"5 dimensions, 4 blobs", test_data::blobs(2, 5, {500, 400, 300, 150}, {1.0, 0.6, 1.4, 0.4}, 10.0), 4},
        {"8 dimensions, 2 blobs 5 : 1", test_data::blobs(3, 8, {1000, 200}, {1.0, 0.5}, 6.0), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same range for all sets, so the right count is met at its lower end (2) as well as
        // inside it (3 and 4).
        const auto ch = test_data::choose(c.ds, 2, 6);
        // Must stop the test here: a best of -1 would index n_clusts far out of range below.
        ASSERT_GE(ch.rec.best, 0) << ch.rec.rule;
        EXPECT_EQ(ch.n_clusts[static_cast<std::size_t>(ch.rec.best)], c.expected) << ch.rec.rule;
        EXPECT_GE(ch.rec.runner_up, 0);
        EXPECT_NE(ch.rec.runner_up, ch.rec.best);
    }
}

TEST(ReportRecommend, NextCountWhenItsMixtureIsBetter)
{
    // Counts 2 to 5; icl: the method's own mixture (NO_VALUE: FCM alone),
    // full: full-covariance Gaussians fitted to the memberships.
    constexpr double NA = NO_VALUE;
    struct one_case {
        const char* name;
        // icl decides the rows whose largest FS is under 0.25, full the step from FS's best count
        // to the next one. The first two rows cross them: with full 800 and 700 the choice moves
        // from 2 to 3 although icl rises from 700 to 800, and with the values swapped it stays at
        // 2.
        double fs[4], icl[4], full[4];
        // Ineligible counts drop out before the ranking. In the weak row with only 2 and 4
        // eligible, ICL 650 wins at 4 although count 5 has 640, and 2 comes second.
        bool eligible[4];
        int best, runner_up;  // counts
        const char* rule;
    } cases[] = {
        {"FS's best, c + 1 second with the lower full ICL", {0.6, 0.55, 0.3, 0.2}, {700, 800, 650, 640},
         {800, 700, 650, 640}, {true, true, true, true}, 3, 2,
         "groesste unscharfe Silhouette bei 2 (FS 0.6), 3 hat das kleinere ICL mit vollen Kovarianzen "
         "(700.0 gegen 800.0)"},
        {"c + 1 lower only with per-dimension variances", {0.6, 0.55, 0.3, 0.2}, {800, 700, 650, 640},
         {700, 800, 650, 640}, {true, true, true, true}, 2, 3, "groesste unscharfe Silhouette, FS 0.6"},
        {"the second is not c + 1", {0.6, 0.3, 0.55, 0.2}, {800, 700, 650, 640}, {800, 700, 650, 640},
         {true, true, true, true}, 2, 4, "groesste unscharfe Silhouette, FS 0.6"},
        {"never down to c - 1", {0.5, 0.6, 0.3, 0.2}, {700, 800, 900, 950}, {700, 800, 900, 950},
         {true, true, true, true}, 3, 2, "groesste unscharfe Silhouette, FS 0.6"},
        {"c + 1 not eligible: the second is c + 2", {0.6, 0.55, 0.5, 0.2}, {800, 700, 650, 640},
         {800, 700, 650, 640}, {true, false, true, true}, 2, 4, "groesste unscharfe Silhouette, FS 0.6"},
        {"FCM: the full ICL asks alike", {0.6, 0.55, 0.3, 0.2}, {NA, NA, NA, NA}, {800, 700, 650, 640},
         {true, true, true, true}, 3, 2,
         "groesste unscharfe Silhouette bei 2 (FS 0.6), 3 hat das kleinere ICL mit vollen Kovarianzen "
         "(700.0 gegen 800.0)"},
        {"no full ICL at c + 1 (singular): FS alone", {0.6, 0.55, 0.3, 0.2}, {800, 700, 650, 640},
         {800, NA, 650, 640}, {true, true, true, true}, 2, 3, "groesste unscharfe Silhouette, FS 0.6"},
        {"weak: the lowest ICL decides", {0.2, 0.15, 0.1, 0.05}, {800, 700, 650, 640}, {NA, NA, NA, NA},
         {true, true, true, true}, 5, 4, "FS hoechstens 0.2, unter 0.25: nur schwache Clusterstruktur; kleinstes ICL (640.0)"},
        {"weak: the lowest ICL among the eligible", {0.2, 0.15, 0.1, 0.05}, {800, 700, 650, 640},
         {NA, NA, NA, NA}, {true, false, true, false}, 4, 2,
         "FS hoechstens 0.2, unter 0.25: nur schwache Clusterstruktur; kleinstes ICL (650.0)"},
        {"weak without ICL (FCM): FS, said as weak", {0.2, 0.15, 0.1, 0.05}, {NA, NA, NA, NA},
         {NA, NA, NA, NA}, {true, true, true, true}, 2, 3,
         "groesste unscharfe Silhouette, FS 0.2; FS unter 0.25: nur schwache Clusterstruktur"},
    };
    const std::vector<int> n_clusts = {2, 3, 4, 5};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<count_indices> ci(4);
        std::vector<count_flags> flags(4);
        for (std::size_t k = 0; k < 4; ++k) {
            // xb and bic are not set, which is why the expected rules end without a remark on what
            // BIC or XB would choose.
            ci[k].fs = c.fs[k];
            ci[k].icl = c.icl[k];
            ci[k].icl_full = c.full[k];
            flags[k].small = !c.eligible[k];
        }
        const auto v = judge_indices(ci, flags, 2);
        const recommendation rec = recommend(ci, n_clusts, flags, v);
        ASSERT_GE(rec.best, 0);
        // Checked before it is used as an index, like best.
        ASSERT_GE(rec.runner_up, 0);
        EXPECT_EQ(n_clusts[static_cast<std::size_t>(rec.best)], c.best);
        EXPECT_EQ(n_clusts[static_cast<std::size_t>(rec.runner_up)], c.runner_up);
        EXPECT_EQ(rec.rule, c.rule);
    }
}

TEST(ReportRecommend, WhyCountsAreRuledOut)
{
    // Three clusters in 2 dimensions; clusters 1 and 3 at one point.
    const double centers[6] = {0, 0, 5, 5, 0, 1e-3};
    count_indices ci;
    ci.sizes[0] = 40;
    // Index 1 is "Cluster 2" in the text, which counts from 1. Its 2 records are below the 3
    // needed in 2 dimensions.
    ci.sizes[1] = 2;
    ci.sizes[2] = 30;
    ci.xb = 2e5;
    struct one_case {
        const char* name;
        // The flags are set by hand while sizes and XB stay the same in all cases. The reason must
        // follow the flags: the eligible case expects an empty text in spite of the cluster of 2
        // records.
        bool small, coincide, agg;
        const char* reason;
        const char* next;
    } cases[] = {
        {"eligible", false, false, false, "", ""},
        {"a small cluster", true, false, true, "c=3: Cluster 2 haelt 2 Datensaetze, weniger als 3 (Dimensionen + 1)",
         "Naechster Schritt: weniger Dimensionen (fuzzclust-import --components oder --columns) oder "
         "kleinere Clusterzahlen "
         "(--clusters) waehlen, oder Verfahren 1 (AGG) versuchen"},
        {"coinciding centres under FCM", false, true, false,
         "c=3: die Zentren von Cluster 1 und 3 fallen zusammen (XB 2e+05)",
         "Naechster Schritt: FCM laesst in 2 Dimensionen die Zentren zusammenlaufen; Verfahren 1 (AGG) "
         "versuchen oder mit fuzzclust-import --components weniger Dimensionen waehlen"},
        {"both", true, true, true,
         "c=3: Cluster 2 haelt 2 Datensaetze, weniger als 3 (Dimensionen + 1); die Zentren von Cluster 1 und 3 "
         "fallen zusammen (XB 2e+05)",
         "Naechster Schritt: weniger Dimensionen (fuzzclust-import --components oder --columns) oder "
         "kleinere Clusterzahlen "
         "(--clusters) waehlen, oder Verfahren 1 (AGG) versuchen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        count_flags f;
        f.small = c.small;
        f.coincide = c.coincide;
        EXPECT_EQ(ruled_out_reason(ci, f, 3, 2, centers), c.reason);
        // The eligible case has no next step to compare.
        if (*c.next != '\0') {
            // One eligible count and one ruled out, so the advice must come from the flagged one.
            // With both flags set it is the advice for small clusters.
            EXPECT_EQ(next_step({count_flags{}, f}, c.agg, 2), c.next);
        }
    }
}

TEST(ReportRecommend, NoCountSupported)
{
    // Counts 2, 3, 4 with FS 0.6, 0.8, 0.5, BIC 900, 800, 850 and, where the
    // case has one, an ICL 10 above each BIC.
    auto counts = [](bool icl) {
        std::vector<count_indices> c(3);
        // FS is largest and BIC smallest at position 1, count 3, hence "BIC ebenso" in the rules.
        const double fs[3] = {0.6, 0.8, 0.5}, bic[3] = {900, 800, 850};
        for (std::size_t k = 0; k < 3; ++k) {
            c[k].fs = fs[k];
            c[k].bic = bic[k];
            // Gives 910, 810 and 860, so the lowest ICL is 810 where the lowest BIC is 800; a
            // bic_one of 805 falls between them.
            c[k].icl = icl ? bic[k] + 10 : NO_VALUE;
            // 0.1, 0.2, 0.3: XB is smallest at count 2 and disagrees with FS and BIC, which the
            // rules report as "XB waehlt 2".
            c[k].xb = 0.1 * static_cast<double>(k + 1);
        }
        return c;
    };
    const std::vector<int> n_clusts = {2, 3, 4};
    struct one_case {
        const char* name;
        // 0.25 turns the best FS of 0.8 into 0.2, under the limit of 0.25 for weak structure.
        double fs_scale;       // all FS multiplied
        bool eligible;         // every count, or none
        bool icl;
        // BIC of a single Gaussian. It is set against the counts' lowest ICL, because one
        // component shares no records and its ICL equals its BIC: 1000 loses to 810, 805 and 790
        // win and no count is recommended. Without an ICL on the counts' side even 790 changes
        // nothing.
        double bic_one;
        int best;
        const char* rule;
    } cases[] = {
        {"supported", 1.0, true, true, 1000.0, 1,
         "groesste unscharfe Silhouette, FS 0.8; BIC ebenso; XB waehlt 2"},
        {"no count eligible", 1.0, false, true, NO_VALUE, -1,
         "keine Clusterzahl ist zulaessig: jede hat zu kleine Cluster oder zusammenfallende Zentren"},
        {"weak structure without ICL is said, not refused", 0.25, true, false, NO_VALUE, 1,
         "groesste unscharfe Silhouette, FS 0.2; FS unter 0.25: nur schwache Clusterstruktur; BIC ebenso; "
         "XB waehlt 2"},
        {"one Gaussian fits better", 1.0, true, true, 790.0, -1,
         "ein einziger Gauss-Cluster hat das kleinere ICL (790)"},
        // Below the best BIC's 800 no longer counts: the counts pay for
        // the records their components share.
        {"one Gaussian's BIC between the best BIC and the best ICL", 1.0, true, true, 805.0, -1,
         "ein einziger Gauss-Cluster hat das kleinere ICL (805)"},
        {"one Gaussian and no ICL: not compared", 1.0, true, false, 790.0, 1,
         "groesste unscharfe Silhouette, FS 0.8; BIC ebenso; XB waehlt 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ci = counts(c.icl);
        for (auto& x : ci)
            x.fs *= c.fs_scale;
        std::vector<count_flags> flags(3);
        for (auto& f : flags)
            f.small = !c.eligible;
        const auto v = judge_indices(ci, flags, 2);
        // The only call here that passes the single Gaussian's BIC.
        const recommendation rec = recommend(ci, n_clusts, flags, v, c.bic_one);
        EXPECT_EQ(rec.best, c.best);
        EXPECT_EQ(rec.rule, c.rule);
        // Refused by one Gaussian: other columns, not fewer dimensions.
        const bool one = std::string(c.rule).starts_with("ein einziger");
        EXPECT_EQ(rec.one_cluster, one);
        // The advice may speak of the single Gaussian only when that was the ground for refusing.
        // next_step is called in every case, also where a count is recommended, to show the phrase
        // is absent there.
        EXPECT_EQ(next_step(flags, true, 2, rec.one_cluster).find("ein einziger Gauss-Cluster") != std::string::npos, one);
        // The line wraps the rule unchanged. The runner-up is count 2, with the second largest FS
        // (0.6 against 0.5 at count 4), although its BIC is the worst of the three.
        if (c.best >= 0)
            EXPECT_EQ(recommendation_line(rec, n_clusts),
                      std::string("Empfehlung: 3 Cluster (") + c.rule + "); danach 2");
        else
            EXPECT_EQ(recommendation_line(rec, n_clusts), std::string("Empfehlung: keine Clusterzahl (") + c.rule + ")");
    }
}

}  // namespace
