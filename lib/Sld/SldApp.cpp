// The application object: the parts of each role, built in their order.
#include "SldApp.h"

#include "BkClock.h"
#include "BkTTm.h"
#include "DhEntity.h"
#include "DhLocRecon.h"
#include "HaApi.h"
#include "SldComm.h"
#include "SldLocRecon.h"
#include "SldLog.h"
#include "SldSegWatch.h"
#include "SldTrace.h"
#include "SldTrsp.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

SldApp* gSldApp = nullptr;

SldApp::SldApp(SldAppInfo* info, xui32 shmKey, Boolean useXdi)
    : mDhMgr(nullptr), mCommMgr(nullptr), mTrspMgr(nullptr), mLocRecon(nullptr), mSegWatch(nullptr),
      mTrafAuditTmId(0), mBcmCallChkTmId(0), mIsActive(uFalse), mLocSettled(uFalse),
      mNotiRegCong(uFalse), mChgRegCong(uFalse), mChgRegTm{0, 0}, mNotiInitReqCong(uFalse),
      mChgInitReqCong(uFalse), mChgInitReqTm{0, 0} {
    memcpy(&mMyInfo, info, sizeof(mMyInfo));
    // An unknown instance ends the process without a line, not even a trace.
    if (mMyInfo.mInstId != 0 && mMyInfo.mInstId != 1)
        exit(1);
    SLD_TRACE();
    DhInfo di;
    memset(&di, 0, sizeof(di));
    di.mWorld = mMyInfo.mWorld;
    memcpy(di.mBlkName, mMyInfo.mAppName, strnlen(mMyInfo.mAppName, sizeof(di.mBlkName) - 1));
    di.mVcId = mMyInfo.mVcId;
    di.mInstId = mMyInfo.mInstId;
    di.mShmKey = shmKey;
    if (mMyInfo.mInstId == 0) {
        DhHubOpt opt = {mMyInfo.mMaxUidNum, mMyInfo.mMaxUidWcNum, useXdi};
        mDhMgr = new (std::nothrow) DhEntity(DhMode_Hub, &di, &opt);
        if (mDhMgr == nullptr) {
            SLDLOG(LOG_CRIT, "FAIL! new DhEntity");
            exit(1);
        }
        mCommMgr = new (std::nothrow) SldComm(this);
        if (mCommMgr == nullptr)
            SLDLOG(LOG_MAJ, "FAIL! new SldComm");
        mTrspMgr = new (std::nothrow) SldTrsp(this);
        if (mTrspMgr == nullptr) {
            SLDLOG(LOG_CRIT, "FAIL! bkCTCPInit() [TcpTrsp]");
            exit(1);
        }
        if (bkTTmInit(mMyInfo.mWorld, TTM_100Msec) != bkRtn_SUCCESS)
            SLDLOG(LOG_CRIT, "FAIL! bkTTmInit() [TTM_100Msec]");
        // Transport records of a reused segment name listeners of an earlier
        // process.
        if (mDhMgr->mGetTrspHash() != nullptr)
            mDhMgr->mGetTrspHash()->mClean(mDhMgr->mGetVcId());
        // Complete again only once this process has activated and loaded.
        dhSetLocComplete(mDhMgr, uFalse);
        mLocRecon = new (std::nothrow) SldLocRecon(this);
        mDhMgr->mGetLocDb().mSetLoadDoneHook(sLoadDone, this);
        mSegWatch = new (std::nothrow) SldSegWatch(mDhMgr, mMyInfo.mWorld);
    } else {
        mDhMgr = new (std::nothrow) DhEntity(DhMode_Spoke, &di, nullptr);
        if (mDhMgr == nullptr) {
            SLDLOG(LOG_CRIT, "FAIL! new DhEntity");
            exit(1);
        }
        // The worker's passes make tables that were not whole whole again
        // where this host's stamp proves it: the same host and cluster as
        // the hub's.
        mDhMgr->mGetLocDb().mSetMirrorHost(mMyInfo.mHostId, sClusterAlone(mMyInfo.mVcId));
        // Every key a change leaves during the first pass is asked for on
        // the parked rows' connection: opened now, before the hub hands this
        // worker a request, not in the slices between them.
        mDhMgr->mGetParkedMoves().mOpenAhead();
        mCommMgr = new (std::nothrow) SldComm(this);
        if (mCommMgr == nullptr)
            SLDLOG(LOG_MAJ, "FAIL! new SldComm");
        mLocRecon = new (std::nothrow) SldLocRecon(this);
        if (mLocRecon != nullptr)
            mLocRecon->mRequest("worker start");
    }
    if (mLocRecon == nullptr)
        SLDLOG(LOG_MAJ, "FAIL! new SldLocRecon");
}

