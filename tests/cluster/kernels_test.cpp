// Hand-computed cases of the kernels, the normalisation and the centre update,
// through the one-record steps, which run the passes' block code on one row.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cluster/agg.h"
#include "cluster/block_kernels.h"
#include "cluster/fcm.h"
#include "cluster/hypervolume.h"
#include "cluster/pass.h"

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
const double half_weight = std::pow(0.5, 1.5);

// A partition of records of `dim` values and one record against it.
struct one_case : partition, record_scratch {
    int dim = 1;
};

// One record in one dimension against the centres c; AGG with unit
// variances unless a case sets its own.
std::unique_ptr<one_case> one_record(double x, std::initializer_list<double> c)
{
    auto rs = std::make_unique<one_case>();
    rs->dim = 1;
    rs->n_clust = static_cast<int>(c.size());
    rs->exp_factor = 1.0;
    rs->x[0] = x;
    int i = 0;
    for (double ci : c) {
        rs->centers[0][i] = ci;
        rs->var[0][i] = 1.0;
        ++i;
    }
    return rs;
}

TEST(Kernels, FcmFloorsAZeroDistanceSoARecordOnACentreBelongsToIt)
{
    auto rs = one_record(1.0, {1.0, 3.0});  // on centre 0, squared distance 4 to centre 1
    fcm_memberships(*rs, rs->dim, *rs);
    EXPECT_EQ(rs->u[0], 1e100);
    EXPECT_EQ(rs->u[1], 0.25);
    normalize_memberships(*rs, *rs);
    EXPECT_EQ(rs->u[0], 1.0);  // 1e100 / (1e100 + 0.25) rounds to 1
    EXPECT_EQ(rs->u[1], std::pow(0.25 / 1e100, 1.5));
}

TEST(Kernels, NormalizeTable)
{
    struct row {
        const char* name;
        double in[3];
        int n;
        double out[3];
    };
    const double third = std::pow(1.0 / 3.0, 1.5);
    const row rows[] = {
        // halfway between two centres: both memberships 0.5, both weights 0.5^1.5
        {"coinciding centres", {1e100, 1e100, 0}, 2, {half_weight, half_weight, 0}},
        // a sum not above 1e-100 falls back to 1/n_clust for every cluster
        {"small sum", {1e-101, 2e-101, 5e-102}, 3, {third, third, third}},
        {"not a number", {NAN, 1.0, 1.0}, 3, {third, third, third}},
        // infinite kernel values share the membership, the finite ones get 0
        {"two infinite", {inf, 5.0, inf}, 3, {half_weight, 0.0, half_weight}},
        // no single value infinite, but their sum overflows: true proportions
        {"sum overflows", {DBL_MAX, DBL_MAX / 3, 0.0}, 3,
         {std::pow(0.75, 1.5), std::pow(0.25, 1.5), 0.0}},
        {"one cluster", {42.0, 0, 0}, 1, {1.0, 0, 0}},
    };
    auto rs = std::make_unique<one_case>();
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        rs->n_clust = r.n;
        for (int i = 0; i < 3; ++i)
            rs->u[i] = r.in[i];
        normalize_memberships(*rs, *rs);
        for (int i = 0; i < r.n; ++i)
            EXPECT_EQ(rs->u[i], r.out[i]) << i;
    }
}

TEST(Kernels, FcmDistanceSoSmallItsInverseOverflowsTakesTheWholeMembership)
{
    auto rs = one_record(0.0, {0.0, 1e-160});  // squared distance 1e-320, whose inverse is +inf
    fcm_memberships(*rs, rs->dim, *rs);
    EXPECT_EQ(rs->u[1], inf);
    normalize_memberships(*rs, *rs);
    EXPECT_EQ(rs->u[0], 0.0);
    EXPECT_EQ(rs->u[1], 1.0);
}

