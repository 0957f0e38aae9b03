#include "report/replay.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "cluster/block_kernels.h"
#include "cluster/count.h"
#include "cluster/method.h"
#include "cluster/exact_math.h"
#include "files/dataset_files.h"
#include "files/paths.h"
#include "files/result_files.h"
#include "files/scratch_io.h"
#include "report/output_dir.h"
#include "report/side_files.h"
#include "base/console.h"
#include "base/workers.h"
#include "search/center_search.h"
#include "spread/counts.h"
#include "spread/packing.h"

namespace {

namespace fs = std::filesystem;

constexpr int BLOCK_ROWS = 16384;  // records per streamed block
constexpr int CHUNK_ROWS = 1024;   // records per piece of work; fixed, so sums merge alike

// A private scratch tree, dats/ and work/, the process working in work/:
// the engine's scratch files and a searched parameter file land there and
// vanish with it.
class scratch_tree {
public:
    explicit scratch_tree(const std::string& name)
    {
        std::string base = (fs::temp_directory_path() / "fuzzclust-report-XXXXXX").string();
        if (::mkdtemp(base.data()) == nullptr)
            fail("privates Arbeitsverzeichnis unter %s kann nicht angelegt werden",
                 fs::temp_directory_path().c_str());
        root_ = base;
        searched_ = root_ / "dats" / (name + ".inz");
        std::error_code ec;
        fs::create_directory(root_ / "dats", ec);
        fs::create_directory(root_ / "work", ec);
        home_ = ::open(".", O_RDONLY | O_DIRECTORY);
        if (ec || home_ < 0 || ::chdir((root_ / "work").c_str()) != 0) {
            fs::remove_all(root_, ec);
            fail("privates Arbeitsverzeichnis %s kann nicht benutzt werden", root_.c_str());
        }
        // An interruption removes the tree too: every file the engine may
        // make there, then the directories.
        for (const char* f : SCRATCH_FILES)
            slots_.push_back(remove_on_interrupt((root_ / "work" / f).string()));
        slots_.push_back(remove_on_interrupt(searched_.string()));
        for (const char* d : {"work", "dats"})
            slots_.push_back(remove_on_interrupt((root_ / d).string()));
        slots_.push_back(remove_on_interrupt(root_.string()));
    }
    ~scratch_tree()
    {
        for (int s : slots_)
            forget_on_interrupt(s);
        if (home_ >= 0) {
            if (::fchdir(home_) != 0) {
                // Nowhere to return to; the tree is removed all the same.
            }
            ::close(home_);
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    scratch_tree(const scratch_tree&) = delete;
    scratch_tree& operator=(const scratch_tree&) = delete;

    // Where a search's private copy of the parameter file goes.
    const fs::path& searched_inz() const { return searched_; }

private:
    static constexpr const char* SCRATCH_FILES[] = {"data.zx", "data.zw", "sum5.zw", "out1.zx",
                                                    "out2.zx"};
    fs::path root_;
    fs::path searched_;
    int home_ = -1;
    std::vector<int> slots_;
};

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

// The records drawn for the scatters: evenly spread, ascending.
std::vector<std::int64_t> sample_rows_of(std::int64_t n, long sample)
{
    std::vector<std::int64_t> rows;
    const std::int64_t drawn = std::min<std::int64_t>(std::max<long>(sample, 0), n);
    for (std::int64_t j = 0; j < drawn; ++j)
        rows.push_back(j * n / drawn);
    return rows;
}

// Means, deviations and correlations of the data, and the sampled records,
// in one streamed pass (two: the means first, so the products stay small).
void data_statistics(run_state& rs, report_data& rd, long sample)
{
    const int dim = rs.dim;
    const std::int64_t n = rs.n_data;
    rd.sample_rows = sample_rows_of(n, sample);
    const auto drawn = static_cast<std::int64_t>(rd.sample_rows.size());
    rd.sample_x.resize(static_cast<std::size_t>(drawn) * static_cast<std::size_t>(dim));
    rd.mean.assign(static_cast<std::size_t>(dim), 0.0);
    rd.sd.assign(static_cast<std::size_t>(dim), 0.0);
    std::vector<double> cross(static_cast<std::size_t>(dim) * static_cast<std::size_t>(dim), 0.0);
    std::vector<double> rows(static_cast<std::size_t>(BLOCK_ROWS) * static_cast<std::size_t>(dim));
    for (int round = 0; round < 2; ++round) {
        seek_to(rs.zx, DATA_FILE, 0);
        std::size_t next_sample = 0;
        for (std::int64_t first = 0; first < n; first += BLOCK_ROWS) {
            const int count = static_cast<int>(std::min<std::int64_t>(BLOCK_ROWS, n - first));
            read_rows(rs.zx, DATA_FILE, rows.data(), first, count, dim);
            for (int r = 0; r < count; ++r) {
                const double* x = rows.data() + static_cast<std::size_t>(r) * dim;
                if (round == 0) {
                    for (int d = 0; d < dim; ++d)
                        rd.mean[static_cast<std::size_t>(d)] += x[d];
                    if (next_sample < rd.sample_rows.size() &&
                        rd.sample_rows[next_sample] == first + r) {
                        std::copy(x, x + dim, rd.sample_x.begin() +
                                                  static_cast<std::ptrdiff_t>(next_sample * dim));
                        ++next_sample;
                    }
                    continue;
                }
                for (int a = 0; a < dim; ++a) {
                    const double ta = x[a] - rd.mean[static_cast<std::size_t>(a)];
                    for (int b = a; b < dim; ++b)
                        cross[static_cast<std::size_t>(a * dim + b)] +=
                            ta * (x[b] - rd.mean[static_cast<std::size_t>(b)]);
                }
            }
        }
        if (round == 0)
            for (auto& m : rd.mean)
                m /= static_cast<double>(n);
    }
    const double denom = n > 1 ? static_cast<double>(n - 1) : 1.0;
    for (int d = 0; d < dim; ++d) {
        const double s = std::sqrt(cross[static_cast<std::size_t>(d * dim + d)] / denom);
        // A constant column has nothing to scale; it adds nothing to the axes.
        rd.sd[static_cast<std::size_t>(d)] = s > 0.0 ? s : 1.0;
    }
    rd.corr.assign(cross.size(), 0.0);
    for (int a = 0; a < dim; ++a)
        for (int b = a; b < dim; ++b) {
            const double c = cross[static_cast<std::size_t>(a * dim + b)] / denom /
                             (rd.sd[static_cast<std::size_t>(a)] * rd.sd[static_cast<std::size_t>(b)]);
            rd.corr[static_cast<std::size_t>(a * dim + b)] = c;
            rd.corr[static_cast<std::size_t>(b * dim + a)] = c;
        }
}

void put_real(std::string& text, double v)
{
    char buf[40];
    // The same digits as "%.17g": every double reads back exactly.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
    text.append(buf, r.ptr);
}

void put_int(std::string& text, std::int64_t v)
{
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    text.append(buf, r.ptr);
}

void put_csv_field(std::string& text, const std::string& s)
{
    if (s.find_first_of(",\"") == std::string::npos && (s.empty() || (s.front() != ' ' && s.back() != ' '))) {
        text += s;
        return;
    }
    text.push_back('"');
    for (char ch : s) {
        if (ch == '"')
            text.push_back('"');
        text.push_back(ch);
    }
    text.push_back('"');
}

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

// The final centres and, for AGG, the variances behind FHV, APD and PD,
// with full precision: what the indices were computed from.
void write_model(const report_data& rd, const count_report& cr, output_dir& out)
{
    std::FILE* f = out.create(rd.name + "c" + std::to_string(cr.n_clust) + "-model.csv");
    std::string text = "cluster,kind";
    for (const auto& c : rd.columns) {
        text.push_back(',');
        put_csv_field(text, c);
    }
    text.push_back('\n');
    for (int i = 0; i < cr.n_clust; ++i)
        for (const auto* values : {&cr.centers, &cr.var}) {
            if (values->empty())
                continue;
            put_int(text, i + 1);
            text += values == &cr.centers ? ",centre" : ",variance";
            for (int d = 0; d < rd.dim; ++d) {
                text.push_back(',');
                put_real(text, (*values)[static_cast<std::size_t>(i * rd.dim + d)]);
            }
            text.push_back('\n');
        }
    std::fwrite(text.data(), 1, text.size(), f);
    out.finish(f);
}

// What the analysis of one count holds fixed while its chunks run: the
// kernel of the last pass (its centres before the update, and for AGG the
// variances, log-determinants and priors it was made with) and the final
// model the indices are measured against.
struct count_model {
    count_model(const run_state& rs, bool agg, bool with_labels,
                const std::vector<std::int64_t>& sampled)
        : n_clust(rs.n_clust), dim(rs.dim), labels(with_labels), sample_rows(sampled),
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
    }

    int n_clust, dim;
    bool labels;  // a label column is written
    const std::vector<std::int64_t>& sample_rows;
    partition_model pm;
    std::unique_ptr<pass_params> params;
};

// One block of records, in record order: their values, their stored
// weights, their labels and the clusters the .mem file names for them.
struct record_block {
    record_block(int dim_, int n_clust_, bool labels)
        : dim(dim_), n_clust(n_clust_),
          xs(static_cast<std::size_t>(BLOCK_ROWS) * static_cast<std::size_t>(dim)),
          ws(static_cast<std::size_t>(BLOCK_ROWS) * static_cast<std::size_t>(n_clust)),
          label_text(labels ? BLOCK_ROWS : 0), label_code(BLOCK_ROWS, -1), mem_cluster(BLOCK_ROWS, 0)
    {
    }

