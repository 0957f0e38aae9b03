// The console answer readers on any bytes, in any order of calls. Every
// call is checked against the bytes it consumed: a word is exactly the
// non-blank run it took (cut to the buffer), an integer is what strtoll
// makes of the same characters, and a discarded line ends at a line feed.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/console.h"

namespace {

constexpr int MAX_CALLS = 64;

bool is_space(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

[[noreturn]] void finding(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

void check_word(const std::string& taken, const char* word, int cap, answer a)
{
    std::size_t p = 0;
    while (p < taken.size() && is_space(taken[p]))
        ++p;
    const std::string run = taken.substr(p);
    for (char ch : run)
        if (is_space(ch))
            finding("read_word took white space after the word");
    // The word may hold zero bytes from the input, so its length is that of
    // the run taken, cut to the buffer, and its terminator must stand there.
    const std::size_t len = std::min(run.size(), static_cast<std::size_t>(cap - 1));
    if (word[len] != '\0')
        finding("read_word left its word unterminated or filled past it");
    if (a == answer::end) {
        if (!run.empty())
            finding("read_word reported the end but took a word");
        return;
    }
    if (run.empty() || std::memcmp(run.data(), word, len) != 0)
        finding("read_word returned other characters than it took");
    if ((a == answer::ok) != (run.size() <= static_cast<std::size_t>(cap - 1)))
        finding("read_word misjudged the word length");
}

void check_int(const std::string& taken, int value, answer a)
{
    std::size_t p = 0;
    while (p < taken.size() && is_space(taken[p]))
        ++p;
    const std::string run = taken.substr(p);
    if (a == answer::end) {
        if (!run.empty())
            finding("read_int reported the end but took characters");
        return;
    }
    std::size_t digits_at = !run.empty() && (run[0] == '+' || run[0] == '-') ? 1 : 0;
    for (std::size_t i = digits_at; i < run.size(); ++i)
        if (run[i] < '0' || run[i] > '9')
            finding("read_int took a character that is no digit");
    const bool has_digits = run.size() > digits_at;
    if (!has_digits) {
        if (a == answer::ok)
            finding("read_int accepted a number without digits");
        return;
    }
    errno = 0;
    const long long ref = std::strtoll(run.c_str(), nullptr, 10);
    const bool in_range = errno == 0 && ref >= INT_MIN && ref <= INT_MAX;
    if ((a == answer::ok) != in_range)
        finding("read_int misjudged the range");
    if (a == answer::ok && ref != value)
        finding("read_int gave another value than strtoll");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    // Byte 0 chooses the sequence of calls, byte 1 the word buffer size;
    // the rest is standard input.
    const unsigned ops = data[0];
    const int cap = 1 + data[1] % 32;
    const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
    std::FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
    if (in == nullptr)
        return 0;
    auto word = std::make_unique<char[]>(static_cast<std::size_t>(cap));
    for (int call = 0; call < MAX_CALLS; ++call) {
        const long before = std::ftell(in);
        const int op = static_cast<int>((ops >> (2 * (call % 4))) & 3u);
        answer a = answer::ok;
        int value = 0;
        if (op == 0 || op == 3) {
            a = read_word(in, word.get(), cap);
        } else if (op == 1) {
            a = read_int(in, value);
        } else {
            discard_line(in);
        }
        const long after = std::ftell(in);
        if (before < 0 || after < before)
            finding("stream position went backwards");
        const std::string taken =
            input.substr(static_cast<std::size_t>(before),
                                  static_cast<std::size_t>(after - before));
        if (op == 0 || op == 3)
            check_word(taken, word.get(), cap, a);
        else if (op == 1)
            check_int(taken, value, a);
        else if (!taken.empty() && taken.back() != '\n' && std::fgetc(in) != EOF)
            finding("discard_line stopped before a line feed");
        if (std::feof(in))
            break;
    }
    std::fclose(in);
    return 0;
}
