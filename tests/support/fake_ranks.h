// Ranks as threads of one process and messages as queues between them: a
// launch of several ranks inside a test, without a launcher or MPI.
//
// A rank that aborts (spread_link::abort) ends the process with SIGTERM,
// as the launcher ends every rank then; only a death test lets one. A
// rank's thread that is still waiting for a message when the ranks go is
// woken and ends quietly.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "spread/link.h"

class fake_ranks {
public:
    // A message as it was sent, for tests of what went where.
    struct sent {
        int source = 0, dest = 0;
        spread_tag tag = spread_tag::setup;
        std::string bytes;
    };

    explicit fake_ranks(int size);
    ~fake_ranks();  // ends the waits, then joins every rank's thread
    fake_ranks(const fake_ranks&) = delete;
    fake_ranks& operator=(const fake_ranks&) = delete;

    const spread_link& link(int rank) const;

    // Runs `body` as rank `rank` on a thread of its own; what it throws is
    // kept as its failure.
    void start(int rank, std::function<void(const spread_link&)> body);

    // Waits for every started rank's end.
    void join();

    // What the rank's body threw ("" when it returned).
    std::string failure(int rank) const;

    // Every message sent so far, in the order they were sent.
    std::vector<sent> log() const;

private:
    class link_of;
    struct message {
        int source;
        spread_tag tag;
        std::string bytes;
    };
    struct closed {};  // thrown into a rank still waiting when the ranks go

    friend class link_of;

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::deque<message>> inbox_;  // per destination rank
    std::vector<sent> log_;
    std::vector<std::string> failures_;
    bool closing_ = false;
    std::vector<std::unique_ptr<link_of>> links_;
    std::vector<std::thread> threads_;
};
