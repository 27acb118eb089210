// The database side of the data-house entity (DhLocDb.h): connection and
// table check, and at each activation the judgement of the location tables
// against the rows, the load that it may call for (DhLocLoad.h), and the
// later turns of whatever could not be finished then: a load's retry and
// its steps, a decision the database could not answer, a marker row left on
// a host, tables not whole made whole again; and the lines about the
// location changes that the load state keeps from the mirror or refuses.
#include "DhLocDb.h"

#include "BkClock.h"
#include "DhEntity.h"
#include "DhLocJudge.h"
#include "DhLocLoad.h"
#include "DhLocRecon.h"
#include "DhLog.h"
#include "XdiAltibase.h"
#include "XdiConn.h"

#include <climits>
#include <cstring>
#include <ctime>
#include <utility>

namespace {

const xui32 kLoadRetryMs = DH_LOC_RETRY_MS;
const xui32 kStepTickMs = 10; // the steps of a load while users are served
// A marker's delete missed by a host that stays down is tried again at
// most every 10 minutes: each try is a connection attempt on the loop, and
// the replication carries the delete to the host when it returns.
const xui32 kMarkerMaxMs = 600000;
const xi64 kLoadLineMs = 60000;
const xui32 kDoubtMaxMs = DH_LOC_DOUBT_MAX_MS;
// While a doubt waits for a host, its line (what is out of service, the
// host awaited, what an operator may do) comes again at the first ask a
// minute or more after the last: once a minute, whatever passes run.
const xi64 kDoubtLineMs = 60000;
// A missed-changes mark no host took is tried again every 5 s, the delay doubling up to 10 minutes,
// as a marker's delete: each try may be a connection attempt on the loop to a host that stays down,
// and the mark on the other host stands for it.
const xui32 kMarkMaxMs = 600000;
// The kind of a run that waits for the host held current.
const xc8* const kStaleKind = "waiting for the database host held current";

// The clock of every wait for the host held current, a load's and a pass's:
// the world's, as their retries' timers (a bound of minutes, not a step's).
xi64 staleNowMs() {
    return bkClockWorldMs();
}

} // namespace

xui32 DhLocDb::sLoadSliceMs = 10;
xui32 DhLocDb::sLoadMovesMs = 30000;
xui32 DhLocDb::sStaleWaitMs = 300000;
xui32 DhLocDb::sPassWaitGapMs = 120000;
xui32 DhLocDb::sWatchMs = 5000;

namespace {
// Every location write of the entity owes a mirror count.
void countWritten(void* arg) {
    static_cast<DhLocCount*>(arg)->mWritten();
}
} // namespace

DhLocDb::DhLocDb(DhEntity& dh, bool hub, BkWorld* world, const xc8* blkName, const xui8& instId,
                 SLD_SIPMSG_LDINFO_TBL& uidTbl, SLD_UID_WCARD_TBL& uidWcTbl)
    : mDh(dh), mHub(hub), mBlkName(blkName), mInstId(instId), mUidTbl(uidTbl), mUidWcTbl(uidWcTbl),
      mWorld(world), mCount(dh, world), mLoadFailGate(sCountLoadFails, this, kLoadLineMs) {
    dh.mGetLocTablesRows().mSetWriteHook(countWritten, &mCount);
}

DhLocDb::~DhLocDb() {
    mClose();
}

void DhLocDb::mClose() {
    mUnmirrored.mFlush();
    mRefused.mFlush();
    mDisarmLoadTimer();
    mDisarmMarkerTimer();
    mDisarmGenTimer();
    mDisarmWatchTimer();
    mCount.mClose();
    dhLocUnwatchHosts(this);
}

xui32 DhLocDb::mHeldUid() const {
    return mDh.mGetUidHash()->mGetHoldEleNum(mDh.mGetVcId());
}

xui32 DhLocDb::mHeldWc() const {
    return mDh.mGetUidWcHash()->mGetHoldEleNum(mDh.mGetVcId());
}

void DhLocDb::mNoteLoadGate(BkLogGate& gate, const xc8* first) {
    (&gate == &mRefused ? mRefusedState : mUnmirroredState) = dhLocLoadState(&mDh);
    if (mWorld != nullptr)
        gate.mSetWorld(mWorld);
    if (gate.mPass() == uTrue)
        DHLOG(LOG_MAJ, "%s", first);
}

void DhLocDb::mNoteRefusedFor(const xc8* cause) {
    mRefusedState = dhLocLoadState(&mDh);
    if (mWorld != nullptr)
        mRefused.mSetWorld(mWorld);
    const bool fresh = mRefusedCause.mPass(cause).mNew;
    if (mRefused.mPass() == uTrue || fresh)
        DHLOG(LOG_MAJ, "%s", cause);
}

Boolean DhLocDb::mNoteRefusedAgain() {
    if (!mRefusedCause.mHeld())
        return uFalse;
    mNoteRefusedFor(mRefusedCause.mCause());
    return uTrue;
}

// A count may be written after the state that made it is over (a wait for
// the database that ended): it names the state its changes met.
void DhLocDb::sCountUnmirrored(void* arg, const BkLogGateCount& c) {
    DHLOG(LOG_MAJ, "%s: %u more changes not mirrored",
          dhLocFacts(static_cast<DhLocDb*>(arg)->mUnmirroredState).mWaitFor, c.mLeftOut);
}

void DhLocDb::sCountRefused(void* arg, const BkLogGateCount& c) {
    DHLOG(LOG_MAJ, "%s: %u more deletes refused",
          dhLocFacts(static_cast<DhLocDb*>(arg)->mRefusedState).mWaitFor, c.mLeftOut);
}

// The load state is over (this process completed it, or it was found
// cleared): what the gates counted, once.
void DhLocDb::mCloseLoadGates() {
    if (mUnmirrored.mTotal() == 0 && mRefused.mTotal() == 0)
        return;
    DHLOG(LOG_MAJ,
          "location load complete: %u changes were not mirrored (the reconciliation writes their "
          "rows), %u deletes were refused",
          (xui32)mUnmirrored.mTotal(), (xui32)mRefused.mTotal());
    mUnmirrored.mReset();
    mRefused.mReset();
    mRefusedCause.mEnd();
}

Boolean DhLocDb::mXdiInit() {
    if (xdiAltibaseConnect(uTrue) != xdiRtn_SUCCESS) {
        DHLOG(LOG_MAJ, "FAIL! XDI_CONNECT() [%s:%d]", mBlkName, mInstId);
        return uFalse;
    }
    if (!mHub)
        return uTrue;
    const xc8* names[2] = {"SLD_SIPMSG_LDINFO_TBL", "SLD_UID_WCARD_TBL"};
    // A host that fails the check did not answer it: the other is asked.
    dhLocNewTurn();
    for (int i = 0; i < 2; ++i) {
        XdiRtn r = xdiRtn_SQL_ERROR;
        dhLocOnAnsweringHost(2, [&] {
            r = xdiAltibaseExistRepTable(names[i], 0);
            return r == xdiRtn_EXIST || r == xdiRtn_NOT_EXIST;
        });
        if (r == xdiRtn_EXIST) {
            DHLOG(LOG_MIN, "Success! table[%s] is already exist", names[i]);
        } else if (r == xdiRtn_NOT_EXIST) {
            XdiRtn c = i == 0 ? mUidTbl.mCreateTable() : mUidWcTbl.mCreateTable();
            if (c != xdiRtn_SUCCESS) {
                DHLOG(LOG_MAJ, "FAIL! create table[%s] error", names[i]);
                return uFalse;
            }
        } else {
            DHLOG(LOG_MAJ, "FAIL! check table[%s] error", names[i]);
            return uFalse;
        }
    }
    return uTrue;
}

Boolean DhLocDb::mXdiDisconnect() {
    xdiAltibaseDisconnect();
    return uTrue;
}

void DhLocDb::mSetMirrorHost(xui8 hostId, Boolean alone) {
    mHaveHost = true;
    mHostId = hostId;
    mAlone = alone == uTrue;
}

// The host's id and its segment's creation: a segment made anew is another
// stamp, as it is other tables.
DhLocStamp DhLocDb::mOwnStamp() const {
    DhLocStamp s = {mHostId, 0};
    const UShmHead* h = mDh.mGetShm().mShmHead;
    if (h != nullptr)
        s.mSegment =
            (xui32)((xui64)h->mCreateTime.tv_sec * 1000000u + (xui64)h->mCreateTime.tv_usec);
    return s;
}