// Whether the cluster has no other virtual server: nobody else can have
// mirrored its rows. Unknown counts as not alone.
Boolean SldApp::sClusterAlone(xui8 vcId) {
    HaVClust vc;
    memset(&vc, 0, sizeof vc);
    return haGetVClust(vcId, &vc) == haRtn_SUCCESS && vc.mVServerNum <= 1 ? uTrue : uFalse;
}

// The location tables became settled after the activation (a retried or
// resumed load completed, or the database answered what the decision
// needed): while active the rows may follow them now.
void SldApp::sLoadDone(void* arg) {
    SLD_TRACE();
    SldApp* me = static_cast<SldApp*>(arg);
    if (me == nullptr || me->mIsActive != uTrue || me->mDhMgr == nullptr)
        return;
    me->mLocSettled = uTrue;
    me->mPublishComplete();
    SLDLOG(LOG_MAJ, "location tables complete: the load has completed or was decided");
    // Changes made while the load waited were kept off the mirror: a pass
    // writes their rows.
    if (me->mLocRecon != nullptr)
        me->mLocRecon->mRequest("the location tables became complete");
    // Table control goes back to the worker, if one is linked.
    if (me->mCommMgr != nullptr)
        me->mCommMgr->mGetTblCtrl().mHoldChanged();
}

void SldApp::mPublishComplete() {
    if (mMyInfo.mInstId != 0 || mDhMgr == nullptr)
        return;
    const bool moving = mCommMgr != nullptr && mCommMgr->mGetTblCtrl().mControlMoving() == uTrue;
    const Boolean complete = mIsActive == uTrue && mLocSettled == uTrue && !moving ? uTrue : uFalse;
    if (dhLocComplete(mDhMgr) != complete)
        dhSetLocComplete(mDhMgr, complete);
}

SldTblCtrlEnv SldApp::sTblCtrlEnv(SldApp* app) {
    SldTblCtrlEnv e;
    e.mWorld = app != nullptr ? app->mMyInfo.mWorld : nullptr;
    e.mDh = app != nullptr ? app->mDhMgr : nullptr;
    e.mReconHolds = [app]() -> Boolean {
        return app != nullptr && app->mLocRecon != nullptr && app->mLocRecon->mHolds() == uTrue
                   ? uTrue
                   : uFalse;
    };
    e.mReconCancel = [app](const xc8* why, Boolean keepDue) {
        if (app != nullptr && app->mLocRecon != nullptr)
            app->mLocRecon->mCancel(why, keepDue);
    };
    e.mReconRequest = [app](const xc8* why, Boolean followUp) {
        if (app != nullptr && app->mLocRecon != nullptr)
            app->mLocRecon->mRequest(why, followUp);
    };
    e.mReconBeforeRequest = [app]() {
        if (app != nullptr && app->mLocRecon != nullptr)
            app->mLocRecon->mBeforeRequest();
    };
    e.mPublishComplete = [app]() {
        if (app != nullptr)
            app->mPublishComplete();
    };
    return e;
}

SldApp::~SldApp() {
    SLD_TRACE();
    // Live timers carry this object as their user pointer.
    if (mTrafAuditTmId != 0)
        bkTTmCancel(mTrafAuditTmId);
    if (mBcmCallChkTmId != 0)
        bkTTmCancel(mBcmCallChkTmId);
    delete mSegWatch;
    mSegWatch = nullptr;
    delete mLocRecon;
    mLocRecon = nullptr;
    delete mTrspMgr;
    delete mCommMgr;
    delete mDhMgr;
}

