/*
 * Spreads the cluster counts of a run over the ranks and brings the results back to rank 0.
 * start_ranks and join_run are the two ends of a handshake: setup out, ready back, then go or
 * stop, with files streamed to ranks that work in a directory of their own. Each joined rank then
 * loops in serve_counts, asking for a count, running the job and sending its parts. On rank 0 the
 * dispatcher thread of count_pool answers requests and stores parts, while callers take counts for
 * rank 0 and wait for parts under the same mutex. Streams carry no announcement of their own, so
 * both ends must handle messages, fields and files in the same order.
 */
#include "spread/counts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "base/console.h"
#include "base/tokens.h"
#include "base/workers.h"
#include "files/temp_files.h"
#include "spread/packing.h"

namespace {

constexpr const char* SHARED_DATA = "data.zx";
constexpr const char* WORKDIR_VARIABLE = "FUZZCLUST_WORKDIR";
// Both travel in the field that otherwise holds a cluster count. STOP ends the loop in
// serve_counts, so 0 can never be handed out as a count.
constexpr int GO = -1;
constexpr int STOP = 0;

bool exists(const std::string& path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// The attachments a message announces: name and whether its stream follows.
void put_attachments(packer& p, const std::vector<attachment>& files)
{
    p.put(static_cast<std::uint32_t>(files.size()));
    for (const auto& a : files) {
        p.put(a.name);
        // The receiver expects one stream for each flag set here, and send_attachments looks at
        // the files again. A file must neither appear nor vanish between the two.
        p.put(static_cast<std::uint8_t>(exists(a.path)));
    }
}

void send_attachments(const spread_link& link, int dest, const std::vector<attachment>& files)
{
    for (const auto& a : files)
        if (exists(a.path))
            send_stream(link, dest, file_source(a.path));
}

// Receives the announced attachments into the directory; returns their names.
std::vector<std::string> receive_attachments(const spread_link& link, unpacker& u, rank_dir& dir)
{
    std::vector<std::string> names;
    const auto n = u.get<std::uint32_t>();
    std::vector<std::pair<std::string, bool>> announced;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::string name;
        u.get(name);
        announced.emplace_back(name, u.get<std::uint8_t>() != 0);
    }
    // The streams start only after the whole list, so the names are unpacked first. Absent files
    // are left out of the result, and the caller has nothing to remove for them.
    for (const auto& [name, present] : announced) {
        if (!present)
            continue;
        dir.remove(name);
        receive_file(link, 0, dir.track(name));
        names.push_back(name);
    }
    return names;
}

void send_control(const spread_link& link, int dest, int c, const std::vector<attachment>& files)
{
    packer p;
    p.put(static_cast<std::int32_t>(c));
    put_attachments(p, files);
    link.send(dest, spread_tag::assign, p.bytes());
}

}  // namespace

// ---- rank 0 ------------------------------------------------------------

void release_ranks(const spread_link& link)
{
    // A single zero byte in place of a full setup: join_run returns at once on it and sends no
    // reply, so there is nothing to wait for here.
    packer p;
    p.put(std::uint8_t{0});
    for (int r = 1; r < link.size(); ++r)
        link.send(r, spread_tag::setup, p.bytes());
    link.mark_released();
}

idle_ranks::~idle_ranks()
{
    try {
        release();
    } catch (const run_error&) {
        // The launcher ends them with this rank.
    }
}

const spread_link* idle_ranks::take()
{
    // Handing the link out empties this object, so a later release() or the destructor does not
    // send the ranks a second setup message.
    return std::exchange(link_, nullptr);
}

void idle_ranks::release()
{
    if (const spread_link* l = take())
        release_ranks(*l);
}

