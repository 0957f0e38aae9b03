#include "report/replay.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>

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
#include "report/replay_count.h"
#include "report/replay_ranks.h"
#include "report/scratch_tree.h"
#include "report/side_files.h"
#include "report/validity.h"
#include "base/console.h"
#include "base/workers.h"
#include "search/center_search.h"
#include "spread/counts.h"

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

}  // namespace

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
    rd.digest = dataset_digest(given, rs->n_threads);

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
        spread_replay(*rs, rd, dats, in, steps, *link, out);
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
