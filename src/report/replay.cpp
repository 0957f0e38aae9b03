#include "report/replay.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "cluster/block_kernels.h"
#include "cluster/count.h"
#include "cluster/method.h"
#include "cluster/exact_math.h"
#include "files/csv_text.h"
#include "files/dataset_files.h"
#include "files/model_file.h"
#include "files/paths.h"
#include "files/result_files.h"
#include "files/scratch_io.h"
#include "report/output_dir.h"
#include "report/scratch_tree.h"
#include "report/side_files.h"
#include "report/validity.h"
#include "base/console.h"
#include "base/workers.h"
#include "search/center_search.h"
#include "spread/counts.h"
#include "spread/packing.h"
#include "spread/rank_dir.h"
#include "spread/streams.h"

namespace {

namespace fs = std::filesystem;

constexpr int BLOCK_ROWS = 16384;  // records per streamed block
constexpr int CHUNK_ROWS = 1024;   // records per piece of work; fixed, so sums merge alike

// The engine's console is off while the report runs it.
class quiet_console {
public:
    quiet_console() : before_(set_console_sink(nullptr)) {}
    ~quiet_console() { set_console_sink(before_); }
    quiet_console(const quiet_console&) = delete;
    quiet_console& operator=(const quiet_console&) = delete;

private:
    std::FILE* before_;
};

void read_parameters(run_state& rs, const report_options& opt, const std::string& inz)
{
    parameter_file file(rs, inz.c_str());
    if (rs.c_min > rs.c_max)
        fail("%s: Cluster %d-%d, keine Clusterzahl zu berichten", inz.c_str(), rs.c_min,
             rs.c_max);
    if (opt.search)
        return;
    try {
        file.read_models(rs);
    } catch (const run_error&) {
        fail("%s enthaelt keine vollstaendigen gespeicherten Zentren fuer die Cluster %d-%d "
             "(%d Zentren benoetigt); mit --start search suchen lassen",
             inz.c_str(), rs.c_min, rs.c_max, models_needed(rs.c_min, rs.c_max));
    }
}

// Copies the records of `rows` (ascending record numbers) into `into`,
// [k * dim + d], as the records pass by in record order.
class row_picker {
public:
    row_picker(const std::vector<std::int64_t>& rows, std::vector<double>& into, int dim)
        : rows_(rows), into_(into), dim_(dim)
    {
        into_.resize(rows.size() * static_cast<std::size_t>(dim));
    }

    // Record j with its values x; returns whether it is one of the rows.
    bool take(std::int64_t j, const double* x)
    {
        if (next_ >= rows_.size() || rows_[next_] != j)
            return false;
        std::copy(x, x + dim_, into_.begin() + static_cast<std::ptrdiff_t>(next_ * static_cast<std::size_t>(dim_)));
        ++next_;
        return true;
    }

private:
    const std::vector<std::int64_t>& rows_;
    std::vector<double>& into_;
    int dim_;
    std::size_t next_ = 0;
};

// What the data set gives before any count runs, in streamed passes over
// the records: the means (pass 1), then the cross products of the
// deviations (pass 2, so the products stay small), and for the methods
// with variances the log-likelihood of one Gaussian for all records
// (pass 3). The first pass also takes the records drawn for the scatters
// (with their label codes) and those the silhouette rates.
class data_pass {
public:
    // rated: silhouette_rows(); rated_x takes their values.
    data_pass(run_state& rs_, report_data& rd_, label_file& labels_,
              const std::vector<std::int64_t>& rated_, std::vector<double>& rated_x_)
        : rs(rs_), rd(rd_), labels(labels_), rated(rated_), rated_x(rated_x_)
    {
    }

