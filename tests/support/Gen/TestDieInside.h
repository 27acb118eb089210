// Kills a writer at a chosen store: a child process runs the real operation
// with the page that holds `at` made read-only in its own mapping, and dies
// by SIGKILL at the first store into that page. Every store the operation
// made before it (the lock taken, an entry filled) stays in the segment, and
// the kernel treats the lock as it treats any dead holder's.
#ifndef VORM_TEST_DIEINSIDE_H
#define VORM_TEST_DIEINSIDE_H

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <string>

namespace testdie {

inline uintptr_t pageOf(const void* p) {
    const uintptr_t sz = (uintptr_t)sysconf(_SC_PAGESIZE);
    return reinterpret_cast<uintptr_t>(p) & ~(sz - 1);
}

// True when [p, p + n) touches the page of q.
inline bool sharesPage(const void* p, size_t n, const void* q) {
    const uintptr_t pq = pageOf(q);
    return pageOf(p) == pq || pageOf(static_cast<const char*>(p) + (n ? n - 1 : 0)) == pq;
}

inline void killSelf(int) {
    raise(SIGKILL);
}

// Runs op in a child that dies at its first store into the page of `at`.
// The result: "" when the child died by SIGKILL, else what happened.
template <class F> std::string dieWritingTo(const void* at, F op) {
    const pid_t pid = fork();
    if (pid < 0)
        return "fork failed";
    if (pid == 0) {
        struct sigaction sa {};
        sa.sa_handler = killSelf;
        sigaction(SIGSEGV, &sa, nullptr);
        sigaction(SIGBUS, &sa, nullptr);
        const long sz = sysconf(_SC_PAGESIZE);
        if (mprotect(reinterpret_cast<void*>(pageOf(at)), (size_t)sz, PROT_READ) != 0)
            _exit(2);
        op();
        _exit(3); // the store never came
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid)
        return "waitpid failed";
    if (WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL)
        return "";
    if (WIFEXITED(st))
        return "child exited with " + std::to_string(WEXITSTATUS(st));
    return "child ended by signal " + std::to_string(WTERMSIG(st));
}

} // namespace testdie

#endif
