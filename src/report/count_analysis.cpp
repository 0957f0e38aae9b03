#include "report/count_analysis.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>

#include "base/console.h"
#include "base/workers.h"
#include "cluster/block_kernels.h"
#include "cluster/count.h"
#include "cluster/exact_math.h"
#include "cluster/method.h"
#include "files/count_files.h"
#include "files/dataset_files.h"
#include "files/membership_csv.h"
#include "files/result_files.h"
#include "files/scratch_io.h"
#include "report/count_outputs.h"
#include "report/full_mixture.h"
#include "report/mem_reader.h"
#include "report/output_dir.h"
#include "report/stream_blocks.h"
#include "report/validity.h"

namespace {

// What the analysis of one count holds fixed while its chunks run: the
// kernel of the last pass (its centres before the update, and for AGG the
// variances, log-determinants and priors it was made with), the final
// model the indices are measured against and, with variances, the Gaussian
// mixture of the final centres, variances and weight shares.
struct count_model {
    count_model(const run_state& rs, bool agg, bool with_labels, bool with_ids,
                const std::vector<std::int64_t>& sampled)
        : n_clust(rs.n_clust), dim(rs.dim), labels(with_labels), ids(with_ids), sample_rows(sampled),
          params(std::make_unique<pass_params>()),
          shift(static_cast<std::size_t>(rs.n_clust) * static_cast<std::size_t>(rs.dim))
    {
        pm.n_clust = n_clust;
        pm.dim = dim;
        pm.agg = agg;
        pm.centers = rs.centers;
        pm.var = agg ? rs.var : nullptr;
        if (agg)
            load_agg_params(rs, rs.dim, *params);
        else
            load_fcm_params(rs, rs.dim, *params);
        for (int d = 0; d < dim; ++d)
            for (int i = 0; i < n_clust; ++i) {
                params->centers[d][i] = rs.pass_centers[d][i];
                shift[static_cast<std::size_t>(i * dim + d)] = rs.centers[d][i];
            }
        if (agg) {
            weight_shares(rs.n_i, n_clust, weights);
            mixture.emplace(pm, weights);
        }
    }

    int n_clust, dim;
    bool labels;  // a label column is written
    bool ids;     // the first column is the record's id, not its number
    const std::vector<std::int64_t>& sample_rows;
    partition_model pm;
    std::unique_ptr<pass_params> params;
    double weights[MAX_CLUST] = {};  // the mixture's: the last pass's weight sums over their total
    std::optional<mixture_model> mixture;
    std::vector<double> shift;  // the final centres, [i * dim + d]: the full moments' origin
};

// One block of records, in record order: their values, their stored
// weights, their labels and ids and the clusters the .mem file names for
// them; and what the chunks find for them (normalised memberships and
// hard clusters), for the silhouette once the whole block is done.
struct record_block {
    record_block(int dim_, int n_clust_, bool labels, bool ids)
        : dim(dim_), n_clust(n_clust_),
          xs(static_cast<std::size_t>(BLOCK_ROWS) * static_cast<std::size_t>(dim)),
          ws(static_cast<std::size_t>(BLOCK_ROWS) * static_cast<std::size_t>(n_clust)),
          label_text(labels ? BLOCK_ROWS : 0), id_text(ids ? BLOCK_ROWS : 0),
          label_code(BLOCK_ROWS, -1), mem_cluster(BLOCK_ROWS, 0),
          us(static_cast<std::size_t>(BLOCK_ROWS) * static_cast<std::size_t>(n_clust)),
          hard(BLOCK_ROWS, 0)
    {
    }

    // Records at .. at + rows - 1; `mem` null: the .mem file is not compared;
    // `zw` null: no stored weights (the count was not run here).
    void read(std::FILE* zx, std::FILE* zw, label_file& labels, line_file& ids, mem_reader* mem,
              std::int64_t at, int rows)
    {
        first = at;
        count = rows;
        mem_checked = mem != nullptr;
        weights = zw != nullptr;
        read_rows(zx, DATA_FILE, xs.data(), first, count, dim);
        if (weights)
            read_rows(zw, WEIGHT_FILE, ws.data(), first, count, n_clust);
        for (int r = 0; r < count; ++r) {
            const auto k = static_cast<std::size_t>(r);
            if (labels.present())
                labels.next(label_text[k], label_code[k]);
            if (ids.present())
                ids.next(id_text[k]);
            if (mem != nullptr)
                mem_cluster[k] = mem->next(first + r + 1);
        }
    }

