// Child processes for the benchmarks: a case that runs in a forked child
// has a peak memory of its own, and whatever it prints, maps or leaves
// running ends with it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <type_traits>

// Forks a child that runs `body` and ends with the status it returns (a
// body that never returns is killed by its parent). Buffered output is
// flushed first, so that the child does not write it a second time.
// -1 when no child could be made.
template <class Body>
pid_t start_child(Body body)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    return pid;
}

// Waits for a child: its exit status, -1 when a signal ended it; its
// resource use in `use` when given.
inline int wait_child(pid_t pid, rusage* use = nullptr)
{
    int st = 0;
    if (::wait4(pid, &st, 0, use) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The peak resident memory of this process (VmHWM) starts again from the
// current one: after a fork, the figures are the child's own.
inline void reset_peak_memory()
{
    if (std::FILE* c = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", c);
        std::fclose(c);
    }
}

// The peak resident memory of this process in KiB.
inline long peak_memory_kib()
{
    long kib = -1;
    if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr)
            if (std::strncmp(line, "VmHWM:", 6) == 0)
                kib = std::atol(line + 6);
        std::fclose(f);
    }
    if (kib < 0) {
        rusage ru{};
        ::getrusage(RUSAGE_SELF, &ru);
        kib = ru.ru_maxrss;
    }
    return kib;
}

// Runs `work(T&)` in a forked child, its peak memory counted from the fork,
// and brings the figures back through a pipe. True when `work` returned
// true, the child sent a whole T and ended with status 0. What `work`
// throws is printed on standard error and counts as a failure.
template <class T, class Work>
bool figures_from_child(Work work, T& out)
{
    static_assert(std::is_trivially_copyable_v<T>, "the figures go through a pipe as bytes");
    int fd[2];
    if (::pipe(fd) != 0)
        return false;
    const pid_t pid = start_child([&] {
        ::close(fd[0]);
        reset_peak_memory();
        T f{};
        bool ok = false;
        try {
            ok = work(f);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
        }
        const ssize_t sent = ::write(fd[1], &f, sizeof f);
        ::close(fd[1]);
        return sent == static_cast<ssize_t>(sizeof f) && ok ? 0 : 1;
    });
    ::close(fd[1]);
    if (pid < 0) {
        ::close(fd[0]);
        return false;
    }
    const ssize_t got = ::read(fd[0], &out, sizeof out);
    ::close(fd[0]);
    return wait_child(pid) == 0 && got == static_cast<ssize_t>(sizeof out);
}