Boolean DhLocDb::mXdiLoadPending() const {
    return dhLocFacts(&mDh).mLoading ? uTrue : uFalse;
}

Boolean DhLocDb::mLoadAllPlaced() const {
    return mLoad && mLoad->mAllPlaced() ? uTrue : uFalse;
}

// A question to the database, answered by a host that answers: the main
// connection's, and where it does not answer (no connection, its link lost,
// or the statement failed) at once the other one. The activation may make
// a connection attempt to each host; a later turn one.
DhDbSays DhLocDb::mAskDb(bool activation, const std::function<DhDbSays()>& ask) {
    DhDbSays r = DhDbSays::unknown;
    dhLocOnAnsweringHost(activation ? 2 : 1, [&] {
        r = ask();
        return r != DhDbSays::unknown;
    });
    return r;
}

// This host's stamp written on a host that takes it (the main connection
// moves off one that fails the write).
bool DhLocDb::mWriteStamp(bool activation) {
    const DhLocStamp own = mOwnStamp();
    return dhLocOnAnsweringHost(
        activation ? 2 : 1, [&] { return dhLocStampWrite(mDh.mGetVcId(), own) == xdiRtn_SUCCESS; });
}

// The load's marker rows as the hosts that answer hold them.
DhLocMarkers DhLocDb::mSeeMarkers(bool activation) {
    DhLocMarkers m;
    const DhLocStamp own = mOwnStamp();
    dhLocOnAnsweringHost(activation ? 2 : 1, [&] {
        m = dhLocMarkersSeen(mDh.mGetVcId(), own);
        return m.mAnswered;
    });
    return m;
}

namespace {

// The judgement's questions, asked of the hosts that answer: the main
// connection's, and where it does not answer at once the other one. The
// activation may make a connection attempt to each host; a later turn one.
class AskDb : public DhLocAsk {
  public:
    AskDb(std::function<bool()> writeStamp, xui8 vcId, const DhLocStamp& own, bool activation)
        : mWrite(std::move(writeStamp)), mVcId(vcId), mOwn(own), mAttempts(activation ? 2 : 1) {}
    DhDbSays mStampHeld(const xc8** why) override {
        DhDbSays r = DhDbSays::unknown;
        dhLocOnAnsweringHost(mAttempts, [&] {
            r = dhLocStampHeld(mVcId, mOwn, true, why);
            return r != DhDbSays::unknown;
        });
        return r;
    }
    DhLocMarkers mMarkers() override {
        DhLocMarkers m;
        dhLocOnAnsweringHost(mAttempts, [&] {
            m = dhLocMarkersSeen(mVcId, mOwn);
            return m.mAnswered;
        });
        return m;
    }
    bool mWriteStamp() override { return mWrite(); }
    bool mMainUp() override { return dhMainDbUp() == uTrue; }

  private:
    std::function<bool()> mWrite;
    xui8 mVcId;
    DhLocStamp mOwn;
    int mAttempts;
};

} // namespace

// The judgement over what the segment says and the hosts answer, carried
// out: the load state's step, the segment's marks, the lines.
DhLocDb::LocPlan DhLocDb::mJudge(bool activation) {
    DhLocSegmentSays seg;
    seg.mWhole = dhLocWhole(&mDh) == uTrue;
    seg.mLoadRuns = dhLocFacts(&mDh).mLoadRuns;
    seg.mJudgedBefore = mDh.mGetLocTablesRows().mLocJudged() != 0;
    seg.mMarkerOwed = dhLocMarkerOwed(&mDh) == uTrue;
    seg.mHaveHost = mHaveHost;
    seg.mAlone = mAlone;
    seg.mUid = mHeldUid();
    seg.mWc = mHeldWc();
    AskDb ask([&] { return mWriteStamp(activation); }, mDh.mGetVcId(), mOwnStamp(), activation);
    const DhLocVerdict v = dhLocJudge(seg, ask);
    for (const DhLocVerdict::Line& l : v.mLines)
        DHLOG(l.mLevel, "%s", l.mText.c_str());
    if (v.mNotWhole)
        dhSetLocWhole(&mDh, uFalse);
    if (v.mMarkerOwed)
        dhSetLocMarkerOwed(&mDh, uTrue);
    if (v.mStepped)
        dhLocStep(&mDh, v.mStep);
    if (v.mJudgedNow)
        dhSetLocJudged(&mDh, bkClockWorldMs());
    if (v.mDoubt) {
        mDoubtSinceMs = mDoubtLineAtMs = bkClockWorldMs();
        mDoubtDelayMs = 0;
    }
    mCutShortUndecided = v.mCutShortUndecided;
    if (v.mPlan == DhLocVerdict::wait)
        return mWaitForDb(v.mWaitWhy, activation);
    mLoadResumed = mLoadResumed || v.mResumed;
    mWaitGate.mEnd();
    return v.mPlan == DhLocVerdict::load ? planLoad : planSettled;
}

DhLocDb::LocPlan DhLocDb::mWaitForDb(const xc8* why, bool activation) {
    if (mWaitGate.mPass(why).mNew || activation)
        DHLOG(LOG_MAJ,
              "location tables: the decision waits for the database (%s): changes are kept "
              "off the mirror and deletes refused until a database host answers "
              "[mUid=%u][mUidWc=%u]",
              why, mHeldUid(), mHeldWc());
    return planWait;
}

// A marker row this segment's load may have left, or one found and not
// obeyed: deleted from every host while this hub is active (nobody else
// loads then, so any marker is stale), tried again later while a host does
// not take the delete, the delay doubling. Nothing waits for it: no
// decision obeys a marker that not every host holds. The segment says it
// is owed until it is gone from every host, across restarts.
void DhLocDb::mDropMarker(bool activation) {
    // A load in progress has its own marker, deleted when it completes; a
    // doubt's markers are its evidence, deleted once it has settled.
    if (dhLocMarkerOwed(&mDh) != uTrue || !mDbActive || dhLocFacts(&mDh).mLoading ||
        dhLocFacts(&mDh).mInDoubt)
        return;
    mDisarmMarkerTimer();
    const xc8* where = "";
    XdiRtn r = dhLocMarkerDelete(mDh.mGetVcId(), &where);
    if (r == xdiRtn_SUCCESS) {
        dhSetLocMarkerOwed(&mDh, uFalse);
        if (mMarkerGate.mHeld() || !activation)
            DHLOG(LOG_MAJ, "location load's marker row gone from every database host");
        mMarkerGate.mEnd();
        mMarkerDelayMs = 0;
        return;
    }
    if (where[0] == '\0')
        where = "the main connection's host";
    mMarkerDelayMs = mMarkerDelayMs == 0                  ? kLoadRetryMs
                     : mMarkerDelayMs >= kMarkerMaxMs / 2 ? kMarkerMaxMs
                                                          : mMarkerDelayMs * 2;
    if (mMarkerGate.mPass(where).mNew)
        DHLOG(LOG_MAJ,
              "location load's marker row not deleted on %s (%d): tried again in %u s, the delay "
              "doubling up to %u s; deletes are accepted meanwhile",
              where, r, mMarkerDelayMs / 1000, kMarkerMaxMs / 1000);
    mArmMarkerTimer(mMarkerDelayMs);
}

