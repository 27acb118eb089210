// Shared pieces of the descriptor-passing tests: a fixture with one world
// and one service that records every callback, plain-socket helpers for the
// far side, and an open-descriptor count.
#ifndef VORM_TEST_BKDPASSTESTKIT_H
#define VORM_TEST_BKDPASSTESTKIT_H

#include "BkDPass.h"
#include "BkWorld.h"
#include "ULog.h"

#include "BkTestLoop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace bktest {

// The connection is kept as a bare pointer, good for comparing identities; recording it does not
// keep the connection alive.
struct DPassEvent {
    BkDPassConn* conn;
    BkDPassState state;
};

// With closeReceived set, fd is already closed when a test looks at it, so the number only shows
// what arrived and may since have been reused.
struct DPassRead {
    BkDPassConn* conn;
    int fd;
    std::string arg;
};

struct DPassDone {
    int fd;
    std::string arg;
};

// Everything a service reported; the service's user pointer.
struct DPassRec {
    std::vector<DPassEvent> events;
    std::vector<DPassRead> reads;
    std::vector<DPassDone> done;
    // While set, LISTEN events check that the listener has not been handed
    // out yet.
    BkDPassConn** pendingOut = nullptr;
    // Holds the result of the latest LISTEN event seen while pendingOut was set: true means the
    // caller's out pointer was still null at that moment.
    bool listenBeforeReturn = false;
    // Close received descriptors in the read callback.
    bool closeReceived = true;

    // Counts over the whole recording, so a state that has since been left still counts.
    int count(BkDPassState s) const {
        int n = 0;
        for (auto& e : events)
            n += e.state == s ? 1 : 0;
        return n;
    }
};

// The callbacks below use the result unchecked, so a service using them needs a DPassRec as its
// user pointer.
inline DPassRec* recOf(BkDPassEntity* e) {
    void* p = nullptr;
    bkDPassGetUserPtr(e, &p);
    return static_cast<DPassRec*>(p);
}

inline void dpOnRead(BkDPassEntity* e, BkDPassConn* c, xi32 fd, void* arg, xi32 len) {
    DPassRec* r = recOf(e);
    // The length, not a NUL, bounds the copy, so zero bytes inside the argument are kept.
    r->reads.push_back({c, fd, std::string((char*)arg, (size_t)len)});
    if (r->closeReceived && fd >= 0)
        close(fd);
}

inline void dpOnEvent(BkDPassEntity* e, BkDPassConn* c, BkDPassState s) {
    DPassRec* r = recOf(e);
    r->events.push_back({c, s});
    if (s == bkDPassStateLISTEN && r->pendingOut != nullptr)
        r->listenBeforeReturn = (*r->pendingOut == nullptr);
}

inline void dpOnDone(BkDPassEntity* e, xi32 fd, void* arg, xi32 len) {
    recOf(e)->done.push_back({fd, std::string((char*)arg, (size_t)len)});
}

// Only differences between two calls mean anything: the count includes ".", ".." and the
// descriptor opendir itself holds. With just 0, 1 and 2 open it returns 6.
inline int openFdCount() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

// A blocking plain client of a listener's path; -1 on failure (errno kept).
inline int plainConnect(const std::string& path, const std::string& bindPath = "") {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (!bindPath.empty()) {
        snprintf(a.sun_path, sizeof(a.sun_path), "%s", bindPath.c_str());
        if (bind(s, (sockaddr*)&a, sizeof(a)) != 0) {
            close(s);
            return -1;
        }
    }
    // The address struct is reused after the bind. The terminator snprintf writes ends the path,
    // so leftovers of a longer bindPath do not matter.
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    if (connect(s, (sockaddr*)&a, sizeof(a)) != 0) {
        // close may overwrite errno, so the reason connect failed is saved across it.
        int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    return s;
}

// Sends data with the given descriptors (none for an empty list).
inline ssize_t plainSendFds(int sock, const std::string& data, const std::vector<int>& fds) {
    msghdr m{};
    iovec iov{(void*)data.data(), data.size()};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    // Sized for at least one descriptor so the buffer is never empty; with no descriptors
    // msg_control stays null and no control message goes out.
    std::vector<char> ctl(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())));
    if (!fds.empty()) {
        m.msg_control = ctl.data();
        // The buffer length counts trailing padding while cmsg_len does not: on 64-bit Linux one
        // descriptor gives 24 here and 20 there.
        m.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    // MSG_NOSIGNAL turns a closed peer into an EPIPE result instead of a SIGPIPE that would end
    // the test program.
    return sendmsg(sock, &m, MSG_NOSIGNAL);
}

