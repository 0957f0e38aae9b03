// The records of every cluster count split over the ranks
// (FUZZCLUST_SPREAD=records): rank r holds records floor(r n / K) ..
// floor((r + 1) n / K) - 1 in contiguous shares, in record order, and the
// sums of every pass go from rank to rank (cluster/sum_relay.h), so every
// number is that of one process.
//
// Start: as for the counts (counts.h), but no rank shares or receives the
// whole "data.zx": rank 0 sends each rank its share, block by block, into
// its private directory. Rank 0 keeps every record in its working
// directory, its own share at the start.
//
// Counts: rank 0 tells every rank the count, its starting centres, the
// relay's groups and whether the rank holds its share in memory (each
// following rank reports the memory its machine has available); all
// run its passes at once, rank 0 tracing them; afterwards every rank sends
// its share of "data.zw" to rank 0, which appends them in rank order, so
// that its "data.zw" holds every weight as one process leaves it, and the
// results are written from it. The centre search, the pauses and the
// result files are rank 0's alone, as in one process.
//
// Failures: a rank whose count fails sends its "Fehler: " line to rank 0,
// which stops the run with it at its next wait; a rank that dies ends the
// launch, and rank 0's interrupt handler names the count in flight.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/run_state.h"
#include "cluster/sum_relay.h"
#include "spread/counts.h"
#include "spread/link.h"

// How the ranks of a launch share a run.
enum class spread_kind {
    counts,   // the cluster counts go to the ranks, each count on one rank
    records,  // every count on every rank, each rank a share of the records
};

// The choice of FUZZCLUST_SPREAD; none when it is unset or empty. Any
// other value than the two stops the run, naming it.
std::optional<spread_kind> spread_kind_from_env();

// Records first .. first + count - 1 of rank r's share of n records on
// `ranks` ranks.
long share_first(long n, int ranks, int r);
long share_count(long n, int ranks, int r);

// The relay of one rank's share over the link.
class link_relay final : public sum_relay {
public:
    link_relay(const spread_link& link, long first, long count);
    long share_first() const override { return first_; }
    long share_count() const override { return count_; }
    bool leads() const override { return link_.rank() == 0; }
    int groups() const override;
    std::int64_t hold_limit() const override { return hold_limit_; }
    void take(double* sums, std::size_t values) override;
    void hand_on(const double* sums, std::size_t values) override;
    void settle(double* sums, std::size_t values) override;

    // The groups of the launch and what this rank may hold, as rank 0
    // chose them for a count.
    void set_route(int groups, std::int64_t hold_limit);

private:
    void receive_into(int source, double* sums, std::size_t values);

    const spread_link& link_;
    long first_, count_;
    int groups_ = 1;
    std::int64_t hold_limit_ = 0;
};

// Rank 0's hold on the other ranks of a run with its records split.
class record_ranks {
public:
    // The start: every rank set up (a refusal stops the run before
    // anything is written) and its share sent. `payload` opens with the
    // run's set-up (put_setup) and tells the ranks which way they serve.
    record_ranks(const run_state& rs, const spread_link& link, const std::string& payload);
    ~record_ranks();
    record_ranks(const record_ranks&) = delete;
    record_ranks& operator=(const record_ranks&) = delete;

    // Rank 0's relay, for the count steps.
    sum_relay* relay() { return &relay_; }

    // Count c begins on every rank from rs's models.
    void begin_count(int c);

    // After count c's passes: every share of "data.zw" into rank 0's, in
    // record order.
    void gather_weights(int c);

    // Every count is done: lets every rank go.
    void finish();

private:
    const run_state& rs_;
    const spread_link& link_;
    link_relay relay_;
    int groups_ = 1;
    std::vector<std::int64_t> limits_;  // of ranks 1 .. K - 1: bytes each may hold, 0: none
    bool finished_ = false;
};

// A rank other than 0: receives its share and runs every count rank 0
// names until told to stop.
void serve_records(const spread_link& link, joined_run& run, run_state& rs, int method);