Boolean SldApp::mDoActive() {
    SLD_TRACE();
    if (mMyInfo.mInstId != 0)
        return uTrue;
    if (mIsActive == uTrue) {
        SLDLOG(LOG_INFO, "already active: activation steps skipped");
        return uTrue;
    }
    mIsActive = uTrue;
    SLDLOG(LOG_INFO, "Do RebuildLoc");
    if (mDhMgr != nullptr)
        mDhMgr->mRebuildLoc();
    SLDLOG(LOG_INFO, "Do XdiLoad");
    if (mDhMgr != nullptr) {
        // Whether another host may have mirrored the cluster while this one
        // was standby or down decides what the tables can be trusted with.
        mDhMgr->mGetLocDb().mSetMirrorHost(mMyInfo.mHostId, sClusterAlone(mMyInfo.mVcId));
        // The load writes the tables: what a worker wrote before is learnt
        // first.
        mDhMgr->mTableControlTaken();
        mDhMgr->mXdiLoad();
        // Settled (loaded, or decided): the rows may follow the tables now.
        // A load left with its row-id fixes, one that failed, or a decision
        // that waits for the database, is finished later (sLoadDone); until
        // then the hub executes table control itself and the data house
        // keeps changes off the mirror. How deletes go meanwhile is the load
        // state's row's (the table of states, DhLocState).
        mLocSettled = mDhMgr->mGetLocDb().mXdiLoadPending() == uTrue ? uFalse : uTrue;
        if (mLocSettled != uTrue) {
            if (dhLocFacts(mDhMgr).mLoadRuns && mDhMgr->mGetLocDb().mLoadAllPlaced() == uTrue)
                SLDLOG(LOG_MAJ,
                       "location tables not marked complete: the load goes on in steps, fixing "
                       "the row ids of rows it placed at other entries; table control goes on "
                       "in the hub meanwhile, its changes kept off the mirror and deletes "
                       "served by key on the database");
            else
                SLDLOG(LOG_MAJ,
                       "location tables not marked complete: the load or its decision waits "
                       "for a database host; table control goes on in the hub meanwhile, its "
                       "changes kept off the mirror and deletes refused");
        }
        mPublishComplete();
        // Tables that are not whole keep changes off the mirror until a pass
        // has parked the rows of keys they lack. The pass that makes them
        // whole again comes once what the side active before sent DBRM has
        // had its time to land (the data house's rule).
        if (mLocRecon != nullptr && dhLocFacts(mDhMgr).mParkingDue)
            mLocRecon->mRequest(dhLocFacts(mDhMgr).mPassWhy);
    }
    if (mLocRecon != nullptr)
        mLocRecon->mTryStart();
    SLDLOG(LOG_INFO, "Do ActUserComm - enable");
    if (mCommMgr != nullptr)
        mCommMgr->mActUserComm(uTrue);
    SLDLOG(LOG_INFO, "Do Act Traffic Audit");
    mActTrafAudit();
    SLDLOG(LOG_INFO, "Do Rebuild BcmCall");
    if (mDhMgr != nullptr)
        mDhMgr->mRebuildBcmCall();
    SLDLOG(LOG_INFO, "Do Act BcmCall Check");
    mActBcmCallChk();
    return uTrue;
}

Boolean SldApp::mDoStandby() {
    SLD_TRACE();
    if (mMyInfo.mInstId != 0)
        return uTrue;
    mIsActive = uFalse;
    mLocSettled = uFalse;
    mPublishComplete();
    if (mLocRecon != nullptr)
        mLocRecon->mCancel("standby", uTrue);
    SLDLOG(LOG_INFO, "Do Deact All TrspService");
    if (mTrspMgr != nullptr)
        mTrspMgr->mDeactAllTrspService();
    SLDLOG(LOG_INFO, "Do ActUserComm - disable");
    if (mCommMgr != nullptr)
        mCommMgr->mActUserComm(uFalse);
    SLDLOG(LOG_INFO, "Do Deact Traffic Audit");
    mDeactTrafAudit();
    SLDLOG(LOG_INFO, "Do Deact BcmCall Check");
    mDeactBcmCallChk();
    // A standby hub loads nothing into its segment.
    if (mDhMgr != nullptr)
        mDhMgr->mGetLocDb().mXdiLoadStop();
    return uTrue;
}

