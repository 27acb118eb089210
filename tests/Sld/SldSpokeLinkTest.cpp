// The hub's spoke side with simulated spokes: plain sockets play the spokes'
// ZurOra links and descriptor-passing links, the database worker and the
// users, while the hub runs on a select world.
#include "../peers/BkTestLoop.h"
#include "DhEntity.h"
#include "SldApp.h"
#include "SldComm.h"
#include "ULogCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

const xui16 kPort = 30109;
const xui16 kExtPort = 30111;
const xui16 kUserPort = 30112;
const xui32 kKey = 0x5D35;
const char* kHubName = "PSLD";
const char* kDpPath = "/tmp/PSLD_3";

int tcpTo(const char* local) {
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

int dpTo(const std::string& local) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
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

std::string msg(xui32 type, xui8 inst, const void* body, xui32 bodyLen, const char* mark = "SldC2",
                xui32 lenField = 0xFFFFFFFF) {
    ZurOraHeader h{};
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

std::string prcInfo(xui8 inst, const char* blk) {
    SldPrcInfo b{};
    b.mPrcType = sldPrcTypeZIDIZ;
    b.mIMSEntType = sldIMSEntityPCSCF;
    snprintf(b.mBlkName, sizeof(b.mBlkName), "%s", blk);
    return msg(zurOraTypePrcInfo, inst, &b, sizeof(b));
}

void sendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        off += (size_t)n;
    }
}

int pending(int fd) {
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    return n;
}

