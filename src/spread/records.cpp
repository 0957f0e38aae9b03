#include "spread/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/tokens.h"
#include "cluster/count.h"
#include "cluster/pass.h"
#include "files/dataset_files.h"
#include "files/scratch_io.h"
#include "files/temp_files.h"
#include "spread/packing.h"
#include "spread/streams.h"
#include "spread/wire.h"

namespace {

constexpr const char* SPREAD_VARIABLE = "FUZZCLUST_SPREAD";
constexpr int STOP = 0;
// Groups of accumulator rows the sums travel in: while a rank adds group
// g of its share its successor adds group g - 1. A rank that reads its
// files again for every group pays for each; at 10^6 x 16 x 10 on two
// ranks of a busy machine two groups beat one. When every following rank
// holds its share in memory a group costs one walk over the weights and
// its columns, about a third of all the rows' sums at 10^6 x 16 x 10: two
// groups beat one from three ranks on, four from eight
// (bench/records_bench.cpp measures both routes).
constexpr int STORED_GROUPS = 2;
int held_groups(int ranks) { return ranks < 8 ? 2 : 4; }
// A rank holds its share in memory only within this part of the memory
// the system has available, shared by the ranks on its machine: the page
// cache of the files and the other programs keep the rest.
constexpr int HOLD_PART = 2;
// A rank waiting for the sums does nothing else, so it looks often; it
// still sleeps, since a spinning wait takes a core from the ranks beside
// it on the same machine.
constexpr long RELAY_POLL_NS = 20'000;

// Rank 0 waits for a message of `tag` from `source`; a rank's failure
// that comes first stops the run with that rank's line.
std::string receive_checked(const spread_link& link, int source, spread_tag tag)
{
    for (;;) {
        if (link.peek(source, tag))
            return link.receive(source, tag);
        if (link.rank() == 0) {
            int from = 0;
            if (link.peek(-1, spread_tag::part))
                throw run_error(link.receive(-1, spread_tag::part, &from));
        }
        timespec ts{0, RELAY_POLL_NS};
        ::nanosleep(&ts, nullptr);
    }
}

std::string interrupt_note(const std::string& unfinished)
{
    return "\nFehler: Lauf abgebrochen (ein Rang ist ausgefallen oder der Lauf wurde "
           "unterbrochen); unvollendet: " +
           unfinished + "\n";
}

std::string working_directory()
{
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr)
        fail("Arbeitsverzeichnis kann nicht bestimmt werden");
    return buf;
}

// An open descriptor, closed when it goes.
struct closer {
    int fd;
    ~closer()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The memory the system has available now, bytes (MemAvailable); 0 when
// it cannot be read, so that nothing is held.
std::int64_t available_memory()
{
    std::FILE* f = std::fopen("/proc/meminfo", "re");
    if (f == nullptr)
        return 0;
    char line[256];
    long long kb = 0;
    constexpr char KEY[] = "MemAvailable:";
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, KEY, sizeof KEY - 1) == 0) {
            char* end = nullptr;
            kb = std::strtoll(line + sizeof KEY - 1, &end, 10);
            if (end == line + sizeof KEY - 1 || kb < 0)
                kb = 0;
            break;
        }
    std::fclose(f);
    return static_cast<std::int64_t>(kb) * 1024;
}

std::int64_t file_size(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

// Receives this rank's share into a new file at `path`; returns the
// "Fehler: " line of a failure, "" when the share is whole. The stream is
// taken to its end even after a failed write, so that rank 0 is never left
// sending to a rank that stopped taking.
std::string receive_share(const spread_link& link, const std::string& path)
{
    closer file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    const int fd = file.fd;
    std::string why;
    if (fd < 0)
        why = "Fehler: Datei " + path + " kann nicht angelegt werden";
    const std::string short_write =
        "Fehler: Datei " + path + " kann nicht vollstaendig geschrieben werden";
    receive_stream(link, 0, [&](const char* data, std::size_t n) {
        while (why.empty() && n > 0) {
            const ssize_t put = ::write(fd, data, n);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                why = short_write;
            else {
                data += put;
                n -= static_cast<std::size_t>(put);
            }
        }
    });
    file.fd = -1;
    if (fd >= 0 && ::close(fd) != 0 && why.empty())
        why = short_write;
    return why;
}

}  // namespace

