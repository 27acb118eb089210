// One SIP OPTIONS over TCP and the first line of its response: the client
// of vorm-sipcli and of the local platform's in-process probe.
#ifndef VORM_SIPOPTIONSPROBE_H
#define VORM_SIPOPTIONSPROBE_H

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// Connects ip:port, sends an OPTIONS whose From user is `from`, and returns
// the response's first line ("SIP/2.0 ..."), or "" with the reason in *why
// when none came within ms.
inline std::string sipOptionsProbe(const char* ip, int port, int ms, const char* from,
                                   std::string* why = nullptr) {
    // The return value alone can't tell failures apart, since each one is an empty string. The
    // reason travels only through why, which is left untouched on success.
    auto fail = [why](const std::string& w) {
        if (why != nullptr)
            *why = w;
        return std::string();
    };
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    // The cast can wrap, 70000 becoming 4464, but the range test below looks at port itself and so
    // still rejects it.
    a.sin_port = htons((uint16_t)port);
    if (port <= 0 || port > 65535 || ms <= 0 || inet_pton(AF_INET, ip, &a.sin_addr) != 1)
        return fail("bad address");
    // Non-blocking, so that connect, send and recv can't outlast the time limit; waiting happens
    // in poll. Close-on-exec keeps the descriptor out of programs the host process starts.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(std::string("socket: ") + strerror(errno));
    const auto t0 = std::chrono::steady_clock::now();
    // One budget covers connecting, sending and receiving together: with ms 5000 and 1200 spent
    // connecting, 3800 remain. At 0, poll still reports what is ready but no longer waits.
    auto left = [&]() {
        long used = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - t0)
                        .count();
        return used >= ms ? 0 : (int)(ms - used);
    };
    // Every failure after socket() must leave through here, or the descriptor leaks. Callers build
    // the text first, so close() can't disturb the errno they report.
    auto done = [fd, &fail](const std::string& w) {
        close(fd);
        return fail(w);
    };
    if (connect(fd, (sockaddr*)&a, sizeof a) != 0) {
        if (errno != EINPROGRESS)
            return done(std::string("connect: ") + strerror(errno));
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        // Writable only means the attempt has ended, possibly in failure; SO_ERROR tells which. On
        // a timeout err stays 0, which selects the "timed out" text.
        if (poll(&p, 1, left()) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
            err != 0)
            return done(std::string("connect: ") + (err ? strerror(err) : "timed out"));
    }
    sockaddr_in me;
    socklen_t meLen = sizeof me;
    memset(&me, 0, sizeof me);
    getsockname(fd, (sockaddr*)&me, &meLen);
    char meIp[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &me.sin_addr, meIp, sizeof meIp);
    const unsigned mePort = ntohs(me.sin_port);
    // One number serves as branch, From tag and Call-ID. Pid 4711 (0x1267) and port 40000 (0x9c40)
    // give 00008e27.
    const unsigned tag = (unsigned)getpid() ^ mePort;
    char req[1024];
    int n =
        snprintf(req, sizeof req,
                 "OPTIONS sip:probe@%s:%d SIP/2.0\r\n"
                 "Via: SIP/2.0/TCP %s:%u;branch=z9hG4bK%08x\r\n"
                 "Max-Forwards: 70\r\n"
                 "From: <sip:%s@%s>;tag=%08x\r\n"
                 "To: <sip:probe@%s>\r\n"
                 "Call-ID: %08x@%s\r\n"
                 "CSeq: 1 OPTIONS\r\n"
                 "Contact: <sip:%s@%s:%u;transport=tcp>\r\n"
                 "Content-Length: 0\r\n\r\n",
                 ip, port, meIp, mePort, tag, from, meIp, tag, ip, tag, meIp, from, meIp, mePort);
    // snprintf returns the length it needed, so a long from shows up as n >= 1024. Sending n bytes
    // would then read past req.
    if (n <= 0 || n >= (int)sizeof req)
        return done("request too long");
    int sent = 0;
    while (sent < n) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, left()) != 1)
            return done("send timed out");
        ssize_t w = send(fd, req + sent, (size_t)(n - sent), MSG_NOSIGNAL);
        // EAGAIN goes back to poll, as does a partial send, which resumes at req + sent.
        if (w < 0 && errno != EAGAIN)
            return done(std::string("send: ") + strerror(errno));
        if (w > 0)
            sent += (int)w;
    }
    std::string in;
    // The whole buffer is searched, so a CR and LF split between two reads are still found. The
    // cap stops a peer that never ends its line; in can reach 5119 bytes.
    while (in.find("\r\n") == std::string::npos && in.size() < 4096) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left()) != 1)
            return done("no response");
        char b[1024];
        ssize_t r = recv(fd, b, sizeof b, 0);
        if (r == 0 || (r < 0 && errno != EAGAIN))
            return done("connection closed before a response");
        if (r > 0)
            in.append(b, (size_t)r);
    }
    close(fd);
    size_t e = in.find("\r\n");
    if (e == std::string::npos || in.compare(0, 8, "SIP/2.0 ") != 0)
        return fail("not a SIP response: " + in.substr(0, e == std::string::npos ? 80 : e));
    return in.substr(0, e);
}

#endif
