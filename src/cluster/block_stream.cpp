#include "cluster/block_stream.h"

#include <algorithm>

#include "files/dataset_files.h"
#include "files/scratch_io.h"

namespace {

// Blocks in flight: enough that a worker taken off its core while it adds a
// block leaves the others work for a while, within IN_FLIGHT_BYTES of records.
constexpr long MIN_SLOTS = 4;
constexpr long MAX_SLOTS = 8;
constexpr long IN_FLIGHT_BYTES = 16L << 20;
constexpr long COMPUTE_CHUNK = 256;        // records a worker computes at a time
constexpr long TRANSFER_CHUNK = 1L << 18;  // bytes of records a worker reads or writes at a time
constexpr long MIN_TRANSFER_ROWS = 1024;   // but always a thousand records or more

// Accumulator ranges, each taking every block in turn. Each range reads
// the whole block, so ranges beyond what keeps pace with the rest of the
// work only add memory traffic: the weighted sums cost about a quarter of
// the weights, the variance sums are most of their stream.
int sum_ranges(block_stream::job what, int acc_rows, int workers)
{
    const int per_range = what == block_stream::job::weights ? 4 : 2;
    return std::clamp((workers + per_range - 1) / per_range, 1, std::max(1, acc_rows));
}

long pieces_of(long rows, long per_piece) { return (rows + per_piece - 1) / per_piece; }

// Lowers `a` to `v` if v is smaller.
void lower_to(std::atomic<long>& a, long v)
{
    long cur = a.load(std::memory_order_acquire);
    while (v < cur && !a.compare_exchange_weak(cur, v, std::memory_order_acq_rel)) {
    }
}

}  // namespace

int pass_block_rows(int dim)
{
    const long rows = PASS_BLOCK_BYTES / (static_cast<long>(sizeof(double)) * dim);
    return static_cast<int>(std::clamp<long>(rows, MIN_BLOCK_ROWS, MAX_BLOCK_ROWS));
}

block_stream::block_stream(const run_state& rs, const pass_params& p, job what, std::FILE* zw,
                           const char* tag, padded* acc, int acc_rows, int workers)
    : rs_(rs), p_(p), job_(what), zw_(zw), tag_(tag), acc_(acc), acc_rows_(acc_rows),
      ranges_(sum_ranges(what, acc_rows, workers)), dim_(rs.dim), nc_(rs.n_clust),
      stride_(padded_width(rs.n_clust)),
      // A small data set needs no buffer larger than itself.
      per_block_(std::max<long>(1, std::min<long>(pass_block_rows(rs.dim), rs.n_data))),
      blocks_((static_cast<long>(rs.n_data) + per_block_ - 1) / per_block_),
      rows_per_piece_(std::min(per_block_, std::max<long>(MIN_TRANSFER_ROWS,
                                                          TRANSFER_CHUNK / (8L * rs.dim)))),
      stop_block_(blocks_)
{
    pieces_per_block_ = pieces_of(per_block_, rows_per_piece_);
    chunks_per_block_ = pieces_of(per_block_, COMPUTE_CHUNK);
    // Every block but the last is whole, so step g of all blocks is step
    // g % per_block of block g / per_block, and the last block's steps are
    // the first ones of its share.
    piece_total_ = blocks_ == 0 ? 0 : (blocks_ - 1) * pieces_per_block_ + pieces(blocks_ - 1);
    chunk_total_ = blocks_ == 0 ? 0 : (blocks_ - 1) * chunks_per_block_ + chunks(blocks_ - 1);
    const long slots = std::clamp(IN_FLIGHT_BYTES / (per_block_ * 8L * dim_), MIN_SLOTS, MAX_SLOTS);
    n_slots_ = static_cast<int>(std::clamp<long>(blocks_, 1, slots));
    slots_ = std::make_unique<slot[]>(static_cast<std::size_t>(n_slots_));
    for (int s = 0; s < n_slots_; ++s) {
        slots_[static_cast<std::size_t>(s)].x.resize(static_cast<std::size_t>(per_block_ * dim_));
        slots_[static_cast<std::size_t>(s)].u.resize(static_cast<std::size_t>(per_block_ * stride_));
        slots_[static_cast<std::size_t>(s)].block.store(s, std::memory_order_relaxed);
    }
    sums_ = std::make_unique<sum_state[]>(static_cast<std::size_t>(ranges_));
    packed_.resize(static_cast<std::size_t>(workers));
    for (auto& b : packed_)
        b.resize(static_cast<std::size_t>(rows_per_piece_ * nc_));
}

long block_stream::rows(long b) const
{
    return std::min<long>(per_block_, rs_.n_data - b * per_block_);
}

long block_stream::pieces(long b) const { return pieces_of(rows(b), rows_per_piece_); }