std::vector<rank_setup> start_ranks(const spread_link& link, const std::string& home,
                                    const std::string& beside, const std::string& payload,
                                    const std::vector<attachment>& files, bool shares)
{
    struct stat st {};
    if (::stat(home.c_str(), &st) != 0)
        fail("Verzeichnis %s kann nicht gelesen werden", home.c_str());
    packer p;
    p.put(std::uint8_t{1}).put(static_cast<std::uint8_t>(shares)).put(home).put(beside);
    // Device and inode let a rank tell whether its path leads to this very directory, and not just
    // to one of the same name on its own machine.
    p.put(static_cast<std::uint64_t>(st.st_dev));
    p.put(static_cast<std::uint64_t>(st.st_ino)).put(payload);
    for (int r = 1; r < link.size(); ++r)
        link.send(r, spread_tag::setup, p.bytes());

    // Every reply is collected before anything is decided, since one refusal stops all ranks. The
    // refusal reported is that of the lowest rank; later ones are still received but not kept.
    std::vector<rank_setup> ranks(static_cast<std::size_t>(link.size()));
    std::string refusal;
    for (int r = 1; r < link.size(); ++r) {
        const std::string bytes = link.receive(r, spread_tag::ready);
        unpacker u(bytes);
        const bool ok = u.get<std::uint8_t>() != 0;
        ranks[static_cast<std::size_t>(r)].streamed = u.get<std::uint8_t>() != 0;
        std::string why, host;
        u.get(why);
        u.get(host);
        if (!ok && refusal.empty())
            refusal = "Rang " + std::to_string(r) + " (" + host + "): " + without_failure_prefix(why);
    }
    // A rank that refused waits for this message too. Ranks in the shared directory get an empty
    // list, as they open rank 0's paths directly.
    for (int r = 1; r < link.size(); ++r)
        send_control(link, r, refusal.empty() ? GO : STOP,
                     ranks[static_cast<std::size_t>(r)].streamed ? files : std::vector<attachment>{});
    if (!refusal.empty()) {
        link.mark_released();
        fail("%s; keine Clusterzahl wurde begonnen", refusal.c_str());
    }
    // "data.zx" read once per rank that works elsewhere.
    for (int r = 1; r < link.size(); ++r) {
        // Must match the condition in join_run under which a rank receives these streams, and the
        // data file must go before the attachments, or the two sides would wait for each other or
        // mix up files.
        if (!ranks[static_cast<std::size_t>(r)].streamed || shares)
            continue;
        send_stream(link, r, file_source(home + "/" + SHARED_DATA));
        send_attachments(link, r, files);
    }
    return ranks;
}

// Plans the first count of each rank before the thread starts. With counts 2 to 6 and three ranks,
// order_ is 6, 5, 4, 3, 2: rank 0 is reserved 6, rank 1 gets 5, rank 2 gets 4, and next_ stands at
// 3, so count 3 goes to whoever asks next.
count_pool::count_pool(const spread_link& link, int c_min, int c_max, int parts,
                       std::vector<rank_setup> ranks, rank_dir& inbox,
                       std::function<std::vector<attachment>(int)> attach)
    : link_(link), parts_(parts), ranks_(std::move(ranks)), inbox_(inbox),
      attach_(std::move(attach)), released_(ranks_.size(), false)
{
    // A count's cost grows with c: the largest go first, so that the last
    // to finish are the short ones.
    for (int c = c_max; c >= c_min; --c)
        order_.push_back(c);
    // All slots are made here and no key is added later. References into parts_in_ therefore stay
    // valid, and take_part can look up a count without the lock.
    for (int c : order_)
        parts_in_[c].resize(static_cast<std::size_t>(parts_));
    // Rank 0 sends no requests, so it counts as released from the start; otherwise the dispatcher
    // would never see all ranks released.
    released_[0] = true;
    // The first count is rank 0's, whoever asks first.
    if (!order_.empty()) {
        reserved_ = order_[0];
        next_ = 1;
        in_flight_[order_[0]] = 0;
    }
    for (int r = 1; r < static_cast<int>(ranks_.size()) && next_ < order_.size(); ++r) {
        first_of_[r] = order_[next_];
        in_flight_[order_[next_++]] = r;
    }
    {
        std::lock_guard lock(mutex_);
        update_note();
    }
    // Started last, because the thread uses everything set up above.
    dispatcher_ = std::thread([this] { dispatch(); });
}

count_pool::~count_pool()
{
    // After finish() the thread is already joined and this is skipped. Otherwise stopping_ ends
    // the loop without waiting for the ranks still at work. The lock must be free before join, as
    // the dispatcher takes it on each turn.
    if (dispatcher_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        dispatcher_.join();
    }
    set_interrupt_note("");
    for (auto& [c, list] : parts_in_)
        for (int part = 0; part < parts_; ++part)
            done_with(c, part);
}

std::optional<int> count_pool::take()
{
    std::lock_guard lock(mutex_);
    // The reserved count has been in in_flight_ since construction, so the note needs no update
    // here.
    if (reserved_) {
        const int c = *reserved_;
        reserved_.reset();
        return c;
    }
    if (next_ >= order_.size())
        return std::nullopt;
    const int c = order_[next_++];
    in_flight_[c] = 0;
    update_note();
    return c;
}

