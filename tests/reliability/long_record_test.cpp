// One record far longer than any table row, behind three good ones: the
// importer and fuzzclust-assign (which reads with the same reader) refuse
// it by its line as soon as it passes 1 MiB, before it is held whole or
// copied aside, from a gzip file, a pipe or a plain file. The gigabyte
// line is made of gzip members of one MiB each, so the file stays a few
// MB; a file-size limit shows the line is not spooled, an address-space
// limit that it is not held.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "import/gzip_bytes.h"
#include "support/run_tree.h"

namespace {

constexpr std::size_t MIB = std::size_t{1} << 20;
constexpr long long SPOOL_LIMIT = 8 * MIB;  // a few read blocks, far from the line
#ifndef __SANITIZE_ADDRESS__  // the sanitizer reserves more address space than any such limit
constexpr long long MEMORY_LIMIT = 256 * MIB;
#else
constexpr long long MEMORY_LIMIT = -1;
#endif

const std::string GOOD = "sepal_length,sepal_width,petal_length,petal_width,species\n"
                         "5.1,3.5,1.4,0.2,setosa\n4.9,3.0,1.4,0.2,setosa\n"
                         "7.0,3.2,4.7,1.4,versicolor\n";
const std::string LONG_TAIL = ",3.5,1.4,0.2,setosa\n";

// The good records, then line 5: a number of `mib` MiB and the rest of a record.
std::string gzip_with_long_line(std::size_t mib)
{
    std::string gz = gzipped(GOOD + std::string(MIB, '7'));
    const std::string member = gzipped(std::string(MIB, '7'));
    for (std::size_t k = 1; k < mib; ++k)
        gz += member;
    return gz + gzipped(LONG_TAIL);
}

std::string refusal(const std::string& source)
{
    return "Fehler: " + source +
           ", Zeile 5: der Datensatz ist laenger als 1 MiB, so lang darf keiner sein (ein "
           "Anfuehrungszeichen nicht geschlossen? keine CSV-Datei?)";
}

struct long_case {
    const char* what;
    const char* program;
    std::vector<std::string> args;
    std::string file;   // work/long.csv.gz or work/long.csv; empty: standard input
    std::string bytes;
    std::string source; // as the message names it
};

TEST(LongRecord, RefusedByItsLineBeforeItIsHeldOrSpooled)
{
    const std::string gigabyte = gzip_with_long_line(1024);
    const std::vector<long_case> cases = {
        {"import, gzip file", FUZZCLUST_IMPORT_BIN, {"long.csv.gz", "x"}, "long.csv.gz", gigabyte,
         "long.csv.gz"},
        {"import, gzip on standard input", FUZZCLUST_IMPORT_BIN, {"-", "x"}, "",
         gigabyte, "Standardeingabe"},
        {"import, plain file", FUZZCLUST_IMPORT_BIN, {"long.csv", "x"}, "long.csv",
         GOOD + std::string(3 * MIB, '7') + LONG_TAIL, "long.csv"},
        {"assign, gzip file", FUZZCLUST_ASSIGN_BIN,
         {"iris", "0", "3", "long.csv.gz", "--out", "out.csv"}, "long.csv.gz", gigabyte,
         "long.csv.gz"},
    };
    run_tree t;
    run_options plain;
    plain.program = FUZZCLUST_IMPORT_BIN;
    t.put("work/iris.csv", read_file(FUZZCLUST_IRIS_CSV));
    ASSERT_EQ(t.run({"iris.csv", "iris", "--clusters", "2-4"}, plain).status, 0);
    ASSERT_EQ(t.run({"iris", "0", "0"}).status, 0);
    plain.program = FUZZCLUST_REPORT_BIN;
    const run_result reported = t.run({"iris", "0"}, plain);
    ASSERT_EQ(reported.status, 0) << reported.out;
    const auto dats = t.dats_files();

    for (const long_case& c : cases) {
        SCOPED_TRACE(c.what);
        run_options o;
        o.program = c.program;
        o.file_size_limit = SPOOL_LIMIT;
        o.address_space_limit = MEMORY_LIMIT;
        if (c.file.empty())
            o.input = c.bytes;
        else
            t.put("work/" + c.file, c.bytes);
        const run_result r = t.run(c.args, o);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(last_line(r.out), refusal(c.source)) << r.err;
        EXPECT_TRUE(t.dats_files() == dats) << "the data directory changed";
        EXPECT_FALSE(t.exists("work/out.csv"));
        if (!c.file.empty())
            std::filesystem::remove(t.work / c.file);
    }
}

}  // namespace
