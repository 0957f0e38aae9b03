// The streamed, block-parallel passes against a plain in-order transcription
// of one pass, bit for bit, at several worker counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "cluster/agg.h"
#include "cluster/fcm.h"
#include "cluster/block_stream.h"
#include "cluster/pass.h"
#include "support/work_dir.h"
#include "files/dataset_files.h"
#include "files/scratch_io.h"
#include "base/console.h"
#include "support/files.h"

namespace {

struct data_set {
    int n, dim;
    std::vector<double> v;  // row-major
    const double* row(int j) const { return v.data() + static_cast<long>(j) * dim; }
};

// Ties in dimension 0 (few distinct values), a constant dimension 1, exact
// duplicate rows, and more rows than one block, so blocks, worker splits
// and the double buffer are all crossed.
data_set awkward_data(int n)
{
    data_set ds{n, 3, {}};
    std::mt19937_64 gen(7);
    std::uniform_int_distribution<int> level(0, 4);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (int j = 0; j < n; ++j) {
        if (j % 97 == 5 && j > 0) {  // duplicate of an earlier row
            const double* src = ds.row(j / 2);
            ds.v.insert(ds.v.end(), src, src + 3);
            continue;
        }
        const int l = level(gen);
        ds.v.push_back(l * 1.5);
        ds.v.push_back(2.5);
        ds.v.push_back(l + noise(gen) * 0.3);
    }
    return ds;
}

// The plain pass, written straight from the algorithm, one record at a time.
struct reference {
    int n_clust, dim;
    double c[MAX_DIM][MAX_CLUST], var[MAX_DIM][MAX_CLUST], prior[MAX_CLUST], log_det[MAX_CLUST];
    double n_i[MAX_CLUST], sum_ux[MAX_DIM][MAX_CLUST], n_total, change;
    std::vector<double> weights;

    void variance_step(const data_set& ds)
    {
        for (int i = 0; i < n_clust; ++i)
            prior[i] = std::pow(n_i[i] / n_total, 2.0);
        for (int d = 0; d < dim; ++d)
            for (int i = 0; i < n_clust; ++i)
                var[d][i] = 0.0;
        for (int j = 0; j < ds.n; ++j) {
            const double* x = ds.row(j);
            const double* u = &weights[static_cast<std::size_t>(j) * n_clust];
            for (int i = 0; i < n_clust; ++i)
                for (int d = 0; d < dim; ++d)
                    var[d][i] += u[i] * ((x[d] - c[d][i]) * (x[d] - c[d][i]));
        }
        double s = 0.0;
        for (int i = 0; i < n_clust; ++i) {
            log_det[i] = 0.0;
            for (int d = 0; d < dim; ++d) {
                double t = var[d][i] / n_i[i];
                if (!(t >= 1e-9))
                    t = 1e-9;
                log_det[i] += std::log(t);
                var[d][i] = t;
            }
            s += log_det[i];
        }
        s /= n_clust;
        for (int i = 0; i < n_clust; ++i)
            log_det[i] -= s;
    }

    void pass(const data_set& ds, bool agg)
    {
        for (int i = 0; i < n_clust; ++i) {
            n_i[i] = 0.0;
            for (int d = 0; d < dim; ++d)
                sum_ux[d][i] = 0.0;
        }
        weights.clear();
        for (int j = 0; j < ds.n; ++j) {
            const double* x = ds.row(j);
            double u[MAX_CLUST];
            for (int i = 0; i < n_clust; ++i) {
                double s = 0.0;
                for (int d = 0; d < dim; ++d) {
                    const double t = x[d] - c[d][i];
                    s += agg ? (t * t) / var[d][i] : t * t;
                }
                if (agg)
                    u[i] = std::exp(-1.0 * (s + log_det[i])) * prior[i];
                else
                    u[i] = 1.0 / (s > 0.0 ? s : 1e-100);
            }
            double t = 0.0;
            for (int i = 0; i < n_clust; ++i)
                t += u[i];
            for (int i = 0; i < n_clust; ++i)
                u[i] = std::pow(t > 1e-100 ? u[i] / t : 1.0 / n_clust, 1.5);
            for (int i = 0; i < n_clust; ++i)
                n_i[i] += u[i];
            for (int i = 0; i < n_clust; ++i)
                for (int d = 0; d < dim; ++d)
                    sum_ux[d][i] += u[i] * x[d];
            weights.insert(weights.end(), u, u + n_clust);
        }
        if (agg) {
            n_total = 0.0;
            for (int i = 0; i < n_clust; ++i)
                n_total += n_i[i];
        }
        change = 0.0;
        for (int i = 0; i < n_clust; ++i)
            for (int d = 0; d < dim; ++d) {
                const double moved = sum_ux[d][i] / n_i[i];
                change += (c[d][i] - moved) * (c[d][i] - moved);
                c[d][i] = moved;
            }
    }
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_same(const run_state& rs, const reference& ref, const std::vector<double>& zw)
{
    ASSERT_EQ(zw.size(), ref.weights.size());
    for (std::size_t k = 0; k < zw.size(); ++k)
        ASSERT_TRUE(same_bits(zw[k], ref.weights[k])) << "weight " << k;
    ASSERT_TRUE(same_bits(rs.change, ref.change));
    for (int i = 0; i < rs.n_clust; ++i) {
        ASSERT_TRUE(same_bits(rs.n_i[i], ref.n_i[i])) << "n_i " << i;
        for (int d = 0; d < rs.dim; ++d) {
            ASSERT_TRUE(same_bits(rs.centers[d][i], ref.c[d][i])) << d << "," << i;
            ASSERT_TRUE(same_bits(rs.sum_ux[d][i], ref.sum_ux[d][i])) << d << "," << i;
        }
    }
}

struct pass_setup {
    std::unique_ptr<run_state> rs = std::make_unique<run_state>();
    reference ref{};
    binary_file zx;  // "data.zx", open for the passes

