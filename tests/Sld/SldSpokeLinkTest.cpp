// The hub's spoke side with simulated spokes: plain sockets play the spokes'
// ZurOra links and descriptor-passing links, the database worker and the
// users, while the hub runs on a select world.
#include "BkCTCPFixture.h"
#include "SldSpokeKit.h"
#include "ULogCapture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace sldtest;

TEST_F(SpokeLink, AnnouncementsOnlyWithBothLinksAndNotOnReconnect) {
    addUdp("10.1.1.1", 5060);
    int tcp, dp;
    spoke(2, &tcp, &dp, false);
    bktest::runFor(mWorld, 50);
    EXPECT_EQ(pending(tcp), 0);
    EXPECT_EQ(mHub->mGetSpoke(2)->mIsValid, uFalse);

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
    EXPECT_EQ(mHub->mGetNumSpoke(), 1u);

    // The ZurOra link comes again while the old one is open: the old one
    // goes, the slot stays valid and nothing is announced again.
    int tcp2 = keep(tcpTo(nullptr));
    BkCTCPConn* old = mHub->mGetSpoke(2)->mConn;
    sendAll(tcp2, prcInfo(2, "SPOKE"));
    ASSERT_TRUE(until([&] { return mHub->mGetSpoke(2)->mConn != old; }));
    ASSERT_TRUE(until([&] { return peerClosed(tcp); }));
    bktest::runFor(mWorld, 50);
    EXPECT_EQ(pending(tcp2), 0);
    EXPECT_EQ(mHub->mGetSpoke(2)->mIsValid, uTrue);
    EXPECT_EQ(mHub->mGetNumSpoke(), 1u);

    // The descriptor link lost and opened again: announced again.
    close(dp);
    mFds.erase(std::find(mFds.begin(), mFds.end(), dp));
    ASSERT_TRUE(until([&] { return mHub->mGetSpoke(2)->mIsValid == uFalse; }));
    EXPECT_EQ(mHub->mGetNumSpoke(), 0u);
    keep(dpTo("/tmp/spoke_02"));
    ASSERT_TRUE(until([&] { return pending(tcp2) >= 144; }));
    EXPECT_EQ(drain(tcp2).size(), 1u);
    EXPECT_EQ(mHub->mGetNumSpoke(), 1u);

    // A restarted spoke's descriptor link arrives before the hub saw the
    // old one go: announced again, counted once.
    keep(dpTo("/tmp/spoke_02"));
    ASSERT_TRUE(until([&] { return pending(tcp2) >= 144; }));
    EXPECT_EQ(drain(tcp2).size(), 1u);
    EXPECT_EQ(mHub->mGetSpoke(2)->mIsValid, uTrue);
    EXPECT_EQ(mHub->mGetNumSpoke(), 1u);
}

TEST_F(SpokeLink, WorkerKnownByBlockNameFromOwnAddressOnly) {
    ULogCapture cap(LOG_INFO | LOG_MIN);
    int bad = keep(tcpTo("127.0.0.2"));
    ASSERT_GE(bad, 0);
    sendAll(bad, prcInfo(1, kHubName));
    ASSERT_TRUE(until([&] { return peerClosed(bad); }));
    EXPECT_EQ(mHub->mGetXdiConn(), nullptr);
    EXPECT_EQ(mHub->mGetSpoke(1)->mConn, nullptr);

    int good = keep(tcpTo("127.0.0.1"));
    sendAll(good, prcInfo(1, kHubName));
    ASSERT_TRUE(until([&] { return mHub->mGetXdiConn() != nullptr; }));
    for (xui32 i = 0; i < SLD_MAX_SPOKE; i++)
        EXPECT_EQ(mHub->mGetSpoke(i)->mConn, nullptr);
    // Taken: answered once, with the hub's PrcInfoRes.
    ASSERT_TRUE(until([&] { return takePrcInfoRes(good); }));
    bktest::runFor(mWorld, 30);
    EXPECT_EQ(pending(good), 0);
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
    ASSERT_TRUE(until([&] { return mHub->mGetXdiConn() == nullptr; }));
    EXPECT_EQ(mHub->mGetSpoke(4)->mIsValid, uTrue);
}

