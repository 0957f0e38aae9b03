// Whole files as bytes and scratch files as doubles, for the tests and the
// benchmarks (header only, so a benchmark needs no test library).
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Reads a whole file; empty when it does not exist.
inline std::string read_file(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
}

// Doubles as the scratch files hold them: 8 bytes each, little-endian.
inline std::string double_bytes(const std::vector<double>& values)
{
    std::string bytes;
    bytes.reserve(values.size() * 8);
    for (double v : values) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        for (int b = 0; b < 8; ++b)
            bytes.push_back(static_cast<char>((bits >> (8 * b)) & 0xff));
    }
    return bytes;
}

// A scratch file ("data.zx", "data.zw") written from / read into doubles;
// a trailing partial double is not read.
inline void write_doubles(const std::filesystem::path& p, const std::vector<double>& values)
{
    write_file(p, double_bytes(values));
}

inline std::vector<double> read_doubles(const std::filesystem::path& p)
{
    const std::string bytes = read_file(p);
    std::vector<double> values(bytes.size() / 8);
    for (std::size_t k = 0; k < values.size(); ++k) {
        std::uint64_t bits = 0;
        for (int b = 0; b < 8; ++b)
            bits |= std::uint64_t{static_cast<unsigned char>(bytes[8 * k + static_cast<std::size_t>(b)])}
                    << (8 * b);
        std::memcpy(&values[k], &bits, sizeof bits);
    }
    return values;
}
