// The cluster-count loop of a run, one count at a time, as both the program
// and the report run it: for count c, load() takes its starting centres
// from the models, run() the method's loops and, after AGG, the fuzzy
// hypervolume, traced into the trace it was given. What the caller shows
// in between (the centres, the FHV line, a pause) is the caller's own.
#pragma once

#include <optional>

#include "base/run_state.h"
#include "base/trace.h"
#include "cluster/pass.h"
#include "files/scratch_io.h"

class sum_relay;

constexpr double FUZZIFIER = 2.0;                // m, a fixed number of the methods
constexpr double EXP_FACTOR = 0.5 * FUZZIFIER;   // the factor in the AGG kernel's exponent

// What the step of one cluster count did.
struct count_outcome {
    int fcm_passes = 0;         // 0 when the method runs no FCM
    int agg_passes = 0;         // 0 when the method runs no AGG
    std::optional<double> fhv;  // the hypervolume, for the methods that run AGG
};

class count_steps {
public:
    // Opens "data.zx" for the whole loop and sets the fuzzifier
    // m = FUZZIFIER and exp_factor = EXP_FACTOR. `method` has passed check_method.
    // With a relay the passes run over its share of the records.
    count_steps(run_state& rs, int method, pass_pause pause, trace out,
                sum_relay* relay = nullptr);
    count_steps(const count_steps&) = delete;
    count_steps& operator=(const count_steps&) = delete;

    // Count c, in any order: n_clust = c and centers from the c models
    // behind those of the counts c_min .. c - 1.
    void load(int c);

    // FCM (methods 0 and 2); the seeding, AGG and the hypervolume (1 and 2).
    count_outcome run();

    // Where the steps trace their passes.
    const trace& out() const { return out_; }

    // Closes "data.zx".
    void close();

private:
    run_state& rs_;
    int method_;
    pass_pause pause_;
    trace out_;
    sum_relay* relay_;
    binary_file zx_;
};