// One receive: bytes and the descriptors that came (close-on-exec).
inline ssize_t plainRecvFds(int sock, std::string* data, std::vector<int>* fds, size_t max = 8192,
                            int flags = 0) {
    std::vector<char> buf(max);
    iovec iov{buf.data(), buf.size()};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    // The union aligns the bytes for a cmsghdr. There is room for 16 descriptors; the kernel drops
    // any beyond that.
    union {
        cmsghdr align;
        char b[CMSG_SPACE(sizeof(int) * 16)];
    } ctl;
    m.msg_control = ctl.b;
    m.msg_controllen = sizeof(ctl.b);
    ssize_t n = recvmsg(sock, &m, MSG_CMSG_CLOEXEC | flags);
    // On end of stream or error both outputs stay untouched. Otherwise data is replaced, while
    // descriptors are appended to fds and become the caller's to close.
    if (n > 0) {
        data->assign(buf.data(), (size_t)n);
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            // The payload size gives the count: on 64-bit Linux a cmsg_len of 24 less the 16-byte
            // header leaves 8 bytes, so two descriptors.
            size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < k; i++) {
                int fd;
                memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                fds->push_back(fd);
            }
        }
    }
    return n;
}

class DPassFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        g_logLev = 0;
        mWorld = newWorld();
        ASSERT_NE(mWorld, nullptr);
    }
    // Services go before the world they were created on.
    void TearDown() override {
        for (auto* e : mEntities)
            bkDPassDestroy(e);
        for (int fd : mFds)
            close(fd);
        // Worlds stay allocated: g_World may name one.
        bkWorldCleanUp(mWorld);
    }

    // A caller's opt is changed in place when withDone is uTrue; with uFalse its own mFn stays as
    // it was.
    BkDPassEntity* service(DPassRec* rec, BkDPassInitOpt* opt = nullptr, Boolean withDone = uTrue) {
        BkDPassInitOpt o;
        if (opt == nullptr) {
            bkDPassInitOptSetDefault(&o);
            opt = &o;
        }
        if (withDone == uTrue)
            opt->mFn = dpOnDone;
        BkDPassEntity* e = nullptr;
        EXPECT_EQ(bkDPassInit(mWorld, dpOnRead, dpOnEvent, rec, opt, &e), bkRtn_SUCCESS);
        mEntities.push_back(e);
        return e;
    }

    // The out pointer is a local here, so a test using pendingOut has to call
    // bkDPassInitializeServer itself.
    BkDPassConn* listener(BkDPassEntity* e, const std::string& path,
                          BkDPassInitServerOpt* opt = nullptr) {
        BkDPassConn* c = nullptr;
        EXPECT_EQ(bkDPassInitializeServer(e, (xc8*)path.c_str(), nullptr, opt, &c), bkRtn_SUCCESS);
        return c;
    }

    // A client of the same world, run until it is connected; its accepted
    // peer in *accepted when the listener is in `srvRec`'s service.
    BkDPassConn* client(BkDPassEntity* e, const std::string& path, DPassRec* cliRec,
                        DPassRec* srvRec, BkDPassConn** accepted) {
        BkDPassConn* c = nullptr;
        // Both counts are taken before the request, so events reported during the call itself also
        // end the wait. Give the two sides separate records, or one event would satisfy both
        // conditions.
        size_t srvBefore = srvRec->events.size();
        size_t cliBefore = cliRec->events.size();
        EXPECT_EQ(bkDPassRequestConnect(e, (xc8*)path.c_str(), nullptr, nullptr, nullptr, &c),
                  bkRtn_SUCCESS);
        bool ok = runUntil(mWorld, [&] {
            return cliRec->events.size() > cliBefore && srvRec->events.size() > srvBefore;
        });
        EXPECT_TRUE(ok);
        if (accepted != nullptr && srvRec->events.size() > srvBefore)
            *accepted = srvRec->events.back().conn;
        return c;
    }

    // TearDown closes the descriptor, so the test must not close it too: the number might by then
    // belong to something else.
    int keep(int fd) {
        mFds.push_back(fd);
        return fd;
    }

    // Only the read end is kept for TearDown; the write end is the caller's to close.
    void pipePair(int* r, int* w) {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        *r = keep(p[0]);
        *w = p[1];
    }

    BkWorld* mWorld = nullptr;
    std::vector<BkDPassEntity*> mEntities;
    std::vector<int> mFds;
};

} // namespace bktest

#endif
