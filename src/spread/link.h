// The ranks of one run started by an MPI launcher (mpirun), and the
// messages between them. Only this header and its two implementations know
// MPI: link_mpi.cpp when the build has it, link_single.cpp (one rank, no
// messages) otherwise.
//
// A program started without a launcher never touches the MPI runtime: it
// is one rank, exactly the program it is without MPI. Under a launcher
// rank 0 is the program as it always was; the others run cluster counts
// for it. All ranks are the same build on machines of one byte order, so
// values travel as their bytes.
//
// Waiting for a message is a poll with short sleeps, not a blocking
// receive: Open MPI spins in a blocking receive, and that would take a
// core from the worker team of the same rank.
#pragma once

#include <cstddef>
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
};

struct spread_message {
    int source = 0;
    spread_tag tag = spread_tag::setup;
    std::size_t bytes = 0;
};

class spread_link {
public:
    // Joins the ranks when a launcher started the process; else one rank.
    spread_link(int& argc, char**& argv);
    ~spread_link();  // leaves the ranks in order
    spread_link(const spread_link&) = delete;
    spread_link& operator=(const spread_link&) = delete;

    int rank() const { return rank_; }
    int size() const { return size_; }

    // Whether the process was started by a launcher with more than one rank.
    bool spread() const { return size_ > 1; }

    // The host's name, for messages.
    std::string host() const;

    void send(int dest, spread_tag tag, const std::string& bytes) const;
    void send(int dest, spread_tag tag, const void* data, std::size_t bytes) const;

    // A message waiting from `source` (any rank when -1) with `tag` (any
    // when empty), without receiving it; none when nothing waits.
    std::optional<spread_message> peek(int source = -1,
                                       std::optional<spread_tag> tag = {}) const;

    // Waits for such a message and receives it.
    std::string receive(int source, spread_tag tag, int* from = nullptr) const;

    // Ends every rank at once with `status` (the launcher stops the others
    // with a signal, so their handlers remove their files); never returns.
    [[noreturn]] void abort(int status) const;

    // Every other rank was told that there is nothing (more) to do, before
    // any count started: they leave on their own, and a stop of rank 0
    // needs no abort (which, racing with their orderly exit, can crash the
    // launcher's processes).
    void mark_released() const { released_ = true; }
    bool released() const { return released_; }

private:
    int rank_ = 0;
    int size_ = 1;
    bool joined_ = false;
    mutable bool released_ = false;
};

// Sleeps a little while polling: short at first, longer while nothing comes.
class poll_pause {
public:
    void wait();
    void reset() { step_ = 0; }

private:
    int step_ = 0;
};
