// Worker threads for the passes and the search. A team runs one function on
// every worker at once and returns when all have finished; the caller's
// thread is worker 0. Only work whose result does not depend on the split
// is handed out, so every result is the same for any number of workers.
// Idle workers sleep in the kernel; they never poll with sched_yield, which
// on a busy machine costs more system time than the work it waits for.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

constexpr int MAX_WORKERS = 256;  // more threads than this only add overhead

// Workers to use: FUZZCLUST_THREADS=N, unset or 0 meaning every hardware
// thread. A value that is not a whole number from 0 to MAX_WORKERS stops
// the run.
int worker_count_from_env();

// Lets threads that wait for each other's progress sleep: a waiter takes a
// ticket, looks for something to do, and waits with the ticket only when it
// found nothing; a notify() after the ticket was taken is never missed. A
// waiter first spins for `spin` (a pause instruction, no system call), then
// sleeps on the epoch's own futex: no mutex for the woken to queue on.
class wake_signal {
public:
    explicit wake_signal(std::chrono::microseconds spin) : spin_(spin) {}
    wake_signal(const wake_signal&) = delete;
    wake_signal& operator=(const wake_signal&) = delete;

    unsigned ticket() const { return epoch_.load(std::memory_order_seq_cst); }
    // Returns once notify() has been called after `ticket` was taken.
    void wait(unsigned ticket);
    // Wakes every waiter; a system call only when one is asleep.
    void notify();
    // Wakes the spinning waiters and at most one asleep: for one more step
    // ready, which one worker takes; the others would only wake to find it
    // gone. The caller looks for steps again itself before it waits, so no
    // step is left undone when the woken one finds nothing.
    void notify_one();

private:
    std::chrono::microseconds spin_;
    std::atomic<unsigned> epoch_{0};
    std::atomic<int> sleepers_{0};
};

class worker_team {
public:
    // Starts workers - 1 threads; a thread the system refuses leaves the
    // team smaller (at least the caller's thread), and the run goes on.
    explicit worker_team(int workers);
    worker_team(const worker_team&) = delete;
    worker_team& operator=(const worker_team&) = delete;
    ~worker_team();

    int size() const { return size_; }

    // Calls job(w) once for every w = 0 .. size()-1, each on one thread at a
    // time: w = 0 on this thread, the others on whichever thread takes them
    // up first. Once job(0) is done this thread takes up the shares no
    // worker has started, so a worker that is asleep or not scheduled holds
    // up nothing. Returns when every job(w) has returned; an exception from
    // any of them is rethrown here then.
    void run(const std::function<void(int)>& job);

private:
    void loop();
    bool take_share(unsigned long generation, int& w);
    void run_share(int w);

    int size_;
    std::vector<std::thread> threads_;
    // The current job's generation (upper half) and its next share to take
    // (lower half), in one word, so a share is only taken in its own job.
    std::atomic<unsigned long> shares_{0};
    std::atomic<int> finished_{0};  // shares 1 .. size()-1 done
    // Workers spin a little before they sleep, long enough to catch the
    // next pass of a loop.
    wake_signal start_{std::chrono::microseconds(200)};
    wake_signal done_{std::chrono::microseconds(50)};
    const std::function<void(int)>* job_ = nullptr;
    std::atomic<bool> stop_{false};
    std::vector<std::exception_ptr> errors_;
};

// Splits [0, total) into `parts` contiguous ranges; range p is [begin, end).
inline void split_range(long total, int parts, int p, long& begin, long& end)
{
    begin = total * p / parts;
    end = total * (p + 1) / parts;
}
