// The database side of the data-house entity (DhEntity.h): the connection
// and the check of the two location tables, and at each activation the
// judgement of the location tables against the rows, the load that it may
// call for (DhLocLoad.h), the mirror stamp, the load's marker row and its
// retries, and the way tables that were not whole become whole again. The
// marks it keeps in the segment and the rows it keeps in the database are
// DhLocState.h's; the rows' work on the tables is DhLocTablesRows.h's; the
// location changes themselves (DhLoc.cpp) ask this side whether to mirror
// and count what it keeps them from.
//
// At each activation the hub judges its location tables against the rows
// (DhLocState.h) and says its judgement (whole, loaded, kept, or put off)
// in one MAJ line with what it found, as it does when a pass makes them
// whole again: at the default level an operator sees why deletes are
// refused. A judgement put off says itself once per cause, not at each
// retry. The database hosts that answer decide; one that does not (down,
// its link lost, or failing the statement) is left for the other, which is
// asked at once, not a reason to wait:
// - a load that this segment says is running is resumed, unless another
//   host has mirrored since;
// - whole tables (a load completed on this segment, or a pass made them
//   whole, and the cluster has no other virtual server or the hosts that
//   answer hold this host's mirror stamp) read nothing back, even empty:
//   a key deleted since does not come back. A marker row found is
//   deleted, not obeyed;
// - tables that are not whole and empty are loaded;
// - tables that are not whole and filled (a mate's, kept in step by the
//   synchronisation, or a segment that never completed a load) are
//   resumed only when every host that took another host's or segment's
//   load marker answers and holds it (the mate's load was cut short);
//   while a host that took it does not answer, the tables are in doubt
//   and the marker is kept (DhLocState.h). Else nothing is
//   loaded, and passes over them keep the rows of keys they lack, parked
//   under the kept row id; until the first has parked them, changes stay
//   off the mirror (deletes: the load state's row); a pass that starts once the settle since this
//   judgement has passed makes them whole again at its end (mNotWholePassDone; the settle and its
//   rule: dhLocSettleMs, dhLocWholeFrom);
// - only where no database host answers what the decision needs is it
//   put off until one does (tried every 5 s); table control meanwhile
//   runs as during a load (changes off the mirror; deletes: the load state's row).
// The hub writes its mirror stamp before the first write of its active
// period to the rows (a load's, a repair's or a shadow request's).
//
// A load sets the segment's load state before its first insert and
// clears it only when it has placed every row and fixed the row ids of
// the rows it could not place at the entry their row id names (deletes
// meanwhile: the load state's row); a load that
// completes makes the tables whole. Every run of the load reads the host
// held current (dhLocJudgeCurrent: no missed-changes mark names it, and its
// mirror count is not behind the other's), never one held to have missed
// changes while another answers; the activation's run reads and places
// every row before the user port opens; row-id fixes it leaves, and a load that fails (tried again
// every 5 s), run in steps of at most 10 ms on the event world while users are served. A run that a
// host fails goes on on the other host, as often as hosts fail it, for sLoadMovesMs after its first
// failure (the activation's: the user port then opens over what was placed, said in a line): two
// hosts failing in turn carry it to its end as long as one stays up for a read of the rows, and two
// that fail it in a row before reading a row end it. A failure's lines come for a new cause and its
// first retry, then one line a minute at most with the count. A resumed or retried load skips the
// keys that the tables hold by then and fixes their rows' ids. A run moves
// to the other host only where that host is held current too; where it is
// not, the run waits for the host it reads (retried every 5 s), and where
// the only host that answers is held to have missed changes, for the other
// one, sStaleWaitMs at most: then it reads the one that answers, saying
// what that may cost.
//
// A doubt (DhLocState.h) is asked again every 5 s, the delay doubling up to
// a minute; while it waits for a host, its line comes once a minute at
// those asks: the locations set aside as the segment counts them, the host
// awaited, and what an operator may do where that host never returns.
//
// While the hub is active it watches the database hosts: when one stops
// answering it (or DBHA reports the database in use abnormal, naming the
// other) it writes the mark that this host missed changes on a host that
// answers (DhLocState.h), tried again while none takes it.
//
// The entity owns one, bound to the entity itself (its cluster, tables,
// segment and marks) and to its row buffers, not to copies.
#ifndef VORM_DHLOCDB_H
#define VORM_DHLOCDB_H

#include "BkCauseGate.h"
#include "BkLogGate.h"
#include "BkWorld.h"
#include "DhLocCount.h"
#include "DhLocState.h"
#include "T_SIPMSGLD.h"