    pass_setup(const data_set& ds, int n_clust, int threads)
    {
        write_doubles(DATA_FILE, ds.v);
        run_state& s = *rs;
        s.n_data = ds.n;
        s.dim = ds.dim;
        s.n_clust = n_clust;
        s.m = 2.0;
        s.exp_factor = 1.0;
        s.n_threads = threads;
        ref.n_clust = n_clust;
        ref.dim = ds.dim;
        // Starting centres on records (squared distance 0 hits the floor),
        // two of them coinciding.
        const int picks[MAX_CLUST] = {0, 1, 1, 17, 40, 3, 9, 11, 13, 15};
        for (int i = 0; i < n_clust; ++i)
            for (int d = 0; d < ds.dim; ++d)
                s.centers[d][i] = ref.c[d][i] = ds.row(picks[i])[d];
        zx = binary_file(DATA_FILE, "rb");
    }
};

// The widest records: blocks and transfer pieces of other sizes, and with
// the most clusters three vectors of clusters.
data_set widest_data(int n)
{
    data_set ds{n, MAX_DIM, {}};
    std::mt19937_64 gen(3);
    std::uniform_int_distribution<int> level(0, 3);
    for (int j = 0; j < ds.n; ++j)
        for (int d = 0; d < ds.dim; ++d)
            ds.v.push_back(d % 7 == 0 ? 1.0 : level(gen) * 0.5 + d * 0.01);
    return ds;
}

struct pass_case {
    const char* name;
    bool agg;
    bool widest;      // widest_data(extra) instead of awkward_data
    int blocks;       // awkward_data: this many whole blocks
    int extra;        // and this many records more
    int n_clust;
    int workers;
    int passes;
};

const pass_case pass_cases[] = {
    // More blocks than the stream holds in flight, a short last block.
    {"fcm_one_worker", false, false, 9, 123, 4, 1, 3},
    {"fcm_two_workers", false, false, 9, 123, 4, 2, 3},
    {"fcm_seven_workers", false, false, 9, 123, 4, 7, 3},
    {"agg_one_worker", true, false, 2, 77, 3, 1, 3},
    {"agg_two_workers", true, false, 2, 77, 3, 2, 3},
    {"agg_seven_workers", true, false, 9, 77, 3, 7, 3},
    // Less than one block, and more workers than sums to share.
    {"agg_small_sixteen_workers", true, false, 0, 1000, 3, 16, 3},
    {"fcm_widest_most_clusters", false, true, 0, 5000, MAX_CLUST, 7, 2},
    {"agg_widest_most_clusters", true, true, 0, 5000, MAX_CLUST, 16, 2},
};

class streamed_pass : public ::testing::TestWithParam<pass_case> {};

TEST_P(streamed_pass, EqualsThePlainPassBitForBit)
{
    const pass_case& c = GetParam();
    work_dir wd;
    const data_set ds = c.widest ? widest_data(c.extra)
                                 : awkward_data(c.blocks * pass_block_rows(3) + c.extra);
    pass_setup p(ds, c.n_clust, c.workers);
    run_state& rs = *p.rs;
    worker_team team(c.workers);
    const pass_env env{p.zx.get(), team, trace()};
    const int nc = c.n_clust;
    if (c.agg) {
        seed_weights(rs);
        rs.n_total = static_cast<double>(nc) * ds.n;
        p.ref.weights.assign(static_cast<std::size_t>(ds.n) * nc, 1.0);
        for (int i = 0; i < nc; ++i)
            p.ref.n_i[i] = ds.n;
        p.ref.n_total = rs.n_total;
    }
    for (int pass = 0; pass < c.passes; ++pass) {
        if (c.agg) {
            variance_step(rs, env);
            p.ref.variance_step(ds);
            for (int i = 0; i < nc; ++i) {
                ASSERT_TRUE(same_bits(rs.log_det[i], p.ref.log_det[i]));
                ASSERT_TRUE(same_bits(rs.prior[i], p.ref.prior[i]));
                for (int d = 0; d < ds.dim; ++d)
                    ASSERT_TRUE(same_bits(rs.var[d][i], p.ref.var[d][i]));
            }
        }
        stream_pass(rs, env, c.agg ? kernel_kind::agg : kernel_kind::fcm, "pass");
        if (c.agg) {
            rs.n_total = 0.0;
            for (int i = 0; i < nc; ++i)
                rs.n_total = rs.n_total + rs.n_i[i];
        }
        update_centers(rs, rs.dim);
        p.ref.pass(ds, c.agg);
        ASSERT_NO_FATAL_FAILURE(expect_same(rs, p.ref, read_doubles(WEIGHT_FILE)));
    }
}

std::string case_name(const ::testing::TestParamInfo<pass_case>& c) { return c.param.name; }

INSTANTIATE_TEST_SUITE_P(Table, streamed_pass, ::testing::ValuesIn(pass_cases), case_name);

TEST(StreamedPass, ShortDataFileNamesTheRecordAndStops)
{
    work_dir wd;
    const data_set ds = awkward_data(pass_block_rows(3) + 10);
    pass_setup p(ds, 2, 3);
    // Cut "data.zx" inside the fourth record of the second block, after one
    // of its 3 values.
    const int cut = pass_block_rows(3) + 3;
    std::filesystem::resize_file(DATA_FILE, (cut * 3 + 1) * sizeof(double));
    worker_team team(3);
    std::string traced;
    try {
        stream_pass(*p.rs, {p.zx.get(), team, trace::into(traced)}, kernel_kind::fcm,
                    "fcm() dat.zx-r2-error");
        FAIL() << "no stop";
    } catch (const run_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Fehler: ", 0), 0u);
        EXPECT_NE(std::string(e.what()).find("data.zx"), std::string::npos);
    }
    EXPECT_EQ(traced, "fcm() dat.zx-r2-error   1 for j=" + std::to_string(cut) + "\n");
}

// Another program cuts a file while a pass reads it: the stream is made
// (and has taken in the file's length) before the cut, and works after it.
// Every block read then comes up short; the stream must end in the first
// short read, named as such, never in a fault of the process.
TEST(StreamedPass, FileCutWhileTheStreamRunsEndsInTheShortRead)
{
    struct cut_case {
        const char* name;
        block_stream::job what;
        const char* cut;     // the file cut to nothing
        const char* line;    // printed before the stop
        const char* stop;    // the stop's message
    };
    const cut_case cases[] = {
        {"weights_data", block_stream::job::weights, DATA_FILE, "tag   0 for j=  0\n",
         "Fehler: Lesefehler von data.zx bei Datensatz 1: 0 von 3 Werten"},
        {"variance_data", block_stream::job::variance, DATA_FILE, "tag   0 for j=  0\n",
         "Fehler: Lesefehler von data.zx bei Datensatz 1: 0 von 3 Werten"},
        // No line is defined for the stored weights.
        {"variance_weights", block_stream::job::variance, WEIGHT_FILE, "",
         "Fehler: Lesefehler von data.zw bei Datensatz 1: 0 von 2 Werten"},
    };
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.name);
        work_dir wd;
        const data_set ds = awkward_data(4 * pass_block_rows(3));
        pass_setup p(ds, 2, 3);
        seed_weights(*p.rs);
        auto params = std::make_unique<pass_params>();
        load_fcm_params(*p.rs, p.rs->dim, *params);
        std::vector<padded> acc(4);
        for (auto& row : acc)
            std::fill(std::begin(row), std::end(row), 0.0);
        binary_file zw(WEIGHT_FILE, c.what == block_stream::job::weights ? "r+b" : "rb");
        const int rows = c.what == block_stream::job::weights ? 4 : 3;  // dim + 1 or dim sums
        std::string traced;
        const trace out = trace::into(traced);
        block_stream stream(*p.rs, *params, c.what, p.zx.get(), zw.get(), "tag", acc.data(), rows,
                            3, out);
        std::filesystem::resize_file(c.cut, 0);
        worker_team team(3);
        team.run([&](int w) { stream.work(w); });
        try {
            stream.report_first_short();
            ADD_FAILURE() << "no stop";
        } catch (const run_error& e) {
            EXPECT_STREQ(e.what(), c.stop);
        }
        EXPECT_EQ(traced, c.line);
    }
}