const count_part& count_pool::wait(int c, int part)
{
    std::unique_lock lock(mutex_);
    auto& slot = parts_in_.at(c)[static_cast<std::size_t>(part)];
    // A part that has arrived is returned even if the dispatcher failed later; the failure is
    // thrown only for a part that is missing. The reference stays usable after done_with, which
    // clears the file list but leaves the payload.
    arrived_.wait(lock, [&] { return slot.has_value() || !failure_.empty(); });
    if (!slot)
        throw run_error(failure_);
    return *slot;
}

void count_pool::done_with(int c, int part)
{
    std::lock_guard lock(mutex_);
    auto& slot = parts_in_.at(c)[static_cast<std::size_t>(part)];
    // A part that never came is skipped, and a second call finds the file list empty. The
    // destructor can therefore go over all parts, whatever callers have already finished with.
    if (!slot)
        return;
    for (const auto& f : slot->files)
        inbox_.remove(std::filesystem::path(f).filename().string());
    slot->files.clear();
}

void count_pool::finish()
{
    {
        std::lock_guard lock(mutex_);
        // From now on no further counts are taken from order_, but a rank that has not yet asked
        // still gets the first count planned for it. The join below lasts until each rank has
        // asked again and been sent STOP.
        finishing_ = true;
    }
    dispatcher_.join();
    std::lock_guard lock(mutex_);
    if (!failure_.empty())
        throw run_error(failure_);
}

std::string count_pool::file_name(int c, int part, const std::string& name) const
{
    // Count and part go into the name so that equal names from different parts do not collide in
    // the inbox: count 12, part 3 and name "a" give "c12-3-a".
    std::string file = "c";
    file += std::to_string(c);
    file += '-';
    file += std::to_string(part);
    file += '-';
    file += name;
    return file;
}

void count_pool::own_sink::put(int c, int part, const std::string& payload,
                               const std::vector<part_file>& files)
{
    count_part got;
    got.payload = payload;
    for (const auto& f : files) {
        std::string path;
        {
            // The dispatcher tracks and callers remove files in the same inbox, so it is touched
            // under the lock; the slow writing below is done without it.
            std::lock_guard lock(pool_.mutex_);
            path = pool_.inbox_.track(pool_.file_name(c, part, f.name));
        }
        // With "x" the open fails if the file already exists, so nothing is overwritten.
        std::FILE* out = std::fopen(path.c_str(), "wbx");
        if (out == nullptr)
            fail("Datei %s kann nicht angelegt werden", path.c_str());
        std::vector<char> block(STREAM_BLOCK);
        bool ok = true;
        for (std::size_t n; ok && (n = f.source(block.data(), block.size())) > 0;)
            ok = std::fwrite(block.data(), 1, n, out) == n;
        // fclose stands first so that the file is closed after a failed write too. Its result
        // counts because buffered data may fail to reach the disk only here.
        ok = std::fclose(out) == 0 && ok;
        if (!ok)
            fail("Datei %s kann nicht vollstaendig geschrieben werden", path.c_str());
        got.files.push_back(path);
    }
    std::lock_guard lock(pool_.mutex_);
    pool_.parts_in_.at(c)[static_cast<std::size_t>(part)] = std::move(got);
    // The highest part number marks the count as finished, here and in take_part, so a count's
    // parts must be delivered with that one last.
    if (part == pool_.parts_ - 1) {
        pool_.in_flight_.erase(c);
        pool_.update_note();
    }
    pool_.arrived_.notify_all();
}

void count_pool::dispatch()
{
    poll_pause pause;
    try {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                // The loop ends once each rank has been sent STOP, which a rank gets only in reply
                // to a request.
                const bool all_released =
                    std::find(released_.begin(), released_.end(), false) == released_.end();
                if (all_released || stopping_)
                    break;
            }
            const auto m = link_.peek();
            if (!m) {
                pause.wait();
                continue;
            }
            pause.reset();
            if (m->tag == spread_tag::request) {
                link_.receive(m->source, spread_tag::request);
                answer_request(m->source);
            } else if (m->tag == spread_tag::part) {
                take_part(m->source, link_.receive(m->source, spread_tag::part));
            } else {
                // An unexpected message is received and dropped; left in place, peek would keep
                // finding it.
                link_.receive(m->source, m->tag);
            }
        }
    } catch (const run_error& e) {
        // Waiting callers are woken to throw this text themselves, since an exception cannot cross
        // from this thread to theirs.
        std::lock_guard lock(mutex_);
        failure_ = e.what();
        arrived_.notify_all();
    } catch (const std::exception& e) {
        // Nothing may escape the thread; the main thread stops with it.
        std::lock_guard lock(mutex_);
        failure_ = std::string("Fehler: Verteilung der Clusterzahlen: ") + e.what();
        arrived_.notify_all();
    }
}

