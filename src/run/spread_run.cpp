/*
 * Spreads the cluster counts of one run over several processes and puts their output back in count
 * order. spread_counts starts the ranks, works on counts itself until the pool has none left, then
 * prints and writes. On whichever rank it runs, program_job turns one count into two packed parts,
 * search and clustering, with the console output caught in strings. print_search and print_counts
 * wait for these parts in ascending count order, so what is shown does not depend on which rank
 * finishes first.
 */
#include "run/spread_run.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/trace.h"
#include "base/workers.h"
#include "cluster/method.h"
#include "files/count_files.h"
#include "files/count_state.h"
#include "files/dataset_files.h"
#include "files/model_file.h"
#include "files/paths.h"
#include "files/result_files.h"
#include "search/center_search.h"
#include "spread/counts.h"
#include "spread/packing.h"
#include "spread/records.h"
#include "spread/wire.h"

namespace {

// Part numbers within one count. program_job puts both for each count, in this order, and the pool
// is built for 2 parts per count to match.
constexpr int SEARCH_PART = 0;
constexpr int COUNT_PART = 1;
constexpr const char* ASSIGNMENT = "assignment";  // the clusters of a count, one byte per record

// The clusters of a count as they came from a rank, from the file they
// were received into.
class received_assignment : public assignment_source {
public:
    explicit received_assignment(const std::string& path) : path_(path)
    {
        file_ = std::fopen(path.c_str(), "rb");
        if (file_ == nullptr)
            fail("Datei %s kann nicht geoeffnet werden", path.c_str());
    }
    ~received_assignment() { std::fclose(file_); }
    received_assignment(const received_assignment&) = delete;
    received_assignment& operator=(const received_assignment&) = delete;

    int next(unsigned char* clusters, int cap) override
    {
        const std::size_t n = std::fread(clusters, 1, static_cast<std::size_t>(cap), file_);
        // Zero bytes can mean the end of the file or an error; the stream's error flag tells them
        // apart, so a failed read is not taken for the end of the records.
        if (n == 0 && std::ferror(file_))
            fail("Datei %s kann nicht gelesen werden", path_.c_str());
        return static_cast<int>(n);
    }

private:
    std::string path_;
    std::FILE* file_;
};

// Carries either part of a count. A failure travels as data as well, so that rank 0 can stop the
// run when that count's turn comes.
struct count_result {
    bool ok = false;
    std::string trace;    // the console bytes of the part
    std::string failure;  // the "Fehler: " line when not ok
    std::vector<double> values;  // the searched models, or the final centres
    std::string state;           // the count's state file without its digest; empty: none
};

std::string packed(const count_result& r)
{
    // The fields go out in the order in which unpacked() reads them; a new field needs the same
    // place in both.
    packer p;
    p.put(r.ok).put(r.trace).put(r.failure).put(r.values).put(r.state);
    return p.bytes();
}

count_result unpacked(const std::string& bytes)
{
    count_result r;
    unpacker u(bytes);
    u.get(r.ok);
    u.get(r.trace);
    u.get(r.failure);
    u.get(r.values);
    u.get(r.state);
    return r;
}

// One count on this rank, in the working directory it is in: its search
// when the models are searched, then its clustering. `in_place`: the count
// rank 0 runs in its own working directory, whose "data.zw" it reads itself.
void program_job(run_state& rs, int method, int rank, int c, part_sink& sink, bool in_place)
{
    // Starts as ok, so that a run with stored models sends a search part without values and goes
    // straight on to the clustering.
    count_result search;
    search.ok = true;
    if (!rs.read_models) {
        try {
            const found_models found =
                search_centres(count_search(rs, c), trace::into(search.trace));
            // rs takes the models for this rank's own clustering; search.values takes the same
            // rows to rank 0, which gathers the whole set.
            found.copy_into(rs);
            search.values = found.rows;
        } catch (const run_error& e) {
            search.ok = false;
            search.failure = count_failure(rank, c, e.what());
        }
    }
    sink.put(c, SEARCH_PART, packed(search), {});
    count_result count;
    // After a failed search the count part still goes out, with ok false and the search's message.
    count.failure = search.failure;
    std::unique_ptr<weight_assignment> clusters;
    if (search.ok) {
        try {
            count_steps steps(rs, method, {}, trace::into(count.trace));
            const count_outcome done = show_count(rs, steps, c);
            steps.close();
            // The digest stays empty here, as print_counts fills in the one rank 0 computes. A
            // state without a text becomes an empty string, the sign for none.
            count.state = count_state_text(state_of_count(rs, method, runs_agg(method),
                                                          done.fcm_passes, done.agg_passes,
                                                          done.fhv, ""))
                              .value_or("");
            count.values = rows_of(rs.centers, 0, c, rs.dim);
            count.ok = true;
            // The in-place count sends no clusters, and its empty file list tells print_counts to
            // use write_results instead.
            if (!in_place)
                clusters = std::make_unique<weight_assignment>(rs);
        } catch (const run_error& e) {
            count.failure = count_failure(rank, c, e.what());
        }
    }
    std::vector<part_file> files;
    // The callback refers to the local `clusters`, so it is usable only until this function
    // returns. next() takes an int, hence the limit: a cap of 3 GiB is cut to 1 << 30 =
    // 1073741824.
    if (clusters)
        files.push_back({ASSIGNMENT, [&clusters](char* buf, std::size_t cap) {
                             return static_cast<std::size_t>(clusters->next(
                                 reinterpret_cast<unsigned char*>(buf),
                                 static_cast<int>(std::min<std::size_t>(cap, 1 << 30))));
                         }});
    sink.put(c, COUNT_PART, packed(count), files);
}

// Rank 0's own counts: the first (the largest) in the working directory,
// any further one in its private directory.
void own_counts(run_state& rs, int method, count_pool& pool, rank_dir& own)
{
    bool first = true;
    while (const auto c = pool.take()) {
        if (first) {
            program_job(rs, method, 0, *c, pool.own(), true);
        } else {
            working_in inside(own.path());
            program_job(rs, method, 0, *c, pool.own(), false);
        }
        first = false;
    }
}

void print_search(run_state& rs, count_pool& pool, void (*wait_key)())
{
    for (int c = rs.c_min; c <= rs.c_max; ++c) {
        const count_result r = unpacked(pool.wait(c, SEARCH_PART).payload);
        say("%s", r.trace.c_str());
        // The trace of a failing count is still shown before its message ends the run.
        // store_models is then not reached, so none of the searched models is stored.
        if (!r.ok)
            throw run_error(r.failure);
        // The rows of count c lie behind those of the smaller counts: with c_min 2, count 4 starts
        // after the models of counts 2 and 3.
        set_rows(rs.models, models_needed(rs.c_min, c - 1), c, rs.dim, r.values);
    }
    // The whole set, as one search stores it.
    store_models(rs, rs.c_min, rs.c_max);
    wait_key();
}

void print_counts(run_state& rs, count_pool& pool, void (*wait_key)())
{
    // As one process writes them (run/driver.cpp).
    std::string digest;
    // A failed digest leaves the string empty; the loop then leaves the state files alone and
    // still writes the results.
    try {
        digest = dataset_digest(make_path(rs.dataset, ""));
    } catch (const run_error&) {
    }
    for (int c = rs.c_min; c <= rs.c_max; ++c) {
        // `part` is a reference into the pool and its file is read further down, so done_with has
        // to stay the last step of the loop.
        const count_part& part = pool.wait(c, COUNT_PART);
        const count_result r = unpacked(part.payload);
        say("%s", r.trace.c_str());
        if (!r.ok)
            throw run_error(r.failure);
        wait_key();
        // rs still holds what rank 0 itself ran last; the writers below take count c from it, so
        // its size and centres go in first.
        rs.n_clust = c;
        set_rows(rs.centers, 0, c, rs.dim, r.values);
        if (part.files.empty()) {
            write_results(rs);
        } else {
            received_assignment clusters(part.files[0]);
            write_results_from(rs, clusters);
        }
        if (!digest.empty()) {
            std::optional<count_state> st = parse_count_state(r.state);
            const std::string path = make_path(rs.dataset, count_suffix(c, count_ending::STATE).c_str());
            // Without a usable state an older state file is removed, so that it does not stand
            // beside the new results.
            if (st) {
                st->digest = digest;
                write_count_state(path, *st);
            } else {
                remove_count_state(path);
            }
        }
        pool.done_with(c, COUNT_PART);
    }
}

std::string working_directory()
{
    // getcwd fails when the path and its terminating zero do not fit, which stops the run.
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr)
        fail("Arbeitsverzeichnis kann nicht bestimmt werden");
    return buf;
}

}  // namespace