long block_stream::chunks(long b) const { return pieces_of(rows(b), COMPUTE_CHUNK); }

// ---- the named steps ----

void block_stream::read_piece(long b, long piece, std::vector<double>& packed)
{
    slot& s = slot_of(b);
    const long r0 = piece * rows_per_piece_;
    const long n = std::min(rows_per_piece_, rows(b) - r0);
    const long first = b * per_block_ + r0;
    const std::size_t want = static_cast<std::size_t>(n * dim_);
    const std::size_t got = read_values_at(rs_.zx, s.x.data() + r0 * dim_, first * dim_, want);
    if (got != want)
        record_short(first + static_cast<long>(got) / dim_, 0, DATA_FILE, got, first, dim_, true,
                     true);
    if (job_ == job::variance) {
        const std::size_t want_w = static_cast<std::size_t>(n * nc_);
        const std::size_t got_w = read_values_at(zw_, packed.data(), first * nc_, want_w);
        if (got_w != want_w)
            record_short(first + static_cast<long>(got_w) / nc_, 1, WEIGHT_FILE, got_w, first, nc_,
                         false, true);
        pad_rows(packed.data(), static_cast<int>(n), nc_, s.u.data() + r0 * stride_);
    }
}

void block_stream::compute_piece(long b, long chunk)
{
    slot& s = slot_of(b);
    const long r0 = chunk * COMPUTE_CHUNK;
    const long n = std::min(COMPUTE_CHUNK, rows(b) - r0);
    block_weights(p_, s.x.data() + r0 * dim_, static_cast<int>(n), s.u.data() + r0 * stride_);
}

void block_stream::write_piece(long b, long piece, std::vector<double>& packed)
{
    slot& s = slot_of(b);
    const long r0 = piece * rows_per_piece_;
    const long n = std::min(rows_per_piece_, rows(b) - r0);
    const long first = b * per_block_ + r0;
    pack_rows(s.u.data() + r0 * stride_, static_cast<int>(n), nc_, packed.data());
    const std::size_t want = static_cast<std::size_t>(n * nc_);
    const std::size_t put = write_values_at(zw_, packed.data(), first * nc_, want);
    if (put != want)
        record_short(first + static_cast<long>(put) / nc_, 2, WEIGHT_FILE, put, first, nc_, false,
                     false);
}

// Both sums run in a private copy of the range's accumulator rows inside
// the block functions, written back once per block.
void block_stream::add_block(int range, long b)
{
    slot& s = slot_of(b);
    long k0, k1;
    split_range(acc_rows_, ranges_, range, k0, k1);
    const int r0 = static_cast<int>(k0), r1 = static_cast<int>(k1);
    const int n = static_cast<int>(rows(b));
    if (job_ == job::variance)
        add_variance_rows(p_, s.x.data(), s.u.data(), n, acc_, r0, r1);
    else
        add_weighted_rows(s.x.data(), s.u.data(), n, dim_, p_.vecs, acc_, r0, r1);
}

// The one that a one-record pass meets first: the lowest record, and in a
// record its data before its stored weights before its new weights.
void block_stream::record_short(long record, int order, const char* name, std::size_t moved,
                                long first, int width, bool tagged, bool reading)
{
    {
        std::lock_guard<std::mutex> lock(short_mutex_);
        short_transfer_seen& f = first_short_;
        if (f.record < 0 || record < f.record || (record == f.record && order < f.order))
            f = {record, order, name, moved, first, width, tagged, reading};
    }
    // Blocks before this one still finish, so every transfer that comes
    // earlier is made and the report does not depend on the timing.
    lower_to(stop_block_, first / per_block_);
    ready_.notify();
}

void block_stream::report_first_short() const
{
    std::lock_guard<std::mutex> lock(short_mutex_);
    const short_transfer_seen& f = first_short_;
    if (f.record >= 0)
        short_transfer(f.name, f.moved, f.first, f.width,
                       f.tagged ? transfer_tag{tag_} : transfer_tag{}, f.reading);
}

// ---- scheduling ----

bool block_stream::read_complete(long b)
{
    slot& s = slot_of(b);
    return s.block.load(std::memory_order_acquire) == b &&
           s.reads_done.load(std::memory_order_acquire) == pieces(b);
}

bool block_stream::computed(long b)
{
    if (job_ == job::variance)
        return read_complete(b);
    slot& s = slot_of(b);
    return s.block.load(std::memory_order_acquire) == b &&
           s.computed.load(std::memory_order_acquire) == chunks(b);
}

