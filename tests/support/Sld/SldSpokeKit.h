// Test kit of the messaging object: plain sockets that play spokes (ZurOra
// link and descriptor-passing link), the database worker and users, and a
// fixture running a hub on a select world.
#ifndef VORM_TEST_SLDSPOKEKIT_H
#define VORM_TEST_SLDSPOKEKIT_H

#include "../../peers/BkTestLoop.h"
#include "DhEntity.h"
#include "SldApp.h"
#include "SldComm.h"
#include "SldTrsp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace sldtest {

// Plays the hub's counterparts with plain sockets and runs the hub in the same process. The socket
// helpers open links to the hub, build framed messages and read back what it answers, while the
// SpokeLink fixture owns the world, the hub application and the descriptors it must close. A test
// connects and sends first, then waits through until(), which drives the world so that the hub can
// react. A spoke is complete once its ZurOra link has been registered and its descriptor link has
// followed.
constexpr xui16 kPort = 30109;
constexpr xui16 kExtPort = 30111;
// The test listens here itself, in user(); the hub's user service is the side that connects.
constexpr xui16 kUserPort = 30112;
constexpr xui32 kKey = 0x5D35;
constexpr const char* kHubName = "PSLD";
constexpr const char* kDpPath = "/tmp/PSLD_3";