    void run(long sample, bool one_gaussian)
    {
        const int dim = rs.dim;
        const std::int64_t n = rs.n_data;
        const std::int64_t drawn = std::min<std::int64_t>(std::max<long>(sample, 0), n);
        for (std::int64_t j = 0; j < drawn; ++j)
            rd.sample_rows.push_back(j * n / drawn);
        rd.mean.assign(static_cast<std::size_t>(dim), 0.0);
        cross_.assign(static_cast<std::size_t>(dim) * static_cast<std::size_t>(dim), 0.0);
        row_picker samples(rd.sample_rows, rd.sample_x, dim), rated_rows(rated, rated_x, dim);
        labels.rewind();
        each_record([&](std::int64_t j, const double* x) {
            for (int d = 0; d < dim; ++d)
                rd.mean[static_cast<std::size_t>(d)] += x[d];
            std::string text;
            int code = -1;
            if (labels.present())
                labels.next(text, code);
            if (samples.take(j, x) && labels.present())
                rd.sample_class.push_back(code);
            rated_rows.take(j, x);
        });
        for (auto& m : rd.mean)
            m /= static_cast<double>(n);
        each_record([&](std::int64_t, const double* x) {
            for (int a = 0; a < dim; ++a) {
                const double ta = x[a] - rd.mean[static_cast<std::size_t>(a)];
                for (int b = a; b < dim; ++b)
                    cross_[static_cast<std::size_t>(a * dim + b)] +=
                        ta * (x[b] - rd.mean[static_cast<std::size_t>(b)]);
            }
        });
        deviations_and_correlations();
        if (one_gaussian)
            rd.bic_one = one_gaussian_bic();
    }

private:
    template <class F>
    void each_record(F&& take)
    {
        const int dim = rs.dim;
        std::vector<double> rows(static_cast<std::size_t>(BLOCK_ROWS) * static_cast<std::size_t>(dim));
        seek_to(rs.zx, DATA_FILE, 0);
        for (std::int64_t first = 0; first < rs.n_data; first += BLOCK_ROWS) {
            const int count = static_cast<int>(std::min<std::int64_t>(BLOCK_ROWS, rs.n_data - first));
            read_rows(rs.zx, DATA_FILE, rows.data(), first, count, dim);
            for (int r = 0; r < count; ++r)
                take(first + r, rows.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(dim));
        }
    }

    void deviations_and_correlations()
    {
        const int dim = rs.dim;
        const std::int64_t n = rs.n_data;
        rd.sd.assign(static_cast<std::size_t>(dim), 0.0);
        const double denom = n > 1 ? static_cast<double>(n - 1) : 1.0;
        for (int d = 0; d < dim; ++d) {
            const double s = std::sqrt(cross_[static_cast<std::size_t>(d * dim + d)] / denom);
            // A constant column has nothing to scale; it adds nothing to the axes.
            rd.sd[static_cast<std::size_t>(d)] = s > 0.0 ? s : 1.0;
        }
        rd.corr.assign(cross_.size(), 0.0);
        for (int a = 0; a < dim; ++a)
            for (int b = a; b < dim; ++b) {
                const double c = cross_[static_cast<std::size_t>(a * dim + b)] / denom /
                                 (rd.sd[static_cast<std::size_t>(a)] * rd.sd[static_cast<std::size_t>(b)]);
                rd.corr[static_cast<std::size_t>(a * dim + b)] = c;
                rd.corr[static_cast<std::size_t>(b * dim + a)] = c;
            }
    }

    // The mean and the variances over n: the maximum-likelihood Gaussian.
    double one_gaussian_bic()
    {
        const int dim = rs.dim;
        std::vector<double> var(static_cast<std::size_t>(dim));
        for (int d = 0; d < dim; ++d)
            var[static_cast<std::size_t>(d)] =
                cross_[static_cast<std::size_t>(d * dim + d)] / static_cast<double>(rs.n_data);
        const auto one = std::make_unique<one_cluster>(rd.mean.data(), var.data(), dim);
        const double whole = 1.0;
        const mixture_model mm(one->model(), &whole);
        mixture_sums sums;
        each_record([&](std::int64_t, const double* x) { sums.add(mm, x); });
        return finish_mixture(mm, sums).bic;
    }

    run_state& rs;
    report_data& rd;
    label_file& labels;
    const std::vector<std::int64_t>& rated;
    std::vector<double>& rated_x;
    std::vector<double> cross_;  // sums of products of deviations, [a * dim + b], a <= b
};

// Reads the hard assignments of a ".mem" file, record after record, with
// the program's token reader.
class mem_reader {
public:
    explicit mem_reader(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "r"))
    {
        if (file_ != nullptr)
            tokens_ = std::make_unique<text_reader>(file_, path_.c_str());
    }
    ~mem_reader()
    {
        if (file_ != nullptr)
            std::fclose(file_);
    }
    mem_reader(const mem_reader&) = delete;
    mem_reader& operator=(const mem_reader&) = delete;

    bool open() const { return file_ != nullptr; }

