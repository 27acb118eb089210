// Careless and hostile peers of the hub's ports: requests and answers from
// spoke-port peers that never identified themselves, user messages too long
// to relay, users that never read, bursts of hand-offs that fill the
// spokes' descriptor queues, and identities that fill their field.
#include "BkCTCPFixture.h"
#include "SldSpokeKit.h"
#include "ULogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace sldtest;

class PortGuard : public SpokeLink {
  protected:
    size_t count(const std::string& log, const std::string& what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            n++;
        return n;
    }
    // The hub-side connection of the user whose raw end is raw.
    SldUserInfo* userAt(xui32 uid) {
        SldUserInfo* u = nullptr;
        return mHub->mGetUserUid()->mFind((xi32)uid, &u) == uTrue ? u : nullptr;
    }
    // Grown bytes of every send queue of the user service.
    xui32 largestUserQueue() {
        xui32 most = 0;
        BkCTCPConnArray* a = mHub->mGetUserComm()->mConnArray;
        for (xui32 i = 0; i < a->mMaxEleNum; i++) {
            BkCTCPMsg* m =
                a->mArray[i] != nullptr ? static_cast<BkCTCPMsg*>(a->mArray[i]->mPtr) : nullptr;
            if (m != nullptr && m->mOutgoingMsg != nullptr)
                most = std::max(most, m->mOutgoingMsg->mQueueSize);
        }
        return most;
    }
};

// Requests and answers act only from the worker's link or an identified
// spoke; from anyone else they are dropped, one line a second at most.
TEST_F(PortGuard, UnidentifiedPeersActOnNothing) {
    int dozor = user(sldPrcTypeDOZOR, 5, 7);
    int app = user(sldPrcTypeApp, 6, 7);
    int t, d;
    spoke(1, &t, &d);
    int stranger = keep(tcpTo(nullptr));

    SldCtrlTbl req{};
    req.mCtrlType = sldCtrlTypeInsert;
    req.mDOZOR = SldPrcAddr{3, 5};
    req.mKeyNum = 1;
    strcpy(req.mKeyInfo[0].mKey, "mallory");
    SldCtrlTblRes tblRes{};
    SldCtrlExtTCPTpRes tcpRes{};
    SldExtTCPStatus st{};
    struct Row {
        xui32 type;
        const void* body;
        xui32 len;
    } rows[] = {
        {zurOraTypeCtrlTbl, &req, sizeof(req)},
        {zurOraTypeCtrlTblRes, &tblRes, sizeof(tblRes)},
        {zurOraTypeCtrlExtTCPTpRes, &tcpRes, sizeof(tcpRes)},
        {zurOraTypeExtTCPStatus, &st, sizeof(st)},
    };
    ULogCapture cap(LOG_MIN);
    for (const Row& r : rows)
        sendAll(stranger, msg(r.type, 1, r.body, r.len));
    bktest::runFor(mWorld, 100);
    std::string log = cap.take();
    SldPrcAddr got{0, 0};
    EXPECT_NE(mApp->mDhMgr->mSearchLoc(&req.mKeyInfo[0], &got), uTrue);
    EXPECT_EQ(pending(dozor), 0);
    EXPECT_EQ(pending(app), 0);
    EXPECT_FALSE(peerClosed(stranger));
    EXPECT_NE(log.find("dropped zurOraTypeCtrlTbl from an unidentified spoke-port peer"),
              std::string::npos)
        << log;
    // Four drops within a second or two: one or two lines, never four.
    size_t lines = count(log, "from an unidentified spoke-port peer");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 2u) << log;
    EXPECT_EQ(log.find("haGetActHostID"), std::string::npos) << log;

    // The same from the identified spoke acts: the table control is executed
    // (no worker) and the status reaches the DOZOR user.
    sendAll(t, msg(zurOraTypeCtrlTbl, 1, &req, sizeof(req)));
    std::string m = msg(zurOraTypeExtTCPStatus, 1, &st, sizeof(st));
    sendAll(t, m);
    ASSERT_TRUE(until([&] { return pending(dozor) >= (int)m.size(); }));
    EXPECT_EQ(drain(dozor), std::vector<std::string>{m});
    EXPECT_EQ(mApp->mDhMgr->mSearchLoc(&req.mKeyInfo[0], &got), uTrue);
    EXPECT_EQ(got.mInst, 5);
}