count_outcome show_count(run_state& rs, count_steps& steps, int c)
{
    // The trace the steps were built with: the console in the driver, a string in program_job.
    const trace& out = steps.out();
    steps.load(c);
    for (int i = 0; i < rs.n_clust; ++i) {
        out.print("\nCenter: %d ", i + 1);
        for (int d = 0; d < rs.dim; ++d)
            out.print("%lf ", rs.centers[d][i]);
    }
    out.print("\n");
    const count_outcome done = steps.run();
    if (done.fhv)
        out.print("\n FHV: %lf (min=opt)", *done.fhv);
    return done;
}

void spread_counts(run_state& rs, int method, const spread_link& link, void (*wait_key)())
{
    const std::string home = working_directory();
    // The working directory is locked: what ranks killed before left there is no one's.
    remove_leftover_rank_dirs(home);
    std::vector<rank_setup> ranks =
        start_ranks(link, home, home, rank_payload(rs, method, spread_kind::counts), {});
    rank_dir own(home, 0);
    // A hard link gives the private directory the converted data without a copy. It needs both
    // names on one file system, which holds as the directory is made under `home`.
    if (::link((home + "/" + DATA_FILE).c_str(), own.path_of(DATA_FILE).c_str()) != 0)
        fail("%s kann im privaten Verzeichnis %s nicht mitbenutzt werden", DATA_FILE,
             own.path().c_str());
    count_pool pool(link, rs.c_min, rs.c_max, 2, std::move(ranks), own,
                    [](int) { return std::vector<attachment>{}; });
    // Returns only when the pool has no count left to hand out, so the traces of all counts, rank
    // 0's own included, are printed after this.
    own_counts(rs, method, pool, own);
    if (!rs.read_models)
        print_search(rs, pool, wait_key);
    print_counts(rs, pool, wait_key);
    pool.finish();
}

std::string rank_payload(const run_state& rs, int method, spread_kind kind)
{
    packer p;
    put_setup(p, setup_of(rs, method));
    // One byte behind the set-up, 1 for records and 0 for counts; serve_program reads it as the
    // first thing in `rest`.
    p.put(static_cast<std::uint8_t>(kind == spread_kind::records));
    return p.bytes();
}

int serve_program(const spread_link& link)
{
    return serve_rank(link, [&](joined_run& run, run_state& rs, const run_setup& st,
                                unpacker& rest) {
        if (rest.get<std::uint8_t>() != 0) {
            serve_records(link, run, rs, st.method);
            return;
        }
        serve_counts(link, run, [&](int c, part_sink& sink) {
            // Not in place, so the clusters travel with the part; the rank number goes into a
            // failure message.
            program_job(rs, st.method, link.rank(), c, sink, false);
        });
    });
}
