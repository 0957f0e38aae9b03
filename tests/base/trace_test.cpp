// Where a trace's lines go: the buffer a rank sends on (also lines longer
// than a first formatting attempt holds), a stream, or nowhere.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/trace.h"

namespace {

TEST(Trace, BufferTakesEveryLineWholeInOrder)
{
    std::string kept = "before|";
    const trace out = trace::into(kept);
    const std::string long_value(1000, 'x');
    out.print("Change: %10.3e\n", 0.25);
    out.print("%s|%d", long_value.c_str(), 7);
    EXPECT_TRUE(out.shown());
    EXPECT_EQ(kept, "before|Change:  2.500e-01\n" + long_value + "|7");
}

TEST(Trace, NoneDiscardsAndFileWrites)
{
    const trace none;
    none.print("%s", "lost");
    EXPECT_FALSE(none.shown());
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    trace::to_file(f).print("\nFHV %lf", 3.0);
    std::rewind(f);
    char text[32] = {};
    ASSERT_NE(std::fgets(text, sizeof text, f), nullptr);  // the line feed first
    ASSERT_NE(std::fgets(text, sizeof text, f), nullptr);
    EXPECT_STREQ(text, "FHV 3.000000");
    std::fclose(f);
}

}  // namespace
