/*
 * Keeps a team of threads that runs one function on every worker and waits for all of them. run()
 * publishes the job and raises a generation number; each thread in loop() notices the change, does
 * its share and counts itself off, and the last one wakes the caller. Both sides spin briefly
 * before sleeping on a condition variable. The team has one job slot, so calls of run() must not
 * overlap.
 */
#include "run/workers.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "files/text_reader.h"
#include "run/console.h"

int worker_count_from_env()
{
    const char* text = std::getenv("FUZZCLUST_THREADS");
    int n = 0;
    if (text != nullptr && *text != '\0') {
        if (!parse_int_token(text, n) || n < 0 || n > MAX_WORKERS)
            fail("FUZZCLUST_THREADS=%s, erlaubt sind 0 (alle Kerne) bis %d", text, MAX_WORKERS);
    }
    // hardware_concurrency may return 0 for unknown, which gives one worker; 300 hardware threads
    // give 256.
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
            threads_.emplace_back([this, w] { loop(w); });
        } catch (const std::system_error&) {
            // No thread to be had (address space or process limit): the team
            // goes on with those that started, at least this one. No job has
            // been announced yet, so the started ones just see a smaller team.
            size_ = w;
            // If thread 5 of 8 cannot start, workers 0 to 4 remain. size_ must match the running
            // threads, since run() waits for size_ - 1 of them.
            errors_.resize(static_cast<std::size_t>(size_));
            break;
        }
    }
}

// How long a worker or the caller spins before it sleeps.
static constexpr auto SPIN_TIME = std::chrono::microseconds(200);

template <class Ready>
static bool spin_until(Ready ready)
{
    const auto until = std::chrono::steady_clock::now() + SPIN_TIME;
    for (int n = 0;; ++n) {
        if (ready())
            return true;
        // The clock is read only on every 64th try, to keep the spin cheap.
        if ((n & 63) == 63) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::yield();
        }
    }
}

worker_team::~worker_team()
{
    {
        // Set under the mutex, so that a worker about to sleep cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    start_.notify_all();
    for (auto& t : threads_)
        t.join();
}

void worker_team::loop(int w)
{
    // Interrupting signals go to the caller's thread, which holds them off
    // while it appends a centre row, so a row is never cut by one.
    sigset_t interrupting;
    sigemptyset(&interrupting);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&interrupting, sig);
    pthread_sigmask(SIG_BLOCK, &interrupting, nullptr);
    // Equals the initial generation, so a thread that starts late still sees the first job as new.
    long seen = 0;
    for (;;) {
        auto announced = [&] {
            return stop_.load(std::memory_order_acquire) ||
                   generation_.load(std::memory_order_acquire) != seen;
        };
        if (!spin_until(announced)) {
            std::unique_lock<std::mutex> lock(mutex_);
            start_.wait(lock, announced);
        }
        if (stop_.load(std::memory_order_acquire))
            return;
        seen = generation_.load(std::memory_order_acquire);
        try {
            (*job_)(w);
        } catch (...) {
            errors_[static_cast<std::size_t>(w)] = std::current_exception();
        }
        // The last worker finds 1 here. It takes the mutex so that its notice cannot fall between
        // the caller's check and its sleep.
        if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard<std::mutex> lock(mutex_);
            done_.notify_one();
        }
    }
}

void worker_team::run(const std::function<void(int)>& job)
{
    if (size_ > 1) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = &job;
            // Set before the generation changes: a spinning worker takes no lock and may count
            // down at once.
            running_.store(size_ - 1, std::memory_order_release);
            generation_.fetch_add(1, std::memory_order_acq_rel);
        }
        start_.notify_all();
    }
    // An exception is held back, because the others still use `job` until they finish.
    try {
        job(0);
    } catch (...) {
        errors_[0] = std::current_exception();
    }
    if (size_ > 1) {
        auto finished = [&] { return running_.load(std::memory_order_acquire) == 0; };
        if (!spin_until(finished)) {
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, finished);
        }
    }
    // The lowest-numbered worker's exception wins; clearing the slots keeps old errors out of the
    // next run.
    for (auto& e : errors_) {
        if (e) {
            std::exception_ptr first = e;
            for (auto& other : errors_)
                other = nullptr;
            std::rethrow_exception(first);
        }
    }
}