    int dim, n_clust;
    std::int64_t first = 0;  // record of row 0, from 0
    int count = 0;
    bool mem_checked = false;
    bool weights = false;  // ws holds the stored weights
    std::vector<double> xs, ws;
    std::vector<std::string> label_text;  // empty without labels
    std::vector<std::string> id_text;     // empty without ids
    std::vector<int> label_code, mem_cluster;
    // Filled by the chunks, each its own rows:
    std::vector<double> us;  // normalised memberships, [r * n_clust + i]
    std::vector<int> hard;   // hard clusters, from 0
};

// The sums of one count over the records: the indices' and, with
// variances, the mixture's log-likelihood.
struct count_sums {
    count_sums(int n_clust, int n_labels, int dim) : ind(n_clust, n_labels), full(n_clust, dim) {}
    void merge(const count_sums& o)
    {
        ind.merge(o.ind);
        mix.merge(o.mix);
        full.merge(o.full);
    }
    index_sums ind;
    mixture_sums mix;
    full_moments full;
};

// Rows r0 .. r1 - 1 of a block: their memberships recomputed from the
// kernel of the last pass, checked against the stored weights and the .mem
// clusters, added into sums of their own and written as CSV lines.
// A chunk writes nothing shared but its own rows of the block and its own
// sampled records in the count's report, so any worker computes any chunk;
// checked and added in record order, the chunks give the same sums and
// bytes for any number of workers.
class membership_chunk {
public:
    membership_chunk(int n_clust, int n_labels, int dim) : sums_(n_clust, n_labels, dim) {}

    void compute(const count_model& cm, record_block& b, int r0, int r1, count_report& cr)
    {
        const int nc = cm.n_clust;
        const int stride = padded_width(nc);
        text_.reserve(static_cast<std::size_t>(r1 - r0) * static_cast<std::size_t>(26 * nc + 16));
        std::vector<double> kernel(static_cast<std::size_t>(r1 - r0) *
                                   static_cast<std::size_t>(stride));
        kernel_values(*cm.params, b.xs.data() + static_cast<std::size_t>(r0) * cm.dim, r1 - r0,
                      kernel.data());
        auto s = std::lower_bound(cm.sample_rows.begin(), cm.sample_rows.end(), b.first + r0);
        for (int r = r0; r < r1; ++r) {
            double* u = b.us.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(nc);
            std::copy_n(kernel.data() + static_cast<std::size_t>(r - r0) * stride, nc, u);
            const bool far = far_from_every_center(u, nc);
            normalize_shares(u, nc);
            const int hard = take_record(cm, b, r, u, far);
            b.hard[static_cast<std::size_t>(r)] = hard;
            if (s != cm.sample_rows.end() && *s == b.first + r) {
                const auto at = static_cast<std::size_t>(s - cm.sample_rows.begin());
                cr.sample_hard[at] = hard;
                cr.sample_top[at] = *std::max_element(u, u + nc);
                ++s;
            }
        }
    }

    // Stops at recomputed weights that differ from "data.zw"; notes the
    // first record whose .mem cluster differs.
    void check(int n_clust, count_report& cr) const
    {
        if (weight_diff_ >= 0)
            fail("Nachrechnung weicht ab: Gewichte von Datensatz %lld bei %d Clustern "
                 "ungleich data.zw",
                 static_cast<long long>(weight_diff_ + 1), n_clust);
        if (cr.mem == mem_check::equal && mem_diff_ >= 0) {
            cr.mem = mem_check::differ;
            cr.mem_first_diff = mem_diff_ + 1;
        }
    }

