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
#include <memory>

#include "cluster/agg.h"
#include "cluster/fcm.h"
#include "cluster/hypervolume.h"
#include "cluster/method.h"
#include "cluster/block_kernels.h"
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
    text_file file(inz.c_str(), "Parameterdatei");
    text_reader& in = file.tokens();
    read_header(rs, in);
    std::snprintf(rs.path, sizeof rs.path, "%s", inz.c_str());
    check_header_limits(rs);
    if (rs.c_min > rs.c_max)
        fail("%s: Cluster %d-%d, keine Clusterzahl zu berichten", inz.c_str(), rs.c_min,
             rs.c_max);
    if (opt.search)
        return;
    const int needed = models_needed(rs.c_min, rs.c_max);
    try {
        read_model_rows(rs, in, needed);
    } catch (const run_error&) {
        fail("%s enthaelt keine vollstaendigen gespeicherten Zentren fuer die Cluster %d-%d "
             "(%d Zentren benoetigt); mit --start search suchen lassen",
             inz.c_str(), rs.c_min, rs.c_max, needed);
    }
}

// Means, deviations and correlations of the data, and the sampled records,
// in one streamed pass (two: the means first, so the products stay small).
void data_statistics(run_state& rs, report_data& rd, long sample)
{
    const int dim = rs.dim;
    const std::int64_t n = rs.n_data;
    const std::int64_t drawn = std::min<std::int64_t>(std::max<long>(sample, 0), n);
    for (std::int64_t j = 0; j < drawn; ++j)
        rd.sample_rows.push_back(j * n / drawn);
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

struct chunk_result {
    explicit chunk_result(int n_clust, int n_labels) : sums(n_clust, n_labels) {}
    index_sums sums;
    std::string text;
    std::int64_t weight_diff = -1;  // first record whose weights differ from "data.zw"
    std::int64_t mem_diff = -1;     // first record whose cluster differs from the .mem file
};

void analyse_count(run_state& rs, const report_data& rd, const std::string& dats_dir,
                   label_file& labels, output_dir& out, count_report& cr)
{
    const int nc = rs.n_clust;
    const int dim = rs.dim;
    const bool agg = runs_agg(rd.method);
    const std::int64_t n = rs.n_data;
    const std::string csv_name = rd.name + "c" + std::to_string(nc) + ".csv";
    std::FILE* csv = out.create(csv_name);
    {
        std::string head = "record,cluster";
        for (int i = 0; i < nc; ++i)
            head += ",u" + std::to_string(i + 1);
        if (labels.present())
            head += ",label";
        head += "\n";
        std::fputs(head.c_str(), csv);
    }
    mem_reader mem(dats_dir + "/" + rd.name + "c" + std::to_string(nc) + ".mem");
    cr.mem = mem.open() ? mem_check::equal : mem_check::missing;
    labels.rewind();

    partition_model pm;
    pm.n_clust = nc;
    pm.dim = dim;
    pm.agg = agg;
    pm.centers = rs.centers;
    pm.var = agg ? rs.var : nullptr;

    const std::size_t sample_n = rd.sample_rows.size();
    cr.sample_hard.assign(sample_n, 0);
    cr.sample_top.assign(sample_n, 0.0);

    // The kernel of the last pass: its centres before the update, and for
    // AGG the variances, log-determinants and priors it was made with.
    auto params_ptr = std::make_unique<pass_params>();
    pass_params& params = *params_ptr;
    if (agg)
        load_agg_params(rs, params);
    else
        load_fcm_params(rs, params);
    for (int d = 0; d < dim; ++d)
        for (int i = 0; i < nc; ++i)
            params.centers[d][i] = rs.pass_centers[d][i];

    binary_file zw(WEIGHT_FILE, "rb");
    seek_to(rs.zx, DATA_FILE, 0);
    std::vector<double> xs(static_cast<std::size_t>(BLOCK_ROWS) * static_cast<std::size_t>(dim));
    std::vector<double> ws(static_cast<std::size_t>(BLOCK_ROWS) * static_cast<std::size_t>(nc));
    std::vector<std::string> label_text(labels.present() ? BLOCK_ROWS : 0);
    std::vector<int> label_code(BLOCK_ROWS, -1);
    std::vector<int> mem_cluster(BLOCK_ROWS, 0);
    worker_team team(std::max(1, rs.n_threads));
    index_sums total(nc, labels.comparable() ? labels.count() : 0);
    const int n_labels = total.n_labels;

    for (std::int64_t first = 0; first < n; first += BLOCK_ROWS) {
        const int count = static_cast<int>(std::min<std::int64_t>(BLOCK_ROWS, n - first));
        read_rows(rs.zx, DATA_FILE, xs.data(), first, count, dim);
        read_rows(zw.get(), WEIGHT_FILE, ws.data(), first, count, nc);
        for (int r = 0; r < count; ++r) {
            if (labels.present())
                labels.next(label_text[static_cast<std::size_t>(r)],
                            label_code[static_cast<std::size_t>(r)]);
            if (cr.mem == mem_check::equal)
                mem_cluster[static_cast<std::size_t>(r)] = mem.next(first + r + 1);
        }
        const int chunks = (count + CHUNK_ROWS - 1) / CHUNK_ROWS;
        std::vector<std::unique_ptr<chunk_result>> results(static_cast<std::size_t>(chunks));
        std::atomic<int> next{0};
        const bool check_mem = cr.mem == mem_check::equal;
        team.run([&](int) {
            for (;;) {
                const int k = next.fetch_add(1);
                if (k >= chunks)
                    break;
                auto res = std::make_unique<chunk_result>(nc, n_labels);
                const int r0 = k * CHUNK_ROWS;
                const int r1 = std::min(count, r0 + CHUNK_ROWS);
                res->text.reserve(static_cast<std::size_t>(r1 - r0) *
                                  static_cast<std::size_t>(26 * nc + 16));
                auto s = std::lower_bound(rd.sample_rows.begin(), rd.sample_rows.end(), first + r0);
                const int stride = padded_width(nc);
                std::vector<double> kernel(static_cast<std::size_t>(r1 - r0) *
                                           static_cast<std::size_t>(stride));
                kernel_values(params, xs.data() + static_cast<std::size_t>(r0) * dim, r1 - r0,
                              kernel.data());
                for (int r = r0; r < r1; ++r) {
                    const std::int64_t j = first + r;
                    const double* x = xs.data() + static_cast<std::size_t>(r) * dim;
                    const double* w = ws.data() + static_cast<std::size_t>(r) * nc;
                    double u[MAX_CLUST];
                    double wu[MAX_CLUST];
                    std::copy_n(kernel.data() + static_cast<std::size_t>(r - r0) * stride, nc, u);
                    normalize_shares(u, nc);
                    std::copy_n(u, nc, wu);
                    pow15_in_place(wu, nc);
                    if (res->weight_diff < 0 && std::memcmp(wu, w, sizeof(double) * nc) != 0)
                        res->weight_diff = j;
                    const int hard = best_cluster(w, nc);
                    if (check_mem && res->mem_diff < 0 &&
                        mem_cluster[static_cast<std::size_t>(r)] != hard + 1)
                        res->mem_diff = j;
                    res->sums.add(pm, x, u, hard, label_code[static_cast<std::size_t>(r)]);
                    put_int(res->text, j + 1);
                    res->text.push_back(',');
                    put_int(res->text, hard + 1);
                    for (int i = 0; i < nc; ++i) {
                        res->text.push_back(',');
                        put_real(res->text, u[i]);
                    }
                    if (labels.present()) {
                        res->text.push_back(',');
                        put_csv_field(res->text, label_text[static_cast<std::size_t>(r)]);
                    }
                    res->text.push_back('\n');
                    if (s != rd.sample_rows.end() && *s == j) {
                        const auto at = static_cast<std::size_t>(s - rd.sample_rows.begin());
                        cr.sample_hard[at] = hard;
                        cr.sample_top[at] = *std::max_element(u, u + nc);
                        ++s;
                    }
                }
                results[static_cast<std::size_t>(k)] = std::move(res);
            }
        });
        for (const auto& res : results) {
            if (res->weight_diff >= 0)
                fail("Nachrechnung weicht ab: Gewichte von Datensatz %lld bei %d Clustern "
                     "ungleich data.zw",
                     static_cast<long long>(res->weight_diff + 1), nc);
            if (cr.mem == mem_check::equal && res->mem_diff >= 0) {
                cr.mem = mem_check::differ;
                cr.mem_first_diff = res->mem_diff + 1;
            }
            total.merge(res->sums);
            std::fwrite(res->text.data(), 1, res->text.size(), csv);
        }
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
    const double fhv = agg ? fuzzy_hypervolume(rs) : NO_VALUE;
    cr.ind = finish_indices(pm, total, fhv);
    const std::size_t cells = static_cast<std::size_t>(nc) * static_cast<std::size_t>(dim);
    cr.centers.resize(cells);
    cr.var.resize(agg ? cells : 0);
    for (int i = 0; i < nc; ++i)
        for (int d = 0; d < dim; ++d) {
            cr.centers[static_cast<std::size_t>(i * dim + d)] = rs.centers[d][i];
            if (agg)
                cr.var[static_cast<std::size_t>(i * dim + d)] = rs.var[d][i];
        }
    write_model(rd, cr, out);
}

}  // namespace

report_data run_replay(const report_options& opt, output_dir& out)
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
    rd.labels = labels.present();
    rd.columns = column_names(given + ".columns", rs->dim);

    quiet_console quiet;
    scratch_tree tree(opt.name);
    convert_data_from(*rs, (base + ".ind").c_str());
    if (opt.search) {
        // The search appends to a private copy; the user's file stays as it is.
        std::error_code ec;
        fs::copy_file(base + ".inz", tree.searched_inz(), ec);
        if (ec)
            fail("Parameterdatei %s.inz kann nicht kopiert werden", base.c_str());
        search_centers(*rs, rs->n_data, rs->c_min, rs->c_max, NEIGHBOUR_PCT);
    }
    binary_file zx(DATA_FILE, "rb");
    rs->zx = zx.get();
    data_statistics(*rs, rd, opt.sample);
    rs->m = 2.0;
    rs->exp_factor = 0.5 * rs->m;
    int used = 0;
    for (rs->n_clust = rs->c_min; rs->n_clust <= rs->c_max; ++rs->n_clust) {
        const auto t0 = std::chrono::steady_clock::now();
        count_report cr;
        cr.n_clust = rs->n_clust;
        for (int i = 0; i < rs->n_clust; ++i)
            for (int d = 0; d < rs->dim; ++d)
                rs->centers[d][i] = rs->models[d][used + i];
        used += rs->n_clust;
        // Any argument count but 1: no pass waits for a key.
        constexpr int NOT_INTERACTIVE = 4;
        if (runs_fcm(opt.method))
            cr.passes_fcm = fcm(*rs, NOT_INTERACTIVE);
        if (runs_agg(opt.method)) {
            seed_weights(*rs);
            rs->n_total = static_cast<double>(rs->n_clust) * static_cast<double>(rs->n_data);
            cr.passes_agg = agg(*rs, NOT_INTERACTIVE);
        }
        analyse_count(*rs, rd, dats, labels, out, cr);
        cr.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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
    rs->zx = nullptr;
    zx.close();
    return rd;
}