Boolean DhLocDb::mXdiLoad() {
    const DhShmHead* head = mDh.mGetShmHead();
    if (mDh.mGetUidHash() == nullptr || mDh.mGetUidWcHash() == nullptr || head == nullptr ||
        head->mUseXdi != uTrue)
        return uFalse;
    dhLocNewTurn();
    // From now on a host that stops answering this hub may miss what it
    // writes: a host that answers takes the mark that it missed changes.
    dhLocWatchHosts(sHostLost, this);
    mGenGate.mEnd();
    mGenDelayMs = 0;
    mKnownMissed[0] = mKnownMissed[1] = false;
    mSaid[0] = mSaid[1] = DhLocHostSays();
    mSeenSerial[0] = mSeenSerial[1] = 0;
    mOwnUnread[0] = mOwnUnread[1] = 0;
    mReaskedMs = -1;
    mReadHost = -1;
    mStaleSinceMs = -1;
    mPassWaitOver();
    mStaleGate.mEnd();
    mDbActive = true;
    mAtActivation = true;
    // Losses owed from before this activation (a kill or a standby came
    // before their marks): what was written since may be missing there.
    for (xui16 i = 0; i < 2; ++i) {
        mMarkedOn[i] = -1;
        mOwedBefore[i] = dhLocMarkOwed(&mDh, i);
        mReportedLoss[i] = false;
        if (mOwedBefore[i]) {
            DHLOG(LOG_INFO,
                  "database host %s stopped answering this segment's hub, which was not active "
                  "long enough to mark it: it is marked as having missed location changes",
                  dhLocHostText(i));
            mKnownMissed[i] = true;
            dhLocHostStoppedAnswering(i);
        }
    }
    mLoadFailedHere = false;
    mLoadResumed = false;
    mRetryLine = false;
    mLoadFailGate.mEnd();
    mLoadRetries = 0;
    mWaitGate.mEnd();
    mMarkerGate.mEnd();
    mMarkerDelayMs = 0;
    mDisarmLoadTimer();
    mDisarmMarkerTimer();
    Boolean ran = uTrue;
    mCutShortUndecided = false;
    switch (mJudge(true)) {
    case planSettled:
        ran = uFalse;
        // A marker owed from before is deleted whatever the decision, but
        // for a doubt's, which is asked again until it settles.
        mDropMarker(true);
        if (dhLocFacts(&mDh).mInDoubt)
            mArmDoubtTurn();
        break;
    case planLoad:
        mRunLoad(true);
        break;
    case planWait:
        mArmLoadTimer(kLoadRetryMs, false);
        break;
    }
    // A host DBHA reported away while this hub was not active missed
    // nothing it wrote, and may be read by the load; what comes from now
    // on may not reach it (a full host still answers reads): it is lost
    // from here, and marked once the mirror runs.
    for (xui16 i = 0; i < 2; ++i)
        if (mAwayReported[i] && !mOwedBefore[i]) {
            DHLOG(LOG_INFO,
                  "database host %s is reported away by DBHA: it is marked as having missed "
                  "location changes from this activation on",
                  dhLocHostText(i));
            mReportedLoss[i] = true;
            dhLocHostStoppedAnswering(i);
        }
    // Before the user port opens: the hosts asked (their counts raise the
    // floor of this process's next), and a host that did not answer the
    // activation is marked as having missed what comes now.
    mWatchHosts(false);
    mArmWatchTimer();
    mMarkMissed(false);
    mAtActivation = false;
    return ran;
}

// A run of the load: in one piece (the activation's, before the user port
// opens) or in steps on the event world.
void DhLocDb::mRunLoad(bool oneGo) {
    if (!mLoad)
        mLoad.reset(new DhLocLoad(&mDh));
    const DhLocStamp stamp = mOwnStamp();
    mMovesFromMs = -1;
    mLoadMoves = 0;
    mMovesSpent = false;
    mNoAnswer[0] = mNoAnswer[1] = false;
    // Every run reads the host held current. The activation's tries both
    // database hosts before the user port opens over tables it could not
    // fill; a run while users are served makes one attempt a host.
    if (!mChooseReadHost(oneGo ? 2 : 1)) {
        mLoad->mRefuse(kStaleKind, mLoadWait);
        mLoadFailed();
        return;
    }
    // The choice made the connection attempts of the run: the host it
    // moved to (which answered it) takes one more.
    const bool tried = gXdiConn.mDbConn.mConnStatus == 0 && !(mChoiceMoved && dhLocOpenMain(1));
    // The activation's run places every row before the user port opens;
    // the row ids it leaves to fix are fixed in steps while users are
    // served (where there is an event world to run them).
    mLoad->mStart(mKeepStamp() ? &stamp : nullptr, stamp, oneGo && mWorld != nullptr, tried);
    // A run in steps takes its first at once: a connection that fails
    // fails it in this turn.
    DhLocLoad::Step s = mLoad->mStep(oneGo ? LLONG_MAX : bkClockRealMs() + (xi64)sLoadSliceMs);
    while (s == DhLocLoad::dhLoadFailed && mLoadOnOtherHost(oneGo))
        s = oneGo ? mLoad->mStep(LLONG_MAX) : DhLocLoad::dhLoadMore;
    if (oneGo && mMovesSpent && s == DhLocLoad::dhLoadFailed)
        DHLOG(LOG_MAJ,
              "location load not complete when the user port opens: the database hosts failed "
              "it %u times in %ld ms, the most the activation waits for them; the port opens "
              "over the rows placed, the load goes on at its retry [mUid=%u][mUidWc=%u]",
              mLoadMoves + 1, (long)(bkClockRealMs() - mMovesFromMs), mHeldUid(), mHeldWc());
    if (s == DhLocLoad::dhLoadMore)
        mArmLoadTimer(kStepTickMs, true);
    else if (s == DhLocLoad::dhLoadDone)
        mLoadCompleted();
    else
        mLoadFailed();
}

void DhLocDb::mRemember(const DhLocHostSays now[2]) {
    mNoteMarks(now);
    for (int i = 0; i < 2; ++i) {
        if (now[i].mAnswered)
            mSaid[i] = now[i];
        // A mark seen stays known: a host that no longer answers may have
        // been the only one to show it.
        for (int h = 0; h < 2; ++h)
            if (now[h].mAnswered && now[h].mMark[i] != 0)
                mKnownMissed[i] = true;
    }
    // Both hosts answer and neither holds a mark naming a host known so:
    // every mark of it went (only a repair that found it in line deletes
    // one), and what this process owes it is not written yet or was among
    // them. Asked again with each answer checked to come from the host it
    // is said of: the main connection may have stayed open on the other
    // host while its index moved, and then answered for both.
    if (!now[0].mAnswered || !now[1].mAnswered)
        return;
    bool clear[2] = {false, false};
    for (xui16 i = 0; i < 2; ++i)
        clear[i] = mKnownMissed[i] && now[0].mMark[i] == 0 && now[1].mMark[i] == 0 && !mOwesMark(i);
    if (!clear[0] && !clear[1])
        return;
    // One ask for both hosts; where it kept one so (an answer that came
    // from the other host, one that did not come), not again for a minute:
    // every turn of the watch and every pass asks the hosts.
    const xi64 t = staleNowMs();
    if (mReaskedMs >= 0 && t - mReaskedMs < kReaskMs)
        return;
    DhLocHostSays again[2];
    int mainAt = -1;
    dhLocHostsSayWhere(mDh.mGetVcId(), again, &mainAt, true);
    mNoteMarks(again);
    mReaskedMs = -1;
    for (xui16 i = 0; i < 2; ++i) {
        if (!clear[i])
            continue;
        if (again[0].mAnswered && again[1].mAnswered && again[0].mMark[i] == 0 &&
            again[1].mMark[i] == 0)
            mForgetMissed(i, UINT32_MAX,
                          "both database hosts answer and neither holds a mark "
                          "naming it",
                          LOG_MAJ);
        else
            mReaskedMs = t;
    }
}

void DhLocDb::mNoteMarks(const DhLocHostSays says[2]) {
    for (int h = 0; h < 2; ++h) {
        if (!says[h].mAnswered)
            continue;
        for (int i = 0; i < 2; ++i) {
            const xui32 s = says[h].mMark[i];
            if (s == 0)
                continue;
            if (s > mSeenSerial[i])
                mSeenSerial[i] = s;
            // A host's highest serial is at least that of any mark it took
            // before the read (a delete takes only serials up to one seen).
            mOwnUnread[i] &= (xui8) ~(1u << h);
        }
    }
}

void DhLocDb::mOwnMark(xui16 named, xui16 on) {
    if (named < 2 && on < 2)
        mOwnUnread[named] |= (xui8)(1u << on);
}

bool DhLocDb::mOwesMark(xui16 idx) const {
    return dhLocHostLost(idx) || mMarkedOn[idx] >= 0 || mOwedBefore[idx] ||
           dhLocMarkOwed(&mDh, idx);
}

void DhLocDb::mForgetMissed(xui16 idx, xui32 serial, const xc8* why, xui32 lev) {
    mKnownMissed[idx] = false;
    mSeenSerial[idx] = 0;
    mOwnUnread[idx] = 0;
    for (int h = 0; h < 2; ++h)
        if (mSaid[h].mMark[idx] <= serial)
            mSaid[h].mMark[idx] = 0;
    DHLOG(lev,
          "database host %s is no longer held to have missed location changes: %s; a load and "
          "the passes read it as any host",
          dhLocHostText(idx), why);
}

