// Worker threads for the passes and the search. A team runs one function on
// every worker at once and returns when all have finished; the caller's
// thread is worker 0. Only work whose result does not depend on the split
// is handed out, so every result is the same for any number of workers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

constexpr int MAX_WORKERS = 256;  // more threads than this only add overhead

// Workers to use: FUZZCLUST_THREADS=N, unset or 0 meaning every hardware
// thread. A value that is not a whole number from 0 to MAX_WORKERS stops
// the run.
int worker_count_from_env();

class worker_team {
public:
    explicit worker_team(int workers);
    worker_team(const worker_team&) = delete;
    worker_team& operator=(const worker_team&) = delete;
    ~worker_team();

    int size() const { return size_; }

    // Calls job(w) for w = 0 .. size()-1, w = 0 on this thread. An exception
    // from any worker is rethrown here after all have finished.
    void run(const std::function<void(int)>& job);

private:
    void loop(int w);

    int size_;
    std::vector<std::thread> threads_;
    // A job is announced by a new generation. Workers spin a little before
    // they sleep: the passes hand out two jobs per block, and waking a
    // sleeping thread costs more than a block's share of the work.
    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable done_;
    const std::function<void(int)>* job_ = nullptr;
    std::atomic<long> generation_{0};
    std::atomic<int> running_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::exception_ptr> errors_;
};

// Splits [0, total) into `parts` contiguous ranges; range p is [begin, end).
inline void split_range(long total, int parts, int p, long& begin, long& end)
{
    begin = total * p / parts;
    end = total * (p + 1) / parts;
}