// True when the hub closed its end.
bool peerClosed(int fd) {
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The whole messages waiting on fd.
std::vector<std::string> drain(int fd) {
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
bool recvFd(int fd, int* got) {
    char rec[528];
    char ctl[CMSG_SPACE(sizeof(int))];
    iovec iov{rec, sizeof(rec)};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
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
    return *got >= 0;
}

class SpokeLink : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        mWorld = bktest::newWorld();
        ASSERT_NE(mWorld, nullptr);
        mApp = newApp(0);
        mHub = mApp->mCommMgr;
        ASSERT_NE(mHub, nullptr);
        ASSERT_NE(mHub->mSpokeServer, nullptr);
        ASSERT_NE(mHub->mSpokeDpServer, nullptr);
    }
    void TearDown() override {
        for (int fd : mFds)
            close(fd);
        for (SldApp* a : {mWorker, mApp}) {
            if (a == nullptr || a->mCommMgr == nullptr)
                continue;
            SldComm* c = a->mCommMgr;
            if (c->mSpokeComm != nullptr)
                bkCTCPDestroy(c->mSpokeComm);
            if (c->mUserComm != nullptr)
                bkCTCPDestroy(c->mUserComm);
            if (c->mSpokeDpComm != nullptr)
                bkDPassDestroy(c->mSpokeDpComm);
            delete a;
        }
        if (mExt != nullptr)
            bkCTCPDestroy(mExt);
        bkWorldCleanUp(mWorld);
    }

    SldApp* newApp(xui8 inst, const char* hostIp = "127.0.0.1", BkIPvMode mode = bkIPvModeV4) {
        SldAppInfo i;
        memset(&i, 0, sizeof(i));
        i.mWorld = mWorld;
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
        return new SldApp(&i, kKey, uFalse);
    }

    int keep(int fd) {
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            mFds.push_back(fd);
        return fd;
    }
    bool until(std::function<bool()> f, long ms = 3000) { return bktest::runUntil(mWorld, f, ms); }

    // A spoke with its ZurOra link (instance inst) and, unless dp is false,
    // its descriptor link bound at a path ending in its two-digit slot.
    void spoke(xui8 inst, int* tcp, int* dp, bool withDp = true) {
        *tcp = keep(tcpTo(nullptr));
        sendAll(*tcp, prcInfo(inst, "SPOKE"));
        ASSERT_TRUE(until([&] { return mHub->mSpoke[inst].mConn != nullptr; }));
        if (withDp) {
            char p[64];
            snprintf(p, sizeof(p), "/tmp/spoke_%02d", inst);
            *dp = keep(dpTo(p));
            ASSERT_TRUE(until([&] { return mHub->mSpoke[inst].mIsValid == uTrue; }));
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

    BkWorld* mWorld = nullptr;
    SldApp* mApp = nullptr;
    SldApp* mWorker = nullptr;
    SldComm* mHub = nullptr;
    BkCTCPEntity* mExt = nullptr;
    std::vector<int> mFds;
};

TEST_F(SpokeLink, AnnouncementsOnlyWithBothLinksAndNotOnReconnect) {
    addUdp("10.1.1.1", 5060);
    int tcp, dp;
    spoke(2, &tcp, &dp, false);
    bktest::runFor(mWorld, 50);
    EXPECT_EQ(pending(tcp), 0);
    EXPECT_EQ(mHub->mSpoke[2].mIsValid, uFalse);

    dp = keep(dpTo("/tmp/spoke_02"));
    ASSERT_TRUE(until([&] { return pending(tcp) >= 144; }));
    std::vector<std::string> got = drain(tcp);
    ASSERT_EQ(got.size(), 1u);
    const ZurOra* m = reinterpret_cast<const ZurOra*>(got[0].data());
    EXPECT_EQ(m->mHeader.mMsgType, zurOraTypeCtrlLocExtTp);
    EXPECT_EQ(m->mHeader.mLen, 120u);
    EXPECT_EQ(m->mHeader.mDest.mVC, 0);
    EXPECT_EQ(m->mHeader.mDest.mInst, 2);
    EXPECT_EQ(m->mHeader.mSrc.mVC, 3);
    EXPECT_EQ(m->mBody.mCtrlLocExtTp.mProt, sldTpProtUDP);
    EXPECT_EQ(m->mBody.mCtrlLocExtTp.mIsUE, uTrue);
    EXPECT_EQ(m->mBody.mCtrlLocExtTp.mIsAcceptAll, uTrue);
    EXPECT_EQ(m->mBody.mCtrlLocExtTp.mIMSEntType, (xui32)sldIMSEntityPCSCF);
    EXPECT_STREQ(m->mBody.mCtrlLocExtTp.mListen.mIPAddr, "10.1.1.1");
    EXPECT_EQ(m->mBody.mCtrlLocExtTp.mListen.mPort, 5060);
    EXPECT_EQ(m->mBody.mCtrlLocExtTp.mClose.mIPAddr[0], 0);
    EXPECT_EQ(mHub->mNumSpoke, 1u);

    // The ZurOra link comes again while the old one is open: the old one
    // goes, the slot stays valid and nothing is announced again.
    int tcp2 = keep(tcpTo(nullptr));
    BkCTCPConn* old = mHub->mSpoke[2].mConn;
    sendAll(tcp2, prcInfo(2, "SPOKE"));
    ASSERT_TRUE(until([&] { return mHub->mSpoke[2].mConn != old; }));
    ASSERT_TRUE(until([&] { return peerClosed(tcp); }));
    bktest::runFor(mWorld, 50);
    EXPECT_EQ(pending(tcp2), 0);
    EXPECT_EQ(mHub->mSpoke[2].mIsValid, uTrue);
    EXPECT_EQ(mHub->mNumSpoke, 1u);

    // The descriptor link lost and opened again: announced again.
    close(dp);
    mFds.erase(std::find(mFds.begin(), mFds.end(), dp));
    ASSERT_TRUE(until([&] { return mHub->mSpoke[2].mIsValid == uFalse; }));
    EXPECT_EQ(mHub->mNumSpoke, 0u);
    keep(dpTo("/tmp/spoke_02"));
    ASSERT_TRUE(until([&] { return pending(tcp2) >= 144; }));
    EXPECT_EQ(drain(tcp2).size(), 1u);
    EXPECT_EQ(mHub->mNumSpoke, 1u);
}

TEST_F(SpokeLink, WorkerKnownByBlockNameFromOwnAddressOnly) {
    ULogCapture cap(LOG_INFO | LOG_MIN);
    int bad = keep(tcpTo("127.0.0.2"));
    ASSERT_GE(bad, 0);
    sendAll(bad, prcInfo(1, kHubName));
    ASSERT_TRUE(until([&] { return peerClosed(bad); }));
    EXPECT_EQ(mHub->mXdiConn, nullptr);
    EXPECT_EQ(mHub->mSpoke[1].mConn, nullptr);

    int good = keep(tcpTo("127.0.0.1"));
    sendAll(good, prcInfo(1, kHubName));
    ASSERT_TRUE(until([&] { return mHub->mXdiConn != nullptr; }));
    for (const SldSpokeInfo& s : mHub->mSpoke)
        EXPECT_EQ(s.mConn, nullptr);
    bktest::runFor(mWorld, 30);
    EXPECT_EQ(pending(good), 0); // never answered
    std::string log = cap.take();
    EXPECT_NE(log.find("refused worker PrcInfo from another address [peer=127.0.0.2]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[peer=127.0.0.1]"), std::string::npos) << log;

    // Its loss empties the link and no slot.
    int tcp, dp;
    spoke(4, &tcp, &dp);
    close(good);
    mFds.erase(std::find(mFds.begin(), mFds.end(), good));
    ASSERT_TRUE(until([&] { return mHub->mXdiConn == nullptr; }));
    EXPECT_EQ(mHub->mSpoke[4].mIsValid, uTrue);
}

TEST_F(SpokeLink, SlotsOutsideTheSixteenAreRefused) {
    ULogCapture cap(LOG_MIN);
    int t = keep(tcpTo(nullptr));
    sendAll(t, prcInfo(16, "SPOKE"));
    ASSERT_TRUE(until([&] { return peerClosed(t); }));
    for (const char* name : {"/tmp/spoke_16", "/tmp/spoke_x1", "/tmp/spoke_1a", "/tmp/s"}) {
        SCOPED_TRACE(name);
        int d = keep(dpTo(name));
        ASSERT_TRUE(until([&] { return peerClosed(d); }));
    }
    for (const SldSpokeInfo& s : mHub->mSpoke) {
        EXPECT_EQ(s.mConn, nullptr);
        EXPECT_EQ(s.mDpass, nullptr);
    }
    std::string log = cap.take();
    EXPECT_NE(log.find("invalid spoke instance [16]"), std::string::npos) << log;
    EXPECT_NE(log.find("invalid spoke socket name [/tmp/spoke_x1]"), std::string::npos) << log;
}

TEST_F(SpokeLink, RegAndDeregReachEveryValidSpoke) {
    int t1, d1, t4, d4, t7, d7;
    spoke(1, &t1, &d1);
    spoke(4, &t4, &d4);
    spoke(7, &t7, &d7, false);
    SldReg r{};
    snprintf(r.mSubs, sizeof(r.mSubs), "sip:alice@example.org");
    std::string m = msg(zurOraTypeReg, 9, &r, sizeof(r));
    std::vector<char> buf(sizeof(ZurOra));
    memcpy(buf.data(), m.data(), m.size());
    mHub->hRegDereg(reinterpret_cast<ZurOra*>(buf.data()));
    ASSERT_TRUE(
        until([&] { return pending(t1) >= (int)m.size() && pending(t4) >= (int)m.size(); }));
    EXPECT_EQ(drain(t1), std::vector<std::string>{m});
    EXPECT_EQ(drain(t4), std::vector<std::string>{m});
    EXPECT_EQ(pending(t7), 0);
}

// An external connection accepted by a stand-in listener of the test.
BkCTCPConn* gAccepted = nullptr;
void extRead(BkCTCPEntity*, BkCTCPConn*, xc8*, xui32) {}
void extEvent(BkCTCPEntity*, BkCTCPConn* c, BkCTCPState s) {
    BkCTCPConnInfo i;
    if (s == bkCTCPStateCONNECTED && bkCTCPConnGetInfo(c, &i) == bkRtn_SUCCESS &&
        i.mChoice == bkCTCPChoiceGClient)
        gAccepted = c;
}

TEST_F(SpokeLink, HandOffsGoRoundTheValidSpokes) {
    int t2, d2, t5, d5;
    spoke(2, &t2, &d2);
    spoke(5, &t5, &d5);
    BkCTCPInitOpt o;
    bkCTCPInitOptSetDefault(&o);
    ASSERT_EQ(bkCTCPInit(mWorld, bkCTCPEntityNoHead, extRead, extEvent, nullptr, &o, &mExt),
              bkRtn_SUCCESS);
    BkCTCPInitServerOpt so;
    bkCTCPInitServerOptSetDefault(&so);
    BkCTCPConn* lis = nullptr;
    ASSERT_EQ(
        bkCTCPInitializeServer(mExt, bkIPvModeV4, (xc8*)"127.0.0.1", kExtPort, nullptr, &so, &lis),
        bkRtn_SUCCESS);
    int cli = socket(AF_INET, SOCK_STREAM, 0);
    keep(cli);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kExtPort);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(connect(cli, (sockaddr*)&a, sizeof(a)), 0);
    gAccepted = nullptr;
    ASSERT_TRUE(until([&] { return gAccepted != nullptr; }));

    std::vector<int> order;
    for (int k = 0; k < 4; k++) {
        ASSERT_EQ(mHub->mBypassTcpFd(gAccepted), uTrue);
        int fd = -1;
        ASSERT_TRUE(until([&] { return pending(d2) > 0 || pending(d5) > 0; }));
        if (recvFd(d2, &fd))
            order.push_back(2);
        else if (recvFd(d5, &fd))
            order.push_back(5);
        // The descriptor handed over is the external connection.
        sockaddr_in la{};
        socklen_t ll = sizeof(la);
        getsockname(fd, (sockaddr*)&la, &ll);
        EXPECT_EQ(ntohs(la.sin_port), kExtPort);
        close(fd);
    }
    EXPECT_EQ(order, (std::vector<int>{2, 5, 2, 5}));

    // Slot 2's descriptor link is gone before the hub noticed: the pass
    // fails, slot 2 is lost, slot 5 takes it in the same call.
    close(d2);
    mFds.erase(std::find(mFds.begin(), mFds.end(), d2));
    ASSERT_EQ(mHub->mBypassTcpFd(gAccepted), uTrue);
    EXPECT_EQ(mHub->mSpoke[2].mIsValid, uFalse);
    EXPECT_EQ(mHub->mSpoke[2].mDpass, nullptr);
    int fd = -1;
    ASSERT_TRUE(until([&] { return pending(d5) > 0; }));
    ASSERT_TRUE(recvFd(d5, &fd));
    close(fd);
    EXPECT_EQ(mHub->mNumSpoke, 1u);
}

TEST_F(SpokeLink, BadMarkDroppedOversizedBodyAborts) {
    ULogCapture cap(LOG_MIN);
    int t = keep(tcpTo(nullptr));
    SldPrcInfo b{};
    sendAll(t, msg(zurOraTypePrcInfo, 3, &b, sizeof(b), "SldC1"));
    bktest::runFor(mWorld, 30);
    EXPECT_EQ(mHub->mSpoke[3].mConn, nullptr);
    EXPECT_FALSE(peerClosed(t));
    sendAll(t, prcInfo(3, "SPOKE"));
    ASSERT_TRUE(until([&] { return mHub->mSpoke[3].mConn != nullptr; }));

    std::string big(ZURORA_MAX_BODY, 'b');
    sendAll(t, msg(zurOraTypeInSIPMsg, 3, big.data(), (xui32)big.size()));
    bktest::runFor(mWorld, 50);
    EXPECT_FALSE(peerClosed(t));
    EXPECT_NE(mHub->mSpoke[3].mConn, nullptr);
    sendAll(t, msg(zurOraTypeInSIPMsg, 3, nullptr, 0, "SldC2", ZURORA_MAX_BODY + 1));
    ASSERT_TRUE(until([&] { return mHub->mSpoke[3].mConn == nullptr; }));
    ASSERT_TRUE(until([&] { return peerClosed(t); }));
    std::string log = cap.take();
    EXPECT_NE(log.find("ZurOra version is different [Ver=0x1][Patch=2]"), std::string::npos);
    EXPECT_NE(log.find("invalid zurOraType [19][src=3:3][dest=0:0]"), std::string::npos);
    EXPECT_NE(log.find("ZurOra body too long [131329]"), std::string::npos);
}

// A short PrcInfo after a longer message on the same connection: the name
// it did not send reads empty, not the earlier message's bytes.
TEST_F(SpokeLink, ShortPrcInfoReadsNoStaleName) {
    int t = keep(tcpTo("127.0.0.1"));
    SldPrcInfo b{};
    snprintf(b.mBlkName, sizeof(b.mBlkName), "%s", kHubName);
    sendAll(t, msg(zurOraTypeInSIPMsg, 4, &b, sizeof(b)));
    sendAll(t, msg(zurOraTypePrcInfo, 4, &b, 8));
    ASSERT_TRUE(until([&] { return mHub->mSpoke[4].mConn != nullptr; }));
    EXPECT_EQ(mHub->mXdiConn, nullptr);
}

TEST_F(SpokeLink, ExtTCPStatusReachesDozorUsersOnly) {
    int lis = keep(socket(AF_INET, SOCK_STREAM, 0));
    int one = 1;
    setsockopt(lis, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kUserPort);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(bind(lis, (sockaddr*)&a, sizeof(a)), 0);
    ASSERT_EQ(listen(lis, 4), 0);
    BkCTCPReqConnOpt co;
    bkCTCPReqConnOptSetDefault(&co);
    int raw[2];
    SldPrcType types[2] = {sldPrcTypeDOZOR, sldPrcTypeApp};
    for (int k = 0; k < 2; k++) {
        BkCTCPConn* c = nullptr;
        ASSERT_EQ(bkCTCPRequestConnection(mHub->mUserComm, bkIPvModeV4, (xc8*)"127.0.0.1",
                                          kUserPort, (xc8*)"127.0.0.1", 0, nullptr, &co, &c),
                  bkRtn_SUCCESS);
        BkCTCPConnInfo i;
        ASSERT_TRUE(until([&] {
            return bkCTCPConnGetInfo(c, &i) == bkRtn_SUCCESS && i.mState == bkCTCPStateCONNECTED;
        }));
        raw[k] = keep(accept(lis, nullptr, nullptr));
        SldPrcInfo info{};
        info.mPrcType = types[k];
        info.mHostID = 7;
        ASSERT_EQ(mHub->mMkUserInfo(c, (xui8)(5 + k), &info), uTrue);
    }
    EXPECT_EQ(mHub->mUserUid->mHoldBucket, 2u);

    int t, d;
    spoke(1, &t, &d);
    SldExtTCPStatus st{};
    st.mIsConnect = uTrue;
    std::string m = msg(zurOraTypeExtTCPStatus, 1, &st, sizeof(st));
    sendAll(t, m);
    ASSERT_TRUE(until([&] { return pending(raw[0]) >= (int)m.size(); }));
    EXPECT_EQ(drain(raw[0]), std::vector<std::string>{m});
    bktest::runFor(mWorld, 30);
    EXPECT_EQ(pending(raw[1]), 0);

    // An answer for a user needs the cluster's active host; without HA the
    // relay says so and sends nothing.
    ULogCapture cap(LOG_MIN);
    SldCtrlTblRes res{};
    sendAll(t, msg(zurOraTypeCtrlTblRes, 1, &res, sizeof(res)));
    bktest::runFor(mWorld, 50);
    EXPECT_NE(cap.take().find("FAIL! haGetActHostID() [VcId=0]"), std::string::npos);
    EXPECT_EQ(pending(raw[0]), 0);

    // A user whose connection is lost leaves both tables.
    close(raw[0]);
    mFds.erase(std::find(mFds.begin(), mFds.end(), raw[0]));
    ASSERT_TRUE(until([&] { return mHub->mUserUid->mHoldBucket == 1u; }));
    EXPECT_EQ(mHub->mUserPid->mHoldEntry, 1u);
}

TEST_F(SpokeLink, WorkerLinksToTheHubAndGetsTableControl) {
    mWorker = newApp(1);
    ASSERT_NE(mWorker->mCommMgr, nullptr);
    ASSERT_TRUE(until([&] { return mHub->mXdiConn != nullptr; }));
    for (const SldSpokeInfo& s : mHub->mSpoke)
        EXPECT_EQ(s.mConn, nullptr);

    // A table-control request from a spoke goes on to the worker.
    ULogCapture cap(LOG_MIN);
    int t, d;
    spoke(6, &t, &d);
    SldCtrlTbl req{};
    req.mKeyNum = 1;
    sendAll(t, msg(zurOraTypeCtrlTbl, 6, &req, sizeof(req)));
    bktest::runFor(mWorld, 100);
    std::string log = cap.take();
    // Only the worker's hook logs it (the hub forwarded it).
    EXPECT_NE(log.find("table control not executed [userIdx=9][src=3:6]"), std::string::npos)
        << log;
}

} // namespace
