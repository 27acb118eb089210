// A command run through the shell, for the tests of the programs and
// scripts: its exit status (-1 where it did not exit), what it wrote on its
// standard output and error, and how long it took.
#ifndef VORM_TESTCOMMAND_H
#define VORM_TESTCOMMAND_H

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace gentest {

struct CommandRun {
    int status;
    std::string out;
    double seconds;
};

// cmd as the shell reads it; its standard error goes with its output, and
// its standard input is empty.
inline CommandRun runCommand(const std::string& cmd) {
    const auto t0 = std::chrono::steady_clock::now();
    CommandRun r{-1, "", 0};
    FILE* p = popen((cmd + " 2>&1 </dev/null").c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
}

} // namespace gentest

#endif