std::optional<spread_kind> spread_kind_from_env()
{
    const char* v = std::getenv(SPREAD_VARIABLE);
    if (v == nullptr || *v == '\0')
        return std::nullopt;
    if (std::strcmp(v, "counts") == 0)
        return spread_kind::counts;
    if (std::strcmp(v, "records") == 0)
        return spread_kind::records;
    fail("%s=%s ist keine der erlaubten Verteilungen: counts (die Clusterzahlen auf die Raenge "
         "verteilen, die Vorgabe) oder records (die Datensaetze jeder Clusterzahl auf die Raenge "
         "verteilen); die Variable richtig setzen oder weglassen",
         SPREAD_VARIABLE, printable(v).c_str());
}

long share_first(long n, int ranks, int r)
{
    return n * r / ranks;
}

long share_count(long n, int ranks, int r)
{
    return share_first(n, ranks, r + 1) - share_first(n, ranks, r);
}

// ---- the relay ------------------------------------------------------------

link_relay::link_relay(const spread_link& link, long first, long count)
    : link_(link), first_(first), count_(count)
{
}

int link_relay::groups() const
{
    return groups_;
}

void link_relay::set_route(int groups, std::int64_t hold_limit)
{
    groups_ = groups;
    hold_limit_ = hold_limit;
}

void link_relay::receive_into(int source, double* sums, std::size_t values)
{
    const std::string bytes = receive_checked(link_, source, spread_tag::sums);
    if (bytes.size() != values * sizeof(double))
        fail("MPI: Summen von Rang %d mit %zu Bytes, %zu erwartet", source, bytes.size(),
             values * sizeof(double));
    std::memcpy(sums, bytes.data(), bytes.size());
}

void link_relay::take(double* sums, std::size_t values)
{
    receive_into(link_.rank() - 1, sums, values);
}

void link_relay::hand_on(const double* sums, std::size_t values)
{
    if (link_.rank() + 1 < link_.size())
        link_.send(link_.rank() + 1, spread_tag::sums, sums, values * sizeof(double));
}

void link_relay::settle(double* sums, std::size_t values)
{
    const int last = link_.size() - 1;
    if (link_.rank() != last) {
        receive_into(last, sums, values);
        return;
    }
    for (int r = 0; r < last; ++r)
        link_.send(r, spread_tag::sums, sums, values * sizeof(double));
}

// ---- rank 0 -----------------------------------------------------------------

record_ranks::record_ranks(const run_state& rs, const spread_link& link, const std::string& payload)
    : rs_(rs), link_(link), relay_(link, 0, share_count(rs.n_data, link.size(), 0))
{
    const std::string home = working_directory();
    // The working directory is locked: what ranks killed before left there is no one's.
    remove_leftover_rank_dirs(home);
    set_interrupt_note(interrupt_note("keine Clusterzahl"));
    start_ranks(link, home, home, payload, {}, true);
    const std::string data = home + "/" + DATA_FILE;
    for (int r = 1; r < link.size(); ++r) {
        const long first = share_first(rs.n_data, link.size(), r);
        const long count = share_count(rs.n_data, link.size(), r);
        send_stream(link, r, file_range_source(data, row_offset(first, rs.dim),
                                               row_offset(count, rs.dim)));
    }
    // Every share in place before the search or a count begins.
    std::string refusal;
    std::vector<std::string> hosts{link.host()};
    std::vector<std::int64_t> available{0};
    for (int r = 1; r < link.size(); ++r) {
        const std::string bytes = link.receive(r, spread_tag::ready);
        unpacker u(bytes);
        std::string why, host;
        u.get(why);
        u.get(host);
        hosts.push_back(host);
        available.push_back(u.get<std::int64_t>());
        if (!why.empty() && refusal.empty())
            refusal = "Rang " + std::to_string(r) + " (" + host + "): " + without_failure_prefix(why);
    }
    // Which following ranks hold their shares: within their part of their
    // machine's memory at the largest count. More groups only when all do.
    bool all_hold = true;
    for (int r = 1; r < link.size(); ++r) {
        const auto at = static_cast<std::size_t>(r);
        const long on_host = std::max<long>(1, std::count(hosts.begin(), hosts.end(), hosts[at]));
        const std::int64_t limit = available[at] / HOLD_PART / on_host;
        const std::int64_t need =
            held_share::bytes_for(share_count(rs.n_data, link.size(), r), rs.dim, rs.c_max);
        limits_.push_back(need <= limit ? limit : 0);
        all_hold = all_hold && need <= limit;
    }
    groups_ = all_hold ? held_groups(link.size()) : STORED_GROUPS;
    if (!refusal.empty()) {
        finish();
        fail("%s; keine Clusterzahl wurde begonnen", refusal.c_str());
    }
}