void DhLocDb::mMissedDeleted(xui16 idx, xui32 serial) {
    if (idx >= 2 || !mKnownMissed[idx])
        return;
    // Only where the delete covered every mark of it this process knows:
    // none read with a later serial, none of its own still unread (its
    // serial unknown), and no loss of it since that awaits its mark.
    if (mSeenSerial[idx] > serial || mOwnUnread[idx] != 0 || mOwesMark(idx))
        return;
    // The delete took only serials up to the one read: a later loss marked
    // meanwhile by the other process of the segment, or under a serial no
    // higher, is seen only by reading both hosts again, each answer from
    // the host it is said of.
    DhLocHostSays again[2];
    int mainAt = -1;
    dhLocHostsSayWhere(mDh.mGetVcId(), again, &mainAt, true);
    mNoteMarks(again);
    const XdiConnScfg& c = gXdiConn.mConnScfg;
    for (int h = 0; h < 2; ++h) {
        // A host not configured (both texts name one) holds nothing apart.
        const bool configured =
            c.mDbHost[h][0] != '\0' && strcmp(c.mDbHost[h], c.mDbHost[1 - h]) != 0;
        if ((configured || h == mainAt) && (!again[h].mAnswered || again[h].mMark[idx] != 0))
            return;
    }
    if (mainAt < 0)
        return;
    mForgetMissed(idx, serial,
                  "a pass over every row of it found nothing to repair, and the marks naming it "
                  "are deleted from every host",
                  LOG_INFO);
}

namespace {

// What the hosts answered now, and before where a host does not answer now.
void merged(const DhLocHostSays now[2], const DhLocHostSays said[2], DhLocHostSays out[2]) {
    for (int i = 0; i < 2; ++i) {
        out[i] = now[i].mAnswered ? now[i] : said[i];
        out[i].mAnswered = now[i].mAnswered;
    }
}

// Why a host is held to have missed changes, for a line.
const xc8* missedWhy(const DhLocHostSays j[2], const bool known[2], int i) {
    if (known[i] || j[0].mMark[i] != 0 || j[1].mMark[i] != 0)
        return "is marked as having missed location changes while it was away";
    return "holds an older mirror count: it missed location changes sent since";
}

// The wait for the host held current while only one held to have missed
// changes answers (alone): one rule for a load's and a pass's, counted from
// *since (staleNowMs, -1 none yet) for DhLocDb::sStaleWaitMs. true while it
// lasts, why (into buf, for `who`'s cause) saying so; false once spent,
// said in a line: `what` reads that host, and what that may cost (keys
// deleted while it was away `lost`).
bool staleWaits(xi64* since, const DhLocHostSays j[2], const bool known[2], int alone,
                const xc8* who, const xc8* what, const xc8* deleted, const xc8* lost, xc8* buf,
                size_t size) {
    const XdiConnScfg& c = gXdiConn.mConnScfg;
    const xi64 t = staleNowMs();
    if (*since < 0)
        *since = t;
    if (t - *since < (xi64)DhLocDb::sStaleWaitMs) {
        snprintf(buf, size,
                 "the only database host that answers, %s, %s; the %s waits for %s, %u s at most",
                 c.mDbHost[alone], missedWhy(j, known, alone), who, c.mDbHost[1 - alone],
                 DhLocDb::sStaleWaitMs / 1000);
        return true;
    }
    DHLOG(LOG_MAJ,
          "%s reads database host %s, which %s: %s has not answered for %ld s; %s while %s was "
          "away %s",
          what, c.mDbHost[alone], missedWhy(j, known, alone), c.mDbHost[1 - alone],
          (long)((t - *since) / 1000), deleted, c.mDbHost[alone], lost);
    return false;
}

} // namespace

DhLocCurrent DhLocDb::mAskCurrent(DhLocHostSays now[2], DhLocHostSays j[2]) {
    dhLocHostsSay(mDh.mGetVcId(), now);
    const xui16 m = gXdiConn.mConnScfg.mDbHostIdx < 2 ? gXdiConn.mConnScfg.mDbHostIdx : 0;
    // A main host that does not answer the reads is left for the other.
    if (gXdiConn.mDbConn.mConnStatus != 0 && !now[m].mAnswered)
        dhLocLeaveFailedHost();
    mRemember(now);
    merged(now, mSaid, j);
    // Counts rise above any a host was read to hold.
    mCount.mFloor(j[0].mCount > j[1].mCount ? j[0].mCount : j[1].mCount);
    return dhLocJudgeCurrent(j, m, mKnownMissed);
}

bool DhLocDb::mChooseReadHost(int attempts) {
    const XdiConnScfg& c = gXdiConn.mConnScfg;
    mLoadWait = nullptr;
    mChoiceMoved = false;
    // No host takes the main connection: the run fails on it, with no
    // attempt of its own (nor one more here, for the other's answers).
    if (!dhLocOpenMain(attempts))
        return true;
    DhLocHostSays now[2], j[2];
    const DhLocCurrent cur = mAskCurrent(now, j);
    // A marked host that answers without its own mark takes it now, so
    // that it reads so itself should it later answer alone.
    const DhLocStamp own = mOwnStamp();
    for (xui16 i = 0; i < 2; ++i)
        if (now[i].mAnswered && mKnownMissed[i] && now[i].mMark[i] == 0 &&
            dhLocMissedWrite(mDh.mGetVcId(), i, i, own, true) == xdiRtn_SUCCESS) {
            mOwnMark(i, i);
            DHLOG(LOG_INFO,
                  "database host %s, marked as having missed location changes on the "
                  "other host, holds the mark itself now",
                  c.mDbHost[i]);
        }
    int read = cur.mRead;
    if (read < 0) {
        if (!cur.mWaitStale) {
            // No host answers: the run's own connection says so.
            mStaleSinceMs = -1;
            return true;
        }
        const int alone = now[0].mAnswered ? 0 : 1;
        static xc8 why[320];
        if (staleWaits(&mStaleSinceMs, j, mKnownMissed, alone, "load", "location load",
                       "keys deleted", "may come back and keys added meanwhile be missing", why,
                       sizeof why)) {
            mLoadWait = why;
            return false;
        }
        read = alone;
    }
    // The wait's clock runs on until a load completes: a host held current
    // that answers these questions but fails the load's reads ends it too.
    mStaleGate.mEnd();
    const int other = 1 - read;
    if (cur.mBoth)
        DHLOG(LOG_MAJ,
              "location load reads database host %s, which holds the later mirror count (%llu "
              "against %llu): both hosts missed location changes while away in turn, so what "
              "only %s took is not loaded",
              c.mDbHost[read], (unsigned long long)j[read].mCount,
              (unsigned long long)j[other].mCount, c.mDbHost[other]);
    else if (now[other].mAnswered && cur.mMissed[other])
        DHLOG(LOG_MAJ, "location load reads database host %s, not %s, which %s", c.mDbHost[read],
              c.mDbHost[other], missedWhy(j, mKnownMissed, other));
    else if (now[other].mAnswered)
        DHLOG(LOG_INFO,
              "location load reads database host %s; %s holds the same mirror count (%llu)",
              c.mDbHost[read], c.mDbHost[other], (unsigned long long)j[read].mCount);
    else
        DHLOG(LOG_INFO, "location load reads database host %s (the other host does not answer)",
              c.mDbHost[read]);
    if (c.mDbHostIdx != (xui16)read) {
        // The host the main connection is on answered: it is not left.
        if (gXdiConn.mDbConn.mConnStatus != 0)
            gXdiConn.mCloseDbConn();
        gXdiConn.mConnScfg.mDbHostIdx = (xui16)read;
    }
    // The host to read answered on a connection of its own: the run opens
    // the main connection there.
    mChoiceMoved = gXdiConn.mDbConn.mConnStatus == 0;
    mReadHost = read;
    return true;
}

// The time a pass was on the host held current is no time waited for it.
void DhLocDb::mPassPause(xi64 t) {
    if (mPassOnCurrentMs >= 0 && mPassStaleSinceMs >= 0)
        mPassStaleSinceMs += t - mPassOnCurrentMs;
    mPassOnCurrentMs = -1;
}

void DhLocDb::mPassEnded(bool completed) {
    if (completed) {
        mPassWaitOver();
        return;
    }
    const xi64 t = staleNowMs();
    mPassPause(t);
    mPassReading = false;
    mPassLastMs = t;
}

