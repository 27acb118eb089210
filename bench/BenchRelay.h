// The raw two-hop relay that the table-control benchmarks measure the hub
// and the worker against: user -> relay -> relay2 -> relay -> user, each a
// process of its own on loopback TCP. relay forwards whatever it reads,
// both ways; relay2 answers every whole request it has read with one
// answer-sized message, all of a read's answers in one write. So the anchor
// moves the same bytes as the system, with the fewest calls the road allows.
#ifndef VORM_BENCH_BENCHRELAY_H
#define VORM_BENCH_BENCHRELAY_H

#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace benchrelay {

// A TCP connection to ip:port with no-delay, retried for two seconds while
// nobody listens yet; -1 when it never connects.
inline int tcpConnect(const std::string& ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    for (int i = 0; i < 200; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, (sockaddr*)&a, sizeof(a)) == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            return fd;
        }
        close(fd);
        usleep(10000);
    }
    return -1;
}

// A listener on 127.0.0.1 at a port the system picks (*port); -1 on failure.
inline int tcpListen(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t l = sizeof(a);
    if (bind(fd, (sockaddr*)&a, sizeof(a)) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, (sockaddr*)&a, &l) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

inline bool writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        p += k;
        n -= (size_t)k;
    }
    return true;
}

// relay2: answers every whole request (reqLen bytes) with ansLen bytes.
[[noreturn]] inline void relay2(int lis, size_t reqLen, size_t ansLen) {
    int fd = accept(lis, nullptr, nullptr);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::vector<char> buf(1 << 20);
    const std::string ans(ansLen, 'a');
    size_t have = 0;
    for (;;) {
        ssize_t k = recv(fd, buf.data() + have, buf.size() - have, 0);
        if (k <= 0)
            _exit(0);
        have += (size_t)k;
        const size_t n = have / reqLen;
        std::string out;
        for (size_t i = 0; i < n; i++)
            out += ans;
        if (!out.empty() && !writeAll(fd, out.data(), out.size()))
            _exit(0);
        memmove(buf.data(), buf.data() + n * reqLen, have - n * reqLen);
        have -= n * reqLen;
    }
}

// relay: forwards bytes both ways between its user and relay2.
[[noreturn]] inline void relay(int lis, int nextPort) {
    int up = accept(lis, nullptr, nullptr);
    int down = tcpConnect("127.0.0.1", nextPort);
    int one = 1;
    setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::vector<char> buf(1 << 20);
    for (;;) {
        pollfd p[2] = {{up, POLLIN, 0}, {down, POLLIN, 0}};
        if (poll(p, 2, -1) < 0)
            _exit(0);
        for (int i = 0; i < 2; i++) {
            if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            ssize_t k = recv(p[i].fd, buf.data(), buf.size(), 0);
            if (k <= 0 || !writeAll(i == 0 ? down : up, buf.data(), (size_t)k))
                _exit(0);
        }
    }
}

// A child process running body, killed when this process ends.
inline pid_t forkChild(const std::function<void()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        body();
        _exit(0);
    }
    return pid;
}

// Starts relay2 and relay and returns the user's connection to relay
// (-1 on failure); the two children go into kids.
inline int startRelays(size_t reqLen, size_t ansLen, std::vector<pid_t>* kids) {
    int p2 = 0, p1 = 0;
    int l2 = tcpListen(&p2);
    int l1 = tcpListen(&p1);
    if (l1 < 0 || l2 < 0)
        return -1;
    kids->push_back(forkChild([l2, reqLen, ansLen] { relay2(l2, reqLen, ansLen); }));
    kids->push_back(forkChild([l1, p2] { relay(l1, p2); }));
    close(l1);
    close(l2);
    return tcpConnect("127.0.0.1", p1);
}

} // namespace benchrelay

#endif
