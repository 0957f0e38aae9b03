#include "run/workers.h"

#include <cstdlib>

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
    for (int w = 1; w < size_; ++w)
        threads_.emplace_back([this, w] { loop(w); });
}

worker_team::~worker_team()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    start_.notify_all();
    for (auto& t : threads_)
        t.join();
}

void worker_team::loop(int w)
{
    long seen = 0;
    for (;;) {
        const std::function<void(int)>* job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            start_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_)
                return;
            seen = generation_;
            job = job_;
        }
        try {
            (*job)(w);
        } catch (...) {
            errors_[static_cast<std::size_t>(w)] = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (--running_ == 0)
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
            running_ = size_ - 1;
            ++generation_;
        }
        start_.notify_all();
    }
    try {
        job(0);
    } catch (...) {
        errors_[0] = std::current_exception();
    }
    if (size_ > 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return running_ == 0; });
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
