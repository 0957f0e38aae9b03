// The signals that interrupt a run from outside: a key at the terminal, a
// kill, a closed terminal. Workers keep them blocked so that they reach the
// caller's thread; writes that must not be cut hold them off; the cleanup
// handler catches them (and SIGPIPE, which a write raises itself).
#pragma once

#include <signal.h>

inline constexpr int INTERRUPTING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The set of INTERRUPTING_SIGNALS, for pthread_sigmask.
inline sigset_t interrupting_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : INTERRUPTING_SIGNALS)
        sigaddset(&set, sig);
    return set;
}

// Calls f(sig) for every signal the cleanup handler catches: the
// interrupting ones and SIGPIPE.
template <class F>
void for_each_cleanup_signal(F f)
{
    for (int sig : INTERRUPTING_SIGNALS)
        f(sig);
    f(SIGPIPE);
}