    // Records at .. at + rows - 1; `mem` null: the .mem file is not compared.
    void read(std::FILE* zx, std::FILE* zw, label_file& labels, mem_reader* mem, std::int64_t at,
              int rows)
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
    std::vector<int> label_code, mem_cluster;
};

// Rows r0 .. r1 - 1 of a block: their memberships recomputed from the
// kernel of the last pass, checked against the stored weights and the .mem
// clusters, added into index sums of their own and written as CSV lines.
// A chunk writes nothing shared but its own sampled records in the count's
// report, so any worker computes any chunk; checked and added in record
// order, the chunks give the same sums and bytes for any number of workers.
class membership_chunk {
public:
    membership_chunk(int n_clust, int n_labels) : sums_(n_clust, n_labels) {}

    void compute(const count_model& cm, const record_block& b, int r0, int r1, count_report& cr)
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
            double u[MAX_CLUST];
            std::copy_n(kernel.data() + static_cast<std::size_t>(r - r0) * stride, nc, u);
            normalize_shares(u, nc);
            const int hard = take_record(cm, b, r, u);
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

    void add_to(index_sums& total, std::FILE* csv) const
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
        double wu[MAX_CLUST];
        std::copy_n(u, nc, wu);
        pow15_in_place(wu, nc);
        if (weight_diff_ < 0 && std::memcmp(wu, w, sizeof(double) * nc) != 0)
            weight_diff_ = j;
        const int hard = best_cluster(w, nc);
        if (b.mem_checked && mem_diff_ < 0 && b.mem_cluster[k] != hard + 1)
            mem_diff_ = j;
        sums_.add(cm.pm, b.xs.data() + k * static_cast<std::size_t>(cm.dim), u, hard,
                  b.label_code[k]);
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