record_ranks::~record_ranks()
{
    set_interrupt_note("");
}

void record_ranks::begin_count(int c)
{
    relay_.set_route(groups_, 0);
    const std::vector<double> centres = rows_of(rs_.models, models_needed(rs_.c_min, c - 1), c,
                                                rs_.dim);
    for (int r = 1; r < link_.size(); ++r) {
        packer p;
        p.put(static_cast<std::int32_t>(c));
        p.put(static_cast<std::int32_t>(groups_));
        p.put(limits_[static_cast<std::size_t>(r - 1)]);
        p.put(centres);
        link_.send(r, spread_tag::assign, p.bytes());
    }
    set_interrupt_note(interrupt_note("Clusterzahl " + std::to_string(c) +
                                      " (Datensaetze auf Rang 0 bis " +
                                      std::to_string(link_.size() - 1) + ")"));
}

void record_ranks::gather_weights(int c)
{
    const int fd = ::open(WEIGHT_FILE, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        fail("Datei %s kann nicht geoeffnet werden", WEIGHT_FILE);
    const closer guard{fd};
    const std::int64_t own = row_offset(relay_.share_count(), c);
    if (file_size(fd) != own)
        fail("Datei %s hat %lld Bytes, %lld erwartet; sie wurde waehrend des Laufs veraendert, "
             "den Lauf neu starten",
             WEIGHT_FILE, static_cast<long long>(file_size(fd)), static_cast<long long>(own));
    for (int r = 1; r < link_.size(); ++r) {
        for (;;) {
            const std::string block = receive_checked(link_, r, spread_tag::block);
            if (block.empty() || block[0] == 'x')
                throw run_error(block.size() > 1 ? block.substr(1)
                                                 : "Fehler: MPI: Datenstrom ohne Inhalt");
            if (block[0] == 'e')
                break;
            const char* at = block.data() + 1;
            std::size_t left = block.size() - 1;
            while (left > 0) {
                const ssize_t put = ::write(fd, at, left);
                if (put < 0 && errno == EINTR)
                    continue;
                if (put <= 0)
                    fail("Datei %s kann nicht vollstaendig geschrieben werden", WEIGHT_FILE);
                at += put;
                left -= static_cast<std::size_t>(put);
            }
        }
    }
    const std::int64_t whole = row_offset(rs_.n_data, c);
    if (file_size(fd) != whole)
        fail("Datei %s hat nach dem Einsammeln %lld Bytes, %lld erwartet", WEIGHT_FILE,
             static_cast<long long>(file_size(fd)), static_cast<long long>(whole));
}

void record_ranks::finish()
{
    packer p;
    p.put(static_cast<std::int32_t>(STOP));
    for (int r = 1; r < link_.size(); ++r)
        link_.send(r, spread_tag::assign, p.bytes());
    link_.mark_released();
    finished_ = true;
    set_interrupt_note("");
}

// ---- the other ranks --------------------------------------------------------

void serve_records(const spread_link& link, joined_run& run, run_state& rs, int method)
{
    std::string why;
    try {
        why = receive_share(link, run.dir->path_of(DATA_FILE));
    } catch (const run_error& e) {
        why = e.what();
    }
    packer ready;
    ready.put(why).put(link.host()).put(available_memory());
    link.send(0, spread_tag::ready, ready.bytes());
    if (!why.empty()) {
        // Rank 0 stops the run with the line; the stop comes as a count.
        link.receive(0, spread_tag::assign);
        return;
    }
    working_in inside(run.dir->path());
    link_relay relay(link, share_first(rs.n_data, link.size(), link.rank()),
                     share_count(rs.n_data, link.size(), link.rank()));
    count_steps steps(rs, method, {}, trace(), &relay);
    for (;;) {
        const std::string bytes = link.receive(0, spread_tag::assign);
        unpacker u(bytes);
        const int c = u.get<std::int32_t>();
        if (c == STOP)
            break;
        const int groups = u.get<std::int32_t>();
        const std::int64_t hold_limit = u.get<std::int64_t>();
        relay.set_route(groups, hold_limit);
        std::vector<double> centres;
        u.get(centres);
        set_rows(rs.models, models_needed(rs.c_min, c - 1), c, rs.dim, centres);
        try {
            steps.load(c);
            steps.run();
            send_stream(link, 0, file_source(WEIGHT_FILE));
        } catch (const run_error& e) {
            link.send(0, spread_tag::part, count_failure(link.rank(), c, e.what()));
        }
    }
    steps.close();
}