// A null local leaves the source address to the kernel; otherwise the socket is bound to that
// address with port 0, so the kernel still picks the port. Returns -1 when the bind or the connect
// fails.
inline int tcpTo(const char* local) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (local != nullptr) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, local, &a.sin_addr);
        if (bind(fd, (sockaddr*)&a, sizeof(a)) != 0)
            return -1;
    }
    sockaddr_in h{};
    h.sin_family = AF_INET;
    h.sin_port = htons(kPort);
    inet_pton(AF_INET, "127.0.0.1", &h.sin_addr);
    if (connect(fd, (sockaddr*)&h, sizeof(h)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Binds the client end to a path of its own before connecting, so the accepting side can read that
// path as the peer's address; spoke() puts the slot number in it.
inline int dpTo(const std::string& local) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // A socket file outlives the descriptor that made it, and bind fails on an existing path, so a
    // leftover from an earlier run has to go first.
    unlink(local.c_str());
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", local.c_str());
    if (bind(fd, (sockaddr*)&a, sizeof(a)) != 0)
        return -1;
    sockaddr_un h{};
    h.sun_family = AF_UNIX;
    snprintf(h.sun_path, sizeof(h.sun_path), "%s", kDpPath);
    if (connect(fd, (sockaddr*)&h, sizeof(h)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Header and body as one byte string. lenField lets the header declare a length other than the
// real one: bodyLen 4 with lenField 10 announces 10 bytes but carries 4. The default 0xFFFFFFFF
// means "use bodyLen", so that value itself cannot be declared.
inline std::string msg(xui32 type, xui8 inst, const void* body, xui32 bodyLen,
                       const char* mark = "SldC2", xui32 lenField = 0xFFFFFFFF) {
    ZurOraHeader h{};
    // Copies five characters without a terminator, so mark must hold at least five.
    memcpy(h.mMsgVer.mMark, mark, 5);
    h.mMsgVer.mVerNum = 1;
    h.mMsgVer.mPatch = 2;
    h.mMsgType = (ZurOraType)type;
    h.mLen = lenField == 0xFFFFFFFF ? bodyLen : lenField;
    h.mUserIdx = 9;
    h.mSrc = SldPrcAddr{3, inst};
    std::string s((const char*)&h, sizeof(h));
    if (bodyLen > 0)
        s.append((const char*)body, bodyLen);
    return s;
}

inline std::string prcInfo(xui8 inst, const char* blk) {
    SldPrcInfo b{};
    b.mPrcType = sldPrcTypeZIDIZ;
    b.mIMSEntType = sldIMSEntityPCSCF;
    snprintf(b.mBlkName, sizeof(b.mBlkName), "%s", blk);
    return msg(zurOraTypePrcInfo, inst, &b, sizeof(b));
}

// Loops because send may take part of the data. MSG_NOSIGNAL turns a closed peer into an error
// instead of SIGPIPE. A failed assertion leaves this function but not its caller.
inline void sendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        off += (size_t)n;
    }
}

// Counts the bytes ready to read without consuming them; 0 also when the ioctl fails.
inline int pending(int fd) {
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    return n;
}

// True when the hub closed its end.
inline bool peerClosed(int fd) {
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    // Zero is an orderly close, and an error such as a reset counts as closed too. Unread data
    // makes n 1 and hides a close behind it, so drain the link first.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The hub's PrcInfoRes that tells a worker it has been taken, taken off a
// worker's link once it has come whole, when it is the next message there:
// true then.
inline bool takePrcInfoRes(int fd) {
    const size_t len = sizeof(ZurOraHeader) + sizeof(SldPrcInfoRes);
    std::string b(len, '\0');
    // Peeking leaves the bytes queued, so a partly arrived answer can be tried again later and a
    // different message stays for drain().
    if (recv(fd, &b[0], len, MSG_PEEK | MSG_DONTWAIT) != (ssize_t)len)
        return false;
    ZurOraHeader h;
    memcpy(&h, b.data(), sizeof(h));
    if (h.mMsgType != zurOraTypePrcInfoRes || h.mLen != sizeof(SldPrcInfoRes))
        return false;
    return recv(fd, &b[0], len, MSG_DONTWAIT) == (ssize_t)len;
}

// The whole messages waiting on fd.
inline std::vector<std::string> drain(int fd) {
    std::string all;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0)
            break;
        all.append(buf, (size_t)n);
    }
    std::vector<std::string> out;
    size_t off = 0;
    // Cuts the bytes at each header's mLen. With H the header size, bodies of 4 and 0 bytes start
    // at offsets 0 and H+4. An incomplete tail is not returned, though its bytes have left the
    // socket, so wait for whole messages before calling.
    while (all.size() - off >= sizeof(ZurOraHeader)) {
        ZurOraHeader h;
        memcpy(&h, all.data() + off, sizeof(h));
        size_t len = sizeof(h) + h.mLen;
        if (all.size() - off < len)
            break;
        out.push_back(all.substr(off, len));
        off += len;
    }
    return out;
}

// One hand-over on a spoke's descriptor link: the record and the descriptor.
inline bool recvFd(int fd, int* got, BkCTCPConn* record = nullptr) {
    // The loop below fills this buffer completely, and its full size is copied into *record, so
    // BkCTCPConn must be at least this large.
    char rec[528];
    char ctl[CMSG_SPACE(sizeof(int))];
    iovec iov{rec, sizeof(rec)};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
    // Returns at once when nothing waits. The descriptor is attached to the first bytes of the
    // record, so the control data is read here and the later pieces need a plain, blocking recv.
    ssize_t n = recvmsg(fd, &m, MSG_DONTWAIT);
    if (n <= 0)
        return false;
    *got = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            memcpy(got, CMSG_DATA(c), sizeof(int));
    // The rest of the record, when it came in pieces.
    size_t have = (size_t)n;
    while (have < sizeof(rec)) {
        ssize_t k = recv(fd, rec + have, sizeof(rec) - have, 0);
        if (k <= 0)
            return false;
        have += (size_t)k;
    }
    if (record != nullptr)
        memcpy(static_cast<void*>(record), rec, sizeof(rec));
    // False when the record came without a descriptor. A descriptor that did arrive is open in
    // this process and is the caller's to close.
    return *got >= 0;
}

// A hub (instance 0) on a select world, with the test's sockets closed and
// its services released at the end.
// The test hub's settings: cluster 3 on host 7, the kit's port and name.
inline SldAppInfo sldAppInfo(BkWorld* w, xui8 inst, const char* hostIp = "127.0.0.1",
                             BkIPvMode mode = bkIPvModeV4) {
    SldAppInfo i;
    memset(&i, 0, sizeof(i));
    i.mWorld = w;
    i.mVcId = 3;
    i.mHostId = 7;
    i.mInstId = inst;
    i.mIPver = mode;
    snprintf(i.mHostIp, sizeof(i.mHostIp), "%s", hostIp);
    strcpy(i.mVcIp, "127.0.0.1");
    i.mLdPort = kPort;
    i.mAppType = sldIMSEntityPCSCF;
    strcpy(i.mAppName, kHubName);
    i.mMaxUidNum = 100;
    i.mMaxUidWcNum = 10;
    return i;
}

// Closes the services of `a` and deletes it.
inline void sldReleaseApp(SldApp* a) {
    // Accepts null because TearDown passes mWorker whether or not a test set it.
    if (a == nullptr)
        return;
    // The services are reached through the application's managers, so they are destroyed before
    // the application is deleted.
    if (SldComm* c = a->mCommMgr) {
        if (c->mGetSpokeComm() != nullptr)
            bkCTCPDestroy(c->mGetSpokeComm());
        if (c->mGetUserComm() != nullptr)
            bkCTCPDestroy(c->mGetUserComm());
        if (c->mGetSpokeDpComm() != nullptr)
            bkDPassDestroy(c->mGetSpokeDpComm());
    }
    if (a->mTrspMgr != nullptr && a->mTrspMgr->mTcpTrsp != nullptr)
        bkCTCPDestroy(a->mTrspMgr->mTcpTrsp);
    delete a;
}

class SpokeLink : public ::testing::Test {
  protected:
    void SetUp() override {
        // Tests close their ends while the hub may still write; without this, such a write could
        // kill the whole test process.
        signal(SIGPIPE, SIG_IGN);
        mWorld = bktest::newWorld();
        ASSERT_NE(mWorld, nullptr);
        mApp = newApp(0);
        mHub = mApp->mCommMgr;
        ASSERT_NE(mHub, nullptr);
        ASSERT_NE(mHub->mGetSpokeServer(), nullptr);
        ASSERT_NE(mHub->mGetSpokeDpServer(), nullptr);
    }
    void TearDown() override {
        // The order matters: the test's sockets close first, then the applications and mExt
        // release their services, and the world they run on is cleaned up last.
        for (int fd : mFds)
            close(fd);
        for (SldApp* a : {mWorker, mApp})
            release(a);
        if (mExt != nullptr)
            bkCTCPDestroy(mExt);
        bkWorldCleanUp(mWorld);
    }

    static void release(SldApp* a) { sldReleaseApp(a); }

    // Builds a further application on the same world. TearDown releases what mApp and mWorker
    // point to, so store a second one in mWorker.
    SldApp* newApp(xui8 inst, const char* hostIp = "127.0.0.1", BkIPvMode mode = bkIPvModeV4) {
        SldAppInfo i = sldAppInfo(mWorld, inst, hostIp, mode);
        return new SldApp(&i, kKey, uFalse);
    }

    // Hands fd to TearDown for closing. A negative fd fails the test without stopping it and is
    // returned unrecorded.
    int keep(int fd) {
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            mFds.push_back(fd);
        return fd;
    }
    // Runs the world until f holds; false if ms milliseconds pass first.
    bool until(std::function<bool()> f, long ms = 3000) { return bktest::runUntil(mWorld, f, ms); }

    // A spoke with its ZurOra link (instance inst) and, unless dp is false,
    // its descriptor link bound at a path ending in its two-digit slot.
    void spoke(xui8 inst, int* tcp, int* dp, bool withDp = true) {
        *tcp = keep(tcpTo(nullptr));
        sendAll(*tcp, prcInfo(inst, "SPOKE"));
        // The hub must have tied the ZurOra link to its slot before the descriptor link arrives,
        // hence the wait between the two.
        ASSERT_TRUE(until([&] { return mHub->mGetSpoke(inst)->mConn != nullptr; }));
        if (withDp) {
            char p[64];
            // Instance 5 gives /tmp/spoke_05.
            snprintf(p, sizeof(p), "/tmp/spoke_%02d", inst);
            *dp = keep(dpTo(p));
            ASSERT_TRUE(until([&] { return mHub->mGetSpoke(inst)->mIsValid == uTrue; }));
        }
    }

    void addUdp(const char* ip, xui16 port) {
        SldTpAddr a{};
        a.mPort = port;
        snprintf(a.mIPAddr, sizeof(a.mIPAddr), "%s", ip);
        TrspServiceInfo si{Trsp_Class_UE, uTrue};
        SldTrspSvr* out = nullptr;
        ASSERT_EQ(
            mApp->mDhMgr->mInsertTrsp(sldTpProtUDP, bkIPvModeV4, &a, nullptr, &si, uTrue, &out),
            uTrue);
    }

    // A registered user: a connection of the hub's user service to a plain
    // socket of the test (returned), entered with its type, instance, host.
    int user(SldPrcType type, xui8 inst, xui8 host) {
        // The first call opens the listener and later calls in the same test share it.
        if (mUserLis < 0) {
            mUserLis = keep(socket(AF_INET, SOCK_STREAM, 0));
            int one = 1;
            // Lets the next test bind the port while connections of the previous one linger in
            // TIME_WAIT.
            setsockopt(mUserLis, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kUserPort);
            inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
            if (bind(mUserLis, (sockaddr*)&a, sizeof(a)) != 0 || listen(mUserLis, 8) != 0)
                return -1;
        }
        BkCTCPReqConnOpt co;
        bkCTCPReqConnOptSetDefault(&co);
        BkCTCPConn* c = nullptr;
        if (bkCTCPRequestConnection(mHub->mGetUserComm(), bkIPvModeV4, (xc8*)"127.0.0.1", kUserPort,
                                    (xc8*)"127.0.0.1", 0, nullptr, &co, &c) != bkRtn_SUCCESS)
            return -1;
        BkCTCPConnInfo i;
        if (!until([&] {
                return bkCTCPConnGetInfo(c, &i) == bkRtn_SUCCESS &&
                       i.mState == bkCTCPStateCONNECTED;
            }))
            return -1;
        // The connection is already established, so accept finds it waiting. Taking one per call
        // keeps the returned socket paired with c.
        int raw = keep(accept(mUserLis, nullptr, nullptr));
        SldPrcInfo info{};
        info.mPrcType = type;
        info.mHostID = host;
        if (mHub->mMkUserInfo(c, inst, &info) != uTrue)
            return -1;
        return raw;
    }
    // Closes a socket early and drops it from mFds, so that TearDown does not close a number the
    // system may have reused. The fd must have come through keep(), since erasing a missing entry
    // is undefined.
    void forget(int fd) {
        close(fd);
        mFds.erase(std::find(mFds.begin(), mFds.end(), fd));
    }

    int mUserLis = -1;
    BkWorld* mWorld = nullptr;
    SldApp* mApp = nullptr;
    SldApp* mWorker = nullptr;
    // Borrowed from mApp, so it must not be used once mApp is released.
    SldComm* mHub = nullptr;
    BkCTCPEntity* mExt = nullptr;
    std::vector<int> mFds;
};

} // namespace sldtest

#endif
