// The messaging object's construction for both roles, its destruction, and
// what its parts share: the role test and the relay length check. The road
// of a request through the other files is told at the head of the class
// (SldComm.h).
#include "SldComm.h"

#include "BkTTm.h"
#include "BkWorld.h"
#include "SldApp.h"
#include "SldLog.h"
#include "SldTrace.h"

#include <cstring>
#include <new>

namespace {

// The world whose timers write the gated lines' counts.
BkWorld* worldOf(SldApp* app) {
    return app != nullptr ? app->mMyInfo.mWorld : nullptr;
}

} // namespace

SldComm::SldComm(SldApp* app)
    : mSldApp(app), mSpokeComm(nullptr), mSpokeServer(nullptr), mXdiConn(nullptr),
      mSpokeDpComm(nullptr), mSpokeDpServer(nullptr), mNumSpoke(0), mUserComm(nullptr),
      mUserServer(nullptr), mWdogTmid(0), mUserUid(nullptr), mUserPid(nullptr), mEhUser(nullptr),
      mZurOraHead(nullptr), mFdDistInst(0), mStrangerGate(sCountStrangers, this, worldOf(app)),
      mDpRefused(0), mDpRefusedGate(sCountDpRefused, this, worldOf(app)), mDpOverflow(uFalse),
      mTblCtrl(this, SldApp::sTblCtrlEnv(app)), mHubLink(this, worldOf(app)),
      mSpokeAnswerGate(sCountSpokeAnswers, this, worldOf(app)) {
    SLD_TRACE();
    memset(mSpoke, 0, sizeof(mSpoke));
    memset(&mUserPending, 0, sizeof(mUserPending));
    memset(&mSpokePending, 0, sizeof(mSpokePending));
    memset(&mZurOraBuff, 0, sizeof(mZurOraBuff));
    if (app == nullptr)
        return;
    SldAppInfo* my = &app->mMyInfo;

    // Table control's hold looks (SldTblCtrl::mReviewHold) run on the 10-ms
    // wheel.
    bkTTmInit(my->mWorld, TTM_10Msec);
    BkCTCPInitOpt opt;
    bkCTCPInitOptSetDefault(&opt);
    opt.mBuffLen = ZURORA_MAX_MSG;
    opt.mHeadLen = ZURORA_HEAD_LEN;
    opt.mMaxReadHandleBufSize = ZURORA_MAX_MSG;
    opt.mHandleHead = sHandleSpokeHead;
    if (bkCTCPInit(my->mWorld, bkCTCPEntityHead, sHandleSpokeRead, sHandleSpokeEvent, this, &opt,
                   &mSpokeComm) != bkRtn_SUCCESS) {
        SLDLOG(LOG_MAJ, "FAIL! bkCTCPInit() [SpokeComm]");
        mSpokeComm = nullptr;
        return;
    }
    if (mIsHub()) {
        opt.mHandleHead = sHandleUserHead;
        if (bkCTCPInit(my->mWorld, bkCTCPEntityHead, sHandleUserRead, sHandleUserEvent, this, &opt,
                       &mUserComm) != bkRtn_SUCCESS) {
            SLDLOG(LOG_MAJ, "FAIL! bkCTCPInit() [UserComm]");
            mUserComm = nullptr;
            return;
        }
        // A user that never reads may not hold more than this, nor keep it
        // after it has gone.
        bkCTCPSetQueueBound(mUserComm, SLD_USER_QUEUE_MAX, uTrue);
        mUserUid = new (std::nothrow) SldUserUID(SLD_USER_UID_MIN, SLD_USER_UID_NUM, nullptr,
                                                 SLD_USER_UID_GROW, nullptr, nullptr, nullptr);
        mUserPid = new (std::nothrow)
            SldUserPID(SLD_USER_PID_BUCKETS, SLD_USER_PID_BENTRIES, sizeof(SldUserKey), nullptr, -1,
                       -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (mUserUid == nullptr || mUserPid == nullptr)
            SLDLOG(LOG_MAJ, "FAIL! new user tables");
        // Room for a burst of hand-offs on each spoke's descriptor link.
        BkDPassInitOpt dpo;
        bkDPassInitOptSetDefault(&dpo);
        dpo.mQueueLen = SLD_DPASS_QUEUE_FDS * bkDPassQueueRecordSize(bkCTCPConnGetSize());
        if (bkDPassInit(my->mWorld, sHandleDpRead, sHandleDpEvent, this, &dpo, &mSpokeDpComm) !=
            bkRtn_SUCCESS) {
            SLDLOG(LOG_MAJ, "FAIL! bkDPassInit() [SpokeDpComm]");
            mSpokeDpComm = nullptr;
            return;
        }
    }
    mActSpokeComm();
    if (mIsHub())
        return;
    // The worker's look at its segment, once a second (SldHubLink.cpp).
    mHubLink.mArm();
}

SldComm::~SldComm() {
    SLD_TRACE();
    // The watchdog timer carries this object as its user pointer (the
    // hold's timer goes with table control, the segment's with the hub
    // link).
    if (mWdogTmid != 0)
        bkTTmCancel(mWdogTmid);
    if (mUserUid != nullptr) {
        mUserUid->mClean();
        delete mUserUid;
    }
    if (mUserPid != nullptr) {
        mUserPid->mClean();
        delete mUserPid;
    }
}

Boolean SldComm::mIsHub() const {
    return mSldApp != nullptr && mSldApp->mMyInfo.mInstId == 0 ? uTrue : uFalse;
}

Boolean SldComm::mRelayable(const ZurOra* msg, const xc8* what) {
    const ZurOraHeader* h = &msg->mHeader;
    if (h->mLen <= SLD_RELAY_MAX - ZURORA_HEAD_LEN)
        return uTrue;
    SLDLOG(LOG_MIN, "ZurOra message too long to relay to %s [zurOraType=%s][len=%u][max=%u]", what,
           zurOraType2Str(h->mMsgType), (xui32)(ZURORA_HEAD_LEN + h->mLen), SLD_RELAY_MAX);
    return uFalse;
}
