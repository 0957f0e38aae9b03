// The pass skeleton both loops share, and the named steps of one pass.
// A pass streams "data.zx" through a block_stream: every record's kernel
// values and weights depend only on that record and the pass's fixed
// centres, variances and priors, so any worker computes any piece of a
// block; every range of sums then takes the blocks strictly in record
// order, so every printed digit and file byte is the same for any number
// of workers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "base/run_state.h"
#include "base/trace.h"
#include "base/workers.h"

constexpr int MAX_PASSES = 500;
constexpr double STOP_CHANGE = 1e-6;  // squared movement; a change not above it stops
constexpr int ROWS_PER_WORKER = 2048;  // below this a worker's share costs less than handing it over

// Workers for the passes: rs.n_threads, but no more than the data (`records`
// of them; -1: all n_data) can keep busy (a small data set runs on the
// calling thread alone).
int pass_workers(const run_state& rs, long records = -1);

enum class kernel_kind { fcm, agg };

// Named steps on a partition of records of `dim` values, one record in
// r.x / r.u at a time; each is the block code of the passes applied to
// one row.
void clear_sums(partition& part, int dim);
// Kernel values of r.x into r.u.
void record_kernel(const partition& part, int dim, kernel_kind kind, record_scratch& r);
// r.u: kernel values to weights (shares ^ 1.5).
void normalize_memberships(const partition& part, record_scratch& r);
void accumulate_sums(partition& part, int dim, const record_scratch& r);
void update_centers(partition& part, int dim);

struct step_times;
class sum_relay;

// A following share's records and weights in the process's own memory for
// a whole count. Its sums wait for the running sums of the shares before
// it; held here, each relay group's sums are one walk over memory instead
// of another read of "data.zx" and "data.zw" through the page cache (whose
// faults and releases cost more than the additions).
class held_share {
public:
    // Bytes that `count` records of `dim` values and their weights of
    // `n_clust` clusters take here.
    static std::int64_t bytes_for(long count, int dim, int n_clust);

    // The share's records (record `first` of the data set on) read whole
    // from zx, from its start; null when the memory cannot be had or zx
    // holds fewer records: the passes then stream the files, and their
    // stream reports a short file for its record as one process does.
    static std::unique_ptr<held_share> take(std::FILE* zx, long first, long count, int dim,
                                            int n_clust);
    ~held_share();
    held_share(const held_share&) = delete;
    held_share& operator=(const held_share&) = delete;

    long first() const { return first_; }
    long count() const { return count_; }
    int dim() const { return dim_; }
    int n_clust() const { return n_clust_; }
    // The records by dimension: value d of record j at column(d)[j].
    const double* column(int d) const { return x_ + static_cast<long>(d) * column_values_; }
    // Records at .. at + rows - 1 as rows of dim values, into out.
    void gather_rows(long at, int rows, double* out) const;
    double* u() const { return u_; }  // padded rows of weights

    // Whether u holds the share's current weights, and whether "data.zw"
    // holds them too.
    bool weights_held = false;
    bool weights_written = false;

    // u from "data.zw" (the seeded weights); a short file stops the run
    // naming its record of the whole data set.
    void read_weights();
    // u into "data.zw", as a pass leaves it; once per loop, not per pass.
    void write_weights();

private:
    held_share(void* base, std::size_t bytes, long first, long count, int dim, int n_clust);
    void* base_;
    std::size_t bytes_;
    long first_, count_;
    int dim_, n_clust_;
    long column_values_;
    double* x_;
    double* u_;
};

// What a pass works with besides the run state: "data.zx", open for
// reading; its workers; the trace that takes the line of a short read;
// where the benchmarks keep each worker's time per step (one per worker of
// the team, or null); the relay of a share of the records (null: the pass
// runs over every record).
struct pass_env {
    std::FILE* zx;
    worker_team& team;
    const trace& out;
    step_times* times = nullptr;
    sum_relay* relay = nullptr;
    held_share* held = nullptr;  // the relay's share in memory, or null
};

// The run state as the streams over a share of `count` records see it:
// n_data is the share's; everything else, n_total and the sums included,
// stays the whole data set's.
std::unique_ptr<run_state> share_state(const run_state& rs, long count);

// clear_sums, then every record of "data.zx" through the kernel,
// normalize_memberships and accumulate_sums, each row of weights written to
// "data.zw". `tag` starts the line traced for a short read of "data.zx".
void stream_pass(run_state& rs, const pass_env& env, kernel_kind kind, const char* tag);

// Adds every record of "data.zx" with its stored weights from "data.zw"
// into the variance sums var[d][i] (which the caller has cleared).
void stream_variance_sums(run_state& rs, const pass_env& env, const char* tag);

// When the loops pause: never, or after every pass header (an interactive
// run, so that the user can follow the passes).
enum class pauses { none, every_pass };

// The loops' pauses: when, and the caller's key wait; the engine itself
// never reads standard input.
struct pass_pause {
    pauses when = pauses::none;
    void (*wait)() = nullptr;
};

// Traces the header of pass p of a loop ("FCM" or "AGG") and pauses when
// `pause` says so.
void pass_header(const trace& out, const char* method, int p, pass_pause pause);

// Traces the centres' movement of the pass just made.
void change_line(const trace& out, double change);

// What a loop works with besides the run state: "data.zx", open for
// reading, its pauses, its trace, the relay of its share (or null) and
// that share in memory (or null).
struct loop_env {
    std::FILE* zx;
    pass_pause pause;
    const trace& out;
    sum_relay* relay = nullptr;
    held_share* held = nullptr;
};

// The loop both methods share: header and pause, `one_pass`, its change
// line, the stop for numbers that broke down, until the centres settle or
// MAX_PASSES passes are done. Returns the number of passes made.
int run_passes(run_state& rs, const char* method, const loop_env& env,
               void (*one_pass)(run_state&, const pass_env&));

// Whether another pass follows pass p.
bool next_pass(const partition& part, int p);

// The advice of every stop for numbers that overflowed.
constexpr const char* SCALE_HINT =
    "die Werte sind zu gross oder zu weit gestreut; die Daten skalieren (etwa jede Dimension auf "
    "Mittelwert 0 und Streuung 1)";

// Stops the run after pass p of a loop ("FCM" or "AGG") when its numbers
// broke down: a change that is not finite, or a weight sum that is not a
// number. Later passes and results would only carry the overflow on.
void check_pass_numbers(const partition& part, const char* method, int p);
