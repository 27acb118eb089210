// Driving the location reconciliation: due, may run, steps on a timer of
// the event world, and whether table-control requests wait meanwhile (the
// messaging object keeps them: SldCommHold.cpp).
#include "SldLocRecon.h"

#include "BkWorld.h"
#include "DhEntity.h"
#include "SldApp.h"
#include "SldComm.h"
#include "SldLog.h"

#include <ctime>

xui32 SldLocRecon::sRowsPerStep = 20000;
xui32 SldLocRecon::sStepsPerTick = 50;
xui32 SldLocRecon::sQueueMark = 256 * 1024;
xui32 SldLocRecon::sStartGraceMs = 5000;

namespace {

const xui32 kRunTickMs = 10;
const xui32 kWaitTickMs = 1000;
const long kSliceMs = 20; // the loop serves others between slices of a tick

// Real time, not the world's: a slice bounds the time the loop is held.
xi64 realMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (xi64)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

SldLocRecon::SldLocRecon(SldApp* app)
    : mPass(app != nullptr ? app->mDhMgr : nullptr), mApp(app), mTimer(nullptr), mTimerMs(0),
      mDueFlag(false), mEverDone(false), mCreatedMs(realMs()) {
    mArm(kWaitTickMs);
}

SldLocRecon::~SldLocRecon() {
    mDisarm();
}

void SldLocRecon::mArm(xui32 ms) {
    if (mApp == nullptr || mApp->mMyInfo.mWorld == nullptr)
        return;
    if (mTimer != nullptr) {
        if (mTimerMs != ms && bkSensorTimerChangeReload(mTimer, ms) == bkRtn_SUCCESS)
            mTimerMs = ms;
        return;
    }
    BkSensorTimerOpt opt;
    bkSensorTimerOptSetDefault(&opt);
    opt.mHandleTimer = sTimer;
    opt.mInitial = ms;
    opt.mReload = ms;
    opt.mUserPtr = this;
    opt.mMinGuardTime = 0;
    if (bkWorldRegister(mApp->mMyInfo.mWorld, &opt, &mTimer) != bkRtn_SUCCESS) {
        SLDLOG(LOG_MAJ, "FAIL! location reconciliation timer");
        mTimer = nullptr;
        return;
    }
    mTimerMs = ms;
}

void SldLocRecon::mDisarm() {
    if (mTimer != nullptr && mApp != nullptr && mApp->mMyInfo.mWorld != nullptr)
        bkWorldUnregister(mApp->mMyInfo.mWorld, mTimer);
    mTimer = nullptr;
}

void SldLocRecon::sTimer(BkWorld*, BkSensorTimer* sensor) {
    if (sensor != nullptr && sensor->mUserPtr != nullptr)
        static_cast<SldLocRecon*>(sensor->mUserPtr)->mTick();
}

bool SldLocRecon::mMayRun() const {
    DhEntity* dh = mApp != nullptr ? mApp->mDhMgr : nullptr;
    if (dh == nullptr || dh->mShmHead == nullptr || dh->mShmHead->mUseXdi == uFalse)
        return false;
    // The hub executes table control only while no worker is linked.
    if (mApp->mMyInfo.mInstId == 0 &&
        (mApp->mIsActive != uTrue || (mApp->mCommMgr != nullptr && mApp->mCommMgr->mXdiConn)))
        return false;
    return dhLocComplete(dh) == uTrue && dhMirrorUp(nullptr) == uTrue;
}

Boolean SldLocRecon::mHolds() const {
    if (mPass.mRunning() == uTrue)
        return uTrue;
    // The worker's first requests wait for its first pass while the DBRM
    // link may still come.
    const DhEntity* dh = mApp != nullptr ? mApp->mDhMgr : nullptr;
    if (dh != nullptr && dh->mShmHead != nullptr && dh->mShmHead->mUseXdi != uFalse &&
        mApp->mMyInfo.mInstId == 1 && !mEverDone && mDueFlag &&
        realMs() - mCreatedMs < (xi64)sStartGraceMs)
        return uTrue;
    return uFalse;
}

void SldLocRecon::mRequest(const xc8* why) {
    SLDLOG(LOG_MAJ, "location reconciliation due: %s%s", why,
           mPass.mRunning() == uTrue ? " (the running pass starts over)" : "");
    mDueFlag = true;
    if (mPass.mRunning() == uTrue)
        mPass.mStart();
    mTryStart();
}

void SldLocRecon::mCancel(const xc8* why, Boolean keepDue) {
    if (mPass.mRunning() != uTrue && (!mDueFlag || keepDue == uTrue))
        return;
    SLDLOG(LOG_MAJ, "location reconciliation %s: %s", keepDue == uTrue ? "stopped" : "dropped",
           why);
    if (keepDue != uTrue)
        mDueFlag = false;
    if (mPass.mRunning() == uTrue) {
        mPass.mAbort();
        mArm(kWaitTickMs);
        if (mApp != nullptr && mApp->mCommMgr != nullptr)
            mApp->mCommMgr->mHoldChanged();
    }
}

void SldLocRecon::mTryStart() {
    if (!mDueFlag || mPass.mRunning() == uTrue || !mMayRun())
        return;
    mPass.mStart();
    mArm(kRunTickMs);
    if (mApp->mCommMgr != nullptr)
        mApp->mCommMgr->mHoldChanged();
}

void SldLocRecon::mFinish(bool ok) {
    mArm(kWaitTickMs);
    if (ok) {
        mDueFlag = false;
        mEverDone = true;
        if (mOnDone)
            mOnDone(mPass);
    }
    // A failed pass stays due and starts again from the waiting tick.
    if (mApp != nullptr && mApp->mCommMgr != nullptr)
        mApp->mCommMgr->mHoldChanged();
}

void SldLocRecon::mTick() {
    if (mPass.mRunning() != uTrue) {
        mTryStart();
        // The start grace may have ended: requests go again.
        if (mApp != nullptr && mApp->mCommMgr != nullptr)
            mApp->mCommMgr->mHoldChanged();
        return;
    }
    if (!mMayRun()) {
        if (mApp->mMyInfo.mInstId == 0 && mApp->mCommMgr != nullptr &&
            mApp->mCommMgr->mXdiConn != nullptr) {
            mCancel("table control went to the worker", uFalse);
            return;
        }
        SLDLOG(LOG_MAJ, "location reconciliation stopped: %s; again when it may run",
               dhMirrorUp(nullptr) == uTrue ? "the tables are no longer marked complete"
                                            : "no DBRM link");
        mPass.mAbort();
        mFinish(false);
        return;
    }
    const xi64 start = realMs();
    for (xui32 n = 0; n < sStepsPerTick; ++n) {
        xui32 queued = 0;
        if (dhMirrorUp(&queued) != uTrue) {
            SLDLOG(LOG_MAJ, "location reconciliation stopped: no DBRM link; again when it returns");
            mPass.mAbort();
            mFinish(false);
            return;
        }
        if (mPass.mReading() != uTrue && queued >= sQueueMark)
            break; // the queue drains first
        DhLocRecon::Step s =
            mPass.mStep(sRowsPerStep, queued < sQueueMark ? sQueueMark - queued : 0);
        if (s == DhLocRecon::dhReconDone) {
            mFinish(true);
            return;
        }
        if (s == DhLocRecon::dhReconFailed) {
            mFinish(false);
            return;
        }
        if (realMs() - start >= kSliceMs)
            break;
    }
    // A hold may have been lifted by a read in between: keep it.
    if (mApp->mCommMgr != nullptr)
        mApp->mCommMgr->mHoldChanged();
}