// Claims step `task` of the steps counted by `next` (per_block of them a
// block, total in all) when its block is ready. A step's readiness lasts
// until the step is done, since its block cannot finish before.
template <class Ready>
bool block_stream::claim(std::atomic<long>& next, long per_block, long total, Ready ready,
                         long& task)
{
    long v = next.load(std::memory_order_acquire);
    for (;;) {
        if (v >= total)
            return false;
        const long b = v / per_block;
        if (b >= stop_block_.load(std::memory_order_acquire) || !ready(b))
            return false;
        if (next.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) {
            task = v;
            return true;
        }
    }
}

// Adds the next ready block of some range; ranges are looked at from the
// worker's own one on, so the workers spread over them.
bool block_stream::try_add(int w)
{
    for (int k = 0; k < ranges_; ++k) {
        const int range = (w + k) % ranges_;
        std::atomic<long>& st = sums_[static_cast<std::size_t>(range)].value;
        long v = st.load(std::memory_order_acquire);
        if (v & 1)
            continue;
        const long b = v / 2;
        if (b >= blocks_ || b >= stop_block_.load(std::memory_order_acquire) || !computed(b))
            continue;
        if (!st.compare_exchange_strong(v, v + 1, std::memory_order_acq_rel))
            continue;
        add_block(range, b);
        st.store(2 * (b + 1), std::memory_order_release);
        finish(b);
        return true;
    }
    return false;
}

// One more write or sum range of block b is done; the last one frees the
// block's buffers for the block n_slots_ on.
void block_stream::finish(long b)
{
    slot& s = slot_of(b);
    const long total = (job_ == job::weights ? pieces(b) : 0) + ranges_;
    if (s.finished.fetch_add(1, std::memory_order_acq_rel) + 1 != total)
        return;
    s.reads_done.store(0, std::memory_order_relaxed);
    s.computed.store(0, std::memory_order_relaxed);
    s.finished.store(0, std::memory_order_relaxed);
    s.block.store(b + n_slots_, std::memory_order_release);
    blocks_done_.fetch_add(1, std::memory_order_acq_rel);
    ready_.notify();
}

// One step, the most urgent that is ready: sums hold the order of the
// whole pass, so they go first, then the writes that free buffers, then
// the reads that keep blocks coming, then the weights.
bool block_stream::try_step(int w)
{
    std::vector<double>& packed = packed_[static_cast<std::size_t>(w)];
    long t;
    if (try_add(w))
        return true;
    // One writer at a time: the file system writes one file in order anyway,
    // and writers queued on it spin in the kernel.
    bool idle = false;
    if (job_ == job::weights &&
        writing_.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
        const bool claimed = claim(write_next_, pieces_per_block_, piece_total_,
                                   [&](long b) { return computed(b); }, t);
        if (claimed)
            write_piece(t / pieces_per_block_, t % pieces_per_block_, packed);
        writing_.store(false, std::memory_order_release);
        if (claimed) {
            finish(t / pieces_per_block_);
            return true;
        }
    }
    auto free_for = [&](long b) {
        return slot_of(b).block.load(std::memory_order_acquire) == b;
    };
    if (claim(read_next_, pieces_per_block_, piece_total_, free_for, t)) {
        const long b = t / pieces_per_block_;
        read_piece(b, t % pieces_per_block_, packed);
        if (slot_of(b).reads_done.fetch_add(1, std::memory_order_acq_rel) + 1 == pieces(b))
            ready_.notify();
        return true;
    }
    if (job_ == job::weights &&
        claim(compute_next_, chunks_per_block_, chunk_total_,
              [&](long b) { return read_complete(b); }, t)) {
        const long b = t / chunks_per_block_;
        compute_piece(b, t % chunks_per_block_);
        if (slot_of(b).computed.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks(b))
            ready_.notify();
        return true;
    }
    return false;
}

void block_stream::work(int w)
{
    for (;;) {
        const unsigned ticket = ready_.ticket();
        looking_.fetch_add(1, std::memory_order_seq_cst);
        bool stepped = false;
        try {
            stepped = try_step(w);
        } catch (...) {
            // Nothing more starts; the others finish what they hold and leave.
            lower_to(stop_block_, -1);
            looking_.fetch_sub(1, std::memory_order_seq_cst);
            ready_.notify();
            throw;
        }
        const bool stopped = stop_block_.load(std::memory_order_acquire) < blocks_;
        if (looking_.fetch_sub(1, std::memory_order_seq_cst) == 1 && stopped)
            ready_.notify();
        if (stepped)
            continue;
        if (blocks_done_.load(std::memory_order_acquire) == blocks_)
            return;
        // After a short transfer the blocks behind it never finish: the
        // stream is over once no worker holds a step and none is ready.
        if (stopped && looking_.load(std::memory_order_seq_cst) == 0)
            return;
        ready_.wait(ticket);
    }
}