bool DhLocDb::mPassReadHost(const xc8** why) {
    *why = nullptr;
    const XdiConnScfg& c = gXdiConn.mConnScfg;
    const xi64 t = staleNowMs();
    mPassPause(t);
    // A wait the passes left off long ago (none ran meanwhile) is over.
    if (!mPassReading && mPassStaleSinceMs >= 0 && t - mPassLastMs > (xi64)sPassWaitGapMs)
        mPassStaleSinceMs = -1;
    mPassLastMs = t;
    // Any answer but a wait lets the pass read, on to its end or its move.
    mPassReading = true;
    if (!dhLocOpenMain(1))
        return true;
    // Both hosts' evidence, as for the load.
    DhLocHostSays now[2], j[2];
    const DhLocCurrent cur = mAskCurrent(now, j);
    int read = cur.mRead;
    if (read >= 0)
        mPassOnCurrentMs = t;
    if (read < 0) {
        // No host answers: the pass's read says so (the host held current
        // is still not serving: the wait's clock runs on).
        if (!cur.mWaitStale)
            return true;
        const int alone = now[0].mAnswered ? 0 : 1;
        static xc8 text[320];
        if (staleWaits(&mPassStaleSinceMs, j, mKnownMissed, alone, "pass",
                       "location reconciliation", "rows of keys deleted",
                       "may be set aside, kept or placed again", text, sizeof text)) {
            *why = text;
            mPassReading = false;
            return false;
        }
        read = alone;
    }
    // The wait's clock runs on until a pass completes, as the load's: a
    // host held current that answers these questions but fails the pass's
    // reads leaves the pass on the other host, which waits again, and the
    // bound still ends that.
    if (c.mDbHostIdx == (xui16)read)
        return true;
    DHLOG(LOG_MAJ,
          "location reconciliation reads database host %s, not %s, which %s: the rows of keys "
          "the tables lack are judged by what the host held current holds",
          c.mDbHost[read], c.mDbHost[1 - read], missedWhy(j, mKnownMissed, 1 - read));
    // The host the main connection is on answered: it is not left. No
    // connection opening there fails the pass's read, which goes on as any.
    if (gXdiConn.mDbConn.mConnStatus != 0)
        gXdiConn.mCloseDbConn();
    gXdiConn.mConnScfg.mDbHostIdx = (xui16)read;
    dhLocOpenMain(1);
    return true;
}

// A run that failed on the host it reads may go on on the other only where
// that host holds what the first does: it answers, and nothing the hosts
// said this activation holds it to have missed changes.
bool DhLocDb::mOtherMayServe() {
    const xui16 at = gXdiConn.mConnScfg.mDbHostIdx < 2 ? gXdiConn.mConnScfg.mDbHostIdx : 0;
    const int to = 1 - at;
    DhLocHostSays now[2];
    dhLocHostsSay(mDh.mGetVcId(), now, false, true);
    mRemember(now);
    DhLocHostSays j[2];
    merged(now, mSaid, j);
    mCount.mFloor(j[0].mCount > j[1].mCount ? j[0].mCount : j[1].mCount);
    const DhLocCurrent cur = dhLocJudgeCurrent(j, at, mKnownMissed);
    if (now[to].mAnswered && !cur.mMissed[to])
        return true;
    if (now[to].mAnswered) {
        const xi64 t = staleNowMs();
        if (mStaleSinceMs < 0)
            mStaleSinceMs = t;
        if (t - mStaleSinceMs >= (xi64)sStaleWaitMs) {
            DHLOG(LOG_MAJ,
                  "location load goes on on database host %s, which %s: %s has failed the load "
                  "for %ld s; keys deleted while %s was away may come back and keys added "
                  "meanwhile be missing",
                  gXdiConn.mConnScfg.mDbHost[to], missedWhy(j, mKnownMissed, to),
                  gXdiConn.mConnScfg.mDbHost[at], (long)((t - mStaleSinceMs) / 1000),
                  gXdiConn.mConnScfg.mDbHost[to]);
            return true;
        }
        static xc8 why[320];
        snprintf(why, sizeof why,
                 "database host %s failed the load's read and %s, the other, %s: the load waits "
                 "for %s",
                 gXdiConn.mConnScfg.mDbHost[at], gXdiConn.mConnScfg.mDbHost[to],
                 missedWhy(j, mKnownMissed, to), gXdiConn.mConnScfg.mDbHost[at]);
        mLoadWait = why;
    }
    return false;
}

void DhLocDb::mLoadStepped() {
    dhLocNewTurn();
    if (!mLoad || !mLoad->mRunning()) {
        mDisarmLoadTimer();
        return;
    }
    const DhLocLoad::Step s = mLoad->mStep(bkClockRealMs() + (xi64)sLoadSliceMs);
    if (s == DhLocLoad::dhLoadMore || (s == DhLocLoad::dhLoadFailed && mLoadOnOtherHost(false)))
        return;
    mDisarmLoadTimer();
    if (s == DhLocLoad::dhLoadDone)
        mLoadCompleted();
    else
        mLoadFailed();
}

// A run that failed on a host that answered it (its link lost, a statement
// failed, a write refused) goes on on the other host, before the user port
// opens at once, while users are served at the next step, as often as the
// hosts fail it, for sLoadMovesMs after its first failure: hosts that fail
// in turn carry it to its end as long as one stays up for a read of the
// rows. It does not go back to a host that failed it before reading a row
// unless a host has read rows for it since: two hosts that fail it so in a
// row end it, and so does a connection that cannot be opened (both hosts
// were tried). What the run placed stays. A cause is said once, then at
// DEB0 while it repeats.
bool DhLocDb::mLoadOnOtherHost(bool oneGo) {
    if (!mLoad->mHostToLeave)
        return false;
    const xi64 now = bkClockRealMs();
    if (mMovesFromMs < 0)
        mMovesFromMs = now;
    if (now - mMovesFromMs >= (xi64)sLoadMovesMs) {
        mMovesSpent = oneGo;
        return false;
    }
    // A host that answered forgives every earlier failure (a new turn,
    // where steps do not make one each).
    const XdiConnScfg& c = gXdiConn.mConnScfg;
    const xui16 at = c.mDbHostIdx < 2 ? c.mDbHostIdx : 0;
    if (mLoad->mAnswered()) {
        mNoAnswer[0] = mNoAnswer[1] = false;
        dhLocNewTurn();
    } else {
        mNoAnswer[at] = true;
    }
    if (mNoAnswer[1 - at] || !dhLocOtherMayAnswer())
        return false;
    // Never onto a host held to have missed changes: the run waits for
    // this one instead (its retry).
    mLoadWait = nullptr;
    if (!mOtherMayServe()) {
        if (mLoadWait != nullptr && mStaleGate.mPass(mLoadWait).mNew)
            DHLOG(LOG_MAJ,
                  "location load does not go on on the other database host: %s%s "
                  "[mUid=%u][mUidWc=%u]",
                  mLoadWait,
                  oneGo ? "; the user port opens over the rows placed, the load goes on at its "
                          "retry"
                        : "",
                  mHeldUid(), mHeldWc());
        return false;
    }
    ++mLoadMoves;
    const bool fresh = mSwitchGate.mPass(mLoad->mKind).mNew;
    DHLOG(fresh ? LOG_MAJ : LOG_DEB0,
          "location load goes on on the other database host: %s [mUid=%u][mUidWc=%u]", mLoad->mText,
          mHeldUid(), mHeldWc());
    dhLocLeaveFailedHost();
    const DhLocStamp stamp = mOwnStamp();
    mLoad->mStart(mKeepStamp() ? &stamp : nullptr, stamp, oneGo && mWorld != nullptr,
                  oneGo && !dhLocOpenMain(1));
    return true;
}

void DhLocDb::mLoadFailed() {
    const bool retry = mLoadFailedHere;
    // The host that lost the link, or took no write, is not the one the
    // next attempt goes to.
    if (mLoad->mHostToLeave)
        dhLocLeaveFailedHost();
    // A failure says itself when its cause is new and at the first retry that
    // meets it again: the retries pass the gate, the first failure does not.
    // Later retries of the same cause write their lines at DEB0 and are
    // counted in one line a minute at most.
    const bool loud = !retry || mLoadFailGate.mPass(mLoad->mKind).mNew;
    const xui32 lev = loud ? LOG_MAJ : LOG_DEB0;
    if (mDbActive)
        mArmLoadTimer(kLoadRetryMs, false);
    if (mRetryLine)
        DHLOG(loud ? LOG_MIN : LOG_DEB0,
              "location load from the database: retry %u [mUid=%u][mUidWc=%u]", mLoadRetries,
              mRetryUid, mRetryWc);
    mRetryLine = false;
    if (mLoad->mFixFailed)
        DHLOG(lev, "FAIL! %s", mLoad->mFixText);
    mSayTotals(lev);
    mLoadFailedHere = true;
    DHLOG(lev,
          "FAIL! loading... user location info. from CSM [mUid=%d][mUidWc=%d]: %s; retried every "
          "%u s",
          mHeldUid(), mHeldWc(), mLoad->mText, kLoadRetryMs / 1000);
    if (!loud)
        mLoadFailGate.mSayDue();
}

