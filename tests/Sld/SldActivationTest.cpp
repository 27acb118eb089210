// The hub's activation and standby steps with their timers on the wheel.
// The timer wheel belongs to the first world of the process, so this file
// holds this one test.
#include "BkDrivenClock.h"
#include "BkTTm.h"
#include "BkTestWorld.h"
#include "SldSpokeKit.h"
#include "ULogCapture.h"

#include <gmock/gmock.h>

namespace {

using namespace sldtest;
using ::testing::HasSubstr;
using ::testing::Not;

class Activation : public SpokeLink {};

// Positions of the lines in `log`, which must all be there and in order.
void expectInOrder(const std::string& log, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const std::string& l : lines) {
        size_t p = log.find(l, at);
        EXPECT_NE(p, std::string::npos) << l;
        if (p != std::string::npos)
            at = p + l.size();
    }
}

bool timerLive(xui32 id) {
    BkTTm t;
    return id != 0 && bkTTmGetUserTTm(id, &t) == bkRtn_SUCCESS;
}

TEST_F(Activation, StepsInOrderAndARepeatedActivationRepeatsNone) {
    bktest::DrivenClock clock;
    snprintf(mApp->mMyInfo.mVcIp, sizeof(mApp->mMyInfo.mVcIp), "127.0.0.2");
    const std::vector<std::string> actSteps = {"Do RebuildLoc",           "Do XdiLoad",
                                               "Do ActUserComm - enable", "Do Act Traffic Audit",
                                               "Do Rebuild BcmCall",      "Do Act BcmCall Check"};
    const std::vector<std::string> sbySteps = {"Do Deact All TrspService",
                                               "Do ActUserComm - disable", "Do Deact Traffic Audit",
                                               "Do Deact BcmCall Check"};

    // A standby before any activation closes nothing and arms nothing.
    EXPECT_EQ(mApp->mDoStandby(), uTrue);
    EXPECT_EQ(mApp->mTrafAuditTmId, 0u);

    ULogCapture cap;
    EXPECT_EQ(mApp->mDoActive(), uTrue);
    expectInOrder(cap.takeAndGoOn(), actSteps);
    xui32 audit = mApp->mTrafAuditTmId;
    xui32 bcm = mApp->mBcmCallChkTmId;
    EXPECT_TRUE(timerLive(audit));
    EXPECT_TRUE(timerLive(bcm));
    EXPECT_NE(mHub->mGetUserServer(), nullptr);

    // ACTIVE, UNKNOWN, ACTIVE: the second activation returns at once.
    EXPECT_EQ(mApp->mDoActive(), uTrue);
    std::string again = cap.takeAndGoOn();
    EXPECT_THAT(again, HasSubstr("already active"));
    EXPECT_THAT(again, Not(HasSubstr("Do RebuildLoc")));
    EXPECT_EQ(mApp->mTrafAuditTmId, audit);
    EXPECT_EQ(mApp->mBcmCallChkTmId, bcm);
    // The callees guard themselves as well.
    EXPECT_EQ(mApp->mActTrafAudit(), uTrue);
    EXPECT_EQ(mApp->mActBcmCallChk(), uTrue);
    EXPECT_EQ(mApp->mTrafAuditTmId, audit);
    EXPECT_EQ(mApp->mBcmCallChkTmId, bcm);

    // The audit timer runs once a second: one sample per second.
    SldTrafStatus* ts = mApp->mDhMgr->mGetTraf();
    ts->mThreshold.mREGLimit = 1;
    ts->mOnReg = 1000;
    ts->mRegCnt = 7;
    bktest::advance(mWorld, 1100);
    EXPECT_EQ(ts->mChkRegCnt, 7u);

    EXPECT_EQ(mApp->mDoStandby(), uTrue);
    expectInOrder(cap.takeAndGoOn(), sbySteps);
    EXPECT_FALSE(timerLive(audit));
    EXPECT_FALSE(timerLive(bcm));
    EXPECT_EQ(mHub->mGetUserServer(), nullptr);
    ts->mRegCnt = 9;
    bktest::advance(mWorld, 1100);
    EXPECT_EQ(ts->mChkRegCnt, 7u) << "no audit while standby";

    // Standby twice, then active again: every step runs anew.
    EXPECT_EQ(mApp->mDoStandby(), uTrue);
    EXPECT_EQ(mApp->mDoActive(), uTrue);
    expectInOrder(cap.take(), actSteps);
    EXPECT_TRUE(timerLive(mApp->mTrafAuditTmId));
    EXPECT_TRUE(timerLive(mApp->mBcmCallChkTmId));
    bktest::advance(mWorld, 1100);
    EXPECT_EQ(ts->mChkRegCnt, 9u);

    // An active hub that is destroyed leaves no timer naming it.
    audit = mApp->mTrafAuditTmId;
    bcm = mApp->mBcmCallChkTmId;
    release(mApp);
    mApp = nullptr;
    EXPECT_FALSE(timerLive(audit));
    EXPECT_FALSE(timerLive(bcm));
    bktest::advance(mWorld, 1100);
}

} // namespace
