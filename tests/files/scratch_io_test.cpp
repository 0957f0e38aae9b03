// The shared map of a scratch file against plain pread and pwrite: a file
// cut by another program after the map was made reads and writes exactly
// as without the map, at every kind of cut, and never faults the process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "files/scratch_io.h"
#include "support/work_dir.h"

namespace {

constexpr long VALUES = 3 * 4096;  // 24 pages of 4 KB

std::vector<double> counting(long n, double from)
{
    std::vector<double> v(static_cast<std::size_t>(n));
    for (long k = 0; k < n; ++k)
        v[static_cast<std::size_t>(k)] = from + static_cast<double>(k);
    return v;
}

TEST(MappedFile, FileCutAfterMappingReadsAndWritesAsWithoutTheMap)
{
    const long page = ::sysconf(_SC_PAGESIZE) / 8;
    struct cut_case {
        const char* name;
        long keep;  // values left in the file
    };
    const cut_case cases[] = {
        {"not cut", VALUES},
        {"to nothing", 0},
        {"at a page boundary", 2 * page},
        // The rest of the last page reads as zeros through the map, with no fault.
        {"inside a page", 2 * page + 5},
        {"inside the last value", -1},
    };
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.name);
        work_dir wd;
        {
            binary_file f("data.zx", "wb");
            const std::vector<double> v = counting(VALUES, 1.0);
            write_rows(f.get(), "data.zx", v.data(), 0, static_cast<int>(VALUES), 1);
            f.close();
        }
        binary_file f("data.zx", "r+b");
        const mapped_file map(f.get(), VALUES * 8, true);
        ASSERT_TRUE(map.mapped());
        const std::uintmax_t bytes =
            c.keep >= 0 ? static_cast<std::uintmax_t>(c.keep) * 8 : (2 * page + 5) * 8 + 3;
        std::filesystem::resize_file("data.zx", bytes);
        const long whole = static_cast<long>(bytes / 8);

        // Reads from the start, across the cut, inside the page it cuts
        // (the map reads zeros there) and beyond it.
        const struct {
            long first, count;
        } reads[] = {{0, 2 * page}, {page + 1, 2 * page}, {2 * page, 100}, {4 * page, 2 * page}};
        for (const auto& r : reads) {
            const long first = r.first;
            std::vector<double> got(static_cast<std::size_t>(r.count), -1.0);
            const std::size_t n = map.read_values(got.data(), first, got.size());
            EXPECT_EQ(n, static_cast<std::size_t>(std::clamp(whole - first, 0L, r.count)))
                << first;
            for (std::size_t k = 0; k < n; ++k)
                ASSERT_EQ(got[k], 1.0 + static_cast<double>(first) + static_cast<double>(k));
        }
        // A write lands in the file whatever was cut, as pwrite would put it.
        const std::vector<double> w = counting(page, 1e6);
        EXPECT_EQ(map.write_values(w.data(), 3 * page, w.size()), w.size());
        std::vector<double> back(w.size());
        EXPECT_EQ(read_values_at(f.get(), back.data(), 3 * page, back.size()), back.size());
        EXPECT_EQ(back, w);
    }
}

TEST(MappedFile, GuardCatchesABusErrorAndLetsTheCallerGoOn)
{
    work_dir wd;
    {
        binary_file f("data.zw", "wb");
        const std::vector<double> v = counting(VALUES, 0.0);
        write_rows(f.get(), "data.zw", v.data(), 0, static_cast<int>(VALUES), 1);
        f.close();
    }
    binary_file f("data.zw", "rb");
    const mapped_file map(f.get(), VALUES * 8, false);
    std::filesystem::resize_file("data.zw", 0);
    // Twice: the first fault must leave the guard working for the next.
    for (int k = 0; k < 2; ++k) {
        std::vector<double> got(VALUES);
        EXPECT_EQ(map.read_values(got.data(), 0, got.size()), 0u);
    }
    int calls = 0;
    auto finish = [](void* p) { ++*static_cast<int*>(p); };
    EXPECT_TRUE(run_guarded(finish, &calls));
    EXPECT_EQ(calls, 1);
}

}  // namespace