// The weights go into the mapped "data.zw" in place; a file cut before
// they are written faults there, and every block is then written with
// pwrite instead: the file ends with the same bytes and the sums are the
// same, as if nothing had been cut.
TEST(StreamedPass, WeightFileCutBeforeTheWritesStillGetsEveryWeight)
{
    work_dir wd;
    const data_set ds = awkward_data(3 * pass_block_rows(3) + 5);
    pass_setup p(ds, 2, 3);
    auto params = std::make_unique<pass_params>();
    load_fcm_params(*p.rs, p.rs->dim, *params);
    auto weights_stream = [&](bool cut, std::vector<padded>& acc) {
        acc = std::vector<padded>(4);
        for (auto& row : acc)
            std::fill(std::begin(row), std::end(row), 0.0);
        binary_file zw = binary_file::overwrite(WEIGHT_FILE);
        block_stream stream(*p.rs, *params, block_stream::job::weights, p.zx.get(), zw.get(),
                            "tag", acc.data(), 4, 3, trace());
        if (cut)
            std::filesystem::resize_file(WEIGHT_FILE, 0);
        worker_team team(3);
        team.run([&](int w) { stream.work(w); });
        stream.report_first_short();
        zw.close();
        return read_doubles(WEIGHT_FILE);
    };
    std::vector<padded> acc_whole, acc_cut;
    const std::vector<double> whole = weights_stream(false, acc_whole);
    ASSERT_EQ(whole.size(), static_cast<std::size_t>(ds.n) * 2);
    const std::vector<double> after_cut = weights_stream(true, acc_cut);
    ASSERT_EQ(after_cut.size(), whole.size());
    EXPECT_EQ(std::memcmp(after_cut.data(), whole.data(), whole.size() * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(acc_cut.data(), acc_whole.data(), 4 * sizeof(padded)), 0);
}

}  // namespace