// The count of the failed retries of one kind: a minute's, or what is left
// when another kind fails or a new activation begins (then the kind is
// named, the last failure's text being another's).
void DhLocDb::sCountLoadFails(void* arg, const xc8* kind, xui32 count) {
    const DhLocDb* self = static_cast<const DhLocDb*>(arg);
    const xc8* text =
        self->mLoad && strcmp(self->mLoad->mKind, kind) == 0 ? self->mLoad->mText : kind;
    DHLOG(LOG_MAJ,
          "location load from the database: %u more retries failed (%u in all): %s; retried "
          "every %u s",
          count, self->mLoadRetries, text, kLoadRetryMs / 1000);
}

void DhLocDb::mSayTotals(xui32 lev) const {
    const DhLocLoad::Tally& u = mLoad->mTally[0];
    const DhLocLoad::Tally& w = mLoad->mTally[1];
    DHLOG(lev,
          "location load totals: identities %u loaded, %u present, %u over-long skipped, %u "
          "refused, %u kept rows left; wildcards %u loaded, %u present, %u over-long skipped, %u "
          "refused, %u kept rows left",
          u.mLoaded, u.mPresent, u.mBad, u.mRefused, u.mKept, w.mLoaded, w.mPresent, w.mBad,
          w.mRefused, w.mKept);
}

// Every row read and every row id fixed: the rows may be named by the
// entries' indices from now on, the tables are whole, and only the marker
// row is left to go.
void DhLocDb::mLoadCompleted() {
    if (mRetryLine)
        DHLOG(LOG_MIN, "location load from the database: retry %u [mUid=%u][mUidWc=%u]",
              mLoadRetries, mRetryUid, mRetryWc);
    mRetryLine = false;
    mSayTotals(LOG_INFO);
    const DhLocLoad::Tally& u = mLoad->mTally[0];
    const DhLocLoad::Tally& w = mLoad->mTally[1];
    // Rows of keys the service has treated as absent since a pass kept them
    // are left for an operator, never made locations again.
    if (u.mKept + w.mKept > 0)
        DHLOG(LOG_MAJ,
              "location load left %u rows a pass kept (keys tables that were not whole lacked): "
              "they stay in the database, not loaded",
              u.mKept + w.mKept);
    if (mLoadFailedHere)
        DHLOG(LOG_MIN, "location load from the database complete after %u retries", mLoadRetries);
    dhSetLocWhole(&mDh, uTrue);
    dhLocStep(&mDh, DhLocStep::loadDone);
    dhSetLocMarkerOwed(&mDh, uTrue);
    // The load placed every row set aside (or parked it at the capacity).
    mDh.mGetLocTablesRows().mSetLocAside(false, 0);
    mDh.mGetLocTablesRows().mSetLocAside(true, 0);
    mStaleSinceMs = -1;
    mSwitchGate.mEnd();
    mLoadFailedHere = false;
    // The line above stands for the count of the retries that failed.
    mLoadFailGate.mDrop();
    mLoadRetries = 0;
    DHLOG(LOG_INFO, "loading... user location info. from CSM [mUid=%d][mUidWc=%d]", mHeldUid(),
          mHeldWc());
    mCloseLoadGates();
    mDropMarker(mAtActivation);
    mSettledLater();
}

// The tables are settled after the activation's own call, or by a load
// that resumed one cut short (what was changed meanwhile was kept off the
// mirror): the caller learns it through the hook.
void DhLocDb::mSettledLater() {
    if ((!mAtActivation || mLoadResumed) && mLoadDoneFn != nullptr)
        mLoadDoneFn(mLoadDoneArg);
    mLoadResumed = false;
}

// A later turn's decision carried out while users are served.
void DhLocDb::mFollowPlan(LocPlan plan) {
    switch (plan) {
    case planSettled:
        mSettledLater();
        mDropMarker(false);
        if (dhLocFacts(&mDh).mInDoubt)
            mArmDoubtTurn();
        break;
    case planLoad:
        mRunLoad(false);
        break;
    case planWait:
        mArmLoadTimer(kLoadRetryMs, false);
        break;
    }
}

// A retry's turn, 5 s after a failure: whatever the state says is left.
void DhLocDb::mRetryTurn() {
    if (!mDbActive)
        return;
    dhLocNewTurn();
    const DhLocFacts& st = dhLocFacts(&mDh);
    if (st.mLoadRuns) {
        if (mCutShortUndecided) {
            mFollowPlan(mJudge(false));
            return;
        }
        // Said when the run ends, at the level its outcome calls for.
        ++mLoadRetries;
        mRetryLine = true;
        mRetryUid = mHeldUid();
        mRetryWc = mHeldWc();
        mRunLoad(false);
    } else if (st.mLoading) {
        mFollowPlan(mJudge(false));
    } else if (st.mInDoubt) {
        mDoubtTurn();
    } else {
        // A doubt that settled as a load cut short: its rows are placed, and
        // the markers go now.
        mDropMarker(false);
    }
}

void DhLocDb::mArmDoubtTurn() {
    mDoubtDelayMs = mDoubtDelayMs == 0                 ? kLoadRetryMs
                    : mDoubtDelayMs >= kDoubtMaxMs / 2 ? kDoubtMaxMs
                                                       : mDoubtDelayMs * 2;
    mArmLoadTimer(mDoubtDelayMs, false);
}

// A doubt asked again: whether every host that took the mate's marker
// answers now. Until then the rows stay aside; once it does, the load it
// marks is finished over them (cut short) or they are kept (finished).
// While the rows are placed, the turn waits for the pass to end them, then
// the markers go.
void DhLocDb::mDoubtTurn() {
    const DhLocFacts& st = dhLocFacts(&mDh);
    if (st.mPlaces) {
        mDoubtDelayMs = 0;
        mArmDoubtTurn();
        return;
    }
    if (st.mMarkersGo) {
        // The rows are placed; deletes go by key until the markers are gone
        // from every host, so that a load they resume brings nothing back.
        const xc8* where = "";
        const XdiRtn r = dhLocMarkerDelete(mDh.mGetVcId(), &where);
        if (r != xdiRtn_SUCCESS) {
            const xc8* cause = where[0] != '\0' ? where : "the main connection's host";
            if (mWaitGate.mPass(cause).mNew)
                DHLOG(LOG_MAJ,
                      "location load's marker row not deleted on %s (%d) after the load cut short "
                      "was finished: deletes go to the database by key until it is; tried again",
                      cause, r);
            mArmDoubtTurn();
            return;
        }
        mWaitGate.mEnd();
        dhSetLocMarkerOwed(&mDh, uFalse);
        dhLocStep(&mDh, DhLocStep::markersGone, &st.mState);
        return;
    }
    const DhLocMarkers m = mSeeMarkers(false);
    const DhLocDoubtVerdict v = dhLocJudgeDoubt(m, mHeldUid(), mHeldWc());
    if (v.mWaitCause != nullptr) {
        const xi64 now = bkClockWorldMs();
        if (mWaitGate.mPass(v.mWaitCause).mNew) {
            DHLOG(
                LOG_MAJ,
                "location load still in doubt (%s): the rows set aside wait [mUid=%u][setAside=%u]",
                v.mWaitCause, mHeldUid(),
                mDh.mGetLocTablesRows().mLocAside(false) + mDh.mGetLocTablesRows().mLocAside(true));
            mDoubtLineAtMs = now;
        } else if (now - mDoubtLineAtMs >= kDoubtLineMs) {
            mSayDoubt(m, now);
            mDoubtLineAtMs = now;
        }
        mArmDoubtTurn();
        return;
    }
    mWaitGate.mEnd();
    mDoubtDelayMs = 0;
    if (v.mMarkerOwed)
        dhSetLocMarkerOwed(&mDh, uTrue);
    // The worker may move doubt on to set aside meanwhile: the step moves
    // whichever of the two is there.
    if (!dhLocStep(&mDh, v.mStep, nullptr, v.mLine.c_str()))
        return;
    // Cut short: asked again until the pass has placed the rows, then the
    // markers go; finished: they go now.
    if (v.mStep == DhLocStep::cutShort)
        mArmDoubtTurn();
    else
        mDropMarker(false);
}

