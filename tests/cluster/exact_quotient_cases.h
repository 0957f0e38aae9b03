// Dividends whose quotient by b lies next to a rounding boundary, where a
// quotient computed without a division goes wrong first: for the tests and
// exact_math_bench.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

// With b = B 2^(e - 53) (B an integer of 53 bits) and A likewise, A / B
// lies n / (2^s B) from the boundary (2K + 1) / 2^s, where 2^s A - (2K + 1) B
// = n (s = 53 for quotients in [1, 2), 54 below 1). Taken from the
// boundary's side: with B = 2^t B_o, (2K + 1) B_o = -n / 2^t modulo
// 2^(s - t), for every odd n / 2^t with |n| <= 16. Each A comes out as
// A 2^(e - 53 + shift).
inline std::vector<double> near_boundary_dividends(double b, int shift)
{
    std::vector<double> out;
    int e;
    const double bm = std::frexp(b, &e);
    const auto B = static_cast<std::uint64_t>(std::ldexp(bm, 53));
    const int t = __builtin_ctzll(B);
    const std::uint64_t b_odd = B >> t;
    std::uint64_t inverse = b_odd;  // b_odd^-1 modulo 2^64, by Newton's steps
    for (int k = 0; k < 6; ++k)
        inverse *= 2 - b_odd * inverse;
    for (int s = 53; s <= 54; ++s) {
        if (s - t < 1)
            continue;
        const std::uint64_t mod = std::uint64_t{1} << (s - t);
        for (long long n = -16; n <= 16; ++n) {
            if (n == 0 || t > 4 || n % (1LL << t) != 0 || (n / (1LL << t)) % 2 == 0)
                continue;
            const std::uint64_t c = (static_cast<std::uint64_t>(-(n / (1LL << t))) * inverse) & (mod - 1);
            // The odd 2K + 1 in [2^53, 2^54) of that residue: the first two.
            std::uint64_t odd = c;
            while (odd < (std::uint64_t{1} << 53))
                odd += mod;
            for (int j = 0; j < 2 && odd < (std::uint64_t{1} << 54); ++j, odd += mod) {
                const __int128 num = static_cast<__int128>(odd) * B + n;
                const auto A = static_cast<std::uint64_t>(num >> s);
                if ((num & ((static_cast<__int128>(1) << s) - 1)) != 0 || A < (std::uint64_t{1} << 52) ||
                    A >= (std::uint64_t{1} << 53))
                    continue;
                out.push_back(std::ldexp(static_cast<double>(A), e - 53 + shift));
            }
        }
    }
    return out;
}
