// The application's driving of the location reconciliation (DhLocRecon):
// when a pass is due, when it may start, its steps on a timer of the event
// world with the DBRM send queue kept below a mark, and when table-control
// requests wait for it.
//
// A pass runs beside table control: requests go on between its steps (a
// tick is one slice of at most kSliceMs of steps; the next tick comes at
// least as long after its end as it took, twice as long while table control
// executes requests, so that it keeps half the loop, or two thirds while
// requests come), and the data house tells
// the running pass each entry they change, which the pass then never undoes
// (DhLocRecon.h). Requests wait for a pass in one case only: the worker's
// from its start until its first pass starts (or fails, or sStartGraceMs
// has passed), and only while its DBRM link is up: without the link what
// runs goes into the record below and is written by key, so nothing waits
// for a link that is not there. That pass starts on the sign of the last
// of its conditions: the hub's PrcInfoRes, DBRM CONNECTED, or a request
// read (the hub forwards nothing before it has marked its tables
// complete); meanwhile a look every 10 ms finds the mark without a request
// and the grace's end. The
// pass that parks the rows of keys tables not whole lack (the data house's
// keeping state) holds nothing either: until it has parked them changes
// stay off the mirror and deletes go as the load state's row (DhLocState)
// says, none by row id, so none reaches them.
//
// A pass is due when the database worker starts, after every DBRM
// CONNECTED, when the location tables become complete (a load that waited
// for the database has completed: what was changed meanwhile was kept off
// the mirror), and in the hub when it takes table control back from a
// worker that went away. It runs only in the process that executes table
// control (the worker while it is linked to the hub and the hub has taken
// it on that link: its PrcInfoRes came; the hub while no worker is linked),
// with the DBRM link up, and once the hub has marked its
// location tables complete (active, load done): one pass at a time, by the
// side that executes.
//
// Passes converge: a pass that repaired anything is followed by another
// after sFollowMs, the delay doubling while passes keep finding differences
// (up to sMaxDelayMs), until one finds nothing. Besides these, a pass runs
// sPeriodMs after the last one at the latest, so that a row that DBRM
// dropped without a sign is written in bounded time; such a periodic look
// writes its lines at INFO unless it finds something. A pass cut short
// (rows left to park) is followed by another at once. A pass after DBRM came
// back or table control moved is followed by one more in any case: DBRM
// answers no mirror request, and what it received before may still be
// applied after the pass has read the rows (it comes dhLocSettleMs after
// that). Over tables that are not whole, the parking pass is due at once
// (and starts before a table-control request runs, mBeforeRequest), and a
// pass that ended before the settle since their judgement makes the pass
// that may make them whole due when the settle ends (DhLocRecon::mWholeFrom:
// the rule is the data house's). A pass that fails is tried again after
// sRetryMs, doubling up to sMaxDelayMs (a DBRM reconnect starts again at
// sRetryMs), with one line per cause rather than per try.
//
// The changes DBRM's link did not take, and those it took that DBRM is not
// seen to have applied when it ends (DhLocUnmirrored.h), are written by key
// where this side executes table control (or, the hub, holds it while it
// moves to a worker: a hand-back, a hand-over; the record is dropped at
// any other move), over any settled tables (not during a load): while the
// link is away, every
// tick (kYoungTickMs) takes what the record holds once the replay has
// written what it took before, so that no such change has the segment as
// its only copy for longer than a tick and the slices to write the keys
// before it; after DBRM CONNECTED, what is left, before any pass reads a
// row; with the link up, a change whose request it refused, or one the
// tables' state kept off the mirror (the first pass of a doubt, or over
// tables not whole, still to park the rows of keys they lack), once
// nothing queued before it is left to land after the write. Always in
// slices of the timer's ticks only (a request never waits for one), a pass
// due or started over meanwhile taking its steps once the replay is done;
// but with changes off the mirror a running pass steps on in what is left
// of each tick (it writes those entries' rows too, and a steady stream of
// changes would hold it off). A write no database host takes keeps the keys for a try
// a second later while the link is away; with the link up the pass that
// follows its return writes them.
//
// The keys whose rows parked past the entries changes left to be reached by
// key after their answers (DhLocParkedMoves.h) are worked in a short slice
// at every tick, ahead of the pass's steps, while this side executes table
// control (neither DBRM's link nor complete tables are needed), the ticks
// coming every 10 ms while keys wait; where this side no longer executes
// table control they are given up, as a replay is.
//
// The location tables' indexes of idle entries, stale once table control
// has come here, are built a slice at once (the data house says when
// control is taken) and a slice at every tick, ahead of everything else,
// the ticks coming every 10 ms until they are built: an insert meanwhile
// scans a few entries instead of rebuilding an index while requests wait.
// A build another writer's change cut short begins again at a later tick.
#ifndef VORM_SLDLOCRECON_H
#define VORM_SLDLOCRECON_H

