#include "spread/link.h"

#include <time.h>

void poll_pause::wait()
{
    // 50 us doubling up to 2 ms: a block in a stream is taken at once, an
    // idle rank wakes 500 times a second.
    constexpr long FIRST_NS = 50'000;
    constexpr int STEPS = 6;
    const long ns = FIRST_NS << (step_ < STEPS ? step_ : STEPS - 1);
    if (step_ < STEPS)
        ++step_;
    timespec ts{0, ns};
    ::nanosleep(&ts, nullptr);
}
