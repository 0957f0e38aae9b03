#include "base/workers.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "base/console.h"
#include "base/signals.h"
#include "base/tokens.h"

int worker_count_from_env()
{
    const char* text = std::getenv("FUZZCLUST_THREADS");
    int n = 0;
    if (text != nullptr && *text != '\0') {
        if (!parse_int_token(text, n) || n < 0 || n > MAX_WORKERS)
            fail("FUZZCLUST_THREADS=%s, erlaubt sind 0 (alle Kerne) bis %d", text, MAX_WORKERS);
    }
    if (n == 0) {
        unsigned hw = std::thread::hardware_concurrency();
        n = hw == 0 ? 1 : static_cast<int>(hw > MAX_WORKERS ? MAX_WORKERS : hw);
    }
    return n;
}

worker_team::worker_team(int workers)
    : size_(workers < 1 ? 1 : workers), errors_(static_cast<std::size_t>(size_))
{
    threads_.reserve(static_cast<std::size_t>(size_ - 1));
    for (int w = 1; w < size_; ++w) {
        try {
            threads_.emplace_back([this] { loop(); });
        } catch (const std::system_error&) {
            // No thread to be had (address space or process limit): the team
            // goes on with those that started, at least this one. No job has
            // been announced yet, so the started ones just see a smaller team.
            size_ = w;
            errors_.resize(static_cast<std::size_t>(size_));
            break;
        }
    }
}

static inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The epoch's futex itself, not std::atomic::wait: the library's wait polls
// with sched_yield before it sleeps.
static_assert(sizeof(std::atomic<unsigned>) == sizeof(unsigned) &&
              std::atomic<unsigned>::is_always_lock_free);

static void futex_wait(std::atomic<unsigned>& word, unsigned expected)
{
    ::syscall(SYS_futex, static_cast<void*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
              nullptr, 0);
}

static void futex_wake(std::atomic<unsigned>& word, int waiters)
{
    ::syscall(SYS_futex, static_cast<void*>(&word), FUTEX_WAKE_PRIVATE, waiters, nullptr, nullptr,
              0);
}

void wake_signal::wait(unsigned ticket)
{
    auto notified = [&] { return epoch_.load(std::memory_order_seq_cst) != ticket; };
    const auto until = std::chrono::steady_clock::now() + spin_;
    for (int n = 1;; ++n) {
        if (notified())
            return;
        cpu_relax();
        if ((n & 63) == 0 && std::chrono::steady_clock::now() > until)
            break;
    }
    // Counted before the last look: a notify() that this look misses sees
    // the sleeper; the futex sleeps only while the epoch is still `ticket`.
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    // A wake-up, or a notify() between the last look and the futex's own
    // look at the epoch (which returns at once), or a signal: look again.
    while (!notified())
        futex_wait(epoch_, ticket);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

void wake_signal::notify()
{
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0)
        futex_wake(epoch_, INT_MAX);
}

void wake_signal::notify_one()
{
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0)
        futex_wake(epoch_, 1);
}

worker_team::~worker_team()
{
    stop_.store(true, std::memory_order_release);
    start_.notify();
    for (auto& t : threads_)
        t.join();
}

static constexpr int SHARE_BITS = 32;
static constexpr unsigned long SHARE_MASK = (1UL << SHARE_BITS) - 1;

// Takes the next share of the job of `generation`, if that job is still
// the current one and has a share left.
bool worker_team::take_share(unsigned long generation, int& w)
{
    unsigned long v = shares_.load(std::memory_order_acquire);
    for (;;) {
        if ((v >> SHARE_BITS) != generation || (v & SHARE_MASK) >= static_cast<unsigned long>(size_))
            return false;
        if (shares_.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) {
            w = static_cast<int>(v & SHARE_MASK);
            return true;
        }
    }
}

void worker_team::run_share(int w)
{
    try {
        (*job_)(w);
    } catch (...) {
        errors_[static_cast<std::size_t>(w)] = std::current_exception();
    }
    if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == size_ - 1)
        done_.notify();
}

void worker_team::loop()
{
    // Interrupting signals go to the caller's thread, which holds them off
    // while it appends a centre row, so a row is never cut by one.
    const sigset_t interrupting = interrupting_set();
    pthread_sigmask(SIG_BLOCK, &interrupting, nullptr);
    unsigned long seen = 0;
    for (;;) {
        unsigned long generation;
        for (;;) {
            const unsigned ticket = start_.ticket();
            if (stop_.load(std::memory_order_acquire))
                return;
            generation = shares_.load(std::memory_order_acquire) >> SHARE_BITS;
            if (generation != seen)
                break;
            start_.wait(ticket);
        }
        seen = generation;
        // job_ belongs to this generation for as long as it has a share left:
        // the next job is set only after every share was taken and done.
        int w;
        while (take_share(generation, w))
            run_share(w);
    }
}

void worker_team::run(const std::function<void(int)>& job)
{
    const unsigned long generation = (shares_.load(std::memory_order_relaxed) >> SHARE_BITS) + 1;
    job_ = &job;
    finished_.store(0, std::memory_order_relaxed);
    shares_.store(generation << SHARE_BITS | 1, std::memory_order_release);
    if (size_ > 1)
        start_.notify();
    try {
        job(0);
    } catch (...) {
        errors_[0] = std::current_exception();
    }
    int w;
    while (take_share(generation, w))
        run_share(w);
    for (;;) {
        const unsigned ticket = done_.ticket();
        if (finished_.load(std::memory_order_acquire) == size_ - 1)
            break;
        done_.wait(ticket);
    }
    for (auto& e : errors_) {
        if (e) {
            std::exception_ptr first = e;
            for (auto& other : errors_)
                other = nullptr;
            std::rethrow_exception(first);
        }
    }
}