// ---------------------------------------------------------------- traffic audit

Boolean SldApp::mActTrafAudit() {
    SLD_TRACE();
    if (mTrafAuditTmId != 0)
        return uTrue; // one audit timer at a time
    xui32 id = 0;
    if (bkTTmSet(1000, 0, sTrafAudit, this, &id, nullptr, 0, TTM_100Msec, 0) != bkRtn_SUCCESS)
        return uFalse;
    mTrafAuditTmId = id;
    return uTrue;
}

Boolean SldApp::mDeactTrafAudit() {
    SLD_TRACE();
    if (mTrafAuditTmId != 0)
        bkTTmCancel(mTrafAuditTmId);
    // Forgotten once cancelled, so that the next activation arms a new one.
    mTrafAuditTmId = 0;
    return uTrue;
}

Boolean SldApp::sTrafAudit(BkTTm* tm) {
    if (tm != nullptr && tm->mUserPtr != nullptr)
        static_cast<SldApp*>(tm->mUserPtr)->mChkTrafStatus();
    return uTrue;
}

// Whole seconds from `from` to `to` (negative when `to` lies before). A time
// read from the segment may hold anything: out of range saturates.
static long long wholeSecs(const timeval& from, const timeval& to) {
    long long s = 0;
    long long u = 0;
    long long us = 0;
    if (__builtin_sub_overflow((long long)to.tv_sec, (long long)from.tv_sec, &s) ||
        __builtin_mul_overflow(s, 1000000LL, &us) ||
        __builtin_sub_overflow((long long)to.tv_usec, (long long)from.tv_usec, &u) ||
        __builtin_add_overflow(us, u, &us))
        return to.tv_sec < from.tv_sec ? LLONG_MIN : LLONG_MAX;
    return us / 1000000LL;
}

// One kind of traffic: the pending mark follows the condition of this round.
static void judge(Boolean noti, xui32 delta, xui32 on, xui32 off, Boolean* chg, timeval* chgTm,
                  const timeval& now) {
    bool cond = noti == uTrue ? delta <= off : delta > on;
    if (!cond) {
        *chg = uFalse;
        return;
    }
    if (*chg != uTrue) {
        *chg = uTrue;
        *chgTm = now;
    }
}

void SldApp::mChkTrafStatus() {
    SLD_TRACE();
    if (mDhMgr == nullptr || mDhMgr->mGetTraf() == nullptr)
        return;
    SldTrafStatus* ts = mDhMgr->mGetTraf();
    if (ts->mThreshold.mREGLimit == 0 && ts->mThreshold.mInitREQLimit == 0)
        return;
    xui32 regCnt = ts->mRegCnt;
    xui32 initCnt = ts->mInitReqCnt;
    timeval now;
    bkClockGetTimeOfDay(&now);
    timeval last = ts->mChkTime;
    if (wholeSecs(last, now) < 1)
        return;
    xui32 regDelta = regCnt - ts->mChkRegCnt;
    xui32 initDelta = initCnt - ts->mChkInitReqCnt;
    ts->mChkTime = now;
    ts->mChkRegCnt = regCnt;
    ts->mChkInitReqCnt = initCnt;

    judge(mNotiRegCong, regDelta, ts->mOnReg, ts->mOffReg, &mChgRegCong, &mChgRegTm, now);
    judge(mNotiInitReqCong, initDelta, ts->mOnInitReq, ts->mOffInitReq, &mChgInitReqCong,
          &mChgInitReqTm, now);
    xui32 duration = ts->mThreshold.mDuration;
    if (mChgRegCong == uTrue && wholeSecs(mChgRegTm, now) >= (long long)duration) {
        mNotiRegCong = mNotiRegCong == uTrue ? uFalse : uTrue;
        if (mCommMgr != nullptr)
            mCommMgr->hCongStatus(uTrue, mNotiRegCong, mChgRegTm);
        mChgRegCong = uFalse;
    }
    if (mChgInitReqCong == uTrue && wholeSecs(mChgInitReqTm, now) >= (long long)duration) {
        mNotiInitReqCong = mNotiInitReqCong == uTrue ? uFalse : uTrue;
        if (mCommMgr != nullptr)
            mCommMgr->hCongStatus(uFalse, mNotiInitReqCong, mChgInitReqTm);
        mChgInitReqCong = uFalse;
    }
}

