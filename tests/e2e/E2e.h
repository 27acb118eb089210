// Shared set-up of the end-to-end scenarios: harness options whose run
// directory is the build tree's e2e-run/<suite>.<test> (outside /tmp, which
// the namespaces hide, and kept after the test for its logs), and the raw
// sockets of the scenarios that speak to the processes themselves.
#ifndef VORM_E2E_H
#define VORM_E2E_H

#include "LocalPlatform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace e2e {

inline vormlocal::Options options() {
    vormlocal::Options o;
    o.buildDir = VORM_TEST_BINARY_DIR;
    o.sourceDir = VORM_TEST_SOURCE_DIR;
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = t != nullptr ? std::string(t->test_suite_name()) + "." + t->name() : "e2e";
    for (char& c : name)
        if (c == '/')
            c = '_';
    o.runDir = o.buildDir + "/e2e-run/" + name;
    // A fresh directory for each test (once: a second call in the same test
    // keeps what the first platform wrote); logs of an earlier run of the
    // test would confuse line waits.
    static std::set<std::string> cleared;
    if (cleared.insert(o.runDir).second) {
        std::string cmd = "rm -rf '" + o.runDir + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "e2e: cannot clear %s\n", o.runDir.c_str());
    }
    // The scenarios read the processes' trace lines; a figure measured at
    // the production level asks for kProductionLogLevel itself.
    o.logLevel = vormlocal::kTraceLogLevel;
    o.progress = [](const std::string& s) {
        printf("[harness] %s\n", s.c_str());
        fflush(stdout);
    };
    return o;
}

// Rows of a table in database host 1 or 2 once they number `want`, or what
// they number after ms (the mirror writes after the answers).
inline long waitRows(const vormlocal::Platform& p, int host, const std::string& table, long want,
                     int ms = 5000) {
    long r = -1;
    for (int waited = 0;; waited += 20) {
        r = p.dbRows(host, table);
        if (r == want || waited >= ms)
            return r;
        usleep(20000);
    }
}

// A figure: a test property (in the XML report) and a line on stdout.
inline void figure(const std::string& key, double value, const std::string& unit) {
    ::testing::Test::RecordProperty(key, std::to_string(value));
    printf("figure: %s = %.1f %s\n", key.c_str(), value, unit.c_str());
    fflush(stdout);
}

// A non-blocking TCP connection (close-on-exec) to ip:port made within ms,
// with a receive buffer of rcvBuf bytes where positive and TCP_NODELAY where
// asked; -1 when it is not made.
inline int connectTo(const std::string& ip, int port, int ms = 1000, int rcvBuf = 0,
                     bool noDelay = true) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (rcvBuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof(rcvBuf));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) {
        close(fd);
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        if (errno != EINPROGRESS) {
            close(fd);
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof(err);
        if (poll(&p, 1, ms) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
            err != 0) {
            close(fd);
            return -1;
        }
    }
    if (noDelay) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    return fd;
}

// All of b on a non-blocking socket within ms; false on an error or when the
// time is up.
inline bool sendAll(int fd, const std::string& b, int ms = 1000) {
    size_t off = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (off < b.size()) {
        ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += (size_t)n;
            continue;
        }
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || std::chrono::steady_clock::now() > end)
            return false;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 10);
    }
    return true;
}

// The pid of the platform's process of that name, or -1.
inline pid_t pidOf(const vormlocal::Platform& p, const std::string& name) {
    for (const vormlocal::ProcInfo& pi : p.processes())
        if (pi.name == name)
            return pi.pid;
    return -1;
}

} // namespace e2e

#endif