#include "BkCauseGate.h"
#include "ComType.h"
#include "DhLocRecon.h"

#include <functional>
#include <string>

class BkWorld;
class BkSensorTimer;
class SldApp;

class SldLocRecon {
  public:
    explicit SldLocRecon(SldApp* app);
    ~SldLocRecon();
    SldLocRecon(const SldLocRecon&) = delete;
    SldLocRecon& operator=(const SldLocRecon&) = delete;

    // A pass is due now (why: for the log); a running pass starts over.
    // followUp: the pass is followed by one more whatever it finds.
    void mRequest(const xc8* why, Boolean followUp = uFalse);
    // DBRM CONNECTED: due now with a follow-up, and a failing pass is tried
    // again from the shortest delay.
    void mDbrmConnected();
    // DBRM's link ended: the next tick comes soon, so that what it may have
    // lost is written by key.
    void mDbrmLost();
    // The hub hands table control to a worker (keepDue uFalse: the worker
    // reconciles) or goes standby, or the worker loses the hub (keepDue
    // uTrue: again once it may run): a running pass is dropped, unfinished.
    void mCancel(const xc8* why, Boolean keepDue);
    // The worker attaches its segment anew: a running pass is dropped (due
    // again once it may run), and what the passes learnt of the old
    // segment's entries is forgotten.
    void mSegmentReplaced();
    // Starts a due pass when it may run now; called when a condition may
    // have changed (activation, link changes) and by the timer.
    void mTryStart();
    // A table-control request is about to run here: the pass that parks the
    // rows of keys tables that are not whole lack starts first where it can
    // (the request does not wait for it: the sooner it has parked them, the
    // sooner changes are mirrored again), and so does any pass due now that
    // may run (in the worker the request is the sign of the hub's mark).
    void mBeforeRequest();

    Boolean mRunning() const { return mPass.mRunning(); }
    Boolean mDue() const { return mDueFlag ? uTrue : uFalse; }
    // The passes have converged: the next one due is the periodic look.
    Boolean mSettled() const { return mDueFlag && mPeriodic ? uTrue : uFalse; }
    // Milliseconds of the event world's clock at which a due pass may start.
    xi64 mDueAt() const { return mDueAtMs; }
    // Whether table-control requests wait now (see above: never for a
    // running pass).
    Boolean mHolds() const;
    // Called after every pass that completes.
    std::function<void(const DhLocRecon&)> mOnDone;

    // Rows read and request bytes sent at most per step; steps per tick.
    static xui32 sRowsPerStep;
    static xui32 sStepsPerTick;
    // The DBRM send queue is filled up to this many bytes and no further.
    static xui32 sQueueMark;
    static xui32 sStartGraceMs;
    // Delays of the schedule above.
    static xui32 sFollowMs;
    static xui32 sRetryMs;
    static xui32 sMaxDelayMs;
    // The longest time between two passes.
    static xui32 sPeriodMs;

    DhLocRecon mPass;

  private:
    bool mMayRun() const;
    // The worker's start hold is in force (mHolds, but for a running pass).
    bool mYoung() const;
    void mArmWaiting();
    void mParkNow();
    const xc8* mWhyNot() const;
    // Why this side does not execute table control now; null where it does.
    const xc8* mWhyNotControl() const;
    void mParkedSlice();
    void mIdleSlice();
    bool mCtrlBusy();
    static void sParkedQueued(void* arg);
    static void sControlTaken(void* arg);
    bool mReplayGoesOn();
    bool mHubHoldsControl() const;
    const xc8* mReplaySide() const;
    const xc8* mReplayBar() const;
    bool mRecordWaits() const;
    void mKeepRecord();
    void mLookSoon();
    static void sNoted(void* arg);
    void mTick();
    void mArm(xui32 ms);
    void mDisarm();
    void mFinish(bool ok);
    void mDrop();
    void mStopUntil(const xc8* when);
    void mDueIn(xui32 ms);
    static void sTimer(BkWorld* world, BkSensorTimer* sensor);

    SldApp* mApp;
    BkSensorTimer* mTimer;
    xui32 mTimerMs;
    bool mDueFlag;
    bool mEverDone;
    bool mFollowUp;
    bool mWasComplete;
    bool mPeriodic;      // the due pass is the periodic look
    xui64 mCtrlSeen = 0; // table control's executed requests at the last tick
    xi64 mCreatedMs;
    xi64 mDueAtMs;              // world clock; 0: at once
    xi64 mSettleAtMs;           // the follow-up pass after a reconnect not before this
    xui32 mNextFollow;          // the next follow-up's delay
    xui32 mNextRetry;           // the next retry's delay
    BkCauseGate mCauseGate;     // the kind of the last failure, its repeats
    xui32 mFailures;            // since the last pass that completed
    xi64 mReplayRestUntil = 0;  // world ms: no write by key before (a host took none)
    bool mIdleBuilding = false; // an index of idle entries was left half built
};

#endif
