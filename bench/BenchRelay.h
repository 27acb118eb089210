// The raw two-hop relay that the table-control benchmarks measure the hub
// and the worker against: user -> relay -> relay2 -> relay -> user, each a
// process of its own on loopback TCP. relay forwards whatever it reads,
// both ways; relay2 answers every whole request it has read with one
// answer-sized message, all of a read's answers in one write. So the anchor
// moves the same bytes as the system, with the fewest calls the road allows.
// And the DOZOR user that the benchmarks over the whole local platform
// drive table control with (UserPump).
#ifndef VORM_BENCH_BENCHRELAY_H
#define VORM_BENCH_BENCHRELAY_H

#include "ZurOraMsg.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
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

// A DOZOR user on the hub's user port: registered with its PrcInfo, kept
// alive with a watchdog a second, and pumping table-control requests with
// a window of them in flight.
class UserPump {
  public:
    using Clock = std::chrono::steady_clock;

    explicit UserPump(xui8 inst) : mInst(inst) {}
    ~UserPump() { close(); }
    UserPump(const UserPump&) = delete;
    UserPump& operator=(const UserPump&) = delete;

    // Connects and registers as a DOZOR of imsType (its PrcInfoRes read);
    // false with *why.
    bool open(const std::string& ip, int port, xui32 imsType, std::string* why) {
        mFd = tcpConnect(ip, port);
        if (mFd < 0) {
            *why = "no user port";
            return false;
        }
        SldPrcInfo b{};
        b.mPrcType = sldPrcTypeDOZOR;
        b.mIMSEntType = imsType;
        b.mHostID = 1;
        snprintf(b.mBlkName, sizeof(b.mBlkName), "BENCH");
        const std::string m = sldtest::zurOraMessage(zurOraTypePrcInfo, mInst, 0, &b, sizeof(b));
        if (!writeAll(mFd, m.data(), m.size())) {
            *why = "PrcInfo not sent";
            return false;
        }
        char junk[4096];
        pollfd pf{mFd, POLLIN, 0};
        if (poll(&pf, 1, 5000) <= 0 || recv(mFd, junk, sizeof(junk), 0) <= 0) {
            *why = "no PrcInfoRes";
            return false;
        }
        return true;
    }
    void close() {
        if (mFd >= 0)
            ::close(mFd);
        mFd = -1;
    }

    // n requests of `keys` keys each, of type, sequence numbers from
    // firstSeq; key(i, k) names the k-th key of the i-th request.
    std::string requests(int n, int keys, SldCtrlType type, xui32 firstSeq,
                         const std::function<std::string(int, int)>& key) const {
        std::string s;
        for (int i = 0; i < n; i++) {
            SldCtrlTbl t{};
            t.mCtrlType = type;
            t.mDOZOR = SldPrcAddr{1, mInst};
            t.mKeyNum = (xui32)keys;
            for (int k = 0; k < keys; k++)
                snprintf(t.mKeyInfo[k].mKey, sizeof(t.mKeyInfo[k].mKey), "%s", key(i, k).c_str());
            s += sldtest::zurOraMessage(zurOraTypeCtrlTbl, mInst, firstSeq + (xui32)i, &t,
                                        sizeof(t));
        }
        return s;
    }

    // A watchdog on the user link once a second, which the hub wants of an
    // idle user as well; empty when not due.
    std::string watchdog() {
        if (std::chrono::duration<double>(Clock::now() - mWdog).count() < 1.0)
            return std::string();
        mWdog = Clock::now();
        return sldtest::zurOraMessage(zurOraTypeWatchdog, mInst, 0, nullptr, 0);
    }
    // Between the rounds: the watchdog sent, its answers read and dropped.
    void keepAlive() {
        const std::string w = watchdog();
        if (!w.empty())
            writeAll(mFd, w.data(), w.size());
        char buf[4096];
        ssize_t k;
        while ((k = recv(mFd, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
            mIn.append(buf, (size_t)k);
        size_t off = 0;
        ZurOraHeader h;
        while (mIn.size() - off >= sizeof(h)) {
            memcpy(&h, mIn.data() + off, sizeof(h));
            if (mIn.size() - off < sizeof(h) + h.mLen)
                break;
            off += sizeof(h) + h.mLen;
        }
        mIn.erase(0, off);
    }

    // Sends the n requests of reqs, at most window in flight, while it
    // reads the answers (which come in order); a watchdog goes behind them
    // every second. Each answer goes to answer(res, ms from its request's
    // send). False with *why on a broken link or after limitS seconds.
    bool exchange(const std::string& reqs, int n, int window, double limitS,
                  const std::function<void(const SldCtrlTblRes&, double)>& answer,
                  std::string* why) {
        const size_t one = reqs.size() / (size_t)n;
        std::string out;
        size_t next = 0, sent = 0;
        int answers = 0;
        std::deque<Clock::time_point> sentAt;
        const Clock::time_point t0 = Clock::now();
        while (answers < n) {
            if (std::chrono::duration<double>(Clock::now() - t0).count() > limitS) {
                *why = "a round took longer than " + std::to_string((int)limitS) + " s";
                return false;
            }
            out += watchdog();
            while ((int)next < n && (int)next - answers < window) {
                out.append(reqs, one * next++, one);
                sentAt.push_back(Clock::now());
            }
            pollfd pf{mFd, (short)(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
            if (poll(&pf, 1, 1000) < 0) {
                *why = "poll on the user link failed";
                return false;
            }
            if ((pf.revents & POLLOUT) != 0) {
                ssize_t k =
                    send(mFd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (k > 0)
                    sent += (size_t)k;
                if (sent == out.size()) {
                    out.clear();
                    sent = 0;
                }
            }
            if ((pf.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            char buf[65536];
            ssize_t k = recv(mFd, buf, sizeof(buf), MSG_DONTWAIT);
            if (k == 0) {
                *why = "the hub closed the user link";
                return false;
            }
            if (k < 0)
                continue;
            mIn.append(buf, (size_t)k);
            size_t off = 0;
            while (mIn.size() - off >= sizeof(ZurOraHeader)) {
                ZurOraHeader h;
                memcpy(&h, mIn.data() + off, sizeof(h));
                if (mIn.size() - off < sizeof(h) + h.mLen)
                    break;
                if (h.mMsgType == zurOraTypeCtrlTblRes) {
                    SldCtrlTblRes r{};
                    memcpy(&r, mIn.data() + off + sizeof(h), std::min<size_t>(h.mLen, sizeof(r)));
                    double ms = 0;
                    if (!sentAt.empty()) {
                        ms = std::chrono::duration<double>(Clock::now() - sentAt.front()).count() *
                             1000;
                        sentAt.pop_front();
                    }
                    answer(r, ms);
                    answers++;
                }
                off += sizeof(h) + h.mLen;
            }
            mIn.erase(0, off);
        }
        return true;
    }

  private:
    const xui8 mInst;
    int mFd = -1;
    std::string mIn; // the link's bytes not read as messages yet
    Clock::time_point mWdog{};
};

} // namespace benchrelay

#endif
