// The skeleton of a pass: the records of "data.zx" (and, for the variance
// sums, the stored weights of "data.zw") stream through a ring of block
// buffers. One worker takes a block through its named steps: it reads the
// block, computes its weights and writes them at the block's own offset of
// "data.zw" (any worker any block, several writing at once, no lock around
// the file), and then adds the block to every range of accumulator rows
// that has come to it, while the block is in its cache. Each range adds
// the blocks strictly in record order; a range further behind is added to
// later by whichever worker finds its next block ready. The workers of a
// team stay with the stream from its first block to its last, each taking
// whatever step is ready, and sleep when none is. The sums are those of a
// one-record pass, bit for bit, for any number of workers.
//
// With several workers the files are read, and "data.zw" overwritten,
// through shared maps (mapped_file): copies in the workers' own time, none
// serialised by the file system; one worker uses pread and pwrite. Every
// mapped copy is guarded, so a file cut short while a pass runs (by
// another program) is a short read like any other, reported for its
// record, never a SIGBUS.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "cluster/block_kernels.h"
#include "files/scratch_io.h"
#include "base/run_state.h"
#include "base/trace.h"
#include "base/workers.h"

constexpr long PASS_BLOCK_BYTES = 256L << 10;  // records per block: about 256 KB of them,
                                               // so a block and its weights (under 1 MB)
                                               // stay in the second-level cache of the
                                               // worker taking it, in few hand-overs
constexpr int MIN_BLOCK_ROWS = 1024;           // a thousand rows or more per transfer at any width
constexpr int MAX_BLOCK_ROWS = 16384;

// Records per block for rows of `dim` values.
int pass_block_rows(int dim);

// Where one worker's time in the streams went, added up over the streams it
// worked in: its own thread's CPU time and the wall time, ns, per step. Kept
// by the benchmarks to find the waste; a stream without them reads no clock.
enum stream_step {
    step_weights,  // computing the weights of a block
    step_sums,     // adding a block to a range of sums
    step_copies,   // moving a block between the files and its buffers
    step_waiting,  // waiting for a step to become ready
    step_whole,    // all the time in the stream, the steps and their scheduling
    n_stream_steps
};
struct alignas(64) step_times {
    long long cpu_ns[n_stream_steps] = {};
    long long wall_ns[n_stream_steps] = {};
};

class block_stream {
public:
    // What the stream does with a block besides reading "data.zx".
    enum class job {
        weights,   // compute the weights, write them to zw, add the weighted sums
        variance,  // read the stored weights from zw, add the variance sums
        stored,    // read the stored weights from zw, add the weighted sums
    };

    // acc: acc_rows accumulator rows (dim + 1 weighted sums, or dim variance
    // sums), already holding their starting values; only the rows
    // first_row .. first_row + acc_rows - 1 of acc are added to (a share of
    // the records passes its sums on group after group). tag starts the line
    // traced into `out` for a short read of zx, "data.zx". zw is read from,
    // or written to from its start on; the caller sets its final length
    // afterwards.
    block_stream(const run_state& rs, const pass_params& p, job what, std::FILE* zx,
                 std::FILE* zw, const char* tag, padded* acc, int acc_rows, int workers,
                 const trace& out, step_times* times = nullptr, int first_row = 0,
                 long record_base = 0);
    block_stream(const block_stream&) = delete;
    block_stream& operator=(const block_stream&) = delete;
    ~block_stream();

    // The whole stream on one worker of a team: call it on every worker w
    // (0 .. workers - 1) at once; it returns when the stream is done.
    void work(int w);

    // After work: stops the run for the short transfer that a one-record
    // pass would meet first, if there was one.
    void report_first_short() const;

private:
    // The named steps. read_block and write_block return false after a
    // short transfer.
    bool read_block(long b, double* packed);
    void compute_block(long b);
    bool write_block(long b, double* packed);
    void add_block(int range, long b);

    // `times` of worker w, or null when none are kept.
    step_times* times_of(int w) const { return times_ == nullptr ? nullptr : times_ + w; }

    // Scheduling.
    struct alignas(64) slot {
        double* x = nullptr;  // rows of dim values
        double* u = nullptr;  // padded rows of weights
        alignas(64) std::atomic<long> block{0};  // the block it holds or waits for
        alignas(64) std::atomic<bool> filled{false};  // read, computed and written
        alignas(64) std::atomic<int> added{0};       // sum ranges that have added it
    };
    struct alignas(64) sum_state {
        std::atomic<long> value{0};  // 2b: block b may be added; 2b + 1: block b being added
    };
    bool try_step(int w);
    bool try_fill(int w, long& b);
    bool try_add(int w);
    void add_while_hot(int w, long b);
    bool filled(long b);
    void finish(long b);
    void release_behind(long done);
    void record_short(long record, int order, const char* name, std::size_t moved, long first,
                      int width, bool tagged, bool reading);

    slot& slot_of(long b) { return slots_[static_cast<std::size_t>(b % n_slots_)]; }
    long rows(long b) const;
    double* packed_of(int w) const;

    const run_state& rs_;
    const pass_params& p_;
    const job job_;
    const char* tag_;
    const trace& out_;
    step_times* times_;  // one per worker, or null
    padded* acc_;
    int acc_rows_;
    int first_row_;
    long record_base_;
    int ranges_;  // the accumulator rows split into this many ranges
    int dim_, nc_, stride_;
    long per_block_, blocks_;
    int n_slots_;
    int workers_;
    std::unique_ptr<slot[]> slots_;
    std::unique_ptr<sum_state[]> sums_;
    std::unique_ptr<double[]> memory_;  // every buffer of the stream, see the constructor
    std::size_t memory_values_ = 0;
    double* packed_base_ = nullptr;  // workers_ buffers of packed_values_ values
    long packed_values_ = 0;
    mapped_file zx_map_, zw_map_;
    long released_ = 0;  // blocks whose mapped pages were released; the freeing worker's own
    alignas(64) std::atomic<long> fill_next_{0};
    alignas(64) std::atomic<long> blocks_done_{0};
    alignas(64) std::atomic<long> stop_block_;  // no step of this block or a later one starts
    alignas(64) std::atomic<int> looking_{0};   // workers looking for or doing a step
    wake_signal ready_{std::chrono::microseconds(10)};  // a block takes far longer

    struct short_transfer_seen {
        long record = -1;  // the record it cut; -1: none
        int order = 0;     // within the record: 0 data read, 1 weight read, 2 weight write
        const char* name = nullptr;
        std::size_t moved = 0;
        long first = 0;
        int width = 0;
        bool tagged = false, reading = true;
    };
    mutable std::mutex short_mutex_;
    short_transfer_seen first_short_;
};