// ---------------------------------------------------------------- BCM-call check

Boolean SldApp::mActBcmCallChk() {
    SLD_TRACE();
    if (mBcmCallChkTmId != 0)
        return uTrue; // one check timer at a time
    if (mDhMgr == nullptr)
        return uFalse;
    xui32 id = 0;
    BkRtn rtn = bkTTmSet((BkTTmMsec64)mDhMgr->mGetBcmCallOpt().mHashChkTermTime * 1000, 0,
                         sChkBcmCall, this, &id, nullptr, 0, TTM_100Msec, 0);
    if (rtn != bkRtn_SUCCESS)
        return uFalse;
    mBcmCallChkTmId = id;
    mDhMgr->mDisplayBcmCall();
    return uTrue;
}

Boolean SldApp::mDeactBcmCallChk() {
    SLD_TRACE();
    if (mBcmCallChkTmId != 0)
        bkTTmCancel(mBcmCallChkTmId);
    mBcmCallChkTmId = 0;
    if (mDhMgr != nullptr)
        mDhMgr->mDisplayBcmCall();
    return uTrue;
}

Boolean SldApp::sChkBcmCall(BkTTm* tm) {
    if (tm != nullptr && tm->mUserPtr != nullptr)
        static_cast<SldApp*>(tm->mUserPtr)->mChkBcmCallStatus();
    return uTrue;
}

void SldApp::mChkBcmCallStatus() {
    SLD_TRACE();
    static const char* const kFn = "mChkBcmCallStatus";
    if (mDhMgr == nullptr || mDhMgr->mGetBcmCallHash() == nullptr)
        return;
    SldBcmCallHash* hash = mDhMgr->mGetBcmCallHash();
    xui32 vc = mDhMgr->mGetVcId();
    timeval tv;
    bkClockGetTimeOfDay(&tv);
    xui32 now = (xui32)tv.tv_sec;
    xui32 maxAge = mDhMgr->mGetBcmCallOpt().mHashDelDiffTime;
    SLDLOG(LOG_DEB0, "%s START. HoldEleNum : %d", kFn, (xi32)hash->mGetHoldEleNum(vc));
    if (hash->mRewind(vc, nullptr, 0) == uTrue) {
        xc8* key = nullptr;
        xui32 keySize = 0;
        SldBcmCall* call = nullptr;
        while (hash->mNext(vc, &key, &keySize, &call, nullptr, nullptr) == uTrue) {
            if (call == nullptr)
                continue;
            SLDLOG(LOG_DEB0, "%s BCM_CALL : callID:%.129s, fromTag:%.65s, timeStamp:%d", kFn,
                   call->mKey.mCallId, call->mKey.mFromTag, (xi32)call->mTimeStamp);
            if ((xui32)(now - call->mTimeStamp) <= maxAge)
                continue;
            // Deleting by a copy: the stored record goes with the delete.
            SldBcmCallKey k;
            memcpy(&k, &call->mKey, sizeof(k));
            xi32 stamp = (xi32)call->mTimeStamp;
            SLDLOG(LOG_DEB0, "%s BccmCallHash::mDelete(CallId:%.129s, FromTag:%.65s, TimeStamp:%d)",
                   kFn, k.mCallId, k.mFromTag, stamp);
            if (hash->mDelete(vc, &k, sizeof(k), nullptr) != uTrue)
                SLDLOG(LOG_MIN,
                       "%s FAIL! BccmCallHash::mDelete(CallId:%.129s, FromTag:%.65s, TimeStamp:%d)",
                       kFn, k.mCallId, k.mFromTag, stamp);
        }
    }
    SLDLOG(LOG_DEB0, "%s END. HoldEleNum : %d", kFn, (xi32)hash->mGetHoldEleNum(vc));
}
