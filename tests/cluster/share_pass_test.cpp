// A count whose records are split into shares, one share per thread with
// a working directory of its own and the sums relayed between them, against
// the same count in one process: passes, FHV, centres, variances and every
// weight bit for bit, for every share. Uneven shares, shares smaller than a
// block, an empty share and several relay groups are in the table; each
// case runs with the following shares reading their files for every group
// and with them holding their records and weights in memory.
#include <gtest/gtest.h>
#include <sched.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/console.h"
#include "cluster/count.h"
#include "cluster/sum_relay.h"
#include "files/dataset_files.h"
#include "support/files.h"
#include "support/work_dir.h"

namespace {

namespace fs = std::filesystem;

// Four blobs in three dimensions, one of them constant, with duplicates.
std::vector<double> blob_rows(int n)
{
    std::mt19937_64 gen(11);
    std::normal_distribution<double> noise(0.0, 0.6);
    std::vector<double> v;
    for (int j = 0; j < n; ++j) {
        const int k = j % 4;
        if (j % 53 == 7) {
            v.insert(v.end(), v.begin() + (j / 2) * 3, v.begin() + (j / 2) * 3 + 3);
            continue;
        }
        v.push_back(k * 3.0 + noise(gen));
        v.push_back(1.25);
        v.push_back((k % 2) * 4.0 - k + noise(gen));
    }
    return v;
}

// The relay of the shares as queues between threads, one for each sender
// and receiver, as messages between ranks keep their order only per pair.
class thread_relays {
public:
    explicit thread_relays(int shares)
        : shares_(shares), links_(static_cast<std::size_t>(shares * shares))
    {
    }

