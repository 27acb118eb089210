// Driving the location reconciliation: due, may run, steps on a timer of
// the event world, and whether table-control requests wait (the messaging
// object's table control keeps them: SldTblCtrl.cpp): only for the
// worker's first pass to start; every pass runs beside table control.
#include "SldLocRecon.h"

#include "BkClock.h"
#include "BkWorld.h"
#include "DhEntity.h"
#include "DhLocState.h"
#include "SldApp.h"
#include "SldComm.h"
#include "SldLog.h"
#include "SldTblCtrl.h"
#include "XdiApp.h"

#include <algorithm>

xui32 SldLocRecon::sRowsPerStep = 2000;
xui32 SldLocRecon::sStepsPerTick = 50;
xui32 SldLocRecon::sQueueMark = 256 * 1024;
xui32 SldLocRecon::sStartGraceMs = 5000;
xui32 SldLocRecon::sFollowMs = 5000;
xui32 SldLocRecon::sRetryMs = 1000;
xui32 SldLocRecon::sMaxDelayMs = 60000;
xui32 SldLocRecon::sPeriodMs = 300000;

namespace {

const xui32 kRunTickMs = 10;
const xui32 kWaitTickMs = 1000;
// While the worker's start hold is in force: the hub's mark that its tables
// are complete is a byte of its segment, of which nothing here hears, and
// the grace's end lets what was kept go. At most the grace long.
const xui32 kYoungTickMs = 10;
// While mirror requests sent are not seen applied: DBRM seen applying
// nothing has their keys written by key (DhLocMirror::mSentApplied), and
// the look that sees it is this fine.
const xui32 kSentTickMs = 100;
// The loop serves others between slices of a tick; a slice is timed on the
// real clock, which a driven clock neither stretches nor cuts. Short, so
// that table-control requests interleave with the pass's steps rather than
// queue behind them.
const long kSliceMs = 5;
// The keys whose parked rows changes left: a short slice, ahead of the
// pass's, at every tick; each key costs a read where it has no parked row.
const long kParkedSliceMs = 2;
// The used flags of a location table's region read a tick while its index
// of idle entries is built: about a millisecond.
const xui32 kIdleSliceEntries = 65536;

// The one cause that leaves a replay going: it writes on the main
// connection, not through DBRM.
const xc8* const kNoDbrmLink = "no DBRM link";
// After a write by key no host took, the next try waits this long.
const xi64 kReplayRestMs = 1000;

xui32 doubled(xui32 ms, xui32 max) {
    return ms >= max / 2 ? max : ms * 2;
}

} // namespace

SldLocRecon::SldLocRecon(SldApp* app)
    : mPass(app != nullptr ? app->mDhMgr : nullptr), mApp(app), mTimer(nullptr), mTimerMs(0),
      mDueFlag(false), mEverDone(false), mFollowUp(false), mWasComplete(false), mPeriodic(false),
      mCreatedMs(bkClockRealMs()), mDueAtMs(0), mSettleAtMs(0), mNextFollow(sFollowMs),
      mNextRetry(sRetryMs), mFailures(0) {
    mArm(kWaitTickMs);
    if (mApp != nullptr && mApp->mDhMgr != nullptr) {
        mApp->mDhMgr->mGetLocMirror().mSetNotedHook(sNoted, this);
        mApp->mDhMgr->mGetParkedMoves().mSetHook(sParkedQueued, this);
        mApp->mDhMgr->mSetControlTakenHook(sControlTaken, this);
    }
}

SldLocRecon::~SldLocRecon() {
    if (mApp != nullptr && mApp->mDhMgr != nullptr) {
        mApp->mDhMgr->mGetLocMirror().mSetNotedHook(nullptr, nullptr);
        mApp->mDhMgr->mGetParkedMoves().mSetHook(nullptr, nullptr);
        mApp->mDhMgr->mSetControlTakenHook(nullptr, nullptr);
    }
    mDisarm();
}

void SldLocRecon::sNoted(void* arg) {
    static_cast<SldLocRecon*>(arg)->mLookSoon();
}

