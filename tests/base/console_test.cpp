/*
 * Checks the console input helpers against tables of inputs and expected results. Whole words go
 * straight to parse_int_word, while the stream readers run over an in-memory FILE. For those, each
 * case compares what is left unread as well as the result, because the next read starts from
 * there.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/console.h"
#include "base/run_state.h"
#include "base/tokens.h"

TEST(WordValue, TakesOnlyWholeIntegers)
{
    struct row { const char* word; bool ok; int value; };
    // The lowest int is written as -2147483647 - 1 because 2147483648 alone does not fit a 32-bit
    // int, and the minus sign is applied only afterwards.
    const row rows[] = {{"0", true, 0},          {"1", true, 1},
                        {"-1", true, -1},        {"+7", true, 7},
                        {" 2\t", true, 2},       {"-2147483648", true, -2147483647 - 1},
                        {"2147483647", true, 2147483647},
                        {"2147483648", false, 0}, {"99999999999", false, 0},
                        {"2x", false, 0},        {"1.9", false, 0},
                        {"agg", false, 0},       {"", false, 0},
                        {"  ", false, 0},        {"-", false, 0},
                        {"1 2", false, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.word);
        // No row expects -7, so finding it afterwards shows that a refused word left the output
        // untouched.
        int v = -7;
        EXPECT_EQ(parse_int_word(r.word, v), r.ok);
        EXPECT_EQ(v, r.ok ? r.value : -7);
    }
}

namespace {

// A stream over fixed bytes; what remains after a read shows what it took.
struct mem_stream {
    std::string bytes;
    std::FILE* f;
    // fmemopen reads directly from the bytes member, so the string must stay unchanged and in
    // place until fclose. Empty input uses /dev/null because some C libraries reject a zero-length
    // buffer.
    explicit mem_stream(std::string b) : bytes(std::move(b))
    {
        f = bytes.empty() ? std::fopen("/dev/null", "r")
                          : fmemopen(bytes.data(), bytes.size(), "r");
    }
    ~mem_stream() { std::fclose(f); }
    std::string rest()
    {
        std::string r;
        // ch is an int so that a 0xFF byte stays distinct from EOF.
        for (int ch; (ch = std::getc(f)) != EOF;)
            r.push_back(static_cast<char>(ch));
        return r;
    }
};

}  // namespace

TEST(ReadInt, TakesSignAndDigitsLikePercentD)
{
    struct row {
        const char* in;
        answer a;
        int value;
        const char* rest;
    };
    // Refused input is still partly consumed: an out-of-range number loses all its digits and
    // "-\n" loses its sign, but "x1" stays whole, so a caller retrying must discard the line
    // first.
    const row rows[] = {
        {"2\n", answer::ok, 2, "\n"},
        {"  \n\t-1 7", answer::ok, -1, " 7"},
        {"+0", answer::ok, 0, ""},
        {"1x\n", answer::ok, 1, "x\n"},
        {"2147483647", answer::ok, 2147483647, ""},
        {"-2147483648 ", answer::ok, -2147483647 - 1, " "},
        {"2147483648", answer::bad, 0, ""},
        {"-2147483649", answer::bad, 0, ""},
        {"-21474836480", answer::bad, 0, ""},
        {"99999999999999999999\n", answer::bad, 0, "\n"},
        {"x1\n", answer::bad, 0, "x1\n"},
        {"-\n", answer::bad, 0, "\n"},
        {"", answer::end, 0, ""},
        {" \n \n", answer::end, 0, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.in);
        mem_stream s(r.in);
        int v = 0;
        EXPECT_EQ(read_int(s.f, v), r.a);
        // Unlike parse_int_word, the value after a failed read is left open here.
        if (r.a == answer::ok) {
            EXPECT_EQ(v, r.value);
        }
        EXPECT_EQ(s.rest(), r.rest);
    }
}

TEST(ReadWord, ReadsUpToWhiteSpaceWithoutOverflow)
{
    struct row {
        const char* in;
        answer a;
        const char* word;
        const char* rest;
    };
    const row rows[] = {
        {"iris 2\n", answer::ok, "iris", " 2\n"},
        {"\n\t iris\n", answer::ok, "iris", "\n"},
        {"abcdefghijabcdefghi 0", answer::ok, "abcdefghijabcdefghi", " 0"},
        // one character too long: consumed whole, refused, buffer intact
        {"abcdefghijabcdefghij 0", answer::bad, "abcdefghijabcdefghi", " 0"},
        {"a/b", answer::ok, "a/b", ""},
        {"", answer::end, "", ""},
        {"  \r\n", answer::end, "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.in);
        mem_stream s(r.in);
        char word[MAX_NAME_LEN + 2];
        // The reader is told the buffer is one byte shorter than it is, so the last '#' must
        // survive. The fill also means that even the end rows need a terminator written to compare
        // equal to "".
        std::memset(word, '#', sizeof word);
        EXPECT_EQ(read_word(s.f, word, MAX_NAME_LEN + 1), r.a);
        EXPECT_STREQ(word, r.word);
        EXPECT_EQ(word[MAX_NAME_LEN + 1], '#') << "wrote past the buffer";
        EXPECT_EQ(s.rest(), r.rest);
    }
}

TEST(DiscardLine, DropsTheRestOfTheLineWithItsLineFeed)
{
    mem_stream s("bad answer\n1\n");
    discard_line(s.f);
    EXPECT_EQ(s.rest(), "1\n");
    // Without a line feed, the discard has to stop at end of file instead of looping.
    mem_stream last("no line end");
    discard_line(last.f);
    EXPECT_EQ(last.rest(), "");
}
