// Audit rounds and BCM-call check rounds of the hub, run directly on a
// driven clock: the traffic status of the segment is set by hand.
#include "BkDrivenClock.h"
#include "SldSpokeKit.h"
#include "ULogCapture.h"

#include <climits>

namespace {

using namespace sldtest;

class Audit : public SpokeLink {
  protected:
    void SetUp() override {
        SpokeLink::SetUp();
        ASSERT_NE(mApp->mDhMgr->mGetTraf(), nullptr);
        mTs = mApp->mDhMgr->mGetTraf();
        memset(mTs, 0, sizeof(*mTs));
    }
    void limits(xui32 onReg, xui32 offReg, xui32 onInit, xui32 offInit, xui32 duration) {
        mTs->mThreshold.mREGLimit = 100;
        mTs->mThreshold.mInitREQLimit = 100;
        mTs->mThreshold.mDuration = duration;
        mTs->mOnReg = onReg;
        mTs->mOffReg = offReg;
        mTs->mOnInitReq = onInit;
        mTs->mOffInitReq = offInit;
    }
    // One round, `ms` after the previous, with these counts since it.
    void round(xui32 regDelta, xui32 initDelta, int64_t ms = 1000) {
        bktest::DrivenClock::step(ms);
        mTs->mRegCnt += regDelta;
        mTs->mInitReqCnt += initDelta;
        mApp->mChkTrafStatus();
    }
    static timeval now() {
        timeval tv;
        bkClockGetTimeOfDay(&tv);
        return tv;
    }

