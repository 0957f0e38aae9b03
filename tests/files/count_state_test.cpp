// The state file of a count: its values come back bit for bit, a file that
// is not whole or of this format is not taken, and reading it never waits
// on something put in its place.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "files/count_state.h"
#include "files/model_file.h"
#include "support/work_dir.h"

namespace {

// An AGG state of two clusters in two dimensions with values whose digits
// a decimal text could lose: a subnormal, -0.0, the largest double, an
// infinite variance, a third.
count_state agg_state()
{
    count_state st;
    st.method = 2;
    st.n_clust = 2;
    st.dim = 2;
    st.records = 150;
    st.digest = "crc32:00000000:d1178239";
    st.searched = true;
    st.fcm_passes = 9;
    st.agg_passes = 6;
    st.fhv = 1.0 / 3.0;
    st.start = {5.1, 3.5, 6.3, 2.9};
    st.centers = {std::numeric_limits<double>::denorm_min(), -0.0, 1.0 / 3.0, 2.0};
    st.pass_centers = {0.1, 0.2, std::numeric_limits<double>::max(), -7.5};
    st.var = {1e-300, std::numeric_limits<double>::infinity(), 0.25, 3.0};
    st.log_det = {-2.7, 1.5};
    st.prior = {0.1, 0.9};
    st.n_i = {50.0, 100.0 / 3.0};
    return st;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b)
{
    // An empty vector's data() may be null, which memcmp may not take.
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

TEST(CountState, ValuesReadBackBitForBit)
{
    for (const bool agg : {true, false}) {
        SCOPED_TRACE(agg ? "AGG" : "FCM");
        count_state st = agg_state();
        if (!agg) {
            st.method = 0;
            st.agg_passes = 0;
            st.fhv.reset();
            st.var.clear();
            st.log_det.clear();
            st.prior.clear();
            st.n_i.clear();
        }
        const auto text = count_state_text(st);
        ASSERT_TRUE(text);
        const auto back = parse_count_state(*text);
        ASSERT_TRUE(back) << *text;
        EXPECT_EQ(back->method, st.method);
        EXPECT_EQ(back->n_clust, 2);
        EXPECT_EQ(back->dim, 2);
        EXPECT_EQ(back->records, 150);
        EXPECT_EQ(back->digest, st.digest);
        EXPECT_EQ(back->searched, true);
        EXPECT_EQ(back->fcm_passes, 9);
        EXPECT_EQ(back->agg_passes, st.agg_passes);
        EXPECT_EQ(back->fhv.has_value(), agg);
        if (agg) {
            EXPECT_TRUE(same_bits({*back->fhv}, {*st.fhv}));
        }
        for (auto [got, want] : {std::pair{&back->start, &st.start}, {&back->centers, &st.centers},
                                 {&back->pass_centers, &st.pass_centers}, {&back->var, &st.var},
                                 {&back->log_det, &st.log_det}, {&back->prior, &st.prior},
                                 {&back->n_i, &st.n_i}})
            EXPECT_TRUE(same_bits(*got, *want));
    }
}

// A file cut anywhere, of another version, or with a value that is not
// one, is not a state.
TEST(CountState, AnythingButAWholeFileIsRefused)
{
    const std::string text = *count_state_text(agg_state());
    for (std::size_t cut = 0; cut < text.size(); cut += 7)
        EXPECT_FALSE(parse_count_state(text.substr(0, cut))) << "cut at " << cut;
    const struct {
        const char* what;
        std::string from, to;
    } damages[] = {
        {"another version", "fuzzclust-state 1\n", "fuzzclust-state 2\n"},
        {"a value that is no number", "prior 0x", "prior x0x"},
        {"a cluster row missing", "variance 2 ", "varianz 2 "},
        {"a line behind the end", "end\n", "end\nend\n"},
        {"a method out of range", "method 2\n", "method 3\n"},
    };
    for (const auto& d : damages) {
        std::string bad = text;
        const std::size_t at = bad.find(d.from);
        ASSERT_NE(at, std::string::npos) << d.what;
        bad.replace(at, d.from.size(), d.to);
        EXPECT_FALSE(parse_count_state(bad)) << d.what;
    }
    // A NaN may not keep its bits through the text: such a state is not written.
    count_state nan = agg_state();
    nan.prior[0] = std::nan("7");
    EXPECT_FALSE(count_state_text(nan));
}

// Written and read back where it lives; a state that cannot be kept removes
// the older file, and a FIFO in its place is passed over at once.
TEST(CountState, FileIsWrittenWholeAndReadOnlyWhenRegular)
{
    const work_dir dir;
    const std::string path = (dir.root() / "dats" / "irisc2.state").string();
    ASSERT_TRUE(write_count_state(path, agg_state()));
    const auto back = read_count_state(path);
    ASSERT_TRUE(back);
    EXPECT_TRUE(same_bits(back->centers, agg_state().centers));

    count_state nan = agg_state();
    nan.centers[0] = std::nan("7");
    EXPECT_FALSE(write_count_state(path, nan));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(read_count_state(path));

    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_FALSE(read_count_state(path));
}

}  // namespace

// The digest read in parts by several workers is the one read in one go,
// at sizes around the parts' edges; a missing file digests as no bytes.
TEST(DatasetDigest, AnyWorkersGiveTheSameValue)
{
    const work_dir dir;
    const std::string base = (dir.root() / "dats" / "big").string();
    std::FILE* cols = std::fopen((base + ".columns").c_str(), "wb");
    ASSERT_NE(cols, nullptr);
    std::fputs("a\nb\n", cols);
    std::fclose(cols);
    std::mt19937 gen(7);
    for (const long bytes : {0L, 1000L, (8L << 20) - 1, (8L << 20) + 3, (21L << 20) + 12345}) {
        SCOPED_TRACE(bytes);
        std::string text(static_cast<std::size_t>(bytes), ' ');
        for (auto& ch : text)
            ch = static_cast<char>('0' + gen() % 10);
        std::FILE* f = std::fopen((base + ".ind").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
        std::fclose(f);
        const std::string one = dataset_digest(base, 1);
        for (const int workers : {2, 3, 8, 15})
            EXPECT_EQ(dataset_digest(base, workers), one) << workers;
    }
    EXPECT_EQ(dataset_digest(base + "-absent", 4), "crc32:00000000:00000000");
}