    index_sums sums_;
    std::string text_;
    std::int64_t weight_diff_ = -1;  // first record whose weights differ from "data.zw"
    std::int64_t mem_diff_ = -1;     // first record whose cluster differs from the .mem file
};

// The chunks of one block on the team, each worker taking the next one
// left; then checked and added in record order.
void analyse_block(const count_model& cm, const record_block& b, worker_team& team,
                   count_report& cr, index_sums& total, std::FILE* csv)
{
    const int chunks = (b.count + CHUNK_ROWS - 1) / CHUNK_ROWS;
    std::vector<std::unique_ptr<membership_chunk>> done(static_cast<std::size_t>(chunks));
    std::atomic<int> next{0};
    team.run([&](int) {
        for (int k = next.fetch_add(1); k < chunks; k = next.fetch_add(1)) {
            auto chunk = std::make_unique<membership_chunk>(cm.n_clust, total.n_labels);
            chunk->compute(cm, b, k * CHUNK_ROWS, std::min(b.count, (k + 1) * CHUNK_ROWS), cr);
            done[static_cast<std::size_t>(k)] = std::move(chunk);
        }
    });
    for (const auto& chunk : done) {
        chunk->check(cm.n_clust, cr);
        chunk->add_to(total, csv);
    }
}

void write_csv_head(std::FILE* csv, int n_clust, bool labels)
{
    std::string head = "record,cluster";
    for (int i = 0; i < n_clust; ++i)
        head += ",u" + std::to_string(i + 1);
    if (labels)
        head += ",label";
    head += "\n";
    std::fputs(head.c_str(), csv);
}

// The final centres and, for AGG, the variances, as the model file lists them.
void keep_model(const run_state& rs, bool agg, count_report& cr)
{
    const int dim = rs.dim;
    const std::size_t cells = static_cast<std::size_t>(rs.n_clust) * static_cast<std::size_t>(dim);
    cr.centers.resize(cells);
    cr.var.resize(agg ? cells : 0);
    for (int i = 0; i < rs.n_clust; ++i)
        for (int d = 0; d < dim; ++d) {
            cr.centers[static_cast<std::size_t>(i * dim + d)] = rs.centers[d][i];
            if (agg)
                cr.var[static_cast<std::size_t>(i * dim + d)] = rs.var[d][i];
        }
}

// One cluster count after its step: the memberships file, the checks
// against "data.zw" and the .mem file, the indices (with the step's `fhv`)
// and the model file.
void analyse_count(run_state& rs, const report_data& rd, const std::string& dats_dir,
                   label_file& labels, output_dir& out, count_report& cr, double fhv)
{
    const int nc = rs.n_clust;
    const std::int64_t n = rs.n_data;
    const std::string csv_name = rd.name + "c" + std::to_string(nc) + ".csv";
    std::FILE* csv = out.create(csv_name);
    write_csv_head(csv, nc, labels.present());
    mem_reader mem(dats_dir + "/" + rd.name + "c" + std::to_string(nc) + ".mem");
    cr.mem = mem.open() ? mem_check::equal : mem_check::missing;
    labels.rewind();
    cr.sample_hard.assign(rd.sample_rows.size(), 0);
    cr.sample_top.assign(rd.sample_rows.size(), 0.0);

    const count_model cm(rs, runs_agg(rd.method), labels.present(), rd.sample_rows);
    binary_file zw(WEIGHT_FILE, "rb");
    seek_to(rs.zx, DATA_FILE, 0);
    record_block block(rs.dim, nc, labels.present());
    worker_team team(std::max(1, rs.n_threads));
    index_sums total(nc, labels.comparable() ? labels.count() : 0);
    for (std::int64_t first = 0; first < n; first += BLOCK_ROWS) {
        const int count = static_cast<int>(std::min<std::int64_t>(BLOCK_ROWS, n - first));
        block.read(rs.zx, zw.get(), labels, cr.mem == mem_check::equal ? &mem : nullptr, first,
                   count);
        analyse_block(cm, block, team, cr, total, csv);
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
    cr.ind = finish_indices(cm.pm, total, fhv);
    keep_model(rs, cm.pm.agg, cr);
    write_model(rd, cr, out);
}

// One cluster count: its step, then its analysis; the clock covers both.
count_report replay_count(run_state& rs, count_steps& steps, const report_data& rd,
                          const std::string& dats, label_file& labels, output_dir& out, int c)
{
    const auto t0 = std::chrono::steady_clock::now();
    count_report cr;
    cr.n_clust = c;
    steps.load(c);
    const count_outcome done = steps.run();
    cr.passes_fcm = done.fcm_passes;
    cr.passes_agg = done.agg_passes;
    analyse_count(rs, rd, dats, labels, out, cr, done.fhv.value_or(NO_VALUE));
    cr.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return cr;
}

// A finished count joins the report, in count order: its progress line and
// its notes.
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

std::string model_name(const std::string& name, int c)
{
    return name + "c" + std::to_string(c) + "-model.csv";
}

std::string mem_name(const std::string& name, int c)
{
    return name + "c" + std::to_string(c) + ".mem";
}

// ---- the counts over the ranks (mpirun) ---------------------------------
//
// Every rank replays whole counts, searching each one's centres itself
// when they are searched; another rank's memberships and model file come
// to rank 0 as files and are written into the output folder from there,
// and its count report as bytes. Rank 0 runs the largest count and then
// any left, and adds them all in count order.

// What every rank knows of the replay.
struct replay_setup {
    std::string name;
    int method = 0;
    bool search = false;
    int n_data = 0, dim = 0, c_min = 0, c_max = 0;
    long sample = 0;
    std::vector<double> models;  // the stored models, [q * dim + d]
    std::vector<std::string> columns;
    std::string labels;  // the label file's path at rank 0
    std::string dats;    // the data folder's path at rank 0
};

std::string packed(const replay_setup& st)
{
    packer p;
    p.put(st.name).put(st.method).put(st.search).put(st.n_data).put(st.dim).put(st.c_min);
    p.put(st.c_max).put(st.sample).put(st.models);
    p.put(static_cast<std::uint64_t>(st.columns.size()));
    for (const auto& c : st.columns)
        p.put(c);
    p.put(st.labels).put(st.dats);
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
    u.get(st.sample);
    u.get(st.models);
    st.columns.resize(static_cast<std::size_t>(u.get<std::uint64_t>()));
    for (auto& c : st.columns)
        u.get(c);
    u.get(st.labels);
    u.get(st.dats);
    return st;
}

// A count's report, and the failure of a rank that could not make it.
std::string packed(const count_report& cr, const std::string& failure)
{
    packer p;
    p.put(failure).put(cr.n_clust).put(cr.passes_fcm).put(cr.passes_agg).put(cr.seconds);
    p.put(cr.ind).put(cr.mem).put(cr.mem_first_diff).put(cr.centers).put(cr.var);
    p.put(cr.sample_hard).put(cr.sample_top);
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
    u.get(cr.mem);
    u.get(cr.mem_first_diff);
    u.get(cr.centers);
    u.get(cr.var);
    u.get(cr.sample_hard);
    u.get(cr.sample_top);
    return cr;
}

// The centres of count c, searched here when the replay searches them.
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

void spread_replay(run_state& rs, report_data& rd, const replay_setup& st,
                   const spread_link& link, label_file& labels, output_dir& out)
{
    // The other ranks of this machine work beside the scratch tree, not in
    // it: the tree goes when this rank is done, whatever they still do.
    const fs::path home = fs::current_path();
    std::vector<rank_setup> ranks =
        start_ranks(link, home.string(), home.parent_path().parent_path().string(), packed(st),
                    {{st.name + ".labels", st.labels}});
    rank_dir inbox(home.string(), 0);
    std::vector<int> order;
    for (int c = rs.c_max; c >= rs.c_min; --c)
        order.push_back(c);
    count_pool pool(link, order, 1, std::move(ranks), inbox, [&st](int c) {
        return std::vector<attachment>{{mem_name(st.name, c), st.dats + "/" + mem_name(st.name, c)}};
    });
    std::map<int, count_report> own;
    {
        count_steps steps(rs, st.method, {});
        while (const auto c = pool.take()) {
            centres_for(rs, st.search, *c);
            own[*c] = replay_count(rs, steps, rd, st.dats, labels, out, *c);
        }
        steps.close();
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
        copy_into(out, part.files.at(1), model_name(st.name, c));
        pool.done_with(c, 0);
        add_count(rd, std::move(cr));
    }
    pool.finish();
}

}  // namespace

report_data run_replay(const report_options& opt, output_dir& out, idle_ranks& others)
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
    const std::string labels_path = fs::absolute(given + ".labels").lexically_normal().string();
    read_parameters(*rs, opt, given + ".inz");
    rd.n_data = rs->n_data;
    rd.dim = rs->dim;
    rd.c_min = rs->c_min;
    rd.c_max = rs->c_max;

