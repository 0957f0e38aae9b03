// The ranks of one run and the messages between them, behind one
// interface: the process's own link (process_link: MPI when the build has
// it, link_mpi.cpp; one rank without messages otherwise, link_single.cpp)
// or any other that keeps its promises, such as ranks that are threads of
// one process.
//
// A program started without a launcher never touches the MPI runtime: it
// is one rank, exactly the program it is without MPI. Under a launcher
// rank 0 is the program as it always was; the others run cluster counts
// for it. All ranks are the same build on machines of one byte order, so
// values travel as their bytes.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

// Message kinds, one tag each.
enum class spread_tag : int {
    setup = 1,   // rank 0 -> rank: what the run is (or that there is nothing to do)
    ready,       // rank -> rank 0: its place is set up, or why not
    request,     // rank -> rank 0: give me a count
    assign,      // rank 0 -> rank: run this count, or stop
    part,        // rank -> rank 0: one finished part of a count
    block,       // a block of a file in transit, either way
    sums,        // the running sums of a pass, from share to share
};

struct spread_message {
    int source = 0;
    spread_tag tag = spread_tag::setup;
    std::size_t bytes = 0;
};

// Messages from one rank to another arrive in the order they were sent;
// a send never waits for the receiver to take the message.
class spread_link {
public:
    virtual ~spread_link() = default;
    spread_link() = default;
    spread_link(const spread_link&) = delete;
    spread_link& operator=(const spread_link&) = delete;

    virtual int rank() const = 0;
    virtual int size() const = 0;

    // Whether there is more than one rank.
    bool spread() const { return size() > 1; }

    // The host's name, for messages.
    virtual std::string host() const = 0;

    void send(int dest, spread_tag tag, const std::string& bytes) const
    {
        send(dest, tag, bytes.data(), bytes.size());
    }
    virtual void send(int dest, spread_tag tag, const void* data, std::size_t bytes) const = 0;

    // A message waiting from `source` (any rank when -1) with `tag` (any
    // when empty), without receiving it; none when nothing waits.
    virtual std::optional<spread_message> peek(int source = -1,
                                               std::optional<spread_tag> tag = {}) const = 0;

    // Waits for such a message and receives it.
    virtual std::string receive(int source, spread_tag tag, int* from = nullptr) const = 0;

    // Ends every rank at once with `status` (the launcher stops the others
    // with a signal, so their handlers remove their files); never returns.
    [[noreturn]] void abort(int status) const
    {
        std::fflush(stdout);
        end_ranks(status);
        std::_Exit(status);
    }

    // Every other rank was told that there is nothing (more) to do, before
    // any count started: they leave on their own, and a stop of rank 0
    // needs no abort (which, racing with their orderly exit, can crash the
    // launcher's processes).
    void mark_released() const { released_ = true; }
    bool released() const { return released_; }

protected:
    // Asks whatever started the ranks to end them all; may not return.
    virtual void end_ranks(int status) const = 0;

private:
    mutable bool released_ = false;
};

// The process's own place among the ranks.
//
// Waiting for a message is a poll with short sleeps, not a blocking
// receive: Open MPI spins in a blocking receive, and that would take a
// core from the worker team of the same rank.
class process_link final : public spread_link {
public:
    // Joins the ranks when a launcher started the process; else one rank.
    process_link(int& argc, char**& argv);
    ~process_link() override;  // leaves the ranks in order

    int rank() const override { return rank_; }
    int size() const override { return size_; }
    std::string host() const override;
    using spread_link::send;
    void send(int dest, spread_tag tag, const void* data, std::size_t bytes) const override;
    std::optional<spread_message> peek(int source = -1,
                                       std::optional<spread_tag> tag = {}) const override;
    std::string receive(int source, spread_tag tag, int* from = nullptr) const override;

private:
    void end_ranks(int status) const override;

    int rank_ = 0;
    int size_ = 1;
    bool joined_ = false;
};

// Sleeps a little while polling: short at first, longer while nothing comes.
class poll_pause {
public:
    void wait();
    void reset() { step_ = 0; }

private:
    int step_ = 0;
};
