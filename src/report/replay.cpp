#include "report/replay.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "cluster/count.h"
#include "cluster/method.h"
#include "files/count_files.h"
#include "files/count_state.h"
#include "files/dataset_files.h"
#include "files/model_file.h"
#include "files/paths.h"
#include "files/scratch_io.h"
#include "report/count_analysis.h"
#include "report/data_stats.h"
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

// The run's state of count c, where its file is whole and was made from
// this data set (its record count and digest), by this method, from these
// starting centres; nothing otherwise, and the count is replayed.
std::optional<count_state> matching_state(const run_state& rs, const report_data& rd,
                                          const std::string& dats, int c)
{
    std::optional<count_state> st = read_count_state(dats + "/" + state_name(rd.name, c));
    if (!st || st->method != rd.method || st->n_clust != c || st->dim != rs.dim ||
        st->records != rs.n_data || st->digest != rd.digest || !same_start(*st, rs))
        return std::nullopt;
    return st;
}

// The counts whose states hold, for rs.models as they are now.
std::map<int, count_state> matching_states(const run_state& rs, const report_data& rd,
                                           const std::string& dats)
{
    std::map<int, count_state> states;
    for (int c = rs.c_min; c <= rs.c_max; ++c)
        if (auto st = matching_state(rs, rd, dats, c))
            states.emplace(c, std::move(*st));
    return states;
}

// One cluster count from the run's state: its passes as the run made them,
// its analysis from the state they left; the clock covers the analysis.
count_report restored_count(run_state& rs, const count_state& st, const report_data& rd,
                            const std::string& dats, const replay_inputs& in, output_dir& out)
{
    const auto t0 = std::chrono::steady_clock::now();
    count_report cr;
    cr.n_clust = st.n_clust;
    cr.passes_fcm = st.fcm_passes;
    cr.passes_agg = st.agg_passes;
    restore_partition(st, rs);
    analyse_count(rs, rd, dats, in, out, cr, st.fhv.value_or(NO_VALUE), false);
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
    bool gzip = false;
    int n_data = 0, dim = 0, c_min = 0, c_max = 0;
    std::vector<double> models;  // the stored models, [q * dim + d]
    std::vector<std::string> columns;
    column_scaling scaling;
    std::vector<std::int64_t> sample_rows;
    std::vector<std::int64_t> rated;
    std::vector<double> rated_x;
    std::string labels, ids;  // the side files' paths at rank 0
    std::string dats;         // the data folder's path at rank 0 (the .mem files)
    std::string digest;       // of the data set's files, for the model files
};

std::string packed(const replay_setup& st)
{
    packer p;
    p.put(st.name).put(st.method).put(st.search).put(st.gzip).put(st.n_data).put(st.dim).put(st.c_min);
    p.put(st.c_max).put(st.models);
    p.put(static_cast<std::uint64_t>(st.columns.size()));
    for (const auto& c : st.columns)
        p.put(c);
    p.put(st.scaling.center).put(st.scaling.scale);
    p.put(st.sample_rows).put(st.rated).put(st.rated_x);
    p.put(st.labels).put(st.ids).put(st.dats).put(st.digest);
    return p.bytes();
}

replay_setup unpacked_setup(const std::string& bytes)
{
    replay_setup st;
    unpacker u(bytes);
    u.get(st.name);
    u.get(st.method);
    u.get(st.search);
    u.get(st.gzip);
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
    u.get(st.digest);
    return st;
}

// A count's report (every field rank 0 uses later), and the failure of a
// rank that could not make it.
std::string packed(const count_report& cr, const std::string& failure)
{
    packer p;
    p.put(failure).put(cr.n_clust).put(cr.passes_fcm).put(cr.passes_agg).put(cr.seconds);
    p.put(cr.ind).put(cr.flags).put(cr.mem).put(cr.mem_first_diff).put(cr.mem_records);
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
    u.get(cr.mem_records);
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
        search_centres(count_search(rs, c), trace()).copy_into(rs);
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
        copy_into(out, part.files.at(0), memberships_name(st.name, c, st.gzip));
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
    rd.gzip = opt.gzip;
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
    rd.digest = dataset_digest(given);

    tree.enter();
    convert_data_from(*rs, (base + ".ind").c_str(), trace());
    // The counts the run left a state for need no passes here; searched
    // centres are known only once searched.
    std::map<int, count_state> states;
    if (!opt.search)
        states = matching_states(*rs, rd, dats);
    const bool all_kept = static_cast<int>(states.size()) == rs->c_max - rs->c_min + 1;
    // A single count stays on this rank's threads, as do counts that all
    // have their states.
    const spread_link* link = rs->c_min < rs->c_max && !all_kept ? others.take() : nullptr;
    others.release();
    // The searched models stay in memory; the user's file stays as it is.
    if (opt.search && link == nullptr) {
        search_centres(whole_search(*rs), trace()).copy_into(*rs);
        states = matching_states(*rs, rd, dats);
    }
    count_steps steps(*rs, opt.method, {}, trace());
    const std::vector<std::int64_t> rated = silhouette_rows(rs->n_data);
    std::vector<double> rated_x;
    data_pass(*rs, rd, labels, rated, rated_x).run(opt.sample, runs_agg(opt.method));
    const replay_inputs in{labels, ids, rated, rated_x};
    if (link != nullptr) {
        replay_setup st;
        st.name = opt.name;
        st.method = opt.method;
        st.search = opt.search;
        st.gzip = opt.gzip;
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
        st.digest = rd.digest;
        spread_replay(*rs, rd, st, steps, *link, in, out);
    } else {
        for (int c = rs->c_min; c <= rs->c_max; ++c) {
            const auto kept = states.find(c);
            add_count(rd, kept != states.end()
                              ? restored_count(*rs, kept->second, rd, dats, in, out)
                              : replay_count(*rs, steps, rd, dats, in, out, c));
        }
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
        rd.gzip = st.gzip;
        rd.n_data = st.n_data;
        rd.dim = st.dim;
        rd.columns = st.columns;
        rd.scaling = st.scaling;
        rd.digest = st.digest;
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
        serve_counts(link, *run, [&](int c, part_sink& sink) {
            std::string failure;
            count_report cr;
            std::vector<std::string> files = {memberships_name(st.name, c, st.gzip),
                                              model_file_name(st.name, c)};
            if (!rd.classes.empty())
                files.push_back(classes_name(st.name, c));
            try {
                centres_for(*rs, st.search, c);
                // Made whole in the private directory, then sent.
                output_dir here(run->dir->path(), st.name);
                for (const auto& f : files)
                    run->dir->track(f);
                count_steps steps(*rs, st.method, {}, trace());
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