void count_pool::answer_request(int rank)
{
    int c = STOP;
    {
        std::lock_guard lock(mutex_);
        const auto first = first_of_.find(rank);
        // A planned first count is already in in_flight_ under this rank, so it is only removed
        // from the plan.
        if (first != first_of_.end()) {
            c = first->second;
            first_of_.erase(first);
        } else if (next_ < order_.size() && !finishing_) {
            c = order_[next_++];
            in_flight_[c] = rank;
        } else {
            released_[static_cast<std::size_t>(rank)] = true;
        }
        update_note();
    }
    const bool streamed = ranks_[static_cast<std::size_t>(rank)].streamed;
    // attach_ runs on the dispatcher thread and, like the sends below, without the lock, so take()
    // and wait() are not held up by a long stream.
    const std::vector<attachment> files =
        c != STOP && streamed ? attach_(c) : std::vector<attachment>{};
    send_control(link_, rank, c, files);
    send_attachments(link_, rank, files);
}

void count_pool::take_part(int rank, const std::string& head)
{
    unpacker u(head);
    const int c = u.get<std::int32_t>();
    const int part = u.get<std::int32_t>();
    count_part got;
    got.rank = rank;
    u.get(got.payload);
    const auto n = u.get<std::uint32_t>();
    std::vector<std::string> names(n);
    for (auto& name : names)
        u.get(name);
    // Checked before the numbers serve as key and index below, as they come from a message.
    if (parts_in_.count(c) == 0 || part < 0 || part >= parts_)
        fail("MPI: Rang %d liefert Teil %d der Clusterzahl %d, die er nicht hat", rank, part, c);
    for (const auto& name : names) {
        std::string path;
        {
            std::lock_guard lock(mutex_);
            path = inbox_.track(file_name(c, part, name));
        }
        receive_file(link_, rank, path);
        got.files.push_back(path);
    }
    // The slot is filled only after all files have arrived, so wait() never returns a part whose
    // files are still being written.
    std::lock_guard lock(mutex_);
    parts_in_.at(c)[static_cast<std::size_t>(part)] = std::move(got);
    if (part == parts_ - 1) {
        in_flight_.erase(c);
        update_note();
    }
    arrived_.notify_all();
}

void count_pool::update_note()
{
    // The caller must hold mutex_, as in_flight_ is read here. The full text is rebuilt at each
    // change, so that it is ready whenever an interruption comes.
    std::string list;
    for (const auto& [c, r] : in_flight_)
        list += (list.empty() ? "" : ", ") + std::string("Clusterzahl ") + std::to_string(c) +
                " auf Rang " + std::to_string(r);
    set_interrupt_note("\nFehler: Lauf abgebrochen (ein Rang ist ausgefallen oder der Lauf wurde "
                       "unterbrochen); unvollendet: " +
                       (list.empty() ? std::string("keine Clusterzahl") : list) + "\n");
}

// ---- the other ranks -----------------------------------------------------

std::string joined_run::local(const std::string& rank0_path, const std::string& name) const
{
    // A streamed rank looks for its own copy under the plain name, the others at rank 0's path. An
    // empty result means that the file does not exist.
    const std::string here = streamed ? dir->path_of(name) : rank0_path;
    return exists(here) ? here : std::string();
}