#include <functional>
#include <memory>
#include <string>

class DhEntity;
class DhLocLoad;

class DhLocDb {
  public:
    // hub: the entity is instance 0's; world: the event world of the load's
    // timers (may be null); blkName and instId: the entity's, for its lines.
    DhLocDb(DhEntity& dh, bool hub, BkWorld* world, const xc8* blkName, const xui8& instId,
            SLD_SIPMSG_LDINFO_TBL& uidTbl, SLD_UID_WCARD_TBL& uidWcTbl);
    ~DhLocDb();
    DhLocDb(const DhLocDb&) = delete;
    DhLocDb& operator=(const DhLocDb&) = delete;

    // The connection and tables, the activation's judgement and load, and
    // the disconnect (DhEntity::mXdiInit, mXdiLoad and mXdiDisconnect).
    Boolean mXdiInit();
    Boolean mXdiLoad();
    Boolean mXdiDisconnect();
    // This host's mirror stamp: its id and its segment's creation (a segment
    // made anew is another stamp, as it is other tables). It also names the
    // load's marker row that this segment writes.
    DhLocStamp mOwnStamp() const;
    // This host's id and whether the cluster has another virtual server
    // (one that may have mirrored while this host was standby or down);
    // until called, wholeness can never be proven.
    void mSetMirrorHost(xui8 hostId, Boolean alone);
    // uTrue while the tables are not settled: a load in progress, or its need
    // not decided (either instance). The hub executes table control itself
    // meanwhile, its changes off the mirror.
    Boolean mXdiLoadPending() const;
    // uTrue while this process's load has placed every row it read and is
    // fixing or parking rows (by their key).
    Boolean mLoadAllPlaced() const;
    // A pass over tables that are not whole, begun in load state from, has
    // parked the rows of keys they lack (set them aside, or placed them):
    // changes are mirrored again, deletes too (no longer by key). Nothing
    // where the state changed since the pass began.
    void mKeptRowsParked(DhLocLoadState from);
    // That pass completed (every entry's missing or differing row sent): the
    // tables are whole again where this host's stamp is still the last.
    void mNotWholePassDone();
    // Called when the tables become settled after the activation's call (a
    // retried or resumed load completed, or the database answered).
    void mSetLoadDoneHook(void (*fn)(void* arg), void* arg) {
        mLoadDoneFn = fn;
        mLoadDoneArg = arg;
    }
    // A hub going to standby stops the load's retries and its steps and
    // leaves the segment's state; the next mXdiLoad (its next activation, or
    // a restarted hub's) finishes what is left.
    void mXdiLoadStop();
    // DBHA reported the database in use abnormal and named host 1 - idx to
    // use: while the hub is active, host idx counts as one that stopped
    // answering it, and its missed-changes mark is written at once.
    void mHostReportedDown(xui16 idx);
    // Every database status DBHA reports (abnormal: host 1 - named is away).
    // A host reported away before an activation is marked at it, and one
    // reported away while active at once; a report never counts as a
    // failure this hub may forgive.
    void mDbStatusReported(bool abnormal, xui16 named);
    // The mirror count of this process's location writes (DhLocCount.h).
    DhLocCount& mGetCount() { return mCount; }
    // The mirror stamp is kept (the host is known and the cluster has
    // another virtual server).
    bool mKeepsStamp() const { return mKeepStamp(); }
    // The passes' lines of the repair of a host that missed changes, kept
    // across passes (DhLocRecon.h): the host read, said once while it stays
    // marked; the cause of a repair left undone, once while it repeats.
    BkCauseGate& mRepairReadGate() { return mRepairRead; }
    BkCauseGate& mRepairLeftGate() { return mRepairLeft; }
    // The hosts this process has seen held to have missed changes. A host
    // stops being so once the evidence is gone and this process owes no
    // mark of it: this process's repair deleted from every host the marks
    // naming it up to a serial no mark it has read (nor one it wrote since)
    // passes (mMissedDeleted), or both hosts answer an ask holding no mark
    // naming it.
    const bool* mKnownMissedHosts() const { return mKnownMissed; }
    // A repair's read of the marks (DhLocRecon): the serials it saw, and
    // this process's own marks read back.
    void mMarksRead(const DhLocHostSays says[2]) { mNoteMarks(says); }
    // This process's repair deleted the marks naming host idx up to serial
    // from every configured host (dhLocMissedDelete succeeded).
    void mMissedDeleted(xui16 idx, xui32 serial);
    // A pass that parks, sets aside or places the rows of keys the tables
    // lack decides by the rows it reads what is a location: it reads only
    // the host held current, as a load does (a host that missed deletes
    // holds rows of keys deleted with success). Asked before its first row
    // only: the main connection is moved there (one attempt). false: the
    // only host that answers is held to have missed changes, and the pass
    // waits for the other (*why, for the pass's cause), sStaleWaitMs at
    // most: then it reads the one that answers, said in a line. true too
    // where no host answers: the pass's read says so. The wait counts the
    // time the host held current did not serve the passes since the first
    // such ask: not the time from an ask that sent a pass there to the next
    // ask or that pass's end, and none of it once no pass ran for longer
    // than sPassWaitGapMs.
    bool mPassReadHost(const xc8** why);
    // A pass completed, or passes start anew (an activation, table control
    // moved): a later wait counts from its own first ask.
    void mPassWaitOver() {
        mPassStaleSinceMs = -1;
        mPassOnCurrentMs = -1;
        mPassReading = false;
    }
    // A pass ended: completed (over every row it had to place: the wait is
    // over), or not (failed, dropped, cut short): the time it spent on the
    // host held current is no time waited, and the gap counts from here.
    void mPassEnded(bool completed);

