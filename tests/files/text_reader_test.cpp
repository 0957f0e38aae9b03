// The token grammar of the text files and the block reader under it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "files/text_reader.h"
#include "base/console.h"

namespace {

TEST(ParseRealToken, AcceptsWholeFiniteDecimalsOnly)
{
    struct row {
        const char* tok;
        bool ok;
        double value;
    };
    // The two ends of the range are treated differently: 1e-400 is too small for a double and is
    // accepted as 0, while 1e999 and 1.8e308 are too large and are refused. A point needs a digit
    // on at least one side, an exponent needs digits of its own, and the names and hexadecimal
    // forms that strtod would take are refused.
    const row rows[] = {
        {"5", true, 5.0},          {"5.", true, 5.0},        {".5", true, 0.5},
        {"-0.25", true, -0.25},    {"+3", true, 3.0},        {"5.1", true, 5.1},
        {"1.2345678900e+02", true, 123.456789}, {"1E3", true, 1000.0},
        {"2e-3", true, 0.002},     {"-.5e1", true, -5.0},    {"1e-400", true, 0.0},
        {"0.0", true, 0.0},        {"4.9406564584124654e-324", true, 4.9406564584124654e-324},
        {"1.7976931348623157e308", true, 1.7976931348623157e308},
        {"", false, 0},            {"+", false, 0},          {"-", false, 0},
        {".", false, 0},           {"-.", false, 0},         {"e5", false, 0},
        {".e5", false, 0},         {"1e", false, 0},         {"1e+", false, 0},
        {"1.5.2", false, 0},       {"1,5", false, 0},        {"nan", false, 0},
        {"NaN", false, 0},         {"inf", false, 0},        {"-infinity", false, 0},
        {"0x1p3", false, 0},       {"0x10", false, 0},       {"1e999", false, 0},
        {"-1e400", false, 0},      {"1.8e308", false, 0},    {"++1", false, 0},
        {"1-", false, 0},          {"1e5x", false, 0},       {"1d5", false, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.tok);
        // A start value that no accepted row expects, so both a missing store and a store on
        // refusal show up.
        double v = -7.0;
        EXPECT_EQ(parse_real_token(r.tok, v), r.ok);
        if (r.ok)
            EXPECT_EQ(v, r.value);
        else
            EXPECT_EQ(v, -7.0) << "a refused token leaves the value alone";
    }
    // Minus zero equals zero in a comparison, so the lost sign would go unnoticed without signbit.
    double v = 1.0;
    ASSERT_TRUE(parse_real_token("-1e-400", v));
    EXPECT_TRUE(v == 0.0 && std::signbit(v));
}

// Covers inputs where a shortcut through integer arithmetic would round wrongly. 9007199254740993
// is 2^53 + 1, halfway between two doubles, and has to go to the even neighbour 9007199254740992;
// the thirty-digit number does not fit 64 bits at all.
TEST(ParseRealToken, RoundsLikeStrtod)
{
    // long mantissas and values at the edge of the subnormals
    for (const char* tok : {"0.1", "3.14159265358979323846264338327950288", "2.2250738585072011e-308",
                            "123456789012345678901234567890", "9007199254740993", "1e-320"}) {
        SCOPED_TRACE(tok);
        double v = 0.0;
        ASSERT_TRUE(parse_real_token(tok, v));
        EXPECT_EQ(v, std::strtod(tok, nullptr));
    }
}

TEST(ParseIntToken, AcceptsSignAndDigitsWithinInt)
{
    struct row {
        const char* tok;
        bool ok;
        int value;
    };
    // Both limits of int are tested with their first value outside. The smallest is written as
    // -2147483647 - 1 because the literal 2147483648 does not fit an int, so negating it would
    // give a wider type.
    const row rows[] = {
        {"0", true, 0},        {"150", true, 150},  {"+4", true, 4},
        {"-1", true, -1},      {"00002", true, 2},  {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0}, {"-2147483649", false, 0}, {"99999999999999999999", false, 0},
        {"", false, 0},        {"+", false, 0},     {"-", false, 0},
        {"1.0", false, 0},     {"2x", false, 0},    {"1e2", false, 0},
        {" 1", false, 0},      {"0x10", false, 0},  {"+-1", false, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.tok);
        int v = -7;
        EXPECT_EQ(parse_int_token(r.tok, v), r.ok);
        EXPECT_EQ(v, r.ok ? r.value : -7);
    }
}

// A temporary file holding `bytes`, rewound.
struct temp_text {
    // Opened by the member initializer, so it is ready when the constructor body writes to it; a
    // tmpfile disappears by itself once closed.
    std::FILE* f = std::tmpfile();
    explicit temp_text(const std::string& bytes)
    {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::rewind(f);
    }
    ~temp_text() { std::fclose(f); }
};

std::vector<std::string> all_tokens(const std::string& bytes)
{
    // Declared before the reader so that it is destroyed after it: the reader works on this FILE
    // and does not outlive it.
    temp_text t(bytes);
    text_reader in(t.f, "t.ind");
    std::vector<std::string> toks;
    // The reader hands out views; storing them as strings lets the result outlive the reader.
    for (std::string_view tok; in.next(tok);)
        toks.emplace_back(tok);
    return toks;
}

TEST(TextReader, SplitsOnAnyWhiteSpace)
{
    const std::vector<std::string> want{"1", "-2.5", "x", "3e4"};
    for (const char* text : {"1 -2.5 x 3e4", "1 -2.5 x 3e4\n", "1\r\n-2.5\r\nx\r\n3e4\r\n",
                             "\n\n  1\t-2.5\v\fx   3e4  ", "1\n-2.5\nx\n3e4"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(all_tokens(text), want);
    }
    EXPECT_TRUE(all_tokens("").empty());
    EXPECT_TRUE(all_tokens(" \r\n\t").empty());
}

// Tokens of every length straddle the block boundaries of the reader, and
// the last token has no white space behind it.
TEST(TextReader, TokensAcrossBlockBoundariesAndAtTheEnd)
{
    std::string text;
    std::vector<std::string> want;
    // Token lengths change with i % 37, and every fifth separator is two characters long, so the
    // boundaries fall at shifting places in tokens and separators. Token 38, for example, is "38"
    // followed by one 7.
    for (int i = 0; text.size() < 3 * 65536 + 100; ++i) {
        std::string tok = std::to_string(i) + std::string(static_cast<std::size_t>(i % 37), '7');
        text += tok + (i % 5 == 0 ? "\r\n" : " ");
        want.push_back(tok);
    }
    text += "12345";
    want.push_back("12345");
    EXPECT_EQ(all_tokens(text), want);
}

TEST(TextReader, RefusesOverlongToken)
{
    // One character over the limit. The "1" in front must still come out before the stop, and the
    // end of the test shows that exactly MAX_TOKEN characters pass.
    const std::string text = "1 " + std::string(text_reader::MAX_TOKEN + 1, '5') + " 2";
    temp_text t(text);
    text_reader in(t.f, "t.ind");
    std::string_view tok;
    ASSERT_TRUE(in.next(tok));
    try {
        in.next(tok);
        FAIL() << "no stop";
    } catch (const run_error& e) {
        EXPECT_STREQ(e.what(), "Fehler: t.ind: Eintrag laenger als 4096 Zeichen");
    }
    const std::string longest = std::string(text_reader::MAX_TOKEN, '5');
    EXPECT_EQ(all_tokens("1 " + longest), (std::vector<std::string>{"1", longest}));
}

// Behind the values a run uses: only finite reals count, and a token too
// long to be one is passed over, also where it runs across the reader's
// blocks, instead of stopping the run.
TEST(TextReader, CountsTheNumbersLeftWithoutStopping)
{
    // Longer than the token limit and than several blocks together, so passing over it takes more
    // than one refill.
    const std::string huge(3 * 65536, 'x');
    struct row {
        std::string tail;
        long long numbers;
    };
    // In the third row 4, 4, 5. and -2 count, while nan and 1e999 do not. In the last row the 9
    // put in front, 65530 blanks and " 3 " fill 65534 bytes, so the huge token begins two bytes
    // before offset 65536.
    const row rows[] = {
        {"", 0},
        {" kein Wert\n", 0},
        {" 4 4\n5. nan 1e999 -2\r\n", 4},
        {" " + std::string(text_reader::MAX_TOKEN + 1, '5') + " 7", 1},
        {" 1 " + huge + " 2 " + huge, 2},
        {std::string(65530, ' ') + " 3 " + huge + "\n4", 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.tail.substr(0, 20));
        // The 9 stands for the values a run uses: it is taken with next, and counting starts
        // behind it.
        temp_text t("9" + r.tail);
        text_reader in(t.f, "t.ind");
        std::string_view tok;
        ASSERT_TRUE(in.next(tok));
        EXPECT_EQ(in.count_numbers_left(), r.numbers);
    }
}

// The line of each token, for messages; a byte order mark is named.
TEST(TextReader, LineOfTheTokenAndTheByteOrderMark)
{
    temp_text t("\r\n3 1\n\n 2 x\n");
    text_reader in(t.f, "t.inz");
    std::string_view tok;
    std::vector<long long> lines;
    while (in.next(tok))
        lines.push_back(in.line());
    EXPECT_EQ(lines, (std::vector<long long>{2, 2, 4, 4}));
    // The literal is split because a hexadecimal escape takes every hex digit that follows;
    // joined, the 150 would become part of the last escape.
    temp_text marked("\xEF\xBB\xBF" "150 2 4 4\n");
    text_reader bom(marked.f, "t.inz");
    EXPECT_THROW(bom.next(tok), run_error);
    EXPECT_EQ(printable("\xEF\xBB\xBF" "150\t'"), "\\xEF\\xBB\\xBF150\\x09'");
}

}  // namespace
