#include "cluster/block_stream.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>

#include "files/dataset_files.h"
#include "files/scratch_io.h"

namespace {

// Blocks in flight: a few for every worker, so that a worker taken off its
// core while it adds a block leaves the others work for a while, within
// IN_FLIGHT_BYTES of records and weights.
constexpr long MIN_SLOTS = 4;
constexpr long SLOTS_PER_WORKER = 3;
constexpr long IN_FLIGHT_BYTES = 16L << 20;
constexpr long COMPUTE_CHUNK = 256;  // records computed at a time: their weights stay in the
                                     // first-level cache between the kernel and the power
constexpr long ALIGN_VALUES = 8;     // buffers start on their own cache line
// How long the worker of a block just filled waits for a range that is
// at the block before (about to come to it): about one range's share of
// adding a block. A range further behind, or one whose worker was taken
// off its core, is left to whichever worker finds it; longer waits cost
// more than they save on a machine where other programs take the cores.
constexpr auto HOT_WAIT = std::chrono::microseconds(10);
constexpr long HOT_BEHIND = 1;

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
// The mapped pages behind the pass leave the process's memory in steps of
// this many bytes of records, so that its resident memory stays within the
// blocks in flight and does not grow with n_data; fewer, larger steps cost
// fewer flushes of every worker's address translations (each release
// interrupts every core: at 8 MB the flushes took 6 % of a 15-thread pass).
constexpr long RELEASE_BYTES = 32L << 20;

// Accumulator ranges, each taking every block in turn. Each range reads
// the whole block, so ranges beyond what keeps pace with the rest of the
// work only add memory traffic: the weighted sums cost about a quarter of
// the weights, the variance sums are most of their stream.
int sum_ranges(block_stream::job what, int acc_rows, int workers)
{
    const int per_range = what == block_stream::job::weights ? 4 : 2;
    return std::clamp((workers + per_range - 1) / per_range, 1, std::max(1, acc_rows));
}

long long clock_ns(clockid_t id)
{
    timespec t{};
    ::clock_gettime(id, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Adds the time from its making to its end to one step of a worker's
// times; with no times kept it reads no clock.
class step_timer {
public:
    step_timer(step_times* t, stream_step s) : t_(t), s_(s)
    {
        if (t_ != nullptr) {
            cpu0_ = clock_ns(CLOCK_THREAD_CPUTIME_ID);
            wall0_ = clock_ns(CLOCK_MONOTONIC);
        }
    }
    step_timer(const step_timer&) = delete;
    step_timer& operator=(const step_timer&) = delete;
    ~step_timer()
    {
        if (t_ != nullptr) {
            t_->cpu_ns[s_] += clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu0_;
            t_->wall_ns[s_] += clock_ns(CLOCK_MONOTONIC) - wall0_;
        }
    }

private:
    step_times* t_;
    stream_step s_;
    long long cpu0_ = 0, wall0_ = 0;
};

// The rows of a block between padded rows and the map's rows.
struct rows_args {
    int rows, n_clust;
    double* u;
};

void pad_from(void* arg, const double* packed)
{
    const rows_args* a = static_cast<const rows_args*>(arg);
    pad_rows(packed, a->rows, a->n_clust, a->u);
}

void pack_into(void* arg, double* packed)
{
    const rows_args* a = static_cast<const rows_args*>(arg);
    pack_rows(a->u, a->rows, a->n_clust, packed);
}

long aligned(long values) { return (values + ALIGN_VALUES - 1) / ALIGN_VALUES * ALIGN_VALUES; }

// Lowers `a` to `v` if v is smaller.
void lower_to(std::atomic<long>& a, long v)
{
    long cur = a.load(std::memory_order_acquire);
    while (v < cur && !a.compare_exchange_weak(cur, v, std::memory_order_acq_rel)) {
    }
}

// The buffers of the last stream, kept for the next one: a pass needs
// megabytes of them, and pages faulted in and cleared anew in every pass
// cost a one-thread pass more than its copies. One set is kept (the larger,
// when two meet), so memory still does not depend on n_data.
class buffer_cache {
public:
    std::unique_ptr<double[]> take(std::size_t values)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (kept_ != nullptr && kept_values_ >= values) {
            kept_values_ = 0;
            return std::move(kept_);
        }
        return std::unique_ptr<double[]>(new double[values]);
    }
    void give(std::unique_ptr<double[]> p, std::size_t values)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (kept_ == nullptr || values > kept_values_) {
            kept_ = std::move(p);
            kept_values_ = values;
        }
    }

private:
    std::mutex mutex_;
    std::unique_ptr<double[]> kept_;
    std::size_t kept_values_ = 0;
};

buffer_cache& stream_buffers()
{
    static buffer_cache cache;
    return cache;
}

// The bytes of "data.zw" to map for overwriting: all the pass writes. A
// shorter file is first extended to that length with one ftruncate, so that
// the workers write through the map rather than queue on the file's lock
// in pwrite; where even that fails (a file-size limit), nothing is mapped
// and pwrite reports the write that fails. A block the file system has no
// room for faults in the map and is written again with pwrite, which
// reports it.
std::int64_t overwrite_bytes(std::FILE* zw, std::int64_t bytes)
{
    struct stat st {};
    if (::fstat(::fileno(zw), &st) != 0)
        return 0;
    if (st.st_size < static_cast<off_t>(bytes) &&
        ::ftruncate(::fileno(zw), static_cast<off_t>(bytes)) != 0)
        return 0;
    return bytes;
}

}  // namespace