    bktest::DrivenClock mClock;
    SldTrafStatus* mTs = nullptr;
};

TEST_F(Audit, LimitsZeroLeaveEverythingUntouched) {
    mTs->mOnReg = 1;
    mTs->mRegCnt = 500;
    round(500, 500, 5000);
    EXPECT_EQ(mTs->mChkTime.tv_sec, 0);
    EXPECT_EQ(mTs->mChkRegCnt, 0u);
    EXPECT_EQ(mTs->mChkInitReqCnt, 0u);
    EXPECT_EQ(mApp->mChgRegCong, uFalse);
    EXPECT_EQ(mApp->mNotiRegCong, uFalse);
    // The first round with limits takes its deltas against the last round
    // that sampled: here none, so everything counted so far.
    limits(999, 0, 999, 0, 0);
    round(0, 0);
    EXPECT_EQ(mTs->mChkRegCnt, 1000u);
    EXPECT_EQ(mTs->mChkInitReqCnt, 500u);
    EXPECT_EQ(mApp->mNotiRegCong, uTrue);
    EXPECT_EQ(mApp->mNotiInitReqCong, uFalse);
}

TEST_F(Audit, EqualityBoundariesOfOnsetAndAbatement) {
    limits(10, 4, 1000, 0, 0);
    round(0, 0); // first sample against an empty segment
    round(10, 0);
    EXPECT_EQ(mApp->mNotiRegCong, uFalse) << "a delta equal to the onset is no congestion";
    round(11, 0);
    EXPECT_EQ(mApp->mNotiRegCong, uTrue);
    round(5, 0);
    EXPECT_EQ(mApp->mNotiRegCong, uTrue);
    round(4, 0);
    EXPECT_EQ(mApp->mNotiRegCong, uFalse) << "a delta equal to the abatement is abated";
    EXPECT_EQ(mApp->mNotiInitReqCong, uFalse);
}

TEST_F(Audit, HoldTimeReportsWithTheTimeTheConditionBegan) {
    limits(10, 4, 10, 4, 3);
    round(0, 0);
    round(11, 0);
    timeval began = now();
    round(11, 0);
    round(11, 0);
    EXPECT_EQ(mApp->mNotiRegCong, uFalse);
    EXPECT_EQ(mApp->mChgRegCong, uTrue);
    round(11, 0);
    EXPECT_EQ(mApp->mNotiRegCong, uTrue);
    EXPECT_EQ(mApp->mChgRegCong, uFalse);
    EXPECT_EQ(mApp->mChgRegTm.tv_sec, began.tv_sec);
    EXPECT_EQ(mApp->mChgRegTm.tv_usec, began.tv_usec);

    // A quiet round starts the hold again.
    round(0, 11);
    round(0, 11);
    round(0, 0);
    round(0, 11);
    round(0, 11);
    round(0, 11);
    EXPECT_EQ(mApp->mNotiInitReqCong, uFalse);
    round(0, 11);
    EXPECT_EQ(mApp->mNotiInitReqCong, uTrue);
    // Meanwhile the quiet REGISTER rounds held for three seconds: abated.
    EXPECT_EQ(mApp->mNotiRegCong, uFalse);
}

TEST_F(Audit, RoundsWithinASecondOrBeforeTheLastChangeNothing) {
    limits(10, 4, 10, 4, 0);
    round(0, 0);
    timeval last = mTs->mChkTime;
    round(50, 50, 999);
    EXPECT_EQ(mTs->mChkTime.tv_sec, last.tv_sec);
    EXPECT_EQ(mTs->mChkTime.tv_usec, last.tv_usec);
    EXPECT_EQ(mApp->mNotiRegCong, uFalse);
    // The clock set back: nothing until it has passed the last check.
    mTs->mChkTime.tv_sec += 10;
    round(0, 0, 1000);
    EXPECT_EQ(mApp->mNotiRegCong, uFalse);
    EXPECT_EQ(mTs->mChkRegCnt, 0u);
}

TEST_F(Audit, ACheckTimeOutOfRangeIsReplacedByTheNextRound) {
    limits(10, 4, 10, 4, 0);
    // Ages whose microseconds leave the 64-bit range: once wrapped, this one
    // came out as no time at all and the audit never ran again.
    mTs->mChkTime = now();
    mTs->mChkTime.tv_sec -= (1LL << 58) - 1;
    round(11, 0);
    EXPECT_EQ(mTs->mChkTime.tv_sec, now().tv_sec);
    EXPECT_EQ(mApp->mNotiRegCong, uTrue);
    mTs->mChkTime.tv_sec = LLONG_MIN;
    round(5, 0);
    EXPECT_EQ(mTs->mChkTime.tv_sec, now().tv_sec);
    EXPECT_EQ(mApp->mNotiRegCong, uTrue);
    EXPECT_EQ(mTs->mChkRegCnt, 16u);
}

TEST_F(Audit, WrappedCounterGivesTheRightDelta) {
    limits(10, 4, 10, 4, 0);
    mTs->mRegCnt = 0xFFFFFFF0u;
    round(0, 0);
    round(0x20, 0); // wraps to 0x10: a delta of 32
    EXPECT_EQ(mTs->mRegCnt, 0x10u);
    EXPECT_EQ(mApp->mNotiRegCong, uTrue);
    EXPECT_EQ(mApp->mNotiInitReqCong, uFalse);
}

TEST_F(Audit, BcmCallsOlderThanTheLimitAreDeleted) {
    DhEntity* dh = mApp->mDhMgr;
    ASSERT_NE(dh->mGetBcmCallHash(), nullptr);
    ASSERT_EQ(dh->mGetBcmCallOpt().mHashDelDiffTime, 60u);
    xui32 t = (xui32)now().tv_sec;
    struct Case {
        const char* callId;
        xui32 stamp;
        bool kept;
    } cases[] = {{"c60", t - 60, true},
                 {"c61", t - 61, false},
                 {"cnew", t, true},
                 {"cahead", t + 5, false}}; // ahead of the time: wraps, very old
    for (const Case& c : cases)
        ASSERT_EQ(
            dh->mInsertBcmCall((xc8*)c.callId, strlen(c.callId), (xc8*)"tag", 3, 3, 0, c.stamp),
            uTrue);
    std::string l = uLogCaptured(LOG_DEB0 | LOG_MIN, [&] { mApp->mChkBcmCallStatus(); });
    for (const Case& c : cases) {
        SldBcmCall* got = nullptr;
        EXPECT_EQ(dh->mSearchBcmCall((xc8*)c.callId, strlen(c.callId), (xc8*)"tag", 3, &got),
                  c.kept ? uTrue : uFalse)
            << c.callId;
    }
    EXPECT_EQ(dh->mGetBcmCallHash()->mGetHoldEleNum(dh->mGetVcId()), 2u);
    // Every record listed, each old one named before its delete.
    const std::string fn = "mChkBcmCallStatus ";
    size_t start = l.find(fn + "START. HoldEleNum : 4");
    size_t end = l.find(fn + "END. HoldEleNum : 2");
    ASSERT_NE(start, std::string::npos) << l;
    ASSERT_NE(end, std::string::npos) << l;
    for (const Case& c : cases) {
        size_t seen = l.find(fn + "BCM_CALL : callID:" + c.callId +
                             ", fromTag:tag, timeStamp:" + std::to_string((xi32)c.stamp));
        EXPECT_TRUE(seen > start && seen < end) << c.callId;
        size_t del = l.find(fn + "BccmCallHash::mDelete(CallId:" + c.callId +
                            ", FromTag:tag, TimeStamp:" + std::to_string((xi32)c.stamp) + ")");
        EXPECT_EQ(del != std::string::npos, !c.kept) << c.callId;
        if (del != std::string::npos) {
            EXPECT_TRUE(del > seen && del < end) << c.callId;
        }
    }
    EXPECT_EQ(l.find("FAIL!"), std::string::npos);
}

} // namespace