    void add_to(count_sums& total, memberships_file& csv) const
    {
        total.merge(sums_);
        csv.write(text_);
    }

private:
    // Row r with its memberships u (`far`: the tie of a record far from
    // every centre): compared, added, written. Returns its cluster, the one
    // of largest stored weight.
    int take_record(const count_model& cm, const record_block& b, int r, const double* u,
                    bool far)
    {
        const int nc = cm.n_clust;
        const auto k = static_cast<std::size_t>(r);
        const std::int64_t j = b.first + r;
        const double* x = b.xs.data() + k * static_cast<std::size_t>(cm.dim);
        double wu[MAX_CLUST];
        std::copy_n(u, nc, wu);
        pow15_in_place(wu, nc);
        // Without stored weights the recomputed ones stand for them: where
        // both exist they are the same bits, or the analysis stops.
        const double* w = b.weights ? b.ws.data() + k * static_cast<std::size_t>(nc) : wu;
        if (weight_diff_ < 0 && std::memcmp(wu, w, sizeof(double) * nc) != 0)
            weight_diff_ = j;
        const int hard = best_cluster(w, nc);
        if (b.mem_checked && mem_diff_ < 0 && b.mem_cluster[k] != hard + 1)
            mem_diff_ = j;
        sums_.ind.add(cm.pm, x, u, hard, b.label_code[k]);
        if (cm.mixture)
            sums_.mix.add(*cm.mixture, x);
        sums_.full.add(x, u, cm.shift.data());
        const std::string* label = cm.labels ? &b.label_text[k] : nullptr;
        if (cm.ids)
            put_membership_row(text_, b.id_text[k], hard + 1, u, nc, far, label);
        else
            put_membership_row(text_, j + 1, hard + 1, u, nc, far, label);
        return hard;
    }

    count_sums sums_;
    std::string text_;
    std::int64_t weight_diff_ = -1;  // first record whose weights differ from "data.zw"
    std::int64_t mem_diff_ = -1;     // first record whose cluster differs from the .mem file
};

// The chunks of one block on the team, each worker taking the next one
// left; then checked and added in record order; then the block's
// distances to the rated records, shared among the team as well.
void analyse_block(const count_model& cm, record_block& b, worker_team& team, count_report& cr,
                   count_sums& total, silhouette_pass& sil, memberships_file& csv)
{
    const int chunks = (b.count + CHUNK_ROWS - 1) / CHUNK_ROWS;
    std::vector<std::unique_ptr<membership_chunk>> done(static_cast<std::size_t>(chunks));
    std::atomic<int> next{0};
    team.run([&](int) {
        for (int k = next.fetch_add(1); k < chunks; k = next.fetch_add(1)) {
            auto chunk = std::make_unique<membership_chunk>(cm.n_clust, total.ind.n_labels, cm.dim);
            chunk->compute(cm, b, k * CHUNK_ROWS, std::min(b.count, (k + 1) * CHUNK_ROWS), cr);
            done[static_cast<std::size_t>(k)] = std::move(chunk);
        }
    });
    for (const auto& chunk : done) {
        chunk->check(cm.n_clust, cr);
        chunk->add_to(total, csv);
    }
    sil.add_block(b.first, b.count, b.xs.data(), b.hard.data(), b.us.data(), &team);
}

// The ICL of full-covariance Gaussians fitted to the memberships summed in
// `moments`: a second pass over "data.zx", in chunks on the team, added in
// record order. NO_VALUE where the fit is not usable.
double full_icl(const count_model& cm, const full_moments& moments, std::FILE* zx, std::int64_t n,
                worker_team& team)
{
    const full_mixture fm(moments, cm.shift.data());
    if (!fm.usable())
        return NO_VALUE;
    std::vector<double> xs(static_cast<std::size_t>(BLOCK_ROWS) * static_cast<std::size_t>(cm.dim));
    full_sums total;
    std::rewind(zx);
    for (std::int64_t first = 0; first < n; first += BLOCK_ROWS) {
        const int count = static_cast<int>(std::min<std::int64_t>(BLOCK_ROWS, n - first));
        read_rows(zx, DATA_FILE, xs.data(), first, count, cm.dim);
        const int chunks = (count + CHUNK_ROWS - 1) / CHUNK_ROWS;
        std::vector<full_sums> parts(static_cast<std::size_t>(chunks));
        std::atomic<int> next{0};
        team.run([&](int) {
            for (int k = next.fetch_add(1); k < chunks; k = next.fetch_add(1)) {
                full_sums& part = parts[static_cast<std::size_t>(k)];
                for (int r = k * CHUNK_ROWS; r < std::min(count, (k + 1) * CHUNK_ROWS); ++r)
                    part.add(fm, xs.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(cm.dim));
            }
        });
        for (const full_sums& part : parts)
            total.merge(part);
    }
    return finish_full(fm, total).icl;
}

// The final centres and, for AGG, the variances, as the model file lists
// them, and the kernel of the last pass the memberships were computed from.
void keep_model(const run_state& rs, bool agg, count_report& cr)
{
    const int dim = rs.dim;
    const std::size_t cells = static_cast<std::size_t>(rs.n_clust) * static_cast<std::size_t>(dim);
    cr.centers.resize(cells);
    cr.pass_centers.resize(cells);
    cr.var.resize(agg ? cells : 0);
    cr.log_det.clear();
    cr.prior.clear();
    if (agg) {
        cr.log_det.assign(rs.log_det, rs.log_det + rs.n_clust);
        cr.prior.assign(rs.prior, rs.prior + rs.n_clust);
    }
    for (int i = 0; i < rs.n_clust; ++i)
        for (int d = 0; d < dim; ++d) {
            const auto k = static_cast<std::size_t>(i * dim + d);
            cr.centers[k] = rs.centers[d][i];
            cr.pass_centers[k] = rs.pass_centers[d][i];
            if (agg)
                cr.var[k] = rs.var[d][i];
        }
}

}  // namespace