namespace {

TEST(StreamedPass, ShortWeightFileInTheVarianceStepNamesItAndStops)
{
    work_dir wd;
    const data_set ds = awkward_data(pass_block_rows(3) + 10);
    pass_setup p(ds, 2, 3);
    seed_weights(*p.rs);
    p.rs->n_total = 2.0 * ds.n;
    std::filesystem::resize_file(WEIGHT_FILE, 7 * 2 * sizeof(double));  // 7 whole rows
    worker_team team(3);
    std::string traced;
    try {
        variance_step(*p.rs, {p.zx.get(), team, trace::into(traced)});
        ADD_FAILURE() << "no stop";
    } catch (const run_error& e) {
        EXPECT_STREQ(e.what(), "Fehler: Lesefehler von data.zw bei Datensatz 8: 0 von 2 Werten");
    }
    EXPECT_EQ(traced, "");  // no line is defined for data.zw
}

}  // namespace

namespace {

// The named steps, one record at a time, give the streamed pass's weights
// and sums bit for bit.
TEST(NamedSteps, OneRecordAtATimeEqualsTheStreamedPass)
{
    for (kernel_kind kind : {kernel_kind::fcm, kernel_kind::agg}) {
        SCOPED_TRACE(kind == kernel_kind::fcm ? "FCM" : "AGG");
        work_dir wd;
        const data_set ds = awkward_data(pass_block_rows(3) + 500);
        pass_setup p(ds, 3, 4);
        run_state& rs = *p.rs;
        worker_team team(4);
        const pass_env env{p.zx.get(), team, trace()};
        seed_weights(rs);
        rs.n_total = 3.0 * ds.n;
        if (kind == kernel_kind::agg)
            variance_step(rs, env);
        auto one = std::make_unique<run_state>(rs);  // same centres, variances, priors
        stream_pass(rs, env, kind, "pass");
        const std::vector<double> zw = read_doubles(WEIGHT_FILE);
        record_scratch r{};
        clear_sums(*one, 3);
        for (int j = 0; j < ds.n; ++j) {
            std::memcpy(r.x, ds.row(j), sizeof(double) * 3);
            if (kind == kernel_kind::fcm)
                fcm_memberships(*one, 3, r);
            else
                agg_memberships(*one, 3, r);
            normalize_memberships(*one, r);
            for (int i = 0; i < 3; ++i)
                ASSERT_TRUE(same_bits(r.u[i], zw[static_cast<std::size_t>(j) * 3 + i])) << j;
            accumulate_sums(*one, 3, r);
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(same_bits(one->n_i[i], rs.n_i[i]));
            for (int d = 0; d < 3; ++d)
                EXPECT_TRUE(same_bits(one->sum_ux[d][i], rs.sum_ux[d][i]));
        }
    }
}

}  // namespace