namespace {

using namespace sldtest;

// The reports of the audit as an application user receives them, on the
// real clock: each round is made a whole second after the previous by
// moving the last check back.
class AuditReport : public SpokeLink {
  protected:
    void SetUp() override {
        SpokeLink::SetUp();
        snprintf(mApp->mMyInfo.mVcIp, sizeof(mApp->mMyInfo.mVcIp), "127.0.0.2");
        ASSERT_EQ(mHub->mActUserComm(uTrue), uTrue);
        mTs = mApp->mDhMgr->mGetTraf();
        memset(mTs, 0, sizeof(*mTs));
        mTs->mThreshold.mREGLimit = 100;
        mTs->mThreshold.mInitREQLimit = 100;
        mTs->mOnReg = mTs->mOnInitReq = 10;
        mTs->mOffReg = mTs->mOffInitReq = 4;
    }
    // An application user registered over the user port; its answer read.
    int appUser() {
        int fd = keep(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in h{};
        h.sin_family = AF_INET;
        h.sin_port = htons(kPort);
        inet_pton(AF_INET, "127.0.0.2", &h.sin_addr);
        EXPECT_EQ(connect(fd, (sockaddr*)&h, sizeof(h)), 0);
        SldPrcInfo b{};
        b.mPrcType = sldPrcTypeApp;
        b.mIMSEntType = sldIMSEntityPCSCF;
        b.mHostID = 1;
        sendAll(fd, msg(zurOraTypePrcInfo, 1, &b, sizeof(b)));
        EXPECT_EQ(reports(fd, sizeof(SldPrcInfo)).size(), 1u);
        return fd;
    }
    // The whole messages with a body of `len` bytes waiting on fd.
    std::vector<std::string> reports(int fd, size_t len = sizeof(SldCongStatus)) {
        std::vector<std::string> r;
        until([&] { return pending(fd) >= (int)(sizeof(ZurOraHeader) + len); }, 2000);
        bktest::runFor(mWorld, 20);
        while (pending(fd) >= (int)(sizeof(ZurOraHeader) + len)) {
            std::string m(sizeof(ZurOraHeader) + len, '\0');
            EXPECT_EQ(recv(fd, &m[0], m.size(), 0), (ssize_t)m.size());
            r.push_back(m);
        }
        return r;
    }
    static SldCongStatus cong(const std::string& m) {
        SldCongStatus c;
        memcpy(&c, m.data() + sizeof(ZurOraHeader), sizeof(c));
        return c;
    }
    void round(xui32 regDelta, xui32 initDelta) {
        mTs->mChkTime.tv_sec -= 1;
        mTs->mRegCnt += regDelta;
        mTs->mInitReqCnt += initDelta;
        mApp->mChkTrafStatus();
    }
    SldTrafStatus* mTs = nullptr;
};

TEST_F(AuditReport, EachKindReportedOnItsOwnRegisterFirst) {
    int fd = appUser();
    mTs->mChkTime = timeval{0, 0};
    mApp->mChkTrafStatus(); // the first sample
    round(11, 11);
    timeval began = mTs->mChkTime;
    std::vector<std::string> r = reports(fd);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(cong(r[0]).mIsREGISTER, uTrue);
    EXPECT_EQ(cong(r[1]).mIsREGISTER, uFalse);
    for (const std::string& m : r) {
        EXPECT_EQ(cong(m).mIsCongestion, uTrue);
        EXPECT_EQ(cong(m).mTime.tv_sec, began.tv_sec);
        EXPECT_EQ(cong(m).mTime.tv_usec, began.tv_usec);
    }
    // Initial requests abate while REGISTERs stay congested: one report.
    round(11, 4);
    r = reports(fd);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(cong(r[0]).mIsREGISTER, uFalse);
    EXPECT_EQ(cong(r[0]).mIsCongestion, uFalse);
    EXPECT_EQ(mApp->mNotiRegCong, uTrue);
}

} // namespace