// One cluster count after its step: the memberships file, the checks
// against "data.zw" and the .mem file, the indices (with the step's `fhv`),
// the fuzzy silhouette and the mixture's BIC, whether the count may be
// recommended, and the model and classes files.
void analyse_count(run_state& rs, const report_data& rd, const std::string& dats_dir,
                   const replay_inputs& in, output_dir& out, count_report& cr, double fhv,
                   bool stored_weights)
{
    const int nc = rs.n_clust;
    const std::int64_t n = rs.n_data;
    memberships_file csv(out, rd.name, nc, in.labels.present(), in.ids.present(), rd.gzip);
    const std::string mem_path = dats_dir + "/" + mem_name(rd.name, nc);
    mem_reader mem(mem_path);
    cr.mem = mem.open() ? mem_check::equal : mem_check::missing;
    // A .mem file of another length was written for another data set.
    if (cr.mem == mem_check::equal) {
        cr.mem_records = record_lines(mem_path);
        if (cr.mem_records != n)
            cr.mem = mem_check::other_data_set;
    }
    in.labels.rewind();
    in.ids.rewind();
    cr.sample_hard.assign(rd.sample_rows.size(), 0);
    cr.sample_top.assign(rd.sample_rows.size(), 0.0);

    const count_model cm(rs, runs_agg(rd.method), in.labels.present(), in.ids.present(),
                         rd.sample_rows);
    binary_file zw = stored_weights ? binary_file(WEIGHT_FILE, "rb") : binary_file();
    binary_file zx(DATA_FILE, "rb");
    record_block block(rs.dim, nc, in.labels.present(), in.ids.present());
    worker_team team(std::max(1, rs.n_threads));
    count_sums total(nc, in.labels.comparable() ? in.labels.count() : 0, rs.dim);
    silhouette_pass sil(in.rated, in.rated_x, rs.dim, nc);
    for (std::int64_t first = 0; first < n; first += BLOCK_ROWS) {
        const int count = static_cast<int>(std::min<std::int64_t>(BLOCK_ROWS, n - first));
        block.read(zx.get(), stored_weights ? zw.get() : nullptr, in.labels, in.ids, cr.mem == mem_check::equal ? &mem : nullptr,
                   first, count);
        analyse_block(cm, block, team, cr, total, sil, csv);
        csv.check();
    }
    // A .mem file of another length is another run's.
    if (cr.mem == mem_check::equal && mem.next(n + 1) != 0) {
        cr.mem = mem_check::differ;
        cr.mem_first_diff = n + 1;
    }
    if (stored_weights)
        zw.close();
    csv.finish();
    cr.ind = finish_indices(cm.pm, total.ind, fhv);
    cr.ind.fs = sil.finish();
    if (cm.mixture) {
        const mixture_fit fit = finish_mixture(*cm.mixture, total.mix);
        cr.ind.log_lik = fit.log_lik;
        cr.ind.bic = fit.bic;
        cr.ind.icl = fit.icl;
    }
    cr.ind.icl_full = full_icl(cm, total.full, zx.get(), n, team);
    keep_model(rs, cm.pm.agg, cr);
    cr.flags = judge_count(cr.ind, nc, rs.dim, cr.centers.data());
    cr.classes = total.ind.table;
    write_model(rd, cr, out);
    if (!rd.classes.empty())
        write_classes(rd, cr, out);
}
