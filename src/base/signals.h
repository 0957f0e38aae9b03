// The signals that interrupt a run from outside: a key at the terminal, a
// kill, a closed terminal. Workers keep them blocked so that they reach the
// caller's thread; writes that must not be cut hold them off; the cleanup
// handler catches them (and SIGPIPE, which a write raises itself).
#pragma once

#include <pthread.h>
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

// Holds every signal the cleanup handler catches off in the calling thread
// for the length of a scope: what changes inside (files renamed, entries of
// the handler's table) is seen by the handler all done or not begun; a
// signal meanwhile is handled at the end of the scope.
class cleanup_signals_held {
public:
    cleanup_signals_held()
    {
        sigset_t set;
        sigemptyset(&set);
        for_each_cleanup_signal([&](int sig) { sigaddset(&set, sig); });
        pthread_sigmask(SIG_BLOCK, &set, &before_);
    }
    cleanup_signals_held(const cleanup_signals_held&) = delete;
    cleanup_signals_held& operator=(const cleanup_signals_held&) = delete;
    ~cleanup_signals_held() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

private:
    sigset_t before_;
};