std::optional<joined_run> join_run(const spread_link& link)
{
    const std::string setup = link.receive(0, spread_tag::setup);
    unpacker u(setup);
    if (u.get<std::uint8_t>() == 0)
        return std::nullopt;
    joined_run run;
    run.shares = u.get<std::uint8_t>() != 0;
    u.get(run.home);
    std::string beside;
    u.get(beside);
    const auto dev = u.get<std::uint64_t>();
    const auto ino = u.get<std::uint64_t>();
    u.get(run.payload);

    std::string why;
    // A failure is caught and sent as the reason instead of ending the rank here, because
    // start_ranks waits for a ready message from every rank.
    try {
        const char* own = std::getenv(WORKDIR_VARIABLE);
        struct stat st {};
        // An empty variable counts as unset. A directory named here makes the rank a streamed one,
        // even if it could also see rank 0's directory.
        if (own != nullptr && *own != '\0') {
            if (::stat(own, &st) != 0 || !S_ISDIR(st.st_mode))
                fail("Arbeitsverzeichnis %s (%s) gibt es nicht", printable(own).c_str(),
                     WORKDIR_VARIABLE);
            run.streamed = true;
            run.dir = std::make_unique<rank_dir>(own, link.rank());
        } else {
            if (::stat(run.home.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino)
                fail("kein Arbeitsverzeichnis: %s von Rang 0 ist hier nicht zu sehen; %s nennt "
                     "eines auf diesem Rechner",
                     printable(run.home).c_str(), WORKDIR_VARIABLE);
            run.dir = std::make_unique<rank_dir>(beside, link.rank());
            // Shared read-only: a second name for rank 0's file, made here.
            const std::string link_path = run.dir->path_of(SHARED_DATA);
            // A hard link needs both directories on one file system; if it cannot be made, the
            // rank refuses.
            if (!run.shares &&
                ::link((run.home + "/" + SHARED_DATA).c_str(), link_path.c_str()) != 0)
                fail("%s/%s kann nicht mitbenutzt werden", printable(run.home).c_str(),
                     SHARED_DATA);
        }
    } catch (const run_error& e) {
        why = e.what();
        run.dir.reset();
    }
    packer ready;
    ready.put(static_cast<std::uint8_t>(why.empty())).put(static_cast<std::uint8_t>(run.streamed));
    ready.put(why).put(link.host());
    link.send(0, spread_tag::ready, ready.bytes());

    const std::string go = link.receive(0, spread_tag::assign);
    unpacker g(go);
    if (g.get<std::int32_t>() != GO || !why.empty())
        return std::nullopt;
    // The names returned are not kept, so these attachments are not removed after a count as those
    // received in serve_counts are.
    if (run.streamed && !run.shares) {
        receive_file(link, 0, run.dir->path_of(SHARED_DATA));
        receive_attachments(link, g, *run.dir);
    }
    return run;
}

namespace {

// The parts of a count on a rank other than 0: sent to rank 0 as they come.
class sending_sink : public part_sink {
public:
    explicit sending_sink(const spread_link& link) : link_(link) {}
    void put(int c, int part, const std::string& payload,
             const std::vector<part_file>& files) override
    {
        packer p;
        p.put(static_cast<std::int32_t>(c)).put(static_cast<std::int32_t>(part)).put(payload);
        p.put(static_cast<std::uint32_t>(files.size()));
        for (const auto& f : files)
            p.put(f.name);
        // The head with the names goes first and the streams follow in the same order, as
        // take_part reads them.
        link_.send(0, spread_tag::part, p.bytes());
        for (const auto& f : files)
            send_stream(link_, 0, f.source);
    }

private:
    const spread_link& link_;
};

}  // namespace

void serve_counts(const spread_link& link, joined_run& run, const count_job& job)
{
    working_in inside(run.dir->path());
    sending_sink sink(link);
    for (;;) {
        // Asking again also says that the count before is done: its parts went out inside job().
        link.send(0, spread_tag::request, nullptr, 0);
        const std::string bytes = link.receive(0, spread_tag::assign);
        unpacker u(bytes);
        const int c = u.get<std::int32_t>();
        if (c == STOP)
            return;
        const std::vector<std::string> names = receive_attachments(link, u, *run.dir);
        job(c, sink);
        // Attachments belong to one count. joined_run::local goes by whether a file exists, so one
        // left behind would be taken for the next count's.
        for (const auto& name : names)
            run.dir->remove(name);
    }
}

int serve_rank(const spread_link& link, const rank_service& serve)
{
    try {
        auto run = join_run(link);
        // Released and refused ranks both end here with 0; rank 0 alone reports a refusal.
        if (!run)
            return 0;
        unpacker u(run->payload);
        const run_setup st = get_setup(u);
        auto rs = std::make_unique<run_state>();
        apply_setup(st, *rs);
        rs->n_threads = worker_count_from_env();
        // The unpacker is passed on standing just behind the setup, so serve can read whatever
        // else the payload holds.
        serve(*run, *rs, st, u);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", rank_failure(link.rank(), e.what()).c_str());
        // Ends the whole run, since rank 0 could otherwise wait without end for parts of this
        // rank's count.
        link.abort(1);
    }
}