// The doubt's line while it waits: how long, what it holds out of service
// (the count the segment keeps, no statement), the host it waits for, and
// what an operator may do where that host will not return.
void DhLocDb::mSayDoubt(const DhLocMarkers& m, xi64 now) const {
    std::string hosts;
    for (xui16 i = 0; i < 2; ++i)
        if ((m.mAwaited & (1u << i)) != 0)
            hosts += std::string(hosts.empty() ? "" : " and ") + dhLocHostText(i);
    const std::string awaited =
        hosts.empty() ? std::string("a database host") : "database host " + hosts;
    const DhLocTablesRows& rows = mDh.mGetLocTablesRows();
    const xui32 uid = rows.mLocAside(false), wc = rows.mLocAside(true);
    DHLOG(LOG_MAJ,
          "location load in doubt for %ld s: %u locations set aside (%u identities, %u wildcards) "
          "are not in service until %s answers (the load's marker row decides); said every %ld s "
          "while it lasts. Where that host will never return, an operator takes it out of the "
          "configuration (DB_HOST1 and DB_HOST2 both the host that answers) and restarts the hub "
          "and its worker: the host that answers decides alone (README, a doubt that does not end)",
          (long)((now - mDoubtSinceMs) / 1000), uid + wc, uid, wc, awaited.c_str(),
          (long)(kDoubtLineMs / 1000));
}

void DhLocDb::mKeptRowsParked(DhLocLoadState from) {
    // The hub may have moved a doubt on while the pass ran: then its next
    // pass does what the new state asks.
    if (dhLocFacts(from).mParkingDue && dhLocStep(&mDh, DhLocStep::passDone, &from))
        mCloseLoadGates();
}

// Tables that were not whole, after a pass over them that parked every row
// of a key they lack and sent every entry's missing or differing row, and
// that started once the settle had passed since their judgement (the
// caller's rule: dhLocWholeFrom): from here on every row below the parking
// range is an entry's or the work of this host's own mirror, as after a
// load, if no other host has mirrored since. Then they are whole again,
// and passes delete rows of keys they lack.
void DhLocDb::mNotWholePassDone() {
    if (dhLocWhole(&mDh) == uTrue || dhLocFacts(&mDh).mMirrorOff || dhLocFacts(&mDh).mInDoubt)
        return;
    dhLocNewTurn();
    const xc8* notYet = nullptr;
    if (!mHaveHost) {
        notYet = "this host's id is not known, so nothing can prove that no other host mirrored "
                 "since";
    } else if (!mAlone) {
        const xc8* why = nullptr;
        const DhDbSays s =
            mAskDb(false, [&] { return dhLocStampHeld(mDh.mGetVcId(), mOwnStamp(), true, &why); });
        if (s == DhDbSays::no)
            notYet = why != nullptr ? why : "another host has mirrored since this one";
        else if (s == DhDbSays::unknown)
            notYet = "no database host answers to read the mirror stamp";
    }
    if (notYet != nullptr) {
        if (mWholeGate.mPass(notYet).mNew)
            DHLOG(LOG_MAJ,
                  "location tables still not whole after a pass over them (%s): passes "
                  "keep the rows of keys they lack",
                  notYet);
        return;
    }
    mWholeGate.mEnd();
    const xi64 now = bkClockWorldMs();
    const xi64 judged = dhLocWholeFrom(&mDh, now) - dhLocSettleMs;
    dhSetLocWhole(&mDh, uTrue);
    DHLOG(LOG_MAJ,
          "location tables whole again, %ld ms after they were judged not whole: a pass that "
          "started once requests sent before could have landed parked the rows of keys they "
          "lack and wrote every key's row, and no other host has mirrored since; passes "
          "delete rows of keys they lack from now on [mUid=%u][mUidWc=%u]",
          (long)(now - judged), mHeldUid(), mHeldWc());
}

void DhLocDb::mXdiLoadStop() {
    const bool busy = mLoadTimer != nullptr || (mLoad && mLoad->mRunning());
    mDbActive = false;
    // A standby hub writes nothing: the active one marks hosts (what this
    // one owes stays owed in the segment).
    dhLocUnwatchHosts(this);
    mDisarmGenTimer();
    mDisarmWatchTimer();
    mDisarmLoadTimer();
    // A standby hub deletes no marker: a mate may be loading.
    mDisarmMarkerTimer();
    if (mLoad)
        mLoad->mAbort();
    if (busy)
        DHLOG(LOG_MIN, "location load retry stopped: the next activation loads");
}

void DhLocDb::mHostReportedDown(xui16 idx) {
    if (!mHub || idx >= 2)
        return;
    mAwayReported[idx] = true;
    if (!mDbActive)
        return;
    mReportedLoss[idx] = true;
    dhLocHostStoppedAnswering(idx);
    mMarkMissed(true);
}

void DhLocDb::mDbStatusReported(bool abnormal, xui16 named) {
    if (!abnormal) {
        mAwayReported[0] = mAwayReported[1] = false;
        return;
    }
    if (named >= 2)
        return;
    mAwayReported[named] = false;
    if (!mAwayReported[1 - named])
        mHostReportedDown((xui16)(1 - named));
}

void DhLocDb::mLossDone(xui16 idx) {
    dhLocForgetLost(idx);
    dhSetLocMarkOwed(&mDh, idx, false);
    mReportedLoss[idx] = false;
    mOwedBefore[idx] = false;
    mMarkedOn[idx] = -1;
}

// A host stopped answering this active hub (DBHA's report, the watch, or a
// statement or connection of its own failed there): it takes the mark that
// it missed changes, so that it reads as such until a pass has brought it
// in line, whether its replication carries anything to it or not. The
// other host takes it first (where the changes go now), then the host
// itself: its replication may never bring it the other's (a host back
// without its log), and it must read so alone. The main connection's host
// takes it where the connection is open; on DBHA's report, and on the
// retries (every 5 s, doubling up to 10 minutes), a host through a
// connection of its own. Until the host holds it, the loss is owed in the
// segment. A host that takes no mark is said once.
void DhLocDb::mMarkMissed(bool reported) {
    mDisarmGenTimer();
    if (!mHub || !mDbActive)
        return;
    // While the tables keep changes off the mirror (a load, a decision put
    // off, rows to park), nothing is sent that a host could miss: the mark
    // waits, the loss kept, and a load may still move between hosts that
    // fail it in turn.
    if (dhLocFacts(&mDh).mMirrorOff) {
        if (dhLocHostsLost())
            mArmGenTimer(kLoadRetryMs);
        return;
    }
    if (reported)
        dhLocNewTurn();
    const XdiConnScfg& c = gXdiConn.mConnScfg;
    const DhLocStamp own = mOwnStamp();
    const xui8 vc = mDh.mGetVcId();
    const bool ownConnection = reported || mGenDelayMs > 0;
    bool again = false;
    for (xui16 i = 0; i < 2; ++i) {
        if (!dhLocHostLost(i))
            continue;
        // Back (or still there, where the hub's own question failed) before
        // anything was written since it was lost: it missed nothing (every
        // location write is followed by a count); what it misses later its
        // count shows. Where DBHA reported it, it must take a write too (a
        // full host answers reads, yet what comes would not reach it, and
        // nobody reports it again). Never for a loss owed from before this
        // activation.
        if (!mOwedBefore[i] && mMarkedOn[i] < 0 && !mKnownMissed[i] &&
            mCount.mLast() == mLostAtCount[i] && !mCount.mOwed() &&
            dhLocStampsMissed(i) == mLostAtStamps[i] &&
            (mReportedLoss[i] ? dhLocHostTakesWrites(vc, i) : dhLocHostAnswers(vc, i))) {
            mLossDone(i);
            DHLOG(LOG_INFO,
                  "database host %s answers again, and nothing was written since it stopped "
                  "answering: it missed none",
                  c.mDbHost[i]);
            continue;
        }
        XdiRtn r = xdiRtn_DISCONNECTED;
        if (mMarkedOn[i] < 0) {
            // A host marked already is marked again, raising the serial.
            const xui16 order[2] = {(xui16)(1 - i), i};
            for (const xui16 h : order) {
                r = dhLocMissedWrite(vc, i, h, own, ownConnection, 0, mSeenSerial[i]);
                if (r == xdiRtn_SUCCESS) {
                    mMarkedOn[i] = h;
                    mOwnMark(i, h);
                    break;
                }
            }
            if (mMarkedOn[i] < 0) {
                again = true;
                if (r != xdiRtn_DISCONNECTED && mGenGate.mPass(c.mDbHost[i]).mNew)
                    DHLOG(LOG_MAJ,
                          "database host %s stopped answering this hub, and no host takes the "
                          "mark that it missed location changes (%d): tried again every %u s at "
                          "most",
                          c.mDbHost[i], r, kMarkMaxMs / 1000);
                continue;
            }
            const bool before = mKnownMissed[i];
            mKnownMissed[i] = true;
            mGenGate.mEnd();
            DHLOG(before ? LOG_DEB0 : LOG_MAJ,
                  "database host %s stopped answering this hub: marked on %s as having missed "
                  "location changes; a fresh load does not read it while a host not so marked "
                  "answers, until a pass has brought it in line",
                  c.mDbHost[i], c.mDbHost[mMarkedOn[i]]);
        }
        if (mMarkedOn[i] != i) {
            // Gone from the host that took it: only a pass that brought the
            // host in line deletes it, and nothing is owed to it any more.
            DhLocHostSays says[2];
            dhLocHostsSay(vc, says);
            mNoteMarks(says);
            const xui16 on = (xui16)mMarkedOn[i];
            if (says[on].mAnswered && says[on].mMark[i] == 0 && says[i].mAnswered &&
                says[i].mMark[i] == 0) {
                DHLOG(LOG_INFO,
                      "database host %s was brought in line by a pass since it was marked: its "
                      "own mark is not written",
                      c.mDbHost[i]);
                mLossDone(i);
                continue;
            }
            // The copy keeps the serial of the mark it copies, so that the
            // pass that deletes that one deletes it too.
            const xui32 copied = says[on].mAnswered ? says[on].mMark[i] : 0;
            r = dhLocMissedWrite(vc, i, i, own, ownConnection, copied);
            if (r != xdiRtn_SUCCESS) {
                again = true;
                continue;
            }
            if (copied == 0)
                mOwnMark(i, i);
            DHLOG(LOG_INFO,
                  "database host %s answers again and holds its own mark of missed location "
                  "changes now",
                  c.mDbHost[i]);
        }
        mLossDone(i);
    }
    if (!again) {
        mGenDelayMs = 0;
        return;
    }
    mGenDelayMs = mGenDelayMs == 0                ? kLoadRetryMs
                  : mGenDelayMs >= kMarkMaxMs / 2 ? kMarkMaxMs
                                                  : mGenDelayMs * 2;
    mArmGenTimer(mGenDelayMs);
}

