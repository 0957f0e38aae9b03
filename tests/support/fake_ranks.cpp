/*
 * Passes messages between threads that stand for ranks. Sending appends a copy to the
 * destination's queue in inbox_ and to log_, then wakes the waiting threads; receiving blocks
 * until a matching message is in the rank's own queue and takes it out. One mutex guards the
 * queues, the log, the failures and closing_, and one condition variable serves every rank. The
 * destructor sets closing_ so that blocked receivers throw closed, and then joins the threads.
 */
#include "support/fake_ranks.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

class fake_ranks::link_of final : public spread_link {
public:
    link_of(fake_ranks& all, int rank) : all_(all), rank_(rank) {}

    int rank() const override { return rank_; }
    // Read without the mutex: inbox_ gets its length in the constructor and keeps it.
    int size() const override { return static_cast<int>(all_.inbox_.size()); }
    std::string host() const override { return "rank" + std::to_string(rank_) + ".test"; }

    using spread_link::send;
    // Does not wait for a receiver. A destination out of range throws from at() before anything is
    // logged.
    void send(int dest, spread_tag tag, const void* data, std::size_t bytes) const override
    {
        std::string copy(bytes, '\0');
        if (bytes > 0)
            std::memcpy(copy.data(), data, bytes);
        std::lock_guard lock(all_.mutex_);
        all_.inbox_.at(static_cast<std::size_t>(dest)).push_back({rank_, tag, copy});
        all_.log_.push_back({rank_, dest, tag, copy});
        // All ranks share arrived_, so waking just one thread could pick a rank the message is not
        // for.
        all_.arrived_.notify_all();
    }

    std::optional<spread_message> peek(int source, std::optional<spread_tag> tag) const override
    {
        std::lock_guard lock(all_.mutex_);
        const auto m = find(source, tag);
        if (m == mine().end())
            return std::nullopt;
        return spread_message{m->source, m->tag, m->bytes.size()};
    }

    std::string receive(int source, spread_tag tag, int* from) const override
    {
        std::unique_lock lock(all_.mutex_);
        // The predicate sets m afresh on each check, since a push_back during the wait invalidates
        // deque iterators. The lock is then held until the erase.
        std::deque<message>::iterator m;
        all_.arrived_.wait(lock, [&] {
            return all_.closing_ || (m = find(source, tag)) != mine().end();
        });
        // Tested before m is used: when closing, the predicate returns early and m may never have
        // been set.
        if (all_.closing_)
            throw closed{};
        std::string bytes = std::move(m->bytes);
        if (from != nullptr)
            *from = m->source;
        mine().erase(m);
        return bytes;
    }

private:
    void end_ranks(int) const override
    {
        // The launcher's answer to a rank that ends badly: every rank gets
        // SIGTERM, whose handler says what was left unfinished.
        ::kill(::getpid(), SIGTERM);
        for (;;)
            ::pause();
    }

    std::deque<message>& mine() const { return all_.inbox_[static_cast<std::size_t>(rank_)]; }

    // The first message that matches, in the order they came (under the mutex).
    std::deque<message>::iterator find(int source, std::optional<spread_tag> tag) const
    {
        // A negative source or an empty tag matches anything. With messages from ranks 2 and 1
        // queued in that order, source 1 takes the second and source -1 the first.
        return std::find_if(mine().begin(), mine().end(), [&](const message& m) {
            return (source < 0 || m.source == source) && (!tag || m.tag == *tag);
        });
    }

    fake_ranks& all_;
    int rank_;
};

fake_ranks::fake_ranks(int size)
    : inbox_(static_cast<std::size_t>(size)), failures_(static_cast<std::size_t>(size))
{
    for (int r = 0; r < size; ++r)
        links_.push_back(std::make_unique<link_of>(*this, r));
}

fake_ranks::~fake_ranks()
{
    {
        // Set under the mutex, so a receiver between its check and its sleep cannot miss the
        // wake-up. The block ends before join, because ending threads need the mutex to store
        // their failure.
        std::lock_guard lock(mutex_);
        closing_ = true;
        arrived_.notify_all();
    }
    join();
}

const spread_link& fake_ranks::link(int rank) const
{
    return *links_.at(static_cast<std::size_t>(rank));
}

void fake_ranks::start(int rank, std::function<void(const spread_link&)> body)
{
    // closed is not a std::exception and needs its own handler. A body may throw only these two
    // kinds: anything else would leave the thread and end the process.
    threads_.emplace_back([this, rank, body = std::move(body)] {
        std::string what;
        try {
            body(link(rank));
        } catch (const closed&) {
            what = "closed";
        } catch (const std::exception& e) {
            what = e.what();
        }
        std::lock_guard lock(mutex_);
        failures_[static_cast<std::size_t>(rank)] = what;
    });
}

void fake_ranks::join()
{
    // The joinable test lets a test call join itself before the destructor does so again.
    for (auto& t : threads_)
        if (t.joinable())
            t.join();
}

std::string fake_ranks::failure(int rank) const
{
    // Also "" while the body is still running, so the answer is final only after join.
    std::lock_guard lock(mutex_);
    return failures_.at(static_cast<std::size_t>(rank));
}

std::vector<fake_ranks::sent> fake_ranks::log() const
{
    std::lock_guard lock(mutex_);
    return log_;
}