// The next tick comes at the running pace: a change DBRM's link did not
// take, the link's end, or a request sent after all were seen applied
// waits for no slow look.
void SldLocRecon::mLookSoon() {
    if (mTimerMs != kRunTickMs)
        mArm(kRunTickMs);
}

void SldLocRecon::mDbrmLost() {
    mLookSoon();
}

// A change left keys with parked rows to be reached by key: the ticks come
// every kYoungTickMs until they are done.
void SldLocRecon::sParkedQueued(void* arg) {
    SldLocRecon* me = static_cast<SldLocRecon*>(arg);
    if (me->mPass.mRunning() != uTrue)
        me->mArmWaiting();
}

// Table control came here and the location tables' indexes of idle
// entries went stale: their build begins now, not at the next tick, since
// the requests kept while control moved may run in this turn (the hub's
// hand-back lets them go at once) and an insert on a stale index rebuilds
// it whole; the ticks then come every kYoungTickMs until it is done.
void SldLocRecon::sControlTaken(void* arg) {
    SldLocRecon* me = static_cast<SldLocRecon*>(arg);
    me->mIdleSlice();
    if (me->mIdleBuilding && me->mPass.mRunning() != uTrue)
        me->mArmWaiting();
}

void SldLocRecon::mArm(xui32 ms) {
    if (mApp == nullptr || mApp->mMyInfo.mWorld == nullptr)
        return;
    if (mTimer != nullptr) {
        if (mTimerMs != ms && bkSensorTimerChangeReload(mTimer, ms) == bkRtn_SUCCESS)
            mTimerMs = ms;
        return;
    }
    mTimer = bkWorldAddTimer(mApp->mMyInfo.mWorld, sTimer, ms, 0, this);
    if (mTimer == nullptr) {
        SLDLOG(LOG_MAJ, "FAIL! location reconciliation timer");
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

// One pass at a time, by the side that executes table control: the hub
// while active and no worker is linked, the worker while it is linked to
// the hub; over complete tables and with the DBRM link up.
bool SldLocRecon::mMayRun() const {
    return mWhyNot() == nullptr;
}

const xc8* SldLocRecon::mWhyNot() const {
    const xc8* why = mWhyNotControl();
    if (why != nullptr)
        return why;
    DhEntity* dh = mApp->mDhMgr;
    if (dhLocComplete(dh) != uTrue)
        return "the tables are not marked complete";
    if (dhMirrorUp(nullptr) != uTrue)
        return kNoDbrmLink;
    return nullptr;
}

const xc8* SldLocRecon::mWhyNotControl() const {
    DhEntity* dh = mApp != nullptr ? mApp->mDhMgr : nullptr;
    if (dh == nullptr || dh->mGetShmHead() == nullptr || dh->mGetShmHead()->mUseXdi == uFalse)
        return "no database use";
    const SldComm* comm = mApp->mCommMgr;
    if (mApp->mMyInfo.mInstId == 0) {
        if (mApp->mIsActive != uTrue)
            return "the hub is not active";
        if (comm != nullptr && comm->mGetXdiConn() != nullptr)
            return "table control is with the worker";
        if (comm != nullptr && comm->mGetTblCtrl().mControlMoving() == uTrue)
            return "table control is being handed back";
    } else if (comm == nullptr || comm->mGetXdiConn() == nullptr ||
               comm->mGetXdiConn()->mState != bkCTCPStateCONNECTED) {
        return "no link to the hub";
    } else if (comm->mGetTblCtrl().mTakenByHub() != uTrue) {
        // Until the hub has read its PrcInfo and let the worker before it
        // go (its PrcInfoRes says so), that one may still write the rows.
        return "the hub has not taken this worker yet";
    }
    return nullptr;
}

Boolean SldLocRecon::mHolds() const {
    // A pass runs beside table control, the one that parks the rows of keys
    // tables not whole lack too: the data house tells it what changes, and
    // deletes meanwhile go as the load state's row says, none by row id.
    if (mPass.mRunning() == uTrue)
        return uFalse;
    return mYoung() ? uTrue : uFalse;
}

// The worker's first requests wait for its first pass to start while its
// DBRM link is up and the pass may still come; a first pass that failed is
// over. Without the link nothing is waited for: what runs goes into the
// record of changes not mirrored, which the ticks write by key.
bool SldLocRecon::mYoung() const {
    const DhEntity* dh = mApp != nullptr ? mApp->mDhMgr : nullptr;
    return dh != nullptr && dh->mGetShmHead() != nullptr && dh->mGetShmHead()->mUseXdi != uFalse &&
           mApp->mMyInfo.mInstId == 1 && !mEverDone && mFailures == 0 && mDueFlag &&
           bkClockRealMs() - mCreatedMs < (xi64)sStartGraceMs && dhMirrorUp(nullptr) == uTrue;
}

// The active hub while table control moves to a worker and nobody executes
// it (a hand-over, a hand-back; not while a worker let go may still run
// what it read): the hub still holds it, and writes what it recorded.
bool SldLocRecon::mHubHoldsControl() const {
    if (mApp == nullptr || mApp->mMyInfo.mInstId != 0 || mApp->mIsActive != uTrue ||
        mApp->mCommMgr == nullptr)
        return false;
    const SldTblCtrl& ctrl = mApp->mCommMgr->mGetTblCtrl();
    return ctrl.mHandOver == uTrue || (ctrl.mHandBackUntil != 0 && ctrl.mRetiringNum() == 0);
}

// Why this side may not write its record by key now (null: it may): it
// executes table control, or holds it while it moves; DBRM's link itself
// is not needed.
const xc8* SldLocRecon::mReplaySide() const {
    const xc8* why = mWhyNot();
    if (why == kNoDbrmLink || (why != nullptr && mHubHoldsControl()))
        return nullptr;
    return why;
}

// Why the record of changes not mirrored may not be written by key now
// (null: it may): this side may (mReplaySide) over settled tables. Those
// not whole, in doubt or with rows to park or place take a write by key as
// a pass's (DhLocMirror::mWriteByKey); a load's rows may still carry an
// earlier segment's row ids, so the pass after it writes its changes.
const xc8* SldLocRecon::mReplayBar() const {
    const xc8* why = mReplaySide();
    if (why != nullptr)
        return why;
    if (dhLocFacts(mApp->mDhMgr).mLoading)
        return "the location load is not settled";
    return nullptr;
}

// The record holds what only the segment has and the ticks write it by
// key: with DBRM's link away, its own keys and the requests the link took
// and may have lost; with the link up, keys whose request it refused, once
// nothing this side queued before them is left to land after the write.
bool SldLocRecon::mRecordWaits() const {
    const DhEntity* dh = mApp != nullptr ? mApp->mDhMgr : nullptr;
    if (dh == nullptr)
        return false;
    const DhLocUnmirrored& u = dh->mGetLocMirror().mGetUnmirrored();
    const bool waits = dhMirrorUp(nullptr) != uTrue
                           ? u.mSize() > 0 || u.mSentHeld() > 0 || u.mOverflowed()
                           : (u.mSize() > 0 || u.mOverflowed()) && xdiShadowQueuedBytes(uTrue) == 0;
    return waits && mReplayBar() == nullptr;
}

// The record's share of a tick: with DBRM's link up, the sent requests
// DBRM is seen to have applied let go (a read at most once a second); and
// the record taken into the replay once the replay has written what it
// held, so that a change waits a tick and the slices before it.
void SldLocRecon::mKeepRecord() {
    DhEntity* dh = mApp != nullptr ? mApp->mDhMgr : nullptr;
    if (dh == nullptr)
        return;
    if (dhMirrorUp(nullptr) == uTrue)
        dh->mGetLocMirror().mSentApplied();
    if (dh->mGetLocMirror().mReplaying() || bkClockWorldMs() < mReplayRestUntil || !mRecordWaits())
        return;
    // A record given up past its bound with DBRM's link up: no return of
    // DBRM brings the pass that writes its keys, so one is made due.
    const bool givenUp = dh->mGetLocMirror().mGetUnmirrored().mOverflowed();
    dh->mGetLocMirror().mWriteRecord();
    if (givenUp && dhMirrorUp(nullptr) == uTrue)
        mRequest("more keys changed than the record of changes not mirrored holds", uTrue);
}

// The timer between passes: a look every second, every kSentTickMs while
// requests sent are not seen applied, or every kYoungTickMs while the start
// hold is in force or changes wait to be written by key.
void SldLocRecon::mArmWaiting() {
    DhEntity* dh = mApp != nullptr ? mApp->mDhMgr : nullptr;
    if (mYoung() || mIdleBuilding ||
        (dh != nullptr && (dh->mGetLocMirror().mReplaying() || dh->mGetParkedMoves().mWaiting())) ||
        mRecordWaits())
        mArm(kYoungTickMs);
    else if (dh != nullptr && dh->mGetLocMirror().mGetUnmirrored().mUnapplied() &&
             dhMirrorUp(nullptr) == uTrue)
        mArm(kSentTickMs);
    else
        mArm(kWaitTickMs);
}

void SldLocRecon::mDueIn(xui32 ms) {
    mDueFlag = true;
    mDueAtMs = ms == 0 ? 0 : bkClockWorldMs() + ms;
}

void SldLocRecon::mRequest(const xc8* why, Boolean followUp) {
    SLDLOG(LOG_MAJ, "location reconciliation due: %s%s", why,
           mPass.mRunning() == uTrue ? " (the running pass starts over)" : "");
    mDueIn(0);
    mPeriodic = false;
    if (mPass.mRunning() != uTrue)
        mArmWaiting();
    if (followUp == uTrue) {
        mFollowUp = true;
        mSettleAtMs = bkClockWorldMs() + dhLocSettleMs;
    }
    if (mPass.mRunning() == uTrue)
        mPass.mStart();
    mTryStart();
}

// Tables that are not whole keep changes off the mirror (deletes: the load
// state's row) until a pass has parked the rows of keys they lack:
// that pass is due at once, in whichever process runs passes. One
// that failed keeps its retry's delay: neither the tick nor a request
// starts it early (each start may cost a connection attempt on the loop).
void SldLocRecon::mParkNow() {
    DhEntity* dh = mApp != nullptr ? mApp->mDhMgr : nullptr;
    const DhLocFacts& st = dhLocFacts(dh);
    if (dh != nullptr && st.mParkingDue && mPass.mRunning() != uTrue &&
        (!mDueFlag || (mDueAtMs != 0 && mFailures == 0)))
        mRequest(st.mPassWhy);
}

void SldLocRecon::mBeforeRequest() {
    if (mPass.mRunning() == uTrue)
        return;
    mParkNow();
    // A condition may have come true without a sign here: in the worker
    // the hub's mark, which it sets before it forwards anything.
    mTryStart();
}

void SldLocRecon::mDbrmConnected() {
    mNextRetry = sRetryMs;
    mReplayRestUntil = 0;
    // What the record still holds goes first, by key, where this side
    // executes table control over settled tables; elsewhere the pass does
    // the work (the record is of no use to another side).
    DhEntity* dh = mApp != nullptr ? mApp->mDhMgr : nullptr;
    if (dh != nullptr) {
        const xc8* why = mReplayBar();
        if (why != nullptr)
            dh->mGetLocMirror().mDropReplay(why);
        else
            dh->mGetLocMirror().mStartReplay();
    }
    mRequest("DBRM CONNECTED", uTrue);
}

void SldLocRecon::mCancel(const xc8* why, Boolean keepDue) {
    // Table control moves: the pass that follows reads every row; a hub
    // that still holds it writes its record first. A wait for the host held
    // current was that pass's: the next one, whenever it comes, waits its
    // own.
    if (mApp != nullptr && mApp->mDhMgr != nullptr) {
        mApp->mDhMgr->mGetLocDb().mPassWaitOver();
        if (!mHubHoldsControl())
            mApp->mDhMgr->mGetLocMirror().mDropReplay(why);
        mApp->mDhMgr->mGetParkedMoves().mDrop(why);
    }
    if (mPass.mRunning() != uTrue && (!mDueFlag || keepDue == uTrue))
        return;
    SLDLOG(LOG_MAJ, "location reconciliation %s: %s", keepDue == uTrue ? "stopped" : "dropped",
           why);
    if (keepDue != uTrue) {
        mDueFlag = false;
        mFollowUp = false;
    } else {
        mDueAtMs = 0;
    }
    if (mPass.mRunning() == uTrue)
        mDrop();
}

void SldLocRecon::mSegmentReplaced() {
    mCancel("the segment is attached anew", uTrue);
    mPass.mSegmentReplaced();
}

// A running pass dropped unfinished: the timer back to waiting, and what
// the pass held may go.
void SldLocRecon::mDrop() {
    mPass.mAbort();
    mArmWaiting();
    if (mApp != nullptr && mApp->mCommMgr != nullptr)
        mApp->mCommMgr->mGetTblCtrl().mHoldChanged();
}

// A running pass that may not go on now: due again at once, when it may.
void SldLocRecon::mStopUntil(const xc8* when) {
    SLDLOG(LOG_MAJ, "location reconciliation stopped: %s", when);
    mDueAtMs = 0;
    mDrop();
}

// A replay of changes DBRM's link did not take goes on while this side
// executes table control (it writes on the database connection, not DBRM's
// link); elsewhere it is dropped.
bool SldLocRecon::mReplayGoesOn() {
    DhEntity* dh = mApp != nullptr ? mApp->mDhMgr : nullptr;
    if (dh == nullptr || !dh->mGetLocMirror().mReplaying())
        return false;
    const xc8* why = mReplaySide();
    if (why != nullptr) {
        dh->mGetLocMirror().mDropReplay(why);
        return false;
    }
    return true;
}

void SldLocRecon::mTryStart() {
    // A pass starts after the replay, which only the timer's ticks run
    // (mTick): a request never waits for its slices.
    if (mReplayGoesOn())
        return;
    if (!mDueFlag || mPass.mRunning() == uTrue || (mDueAtMs != 0 && bkClockWorldMs() < mDueAtMs) ||
        !mMayRun())
        return;
    // A pass reads tables marked complete: the worker's look for their
    // becoming complete (mTick) starts from here, whatever started it.
    mWasComplete = true;
    // Whether the cluster has another virtual server may have been unknown
    // when this side started: asked again before each pass.
    if (mApp->mDhMgr != nullptr)
        mApp->mDhMgr->mGetLocDb().mSetMirrorHost(mApp->mMyInfo.mHostId,
                                                 SldApp::sClusterAlone(mApp->mMyInfo.mVcId));
    // Whether this pass may make tables that are not whole whole again is
    // the data house's rule (the settle after their judgement).
    mPass.mStart(mPeriodic ? uTrue : uFalse);
    mArm(kRunTickMs);
    if (mApp->mCommMgr != nullptr)
        mApp->mCommMgr->mGetTblCtrl().mHoldChanged();
}

void SldLocRecon::mFinish(bool ok) {
    mArmWaiting();
    if (ok) {
        mEverDone = true;
        if (mFailures > 0)
            SLDLOG(LOG_MAJ, "location reconciliation done after %u failed tries", mFailures);
        mFailures = 0;
        mCauseGate.mEnd();
        mNextRetry = sRetryMs;
        const bool repaired = mPass.mRepaired() == uTrue;
        const xi64 now = bkClockWorldMs();
        mPeriodic = false;
        if (mPass.mCutShort() == uTrue) {
            // Rows were left to park: the next pass goes on with them.
            mDueIn(1);
        } else if (repaired) {
            // A pass that repaired rows is checked by the next one.
            const xui32 in = mNextFollow;
            mNextFollow = doubled(mNextFollow, sMaxDelayMs);
            mDueIn(in);
            SLDLOG(LOG_MAJ, "location reconciliation again in %u ms: the pass repaired rows", in);
        } else if (mFollowUp) {
            // DBRM answers no request: what it received before the link came
            // back, or from the side that had table control before, may
            // still land after this pass read the rows. One more pass, once
            // that is dhLocSettleMs behind.
            const xui32 in = mSettleAtMs > now ? (xui32)(mSettleAtMs - now) : 0;
            mFollowUp = false;
            mNextFollow = sFollowMs;
            mDueIn(in == 0 ? 1 : in);
            SLDLOG(LOG_MAJ,
                   "location reconciliation again in %u ms: DBRM may still apply what it had", in);
        } else {
            // The periodic look: a row DBRM dropped without a sign is
            // written within sPeriodMs.
            mNextFollow = sFollowMs;
            mPeriodic = true;
            mDueIn(sPeriodMs);
        }
        // Tables not whole whose pass started before the settle: the pass
        // that makes them whole is due when the settle ends, whatever else
        // is due later.
        const xi64 wholeFrom = mPass.mWholeFrom();
        if (wholeFrom != 0 && (mDueAtMs == 0 || mDueAtMs > wholeFrom)) {
            const xui32 in = wholeFrom > now ? (xui32)(wholeFrom - now) : 1;
            mPeriodic = false;
            mDueIn(in);
            SLDLOG(LOG_MAJ,
                   "location reconciliation again in %u ms: the pass that may make the tables "
                   "whole again",
                   in);
        }
        if (mOnDone)
            mOnDone(mPass);
    } else {
        // Tried again later, with one line per cause.
        const xc8* cause = mPass.mFailCause();
        // One line for each kind of failure, whatever its counts.
        const std::string kind = mPass.mFailKind();
        mFailures++;
        const BkCausePass p = mCauseGate.mPass(kind.c_str());
        if (p.mNew)
            SLDLOG(LOG_MAJ,
                   "location reconciliation failed: %s; tried again in %u ms (the delay doubles up "
                   "to %u ms while it fails)%s",
                   cause, mNextRetry, sMaxDelayMs,
                   p.mBefore > 0 ? " [the cause before repeated]" : "");
        else
            SLDLOG(LOG_DEB0, "location reconciliation failed again [%u]: %s", p.mRepeats, cause);
        mDueIn(mNextRetry);
        mNextRetry = doubled(mNextRetry, sMaxDelayMs);
    }
    if (mApp != nullptr && mApp->mCommMgr != nullptr)
        mApp->mCommMgr->mGetTblCtrl().mHoldChanged();
}

// The keys whose parked rows changes left to be reached by key: a slice of
// them at each tick while this side executes table control (they need
// neither DBRM's link nor complete tables), given up where it no longer
// does.
void SldLocRecon::mParkedSlice() {
    DhEntity* dh = mApp != nullptr ? mApp->mDhMgr : nullptr;
    if (dh == nullptr || !dh->mGetParkedMoves().mWaiting())
        return;
    const xc8* why = mWhyNotControl();
    if (why != nullptr) {
        dh->mGetParkedMoves().mDrop(why);
        return;
    }
    dh->mGetParkedMoves().mStep(kParkedSliceMs);
}

// A slice of the build of the location tables' indexes of idle entries
// (stale since table control came here; nothing where they are built).
void SldLocRecon::mIdleSlice() {
    DhEntity* dh = mApp != nullptr ? mApp->mDhMgr : nullptr;
    if (dh == nullptr)
        return;
    bool more = false;
    if (dh->mGetUidHash() != nullptr)
        more = dh->mGetUidHash()->mIdleIndexBuild(kIdleSliceEntries) == uTrue;
    if (dh->mGetUidWcHash() != nullptr)
        more = dh->mGetUidWcHash()->mIdleIndexBuild(kIdleSliceEntries) == uTrue || more;
    mIdleBuilding = more;
}

// Whether table control executed requests here since the last look.
bool SldLocRecon::mCtrlBusy() {
    if (mApp == nullptr || mApp->mCommMgr == nullptr)
        return false;
    const xui64 n = mApp->mCommMgr->mGetTblCtrl().mExecutedNum();
    const bool busy = n != mCtrlSeen;
    mCtrlSeen = n;
    return busy;
}

void SldLocRecon::mTick() {
    const xi64 tickStart = bkClockRealMs();
    mIdleSlice();
    mKeepRecord();
    mParkedSlice();
    // A replay's slice before anything else: a pass started over while it
    // runs (DBRM back again) takes its steps once the replay is done. While
    // the tables' state keeps changes off the mirror the record holds the
    // changes made since the pass began, which it writes itself too: the
    // pass steps on in what is left of the tick (a steady stream of changes
    // would hold it off for good).
    if (mReplayGoesOn() && bkClockWorldMs() >= mReplayRestUntil) {
        if (mApp->mDhMgr->mGetLocMirror().mReplayStep(kSliceMs) < 0) {
            // No host took a write: the keys are tried again after a rest
            // (each try may cost a connection attempt on the loop), DBRM's
            // link up or not: with it up no return of DBRM brings a pass to
            // do their work, and the record's bound bounds the wait.
            mReplayRestUntil = bkClockWorldMs() + kReplayRestMs;
            if (mApp->mDhMgr->mGetLocMirror().mTakePassOwed())
                mRequest("location changes kept for a database host the main connection left",
                         uTrue);
        }
        if (mPass.mRunning() == uTrue && mApp->mDhMgr->mGetLocMirror().mReplaying() && mMayRun() &&
            !dhLocFacts(mApp->mDhMgr).mMirrorOff) {
            mArm(kRunTickMs);
            return;
        }
    }
    if (mPass.mRunning() != uTrue) {
        // The worker learns that the tables became complete (a load that
        // waited for the database has completed) by looking: what was
        // changed meanwhile was kept off the mirror.
        DhEntity* dh = mApp != nullptr ? mApp->mDhMgr : nullptr;
        const bool complete = dh != nullptr && dhLocComplete(dh) == uTrue;
        if (mApp != nullptr && mApp->mMyInfo.mInstId == 1 && complete && !mWasComplete && mEverDone)
            mRequest("the location tables became complete");
        mWasComplete = complete;
        mParkNow();
        mTryStart();
        if (mPass.mRunning() != uTrue)
            mArmWaiting();
        // The start grace may have ended: requests go again.
        if (mApp != nullptr && mApp->mCommMgr != nullptr)
            mApp->mCommMgr->mGetTblCtrl().mHoldChanged();
        return;
    }
    if (!mMayRun()) {
        if (mApp->mMyInfo.mInstId == 0 && mApp->mCommMgr != nullptr &&
            mApp->mCommMgr->mGetXdiConn() != nullptr) {
            mCancel("table control went to the worker", uFalse);
            return;
        }
        const std::string why = std::string(mWhyNot()) + "; again when it may run";
        mStopUntil(why.c_str());
        return;
    }
    // At least one step a tick; the replay's slice counts in its time.
    const xi64 start = tickStart;
    for (xui32 n = 0; n < sStepsPerTick; ++n) {
        xui32 queued = 0;
        if (dhMirrorUp(&queued) != uTrue) {
            mStopUntil("no DBRM link; again when it returns");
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
        if (bkClockRealMs() - start >= kSliceMs)
            break;
    }
    // The timer keeps its phase, so a tick as long as its period would
    // follow the last at once, leaving the loop one round between: the
    // next comes at least as long after this one's end as it took, and
    // table control keeps half the loop or more while a pass runs; twice
    // as long where table control executed requests since the last tick,
    // so that it keeps two thirds of the loop while they come (the pass
    // then takes longer).
    const xi64 took = bkClockRealMs() - tickStart;
    const bool busy = mCtrlBusy();
    mArm((xui32)(took + std::max<xi64>(busy ? 2 * took : took, kRunTickMs)));
    // A hold may have been lifted by a read in between: keep it.
    if (mApp->mCommMgr != nullptr)
        mApp->mCommMgr->mGetTblCtrl().mHoldChanged();
}