    std::string note;
    label_file labels(given + ".labels", rs->n_data, note);
    if (!note.empty())
        rd.notes.push_back(note);
    rd.labels = labels.present();
    rd.columns = column_names(given + ".columns", rs->dim);

    quiet_console quiet;
    scratch_tree tree(opt.name);
    convert_data_from(*rs, (base + ".ind").c_str());
    // A single count stays on this rank's threads.
    const spread_link* link = rs->c_min < rs->c_max ? others.take() : nullptr;
    others.release();
    if (link != nullptr) {
        replay_setup st;
        st.name = opt.name;
        st.method = opt.method;
        st.search = opt.search;
        st.n_data = rs->n_data;
        st.dim = rs->dim;
        st.c_min = rs->c_min;
        st.c_max = rs->c_max;
        st.sample = opt.sample;
        if (!opt.search)
            for (int q = 0; q < models_needed(rs->c_min, rs->c_max); ++q)
                for (int d = 0; d < rs->dim; ++d)
                    st.models.push_back(rs->models[d][q]);
        st.columns = rd.columns;
        st.labels = labels_path;
        st.dats = dats;
        {
            count_steps stats(*rs, opt.method, {});
            data_statistics(*rs, rd, opt.sample);
            stats.close();
        }
        spread_replay(*rs, rd, st, *link, labels, out);
        return rd;
    }
    if (opt.search) {
        // The search appends to a private copy; the user's file stays as it is.
        std::error_code ec;
        fs::copy_file(base + ".inz", tree.searched_inz(), ec);
        if (ec)
            fail("Parameterdatei %s.inz kann nicht kopiert werden", base.c_str());
        search_centers(*rs, rs->n_data, rs->c_min, rs->c_max, NEIGHBOUR_PCT);
    }
    count_steps steps(*rs, opt.method, {});
    data_statistics(*rs, rd, opt.sample);
    for (int c = rs->c_min; c <= rs->c_max; ++c)
        add_count(rd, replay_count(*rs, steps, rd, dats, labels, out, c));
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
        rd.sample_rows = sample_rows_of(st.n_data, st.sample);
        std::string note;
        label_file labels(run->local(st.labels, st.name + ".labels"), st.n_data, note);
        // Where this rank finds the .mem files: rank 0's folder, or its own copies.
        const std::string mem_dir = run->streamed ? run->dir->path() : st.dats;
        quiet_console quiet;
        serve_counts(link, *run, [&](int c, part_sink& sink) {
            std::string failure;
            count_report cr;
            const std::string files[2] = {csv_name(st.name, c), model_name(st.name, c)};
            try {
                centres_for(*rs, st.search, c);
                // Made whole in the private directory, then sent.
                output_dir here(run->dir->path());
                for (const auto& f : files)
                    run->dir->track(f);
                count_steps steps(*rs, st.method, {});
                cr = replay_count(*rs, steps, rd, mem_dir, labels, here, c);
                steps.close();
                here.commit();
            } catch (const run_error& e) {
                const std::string what = e.what();
                failure = "Fehler: Rang " + std::to_string(link.rank()) + " (Clusterzahl " +
                          std::to_string(c) + "): " + what.substr(std::min<std::size_t>(8, what.size()));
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