    // The cluster of record `record` (from 1), or 0 when the next line does
    // not name that record.
    int next(std::int64_t record)
    {
        std::string_view tok;
        int k = 0, c = 0;
        if (!tokens_->next(tok) || !parse_int_token(tok, k) || k != record)
            return 0;
        if (!tokens_->next(tok) || !parse_int_token(tok, c))
            return 0;
        return c;
    }

private:
    std::string path_;
    std::FILE* file_;
    std::unique_ptr<text_reader> tokens_;
};

// The count's model file: the final centres and, for AGG, the variances
// behind FHV, APD and PD, with full precision; when the import scaled the
// columns, the same again in the source's units (centre * scale + center,
// variance * scale^2), so a centre reads as a typical record of the user's
// table; then the kernel of the last pass (files/model_file.h).
void write_model(const report_data& rd, const count_report& cr, output_dir& out)
{
    fitted_model m;
    m.method = rd.method;
    m.n_clust = cr.n_clust;
    m.dim = rd.dim;
    m.columns = rd.columns;
    m.centers = cr.centers;
    m.var = cr.var;
    m.pass_centers = cr.pass_centers;
    m.log_det = cr.log_det;
    m.prior = cr.prior;
    if (rd.scaling.present()) {
        const auto& sc = rd.scaling;
        const auto dim = static_cast<std::size_t>(rd.dim);
        m.original_centers.resize(cr.centers.size());
        m.original_var.resize(cr.var.size());
        for (std::size_t k = 0; k < cr.centers.size(); ++k)
            m.original_centers[k] = cr.centers[k] * sc.scale[k % dim] + sc.center[k % dim];
        for (std::size_t k = 0; k < cr.var.size(); ++k)
            m.original_var[k] = cr.var[k] * (sc.scale[k % dim] * sc.scale[k % dim]);
    }
    std::FILE* f = out.create(model_file_name(rd.name, cr.n_clust));
    const std::string text = model_file_text(m);
    std::fwrite(text.data(), 1, text.size(), f);
    out.finish(f);
}

// The records of each class in each hard cluster: one line per class (in
// order of appearance), one column per cluster, then the class's total.
void write_classes(const report_data& rd, const count_report& cr, output_dir& out)
{
    const int nc = cr.n_clust;
    const auto classes = rd.classes.size();
    std::string text = "class";
    for (int i = 0; i < nc; ++i)
        text += ",cluster_" + std::to_string(i + 1);
    text += ",total\n";
    for (std::size_t k = 0; k < classes; ++k) {
        put_csv_field(text, rd.classes[k]);
        std::int64_t total = 0;
        for (int i = 0; i < nc; ++i) {
            const std::int64_t v = cr.classes[static_cast<std::size_t>(i) * classes + k];
            text.push_back(',');
            put_int(text, v);
            total += v;
        }
        text.push_back(',');
        put_int(text, total);
        text.push_back('\n');
    }
    std::FILE* f = out.create(rd.name + "c" + std::to_string(nc) + "-classes.csv");
    std::fwrite(text.data(), 1, text.size(), f);
    out.finish(f);
}