TEST(Kernels, AggEmptyClusterStaysZeroWhereTheExponentialOverflows)
{
    auto rs = one_record(0.0, {0.0, 0.0});
    rs->log_det[0] = rs->log_det[1] = -1000.0;  // exp(1000) overflows
    rs->prior[0] = 0.0;
    rs->prior[1] = 0.25;
    agg_memberships(*rs, rs->dim, *rs);
    EXPECT_EQ(rs->u[0], 0.0);
    EXPECT_EQ(rs->u[1], inf);
    normalize_memberships(*rs, *rs);
    EXPECT_EQ(rs->u[0], 0.0);
    EXPECT_EQ(rs->u[1], 1.0);
}

TEST(Kernels, AggKernelIsThePriorTimesTheExponential)
{
    auto rs = one_record(3.0, {1.0});
    rs->dim = 2;
    rs->x[1] = 0.0;
    rs->var[0][0] = 4.0;
    rs->centers[1][0] = -1.0;
    rs->var[1][0] = 0.5;
    rs->log_det[0] = 0.25;
    rs->prior[0] = 0.09;
    agg_memberships(*rs, rs->dim, *rs);
    // s = 2^2 / 4 + 1^2 / 0.5 = 3
    EXPECT_EQ(rs->u[0], std::exp(-1.0 * (3.0 + 0.25)) * 0.09);
}