// A user message longer than one send of the spoke link is refused with a
// line before any spoke is touched; every spoke stays linked. One that fits
// still goes through.
TEST_F(PortGuard, OversizedUserMessagesLeaveEverySpokeLinked) {
    int t2, d2, t5, d5;
    spoke(2, &t2, &d2);
    spoke(5, &t5, &d5);
    int u = user(sldPrcTypeApp, 4, 7);
    // Table control goes on to the worker, over the same kind of link.
    mWorker = newApp(1);
    ASSERT_TRUE(until([&] { return mHub->mGetXdiConn() != nullptr; }));
    const xui32 types[] = {zurOraTypeOutSIPMsg,    zurOraTypeReg,          zurOraTypeDereg,
                           zurOraTypeCtrlExtTCPTp, zurOraTypeCtrlLocExtTp, zurOraTypeCtrlTbl};
    const xui32 sizes[] = {65512, 65536, 100000, ZURORA_MAX_BODY};
    std::string body(ZURORA_MAX_BODY, 0);
    xui16 udpPort = 5060;
    for (xui32 type : types) {
        for (xui32 size : sizes) {
            SCOPED_TRACE(std::string(zurOraType2Str(type)) + " " + std::to_string(size));
            memset(&body[0], 0, 1024);
            if (type == zurOraTypeCtrlExtTCPTp) {
                SldCtrlExtTCPTp* ext = reinterpret_cast<SldCtrlExtTCPTp*>(&body[0]);
                ext->mIsConnect = uTrue;
            } else if (type == zurOraTypeCtrlLocExtTp) {
                // A new UDP listener, which the spokes are told of as it came.
                SldCtrlLocExtTp* loc = reinterpret_cast<SldCtrlLocExtTp*>(&body[0]);
                loc->mIMSEntType = sldIMSEntityPCSCF;
                loc->mProt = sldTpProtUDP;
                loc->mIPver = bkIPvModeV4;
                strcpy(loc->mListen.mIPAddr, "10.9.9.9");
                loc->mListen.mPort = udpPort++;
            }
            ULogCapture cap(LOG_MIN);
            sendAll(u, msg(type, 4, body.data(), size));
            bktest::runFor(mWorld, 60);
            std::string log = cap.take();
            EXPECT_NE(log.find("ZurOra message too long to relay"), std::string::npos) << log;
            EXPECT_EQ(log.find("FAIL! bkCTCPConnSend()"), std::string::npos) << log;
            EXPECT_EQ(pending(t2), 0);
            EXPECT_EQ(pending(t5), 0);
            EXPECT_FALSE(peerClosed(t2));
            EXPECT_FALSE(peerClosed(t5));
            EXPECT_EQ(mHub->mGetNumSpoke(), 2u);
            drain(u); // answers: a refused CtrlExtTCPTp is answered with a failure
        }
    }
    // The largest message that fits one send reaches every spoke.
    sendAll(u, msg(zurOraTypeReg, 4, body.data(), SLD_RELAY_MAX - ZURORA_HEAD_LEN));
    ASSERT_TRUE(until(
        [&] { return pending(t2) >= (int)SLD_RELAY_MAX && pending(t5) >= (int)SLD_RELAY_MAX; }));
    EXPECT_EQ(drain(t2).size(), 1u);
    EXPECT_EQ(drain(t5).size(), 1u);
    EXPECT_EQ(mHub->mGetUserUid()->mHoldBucket, 1u);
}

// A user that never reads is closed once its send queue passes the bound,
// and the queue's memory goes back to its first size when the slot is
// released.
TEST_F(PortGuard, UserThatNeverReadsIsBoundedAndGivesMemoryBack) {
    int quiet = user(sldPrcTypeDOZOR, 5, 7);
    int other = user(sldPrcTypeDOZOR, 6, 7);
    const xui32 first = largestUserQueue();
    SldUserInfo* u = userAt(1);
    ASSERT_NE(u, nullptr);
    std::vector<char> buf(sizeof(ZurOra), 'x');
    ZurOra* m = reinterpret_cast<ZurOra*>(buf.data());
    memset(&m->mHeader, 0, sizeof(m->mHeader));
    m->mHeader.mMsgType = zurOraTypeExtTCPStatus;
    m->mHeader.mLen = 60000;
    ULogCapture cap(LOG_MIN);
    int sent = 0;
    while (u->mConn != nullptr && sent < 400) {
        mHub->mSendZurOra2User(u, m);
        sent++;
    }
    std::string log = cap.take();
    EXPECT_EQ(u->mConn, nullptr) << "still linked after " << sent << " sends";
    EXPECT_GE((xui64)sent * 60024, (xui64)SLD_USER_QUEUE_MAX);
    EXPECT_NE(log.find("user send queue over 4194304 bytes: user closed"), std::string::npos)
        << log;
    EXPECT_EQ(mHub->mGetUserUid()->mHoldBucket, 1u);
    EXPECT_LE(largestUserQueue(), SLD_USER_QUEUE_MAX);
    // The slot is released once its close ends (a soft close lingers).
    EXPECT_TRUE(until([&] { return largestUserQueue() == first; }, 5000)) << largestUserQueue();
    // What was sent before the close is still there to read, then the end.
    EXPECT_TRUE(until([&] {
        char b[65536];
        ssize_t n;
        while ((n = recv(quiet, b, sizeof(b), MSG_DONTWAIT)) > 0) {
        }
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }));
    EXPECT_FALSE(peerClosed(other));
}