int pass_block_rows(int dim)
{
    const long rows = PASS_BLOCK_BYTES / (static_cast<long>(sizeof(double)) * dim);
    return static_cast<int>(std::clamp<long>(rows, MIN_BLOCK_ROWS, MAX_BLOCK_ROWS));
}

block_stream::block_stream(const run_state& rs, const pass_params& p, job what, std::FILE* zx,
                           std::FILE* zw, const char* tag, padded* acc, int acc_rows,
                           int workers, const trace& out, step_times* times, int first_row,
                           long record_base)
    : rs_(rs), p_(p), job_(what), tag_(tag), out_(out), times_(times), acc_(acc),
      acc_rows_(acc_rows), first_row_(first_row), record_base_(record_base),
      ranges_(sum_ranges(what, acc_rows, workers)), dim_(rs.dim), nc_(rs.n_clust),
      stride_(padded_width(rs.n_clust)),
      // A small data set needs no buffer larger than itself.
      per_block_(std::max<long>(1, std::min<long>(pass_block_rows(rs.dim), rs.n_data))),
      blocks_((static_cast<long>(rs.n_data) + per_block_ - 1) / per_block_),
      workers_(std::max(1, workers)),
      zx_map_(zx, row_offset(rs.n_data, rs.dim), false, workers_ > 1),
      zw_map_(zw,
              what == job::weights && workers_ > 1
                  ? overwrite_bytes(zw, row_offset(rs.n_data, rs.n_clust))
                  : row_offset(rs.n_data, rs.n_clust),
              what == job::weights, workers_ > 1),
      stop_block_(blocks_)
{
    const long x_values = aligned(per_block_ * dim_);
    const long u_values = aligned(per_block_ * stride_);
    const long packed_values = aligned(per_block_ * nc_);
    const long by_memory = IN_FLIGHT_BYTES / (8L * (x_values + u_values));
    const long slots = std::max(MIN_SLOTS, std::min(SLOTS_PER_WORKER * workers_ + 1, by_memory));
    n_slots_ = static_cast<int>(std::clamp<long>(blocks_, 1, slots));
    // One allocation: the slots' records and weights, then a piece buffer
    // per worker for the rows of weights as the file holds them.
    memory_values_ = static_cast<std::size_t>(n_slots_ * (x_values + u_values) +
                                              workers_ * packed_values + ALIGN_VALUES);
    memory_ = stream_buffers().take(memory_values_);
    double* at = memory_.get();
    at += (ALIGN_VALUES - reinterpret_cast<std::uintptr_t>(at) / sizeof(double) % ALIGN_VALUES) %
          ALIGN_VALUES;
    slots_ = std::make_unique<slot[]>(static_cast<std::size_t>(n_slots_));
    for (int s = 0; s < n_slots_; ++s) {
        slot& sl = slots_[static_cast<std::size_t>(s)];
        sl.x = at;
        sl.u = at + x_values;
        at += x_values + u_values;
        sl.block.store(s, std::memory_order_relaxed);
    }
    packed_base_ = at;
    packed_values_ = packed_values;
    sums_ = std::make_unique<sum_state[]>(static_cast<std::size_t>(ranges_));
}

