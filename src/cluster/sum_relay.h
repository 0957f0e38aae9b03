// One count's records split over several ranks in contiguous shares, in
// record order, and the sums of every pass relayed through them.
//
// Every sum of a pass adds the records one after the other (block_stream),
// so a sum continued from the running value where the records before it
// left it is bit for bit the sum of one process. A share therefore takes
// its predecessor's running sums as its starting values, adds its own
// records and hands the result on; the last share's sums are the pass's,
// and every rank gets them, so that every rank moves its centres and takes
// its stop decision on the same numbers. The weights themselves need no
// order: every share computes its own at once.
//
// The sums travel in groups of accumulator rows, so that a share adds
// group g while its successor adds group g - 1: the relay is then not one
// long queue of whole passes over the shares.
//
// A share's local "data.zx" holds its records from its first one on (rank
// 0's holds every record, its share at the start); its "data.zw" holds
// exactly the share's weights once each loop of passes is done.
//
// A share that follows may hold its records and weights in memory for a
// count (held_share, cluster/pass.h), within hold_limit(): then every
// group's sums are one walk over memory, and more groups cost little.
#pragma once

#include <cstddef>
#include <cstdint>

class sum_relay {
public:
    virtual ~sum_relay() = default;

    // The records of this share: from share_first() on, share_count() of them.
    virtual long share_first() const = 0;
    virtual long share_count() const = 0;

    // Whether this share comes first: it starts from the plain starting
    // values and waits for nobody.
    virtual bool leads() const = 0;

    // Groups the accumulator rows are relayed in (at least 1); the same on
    // every share of the relay.
    virtual int groups() const = 0;

    // Bytes this share may take to hold its records and weights in memory
    // for a count; 0: none, its sums read the files again for every group.
    virtual std::int64_t hold_limit() const { return 0; }

    // The predecessor's running sums of one group, `values` doubles, into
    // `sums`; the groups come in order, each once per stream. Not called
    // on the leading share.
    virtual void take(double* sums, std::size_t values) = 0;

    // This share's running sums of one group to its successor (nothing
    // when it is the last).
    virtual void hand_on(const double* sums, std::size_t values) = 0;

    // After the last group of a stream: the sums of the last share, all of
    // them, into `sums` on every share.
    virtual void settle(double* sums, std::size_t values) = 0;
};