    void put(int from, int to, const double* v, std::size_t n)
    {
        std::lock_guard lock(mutex_);
        link(from, to).emplace_back(v, v + n);
        cv_.notify_all();
    }
    void get(int from, int at, double* v, std::size_t n)
    {
        std::unique_lock lock(mutex_);
        auto& q = link(from, at);
        cv_.wait(lock, [&] { return !q.empty() || broken_; });
        if (q.empty() || q.front().size() != n)
            fail("Relais: Summen fehlen oder haben die falsche Laenge");
        std::memcpy(v, q.front().data(), n * sizeof(double));
        q.pop_front();
    }
    // A share that failed sends nothing more: the others stop too.
    void break_off()
    {
        std::lock_guard lock(mutex_);
        broken_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::vector<double>>& link(int from, int to)
    {
        return links_[static_cast<std::size_t>(from * shares_ + to)];
    }

    int shares_;
    std::vector<std::deque<std::vector<double>>> links_;
    bool broken_ = false;
};

class thread_relay : public sum_relay {
public:
    thread_relay(thread_relays& all, int share, int shares, long first, long count, int groups,
                 bool hold)
        : all_(all), share_(share), shares_(shares), first_(first), count_(count), groups_(groups),
          hold_(hold)
    {
    }
    long share_first() const override { return first_; }
    long share_count() const override { return count_; }
    bool leads() const override { return share_ == 0; }
    int groups() const override { return groups_; }
    std::int64_t hold_limit() const override { return hold_ ? std::int64_t{1} << 40 : 0; }
    void take(double* sums, std::size_t n) override
    {
        // A share that holds its records writes no weights before its loop ends.
        if (takes_++ == 0)
            zw_at_first_take = fs::exists(WEIGHT_FILE);
        all_.get(share_ - 1, share_, sums, n);
    }
    void hand_on(const double* sums, std::size_t n) override
    {
        if (share_ + 1 < shares_)
            all_.put(share_, share_ + 1, sums, n);
    }
    void settle(double* sums, std::size_t n) override
    {
        const int last = shares_ - 1;
        if (share_ == last) {
            for (int k = 0; k < last; ++k)
                all_.put(last, k, sums, n);
        } else {
            all_.get(last, share_, sums, n);
        }
    }

private:
    thread_relays& all_;
    int share_, shares_;
    long first_, count_;
    int groups_;
    bool hold_;
    int takes_ = 0;

public:
    bool zw_at_first_take = false;
};

struct count_result {
    count_outcome done;
    std::unique_ptr<run_state> rs;
    std::vector<double> weights;  // the share's "data.zw"
    std::string failure;
    bool zw_at_first_take = false;  // of a following share
};

// One count of three clusters in the working directory, over the share
// the relay gives (all records without one).
count_result run_count(int n, int method, sum_relay* relay)
{
    count_result r;
    r.rs = std::make_unique<run_state>();
    run_state& rs = *r.rs;
    rs.n_data = n;
    rs.dim = 3;
    rs.c_min = rs.c_max = 3;
    rs.n_threads = 2;
    const std::vector<double> rows = blob_rows(n);
    for (int q = 0; q < 3; ++q)
        for (int d = 0; d < 3; ++d)
            rs.models[d][q] = rows[static_cast<std::size_t>(q * 3 + d)] + 0.1 * d;
    try {
        count_steps steps(rs, method, {}, trace(), relay);
        steps.load(3);
        r.done = steps.run();
        steps.close();
    } catch (const run_error& e) {
        r.failure = e.what();
    }
    r.weights = read_doubles(WEIGHT_FILE);
    return r;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct share_case {
    const char* name;
    int n, shares, groups, method;
};

const share_case share_cases[] = {
    {"one_share_fcm", 5000, 1, 1, 0},
    {"two_uneven_agg", 5001, 2, 1, 1},
    {"three_groups_fcm_agg", 5000, 3, 3, 2},
    {"four_many_groups_agg", 9999, 4, 7, 1},
    {"below_a_block_fcm_agg", 700, 3, 2, 2},
    {"an_empty_share_fcm_agg", 3, 4, 2, 2},
    {"shares_of_two_workers_fcm_agg", 20000, 2, 3, 2},
};

// Runs the count on `shares` threads, share k in a directory of its own
// holding its records (share 0 all of them, as rank 0 does), the last
// share's file without its last `cut` records; `first` gets the shares'
// first records (and n at the end).
std::vector<count_result> run_shares(const work_dir& dir, const std::vector<double>& rows, int n,
                                     int shares, int groups, int method, long cut, bool hold,
                                     std::vector<long>& first)
{
    thread_relays relays(shares);
    std::vector<count_result> got(static_cast<std::size_t>(shares));
    first.assign(static_cast<std::size_t>(shares) + 1, 0);
    for (int k = 0; k <= shares; ++k)
        first[static_cast<std::size_t>(k)] = static_cast<long>(n) * k / shares;
    std::vector<std::thread> threads;
    for (int k = 0; k < shares; ++k) {
        const fs::path home = dir.root() / ("share" + std::to_string(k));
        fs::create_directories(home);
        const auto at = static_cast<std::size_t>(first[static_cast<std::size_t>(k)]);
        const auto to = static_cast<std::size_t>(first[static_cast<std::size_t>(k) + 1]);
        // Share 0 holds every record, as rank 0 does; the others their own.
        const std::size_t from = k == 0 ? 0 : at;
        const std::size_t upto = k + 1 == shares ? to - static_cast<std::size_t>(cut)
                                 : k == 0        ? static_cast<std::size_t>(n)
                                                 : to;
        write_doubles((home / DATA_FILE).string(),
                      std::vector<double>(rows.begin() + static_cast<long>(from * 3),
                                          rows.begin() + static_cast<long>(upto * 3)));
        threads.emplace_back([&, k, home, at, count = static_cast<long>(to - at)] {
            // A working directory of the thread's own, as a rank has.
            ASSERT_EQ(::unshare(CLONE_FS), 0);
            fs::current_path(home);
            thread_relay relay(relays, k, shares, static_cast<long>(at), count, groups, hold);
            got[static_cast<std::size_t>(k)] = run_count(n, method, &relay);
            got[static_cast<std::size_t>(k)].zw_at_first_take = relay.zw_at_first_take;
            if (!got[static_cast<std::size_t>(k)].failure.empty())
                relays.break_off();
        });
    }
    for (auto& t : threads)
        t.join();
    return got;
}

class share_pass : public ::testing::TestWithParam<std::tuple<share_case, bool>> {};

TEST_P(share_pass, EqualsOneProcessBitForBit)
{
    const share_case& c = std::get<0>(GetParam());
    const bool hold = std::get<1>(GetParam());
    work_dir dir;
    const std::vector<double> rows = blob_rows(c.n);
    write_doubles(DATA_FILE, rows);
    const count_result one = run_count(c.n, c.method, nullptr);
    ASSERT_EQ(one.failure, "");

    std::vector<long> first;
    const std::vector<count_result> got =
        run_shares(dir, rows, c.n, c.shares, c.groups, c.method, 0, hold, first);

    for (int k = 0; k < c.shares; ++k) {
        SCOPED_TRACE("share " + std::to_string(k));
        const count_result& r = got[static_cast<std::size_t>(k)];
        ASSERT_EQ(r.failure, "");
        // The route taken: FCM first in a fresh directory, so only the
        // stored route has written weights when the sums first arrive.
        const bool fcm_first = c.method != 1;
        const bool has_records =
            first[static_cast<std::size_t>(k) + 1] > first[static_cast<std::size_t>(k)];
        if (k > 0 && fcm_first && has_records) {
            EXPECT_EQ(r.zw_at_first_take, !hold);
        }
        EXPECT_EQ(r.done.fcm_passes, one.done.fcm_passes);
        EXPECT_EQ(r.done.agg_passes, one.done.agg_passes);
        ASSERT_EQ(r.done.fhv.has_value(), one.done.fhv.has_value());
        if (one.done.fhv) {
            EXPECT_TRUE(same_bits(*r.done.fhv, *one.done.fhv));
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(same_bits(r.rs->n_i[i], one.rs->n_i[i])) << "n_i " << i;
            for (int d = 0; d < 3; ++d) {
                EXPECT_TRUE(same_bits(r.rs->centers[d][i], one.rs->centers[d][i])) << d << i;
                EXPECT_TRUE(same_bits(r.rs->var[d][i], one.rs->var[d][i])) << d << i;
            }
        }
        const auto at = static_cast<std::size_t>(first[static_cast<std::size_t>(k)]) * 3;
        const auto to = static_cast<std::size_t>(first[static_cast<std::size_t>(k) + 1]) * 3;
        ASSERT_EQ(r.weights.size(), to - at);
        for (std::size_t v = 0; v < r.weights.size(); ++v)
            ASSERT_TRUE(same_bits(r.weights[v], one.weights[at + v])) << "weight " << v;
    }
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<share_case, bool>>& i)
{
    return std::string(std::get<0>(i.param).name) + (std::get<1>(i.param) ? "_held" : "_stored");
}

INSTANTIATE_TEST_SUITE_P(Table, share_pass,
                         ::testing::Combine(::testing::ValuesIn(share_cases), ::testing::Bool()),
                         case_name);

// A share's file cut short: its message names the record of the whole data
// set, as one process reading the same cut names it, on either route (a
// share that cannot be read whole is not held).
class short_share : public ::testing::TestWithParam<bool> {};

TEST_P(short_share, NamesTheRecordOfTheWholeDataSet)
{
    work_dir dir;
    const int n = 5000;
    const long cut = 100;
    const std::vector<double> rows = blob_rows(n);
    write_doubles(DATA_FILE, std::vector<double>(rows.begin(), rows.end() - cut * 3));
    const count_result one = run_count(n, 0, nullptr);
    ASSERT_NE(one.failure, "");
    std::vector<long> first;
    const std::vector<count_result> got = run_shares(dir, rows, n, 2, 1, 0, cut, GetParam(), first);
    // Counted from 1 in messages.
    EXPECT_NE(one.failure.find("Datensatz 4901:"), std::string::npos) << one.failure;
    EXPECT_EQ(got[1].failure, one.failure);
}

INSTANTIATE_TEST_SUITE_P(Routes, short_share, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "held" : "stored"; });

}  // namespace
