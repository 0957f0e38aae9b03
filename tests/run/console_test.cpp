/*
 * Checks word_value against a table of words, including malformed, empty and out-of-range ones.
 */
#include <gtest/gtest.h>

#include "run/driver.h"

TEST(WordValue, ConvertsLikeTheStandardDecimalWay)
{
    struct row { const char* word; int value; };
    // The lowest int is spelled as a subtraction because 2147483648 overflows a 32-bit int.
    const row rows[] = {{"0", 0}, {"1", 1}, {"-1", -1}, {"  2x", 2}, {"abc", 0}, {"+7", 7},
                        {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1}, {"", 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.word);
        EXPECT_EQ(word_value(r.word), r.value);
    }
}
