// Back-pressure on a real DBRM link: the program's IPC monitor, an IPC
// entity of block SLD, a DBRM peer stand-in that the test stops and starts
// polling (a DBRM that takes nothing), a hub and a database worker, and
// plain sockets that play the other side of each. The clock is driven.
#include "DbmIpcFixture.h"
#include "SldComm.h"
#include "SldSpokeKit.h"
#include "SldTrsp.h"
#include "VormHandlers.h"

#include <gmock/gmock.h>

namespace {

using namespace dbmtest;
using ::testing::HasSubstr;
using ::testing::Not;

const xui16 kHubPort = 30059, kWorkerHubPort = 30061, kUserPort = 30062;
const xui32 kSegKey = 0x5D38;

int listenOn(xui16 port, const char* ip = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (bind(fd, (sockaddr*)&a, sizeof(a)) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int connectTo(xui16 port, const char* ip = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in h{};
    h.sin_family = AF_INET;
    h.sin_port = htons(port);
    inet_pton(AF_INET, ip, &h.sin_addr);
    if (connect(fd, (sockaddr*)&h, sizeof(h)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string search(xui32 n) {
    SldCtrlTbl b{};
    b.mCtrlType = sldCtrlTypeSearch;
    b.mDOZOR = SldPrcAddr{1, 5};
    b.mKeyNum = 1;
    snprintf(b.mKeyInfo[0].mKey, sizeof(b.mKeyInfo[0].mKey), "sip:mirror%u@example.net", n);
    return sldtest::msg(zurOraTypeCtrlTbl, 5, &b, sizeof(b));
}

class MirrorHold : public DbmIpcFixture {
  protected:
    void SetUp() override {
        // A peer that reads nothing leaves its sender's socket buffer to
        // the kernel, which may grow it to a few MiB and so drain the queue
        // these tests measure: the test's own network namespace keeps TCP
        // buffers small.
        for (const char* f : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
            FILE* out = fopen(f, "w");
            if (out != nullptr) {
                fputs("4096 16384 65536", out);
                fclose(out);
            }
        }
        DbmIpcFixture::SetUp();
        signal(SIGPIPE, SIG_IGN);
        SldAppInfo i = info(0, kHubPort);
        gSldApp = new SldApp(&i, kSegKey, uFalse);
        peer("dbrm", addr(1, 9, 0), kDbrmPort);
        init();
        ASSERT_EQ(ipcSetEventMon(hIpcEventMon, nullptr), ipcRtn_SUCCESS);
        ASSERT_EQ(open(uTrue), dbmRtn_SUCCESS);
        ASSERT_TRUE(pumpUntil(3000, [&] {
            return g_IpcConnDbrm != nullptr && g_IpcConnDbrm->mState() == IpcConnState_CONNECTED;
        }));
        pump(30);
    }
    void TearDown() override {
        for (int fd : mFds)
            close(fd);
        sldtest::sldReleaseApp(mWorker);
        sldtest::sldReleaseApp(gSldApp);
        gSldApp = nullptr;
        if (mStalled)
            peers.push_back(std::move(mStalled));
        DbmIpcFixture::TearDown();
    }
    SldAppInfo info(xui8 inst, xui16 port) {
        SldAppInfo i;
        memset(&i, 0, sizeof(i));
        i.mWorld = world();
        i.mVcId = 1;
        i.mHostId = 1;
        i.mInstId = inst;
        i.mIPver = bkIPvModeV4;
        strcpy(i.mHostIp, "127.0.0.1");
        strcpy(i.mVcIp, "127.0.0.2");
        i.mLdPort = port;
        i.mAppType = sldIMSEntitySCSCF;
        strcpy(i.mAppName, "SLD");
        i.mMaxUidNum = 100;
        i.mMaxUidWcNum = 10;
        return i;
    }
    int keep(int fd) {
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            mFds.push_back(fd);
        return fd;
    }
    // DBRM stays connected but takes nothing until resumed.
    void stallDbrm() {
        ASSERT_FALSE(peers.empty());
        mStalled = std::move(peers[0]);
        peers.erase(peers.begin());
    }
    void resumeDbrm() {
        peers.push_back(std::move(mStalled));
        mStalled.reset();
    }
    // Row requests until more than `bytes` wait in the DBRM link's queue.
    void fillDbrm(xui32 bytes) {
        static std::vector<char> row(60000, 'r');
        XdiTblMeta t{};
        snprintf(t.tblName, sizeof(t.tblName), "SLD_SIPMSG_LDINFO_TBL");
        t.rowSize = (xi32)row.size();
        for (int i = 0; i < 400 && xdiShadowQueuedBytes() <= bytes; i++)
            ASSERT_EQ(xdiInsertShadow(&t, 1, (xui32)i, row.data()), xdiRtn_SUCCESS) << i;
        ASSERT_GT(xdiShadowQueuedBytes(), bytes);
    }
    std::vector<std::string> answers(int fd) {
        std::vector<std::string> r;
        for (auto& m : sldtest::drain(fd))
            r.push_back(m);
        return r;
    }

    SldApp* mWorker = nullptr;
    std::unique_ptr<ipctest::Peer> mStalled;
    std::vector<int> mFds;
};

// The worker stops reading the hub above 512 KiB queued to DBRM and reads
// again below 128 KiB; a DBRM that takes nothing for 30 s loses its link,
// with a line, the held request then goes on and later requests fail as on
// a link that is not up.
TEST_F(MirrorHold, WorkerWaitsOnDbrmAndAStalledDbrmLosesItsLink) {
    GenPool* q = nullptr;
    ASSERT_EQ(bkCTCPConnGetOutgoingQ(g_IpcConnDbrm->uc.mTCP, &q), bkRtn_SUCCESS);
    EXPECT_GE(q->mQueueSize, XDI_SHADOW_QUEUE_LEN) << "the DBRM link's queue is made larger";

    int lis = keep(listenOn(kWorkerHubPort));
    SldAppInfo i = info(1, kWorkerHubPort);
    mWorker = new SldApp(&i, kSegKey, uFalse);
    SldComm* w = mWorker->mCommMgr;
    ASSERT_NE(w, nullptr);
    int hub = -1;
    ASSERT_TRUE(pumpUntil(3000, [&] {
        hub = accept4(lis, nullptr, nullptr, SOCK_NONBLOCK);
        return hub >= 0;
    }));
    keep(hub);
    ASSERT_TRUE(pumpUntil(1000, [&] { return !answers(hub).empty(); })) << "its PrcInfo";

    stallDbrm();
    fillDbrm(SLD_WORKER_HOLD_HIGH);
    sldtest::sendAll(hub, search(1));
    ASSERT_TRUE(pumpUntil(1000, [&] { return answers(hub).size() == 1; }));
    EXPECT_EQ(w->mGetTblCtrl().mHolding, uTrue);
    EXPECT_EQ(bkCTCPConnIsReadPaused(w->mGetXdiConn()), uTrue);
    sldtest::sendAll(hub, search(2));
    pump(500);
    EXPECT_TRUE(answers(hub).empty()) << "held while DBRM's queue is long";

    xui32 atResume = 0xFFFFFFFF;
    resumeDbrm();
    ASSERT_TRUE(pumpUntil(5000, [&] {
        if (w->mGetTblCtrl().mHolding != uTrue && atResume == 0xFFFFFFFF)
            atResume = xdiShadowQueuedBytes();
        return !answers(hub).empty();
    }));
    EXPECT_LT(atResume, SLD_WORKER_HOLD_LOW);
    EXPECT_EQ(w->mGetTblCtrl().mHolding, uFalse);

    // Stalled for good. The socket buffers of a peer that reads nothing
    // take what the kernel gives them (a few MiB on an idle machine): the
    // queue is filled again until they take no more and it stays long
    // enough that they cannot bring it below the low mark.
    stallDbrm();
    for (int round = 0; round < 40; round++) {
        fillDbrm(XDI_SHADOW_QUEUE_LEN - 300u * 1024u);
        pump(100);
        if (xdiShadowQueuedBytes() > XDI_SHADOW_QUEUE_LEN - 400u * 1024u)
            break;
    }
    ASSERT_GT(xdiShadowQueuedBytes(), XDI_SHADOW_QUEUE_LEN - 400u * 1024u);
    sldtest::sendAll(hub, search(3));
    sldtest::sendAll(hub, search(4));
    ASSERT_TRUE(pumpUntil(1000, [&] { return answers(hub).size() == 1; }));
    ASSERT_EQ(w->mGetTblCtrl().mHolding, uTrue);
    IpcConn* was = g_IpcConnDbrm;
    std::string l = uLogCaptured(0xFF1F00, [&] { pump(SLD_DBRM_STALL_MS - 500); });
    EXPECT_THAT(l, Not(HasSubstr("DBRM took nothing")));
    EXPECT_EQ(g_IpcConnDbrm, was);
    EXPECT_EQ(w->mGetTblCtrl().mHolding, uTrue) << xdiShadowQueuedBytes();
    std::vector<std::string> late;
    l = uLogCaptured(0xFF1F00, [&] {
        pumpUntil(1500, [&] {
            for (auto& m : answers(hub))
                late.push_back(m);
            return !late.empty();
        });
    });
    EXPECT_THAT(l, HasSubstr("DBRM took nothing for 30000 ms"));
    EXPECT_EQ(late.size(), 1u) << "the held request goes on";
    EXPECT_EQ(w->mGetTblCtrl().mHolding, uFalse);
    ASSERT_NE(g_IpcConnDbrm, nullptr) << "a new link is asked for";
    EXPECT_NE(g_IpcConnDbrm->mState(), IpcConnState_CONNECTED);
    XdiTblMeta t{};
    snprintf(t.tblName, sizeof(t.tblName), "SLD_SIPMSG_LDINFO_TBL");
    t.rowSize = 4;
    XdiRtn r = xdiRtn_SUCCESS;
    l = uLogCaptured(0xFF1F00, [&] { r = xdiInsertShadow(&t, 1, 1, (void*)"row"); });
    EXPECT_EQ(r, xdiRtn_DISCONNECTED);
    EXPECT_THAT(l, HasSubstr("DIR_CONN NOT_CONNECTED"));
}

// The hub executing table control itself stops reading its users above
// 1 MiB queued to DBRM; a worker that links then gets nothing before every
// byte the hub queued for DBRM has reached it.
TEST_F(MirrorHold, HubWaitsOnDbrmAndHandsOverOnlyOnceItsQueueIsSent) {
    SldComm* hub = gSldApp->mCommMgr;
    ASSERT_NE(hub, nullptr);
    ASSERT_EQ(hub->mActUserComm(uTrue), uTrue);
    int u = keep(connectTo(kHubPort, "127.0.0.2"));
    SldPrcInfo b{};
    b.mPrcType = sldPrcTypeDOZOR;
    b.mIMSEntType = sldIMSEntitySCSCF;
    b.mHostID = 1;
    sldtest::sendAll(u, sldtest::msg(zurOraTypePrcInfo, 5, &b, sizeof(b)));
    ASSERT_TRUE(pumpUntil(1000, [&] { return hub->mGetUserUid()->mHoldBucket == 1; }));
    answers(u);

    stallDbrm();
    fillDbrm(SLD_HUB_HOLD_HIGH);
    sldtest::sendAll(u, search(1));
    ASSERT_TRUE(pumpUntil(1000, [&] { return answers(u).size() == 1; }));
    EXPECT_EQ(hub->mGetTblCtrl().mHolding, uTrue);
    sldtest::sendAll(u, search(2));
    pump(300);
    EXPECT_TRUE(answers(u).empty());

    // The worker links while the hub's own queue waits for DBRM.
    int wk = socket(AF_INET, SOCK_STREAM, 0);
    {
        sockaddr_in h{};
        h.sin_family = AF_INET;
        h.sin_port = htons(kHubPort);
        inet_pton(AF_INET, "127.0.0.1", &h.sin_addr);
        ASSERT_EQ(connect(wk, (sockaddr*)&h, sizeof(h)), 0);
        keep(wk);
    }
    sldtest::sendAll(wk, sldtest::prcInfo(1, "SLD"));
    ASSERT_TRUE(pumpUntil(1000, [&] { return hub->mGetXdiConn() != nullptr; }));
    ASSERT_TRUE(pumpUntil(1000, [&] { return sldtest::takePrcInfoRes(wk); }));
    EXPECT_EQ(hub->mGetTblCtrl().mHandOver, uTrue);
    pump(300);
    EXPECT_TRUE(answers(wk).empty()) << "nothing forwarded before the hub's queue is sent";
    EXPECT_EQ(hub->mGetTblCtrl().mHolding, uTrue);

    std::vector<std::string> fwd;
    resumeDbrm();
    std::string l = uLogCaptured(0xFF1F00, [&] {
        pumpUntil(5000, [&] {
            for (auto& m : answers(wk))
                fwd.push_back(m);
            return !fwd.empty();
        });
    });
    ASSERT_EQ(fwd.size(), 1u);
    // As the user sent it, but for the hub's stamp in the user-index field.
    std::string unstamped = fwd[0];
    const std::string asSent = search(2);
    memcpy(&unstamped[offsetof(ZurOraHeader, mUserIdx)], &asSent[offsetof(ZurOraHeader, mUserIdx)],
           sizeof(xui32));
    EXPECT_TRUE(unstamped == asSent);
    EXPECT_THAT(l, HasSubstr("own mirror requests sent"));
    EXPECT_EQ(xdiShadowQueuedBytes(uTrue), 0u);
    EXPECT_EQ(hub->mGetTblCtrl().mHandOver, uFalse);
    EXPECT_EQ(hub->mGetTblCtrl().mHolding, uFalse);
}

// A request the DBRM link's queue cannot take still fails as a link that is
// not up, and the log says that the queue overflowed.
TEST_F(MirrorHold, AnOverflowThatStillHappensSaysSo) {
    stallDbrm();
    static std::vector<char> row(60000, 'r');
    XdiTblMeta t{};
    snprintf(t.tblName, sizeof(t.tblName), "SLD_SIPMSG_LDINFO_TBL");
    t.rowSize = (xi32)row.size();
    XdiRtn r = xdiRtn_SUCCESS;
    int sent = 0;
    std::string l = uLogCaptured(0xFF1F00, [&] {
        for (; sent < 400 && r == xdiRtn_SUCCESS; sent++)
            r = xdiInsertShadow(&t, 1, (xui32)sent, row.data());
    });
    EXPECT_EQ(r, xdiRtn_DISCONNECTED);
    EXPECT_GT((xui32)sent * row.size(), XDI_SHADOW_QUEUE_LEN) << "the queue held its 4 MiB";
    EXPECT_THAT(l, HasSubstr("Unknown IpcConnState(OVFL) with DBRM"));
    EXPECT_THAT(l, HasSubstr("queue to DBRM overflowed"));
    EXPECT_NE(g_IpcConnDbrm, nullptr) << "an overflow leaves the link up";
}

} // namespace
