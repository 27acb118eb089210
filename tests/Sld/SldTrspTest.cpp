// The hub's external transports: listeners opened, updated and closed with
// their segment records, accepted connections checked and handed to a
// simulated spoke, the hub's copy closed without a reset.
#include "SldTrsp.h"
#include "SldSpokeKit.h"
#include "ULogCapture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

namespace {

using sldtest::pending;
using sldtest::recvFd;

const xui16 kExtPort = 30211;
const xui16 kExtPort2 = 30212;

SldTpAddr addr(const char* ip, xui16 port) {
    SldTpAddr a;
    memset(&a, 0, sizeof(a));
    a.mPort = port;
    snprintf(a.mIPAddr, sizeof(a.mIPAddr), "%s", ip);
    return a;
}

// A client of an external port (on 127.0.0.1, or ::1 for AF_INET6), from
// the given local address.
int extClient(const char* local, xui16 port, int family = AF_INET) {
    int fd = socket(family, SOCK_STREAM, 0);
    if (family == AF_INET6) {
        sockaddr_in6 h{};
        h.sin6_family = AF_INET6;
        h.sin6_port = htons(port);
        inet_pton(AF_INET6, "::1", &h.sin6_addr);
        if (connect(fd, (sockaddr*)&h, sizeof(h)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, local, &a.sin_addr);
    if (bind(fd, (sockaddr*)&a, sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in h{};
    h.sin_family = AF_INET;
    h.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &h.sin_addr);
    if (connect(fd, (sockaddr*)&h, sizeof(h)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// 1: the peer closed in order; -1: reset; 0: still open. A reset is told
// once only (later reads see an end), so callers keep the first answer.
int endOf(int fd) {
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0)
        return 1;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return -1;
    return 0;
}

class Trsp : public sldtest::SpokeLink {
  protected:
    void SetUp() override {
        SpokeLink::SetUp();
        if (HasFatalFailure())
            return;
        mTrsp = mApp->mTrspMgr;
        mDh = mApp->mDhMgr;
        ASSERT_NE(mTrsp, nullptr);
        ASSERT_NE(mTrsp->mTcpTrsp, nullptr);
    }

    // A spoke with both links; its descriptor link.
    int spoke(xui8 inst) {
        int tcp = -1;
        int dp = -1;
        SpokeLink::spoke(inst, &tcp, &dp);
        return dp;
    }
    Boolean act(SldTpProt prot, const char* ip, xui16 port, Boolean allow,
                TrspClass cls = Trsp_Class_UE, Boolean sigComp = uFalse,
                BkIPvMode mode = bkIPvModeV4) {
        SldTpAddr a = addr(ip, port);
        TrspServiceInfo si{cls, sigComp};
        return mTrsp->mActTrspService(prot, mode, &a, &si, allow);
    }
    SldTrspSvr* find(SldTpProt prot, const char* ip, xui16 port) {
        SldTpAddr a = addr(ip, port);
        SldTrspSvr* r = nullptr;
        return mDh->mSearchTrsp(prot, &a, &r) == uTrue ? r : nullptr;
    }
    // Listeners and accepted connections the hub's transport service holds.
    xui32 held() {
        xui32 n = 0;
        bkCTCPGetHoldConnNum(mTrsp->mTcpTrsp, &n);
        return n;
    }
    xui32 records() {
        SldTrspHash* h = mDh->mGetTrspHash();
        h->mRewind(mDh->mGetVcId(), nullptr, 0);
        xc8* k;
        xui32 kl, ui, ri;
        SldTrspSvr* r;
        xui32 n = 0;
        while (h->mNext(mDh->mGetVcId(), &k, &kl, &r, &ui, &ri) == uTrue)
            n++;
        return n;
    }
    // True when the hub holds nothing but its listeners again.
    bool settled(xui32 listeners) {
        return until([&] { return held() == listeners; });
    }

    SldTrsp* mTrsp = nullptr;
    DhEntity* mDh = nullptr;
};

TEST_F(Trsp, TcpOpenUpdateAndClose) {
    ASSERT_EQ(act(sldTpProtTCP, "127.0.0.1", kExtPort, uFalse), uTrue);
    SldTrspSvr* r = find(sldTpProtTCP, "127.0.0.1", kExtPort);
    ASSERT_NE(r, nullptr);
    BkCTCPConn* lis = r->u.mTcpConn;
    ASSERT_NE(lis, nullptr);
    void* up = nullptr;
    bkCTCPConnGetUserPtr(lis, &up);
    EXPECT_EQ(up, r);
    EXPECT_EQ(r->mIPver, bkIPvModeV4);
    EXPECT_EQ(r->mInfo.mClass, Trsp_Class_UE);
    EXPECT_EQ(r->mAllow, uFalse);
    EXPECT_EQ(held(), 1u);

    // The same address again: the bind fails, the record is only updated.
    ASSERT_EQ(act(sldTpProtTCP, "127.0.0.1", kExtPort, uTrue, Trsp_Class_Trunk, uTrue), uTrue);
    EXPECT_EQ(find(sldTpProtTCP, "127.0.0.1", kExtPort), r);
    EXPECT_EQ(r->u.mTcpConn, lis);
    EXPECT_EQ(r->mInfo.mClass, Trsp_Class_Trunk);
    EXPECT_EQ(r->mInfo.mSigComp, uTrue);
    EXPECT_EQ(r->mAllow, uTrue);
    EXPECT_EQ(held(), 1u);
    EXPECT_EQ(records(), 1u);

    SldTpAddr a = addr("127.0.0.1", kExtPort);
    EXPECT_EQ(mTrsp->mDeactTrspService(sldTpProtTCP, &a), uTrue);
    EXPECT_EQ(find(sldTpProtTCP, "127.0.0.1", kExtPort), nullptr);
    EXPECT_EQ(held(), 0u);
    EXPECT_LT(extClient("127.0.0.1", kExtPort), 0);
    EXPECT_EQ(mTrsp->mDeactTrspService(sldTpProtTCP, &a), uFalse);
}

TEST_F(Trsp, TcpBindFailureWithoutRecordNamesTheFamily) {
    struct Case {
        BkIPvMode mode;
        const char* ip;
        const char* text;
    } cases[] = {
        {bkIPvModeV4, "10.9.9.9", "FAIL! bkCTCPInitializeServer() [MODE_V4, 10.9.9.9:5060]"},
        {bkIPvModeAll, "10.9.9.9", "FAIL! bkCTCPInitializeServer() [MODE_ALL, 10.9.9.9:5060]"},
        {bkIPvModeV6, "fd00::9", "FAIL! bkCTCPInitializeServer() [MODE_V6, fd00::9:5060]"},
    };
    for (const Case& c : cases) {
        ULogCapture cap(LOG_MAJ);
        EXPECT_EQ(act(sldTpProtTCP, c.ip, 5060, uTrue, Trsp_Class_UE, uFalse, c.mode), uFalse);
        std::string log = cap.take();
        EXPECT_NE(log.find(c.text), std::string::npos) << log;
    }
    EXPECT_EQ(records(), 0u);
    EXPECT_EQ(held(), 0u);
    EXPECT_STREQ(bkCTCPIPvMode2Str((BkIPvMode)9), "MODE_UNKNOWN");
}

TEST_F(Trsp, UdpOnlyRecordedTlsAndUnknownOpenNothing) {
    ASSERT_EQ(act(sldTpProtUDP, "127.0.0.1", 5060, uFalse), uTrue);
    SldTrspSvr* r = find(sldTpProtUDP, "127.0.0.1", 5060);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->u.mTcpConn, nullptr);
    EXPECT_EQ(held(), 0u);
    ASSERT_EQ(act(sldTpProtUDP, "127.0.0.1", 5060, uTrue, Trsp_Class_Trunk, uTrue), uTrue);
    EXPECT_EQ(find(sldTpProtUDP, "127.0.0.1", 5060), r);
    EXPECT_EQ(r->mInfo.mClass, Trsp_Class_Trunk);
    EXPECT_EQ(r->mAllow, uTrue);
    EXPECT_EQ(records(), 1u);

    {
        ULogCapture cap(LOG_WARN | LOG_MIN);
        EXPECT_EQ(act(sldTpProtTLS, "127.0.0.1", 5061, uFalse), uTrue);
        EXPECT_EQ(act((SldTpProt)7, "127.0.0.1", 5062, uFalse), uFalse);
        std::string log = cap.take();
        EXPECT_NE(log.find("TLS transport not opened [127.0.0.1:5061]"), std::string::npos) << log;
        EXPECT_NE(log.find("unknown transport protocol [7]"), std::string::npos) << log;
    }
    EXPECT_EQ(records(), 1u);
    EXPECT_EQ(held(), 0u);
    SldTpAddr a = addr("127.0.0.1", 5060);
    EXPECT_EQ(mTrsp->mDeactTrspService(sldTpProtUDP, &a), uTrue);
    EXPECT_EQ(records(), 0u);
}

// Accept-all and white-listed peers reach the spoke; an unlisted peer is
// closed with its line; the hub keeps no accepted connection.
TEST_F(Trsp, PeersHandedToSpokeOrRefused) {
    int dp = spoke(2);
    ASSERT_EQ(act(sldTpProtTCP, "127.0.0.1", kExtPort, uTrue), uTrue);
    ASSERT_EQ(act(sldTpProtTCP, "127.0.0.1", kExtPort2, uFalse), uTrue);
    SldTrspSvr* r1 = find(sldTpProtTCP, "127.0.0.1", kExtPort);
    BkCTCPConn* lis1 = r1->u.mTcpConn;
    ASSERT_EQ(mDh->mInsertWhiteList((xc8*)"127.0.0.3"), uTrue);

    ULogCapture cap(LOG_DEB2);
    struct Case {
        xui16 port;
        const char* from;
        bool handed;
    } cases[] = {
        {kExtPort, "127.0.0.2", true},   // allow flag: no white-list look-up
        {kExtPort2, "127.0.0.3", true},  // listed
        {kExtPort2, "127.0.0.2", false}, // not listed
    };
    for (const Case& c : cases) {
        int cli = keep(extClient(c.from, c.port));
        ASSERT_GE(cli, 0);
        int end = 0;
        ASSERT_TRUE(until([&] { return pending(dp) > 0 || (end = endOf(cli)) != 0; })) << c.from;
        int fd = -1;
        EXPECT_EQ(recvFd(dp, &fd), c.handed) << c.from;
        if (c.handed) {
            sockaddr_in pa{};
            socklen_t pl = sizeof(pa);
            getpeername(fd, (sockaddr*)&pa, &pl);
            char t[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &pa.sin_addr, t, sizeof(t));
            EXPECT_STREQ(t, c.from);
            EXPECT_EQ(ntohs(pa.sin_port) != 0, true);
            close(fd);
        } else {
            ASSERT_TRUE(until([&] { return end != 0 || (end = endOf(cli)) != 0; }));
            EXPECT_EQ(end, 1) << "refused peer sees an orderly close";
        }
        EXPECT_TRUE(settled(2));
    }
    std::string log = cap.take();
    EXPECT_NE(log.find("127.0.0.2 not in White-List"), std::string::npos) << log;
    EXPECT_EQ(log.find("127.0.0.3 not in White-List"), std::string::npos) << log;
    // Accepted connections carry the listener's user pointer; their end
    // leaves the listener in its record.
    EXPECT_EQ(r1->u.mTcpConn, lis1);
}

TEST_F(Trsp, Ipv6PeerLookedUpByItsText) {
    int probe = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::1", &a.sin6_addr);
    bool v6 = probe >= 0 && bind(probe, (sockaddr*)&a, sizeof(a)) == 0;
    if (probe >= 0)
        close(probe);
    if (!v6)
        GTEST_SKIP() << "no IPv6 loopback";
    int dp = spoke(4);
    ASSERT_EQ(act(sldTpProtTCP, "::1", kExtPort, uFalse, Trsp_Class_UE, uFalse, bkIPvModeV6),
              uTrue);
    ASSERT_EQ(mDh->mInsertWhiteList((xc8*)"::1"), uTrue);
    int cli = keep(extClient(nullptr, kExtPort, AF_INET6));
    ASSERT_GE(cli, 0);
    ASSERT_TRUE(until([&] { return pending(dp) > 0 || endOf(cli) != 0; }));
    int fd = -1;
    ASSERT_TRUE(recvFd(dp, &fd));
    close(fd);
}

// A peer of another family has no address text: the white list is asked
// with an empty one, and nothing is handed over.
TEST_F(Trsp, OtherFamilyPeerLookedUpWithEmptyText) {
    int dp = spoke(6);
    SldTrspSvr rec;
    memset(static_cast<void*>(&rec), 0, sizeof(rec));
    rec.mProt = sldTpProtTCP;
    rec.mAllow = uFalse;
    BkCTCPInitServerOpt so;
    bkCTCPInitServerOptSetDefault(&so);
    BkCTCPConn* lis = nullptr;
    unlink("/tmp/ext_un");
    ASSERT_EQ(bkCTCPInitializeServer(mTrsp->mTcpTrsp, (xc8*)"/tmp/ext_un", &rec, &so, &lis),
              bkRtn_SUCCESS);
    ULogCapture cap(LOG_DEB2);
    int cli = keep(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, "/tmp/ext_un");
    ASSERT_EQ(connect(cli, (sockaddr*)&a, sizeof(a)), 0);
    int end = 0;
    ASSERT_TRUE(until([&] { return (end = endOf(cli)) != 0; }));
    EXPECT_EQ(pending(dp), 0);
    std::string log = cap.take();
    size_t at = log.find("not in White-List");
    ASSERT_NE(at, std::string::npos) << log;
    ASSERT_GE(at, 2u);
    EXPECT_EQ(log[at - 1], ' ');
    EXPECT_TRUE(log[at - 2] == ' ' || log[at - 2] == ']') << log;
    bkCTCPRequestDisConn(mTrsp->mTcpTrsp, lis);
}

// The spoke that got the descriptor answers and closes: the client reads
// the answer and an orderly end, never a reset from the hub's copy. With no
// spoke at all the client sees an orderly close too.
TEST_F(Trsp, HandedOffClientSeesOrderlyClose) {
    ASSERT_EQ(act(sldTpProtTCP, "127.0.0.1", kExtPort, uTrue), uTrue);
    int lone = keep(extClient("127.0.0.1", kExtPort));
    ASSERT_GE(lone, 0);
    int end = 0;
    ASSERT_TRUE(until([&] { return (end = endOf(lone)) != 0; }));
    EXPECT_EQ(end, 1);

    int dp = spoke(1);
    int cli = keep(extClient("127.0.0.1", kExtPort));
    ASSERT_GE(cli, 0);
    ASSERT_TRUE(until([&] { return pending(dp) > 0; }));
    int fd = -1;
    ASSERT_TRUE(recvFd(dp, &fd));
    ASSERT_TRUE(settled(1)); // the hub's copy is gone
    // The client still talks to the spoke.
    ASSERT_EQ(send(cli, "REGISTER", 8, 0), 8);
    char buf[16];
    ASSERT_EQ(recv(fd, buf, sizeof(buf), 0), 8);
    ASSERT_EQ(send(fd, "SIP/2.0 200", 11, 0), 11);
    close(fd);
    ASSERT_EQ(recv(cli, buf, sizeof(buf), 0), 11);
    ssize_t n = recv(cli, buf, sizeof(buf), 0);
    EXPECT_EQ(n, 0) << "errno " << errno;
}

// The service ends a listener by itself: the record forgets it, and a later
// close of that transport leaves alone whatever took the slot since.
TEST_F(Trsp, LostListenerNeverClosedLater) {
    ASSERT_EQ(act(sldTpProtTCP, "127.0.0.1", kExtPort, uTrue), uTrue);
    SldTrspSvr* r = find(sldTpProtTCP, "127.0.0.1", kExtPort);
    BkCTCPConn* lis = r->u.mTcpConn;
    bkCTCPMakeAbort(mTrsp->mTcpTrsp, lis, bkCTCPStateABORT);
    EXPECT_EQ(r->u.mTcpConn, nullptr);
    EXPECT_EQ(held(), 0u);
    EXPECT_LT(extClient("127.0.0.1", kExtPort), 0);

    // Opened again: the record takes the new listener.
    ASSERT_EQ(act(sldTpProtTCP, "127.0.0.1", kExtPort, uFalse, Trsp_Class_Trunk), uTrue);
    EXPECT_EQ(find(sldTpProtTCP, "127.0.0.1", kExtPort), r);
    ASSERT_NE(r->u.mTcpConn, nullptr);
    EXPECT_EQ(r->mInfo.mClass, Trsp_Class_Trunk);
    void* up = nullptr;
    bkCTCPConnGetUserPtr(r->u.mTcpConn, &up);
    EXPECT_EQ(up, r);
    int again = keep(extClient("127.0.0.1", kExtPort));
    EXPECT_GE(again, 0);
    ASSERT_TRUE(settled(1));
    bkCTCPMakeAbort(mTrsp->mTcpTrsp, r->u.mTcpConn, bkCTCPStateCLOSE);
    EXPECT_EQ(r->u.mTcpConn, nullptr);

    ASSERT_EQ(act(sldTpProtTCP, "127.0.0.1", kExtPort2, uTrue), uTrue);
    SldTrspSvr* r2 = find(sldTpProtTCP, "127.0.0.1", kExtPort2);
    BkCTCPConn* lis2 = r2->u.mTcpConn;
    SldTpAddr a = addr("127.0.0.1", kExtPort);
    EXPECT_EQ(mTrsp->mDeactTrspService(sldTpProtTCP, &a), uTrue);
    EXPECT_EQ(find(sldTpProtTCP, "127.0.0.1", kExtPort), nullptr);
    EXPECT_EQ(r2->u.mTcpConn, lis2);
    EXPECT_EQ(held(), 1u);
    int cli = keep(extClient("127.0.0.1", kExtPort2));
    EXPECT_GE(cli, 0);

    // A stale pointer that now names another transport's listener: the
    // record it is not the user pointer of is not allowed to close it.
    ASSERT_EQ(act(sldTpProtUDP, "127.0.0.1", 5060, uTrue), uTrue);
    SldTrspSvr* u = find(sldTpProtUDP, "127.0.0.1", 5060);
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(act(sldTpProtTCP, "127.0.0.1", kExtPort, uTrue), uTrue);
    SldTrspSvr* r3 = find(sldTpProtTCP, "127.0.0.1", kExtPort);
    r3->u.mTcpConn = lis2;
    a = addr("127.0.0.1", kExtPort);
    EXPECT_EQ(mTrsp->mDeactTrspService(sldTpProtTCP, &a), uTrue);
    EXPECT_EQ(r2->u.mTcpConn, lis2);
    EXPECT_EQ(lis2->mState, bkCTCPStateLISTEN);
}

// Out of descriptors the service pauses the listener and keeps it: the
// record keeps it too, the waiting client is served once descriptors are
// back, and a later close still closes that listener.
TEST_F(Trsp, ListenerKeptThroughDescriptorShortage) {
    int dp = spoke(3);
    ASSERT_EQ(act(sldTpProtTCP, "127.0.0.1", kExtPort, uTrue), uTrue);
    SldTrspSvr* r = find(sldTpProtTCP, "127.0.0.1", kExtPort);
    BkCTCPConn* lis = r->u.mTcpConn;
    ULogCapture cap(LOG_DEB2);
    int cli = keep(socket(AF_INET, SOCK_STREAM, 0));
    int top = open("/dev/null", O_RDONLY);
    ASSERT_GE(top, 0);
    close(top);
    rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    low.rlim_cur = (rlim_t)top; // every descriptor below top is in use
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    sockaddr_in h{};
    h.sin_family = AF_INET;
    h.sin_port = htons(kExtPort);
    inet_pton(AF_INET, "127.0.0.1", &h.sin_addr);
    ASSERT_EQ(connect(cli, (sockaddr*)&h, sizeof(h)), 0);
    bktest::runFor(mWorld, 30);
    setrlimit(RLIMIT_NOFILE, &old);
    std::string log = cap.take();
    EXPECT_NE(log.find("TCP event [bkCTCPStateFDMAX]"), std::string::npos) << log;
    EXPECT_EQ(r->u.mTcpConn, lis);

    ASSERT_TRUE(until([&] { return pending(dp) > 0; }));
    int fd = -1;
    ASSERT_TRUE(recvFd(dp, &fd));
    close(fd);
    SldTpAddr a = addr("127.0.0.1", kExtPort);
    EXPECT_EQ(mTrsp->mDeactTrspService(sldTpProtTCP, &a), uTrue);
    EXPECT_TRUE(settled(0));
    EXPECT_LT(extClient("127.0.0.1", kExtPort), 0);
}

TEST_F(Trsp, StandbyEmptiesTheTable) {
    ASSERT_EQ(act(sldTpProtTCP, "127.0.0.1", kExtPort, uTrue), uTrue);
    ASSERT_EQ(act(sldTpProtTCP, "127.0.0.1", kExtPort2, uFalse), uTrue);
    ASSERT_EQ(act(sldTpProtUDP, "127.0.0.1", 5060, uFalse), uTrue);
    ASSERT_EQ(records(), 3u);
    EXPECT_EQ(mTrsp->mDeactAllTrspService(), uTrue);
    EXPECT_EQ(records(), 0u);
    EXPECT_EQ(held(), 0u);
    EXPECT_LT(extClient("127.0.0.1", kExtPort), 0);
    EXPECT_LT(extClient("127.0.0.1", kExtPort2), 0);
    // And the addresses can be opened again.
    EXPECT_EQ(act(sldTpProtTCP, "127.0.0.1", kExtPort, uTrue), uTrue);
    EXPECT_EQ(records(), 1u);
}

} // namespace