block_stream::~block_stream() { stream_buffers().give(std::move(memory_), memory_values_); }

long block_stream::rows(long b) const
{
    return std::min<long>(per_block_, rs_.n_data - b * per_block_);
}

double* block_stream::packed_of(int w) const { return packed_base_ + w * packed_values_; }

// ---- the named steps ----

bool block_stream::read_block(long b, double* packed)
{
    slot& s = slot_of(b);
    const long n = rows(b);
    const long first = b * per_block_;
    const std::size_t want = static_cast<std::size_t>(n * dim_);
    const std::size_t got = zx_map_.read_values(s.x, first * dim_, want);
    if (got != want) {
        record_short(first + static_cast<long>(got) / dim_, 0, DATA_FILE, got, first, dim_, true,
                     true);
        return false;
    }
    if (job_ != job::weights) {
        const std::size_t want_w = static_cast<std::size_t>(n * nc_);
        // Padded straight out of the map where there is one, without a
        // copy of the rows as the file holds them.
        rows_args a{static_cast<int>(n), nc_, s.u};
        if (zw_map_.read_mapped(first * nc_, want_w, pad_from, &a))
            return true;
        const std::size_t got_w = zw_map_.read_values(packed, first * nc_, want_w);
        if (got_w != want_w) {
            record_short(first + static_cast<long>(got_w) / nc_, 1, WEIGHT_FILE, got_w, first, nc_,
                         false, true);
            return false;
        }
        pad_rows(packed, static_cast<int>(n), nc_, s.u);
    }
    return true;
}

void block_stream::compute_block(long b)
{
    slot& s = slot_of(b);
    const long n = rows(b);
    for (long r0 = 0; r0 < n; r0 += COMPUTE_CHUNK)
        block_weights(p_, s.x + r0 * dim_, static_cast<int>(std::min(COMPUTE_CHUNK, n - r0)),
                      s.u + r0 * stride_);
}

bool block_stream::write_block(long b, double* packed)
{
    slot& s = slot_of(b);
    const long n = rows(b);
    const long first = b * per_block_;
    const std::size_t want = static_cast<std::size_t>(n * nc_);
    // Packed straight into the map where there is one.
    rows_args a{static_cast<int>(n), nc_, s.u};
    if (zw_map_.write_mapped(first * nc_, want, pack_into, &a))
        return true;
    pack_rows(s.u, static_cast<int>(n), nc_, packed);
    const std::size_t put = zw_map_.write_values(packed, first * nc_, want);
    if (put != want) {
        record_short(first + static_cast<long>(put) / nc_, 2, WEIGHT_FILE, put, first, nc_, false,
                     false);
        return false;
    }
    return true;
}

// Both sums run in a private copy of the range's accumulator rows inside
// the block functions, written back once per block.
void block_stream::add_block(int range, long b)
{
    slot& s = slot_of(b);
    long k0, k1;
    split_range(acc_rows_, ranges_, range, k0, k1);
    const int r0 = first_row_ + static_cast<int>(k0), r1 = first_row_ + static_cast<int>(k1);
    const int n = static_cast<int>(rows(b));
    if (job_ == job::variance)
        add_variance_rows(p_, s.x, s.u, n, acc_, r0, r1);
    else
        add_weighted_rows(s.x, s.u, n, dim_, p_.vecs, acc_, r0, r1);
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
        short_transfer(f.name, f.moved, record_base_ + f.first, f.width,
                       f.tagged ? transfer_tag{tag_, &out_} : transfer_tag{}, f.reading);
}

// ---- scheduling ----

// Reads, computes and writes the next block whose buffers are free.
bool block_stream::try_fill(int w, long& b)
{
    long v = fill_next_.load(std::memory_order_acquire);
    for (;;) {
        if (v >= blocks_ || v >= stop_block_.load(std::memory_order_acquire) ||
            slot_of(v).block.load(std::memory_order_acquire) != v)
            return false;
        if (fill_next_.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel))
            break;
    }
    b = v;
    double* packed = packed_of(w);
    step_times* t = times_of(w);
    {
        step_timer timer(t, step_copies);
        if (!read_block(b, packed))
            return true;
    }
    if (job_ == job::weights) {
        {
            step_timer timer(t, step_weights);
            compute_block(b);
        }
        step_timer timer(t, step_copies);
        if (!write_block(b, packed))
            return true;
    }
    slot_of(b).filled.store(true, std::memory_order_release);
    ready_.notify_one();
    return true;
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
        if (b >= blocks_ || b >= stop_block_.load(std::memory_order_acquire) || !filled(b))
            continue;
        if (!st.compare_exchange_strong(v, v + 1, std::memory_order_acq_rel))
            continue;
        {
            step_timer timer(times_of(w), step_sums);
            add_block(range, b);
        }
        finish(b);
        st.store(2 * (b + 1), std::memory_order_release);
        return true;
    }
    return false;
}

