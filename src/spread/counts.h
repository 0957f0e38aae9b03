// The cluster counts of one run spread over the ranks.
//
// Start: rank 0 sends every other rank what the run is and where its
// "data.zx" lies. A rank on rank 0's machine (it finds rank 0's directory
// with the same device and inode) shares that file read-only through a
// link in its private directory there; a rank with FUZZCLUST_WORKDIR set
// works in a private directory inside that one and receives the file, and
// the side files the run names, block by block. A rank that can do
// neither, or fails to set up, stops the run before any count starts.
//
// Counts: rank 0 hands them out largest first (a count's cost grows with
// c), keeping the first for itself; a rank asks for the next one when it is
// free, rank 0 too. A count's job sends its results in parts (a searched
// count: the search, then the clustering), each part its bytes and the
// files that go with it; rank 0 keeps them, files in its own private
// directory, until its main thread takes them in count order. While
// counts are in flight rank 0's interrupt handler holds a "Fehler: " line
// naming them, for the case that a rank dies and the launcher stops the
// rest.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "spread/link.h"
#include "spread/rank_dir.h"
#include "spread/streams.h"
#include "spread/wire.h"

// A file a rank working elsewhere needs: its name there and its path at
// rank 0; a path that does not exist is not sent.
struct attachment {
    std::string name;
    std::string path;
};

// A file that goes with a part: its name, and where its bytes come from.
struct part_file {
    std::string name;
    byte_source source;
};

class part_sink {
public:
    virtual ~part_sink() = default;
    virtual void put(int c, int part, const std::string& payload,
                     const std::vector<part_file>& files) = 0;
};

// Runs count c, putting its parts into the sink in order.
using count_job = std::function<void(int c, part_sink& sink)>;

// ---- rank 0 ------------------------------------------------------------

struct rank_setup {
    bool streamed = false;  // works elsewhere, with the files sent to it
};

// Tells every other rank that there is nothing to do. Call it exactly when
// start_ranks is not called.
void release_ranks(const spread_link& link);

// Rank 0's hold on the other ranks until it either starts them or lets
// them go: released exactly once, at the latest when it goes.
class idle_ranks {
public:
    explicit idle_ranks(const spread_link* link) : link_(link && link->spread() ? link : nullptr) {}
    ~idle_ranks();
    idle_ranks(const idle_ranks&) = delete;
    idle_ranks& operator=(const idle_ranks&) = delete;

    // The link for start_ranks, once; null when there are no other ranks
    // or they were let go.
    const spread_link* take();
    // Lets them go now (release_ranks), unless taken.
    void release();

private:
    const spread_link* link_;
};

// The start above: `home` is the directory holding "data.zx", `beside`
// where the ranks on this machine make their private directories (`home`
// itself, or a directory that outlives it), `payload` what the job on
// every rank needs, `files` the side files a rank working elsewhere gets
// with "data.zx". With `shares` no rank gets "data.zx" here, nor shares
// rank 0's: each is sent its share of the records afterwards. Returns
// every rank's setup (index: rank).
std::vector<rank_setup> start_ranks(const spread_link& link, const std::string& home,
                                    const std::string& beside, const std::string& payload,
                                    const std::vector<attachment>& files, bool shares = false);

// A part as rank 0 holds it.
struct count_part {
    int rank = 0;                    // where it ran
    std::string payload;
    std::vector<std::string> files;  // their paths at rank 0, in the job's order
};

class count_pool {
public:
    // The counts c_min .. c_max, handed out largest first (the first is
    // rank 0's); `parts`: parts per count; `inbox`: rank 0's private
    // directory, where the files of the parts land; `attach(c)`: the files
    // a rank working elsewhere needs for count c.
    count_pool(const spread_link& link, int c_min, int c_max, int parts,
               std::vector<rank_setup> ranks, rank_dir& inbox,
               std::function<std::vector<attachment>(int)> attach);
    // Without finish(): stops handing out; the run then ends every rank
    // from outside (spread_link::abort), since some may still be at work.
    ~count_pool();
    count_pool(const count_pool&) = delete;
    count_pool& operator=(const count_pool&) = delete;

    // The next count for rank 0 itself, or none left.
    std::optional<int> take();

    // Where rank 0 puts the parts of its own counts.
    part_sink& own() { return own_; }

    // Waits for part `part` of count c. A rank's failure to deliver stops
    // the run here.
    const count_part& wait(int c, int part);

    // Removes the files of a part that was used.
    void done_with(int c, int part);

    // Every part was taken: lets every rank go and ends the dispatcher.
    void finish();

private:
    class own_sink : public part_sink {
    public:
        explicit own_sink(count_pool& pool) : pool_(pool) {}
        void put(int c, int part, const std::string& payload,
                 const std::vector<part_file>& files) override;

    private:
        count_pool& pool_;
    };

    void dispatch();
    void answer_request(int rank);
    void take_part(int rank, const std::string& head);
    void stop_dispatcher();
    void update_note();  // under mutex_
    std::string file_name(int c, int part, const std::string& name) const;

    const spread_link& link_;
    std::vector<int> order_;
    std::size_t next_ = 0;  // next of order_ to hand out
    std::optional<int> reserved_;  // the first count, rank 0's
    // The first count of every other rank, set aside at the start, so that
    // every rank gets one whatever the order of their requests (a fast
    // rank 0 would otherwise take them all on a small data set).
    std::map<int, int> first_of_;  // rank -> count
    int parts_;
    std::vector<rank_setup> ranks_;
    rank_dir& inbox_;
    std::function<std::vector<attachment>(int)> attach_;
    own_sink own_{*this};

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::map<int, std::vector<std::optional<count_part>>> parts_in_;
    std::map<int, int> in_flight_;  // count -> rank
    std::vector<bool> released_;
    std::string failure_;   // a rank's delivery failed: the "Fehler: " line
    bool stopping_ = false;
    bool finishing_ = false;
    std::thread dispatcher_;
};

// ---- the other ranks -----------------------------------------------------

// What a rank other than 0 joined.
struct joined_run {
    std::string payload;
    std::unique_ptr<rank_dir> dir;  // its private directory, "data.zx" in it
    bool streamed = false;
    bool shares = false;            // its share of "data.zx" comes after the start
    std::string home;               // rank 0's directory of "data.zx"
    // Where a side file named by rank 0's path can be read here: that path
    // on rank 0's machine, the received copy elsewhere ("" when none came).
    std::string local(const std::string& rank0_path, const std::string& name) const;
};

// Waits for rank 0's start; none when there is nothing to do (or this rank
// could not set up, which rank 0 then reports).
std::optional<joined_run> join_run(const spread_link& link);

// Asks rank 0 for counts and runs each with `job` until told to stop; the
// job runs in the private directory.
void serve_counts(const spread_link& link, joined_run& run, const count_job& job);

// What a rank other than 0 does once it joined: `rs` holds the set-up
// (apply_setup), `rest` the payload after it; it serves the counts.
using rank_service =
    std::function<void(joined_run& run, run_state& rs, const run_setup& st, unpacker& rest)>;

// The whole life of a rank other than 0: joins the run, serves it and
// returns the exit status. A failure outside a count is printed on
// standard error, naming the rank, and ends every rank.
int serve_rank(const spread_link& link, const rank_service& serve);
