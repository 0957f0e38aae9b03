// Scratch files cut or replaced by another program while a run writes
// them: the conversion into "data.zx" and a pass writing "data.zw" stop
// with the short read a reader would meet, never hand the next step a file
// whose cut part reads as zeros. The moment of the cut is fixed: the
// conversion reads its data file from a pipe the test feeds, and the pass's
// writes are seen through the test's own pwrite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/run_state.h"
#include "base/trace.h"
#include "base/workers.h"
#include "cluster/block_stream.h"
#include "cluster/pass.h"
#include "files/dataset_files.h"
#include "files/scratch_io.h"
#include "support/files.h"
#include "support/work_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What another program does to a scratch file at the chosen moment.
enum class damage { cut_to_nothing, cut_behind_64k, replaced };

void do_damage(const char* name, damage what, std::uintmax_t full_bytes)
{
    switch (what) {
    case damage::cut_to_nothing:
        fs::resize_file(name, 0);
        return;
    case damage::cut_behind_64k:
        fs::resize_file(name, 64 << 10);
        return;
    case damage::replaced: {
        // Of the full length, so that only the file's identity tells.
        const std::string other = std::string(name) + ".other";
        write_file(other, std::string(full_bytes, '\x11'));
        fs::rename(other, name);
        return;
    }
    }
}

std::string stop_of(const std::function<void()>& step)
{
    try {
        step();
    } catch (const run_error& e) {
        return e.what();
    }
    return "no stop";
}

TEST(ScratchCut, ConversionStopsWhenDataZxIsCutOrReplacedWhileWritten)
{
    constexpr int RECORDS = 10000;  // more than one block of the conversion's writes
    constexpr int DIM = 2;
    const struct {
        const char* name;
        damage what;
    } cases[] = {{"cut_to_nothing", damage::cut_to_nothing}, {"replaced", damage::replaced}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        work_dir wd;
        ASSERT_EQ(::mkfifo("../dats/pipe.ind", 0600), 0);
        auto rs = std::make_unique<run_state>();
        rs->n_data = RECORDS;
        rs->dim = DIM;
        std::string stop;
        std::thread convert(
            [&] { stop = stop_of([&] { convert_data_from(*rs, "../dats/pipe.ind", trace()); }); });
        // Open for reading too, so that neither side waits for the other to open.
        const int pipe = ::open("../dats/pipe.ind", O_RDWR | O_CLOEXEC);
        ASSERT_GE(pipe, 0);
        std::string text;
        for (int l = 0; l < RECORDS; ++l)
            text += std::to_string(l) + ".5 " + std::to_string(l % 7) + "\n";
        const std::size_t last_line = text.rfind('\n', text.size() - 2) + 1;
        // All but the last record: the conversion writes its first blocks and
        // then waits for that record.
        ASSERT_EQ(::write(pipe, text.data(), last_line), static_cast<ssize_t>(last_line));
        const auto until = std::chrono::steady_clock::now() + 30s;
        std::error_code ec;
        while ((!fs::exists(DATA_FILE) || fs::file_size(DATA_FILE, ec) == 0) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        do_damage(DATA_FILE, c.what, std::uintmax_t{RECORDS} * DIM * 8);
        const std::size_t rest = text.size() - last_line;
        EXPECT_EQ(::write(pipe, text.data() + last_line, rest), static_cast<ssize_t>(rest));
        ::close(pipe);
        convert.join();
        EXPECT_EQ(stop, "Fehler: Lesefehler von data.zx bei Datensatz 1: 0 von 2 Werten");
    }
}

// The test's pwrite: every write of the process goes to the system as
// before; once armed, the write that `damage_after` counts among those to
// "data.zw" is followed by the damage, as if another program struck then.
std::atomic<bool> armed{false};
int zw_writes = 0, damage_after = 0;
damage planned = damage::cut_to_nothing;
std::uintmax_t planned_bytes = 0;

bool is_weight_file(int fd)
{
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::stat(WEIGHT_FILE, &b) == 0 && a.st_ino == b.st_ino &&
           a.st_dev == b.st_dev;
}

ssize_t seen_write(int fd, const void* buf, std::size_t n, off_t at)
{
    const ssize_t put = ::syscall(SYS_pwrite64, fd, buf, n, at);
    if (armed.load() && is_weight_file(fd) && ++zw_writes == damage_after) {
        armed = false;
        do_damage(WEIGHT_FILE, planned, planned_bytes);
    }
    return put;
}

}  // namespace

extern "C" ssize_t test_pwrite(int fd, const void* buf, std::size_t n, off_t at) __asm__("pwrite");
extern "C" ssize_t test_pwrite64(int fd, const void* buf, std::size_t n, off_t at)
    __asm__("pwrite64");
extern "C" ssize_t test_pwrite(int fd, const void* buf, std::size_t n, off_t at)
{
    return seen_write(fd, buf, n, at);
}
extern "C" ssize_t test_pwrite64(int fd, const void* buf, std::size_t n, off_t at)
{
    return seen_write(fd, buf, n, at);
}

namespace {

TEST(ScratchCut, PassStopsWhenDataZwIsCutOrReplacedWhileWritten)
{
    constexpr int DIM = 2, CLUSTERS = 2;
    const int blocks = 4;
    const int records = blocks * pass_block_rows(DIM);
    const struct {
        const char* name;
        damage what;
        int after;  // writes of the pass's blocks
        const char* stop;
    } cases[] = {
        // The later blocks extend the file over a hole.
        {"cut_after_the_first_block", damage::cut_to_nothing, 1,
         "Fehler: Lesefehler von data.zw bei Datensatz 1: 0 von 2 Werten"},
        {"cut_after_two_blocks_behind_64k", damage::cut_behind_64k, 2,
         "Fehler: Lesefehler von data.zw bei Datensatz 4097: 0 von 2 Werten"},
        // The pass then sets the length again: all of it a hole.
        {"cut_after_the_last_block", damage::cut_to_nothing, blocks,
         "Fehler: Lesefehler von data.zw bei Datensatz 1: 0 von 2 Werten"},
        {"replaced", damage::replaced, 2,
         "Fehler: Lesefehler von data.zw bei Datensatz 1: 0 von 2 Werten"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        work_dir wd;
        std::vector<double> x;
        for (int l = 0; l < records; ++l) {
            x.push_back(l % 2 * 10.0 + l % 3);
            x.push_back(l % 5);
        }
        write_doubles(DATA_FILE, x);
        auto rs = std::make_unique<run_state>();
        rs->n_data = records;
        rs->dim = DIM;
        rs->n_clust = CLUSTERS;
        rs->m = 2.0;
        rs->exp_factor = 1.0;
        rs->n_threads = 1;
        for (int d = 0; d < DIM; ++d) {
            rs->centers[d][0] = x[static_cast<std::size_t>(d)];
            rs->centers[d][1] = x[static_cast<std::size_t>(DIM + d)];
        }
        binary_file zx(DATA_FILE, "rb");
        // One worker: every block goes to the file in its own pwrite.
        worker_team team(1);
        const trace quiet;
        const pass_env env{zx.get(), team, quiet};
        zw_writes = 0;
        damage_after = c.after;
        planned = c.what;
        planned_bytes = std::uintmax_t{static_cast<unsigned>(records)} * CLUSTERS * 8;
        armed = true;
        const std::string stop =
            stop_of([&] { stream_pass(*rs, env, kernel_kind::fcm, "fcm() dat.zx-r2-error"); });
        EXPECT_FALSE(armed.load()) << "the pass wrote fewer blocks";
        armed = false;
        EXPECT_EQ(stop, c.stop);
    }
}

}  // namespace