// A loss noted inside another question's handling: the mark comes at the
// loop's next turn (the activation's at its end).
void DhLocDb::sHostLost(void* arg, xui16 idx) {
    DhLocDb* self = static_cast<DhLocDb*>(arg);
    if (idx < 2) {
        self->mLostAtCount[idx] = self->mCount.mLast();
        self->mLostAtStamps[idx] = dhLocStampsMissed(idx);
        dhSetLocMarkOwed(&self->mDh, idx, true);
    }
    if (!self->mAtActivation)
        self->mArmGenTimer(1);
}

void DhLocDb::sGenTimer(BkWorld*, BkSensorTimer* t) {
    DhLocDb* self = static_cast<DhLocDb*>(t->mUserPtr);
    // A one-shot timer: the world lets it go after this call.
    self->mGenTimer = nullptr;
    dhLocNewTurn();
    self->mMarkMissed(false);
}

void DhLocDb::mArmGenTimer(xui32 ms) {
    mDisarmGenTimer();
    if (mWorld == nullptr)
        return;
    mGenTimer = bkWorldAddTimer(mWorld, sGenTimer, ms, 1, this);
    if (mGenTimer == nullptr)
        DHLOG(LOG_MAJ, "FAIL! missed-changes mark timer: written at the next activation");
}

void DhLocDb::mDisarmGenTimer() {
    if (mGenTimer != nullptr && mWorld != nullptr)
        bkWorldUnregister(mWorld, mGenTimer);
    mGenTimer = nullptr;
}

void DhLocDb::mWatchHosts(bool newTurn) {
    if (!mHub || !mDbActive || !gXdiConn.mIsValid)
        return;
    if (newTurn) {
        // A load or a decision put off asks the hosts at its own retries.
        if (mLoadTimer != nullptr || (mLoad && mLoad->mRunning()))
            return;
        dhLocNewTurn();
    }
    const xui8 vc = mDh.mGetVcId();
    const xui16 m = gXdiConn.mConnScfg.mDbHostIdx < 2 ? gXdiConn.mConnScfg.mDbHostIdx : 0;
    // A host already lost is left to the retries of its mark: the watch
    // waits for no connection time-out but the one that finds a host gone.
    const bool askMain = !newTurn || !dhLocHostLost(m);
    const bool askOther = !newTurn || !dhLocHostLost((xui16)(1 - m));
    if (!askMain && !askOther)
        return;
    DhLocHostSays now[2];
    dhLocHostsSay(vc, now, askMain, askOther);
    // The other host's failure is noted by its own connection; the main
    // host's here (asked on a connection of its own where the main one is
    // closed).
    if (askMain && !now[m].mAnswered && dhLocHostText(m)[0] != '\0' && !dhLocHostAnswers(vc, m))
        dhLocHostStoppedAnswering(m);
    mRemember(now);
    mCount.mFloor(now[0].mCount > now[1].mCount ? now[0].mCount : now[1].mCount);
}

void DhLocDb::sWatchTimer(BkWorld*, BkSensorTimer* t) {
    static_cast<DhLocDb*>(t->mUserPtr)->mWatchHosts(true);
}

void DhLocDb::mArmWatchTimer() {
    mDisarmWatchTimer();
    if (mWorld == nullptr || !mHub || sWatchMs == 0)
        return;
    mWatchTimer = bkWorldAddTimer(mWorld, sWatchTimer, sWatchMs, 0, this);
    if (mWatchTimer == nullptr)
        DHLOG(LOG_MAJ, "FAIL! database hosts' watch timer: a host away is seen by the hub's "
                       "own questions only");
}

void DhLocDb::mDisarmWatchTimer() {
    if (mWatchTimer != nullptr && mWorld != nullptr)
        bkWorldUnregister(mWorld, mWatchTimer);
    mWatchTimer = nullptr;
}

void DhLocDb::sMarkerTimer(BkWorld*, BkSensorTimer* t) {
    DhLocDb* self = static_cast<DhLocDb*>(t->mUserPtr);
    // A one-shot timer: the world lets it go after this call.
    self->mMarkerTimer = nullptr;
    dhLocNewTurn();
    self->mDropMarker(false);
}

void DhLocDb::mArmMarkerTimer(xui32 ms) {
    mDisarmMarkerTimer();
    if (mWorld == nullptr)
        return;
    mMarkerTimer = bkWorldAddTimer(mWorld, sMarkerTimer, ms, 1, this);
    if (mMarkerTimer == nullptr)
        DHLOG(LOG_MAJ, "FAIL! location load's marker row retry timer: tried again at the next "
                       "activation");
}

void DhLocDb::mDisarmMarkerTimer() {
    if (mMarkerTimer != nullptr && mWorld != nullptr)
        bkWorldUnregister(mWorld, mMarkerTimer);
    mMarkerTimer = nullptr;
}

void DhLocDb::sLoadTimer(BkWorld*, BkSensorTimer* t) {
    DhLocDb* self = static_cast<DhLocDb*>(t->mUserPtr);
    if (self->mLoadTimerSteps) {
        self->mLoadStepped();
        return;
    }
    // A one-shot timer: the world lets it go after this call.
    self->mLoadTimer = nullptr;
    self->mRetryTurn();
}

void DhLocDb::mArmLoadTimer(xui32 ms, bool steps) {
    mDisarmLoadTimer();
    if (mWorld == nullptr) {
        DHLOG(LOG_MAJ, "FAIL! no event world: the location load is retried at the next activation");
        return;
    }
    mLoadTimer = bkWorldAddTimer(mWorld, sLoadTimer, ms, steps ? 0 : 1, this);
    if (mLoadTimer == nullptr) {
        DHLOG(LOG_MAJ, "FAIL! location load retry timer: the load is retried at the next "
                       "activation");
        return;
    }
    mLoadTimerSteps = steps;
}

void DhLocDb::mDisarmLoadTimer() {
    if (mLoadTimer != nullptr && mWorld != nullptr)
        bkWorldUnregister(mWorld, mLoadTimer);
    mLoadTimer = nullptr;
    mLoadTimerSteps = false;
}