// A burst of hand-offs: a spoke that falls behind keeps its link, the next
// spoke takes what its queue cannot, and a connection that no queue can
// take is refused with a counted line.
TEST_F(PortGuard, FullDescriptorQueuesKeepTheLinkAndCountRefusals) {
    int t2, d2, t5, d5;
    spoke(2, &t2, &d2);
    spoke(5, &t5, &d5);
    int cli = -1;
    const bool linked = ctcptest::loopbackClient(mWorld, kExtPort, &mExt, &cli);
    keep(cli);
    ASSERT_TRUE(linked);
    BkCTCPConn*& accepted = ctcptest::loopbackAccepted();
    ASSERT_TRUE(until([&] { return accepted != nullptr; }));

    // Spoke 2 never reads; spoke 5 reads everything it is given.
    int toFive = 0;
    auto readFive = [&] {
        int fd = -1;
        while (recvFd(d5, &fd)) {
            close(fd);
            toFive++;
        }
    };
    ULogCapture cap(LOG_MIN);
    const int burst = 3000;
    for (int k = 0; k < burst; k++) {
        ASSERT_EQ(mHub->mBypassTcpFd(accepted), uTrue) << "hand-off " << k;
        readFive();
    }
    bktest::runFor(mWorld, 20);
    readFive();
    EXPECT_EQ(mHub->mGetSpoke(2)->mIsValid, uTrue);
    EXPECT_NE(mHub->mGetSpoke(2)->mDpass, nullptr);
    EXPECT_GT(toFive, burst / 2);
    std::string log = cap.take();
    EXPECT_EQ(log.find("fd pass refused"), std::string::npos) << log.substr(0, 2000);

    // Spoke 5 stops reading too: the burst ends in refusals, every one
    // counted, and both links stay.
    ULogCapture cap2(LOG_MIN);
    int refused = 0;
    for (int k = 0; k < burst && refused < 50; k++)
        if (mHub->mBypassTcpFd(accepted) != uTrue)
            refused++;
    EXPECT_EQ(refused, 50);
    bktest::runFor(mWorld, 1300); // the line of the rest comes a second later
    std::string log2 = cap2.take();
    EXPECT_NE(log2.find("fd pass refused: every descriptor queue full [refused=1][total=1]"),
              std::string::npos)
        << log2;
    EXPECT_NE(log2.find("[total=50]"), std::string::npos) << log2;
    EXPECT_LE(count(log2, "fd pass refused"), 3u) << log2;
    EXPECT_EQ(mHub->mGetDpRefused(), 50u);
    EXPECT_EQ(mHub->mGetNumSpoke(), 2u);
    EXPECT_FALSE(peerClosed(d2));
    EXPECT_FALSE(peerClosed(d5));
}

// Identities that fill their 128 bytes without a terminator reach the data
// house as they came and are refused there; an empty key is a key.
TEST_F(PortGuard, FullLengthKeysAreRefusedNotCut) {
    int u = user(sldPrcTypeDOZOR, 5, 7);
    struct Row {
        const char* what;
        xui32 ctrl;
        std::string key;
        Boolean result;
    };
    const std::string k127(127, 'a');
    const std::string k128a = std::string(127, 'b') + "1";
    const std::string k128b = std::string(127, 'b') + "2";
    const Row rows[] = {
        {"127 bytes stored", sldCtrlTypeInsert, k127, uTrue},
        {"127 bytes found", sldCtrlTypeSearch, k127, uTrue},
        {"128 bytes refused", sldCtrlTypeInsert, k128a, uFalse},
        {"second 128 bytes refused", sldCtrlTypeInsert, k128b, uFalse},
        {"128 bytes not found", sldCtrlTypeSearch, k128a, uFalse},
        {"their common prefix not found", sldCtrlTypeSearch, std::string(127, 'b'), uFalse},
        {"128 bytes not deleted", sldCtrlTypeDelete, k128b, uFalse},
        {"empty key stored", sldCtrlTypeInsert, "", uTrue},
        {"empty key found", sldCtrlTypeSearch, "", uTrue},
        {"empty key removed", sldCtrlTypeDelete, "", uTrue},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SldCtrlTbl req{};
        req.mCtrlType = (SldCtrlType)r.ctrl;
        req.mDOZOR = SldPrcAddr{3, 5};
        req.mKeyNum = 1;
        memcpy(req.mKeyInfo[0].mKey, r.key.data(), r.key.size());
        sendAll(u, msg(zurOraTypeCtrlTbl, 5, &req, sizeof(req)));
        ASSERT_TRUE(until([&] { return pending(u) >= (int)(24 + sizeof(SldCtrlTblRes)); }));
        std::vector<std::string> got = drain(u);
        ASSERT_EQ(got.size(), 1u);
        const ZurOra* a = reinterpret_cast<const ZurOra*>(got[0].data());
        EXPECT_EQ(a->mHeader.mMsgType, zurOraTypeCtrlTblRes);
        EXPECT_EQ(a->mBody.mCtrlTblRes.mKeyInfoRes[0].mResult, r.result);
        EXPECT_EQ(memcmp(a->mBody.mCtrlTblRes.mKeyInfoRes[0].mKey, req.mKeyInfo[0].mKey, 128), 0);
    }
    EXPECT_EQ(mApp->mDhMgr->mGetLocTablesRows().mLocHeld(false), 1u);
}

} // namespace
