// Whole runs of all three methods on a data set of our own with stored
// models: every printed digit and every file byte is the same for any
// number of workers.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "support/run_tree.h"

namespace {

// 30,000 records over several blocks: three groups in the first dimension
// with values from a small set (ties), a constant second dimension, exact
// duplicate records; the stored models for the counts 2 and 3 include two
// coinciding centres that sit on records.
void put_own_data_set(const run_tree& t)
{
    std::mt19937_64 gen(11);
    std::uniform_int_distribution<int> group(0, 2), level(0, 6);
    std::normal_distribution<double> noise(0.0, 0.4);
    std::ostringstream ind;
    std::string previous;
    for (int j = 0; j < 30000; ++j) {
        if (j % 53 == 7 && !previous.empty()) {
            ind << previous;
            continue;
        }
        const int g = group(gen);
        std::ostringstream rec;
        rec << g * 3 + level(gen) * 0.25 << " 1.5 " << g - 1 + noise(gen) << "\n";
        previous = rec.str();
        ind << previous;
    }
    const std::string inz = "30000 2 3 3\n"
                            "0 1.5 -1\n6 1.5 1\n"
                            "0 1.5 -1\n0 1.5 -1\n6 1.5 1\n";
    t.put_dataset("own", inz, ind.str());
}

TEST(WorkerCount, WholeRunsAreTheSameAtOneTwoAndSevenWorkers)
{
    for (const char* method : {"0", "1", "2"}) {
        SCOPED_TRACE(method);
        std::string reference_out;
        std::map<std::string, std::string> reference_dats, reference_work;
        for (const char* workers : {"1", "2", "7"}) {
            SCOPED_TRACE(workers);
            run_tree t;
            put_own_data_set(t);
            run_options opt;
            opt.env = {std::string("FUZZCLUST_THREADS=") + workers};
            const run_result r = t.run({"own", method, "1"}, opt);
            ASSERT_EQ(r.status, 0) << r.out;
            if (std::string(method) != "0") {
                EXPECT_NE(r.out.find("\n FHV: "), std::string::npos);
            }
            if (reference_out.empty()) {
                reference_out = r.out;
                reference_dats = t.dats_files();
                reference_work = t.work_files();
                EXPECT_EQ(reference_dats.count("ownc3.mem"), 1u);
                continue;
            }
            EXPECT_EQ(r.out, reference_out);
            EXPECT_TRUE(t.dats_files() == reference_dats);
            EXPECT_TRUE(t.work_files() == reference_work);
        }
    }
}

}  // namespace