    // Lines about the location changes that the load state keeps from the
    // mirror or refuses, one gate per cause (BkLogGate.h): the first line of
    // a burst at once (first), then a count at most every 10 s, and the
    // totals when the load state is over (mCloseLoadGates).
    void mNoteUnmirrored(const xc8* first) { mNoteLoadGate(mUnmirrored, first); }
    void mNoteRefused(const xc8* first) { mNoteLoadGate(mRefused, first); }
    // A refusal whose cause may change within a burst (a database host that
    // does not answer, then one that fails): a new cause is said at once.
    void mNoteRefusedFor(const xc8* cause);
    // The last refusal's cause again (a try refused at once after one that
    // no host took); uFalse where none is held (the gates were closed since).
    Boolean mNoteRefusedAgain();
    void mCloseLoadGates();

    // The entity lets its segment go: the gates' pending counts, which name
    // the load state the segment holds, are written, and the timers stop.
    void mClose();

    // The real time a step of a load run while users are served may take
    // before the event loop serves others (at least 64 rows or one
    // statement a step).
    static xui32 sLoadSliceMs;
    // How long after its first failure a run of the load goes on moving
    // between database hosts that fail it (the activation's: before the
    // user port opens over what it placed).
    static xui32 sLoadMovesMs;
    // How long a load waits for the host held current while only a host
    // held to have missed changes answers, or while the host held current
    // fails the load's reads and only such a host would serve it; a pass
    // that parks, sets aside or places rows waits as long (mPassReadHost).
    // Both on the world clock: one rule of time, driven in the tests.
    static xui32 sStaleWaitMs;
    // Longer than the longest delay between a failed pass and its retry (a
    // minute): where no pass ran for longer, the wait is over.
    static xui32 sPassWaitGapMs;
    // How often the active hub asks both database hosts whether they
    // answer: DBHA reports only the host in use, and a host away unseen may
    // come back without what replication owed it.
    static xui32 sWatchMs;