TEST_F(SpokeLink, DescriptorSocketIsOwnerOnly) {
    struct stat st;
    ASSERT_EQ(stat(kDpPath, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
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
    for (xui32 i = 0; i < SLD_MAX_SPOKE; i++) {
        const SldSpokeInfo& s = *mHub->mGetSpoke(i);
        EXPECT_EQ(s.mConn, nullptr);
        EXPECT_EQ(s.mDpass, nullptr);
    }
    std::string log = cap.take();
    EXPECT_NE(log.find("invalid spoke instance [16]"), std::string::npos) << log;
    EXPECT_NE(log.find("invalid spoke socket name [/tmp/spoke_x1]"), std::string::npos) << log;
}

// Peers that connect to the spoke port and never send a PrcInfo are bounded:
// past the bound the longest waiting is closed, so a spoke still links up
// while the port is full of idle peers, and identified links are never
// counted.
TEST_F(SpokeLink, IdleConnectionsAreBounded) {
    int t1, d1;
    spoke(1, &t1, &d1);
    const int extra = 2;
    std::vector<int> idle;
    for (int i = 0; i < SLD_PENDING_MAX + extra; i++) {
        idle.push_back(keep(tcpTo(nullptr)));
        ASSERT_TRUE(until(
            [&] { return mHub->mSpokePendingNum() == (xui32)std::min(i + 1, SLD_PENDING_MAX); }));
    }
    for (int i = 0; i < (int)idle.size(); i++)
        EXPECT_EQ(until([&] { return peerClosed(idle[i]); }, i < extra ? 3000 : 5), i < extra)
            << "idle connection " << i;
    int t2, d2;
    spoke(2, &t2, &d2);
    EXPECT_TRUE(until([&] { return peerClosed(idle[extra]); }));
    EXPECT_EQ(mHub->mGetNumSpoke(), 2u);
    EXPECT_FALSE(peerClosed(t1));
    EXPECT_EQ(mHub->mSpokePendingNum(), (xui32)SLD_PENDING_MAX - 1);
}

// One worker executes table control at a time: a second that identifies
// itself takes over, and the link of the first is let go: it reads the end
// of its stream at once, and the hub closes it once it closes its side.
// Table control stays with nobody until then, and for the hand-back after.
TEST_F(SpokeLink, WorkerLinkTakenOverIsClosed) {
    int first = keep(tcpTo("127.0.0.1"));
    int second = keep(tcpTo("127.0.0.1"));
    ASSERT_TRUE(until([&] { return mHub->mSpokePendingNum() == 2u; }));
    sendAll(first, prcInfo(1, kHubName));
    ASSERT_TRUE(until([&] { return mHub->mGetXdiConn() != nullptr; }));
    ASSERT_TRUE(until([&] { return takePrcInfoRes(first); }));
    BkCTCPConn* firstConn = mHub->mGetXdiConn();
    sendAll(second, prcInfo(1, kHubName));
    ASSERT_TRUE(until([&] { return mHub->mGetXdiConn() != firstConn; }));
    ASSERT_NE(mHub->mGetXdiConn(), nullptr);
    ASSERT_TRUE(until([&] { return takePrcInfoRes(second); }));
    EXPECT_TRUE(until([&] { return peerClosed(first); }));
    EXPECT_FALSE(peerClosed(second));
    EXPECT_EQ(mHub->mSpokePendingNum(), 0u);
    EXPECT_EQ(mHub->mGetTblCtrl().mControlMoving(), uTrue);
    close(first);
    mFds.erase(std::find(mFds.begin(), mFds.end(), first));
    EXPECT_TRUE(until([&] { return mHub->mGetTblCtrl().mControlMoving() != uTrue; }, 3000))
        << "the hand-back ends once the first has closed";
    EXPECT_FALSE(peerClosed(second));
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

TEST_F(SpokeLink, HandOffsGoRoundTheValidSpokes) {
    int t2, d2, t5, d5;
    spoke(2, &t2, &d2);
    spoke(5, &t5, &d5);
    // An external connection accepted by a stand-in listener of the test.
    int cli = -1;
    const bool linked = ctcptest::loopbackClient(mWorld, kExtPort, &mExt, &cli);
    keep(cli);
    ASSERT_TRUE(linked);
    BkCTCPConn*& accepted = ctcptest::loopbackAccepted();
    ASSERT_TRUE(until([&] { return accepted != nullptr; }));

    std::vector<int> order;
    for (int k = 0; k < 4; k++) {
        ASSERT_EQ(mHub->mBypassTcpFd(accepted), uTrue);
        int fd = -1;
        BkCTCPConn rec;
        memset(static_cast<void*>(&rec), 0xee, sizeof(rec));
        ASSERT_TRUE(until([&] { return pending(d2) > 0 || pending(d5) > 0; }));
        if (recvFd(d2, &fd, &rec))
            order.push_back(2);
        else if (recvFd(d5, &fd, &rec))
            order.push_back(5);
        // The record goes as its image: no address of the hub travels.
        EXPECT_EQ(rec.mChoice, bkCTCPChoiceGClient);
        EXPECT_EQ(rec.mEntity, nullptr);
        EXPECT_EQ(rec.mUserPtr, nullptr);
        EXPECT_EQ(rec.mMsg, nullptr);
        EXPECT_EQ(rec.mWorld, nullptr);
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
    ASSERT_EQ(mHub->mBypassTcpFd(accepted), uTrue);
    EXPECT_EQ(mHub->mGetSpoke(2)->mIsValid, uFalse);
    EXPECT_EQ(mHub->mGetSpoke(2)->mDpass, nullptr);
    int fd = -1;
    ASSERT_TRUE(until([&] { return pending(d5) > 0; }));
    ASSERT_TRUE(recvFd(d5, &fd));
    close(fd);
    EXPECT_EQ(mHub->mGetNumSpoke(), 1u);
}

TEST_F(SpokeLink, BadMarkDroppedOversizedBodyAborts) {
    ULogCapture cap(LOG_MIN);
    int t = keep(tcpTo(nullptr));
    SldPrcInfo b{};
    sendAll(t, msg(zurOraTypePrcInfo, 3, &b, sizeof(b), "SldC1"));
    bktest::runFor(mWorld, 30);
    EXPECT_EQ(mHub->mGetSpoke(3)->mConn, nullptr);
    EXPECT_FALSE(peerClosed(t));
    sendAll(t, prcInfo(3, "SPOKE"));
    ASSERT_TRUE(until([&] { return mHub->mGetSpoke(3)->mConn != nullptr; }));

    std::string big(ZURORA_MAX_BODY, 'b');
    sendAll(t, msg(zurOraTypeInSIPMsg, 3, big.data(), (xui32)big.size()));
    bktest::runFor(mWorld, 50);
    EXPECT_FALSE(peerClosed(t));
    EXPECT_NE(mHub->mGetSpoke(3)->mConn, nullptr);
    sendAll(t, msg(zurOraTypeInSIPMsg, 3, nullptr, 0, "SldC2", ZURORA_MAX_BODY + 1));
    ASSERT_TRUE(until([&] { return mHub->mGetSpoke(3)->mConn == nullptr; }));
    ASSERT_TRUE(until([&] { return peerClosed(t); }));
    std::string log = cap.take();
    EXPECT_NE(log.find("ZurOra version is different [Ver=0x1][Patch=2]"), std::string::npos);
    EXPECT_NE(log.find("invalid zurOraType [19][src=3:3][dest=0:0]"), std::string::npos);
    EXPECT_NE(log.find("ZurOra body too long [131329]"), std::string::npos);
}

// A message whose head claims more or fewer body bytes than came is dropped
// before anything reads or relays its body.
TEST_F(SpokeLink, LengthOtherThanTheBytesReceivedIsDropped) {
    ULogCapture cap(LOG_MIN);
    SldPrcInfo b{};
    snprintf(b.mBlkName, sizeof(b.mBlkName), "%s", "SPOKE");
    for (xui32 claimed : {(xui32)sizeof(b) + 100, (xui32)sizeof(b) - 8}) {
        std::string m = msg(zurOraTypePrcInfo, 5, &b, sizeof(b), "SldC2", claimed);
        std::vector<xc8> exact(m.begin(), m.end());
        SldComm::sHandleSpokeRead(mHub->mGetSpokeComm(), nullptr, exact.data(),
                                  (xui32)exact.size());
    }
    EXPECT_EQ(mHub->mGetSpoke(5)->mConn, nullptr);
    EXPECT_EQ(mHub->mGetZurOraHead(), nullptr);
    std::string log = cap.take();
    EXPECT_NE(log.find("ZurOra length mismatch [mLen=" + std::to_string(sizeof(b) + 100) +
                       "][received=" + std::to_string(sizeof(b)) + "]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ZurOra length mismatch [mLen=" + std::to_string(sizeof(b) - 8) + "]"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("PrcInfo [blkName="), std::string::npos) << log;
}

// A short PrcInfo after a longer message on the same connection: the name
// it did not send reads empty, not the earlier message's bytes.
TEST_F(SpokeLink, ShortPrcInfoReadsNoStaleName) {
    int t = keep(tcpTo("127.0.0.1"));
    SldPrcInfo b{};
    snprintf(b.mBlkName, sizeof(b.mBlkName), "%s", kHubName);
    sendAll(t, msg(zurOraTypeInSIPMsg, 4, &b, sizeof(b)));
    sendAll(t, msg(zurOraTypePrcInfo, 4, &b, 8));
    ASSERT_TRUE(until([&] { return mHub->mGetSpoke(4)->mConn != nullptr; }));
    EXPECT_EQ(mHub->mGetXdiConn(), nullptr);
}

TEST_F(SpokeLink, ExtTCPStatusReachesDozorUsersOnly) {
    int raw[2] = {user(sldPrcTypeDOZOR, 5, 7), user(sldPrcTypeApp, 6, 7)};
    ASSERT_GE(raw[0], 0);
    ASSERT_GE(raw[1], 0);
    EXPECT_EQ(mHub->mGetUserUid()->mHoldBucket, 2u);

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
    SldCtrlExtTCPTpRes res{};
    sendAll(t, msg(zurOraTypeCtrlExtTCPTpRes, 1, &res, sizeof(res)));
    bktest::runFor(mWorld, 50);
    EXPECT_NE(cap.take().find("FAIL! haGetActHostID() [VcId=0]"), std::string::npos);
    EXPECT_EQ(pending(raw[1]), 0);

    // A user whose connection is lost leaves both tables.
    close(raw[0]);
    mFds.erase(std::find(mFds.begin(), mFds.end(), raw[0]));
    ASSERT_TRUE(until([&] { return mHub->mGetUserUid()->mHoldBucket == 1u; }));
    EXPECT_EQ(mHub->mGetUserPid()->mHoldEntry, 1u);
}

TEST_F(SpokeLink, WorkerLinksToTheHubAndGetsTableControl) {
    mWorker = newApp(1);
    ASSERT_NE(mWorker->mCommMgr, nullptr);
    ASSERT_TRUE(until([&] { return mHub->mGetXdiConn() != nullptr; }));
    for (xui32 i = 0; i < SLD_MAX_SPOKE; i++)
        EXPECT_EQ(mHub->mGetSpoke(i)->mConn, nullptr);

    // A table-control request from a spoke goes on to the worker.
    int t, d;
    spoke(6, &t, &d);
    SldCtrlTbl req{};
    req.mDOZOR = SldPrcAddr{3, 6};
    req.mKeyNum = 1;
    strcpy(req.mKeyInfo[0].mKey, "erin");
    ULogCapture cap(LOG_DEB1, LOG_APP);
    sendAll(t, msg(zurOraTypeCtrlTbl, 6, &req, sizeof(req)));
    bktest::runFor(mWorld, 100);
    std::string log = cap.take();
    // Executed once, by the worker's data house (the hub forwarded it).
    int searches = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find("BEGIN FUNC.") != std::string::npos &&
            line.find(":mSearchLoc(...)") != std::string::npos)
            searches++;
    EXPECT_EQ(searches, 1) << log;
    // The messaging hub and the protocol trace their own entry and exit too:
    // the hub's spoke read, the worker's, and the worker's table control.
    for (const char* fn : {"sHandleSpokeRead", "sHandleSpokeHead", "hCtrlTbl"}) {
        SCOPED_TRACE(fn);
        const std::string tail = std::string(":") + fn + "(...)";
        size_t begins = 0, ends = 0;
        for (size_t at = 0; (at = log.find(tail, at)) != std::string::npos; at += tail.size()) {
            const size_t from = log.rfind('\n', at) + 1;
            const std::string line = log.substr(from, at - from);
            begins += line.find("BEGIN FUNC. SldComm") != std::string::npos;
            ends += line.find("END FUNC.") != std::string::npos;
        }
        EXPECT_GE(begins, 1u) << log;
        EXPECT_EQ(begins, ends) << log;
    }
    SldPrcAddr got{0, 0};
    ASSERT_EQ(mWorker->mDhMgr->mSearchLoc(&req.mKeyInfo[0], &got), uTrue);
    EXPECT_EQ(got.mInst, 6);
}

// The worker keeps asking for the hub and introduces itself again once the
// hub is back.
TEST_F(SpokeLink, WorkerLinksAgainAfterHubRestart) {
    mWorker = newApp(1);
    ASSERT_TRUE(until([&] { return mHub->mGetXdiConn() != nullptr; }));
    bkCTCPDestroy(mHub->mGetSpokeComm());
    bkCTCPDestroy(mHub->mGetUserComm());
    bkDPassDestroy(mHub->mGetSpokeDpComm());
    bkCTCPDestroy(mApp->mTrspMgr->mTcpTrsp);
    delete mApp;
    mApp = nullptr;
    mHub = nullptr;
    bktest::runFor(mWorld, 200);
    mApp = newApp(0);
    mHub = mApp->mCommMgr;
    ASSERT_TRUE(until([&] { return mHub->mGetXdiConn() != nullptr; }, 4000));
}

// A hub that ends cleanly removes its segment, and the hub started after it
// makes a new one: the worker links again on the new hub's segment, so a
// spoke's request it executes lands where the new hub reads.
TEST_F(SpokeLink, WorkerExecutesOnTheSegmentOfTheHubStartedAgain) {
    mWorker = newApp(1);
    ASSERT_TRUE(until([&] { return mHub->mGetXdiConn() != nullptr; }));
    bkCTCPDestroy(mHub->mGetSpokeComm());
    bkCTCPDestroy(mHub->mGetUserComm());
    bkDPassDestroy(mHub->mGetSpokeDpComm());
    bkCTCPDestroy(mApp->mTrspMgr->mTcpTrsp);
    delete mApp;
    mApp = nullptr;
    mHub = nullptr;
    bktest::runFor(mWorld, 200);
    mApp = newApp(0);
    mHub = mApp->mCommMgr;
    ASSERT_TRUE(until([&] { return mHub->mGetXdiConn() != nullptr; }, 4000));
    EXPECT_EQ(mWorker->mDhMgr->mGetShm().mShmID, mApp->mDhMgr->mGetShm().mShmID);

    int t, d;
    spoke(6, &t, &d);
    SldCtrlTbl req{};
    req.mDOZOR = SldPrcAddr{3, 6};
    req.mKeyNum = 1;
    strcpy(req.mKeyInfo[0].mKey, "frank");
    sendAll(t, msg(zurOraTypeCtrlTbl, 6, &req, sizeof(req)));
    SldPrcAddr got{0, 0};
    ASSERT_TRUE(
        until([&] { return mApp->mDhMgr->mSearchLoc(&req.mKeyInfo[0], &got) == uTrue; }, 3000));
    EXPECT_EQ(got.mInst, 6);
}

} // namespace

namespace {

using namespace sldtest;

// The spoke's ZurOra link is reset right after its PrcInfo: the
// announcement that its PrcInfo brings fails on that very connection, which
// the hub closes and then leaves alone.
TEST_F(SpokeLink, ConnectionClosedByItsOwnMessageIsLeftAlone) {
    addUdp("10.1.1.2", 5060);
    int dp = keep(dpTo("/tmp/spoke_08"));
    ASSERT_TRUE(until([&] { return mHub->mGetSpoke(8)->mDpass != nullptr; }));
    int t = tcpTo(nullptr);
    ASSERT_GE(t, 0);
    bktest::runFor(mWorld, 30); // accepted
    sendAll(t, prcInfo(8, "SPOKE"));
    linger lg{1, 0};
    setsockopt(t, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(t);
    ULogCapture cap(LOG_MIN | LOG_INFO);
    bktest::runFor(mWorld, 100);
    std::string log = cap.take();
    if (log.find("PrcInfo [blkName=SPOKE]") == std::string::npos)
        GTEST_SKIP() << "the reset came before the PrcInfo was read";
    EXPECT_NE(log.find("FAIL! bkCTCPConnSend()"), std::string::npos) << log;
    EXPECT_EQ(mHub->mGetSpoke(8)->mConn, nullptr);
    EXPECT_EQ(mHub->mGetSpoke(8)->mIsValid, uFalse);
    EXPECT_EQ(mHub->mGetNumSpoke(), 0u);
    EXPECT_EQ(mHub->mGetSpoke(8)->mDpass != nullptr, true);
    (void)dp;
}

} // namespace
