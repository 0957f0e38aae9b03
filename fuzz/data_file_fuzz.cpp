// Data file conversion from any bytes, run for real in a private temporary
// tree. Every outcome is checked against a plain reference: the input split
// at white space and each token read with strtod. A clean conversion must
// leave exactly those doubles in "data.zx"; a refusal must be the one the
// reference predicts.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "files/dataset_files.h"
#include "files/text_reader.h"
#include "base/console.h"

namespace {

constexpr int READ_BLOCK = 1 << 16;  // the reader's buffer; padding puts tokens across its edge

// The reference side is no target of the fuzzing: uninstrumented, it
// neither steers the search nor slows it down.
#define REFERENCE __attribute__((no_sanitize("coverage")))

run_state& state()
{
    static auto rs = std::make_unique<run_state>();
    return *rs;
}

REFERENCE bool is_space(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

REFERENCE std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> tokens;
    std::size_t p = 0;
    while (p < text.size()) {
        while (p < text.size() && is_space(text[p]))
            ++p;
        std::size_t b = p;
        while (p < text.size() && !is_space(text[p]))
            ++p;
        if (p > b)
            tokens.push_back(text.substr(b, p - b));
    }
    return tokens;
}

// A finite decimal real: strtod takes the whole token, and it is no hex,
// inf or nan spelling (strtod also knows those, the data files do not).
REFERENCE bool reference_real(const std::string& tok, double& v)
{
    if (tok.find_first_of("xXnNiIpP") != std::string::npos)
        return false;
    char* end = nullptr;
    v = std::strtod(tok.c_str(), &end);
    return end == tok.c_str() + tok.size() && std::isfinite(v) &&
           std::strchr(" \t\n\r\v\f", tok[0]) == nullptr;
}

enum class outcome { ok, ends, not_number, too_long, byte_order_mark };

REFERENCE outcome expected(const std::vector<std::string>& tokens, std::size_t needed,
                 std::vector<double>& values)
{
    // The reader names a byte order mark in front of the first token.
    if (!tokens.empty() && tokens[0].size() <= static_cast<std::size_t>(text_reader::MAX_TOKEN) &&
        tokens[0].rfind("\xEF\xBB\xBF", 0) == 0)
        return outcome::byte_order_mark;
    for (std::size_t i = 0; i < needed; ++i) {
        if (i >= tokens.size())
            return outcome::ends;
        if (tokens[i].size() > static_cast<std::size_t>(text_reader::MAX_TOKEN))
            return outcome::too_long;
        double v = 0.0;
        if (!reference_real(tokens[i], v))
            return outcome::not_number;
        values.push_back(v);
    }
    return outcome::ok;
}

outcome classify(const char* message)
{
    if (std::strstr(message, "endet vor Datensatz") != nullptr)
        return outcome::ends;
    if (std::strstr(message, "keine endliche Zahl") != nullptr)
        return outcome::not_number;
    if (std::strstr(message, "Eintrag laenger als") != nullptr)
        return outcome::too_long;
    if (std::strstr(message, "Byte-Order-Markierung") != nullptr)
        return outcome::byte_order_mark;
    std::fprintf(stderr, "unexpected refusal: %s\n", message);
    std::abort();
}

std::string read_all(const char* name)
{
    std::string bytes;
    std::FILE* f = std::fopen(name, "rb");
    if (f == nullptr)
        return bytes;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        bytes.append(buf, n);
    std::fclose(f);
    return bytes;
}

char tree_root[] = "/tmp/fuzzclust-fuzz-XXXXXX";

void remove_tree()
{
    for (const char* rel : {"/dats/fuzz.ind", "/work/data.zx", "/dats", "/work", ""})
        std::remove((std::string(tree_root) + rel).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (mkdtemp(tree_root) == nullptr)
        std::abort();
    std::atexit(remove_tree);
    const std::string dats = std::string(tree_root) + "/dats";
    const std::string work = std::string(tree_root) + "/work";
    if (mkdir(dats.c_str(), 0700) != 0 || mkdir(work.c_str(), 0700) != 0 ||
        chdir(work.c_str()) != 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    run_state& rs = state();
    std::memset(&rs, 0, sizeof rs);
    std::snprintf(rs.dataset, sizeof rs.dataset, "fuzz");
    rs.dim = 1 + data[0] % 16;
    rs.n_data = 1 + data[1] % 64;
    // The spare bits: 1 to 4 workers, and pieces from a few bytes up, so
    // that tokens fall across the pieces the workers parse.
    rs.n_threads = 1 + (data[1] >> 6);
    const std::size_t piece = (data[0] >> 4) == 0 ? number_windows::PIECE_BYTES
                                                   : static_cast<std::size_t>(data[0] >> 4) * 3;
    std::string text;
    // For a quarter of the inputs, leading white space that pushes the
    // first tokens across the edge of the reader's buffer.
    if ((data[2] & 0xc0) == 0xc0)
        text.assign(static_cast<std::size_t>(READ_BLOCK - (data[2] & 0x3f)), '\n');
    text.append(reinterpret_cast<const char*>(data + 3), size - 3);
    {
        std::FILE* f = std::fopen("../dats/fuzz.ind", "wb");
        if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() ||
            std::fclose(f) != 0)
            std::abort();
    }
    std::remove("data.zx");

    const std::size_t needed = static_cast<std::size_t>(rs.n_data) * rs.dim;
    std::vector<double> want;
    const outcome predicted = expected(split(text), needed, want);
    outcome got = outcome::ok;
    try {
        convert_data_from(rs, "../dats/fuzz.ind", trace(), piece);
    } catch (const run_error& e) {
        if (std::strncmp(e.what(), "Fehler: ", 8) != 0)
            std::abort();
        got = classify(e.what());
    }
    if (got != predicted) {
        std::fprintf(stderr, "predicted outcome %d, got %d\n", static_cast<int>(predicted),
                     static_cast<int>(got));
        std::abort();
    }
    if (got == outcome::ok) {
        const std::string zx = read_all("data.zx");
        if (zx.size() != needed * sizeof(double) ||
            std::memcmp(zx.data(), want.data(), zx.size()) != 0) {
            std::fprintf(stderr, "data.zx differs from the reference conversion\n");
            std::abort();
        }
    }
    return 0;
}