  private:
    static void sLoadTimer(BkWorld* world, BkSensorTimer* timer);
    void mArmLoadTimer(xui32 ms, bool steps);
    void mDisarmLoadTimer();
    static void sMarkerTimer(BkWorld* world, BkSensorTimer* timer);
    void mArmMarkerTimer(xui32 ms);
    void mDisarmMarkerTimer();
    // The activation's decision and its later turns.
    enum LocPlan { planSettled, planLoad, planWait };
    // The judgement (DhLocJudge.h) over what the segment says and the hosts
    // answer, carried out.
    LocPlan mJudge(bool activation);
    // A decision put off until a database host answers, said once per cause.
    LocPlan mWaitForDb(const xc8* why, bool activation);
    DhDbSays mAskDb(bool activation, const std::function<DhDbSays()>& ask);
    bool mWriteStamp(bool activation);
    DhLocMarkers mSeeMarkers(bool activation);
    void mFollowPlan(LocPlan plan);
    // The mirror stamp is kept where it proves something: the host is known
    // and the cluster has another virtual server.
    bool mKeepStamp() const { return mHaveHost && !mAlone; }
    void mRunLoad(bool oneGo);
    // Which host a run reads: the host held current that answers (attempts:
    // connection attempts of the main connection), the main connection set
    // to it; false where none may be read now (the cause in mLoadWait).
    bool mChooseReadHost(int attempts);
    // Which host is current, as a run or a pass judges it: both hosts asked
    // now (the main connection's left where it does not answer), merged
    // with what they said before (j), marks seen once kept known.
    DhLocCurrent mAskCurrent(DhLocHostSays now[2], DhLocHostSays j[2]);
    // A run that failed on its host may go on on the other (else the cause
    // in mLoadWait, where one is known).
    bool mOtherMayServe();
    // What the hosts answered this activation, kept for a host that does
    // not answer a later question.
    void mRemember(const DhLocHostSays now[2]);
    // The marks the hosts answered: the highest serial seen per named host,
    // and this process's own marks read back.
    void mNoteMarks(const DhLocHostSays says[2]);
    // A mark naming host named written by this process on host on with a
    // serial of its own choosing (a new loss): unknown until read back.
    void mOwnMark(xui16 named, xui16 on);
    // This process owes a mark of host idx, or learned of its loss and has
    // not marked it yet (either process of the segment: its owed bit).
    bool mOwesMark(xui16 idx) const;
    // Host idx is no longer held to have missed changes (why: for the line),
    // what the hosts said of it before forgotten up to serial.
    void mForgetMissed(xui16 idx, xui32 serial, const xc8* why, xui32 lev);
    void mLoadStepped();
    bool mLoadOnOtherHost(bool oneGo);
    void mLoadFailed();
    void mLoadCompleted();
    // The load's totals at level lev.
    void mSayTotals(xui32 lev) const;
    void mDropMarker(bool activation);
    void mSettledLater();
    void mRetryTurn();
    void mArmDoubtTurn();
    void mDoubtTurn();
    void mSayDoubt(const DhLocMarkers& m, xi64 now) const;
    // The counts of the two location tables of the own cluster.
    xui32 mHeldUid() const;
    xui32 mHeldWc() const;

    // The missed-changes marks of the hosts that stopped answering written
    // on a host that answers; reported: DBHA's
    // report, which may open a connection of its own.
    void mMarkMissed(bool reported);
    static void sHostLost(void* arg, xui16 idx);
    static void sGenTimer(BkWorld* world, BkSensorTimer* timer);
    void mArmGenTimer(xui32 ms);
    void mDisarmGenTimer();
    // The watch's turn: a host that does not answer is lost; the counts
    // read raise the next count's floor (newTurn: a turn of its own, not
    // the activation's).
    void mWatchHosts(bool newTurn);
    static void sWatchTimer(BkWorld* world, BkSensorTimer* timer);
    void mArmWatchTimer();
    void mDisarmWatchTimer();
    // A host's loss dealt with: marked on itself, or forgiven.
    void mLossDone(xui16 idx);
    void mNoteLoadGate(BkLogGate& gate, const xc8* first);
    static void sCountUnmirrored(void* arg, const BkLogGateCount& c);
    static void sCountRefused(void* arg, const BkLogGateCount& c);

    DhEntity& mDh; // its cluster, tables, segment and marks
    const bool mHub;
    const xc8* const mBlkName;
    const xui8& mInstId;
    SLD_SIPMSG_LDINFO_TBL& mUidTbl; // the entity's row buffers
    SLD_UID_WCARD_TBL& mUidWcTbl;