// A record is flagged far from every centre exactly when its kernel values
// give no shares and the normalisation ties it at 1/C: two unit-variance
// centres at 0 and 1 (AGG), or at 0 and 1e60 (FCM, squared distances
// beyond 1e100 sum below the floor).
TEST(Kernels, FarFromEveryCenterOnlyWhereTheKernelGivesNoShares)
{
    struct row {
        const char* what;
        bool agg;
        double x, far_center;
        bool far;
    };
    const row rows[] = {
        {"AGG, between the centres", true, 0.25, 1.0, false},
        {"AGG, 15 units out: tiny values whose shares still count", true, 15.0, 1.0, false},
        {"AGG, 25 units out: values not 0 but their sum below the floor", true, 25.0, 1.0, true},
        {"AGG, 1e6 units out: every value 0", true, 1e6, 1.0, true},
        {"FCM, 1e6 units out: 1 / s still has shares", false, 1e6, 1.0, false},
        {"FCM, 1e60 units from both centres", false, -1e60, 1e60, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        auto rs = one_record(r.x, {0.0, r.far_center});
        rs->exp_factor = 0.5;
        rs->prior[0] = rs->prior[1] = 0.5;
        if (r.agg)
            agg_memberships(*rs, rs->dim, *rs);
        else
            fcm_memberships(*rs, rs->dim, *rs);
        double u[2] = {rs->u[0], rs->u[1]};
        EXPECT_EQ(far_from_every_center(u, 2), r.far) << u[0] << " " << u[1];
        normalize_shares(u, 2);
        if (r.far) {
            EXPECT_EQ(u[0], 0.5);
            EXPECT_EQ(u[1], 0.5);
        } else {
            EXPECT_NE(u[0], u[1]);
        }
    }
}

// The weights of a block against a plain loop over its records, bit for
// bit: the blocks turn four records across the lanes, fall back to the
// one-record code for a group whose sum overflows or stays below the
// floor, and (AGG) give a record with a sole cluster its row, beside
// records whose exponentials are needed. The records are chosen to make
// every kind of group, in blocks whose length is no multiple of four.
std::vector<double> plain_weights(const partition& part, int dim, bool agg,
                                  const std::vector<double>& x)
{
    const int nc = part.n_clust;
    std::vector<double> w;
    for (std::size_t r = 0; r < x.size() / static_cast<std::size_t>(dim); ++r) {
        double u[MAX_CLUST];
        for (int i = 0; i < nc; ++i) {
            double s = 0.0;
            for (int d = 0; d < dim; ++d) {
                const double t = x[r * static_cast<std::size_t>(dim) + static_cast<std::size_t>(d)] -
                                 part.centers[d][i];
                s = s + (agg ? (t * t) / part.var[d][i] : t * t);
            }
            if (agg)
                u[i] = part.prior[i] == 0.0 ? 0.0 : std::exp(-part.exp_factor * (s + part.log_det[i])) * part.prior[i];
            else
                u[i] = 1.0 / (s > 0.0 ? s : KERNEL_FLOOR);
        }
        normalize_shares(u, nc);
        for (int i = 0; i < nc; ++i)
            w.push_back(std::pow(u[i], 1.5));
    }
    return w;
}

TEST(Kernels, BlockWeightsEqualThePlainLoop)
{
    for (const bool agg : {false, true})
        for (const int nc : {1, 2, 3, 4, 7, MAX_CLUST}) {
            SCOPED_TRACE(std::string(agg ? "AGG, " : "FCM, ") + std::to_string(nc) + " clusters");
            constexpr int dim = 3;
            auto part = std::make_unique<partition>();
            part->n_clust = nc;
            part->exp_factor = 0.5;
            std::mt19937_64 rng(static_cast<unsigned>(nc * 2 + agg));
            // Tight clusters 4.5 apart, 0 and 1 only 0.3: a record near one
            // of the others has it as its sole cluster, one between 0 and 1
            // two live clusters with positive arguments (the
            // log-determinants are negative) and, the others just beyond
            // exp's range and their priors tiny, a plain sum, in groups
            // with sole records.
            std::uniform_real_distribution<double> pos(-0.1, 0.1), var(0.005, 0.01);
            for (int i = 0; i < nc; ++i) {
                part->log_det[i] = 0.0;
                for (int d = 0; d < dim; ++d) {
                    part->centers[d][i] = pos(rng) + (d > 0 ? 0.0 : i < 2 ? 0.3 * i : 4.5 * (i / 2) * (i % 2 ? -1 : 1));
                    part->var[d][i] = var(rng);
                    part->log_det[i] += std::log(part->var[d][i]);
                }
                part->prior[i] = i < 2 ? 0.5 - 1e-4 * (nc - 2) / 2 : 1e-4;
            }
            if (nc == 1)
                part->prior[0] = 1.0;
            if (nc > 4)
                part->prior[nc - 1] = 0.0;  // an empty cluster
            // Records in runs of kinds, the run lengths no multiple of four:
            // near a random centre at spreads from 1e-3 to 1e3, between
            // centres 0 and 1, on a centre, 1e-160 from one (FCM's 1/s is
            // then infinite), 1e60 out (a sum below the floor), one value NaN
            // or infinite.
            std::vector<double> x;
            std::uniform_int_distribution<int> which(0, nc - 1), kind(0, 9), run(1, 7);
            std::uniform_real_distribution<double> spread(-3.0, 3.0);
            std::normal_distribution<double> noise(0.0, 1.0);
            while (x.size() < 1001 * dim) {
                const int k = kind(rng), i = which(rng);
                for (int n = run(rng); n > 0; --n)
                    for (int d = 0; d < dim; ++d) {
                        const double c = part->centers[d][i];
                        switch (k) {
                        case 0: x.push_back(c); break;
                        case 1: x.push_back(d == 0 ? c + 1e-160 : c); break;
                        case 2: x.push_back(d == 1 ? 1e60 : c); break;
                        case 3: x.push_back(d == 2 ? (n % 2 ? not_a_number : inf) : c); break;
                        case 4: x.push_back(d == 0 ? 0.15 : c); break;
                        default: x.push_back(c + std::pow(10.0, spread(rng)) * noise(rng)); break;
                        }
                    }
            }
            x.resize(1001 * dim);
            const std::vector<double> want = plain_weights(*part, dim, agg, x);
            auto p = std::make_unique<pass_params>();
            if (agg)
                load_agg_params(*part, dim, *p);
            else
                load_fcm_params(*part, dim, *p);
            const int stride = padded_width(nc);
            std::vector<double> got(1001 * static_cast<std::size_t>(stride));
            // Blocks of awkward lengths, as the stream's last chunks are.
            for (int r0 = 0, len = 1; r0 < 1001; r0 += len, len = len * 3 + 1)
                block_weights(*p, x.data() + r0 * dim, std::min(len, 1001 - r0),
                              got.data() + static_cast<std::size_t>(r0) * stride);
            int bad = 0;
            for (int r = 0; r < 1001; ++r)
                for (int i = 0; i < stride; ++i) {
                    const double g = got[static_cast<std::size_t>(r) * stride + i];
                    const double w = i < nc ? want[static_cast<std::size_t>(r) * nc + i] : 0.0;
                    if (std::memcmp(&g, &w, sizeof g) != 0 && bad++ < 5)
                        ADD_FAILURE() << "record " << r << " cluster " << i << ": " << g
                                      << " instead of " << w;
                }
            EXPECT_EQ(bad, 0);
        }
}

TEST(UpdateCenters, ClusterWithoutWeightKeepsItsCentreAndAddsNoChange)
{
    auto rs = std::make_unique<run_state>();
    rs->dim = 1;
    rs->n_clust = 3;
    rs->centers[0][0] = 1.0;
    rs->centers[0][1] = 7.0;
    rs->centers[0][2] = 9.0;
    rs->n_i[0] = 2.0;
    rs->sum_ux[0][0] = 3.0;  // moves to 1.5: change 0.25
    rs->n_i[1] = 0.0;
    rs->n_i[2] = NAN;
    update_centers(*rs, rs->dim);
    std::string line;
    change_line(trace::into(line), rs->change);
    EXPECT_EQ(line, "Change:  2.500e-01\n");
    EXPECT_EQ(rs->centers[0][0], 1.5);
    EXPECT_EQ(rs->centers[0][1], 7.0);
    EXPECT_EQ(rs->centers[0][2], 9.0);
    EXPECT_EQ(rs->change, 0.25);
}

TEST(Loops, StopAtAChangeNotAboveTheThresholdOrAfterTheLastPass)
{
    auto rs = std::make_unique<run_state>();
    struct row {
        double change;
        int pass;
        bool more;
    };
    const row rows[] = {{1e-6, 1, false},       {std::nextafter(1e-6, 1.0), 1, true},
                        {0.0, 1, false},        {NAN, 3, false},
                        {1.0, MAX_PASSES - 1, true}, {1.0, MAX_PASSES, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.pass);
        rs->change = r.change;
        EXPECT_EQ(next_pass(*rs, r.pass), r.more) << r.change;
    }
}

TEST(Hypervolume, TwoClustersInTwoDimensions)
{
    auto rs = std::make_unique<run_state>();
    rs->dim = 2;
    rs->n_clust = 2;
    rs->var[0][0] = 4.0;
    rs->var[1][0] = 1.0;
    rs->var[0][1] = 1.0;
    rs->var[1][1] = 1.0;
    const hypervolume_terms h = fuzzy_hypervolume(*rs, rs->dim);
    std::string traced;
    trace_hypervolume(trace::into(traced), h);
    EXPECT_EQ(traced,
              "\ndet_max 0.693147"
              "\ndet_i*0,5 0.693147\ndet-det_max 0.000000"
              "\ndet_i*0,5 0.000000\ndet-det_max -0.693147"
              "\ndet_i 0.000000 exp(det_i) 1.000000"
              "\ndet_i -0.693147 exp(det_i) 0.500000"
              "\nexp(det_i) sum 1.500000\nFHV 3.000000");
    EXPECT_DOUBLE_EQ(h.fhv, 3.0);
    EXPECT_NO_THROW(check_hypervolume(h));
}

}  // namespace
