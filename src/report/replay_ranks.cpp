// Every rank replays whole counts, searching each one's centres itself
// when they are searched; another rank's memberships, model and classes
// files come to rank 0 as files and are written into the output folder
// from there, and its count report as bytes. Rank 0 runs the largest count
// and then any left, and adds them all in count order.
#include "report/replay_ranks.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/console.h"
#include "files/count_files.h"
#include "files/model_file.h"
#include "files/temp_files.h"
#include "report/output_dir.h"
#include "report/scratch_tree.h"
#include "search/center_search.h"
#include "spread/counts.h"
#include "spread/packing.h"
#include "spread/rank_dir.h"
#include "spread/streams.h"
#include "spread/wire.h"

namespace {

namespace fs = std::filesystem;

// What every rank needs of the replay besides "data.zx": the run, the
// records the scatters draw and the silhouette rates (with their values,
// read once at rank 0), the columns, and where rank 0 finds the side files.
struct replay_setup {
    run_setup run;
    std::vector<std::string> columns;
    column_scaling scaling;
    std::vector<std::int64_t> sample_rows;
    std::vector<std::int64_t> rated;
    std::vector<double> rated_x;
    std::string labels, ids;  // the side files' paths at rank 0
    std::string dats;         // the data folder's path at rank 0 (the .mem files)
    std::string digest;       // of the data set's files, for the model files
    bool gzip = false;        // the memberships files gzip-compressed
};

std::string packed(const replay_setup& st)
{
    packer p;
    put_setup(p, st.run);
    p.put(static_cast<std::uint64_t>(st.columns.size()));
    for (const auto& c : st.columns)
        p.put(c);
    p.put(st.scaling.center).put(st.scaling.scale);
    p.put(static_cast<std::uint64_t>(st.scaling.sources.size()));
    for (const auto& c : st.scaling.sources)
        p.put(c);
    p.put(st.scaling.rotation.center).put(st.scaling.rotation.axes);
    p.put(st.scaling.rotation.variance);
    p.put(st.sample_rows).put(st.rated).put(st.rated_x);
    p.put(st.labels).put(st.ids).put(st.dats).put(st.digest).put(st.gzip);
    return p.bytes();
}

// The rest of the set-up, after the run's.
replay_setup unpacked_setup(const run_setup& run, unpacker& u)
{
    replay_setup st;
    st.run = run;
    st.columns.resize(static_cast<std::size_t>(u.get<std::uint64_t>()));
    for (auto& c : st.columns)
        u.get(c);
    u.get(st.scaling.center);
    u.get(st.scaling.scale);
    st.scaling.sources.resize(static_cast<std::size_t>(u.get<std::uint64_t>()));
    for (auto& c : st.scaling.sources)
        u.get(c);
    u.get(st.scaling.rotation.center);
    u.get(st.scaling.rotation.axes);
    u.get(st.scaling.rotation.variance);
    st.scaling.rotation.dim = st.scaling.rotation.center.size();
    u.get(st.sample_rows);
    u.get(st.rated);
    u.get(st.rated_x);
    u.get(st.labels);
    u.get(st.ids);
    u.get(st.dats);
    u.get(st.digest);
    u.get(st.gzip);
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

}  // namespace

void spread_replay(run_state& rs, report_data& rd, const std::string& dats,
                   const replay_inputs& in, count_steps& steps, const spread_link& link,
                   output_dir& out)
{
    replay_setup st;
    st.run = setup_of(rs, rd.method);
    st.run.name = rd.name;
    st.columns = rd.columns;
    st.scaling = rd.scaling;
    st.sample_rows = rd.sample_rows;
    st.rated = in.rated;
    st.rated_x = in.rated_x;
    st.labels = dats + "/" + rd.name + ".labels";
    st.ids = dats + "/" + rd.name + ".ids";
    st.dats = dats;
    st.digest = rd.digest;
    st.gzip = rd.gzip;
    const std::string& name = st.run.name;

    // The other ranks of this machine, and rank 0's inbox, work beside the
    // scratch tree, not in it: the tree goes when this rank is done,
    // whatever they still do.
    const std::string home = fs::current_path().string();
    const std::string beside = private_temp_dir().string();
    std::vector<rank_setup> ranks =
        start_ranks(link, home, beside, packed(st),
                    {{name + ".labels", st.labels}, {name + ".ids", st.ids}});
    rank_dir inbox(beside, 0);
    count_pool pool(link, rs.c_min, rs.c_max, 1, std::move(ranks), inbox, [&st, &name](int c) {
        return std::vector<attachment>{{mem_name(name, c), st.dats + "/" + mem_name(name, c)}};
    });
    std::map<int, count_report> own;
    while (const auto c = pool.take()) {
        centres_for(rs, st.run.search, *c);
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
        copy_into(out, part.files.at(0), memberships_name(name, c, st.gzip));
        copy_into(out, part.files.at(1), model_file_name(name, c));
        if (part.files.size() > 2)
            copy_into(out, part.files.at(2), classes_name(name, c));
        pool.done_with(c, 0);
        add_count(rd, std::move(cr));
    }
    pool.finish();
}

int serve_report(const spread_link& link)
{
    return serve_rank(link, [&](joined_run& run, run_state& rs, const run_setup& setup,
                                unpacker& rest) {
        const replay_setup st = unpacked_setup(setup, rest);
        const std::string& name = setup.name;
        report_data rd;
        rd.name = name;
        rd.method = setup.method;
        rd.n_data = setup.n_data;
        rd.dim = setup.dim;
        rd.columns = st.columns;
        rd.scaling = st.scaling;
        rd.digest = st.digest;
        rd.gzip = st.gzip;
        rd.sample_rows = st.sample_rows;
        // The side files as rank 0 reads them: its own on its machine, the
        // copies that came with "data.zx" elsewhere.
        std::string note;
        label_file labels(run.local(st.labels, name + ".labels"), setup.n_data, note);
        line_file ids(run.local(st.ids, name + ".ids"), "Kennungsdatei", setup.n_data, note);
        rd.labels = labels.present();
        rd.ids = ids.present();
        if (labels.comparable())
            rd.classes = labels.names();
        const replay_inputs in{labels, ids, st.rated, st.rated_x};
        // Where this rank finds the .mem files: rank 0's folder, or its own copies.
        const std::string mem_dir = run.streamed ? run.dir->path() : st.dats;
        serve_counts(link, run, [&](int c, part_sink& sink) {
            std::string failure;
            count_report cr;
            std::vector<std::string> files = {memberships_name(name, c, st.gzip), model_file_name(name, c)};
            if (!rd.classes.empty())
                files.push_back(classes_name(name, c));
            try {
                centres_for(rs, setup.search, c);
                // Made whole in the private directory, then sent.
                output_dir here(run.dir->path(), name);
                for (const auto& f : files)
                    run.dir->track(f);
                count_steps steps(rs, setup.method, {}, trace());
                cr = replay_count(rs, steps, rd, mem_dir, in, here, c);
                steps.close();
                here.commit();
            } catch (const run_error& e) {
                failure = count_failure(link.rank(), c, e.what());
            }
            std::vector<part_file> sent;
            if (failure.empty())
                for (const auto& f : files)
                    sent.push_back({f, file_source(run.dir->path_of(f))});
            sink.put(c, 0, packed(cr, failure), sent);
            for (const auto& f : files)
                run.dir->remove(f);
        });
    });
}