    BkWorld* mWorld;                       // for the load's timers; may be null
    BkSensorTimer* mLoadTimer = nullptr;   // a retry waits, or a load runs in steps
    bool mLoadTimerSteps = false;          // mLoadTimer is the steps' timer
    BkSensorTimer* mMarkerTimer = nullptr; // the marker row's delete is tried again
    bool mDbActive = false;                // activated: the database work may go on
    bool mAtActivation = false;            // inside the activation's own call
    bool mHaveHost = false;                // mSetMirrorHost was called
    bool mAlone = false;                   // the cluster has no other virtual server
    xui8 mHostId = 0;
    std::unique_ptr<DhLocLoad> mLoad;
    bool mLoadFailedHere = false; // a load of this process failed (a resume is a retry)
    bool mLoadResumed = false;    // the load goes on with one cut short
    xi64 mMovesFromMs = -1;       // the run's first failure (real clock); -1 none
    xui32 mLoadMoves = 0;         // the run's moves between hosts
    bool mMovesSpent = false;     // the activation's run spent sLoadMovesMs
    // Host (by index) failed the run before reading a row, and no host has
    // read rows for it since: the run does not move back to it.
    bool mNoAnswer[2] = {false, false};
    BkCauseGate mSwitchGate;            // the kind of the last such move
    BkSensorTimer* mGenTimer = nullptr; // a missed-changes mark waits to be written
    BkCauseGate mGenGate;               // the last host that took no mark
    xui32 mGenDelayMs = 0;              // the next try of a mark's write
    // The segment's mirror count when each host was lost: where no count
    // was sent since (nor a stamp written it did not take), nothing was written that it
    // could miss, and a host that answers again by then owes no mark.
    xui64 mLostAtCount[2] = {0, 0};
    xui64 mLostAtStamps[2] = {0, 0}; // and the stamps it had not taken then
    // Hosts held to have missed changes by what this process saw or wrote
    // (until the evidence is gone: mKnownMissedHosts), and what each host
    // answered last.
    bool mKnownMissed[2] = {false, false};
    DhLocHostSays mSaid[2];
    // Per named host: the highest serial of the marks naming it this
    // process has read since it last stopped holding it so, and the hosts
    // (a bit by index) that took a mark of this process's own whose serial
    // no read of that host has shown since.
    xui32 mSeenSerial[2] = {0, 0};
    xui8 mOwnUnread[2] = {0, 0};
    // When an ask of where the hosts' answers come from last kept a host
    // held so (world clock, -1 none): asked again a minute later.
    xi64 mReaskedMs = -1;
    static constexpr xi64 kReaskMs = 60000;
    // Per host, for the loss being dealt with: DBHA reported it, or it was
    // owed from before this activation (then it is never forgiven: what
    // was written meanwhile is not known); the host its mark went on first
    // (-1: none yet); the host itself takes it too before the loss is done.
    bool mReportedLoss[2] = {false, false};
    bool mOwedBefore[2] = {false, false};
    int mMarkedOn[2] = {-1, -1};
    // DBHA's last report names the other host to use (the database
    // abnormal), whether active or not.
    bool mAwayReported[2] = {false, false};
    BkSensorTimer* mWatchTimer = nullptr;
    // The run's host: the one it was chosen to read (-1 none yet); a run
    // that waits for it and why; since when only a host held to have
    // missed changes answers (world clock, -1 none).
    int mReadHost = -1;
    bool mChoiceMoved = false; // the choice set the main connection to the other host
    const xc8* mLoadWait = nullptr;
    BkCauseGate mStaleGate;
    xi64 mStaleSinceMs = -1;
    // Since when a pass waits for the host held current (world clock, as
    // the load's wait; -1 none).
    xi64 mPassStaleSinceMs = -1;
    xi64 mPassLastMs = -1;      // the last ask, or end of a pass that did not complete
    xi64 mPassOnCurrentMs = -1; // the last ask sent the pass to the host held current
    bool mPassReading = false;  // the last ask let a pass read (no gap while it runs)
    void mPassPause(xi64 t);
    DhLocCount mCount;
    // This segment's load was cut short and no host answered whether another
    // host has mirrored since: the retry asks again.
    bool mCutShortUndecided = false;
    bool mRetryLine = false; // a retry runs: its line comes with its outcome
    xui32 mRetryUid = 0;     // the tables' counts when it began
    xui32 mRetryWc = 0;
    xui32 mLoadRetries = 0;   // retries since the last load that completed
    xui32 mMarkerDelayMs = 0; // the next retry of a marker delete
    xui32 mDoubtDelayMs = 0;  // the next ask of a doubt
    xi64 mDoubtSinceMs = 0;   // world ms the activation found the doubt
    xi64 mDoubtLineAtMs = 0;  // and its last line
    static void sCountLoadFails(void* arg, const xc8* kind, xui32 count);
    // The kind of cause of the failed retries, their count a minute at most.
    BkCauseGate mLoadFailGate;
    BkCauseGate mMarkerGate; // the last failed marker delete's host
    BkCauseGate mWaitGate;   // the last cause of a decision put off
    BkCauseGate mWholeGate;  // the last cause of tables still not whole
    void (*mLoadDoneFn)(void*) = nullptr;
    void* mLoadDoneArg = nullptr;
    // Changes made without their shadow request, and deletes refused.
    BkLogGate mUnmirrored{sCountUnmirrored, this, nullptr, 10000};
    BkLogGate mRefused{sCountRefused, this, nullptr, 10000};
    BkCauseGate mRefusedCause; // mNoteRefusedFor's last
    BkCauseGate mRepairRead;
    BkCauseGate mRepairLeft;
    // The load state the last change each gate counted met.
    DhLocLoadState mUnmirroredState = dhLocLoadNone;
    DhLocLoadState mRefusedState = dhLocLoadNone;
};

#endif