// Block b was just filled by this worker: it adds b to every range that
// comes to b now, range after range, while the block is in its cache. A
// range at the block before is waited for a moment, since it is about to
// come to b (the worker of that block is going through the ranges just
// ahead, while its own block is in its cache).
void block_stream::add_while_hot(int w, long b)
{
    step_times* t = times_of(w);
    for (int range = 0; range < ranges_; ++range) {
        std::atomic<long>& st = sums_[static_cast<std::size_t>(range)].value;
        long v = st.load(std::memory_order_acquire);
        if (v < 2 * b && v >= 2 * (b - HOT_BEHIND)) {
            step_timer timer(t, step_waiting);
            const auto until = std::chrono::steady_clock::now() + HOT_WAIT;
            for (int n = 1; v < 2 * b && v >= 2 * (b - HOT_BEHIND); ++n) {
                cpu_relax();
                if ((n & 15) == 0 && std::chrono::steady_clock::now() > until)
                    break;
                v = st.load(std::memory_order_acquire);
            }
        }
        if (v != 2 * b || b >= stop_block_.load(std::memory_order_acquire) ||
            !st.compare_exchange_strong(v, v + 1, std::memory_order_acq_rel))
            continue;
        {
            step_timer timer(t, step_sums);
            add_block(range, b);
        }
        finish(b);
        st.store(2 * (b + 1), std::memory_order_release);
    }
}

bool block_stream::filled(long b)
{
    slot& s = slot_of(b);
    return s.block.load(std::memory_order_acquire) == b && s.filled.load(std::memory_order_acquire);
}

// One more sum range has added block b; the last one frees the block's
// buffers for the block n_slots_ on.
void block_stream::finish(long b)
{
    slot& s = slot_of(b);
    if (s.added.fetch_add(1, std::memory_order_acq_rel) + 1 != ranges_)
        return;
    s.filled.store(false, std::memory_order_relaxed);
    s.added.store(0, std::memory_order_relaxed);
    s.block.store(b + n_slots_, std::memory_order_release);
    // Blocks are freed in order, one after the other: a range moves on to
    // block b + 1 only after its finish(b), so whichever range frees b + 1
    // does so after the one that freed b.
    release_behind(b + 1);
    // A freed slot is one more block to fill; the last block ends the
    // stream for every worker.
    if (blocks_done_.fetch_add(1, std::memory_order_acq_rel) + 1 == blocks_)
        ready_.notify();
    else
        ready_.notify_one();
}

// Blocks 0 .. done - 1 are finished with: their mapped pages go once a
// whole step of them has gathered (all of them at the end).
void block_stream::release_behind(long done)
{
    const long step = std::max<long>(1, RELEASE_BYTES / (8L * (dim_ + nc_) * per_block_));
    if (done - released_ < step && done < blocks_)
        return;
    const long to = done < blocks_ ? done * per_block_ : rs_.n_data;
    zx_map_.release_below(row_offset(to, dim_));
    zw_map_.release_below(row_offset(to, nc_));
    released_ = done;
}

// One step, the most urgent that is ready: sums hold the order of the
// whole pass, so they go first; a block just filled is added at once by
// the worker that filled it, while it is in that worker's cache.
bool block_stream::try_step(int w)
{
    if (try_add(w))
        return true;
    long b;
    if (!try_fill(w, b))
        return false;
    if (slot_of(b).filled.load(std::memory_order_acquire))
        add_while_hot(w, b);
    return true;
}

void block_stream::work(int w)
{
    step_timer whole(times_of(w), step_whole);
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
        step_timer timer(times_of(w), step_waiting);
        ready_.wait(ticket);
    }
}
