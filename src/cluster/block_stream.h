// The skeleton of a pass: the records of "data.zx" (and, for the variance
// sums, the stored weights of "data.zw") stream through a ring of block
// buffers. One block goes through named steps: its pieces are read, its
// weights are computed piece by piece, its rows of weights are written
// piece by piece, and every range of accumulator rows adds the block once
// the range has added the block before it. The workers of a team stay with
// the stream from its first block to its last, each taking whatever step
// is ready (no worker waits for a block while another could use it), and
// sleep when none is. Each sum still takes the records strictly in order,
// so the sums are those of a one-record pass, bit for bit, for any number
// of workers.
//
// Pieces are read with positional reads into the block buffers, not from
// a memory map of the file: a file cut short while a pass reads it (by
// another program) is then a short read like any other, reported for its
// record, where a mapped page past the new end would kill the process
// with SIGBUS.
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
#include "base/workers.h"

constexpr long PASS_BLOCK_BYTES = 1L << 20;  // records per block: about 1 MB of them
constexpr int MIN_BLOCK_ROWS = 4096;          // thousands of rows per transfer at any width
constexpr int MAX_BLOCK_ROWS = 65536;

// Records per block transfer for rows of `dim` values.
int pass_block_rows(int dim);

class block_stream {
public:
    // What the stream does with a block besides reading "data.zx".
    enum class job {
        weights,   // compute the weights, write them to zw, add the weighted sums
        variance,  // read the stored weights from zw, add the variance sums
    };

    // acc: acc_rows accumulator rows (dim + 1 weighted sums, or dim variance
    // sums), already holding their starting values. tag starts the line
    // printed for a short read of "data.zx".
    block_stream(const run_state& rs, const pass_params& p, job what, std::FILE* zw,
                 const char* tag, padded* acc, int acc_rows, int workers);
    block_stream(const block_stream&) = delete;
    block_stream& operator=(const block_stream&) = delete;

    // The whole stream on one worker of a team: call it on every worker w
    // (0 .. workers - 1) at once; it returns when the stream is done.
    void work(int w);

    // After work: stops the run for the short transfer that a one-record
    // pass would meet first, if there was one.
    void report_first_short() const;

private:
    // The named steps.
    void read_piece(long b, long piece, std::vector<double>& packed);
    void compute_piece(long b, long chunk);
    void write_piece(long b, long piece, std::vector<double>& packed);
    void add_block(int range, long b);

    // Scheduling.
    struct alignas(64) slot {
        std::vector<double> x, u;
        alignas(64) std::atomic<long> block{0};  // the block it holds or waits for
        alignas(64) std::atomic<long> reads_done{0};
        alignas(64) std::atomic<long> computed{0};
        alignas(64) std::atomic<long> finished{0};  // writes and sum ranges done
    };
    struct alignas(64) sum_state {
        std::atomic<long> value{0};  // 2b: block b may be added; 2b + 1: block b being added
    };
    bool try_step(int w);
    template <class Ready>
    bool claim(std::atomic<long>& next, long per_block, long total, Ready ready, long& task);
    bool try_add(int w);
    void finish(long b);
    void record_short(long record, int order, const char* name, std::size_t moved, long first,
                      int width, bool tagged, bool reading);

    slot& slot_of(long b) { return slots_[static_cast<std::size_t>(b % n_slots_)]; }
    long rows(long b) const;
    long pieces(long b) const;
    long chunks(long b) const;
    bool read_complete(long b);
    bool computed(long b);

    const run_state& rs_;
    const pass_params& p_;
    const job job_;
    std::FILE* zw_;
    const char* tag_;
    padded* acc_;
    int acc_rows_;
    int ranges_;  // the accumulator rows split into this many ranges
    int dim_, nc_, stride_;
    long per_block_, blocks_, rows_per_piece_, piece_total_, chunk_total_;
    long pieces_per_block_, chunks_per_block_;
    int n_slots_;
    std::unique_ptr<slot[]> slots_;
    std::unique_ptr<sum_state[]> sums_;
    std::vector<std::vector<double>> packed_;  // a worker's piece of rows as the file holds them
    alignas(64) std::atomic<long> read_next_{0};
    alignas(64) std::atomic<long> compute_next_{0};
    alignas(64) std::atomic<long> write_next_{0};
    alignas(64) std::atomic<bool> writing_{false};
    alignas(64) std::atomic<long> blocks_done_{0};
    alignas(64) std::atomic<long> stop_block_;  // no step of this block or a later one starts
    alignas(64) std::atomic<int> looking_{0};   // workers looking for or doing a step
    wake_signal ready_{std::chrono::microseconds(50)};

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