// What the analysis of one count holds fixed while its chunks run: the
// kernel of the last pass (its centres before the update, and for AGG the
// variances, log-determinants and priors it was made with), the final
// model the indices are measured against and, with variances, the Gaussian
// mixture of the final centres, variances and weight shares.
struct count_model {
    count_model(const run_state& rs, bool agg, bool with_labels, bool with_ids,
                const std::vector<std::int64_t>& sampled)
        : n_clust(rs.n_clust), dim(rs.dim), labels(with_labels), ids(with_ids), sample_rows(sampled),
          params(std::make_unique<pass_params>())
    {
        pm.n_clust = n_clust;
        pm.dim = dim;
        pm.agg = agg;
        pm.centers = rs.centers;
        pm.var = agg ? rs.var : nullptr;
        if (agg)
            load_agg_params(rs, *params);
        else
            load_fcm_params(rs, *params);
        for (int d = 0; d < dim; ++d)
            for (int i = 0; i < n_clust; ++i)
                params->centers[d][i] = rs.pass_centers[d][i];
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

    // Records at .. at + rows - 1; `mem` null: the .mem file is not compared.
    void read(std::FILE* zx, std::FILE* zw, label_file& labels, line_file& ids, mem_reader* mem,
              std::int64_t at, int rows)
    {
        first = at;
        count = rows;
        mem_checked = mem != nullptr;
        read_rows(zx, DATA_FILE, xs.data(), first, count, dim);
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
    count_sums(int n_clust, int n_labels) : ind(n_clust, n_labels) {}
    void merge(const count_sums& o)
    {
        ind.merge(o.ind);
        mix.merge(o.mix);
    }
    index_sums ind;
    mixture_sums mix;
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
    membership_chunk(int n_clust, int n_labels) : sums_(n_clust, n_labels) {}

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
            normalize_shares(u, nc);
            const int hard = take_record(cm, b, r, u);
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

    void add_to(count_sums& total, std::FILE* csv) const
    {
        total.merge(sums_);
        std::fwrite(text_.data(), 1, text_.size(), csv);
    }

private:
    // Row r with its memberships u: compared, added, written. Returns its
    // cluster, the one of largest stored weight.
    int take_record(const count_model& cm, const record_block& b, int r, const double* u)
    {
        const int nc = cm.n_clust;
        const auto k = static_cast<std::size_t>(r);
        const std::int64_t j = b.first + r;
        const double* w = b.ws.data() + k * static_cast<std::size_t>(nc);
        const double* x = b.xs.data() + k * static_cast<std::size_t>(cm.dim);
        double wu[MAX_CLUST];
        std::copy_n(u, nc, wu);
        pow15_in_place(wu, nc);
        if (weight_diff_ < 0 && std::memcmp(wu, w, sizeof(double) * nc) != 0)
            weight_diff_ = j;
        const int hard = best_cluster(w, nc);
        if (b.mem_checked && mem_diff_ < 0 && b.mem_cluster[k] != hard + 1)
            mem_diff_ = j;
        sums_.ind.add(cm.pm, x, u, hard, b.label_code[k]);
        if (cm.mixture)
            sums_.mix.add(*cm.mixture, x);
        if (cm.ids)
            put_csv_field(text_, b.id_text[k]);
        else
            put_int(text_, j + 1);
        text_.push_back(',');
        put_int(text_, hard + 1);
        for (int i = 0; i < nc; ++i) {
            text_.push_back(',');
            put_real(text_, u[i]);
        }
        if (cm.labels) {
            text_.push_back(',');
            put_csv_field(text_, b.label_text[k]);
        }
        text_.push_back('\n');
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
                   count_sums& total, silhouette_pass& sil, std::FILE* csv)
{
    const int chunks = (b.count + CHUNK_ROWS - 1) / CHUNK_ROWS;
    std::vector<std::unique_ptr<membership_chunk>> done(static_cast<std::size_t>(chunks));
    std::atomic<int> next{0};
    team.run([&](int) {
        for (int k = next.fetch_add(1); k < chunks; k = next.fetch_add(1)) {
            auto chunk = std::make_unique<membership_chunk>(cm.n_clust, total.ind.n_labels);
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

void write_csv_head(std::FILE* csv, int n_clust, bool labels, bool ids)
{
    std::string head = ids ? "id,cluster" : "record,cluster";
    for (int i = 0; i < n_clust; ++i)
        head += ",u" + std::to_string(i + 1);
    if (labels)
        head += ",label";
    head += "\n";
    std::fputs(head.c_str(), csv);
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

// The side files and the silhouette's records, the same for every count.
struct replay_inputs {
    label_file& labels;
    line_file& ids;
    const std::vector<std::int64_t>& rated;  // silhouette_rows()
    const std::vector<double>& rated_x;      // their values
};

// One cluster count after its step: the memberships file, the checks
// against "data.zw" and the .mem file, the indices (with the step's `fhv`),
// the fuzzy silhouette and the mixture's BIC, whether the count may be
// recommended, and the model and classes files.
void analyse_count(run_state& rs, const report_data& rd, const std::string& dats_dir,
                   const replay_inputs& in, output_dir& out, count_report& cr, double fhv)
{
    const int nc = rs.n_clust;
    const std::int64_t n = rs.n_data;
    const std::string csv_name = rd.name + "c" + std::to_string(nc) + ".csv";
    std::FILE* csv = out.create(csv_name);
    write_csv_head(csv, nc, in.labels.present(), in.ids.present());
    mem_reader mem(dats_dir + "/" + rd.name + "c" + std::to_string(nc) + ".mem");
    cr.mem = mem.open() ? mem_check::equal : mem_check::missing;
    in.labels.rewind();
    in.ids.rewind();
    cr.sample_hard.assign(rd.sample_rows.size(), 0);
    cr.sample_top.assign(rd.sample_rows.size(), 0.0);

    const count_model cm(rs, runs_agg(rd.method), in.labels.present(), in.ids.present(),
                         rd.sample_rows);
    binary_file zw(WEIGHT_FILE, "rb");
    seek_to(rs.zx, DATA_FILE, 0);
    record_block block(rs.dim, nc, in.labels.present(), in.ids.present());
    worker_team team(std::max(1, rs.n_threads));
    count_sums total(nc, in.labels.comparable() ? in.labels.count() : 0);
    silhouette_pass sil(in.rated, in.rated_x, rs.dim, nc);
    for (std::int64_t first = 0; first < n; first += BLOCK_ROWS) {
        const int count = static_cast<int>(std::min<std::int64_t>(BLOCK_ROWS, n - first));
        block.read(rs.zx, zw.get(), in.labels, in.ids, cr.mem == mem_check::equal ? &mem : nullptr,
                   first, count);
        analyse_block(cm, block, team, cr, total, sil, csv);
        if (std::ferror(csv))
            fail("Ausgabedatei %s kann nicht vollstaendig geschrieben werden (Platte voll?)",
                 out.path_of(csv_name).c_str());
    }
    // A .mem file of another length is another run's.
    if (cr.mem == mem_check::equal && mem.next(n + 1) != 0) {
        cr.mem = mem_check::differ;
        cr.mem_first_diff = n + 1;
    }
    zw.close();
    out.finish(csv);
    cr.ind = finish_indices(cm.pm, total.ind, fhv);
    cr.ind.fs = sil.finish();
    if (cm.mixture) {
        const mixture_fit fit = finish_mixture(*cm.mixture, total.mix);
        cr.ind.log_lik = fit.log_lik;
        cr.ind.bic = fit.bic;
        cr.ind.icl = fit.icl;
    }
    keep_model(rs, cm.pm.agg, cr);
    cr.flags = judge_count(cr.ind, nc, rs.dim, cr.centers.data());
    cr.classes = total.ind.table;
    write_model(rd, cr, out);
    if (!rd.classes.empty())
        write_classes(rd, cr, out);
}

// One cluster count: its step, then its analysis; the clock covers both.
count_report replay_count(run_state& rs, count_steps& steps, const report_data& rd,
                          const std::string& dats, const replay_inputs& in, output_dir& out, int c)
{
    const auto t0 = std::chrono::steady_clock::now();
    count_report cr;
    cr.n_clust = c;
    steps.load(c);
    const count_outcome done = steps.run();
    cr.passes_fcm = done.fcm_passes;
    cr.passes_agg = done.agg_passes;
    analyse_count(rs, rd, dats, in, out, cr, done.fhv.value_or(NO_VALUE));
    cr.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return cr;
}

// A finished count joins the report, in count order: its progress line and
// the warnings of its sizes (empty clusters and those of one record).
void add_count(report_data& rd, count_report cr)
{
    std::fprintf(stderr, "c=%d: %d Durchlaeufe, %.2f s\n", cr.n_clust,
                 cr.passes_fcm + cr.passes_agg, cr.seconds);
    for (int i = 0; i < cr.n_clust; ++i) {
        if (cr.ind.sizes[i] == 0)
            rd.notes.push_back("c=" + std::to_string(cr.n_clust) + ": Cluster " +
                               std::to_string(i + 1) + " ist leer");
        else if (cr.ind.sizes[i] == 1)
            rd.notes.push_back("c=" + std::to_string(cr.n_clust) + ": Cluster " +
                               std::to_string(i + 1) + " haelt nur einen Datensatz");
    }
    rd.counts.push_back(std::move(cr));
}

std::string csv_name(const std::string& name, int c)
{
    return name + "c" + std::to_string(c) + ".csv";
}

std::string classes_name(const std::string& name, int c)
{
    return name + "c" + std::to_string(c) + "-classes.csv";
}

std::string mem_name(const std::string& name, int c)
{
    return name + "c" + std::to_string(c) + ".mem";
}

// ---- the counts over the ranks (mpirun) ---------------------------------
//
// Every rank replays whole counts, searching each one's centres itself
// when they are searched; another rank's memberships, model and classes
// files come to rank 0 as files and are written into the output folder
// from there, and its count report as bytes. Rank 0 runs the largest count
// and then any left, and adds them all in count order.

// What every rank needs of the replay besides "data.zx": the run, the
// records the scatters draw and the silhouette rates (with their values,
// read once at rank 0), the columns, and where rank 0 finds the side files.
struct replay_setup {
    std::string name;
    int method = 0;
    bool search = false;
    int n_data = 0, dim = 0, c_min = 0, c_max = 0;
    std::vector<double> models;  // the stored models, [q * dim + d]
    std::vector<std::string> columns;
    column_scaling scaling;
    std::vector<std::int64_t> sample_rows;
    std::vector<std::int64_t> rated;
    std::vector<double> rated_x;
    std::string labels, ids;  // the side files' paths at rank 0
    std::string dats;         // the data folder's path at rank 0 (the .mem files)
};

std::string packed(const replay_setup& st)
{
    packer p;
    p.put(st.name).put(st.method).put(st.search).put(st.n_data).put(st.dim).put(st.c_min);
    p.put(st.c_max).put(st.models);
    p.put(static_cast<std::uint64_t>(st.columns.size()));
    for (const auto& c : st.columns)
        p.put(c);
    p.put(st.scaling.center).put(st.scaling.scale);
    p.put(st.sample_rows).put(st.rated).put(st.rated_x);
    p.put(st.labels).put(st.ids).put(st.dats);
    return p.bytes();
}

replay_setup unpacked_setup(const std::string& bytes)
{
    replay_setup st;
    unpacker u(bytes);
    u.get(st.name);
    u.get(st.method);
    u.get(st.search);
    u.get(st.n_data);
    u.get(st.dim);
    u.get(st.c_min);
    u.get(st.c_max);
    u.get(st.models);
    st.columns.resize(static_cast<std::size_t>(u.get<std::uint64_t>()));
    for (auto& c : st.columns)
        u.get(c);
    u.get(st.scaling.center);
    u.get(st.scaling.scale);
    u.get(st.sample_rows);
    u.get(st.rated);
    u.get(st.rated_x);
    u.get(st.labels);
    u.get(st.ids);
    u.get(st.dats);
    return st;
}

// A count's report (every field rank 0 uses later), and the failure of a
// rank that could not make it.
std::string packed(const count_report& cr, const std::string& failure)
{
    packer p;
    p.put(failure).put(cr.n_clust).put(cr.passes_fcm).put(cr.passes_agg).put(cr.seconds);
    p.put(cr.ind).put(cr.flags).put(cr.mem).put(cr.mem_first_diff);
    p.put(cr.centers).put(cr.var).put(cr.pass_centers).put(cr.log_det).put(cr.prior);
    p.put(cr.sample_hard).put(cr.sample_top).put(cr.classes);
    return p.bytes();
}

count_report unpacked_report(const std::string& bytes, std::string& failure)
{
    count_report cr;
    unpacker u(bytes);
    u.get(failure);
    u.get(cr.n_clust);
    u.get(cr.passes_fcm);
    u.get(cr.passes_agg);
    u.get(cr.seconds);
    u.get(cr.ind);
    u.get(cr.flags);
    u.get(cr.mem);
    u.get(cr.mem_first_diff);
    u.get(cr.centers);
    u.get(cr.var);
    u.get(cr.pass_centers);
    u.get(cr.log_det);
    u.get(cr.prior);
    u.get(cr.sample_hard);
    u.get(cr.sample_top);
    u.get(cr.classes);
    return cr;
}

// The centres of count c, searched here when the replay searches them: the
// same models a search of all counts gives it, kept in memory only.
void centres_for(run_state& rs, bool search, int c)
{
    if (search)
        search_counts(rs, rs.n_data, c, c, NEIGHBOUR_PCT, {rs.c_min, false});
}

// Copies a received file into the output folder under `name`.
void copy_into(output_dir& out, const std::string& from, const std::string& name)
{
    std::FILE* f = out.create(name);
    const byte_source source = file_source(from);
    std::vector<char> block(STREAM_BLOCK);
    for (std::size_t n; (n = source(block.data(), block.size())) > 0;)
        if (std::fwrite(block.data(), 1, n, f) != n)
            fail("Ausgabedatei %s kann nicht vollstaendig geschrieben werden (Platte voll?)",
                 out.path_of(name).c_str());
    out.finish(f);
}

void spread_replay(run_state& rs, report_data& rd, const replay_setup& st, count_steps& steps,
                   const spread_link& link, const replay_inputs& in, output_dir& out)
{
    // The other ranks of this machine, and rank 0's inbox, work beside the
    // scratch tree, not in it: the tree goes when this rank is done,
    // whatever they still do.
    const std::string home = fs::current_path().string();
    const std::string beside = private_temp_dir().string();
    std::vector<rank_setup> ranks =
        start_ranks(link, home, beside, packed(st),
                    {{st.name + ".labels", st.labels}, {st.name + ".ids", st.ids}});
    rank_dir inbox(beside, 0);
    std::vector<int> order;
    for (int c = rs.c_max; c >= rs.c_min; --c)
        order.push_back(c);
    count_pool pool(link, order, 1, std::move(ranks), inbox, [&st](int c) {
        return std::vector<attachment>{{mem_name(st.name, c), st.dats + "/" + mem_name(st.name, c)}};
    });
    std::map<int, count_report> own;
    while (const auto c = pool.take()) {
        centres_for(rs, st.search, *c);
        own[*c] = replay_count(rs, steps, rd, st.dats, in, out, *c);
    }
    for (int c = rs.c_min; c <= rs.c_max; ++c) {
        if (own.count(c) != 0) {
            add_count(rd, std::move(own[c]));
            continue;
        }
        const count_part& part = pool.wait(c, 0);
        std::string failure;
        count_report cr = unpacked_report(part.payload, failure);
        if (!failure.empty())
            throw run_error(failure);
        copy_into(out, part.files.at(0), csv_name(st.name, c));
        copy_into(out, part.files.at(1), model_file_name(st.name, c));
        if (part.files.size() > 2)
            copy_into(out, part.files.at(2), classes_name(st.name, c));
        pool.done_with(c, 0);
        add_count(rd, std::move(cr));
    }
    pool.finish();
}

}  // namespace

report_data run_replay(const report_options& opt, output_dir& out, scratch_tree& tree,
                       idle_ranks& others)
{
    auto rs = std::make_unique<run_state>();
    report_data rd;
    rd.name = opt.name;
    rd.method = opt.method;
    rd.search = opt.search;
    const std::string dats = fs::absolute(opt.dats).lexically_normal().string();
    const std::string base = dats + "/" + opt.name;
    rs->n_threads = worker_count_from_env();
    rs->read_models = !opt.search;
    std::snprintf(rs->dataset, sizeof rs->dataset, "%s", opt.name.c_str());
    // Read before the scratch tree is entered: named as the user gave them.
    const std::string given = opt.dats + "/" + opt.name;
    read_parameters(*rs, opt, given + ".inz");
    rd.n_data = rs->n_data;
    rd.dim = rs->dim;
    rd.c_min = rs->c_min;
    rd.c_max = rs->c_max;

    std::string note;
    label_file labels(given + ".labels", rs->n_data, note);
    if (!note.empty())
        rd.notes.push_back(note);
    note.clear();
    line_file ids(given + ".ids", "Kennungsdatei", rs->n_data, note);
    if (!note.empty())
        rd.notes.push_back(note);
    rd.labels = labels.present();
    rd.ids = ids.present();
    if (labels.comparable())
        rd.classes = labels.names();
    rd.columns = column_names(given + ".columns", rs->dim);
    rd.scaling = column_scales(given + ".columns", rs->dim);

    quiet_console quiet;
    tree.enter();
    convert_data_from(*rs, (base + ".ind").c_str());
    // A single count stays on this rank's threads.
    const spread_link* link = rs->c_min < rs->c_max ? others.take() : nullptr;
    others.release();
    if (opt.search && link == nullptr) {
        // The search appends to a private copy; the user's file stays as it is.
        std::error_code ec;
        fs::copy_file(base + ".inz", tree.searched_inz(), ec);
        if (ec)
            fail("Parameterdatei %s.inz kann nicht kopiert werden", base.c_str());
        search_centers(*rs, rs->n_data, rs->c_min, rs->c_max, NEIGHBOUR_PCT);
    }
    count_steps steps(*rs, opt.method, {});
    const std::vector<std::int64_t> rated = silhouette_rows(rs->n_data);
    std::vector<double> rated_x;
    data_pass(*rs, rd, labels, rated, rated_x).run(opt.sample, runs_agg(opt.method));
    const replay_inputs in{labels, ids, rated, rated_x};
    if (link != nullptr) {
        replay_setup st;
        st.name = opt.name;
        st.method = opt.method;
        st.search = opt.search;
        st.n_data = rs->n_data;
        st.dim = rs->dim;
        st.c_min = rs->c_min;
        st.c_max = rs->c_max;
        if (!opt.search)
            for (int q = 0; q < models_needed(rs->c_min, rs->c_max); ++q)
                for (int d = 0; d < rs->dim; ++d)
                    st.models.push_back(rs->models[d][q]);
        st.columns = rd.columns;
        st.scaling = rd.scaling;
        st.sample_rows = rd.sample_rows;
        st.rated = rated;
        st.rated_x = rated_x;
        st.labels = base + ".labels";
        st.ids = base + ".ids";
        st.dats = dats;
        spread_replay(*rs, rd, st, steps, *link, in, out);
    } else {
        for (int c = rs->c_min; c <= rs->c_max; ++c)
            add_count(rd, replay_count(*rs, steps, rd, dats, in, out, c));
    }
    steps.close();
    return rd;
}

int serve_report(const spread_link& link)
{
    try {
        auto run = join_run(link);
        if (!run)
            return 0;
        const replay_setup st = unpacked_setup(run->payload);
        auto rs = std::make_unique<run_state>();
        std::snprintf(rs->dataset, sizeof rs->dataset, "%s", st.name.c_str());
        rs->n_threads = worker_count_from_env();
        rs->read_models = !st.search;
        rs->n_data = st.n_data;
        rs->dim = st.dim;
        rs->c_min = st.c_min;
        rs->c_max = st.c_max;
        for (std::size_t k = 0; k < st.models.size(); ++k)
            rs->models[k % static_cast<std::size_t>(st.dim)][k / static_cast<std::size_t>(st.dim)] =
                st.models[k];
        report_data rd;
        rd.name = st.name;
        rd.method = st.method;
        rd.n_data = st.n_data;
        rd.dim = st.dim;
        rd.columns = st.columns;
        rd.scaling = st.scaling;
        rd.sample_rows = st.sample_rows;
        // The side files as rank 0 reads them: its own on its machine, the
        // copies that came with "data.zx" elsewhere.
        std::string note;
        label_file labels(run->local(st.labels, st.name + ".labels"), st.n_data, note);
        line_file ids(run->local(st.ids, st.name + ".ids"), "Kennungsdatei", st.n_data, note);
        rd.labels = labels.present();
        rd.ids = ids.present();
        if (labels.comparable())
            rd.classes = labels.names();
        const replay_inputs in{labels, ids, st.rated, st.rated_x};
        // Where this rank finds the .mem files: rank 0's folder, or its own copies.
        const std::string mem_dir = run->streamed ? run->dir->path() : st.dats;
        quiet_console quiet;
        serve_counts(link, *run, [&](int c, part_sink& sink) {
            std::string failure;
            count_report cr;
            std::vector<std::string> files = {csv_name(st.name, c), model_file_name(st.name, c)};
            if (!rd.classes.empty())
                files.push_back(classes_name(st.name, c));
            try {
                centres_for(*rs, st.search, c);
                // Made whole in the private directory, then sent.
                output_dir here(run->dir->path(), st.name);
                for (const auto& f : files)
                    run->dir->track(f);
                count_steps steps(*rs, st.method, {});
                cr = replay_count(*rs, steps, rd, mem_dir, in, here, c);
                steps.close();
                here.commit();
            } catch (const run_error& e) {
                const std::string what = e.what();
                failure = "Fehler: Rang " + std::to_string(link.rank()) + " (Clusterzahl " +
                          std::to_string(c) + "): " +
                          what.substr(std::min<std::size_t>(8, what.size()));
            }
            std::vector<part_file> sent;
            if (failure.empty())
                for (const auto& f : files)
                    sent.push_back({f, file_source(run->dir->path_of(f))});
            sink.put(c, 0, packed(cr, failure), sent);
            for (const auto& f : files)
                run->dir->remove(f);
        });
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Fehler: Rang %d: %s\n", link.rank(), e.what());
        link.abort(1);
    }
}
