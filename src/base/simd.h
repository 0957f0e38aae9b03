// The vectors of the fast kernels: LANES doubles side by side, each lane
// rounded on its own exactly as the same operation on one double, so a
// kernel written with them gives the bits of its one-value loop. Loads and
// stores go through memcpy: any alignment, no aliasing assumptions.
//
// Two ways to use 256-bit vectors where the processor has them: a
// function marked FAST_KERNEL is compiled twice and the loader picks its
// version; code written with the processor's own intrinsics (for
// instructions the plain vectors do not name) asks cpu() which path to take.
#pragma once

#include <cstring>

namespace simd {

constexpr int LANES = 4;  // doubles per vector

typedef double vec __attribute__((vector_size(LANES * sizeof(double))));

// Vectors pass only between inlined helpers; GCC's note that their ABI
// changed in 4.6 concerns calls across objects.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

inline vec load(const double* p)
{
    vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(double* p, vec v) { std::memcpy(p, &v, sizeof v); }

inline vec splat(double d) { return vec{d, d, d, d}; }

#pragma GCC diagnostic pop

// What the processor offers the intrinsic paths, asked once.
struct cpu_features {
    bool avx2 = false;
    bool fma = false;
    bool popcnt = false;
};

inline const cpu_features& cpu()
{
    static const cpu_features features = [] {
        cpu_features f;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_cpu_init();
        f.avx2 = __builtin_cpu_supports("avx2");
        f.fma = __builtin_cpu_supports("fma");
        f.popcnt = __builtin_cpu_supports("popcnt");
#endif
        return f;
    }();
    return features;
}

}  // namespace simd

using simd::LANES;

// The parts of a kernel that cost, compiled a second time for processors
// with 256-bit vectors; both versions round every lane alike.
#define FAST_KERNEL __attribute__((target_clones("avx2", "default")))
