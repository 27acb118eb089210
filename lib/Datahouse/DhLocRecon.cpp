// Reconciliation of the location rows of the database with the segment:
// the rows read in steps, each compared with the entry its row id names,
// then the deletes and the inserts or updates sent in steps.
#include "DhLocRecon.h"

#include "BkClock.h"
#include "DhEntity.h"
#include "DhLocState.h"
#include "DhLocTablesRows.h"
#include "DhLog.h"
#include "IpcConn.h"
#include "IpcType.h"
#include "XdiAltibase.h"
#include "XdiApp.h"
#include "XdiConn.h"
#include "XdiRowTable.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The kinds of failure (mFailKind).
const xc8* const kNoTables = "no location tables";
const xc8* const kReadUid = "reading SLD_SIPMSG_LDINFO_TBL";
const xc8* const kReadWc = "reading SLD_UID_WCARD_TBL";
const xc8* const kParking = "parking over-long rows";
const xc8* const kMoving = "moving rows by their key";
const xc8* const kPurging = "deleting parked rows by their key";
const xc8* const kSending = "sending to DBRM";
const xc8* const kRepairing = "writing rows on a host that missed changes";
const xc8* const kWaitCurrent = "waiting for a database host held current";

// Statements on the database connection (a row moved or parked by its key)
// in one step: the caller looks at its clock between steps only.
const xui32 kStatementsPerStep = 16;
// Entries a sending step looks at, sending or not: a table of a million
// entries with little to send is gone through in several steps, so that
// the caller's clock cuts that into its slices too.
const xui32 kEntriesPerStep = 131072;
// A remembered row that goes into the tables: the mirror count's row id,
// which no row a pass remembers carries (state rows are passed by).
const xui32 kRestoreItem = DH_LOC_COUNT_ROW_ID;
// The worker reads the missed-changes marks the other database host holds
// at most once a minute: each look is a connection attempt on the loop.
const xi64 kOtherMarksMs = 60000;

// The repair's own connection to the host it repairs.
xc8 gRepairConn[] = "DB_RP";
// The connection to the host a pass did not read, for the rows of the keys
// deleted here, and how long after it failed it is tried again (each try
// is a connection attempt on the loop).
xc8 gElsewhereConn[] = "DB_PG";
const xi64 kElsewhereRetryMs = 60000;

// A repair's row statements go to its own connection inside the pass's
// steps only: between them the process's own writes (table control's, by
// key) go to the main connection's host, the host in use.
class RepairStatements {
  public:
    explicit RepairStatements(bool on) {
        if (on)
            xdiRowUseConn(gRepairConn);
    }
    ~RepairStatements() { xdiRowUseConn(nullptr); }
    RepairStatements(const RepairStatements&) = delete;
    RepairStatements& operator=(const RepairStatements&) = delete;
};

} // namespace

Boolean dhMainDbUp() {
    return gXdiConn.mDbConn.mConnStatus == 1 ? uTrue : uFalse;
}

Boolean dhMirrorUp(xui32* queued) {
    xui32 bytes = 0, pkts = 0;
    IpcConn* c = g_IpcConnDbrm;
    const Boolean up = c != nullptr && c->mState() == IpcConnState_CONNECTED ? uTrue : uFalse;
    if (up == uTrue)
        IpcConnStatistics::getQBytePktFromConn(c, &bytes, &pkts);
    if (queued != nullptr)
        *queued = bytes;
    return up;
}

xui32 DhLocRecon::sListMax = 200000;

xui32 DhLocRecon::sRequestBytes(xui32 rowSize) {
    return IPC_MSG_HEAD_LEN + XDI_RQ_EXEC_SQL_HEAD + rowSize;
}

DhLocRecon::DhLocRecon(DhEntity* dh)
    : mProgressEvery(100000), mDh(dh), mTblRows(dh != nullptr ? &dh->mGetLocTablesRows() : nullptr),
      mPhase(phIdle), mCursorOpen(false), mWholeRun(false), mCut(false), mPos(0),
      mListPos(0), mCap{0, 0}, mWork(0), mNextProgress(0), mStartMs(0) {
    memset(mTotals, 0, sizeof mTotals);
    mCause[0] = '\0';
    mKind = "";
}

DhLocRecon::~DhLocRecon() {
    mRepairOver(false);
    mElsewhereOver(false);
    if (mTblRows != nullptr)
        mTblRows->mClearChangeHook(this);
}

void DhLocRecon::mFreeMarks() {
    for (int t = 0; t < 2; ++t) {
        std::vector<xui8>().swap(mMarks[t]);
        std::vector<xui8>().swap(mChanged[t]);
        mPark[t].mClear();
    }
}

void DhLocRecon::mEnd(Phase to) {
    mPhase = to;
    // A pass cut short goes on in its follow-up, whose wait is the same.
    if (mDh != nullptr)
        mDh->mGetLocDb().mPassEnded(to == phDone && !mCut);
    mCursorOpen = false;
    mFreeMarks();
    // A repair's statements belong to its pass; the purge after it runs
    // on its host too (mRepairOver lets it go).
    if (to != phDone)
        mRepairOver(false);
    // Done: the rows of keys deleted here may still be deleted (mStep).
    if (to != phDone) {
        for (DhRowList& l : mPurge)
            l.mClear();
        mElsewhereOver(false);
    }
    if (mTblRows != nullptr) {
        mTblRows->mClearChangeHook(this);
        mTblRows->mLocParked().mReadDrop();
    }
}

void DhLocRecon::sLocChanged(void* arg, bool wc, xui32 idx, bool mirrored) {
    DhLocRecon* me = static_cast<DhLocRecon*>(arg);
    const int t = wc ? 1 : 0;
    if (me->mRunning() != uTrue || idx >= me->mChanged[t].size())
        return;
    me->mChanged[t][idx] |= mirrored ? kChangeMirrored : kChangeUnmirrored;
    if (!mirrored)
        me->mUnmirrored = true;
}

void DhLocRecon::mStart(Boolean quiet) {
    mQuiet = quiet == uTrue;
    mCap[0] = mTblRows != nullptr ? mTblRows->mLocCapacity(false) : 0;
    mCap[1] = mTblRows != nullptr ? mTblRows->mLocCapacity(true) : 0;
    for (int t = 0; t < 2; ++t) {
        // What the pass before sent inserts for moves to the older bit.
        if (mTried[t].size() != mCap[t])
            std::vector<xui8>().swap(mTried[t]);
        for (xui8& b : mTried[t])
            b = (b & 2) ? 1 : 0;
    }
    mStartMs = bkClockWorldMs();
    mWholeRun = mDh != nullptr && dhLocWhole(mDh) == uTrue;
    mRunState = mDh != nullptr ? (xui8)dhLocLoadState(mDh) : (xui8)dhLocLoadNone;
    // The settle belongs to the judgement: a pass that starts before it may
    // keep rows and park them, never make the tables whole.
    mWholeAtMs = mWholeRun ? 0 : dhLocWholeFrom(mDh, mStartMs);
    mMayMakeWhole = !mWholeRun && mStartMs >= mWholeAtMs;
    mWholeDueMs = 0;
    mHostLeft = false;
    // A connection a failure closed (its host went away) is opened again,
    // one attempt a pass; a host that fails the pass is left for the other
    // within it (mToOtherHost).
    dhLocNewTurn();
    dhLocOpenMain(1);
    mRepairOver(false);
    mRepairAsked = !mWholeRun;
    // Changes from here on are the data house's to tell (see the head
    // comment).
    for (int t = 0; t < 2; ++t)
        mChanged[t].assign(mCap[t], 0);
    mUnmirrored = false;
    if (mTblRows != nullptr)
        mTblRows->mSetChangeHook(sLocChanged, this);
    mBegin();
    DHLOG(mQuiet ? LOG_INFO : LOG_MAJ,
          "location reconciliation start [vcid=%d][maxUid=%u][maxUidWc=%u]%s",
          mDh != nullptr ? mDh->mGetVcId() : 0, mCap[0], mCap[1],
          mWholeRun ? ""
          : mAsideId() == kRestoreItem
              ? " [a load cut short is finished: rows of keys the tables lack are placed]"
          : mAsideId() == DH_LOC_SET_ASIDE_ROW_ID
              ? " [load in doubt: rows of keys the tables lack are set aside]"
          : mMayMakeWhole
              ? " [tables not whole: rows of keys they lack are kept; it may make the tables "
                "whole again at its end]"
              : " [tables not whole: rows of keys they lack are kept]");
}

// The pass from its first row: what it found forgotten.
void DhLocRecon::mBegin() {
    memset(mTotals, 0, sizeof mTotals);
    mResent[0] = mResent[1] = 0;
    mCause[0] = '\0';
    mKind = "";
    for (int t = 0; t < 2; ++t) {
        mAsideRead[t] = mAsideMoved[t] = 0;
        mTakenAtRead[t] = 0;
        mMarks[t].assign(mCap[t], rowNone);
        mPark[t].mClear();
        mPurge[t].mClear();
        if (mTblRows != nullptr)
            mTblRows->mLocParked().mReadBegin(t == 1);
    }
    mCut = false;
    mDeletedLeft = false;
    // A pass over tables that are not whole keeps, sets aside or places
    // the rows of keys they lack: it reads the host held current, from
    // each first row (a start again on the other host asks again). A row
    // of a key deleted with success that a replica still holds would
    // otherwise move off the row id its owed delete names.
    const DhLocFacts& st = dhLocFacts((DhLocLoadState)mRunState);
    mReadHostAsked = mWholeRun || st.mLoading || mDh == nullptr;
    mPhase = phReadUid;
    mCursorOpen = false;
    mPos = 0;
    mListPos = 0;
    mWork = 0;
    mNextProgress = mProgressEvery;
}

// A statement of the pass failed on the database connection (a read, a
// park, a move: not a request DBRM refused): the host did not answer, and
// the pass starts again on the other host at its next step, once a pass.
bool DhLocRecon::mToOtherHost() {
    if (mHostLeft || (mKind != kReadUid && mKind != kReadWc && mKind != kParking &&
                      mKind != kMoving && mKind != kRepairing))
        return false;
    if (mRepairHost >= 0) {
        // The statement ran on the host being repaired: its repair is given
        // up for this pass, which starts again on the main connection's
        // host as any. A host that fails a statement is left for the turn.
        const xui16 host = (xui16)mRepairHost;
        dhLocHostFailed(host);
        mHostLeft = true;
        mRepairOver(false);
        const std::string cause = std::string(dhLocHostText(host)) + ": " + mKind;
        const bool said = !mDh->mGetLocDb().mRepairLeftGate().mPass(cause.c_str()).mNew;
        DHLOG(said ? LOG_INFO : LOG_MAJ,
              "location reconciliation leaves database host %s, marked as having missed location "
              "changes, unrepaired in this pass: %s; it reads %s as any pass",
              dhLocHostText(host), mCause, dhLocHostText(gXdiConn.mConnScfg.mDbHostIdx));
        mPhase = phOtherHost;
        mCursorOpen = false;
        return true;
    }
    if (mConnAtStep) {
        if (!dhLocOtherMayAnswer())
            return false;
        dhLocLeaveFailedHost();
    } else if (!dhLocMainMayAnswer()) {
        // No connection opened: the pass's attempt left its host already.
        return false;
    }
    mHostLeft = true;
    // The host being repaired did not answer: the pass goes on as any.
    mRepairOver(false);
    // Said once for a kind of failure while it repeats (both hosts failing
    // pass after pass).
    DHLOG(mKind == mLeftKind ? LOG_DEB0 : LOG_MAJ,
          "location reconciliation goes on on the other database host: %s", mCause);
    mLeftKind = mKind;
    mPhase = phOtherHost;
    mCursorOpen = false;
    return true;
}

void DhLocRecon::mAbort() {
    if (mRunning() == uTrue)
        DHLOG(LOG_MAJ, "location reconciliation dropped after %ld ms",
              (long)(bkClockWorldMs() - mStartMs));
    mEnd(phIdle);
}

void DhLocRecon::mSegmentReplaced() {
    mAbort();
    // Other capacities, other tables: what was known of their parked rows
    // is not.
    if (mTblRows != nullptr)
        mTblRows->mLocParked().mForget();
    for (int t = 0; t < 2; ++t)
        std::vector<xui8>().swap(mTried[t]);
    mResent[0] = mResent[1] = 0;
}

Boolean DhLocRecon::mRepaired() const {
    if (mPhase != phDone)
        return uFalse;
    if (mUnmirrored)
        return uTrue;
    for (int t = 0; t < 2; ++t)
        if (mTotals[t].mInserted - mResent[t] + mTotals[t].mUpdated + mTotals[t].mDeleted +
                mTotals[t].mLeft + mTotals[t].mRestored + mTotals[t].mWaiting !=
            0)
            return uTrue;
    return uFalse;
}

// Every counter of both tables, as the progress and totals lines show them.
void DhLocRecon::mCounters(xc8* out, xui32 size) const {
    const DhLocReconTotals& u = mTotals[0];
    const DhLocReconTotals& w = mTotals[1];
    snprintf(out, size,
             "[uid read=%u ins=%u upd=%u del=%u skipped=%u parked=%u kept=%u moved=%u]"
             "[uidWc read=%u ins=%u upd=%u del=%u skipped=%u parked=%u kept=%u moved=%u]",
             u.mRead, u.mInserted, u.mUpdated, u.mDeleted, u.mSkipped, u.mParked, u.mKept, u.mMoved,
             w.mRead, w.mInserted, w.mUpdated, w.mDeleted, w.mSkipped, w.mParked, w.mKept,
             w.mMoved);
}

// One row read or one request sent; a line at most every mProgressEvery.
void DhLocRecon::mProgress() {
    ++mWork;
    if (mProgressEvery == 0 || mWork < mNextProgress)
        return;
    mNextProgress = mWork + mProgressEvery;
    xc8 c[320];
    mCounters(c, sizeof c);
    DHLOG(LOG_INFO, "location reconciliation: %s", c);
}

DhLocRecon::Step DhLocRecon::mFail(const xc8* kind, const xc8* fmt, ...) {
    mKind = kind;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(mCause, sizeof mCause, fmt, ap);
    va_end(ap);
    return dhReconFailed;
}

DhLocRecon::Step DhLocRecon::mStep(xui32 maxRows, xui32 maxBytes) {
    if (mTblRows == nullptr || !mTblRows->mHaveLocTables()) {
        mEnd(phIdle);
        mFail(kNoTables, "no location tables");
        return dhReconFailed;
    }
    Step s = dhReconMore;
    RepairStatements repair(mRepairHost >= 0);
    mConnAtStep = dhMainDbUp() == uTrue;
    switch (mPhase) {
    case phOtherHost:
        s = mOtherHostStep();
        if (s != dhReconFailed)
            return s;
        break;
    case phReadUid:
        s = mReadStep(false, maxRows);
        break;
    case phReadWc:
        s = mReadStep(true, maxRows);
        break;
    case phFixUid:
        s = mFixStep(false, maxRows);
        break;
    case phFixWc:
        s = mFixStep(true, maxRows);
        break;
    case phDelUid:
        s = mDelStep(false, maxBytes);
        break;
    case phDelWc:
        s = mDelStep(true, maxBytes);
        break;
    case phPutUid:
        s = mPutStep(false, maxBytes);
        break;
    case phPutWc:
        s = mPutStep(true, maxBytes);
        break;
    case phPurgeUid:
    case phPurgeWc:
    case phElsewhereUid:
    case phElsewhereWc:
        s = mPhase == phPurgeUid || mPhase == phPurgeWc ? mPurgeStep(mPhase == phPurgeWc)
                                                        : mElsewhereStep(mPhase == phElsewhereWc);
        if (s == dhReconMore && mPhase == phDone) {
            mEnd(phDone);
            mPassOver();
            return dhReconDone;
        }
        break;
    default:
        return mPhase == phDone ? dhReconDone : dhReconFailed;
    }
    if (s == dhReconFailed)
        return mStepFailed();
    if (mPhase == phDone)
        return mDoneStep();
    return dhReconMore;
}

DhLocRecon::Step DhLocRecon::mOtherHostStep() {
    if (!dhLocOpenMain(1))
        return mFail(kReadUid, "reading SLD_SIPMSG_LDINFO_TBL: no database host answers (the other "
                               "host's connection could not be opened either)");
    mBegin();
    return dhReconMore;
}

DhLocRecon::Step DhLocRecon::mStepFailed() {
    if (mToOtherHost())
        return dhReconMore;
    // The owner logs the cause, once per cause.
    mEnd(phIdle);
    DHLOG(LOG_DEB0, "location reconciliation failed after %ld ms: %s",
          (long)(bkClockWorldMs() - mStartMs), mCause);
    return dhReconFailed;
}

DhLocRecon::Step DhLocRecon::mDoneStep() {
    mEnd(phDone);
    mCountAside();
    mDropUnsentTries();
    mSayTotals();
    mLeftKind = "";
    // Tables that were not whole: every row of a key they lack is
    // parked and every entry's row sent. Whole again where the pass
    // started after the settle; else the pass that may is due then.
    if (!mWholeRun && !mCut && mMayMakeWhole)
        mDh->mGetLocDb().mNotWholePassDone();
    else if (!mWholeRun && !mCut)
        mWholeDueMs = mWholeAtMs;
    mSayMet();
    // Over tables whole now, the parked rows of keys deleted here go
    // (steps of their own, after the totals), from every host.
    if (!mCut && dhLocWhole(mDh) == uTrue &&
        (mPurge[0].mSize() + mPurge[1].mSize() > 0 || mTblRows->mLocParked().mDeletedCount() > 0)) {
        mPhase = phPurgeUid;
        mListPos = 0;
        return dhReconMore;
    }
    mPassOver();
    return dhReconDone;
}

void DhLocRecon::mDropUnsentTries() {
    for (int t = 0; t < 2; ++t) {
        // A pass that sent no insert leaves nothing to judge next time.
        bool any = false;
        for (xui8 b : mTried[t])
            if ((b & 2) != 0) {
                any = true;
                break;
            }
        if (!any)
            std::vector<xui8>().swap(mTried[t]);
    }
}

void DhLocRecon::mSayTotals() {
    xc8 c[320];
    mCounters(c, sizeof c);
    // A pass that found nothing to repair says so quietly when it was
    // only the periodic look.
    bool found = mCut;
    for (int t = 0; t < 2; ++t)
        found = found || mTotals[t].mInserted + mTotals[t].mUpdated + mTotals[t].mDeleted +
                                 mTotals[t].mKept + mTotals[t].mMoved + mTotals[t].mSetAside +
                                 mTotals[t].mRestored + mTotals[t].mWaiting !=
                             0;
    DHLOG(mQuiet && !found ? LOG_INFO : LOG_MAJ, "location reconciliation done in %ld ms %s%s",
          (long)(bkClockWorldMs() - mStartMs), c,
          mCut ? " [cut short: more rows to park; another pass follows]" : "");
    // What happened to rows of keys the tables lack, one line each kind.
    // The rows set aside are said with all that are set aside now: a pass
    // of another process before it may have set some aside, and the first
    // pass of a doubt says so even where it set none aside itself.
    const xui32 asideUid = mTblRows->mLocAside(false), asideWc = mTblRows->mLocAside(true);
    const xui32 aside = mTotals[0].mSetAside + mTotals[1].mSetAside;
    const DhLocFacts& st = dhLocFacts((DhLocLoadState)mRunState);
    const bool firstOfDoubt =
        st.mParkingDue && st.mParkUnder == DH_LOC_SET_ASIDE_ROW_ID && !st.mPlaces;
    if (aside > 0 || (firstOfDoubt && asideUid + asideWc > 0))
        DHLOG(LOG_MAJ,
              "location reconciliation set aside %u rows of keys the tables lack: a load that "
              "may have been cut short owes them, so these locations are not in service until "
              "the doubt settles (then placed, or kept); %u locations are set aside in all (%u "
              "identities, %u wildcards)",
              aside, asideUid + asideWc, asideUid, asideWc);
    const struct {
        xui32 n;
        const xc8* verb;
        const xc8* rest;
    } lack[] = {
        {mTotals[0].mRestored + mTotals[1].mRestored, "placed",
         "of keys the tables lacked into the tables: the load cut short is finished over "
         "them"},
        {mTotals[0].mWaiting + mTotals[1].mWaiting, "left set aside",
         "it could not place yet: the entries the tables gave them have their row ids on rows "
         "of other keys, which must go first; the load cut short stays unfinished, and the next "
         "pass places them"},
        {mTotals[0].mKept + mTotals[1].mKept, "kept",
         "of keys the tables lack, parked past the entries: the tables are not whole, so they "
         "may have lost these keys rather than seen them deleted"},
    };
    for (const auto& l : lack)
        if (l.n > 0)
            DHLOG(LOG_MAJ, "location reconciliation %s %u rows %s", l.verb, l.n, l.rest);
}

void DhLocRecon::mSayMet() {
    const xui32 changed = mTotals[0].mChanged + mTotals[1].mChanged;
    const xui32 left = mTotals[0].mLeft + mTotals[1].mLeft;
    if (changed + left > 0 || mUnmirrored)
        DHLOG(left > 0 || mUnmirrored ? LOG_MAJ : LOG_INFO,
              "location reconciliation met entries table control changed while it ran: %u "
              "sent as they are now (no repair), %u rows under their row ids left for the "
              "next pass%s",
              changed, left,
              mUnmirrored ? "; changes went without their mirror request meanwhile: the "
                            "next pass writes their rows"
                          : "");
    const xui32 resent = mResent[0] + mResent[1];
    if (resent > 0)
        DHLOG(LOG_MAJ,
              "location reconciliation sent %u inserts again that the pass before sent too "
              "and that have no row yet: DBRM may be dropping them; no follow-up is due for "
              "them, the periodic pass looks again",
              resent);
}

bool DhLocRecon::mListFull() const {
    return mPark[0].mSize() + mPark[1].mSize() >= sListMax;
}

// ------------------------------------------------------------ reading

void DhLocRecon::mMarkRow(bool wc, xui32 rowId, bool keyMatches, bool dataMatches) {
    const int t = wc ? 1 : 0;
    if (rowId >= mCap[t])
        return;
    xui8& m = mMarks[t][rowId];
    // A row of another key under this id: the id's rows go, and the entry's
    // row is written anew. Its own key's row stays unless one of them does.
    if (!keyMatches)
        m = rowForeign;
    else if (m == rowNone)
        m = dataMatches ? rowSame : rowDiffers;
}

void DhLocRecon::mTakeUidRow() {
    const SLD_SIPMSG_LDINFO_TBL& r = mTblRows->mLocUidRows().mRow();
    if (dhLocStateRow(r.mRowId))
        return; // the load's marker and the mirror stamp: no locations
    mTotals[0].mRead++;
    if (r.mRowId >= mCap[0]) {
        mTakeParked(false, r.mRowId, r.mIdentity, nullptr, r.mVCID, r.mInst);
        return;
    }
    const DhRowMatch m = mTblRows->mLocMatchRow(false);
    if (m != dhRowMatch_Other) {
        mMarkRow(false, r.mRowId, true, m == dhRowMatch_Same);
        return;
    }
    mTakeStray(false, r.mRowId, r.mIdentity, nullptr, r.mVCID, r.mInst);
}

void DhLocRecon::mTakeWcRow() {
    const SLD_UID_WCARD_TBL& r = mTblRows->mLocWcRows().mRow();
    mTotals[1].mRead++;
    if (r.mRowId >= mCap[1]) {
        mTakeParked(true, r.mRowId, r.mWCard, r.mVDN, r.mVCID, r.mInst);
        return;
    }
    const DhRowMatch m = mTblRows->mLocMatchRow(true);
    if (m != dhRowMatch_Other) {
        mMarkRow(true, r.mRowId, true, m == dhRowMatch_Same);
        return;
    }
    mTakeStray(true, r.mRowId, r.mWCard, r.mVDN, r.mVCID, r.mInst);
}

void DhLocRecon::mTakeStray(bool wc, xui32 rowId, const xc8* key, const xc8* vdn, xui32 vcid,
                            xui32 inst) {
    const int t = wc ? 1 : 0;
    // Over whole tables a key they lack was deleted: its row goes. A key they
    // hold elsewhere gets its row written at its own index, after this one
    // goes. Over tables that are not whole a key they lack may be one they
    // lost: its row is kept, moved past the entries before anything is sent.
    if (mWholeRun || mTblRows->mLocFind(wc, key) >= 0) {
        mMarkRow(wc, rowId, false, false);
        return;
    }
    if (mListFull()) {
        mCut = true;
        return;
    }
    // A key deleted here whose delete has not reached this row: kept now
    // (never placed or set aside), deleted once the tables are whole.
    const bool deleted = mDeletedHere(wc, key);
    mPark[t].mAdd(key, vdn, vcid, inst, deleted ? DH_LOC_KEPT_ROW_ID : mAsideId(), rowId);
    if (deleted)
        mPurge[t].mAdd(key, nullptr, 0, 0, DH_LOC_KEPT_ROW_ID, rowId);
}

xui32 DhLocRecon::mAsideId() const {
    const DhLocFacts& st = dhLocFacts((DhLocLoadState)mRunState);
    return st.mPlaces ? kRestoreItem : st.mParkUnder;
}

bool DhLocRecon::mDeletedHere(bool wc, const xc8* key) const {
    return mTblRows->mLocParked().mWasDeleted(wc, key) || mDh->mGetLocMirror().mDeleteOwed(wc, key);
}

void DhLocRecon::mTakeParked(bool wc, xui32 rowId, const xc8* key, const xc8* vdn, xui32 vcid,
                             xui32 inst) {
    const int t = wc ? 1 : 0;
    const bool aside = dhLocSetAsideRow(rowId);
    mTblRows->mLocParked().mReadRow(wc, key, aside);
    if (aside)
        mAsideRead[t]++;
    const xi64 at = mTblRows->mLocFind(wc, key);
    if (at < 0 || (xui64)at >= mCap[t]) {
        // Named by no entry: parked by a load (refused by a full table, at
        // the capacity), kept by a pass over tables that were not whole
        // (under the kept row id), or set aside while a load was in doubt.
        // A load cut short is finished over all but the kept ones; one that
        // finished keeps the rows set aside. A key deleted here is neither:
        // its row goes once the tables are whole.
        const xui32 to = mAsideId();
        const bool deleted = at < 0 && mDeletedHere(wc, key);
        if (deleted)
            mPurge[t].mAdd(key, nullptr, 0, 0, rowId);
        // A row set aside whose key's delete was answered and whose delete
        // by key is still to come (DhLocParkedMoves.h): the pass that places
        // the rows set aside deletes it (mRestore), so none is left there.
        const bool goes =
            deleted && aside && to == kRestoreItem && mTblRows->mLocParked().mAsidePending(wc, key);
        const bool place =
            at < 0 && to == kRestoreItem && !dhLocKeptRow(rowId) && (!deleted || goes);
        // The pass that parks rows with a doubt settled as a finished load
        // keeps the rows set aside.
        const DhLocFacts& st = dhLocFacts((DhLocLoadState)mRunState);
        const bool keep = at < 0 && dhLocSetAsideRow(rowId) && st.mParkingDue &&
                          st.mParkUnder == DH_LOC_KEPT_ROW_ID && !mWholeRun && !deleted;
        if (!place && !keep) {
            mTotals[t].mParked++;
            if (dhLocKeptRow(rowId))
                mTotals[t].mKeptNow++;
            return;
        }
        if (mListFull()) {
            mCut = true;
            return;
        }
        mPark[t].mAdd(key, vdn, vcid, inst, to, rowId);
        return;
    }
    // A key the tables hold since (a user inserted it again): its shadow
    // insert met this row's key, so the row is given its entry's index and
    // record by its key, and the entry counts as written.
    if (mListFull()) {
        mCut = true;
        return;
    }
    mPark[t].mAdd(key, nullptr, 0, 0, (xui32)at, rowId);
    mMarkRow(wc, (xui32)at, true, true);
}

namespace {

// The pass counts the rows it cannot hold and names the count once: the
// row classes' line for each of them goes to DEB0 while it reads.
struct QuietTruncation {
    QuietTruncation() { xdiRowQuietTruncation(uTrue); }
    ~QuietTruncation() { xdiRowQuietTruncation(uFalse); }
};

} // namespace

DhLocRecon::Step DhLocRecon::mReadStep(bool wc, xui32 maxRows) {
    // Before the first row of a pass that decides by what it reads which
    // rows of keys the tables lack are locations: the host held current,
    // never one that missed deletes (its rows of keys deleted with success
    // would be set aside, kept or placed). A step of its own; mBegin asks
    // for it, so the main connection never moves within a read.
    if (!mReadHostAsked) {
        mReadHostAsked = true;
        const xc8* why = nullptr;
        if (!mDh->mGetLocDb().mPassReadHost(&why))
            return mFail(kWaitCurrent, "%s", why);
        return dhReconMore;
    }
    // Before the first row of the first host: a host marked as having
    // missed changes is read instead. The host that does not answer this
    // is left as for a read.
    if (!mRepairAsked) {
        mRepairAsked = true;
        if (!mPickRepair())
            return mFail(kReadUid, "reading SLD_SIPMSG_LDINFO_TBL: the marks of hosts that missed "
                                   "changes not read");
        // A step of its own (statements on two hosts, one maybe a connection
        // attempt): the read's first rows come at the next.
        return dhReconMore;
    }
    QuietTruncation quiet;
    DhLocReconTotals& tot = mTotals[wc ? 1 : 0];
    const DhLocRowsBase& rows = mTblRows->mLocRows(wc);
    // The read shows the rows as they are when it begins: what table
    // control takes from the rows set aside from here on was read too.
    if (!mCursorOpen)
        mTakenAtRead[wc ? 1 : 0] = mTblRows->mLocAsideTaken(wc);
    for (xui32 n = 0; n < std::max<xui32>(maxRows, 1); ++n) {
        const DhRowRead g = mTblRows->mLocReadRow(wc, !mCursorOpen);
        mCursorOpen = true;
        if (g == dhRowRead_End) {
            mCursorOpen = false;
            // A wildcard row read past may have a key a request can carry
            // (only its VDN too long): its key is not known. An identity
            // read past has a key no request can carry.
            mTblRows->mLocParked().mReadEnd(wc, !wc || tot.mSkipped == 0);
            // Rows read past keep their row ids, which may name entries: a
            // delete names its row by row id (this pass's own deletes too),
            // and would take such a row with it. They are parked past the
            // entries as the load parks them, before anything is sent.
            if (tot.mSkipped > 0) {
                const XdiRtn r = dhLocParkOverLong(wc, mDh->mGetVcId(), mCap[wc ? 1 : 0]);
                if (r != xdiRtn_SUCCESS && r != xdiRtn_NO_DATA)
                    return mFail(kParking, "moving the row ids of over-long rows of %s to %u (%d)",
                                 wc ? "SLD_UID_WCARD_TBL" : "SLD_SIPMSG_LDINFO_TBL",
                                 mCap[wc ? 1 : 0], (xi32)r);
            }
            mPhase = wc ? phFixWc : phFixUid;
            mPos = 0;
            mListPos = 0;
            return dhReconMore;
        }
        if (g == dhRowRead_Fail) {
            mCursorOpen = false;
            return mFail(wc ? kReadWc : kReadUid,
                         "reading %s after %u rows (%d) sqlcode(%d) SQLSTATE(%s)",
                         wc ? "SLD_UID_WCARD_TBL" : "SLD_SIPMSG_LDINFO_TBL", rows.mRows,
                         (xi32)rows.mRtn, rows.mSqlcode, rows.mSqlstate);
        }
        if (g == dhRowRead_Bad) {
            // Cannot be an entry; a load parks it past the entries.
            tot.mSkipped++;
        } else if (wc) {
            mTakeWcRow();
        } else {
            mTakeUidRow();
        }
        mProgress();
    }
    return dhReconMore;
}

// The rows of the table's list parked (their row id the capacity, their
// record kept) or moved (their entry's row id and record), by their key, on
// the main connection, before anything is sent.
DhLocRecon::Step DhLocRecon::mFixStep(bool wc, xui32 maxRows) {
    const int t = wc ? 1 : 0;
    DhRowList::Item it;
    const xui32 most = std::min(std::max<xui32>(maxRows, 1), kStatementsPerStep);
    for (xui32 n = 0; n < most; ++n) {
        if (!mPark[t].mNext(&mListPos, &it)) {
            mPark[t].mClear();
            mListPos = 0;
            // A pass cut short sends nothing: the marks miss rows not yet
            // parked, which a delete by row id would take along.
            mPhase = wc ? (mCut ? phDone : phDelUid) : phReadWc;
            // Rows set aside still waiting keep the load cut short
            // unfinished (and the markers in place): only the pass that
            // places the last moves the state on.
            if (wc && !mCut && mTotals[0].mWaiting + mTotals[1].mWaiting == 0)
                mDh->mGetLocDb().mKeptRowsParked((DhLocLoadState)mRunState);
            return dhReconMore;
        }
        XdiRtn r;
        if (it.mIdx == kRestoreItem) {
            if (mRestore(wc, it) < 0)
                return dhReconFailed;
            mProgress();
            continue;
        }
        if (it.mIdx < mCap[t]) {
            // Moved: to the entry as it is now, if it still holds the key.
            if (!mTblRows->mLocHolds(wc, it.mIdx, it.mKey)) {
                mMarks[t][it.mIdx] = rowNone;
                continue;
            }
            r = mMoveToEntry(wc, it.mIdx, it);
            if (r == xdiRtn_SUCCESS)
                mTotals[t].mMoved++;
            else if (r == xdiRtn_NO_DATA && mMarks[t][it.mIdx] == rowSame)
                mMarks[t][it.mIdx] = rowNone; // gone since it was read: written anew
        } else {
            // Kept: its own record, under the kept row id, where its key is
            // still absent now. A key inserted since the row was read has
            // its row given its entry's row id and record instead. A row
            // read under an entry changed since by a mirrored change may be
            // the row of a key deleted meanwhile, whose own delete by row id
            // is still on its way: it is left for the next pass, not kept as
            // a key the tables lost. A change kept off the mirror sent
            // nothing that could still reach the row (a delete then went by
            // its key, committed before it was answered): the row is kept.
            if (it.mFrom < mCap[t] && mMirroredChangeAt(t, it.mFrom)) {
                mTotals[t].mLeft++;
                continue;
            }
            const xi64 at = mTblRows->mLocFind(wc, it.mKey);
            if (at >= 0 && (xui64)at < mCap[t]) {
                r = mMoveToEntry(wc, (xui32)at, it);
                if (r == xdiRtn_SUCCESS) {
                    mTotals[t].mMoved++;
                    mMarks[t][(xui32)at] = rowSame;
                }
            } else if (at >= 0) {
                continue;
            } else {
                r = mTblRows->mLocParkRow(wc, it);
                if (r == xdiRtn_SUCCESS && dhLocSetAsideRow(it.mIdx)) {
                    mTotals[t].mSetAside++;
                    mTblRows->mLocAsideAdded(wc);
                } else if (r == xdiRtn_SUCCESS) {
                    mTotals[t].mKept++;
                    mTotals[t].mKeptNow++;
                    mAsideMovedAway(t, it);
                }
            }
        }
        if (r != xdiRtn_SUCCESS && r != xdiRtn_NO_DATA)
            return mFail(kMoving, "moving the row of [%s] of %s to row id %u (%d)", it.mKey,
                         wc ? "SLD_UID_WCARD_TBL" : "SLD_SIPMSG_LDINFO_TBL", it.mIdx, (xi32)r);
        mProgress();
    }
    return dhReconMore;
}

// The row goes into the tables and to its entry's row id in the same step,
// so that no request between steps meets the entry without its row or the
// row under a row id a delete would miss. A row gone since it was read (a
// delete of its key by key) leaves no entry behind; one whose key was
// deleted with success since, its delete by key still to come, is deleted
// here, never placed.
int DhLocRecon::mRestore(bool wc, const DhRowList::Item& it) {
    const int t = wc ? 1 : 0;
    const xi64 at = mTblRows->mLocFind(wc, it.mKey);
    XdiRtn r = xdiRtn_SUCCESS;
    if (at >= 0) {
        // A user put the key in meanwhile: the row takes its entry.
        if ((xui64)at >= mCap[t])
            return 0;
        r = mMoveToEntry(wc, (xui32)at, it);
        if (r == xdiRtn_SUCCESS) {
            mTotals[t].mMoved++;
            mMarks[t][(xui32)at] = rowSame;
        }
    } else if (mDeletedHere(wc, it.mKey)) {
        // Deleted with success since it was set aside, its delete by key
        // still to come: never placed, deleted here (where it is still set
        // aside) and counted.
        r = mTblRows->mLocDeleteParked(wc, it.mKey, true);
        if (r == xdiRtn_SUCCESS)
            mAsideMovedAway(t, it);
    } else {
        xui32 idx = 0;
        const DhRowPlaced p = mTblRows->mLocPlaceItem(wc, it, false, &idx);
        if (p == dhRowPlaced_Refused) {
            // A full table: parked at the capacity, loaded again once it fits.
            DhRowList::Item cap = it;
            cap.mIdx = mCap[t];
            r = mTblRows->mLocParkRow(wc, cap);
            if (r == xdiRtn_SUCCESS) {
                mTotals[t].mParked++;
                mAsideMovedAway(t, it);
            }
        } else if (p == dhRowPlaced_New && idx < mCap[t] && mMarks[t][idx] != rowNone) {
            // The entry's row id names a row read for another key, whose
            // delete by row id would take this one along: it stays set
            // aside, and the next pass places it once that row is gone.
            mTblRows->mLocRemoveKey(wc, it.mKey);
            mDh->mCommitSync();
            mTotals[t].mWaiting++;
            return 0;
        } else if (p == dhRowPlaced_New && idx < mCap[t]) {
            r = mTblRows->mLocMoveRow(wc, idx, it.mKey);
            if (r == xdiRtn_SUCCESS) {
                mTotals[t].mRestored++;
                mMarks[t][idx] = rowSame;
                mAsideMovedAway(t, it);
            } else {
                mTblRows->mLocRemoveKey(wc, it.mKey);
            }
            mDh->mCommitSync();
        } else {
            return 0;
        }
    }
    if (r != xdiRtn_SUCCESS && r != xdiRtn_NO_DATA) {
        mFail(kMoving, "placing the row of [%s] of %s set aside (%d)", it.mKey,
              wc ? "SLD_UID_WCARD_TBL" : "SLD_SIPMSG_LDINFO_TBL", (xi32)r);
        return -1;
    }
    return r == xdiRtn_SUCCESS ? 1 : 0;
}

XdiRtn DhLocRecon::mMoveToEntry(bool wc, xui32 idx, const DhRowList::Item& it) {
    if (dhLocSetAsideRow(it.mFrom)) {
        // Table control may have given it its entry meanwhile, and counted
        // that: the row is moved from where it was read only.
        const XdiRtn r = mTblRows->mLocMoveParkedRow(wc, idx, it.mKey, true);
        if (r == xdiRtn_SUCCESS) {
            mAsideMovedAway(wc ? 1 : 0, it);
            return r;
        }
        if (r != xdiRtn_NO_DATA)
            return r;
    }
    return mTblRows->mLocMoveRow(wc, idx, it.mKey);
}

void DhLocRecon::mAsideMovedAway(int t, const DhRowList::Item& it) {
    if (!dhLocSetAsideRow(it.mFrom))
        return;
    mAsideMoved[t]++;
    mTblRows->mLocAsideGone(t == 1, false);
    mTblRows->mLocParked().mAsideGone(t == 1, it.mKey, true);
}

void DhLocRecon::mCountAside() {
    // A repair read another host: its rows are not this count's.
    if (mRepairHost >= 0)
        return;
    for (int t = 0; t < 2; ++t) {
        const bool wc = t == 1;
        const xi64 taken = (xi64)(mTblRows->mLocAsideTaken(wc) - mTakenAtRead[t]);
        const xi64 n = (xi64)mAsideRead[t] + mTotals[t].mSetAside - mAsideMoved[t] - taken -
                       (xi64)mTblRows->mLocParked().mUnsureAsideRead(wc);
        mTotals[t].mAsideNow = n > 0 ? (xui32)n : 0;
        mTblRows->mSetLocAside(wc, mTotals[t].mAsideNow);
    }
}

// ------------------------------------------------------------ sending

DhLocRecon::Step DhLocRecon::mDelStep(bool wc, xui32 maxBytes) {
    const int t = wc ? 1 : 0;
    DhLocReconTotals& tot = mTotals[t];
    const xui32 cost = sRequestBytes(0);
    xui32 spent = 0;
    for (xui32 looked = 0; spent == 0 || spent + cost <= maxBytes; ++looked) {
        if (mPos >= mCap[t]) {
            mPos = 0;
            mPhase = wc ? phPutUid : phDelWc;
            return dhReconMore;
        }
        if (looked >= kEntriesPerStep)
            return dhReconMore;
        const xui32 rowId = mPos++;
        if (mMarks[t][rowId] != rowForeign)
            continue;
        if (mChangedAt(t, rowId)) {
            // Read before a change whose own request may have rewritten or
            // removed what lies there: not deleted, looked at next time.
            tot.mLeft++;
            continue;
        }
        const XdiRtn r = mTblRows->mLocShadowDelete(wc, rowId);
        if (r != xdiRtn_SUCCESS)
            return mFail(mTblRows->mDirect() ? kRepairing : kSending,
                         "sending the delete of row %u of %s (%d)", rowId,
                         wc ? "SLD_UID_WCARD_TBL" : "SLD_SIPMSG_LDINFO_TBL", (xi32)r);
        spent += cost;
        tot.mDeleted++;
        mProgress();
    }
    return dhReconMore;
}

DhLocRecon::Step DhLocRecon::mPutStep(bool wc, xui32 maxBytes) {
    const int t = wc ? 1 : 0;
    DhLocReconTotals& tot = mTotals[t];
    const xui32 cost = sRequestBytes(wc ? sizeof(SLD_UID_WCARD_TBL_SHADOW_TYPE)
                                        : sizeof(SLD_SIPMSG_LDINFO_TBL_SHADOW_TYPE));
    xui32 spent = 0;
    xui32 statements = 0;
    for (xui32 looked = 0;
         (spent == 0 || spent + cost <= maxBytes) && statements < kStatementsPerStep; ++looked) {
        if (mPos >= mCap[t]) {
            mPos = 0;
            mPhase = wc ? phDone : phPutWc;
            return dhReconMore;
        }
        if (looked >= kEntriesPerStep)
            return dhReconMore;
        const xui32 idx = mPos++;
        const xui8 m = mMarks[t][idx];
        // An entry changed off the mirror while the pass ran (tables not
        // whole, before the rows of keys they lack were parked) sent nothing
        // of its own: its row is written now, whatever the pass read.
        const bool offMirror = mUnmirroredChangeAt(t, idx);
        if (m == rowSame && !offMirror)
            continue;
        XdiRtn r = xdiRtn_SUCCESS;
        // An entry changed since the pass began is sent as it is now, behind
        // the change's own request and after any delete of its key's row
        // elsewhere; no repair.
        const bool changed = mChangedAt(t, idx);
        // An insert the pass before sent that did not land: a row of the key
        // the pass cannot read (parked with an over-long text) holds its key.
        // It is given the entry's row id and record by its key instead.
        const bool again =
            !changed && m == rowNone && idx < mTried[t].size() && (mTried[t][idx] & 1) != 0;
        if (again || offMirror) {
            // By its key where its key has a row (the row of a key deleted
            // and inserted again went with the delete); inserted otherwise.
            ++statements;
            const int moved = mMoveByKey(wc, idx);
            if (moved < 0)
                return dhReconFailed;
            if (moved > 0) {
                ++(offMirror ? tot.mChanged : mTotals[t].mMoved);
                mProgress();
                continue;
            }
        }
        if (mTblRows->mLocShadowEntry(wc, idx, m == rowDiffers && !offMirror, &r) != uTrue)
            continue;
        if (r != xdiRtn_SUCCESS)
            return mFail(mTblRows->mDirect() ? kRepairing : kSending,
                         "sending the %s of row %u of %s (%d)",
                         m == rowDiffers ? "update" : "insert", idx,
                         wc ? "SLD_UID_WCARD_TBL" : "SLD_SIPMSG_LDINFO_TBL", (xi32)r);
        spent += cost;
        if (changed) {
            tot.mChanged++;
        } else if (m == rowDiffers) {
            tot.mUpdated++;
        } else {
            tot.mInserted++;
            // Sent by the pass before too and still without a row: DBRM,
            // which answers nothing, drops it. Sent again, but no repair that
            // a follow-up could check: the periodic pass tries it next.
            if (again)
                ++mResent[t];
            if (mTried[t].size() != mCap[t])
                mTried[t].assign(mCap[t], 0);
            mTried[t][idx] |= 2;
        }
        mProgress();
    }
    return dhReconMore;
}

// The parked rows of keys this process deleted while the tables were not
// whole, by their key, where the tables still lack the key and nobody has
// inserted it here since (an insert gave its parked row its entry).
DhLocRecon::Step DhLocRecon::mPurgeStep(bool wc) {
    const int t = wc ? 1 : 0;
    DhRowList::Item it;
    for (xui32 n = 0; n < kStatementsPerStep; ++n) {
        if (!mPurge[t].mNext(&mListPos, &it)) {
            mPurge[t].mClear();
            mListPos = 0;
            mPhase = phPurgeWc;
            if (wc) {
                DHLOG(mTotals[0].mPurged + mTotals[1].mPurged > 0 ? LOG_MAJ : LOG_INFO,
                      "location rows of keys deleted here with success while the tables were "
                      "not whole: %u identity and %u wildcard rows kept or parked past the "
                      "entries deleted by their key, now that the tables are whole",
                      mTotals[0].mPurged, mTotals[1].mPurged);
                mPhase = mElsewhereBegin() ? phElsewhereUid : phDone;
            }
            return dhReconMore;
        }
        if (mTblRows->mLocFind(wc, it.mKey) >= 0 || !mDeletedHere(wc, it.mKey))
            continue;
        const XdiRtn r = mTblRows->mLocDeleteParked(wc, it.mKey);
        if (r == xdiRtn_SUCCESS) {
            mTotals[t].mPurged++;
            if (dhLocKeptRow(it.mIdx) && mTotals[t].mKeptNow > 0)
                mTotals[t].mKeptNow--;
        } else if (r != xdiRtn_NO_DATA) {
            return mFail(kPurging, "deleting the parked rows of [%s] of %s (%d)", it.mKey,
                         wc ? "SLD_UID_WCARD_TBL" : "SLD_SIPMSG_LDINFO_TBL", (xi32)r);
        }
        mProgress();
    }
    return dhReconMore;
}

// The keys deleted here have rows on the host the pass read only as far as
// it read them; the other configured host may hold more of their rows, and
// no pass reads it unless it is repaired: it is asked for every key the
// tables still lack, by its key, each row of it below the state rows (the
// tables are whole: none of them is a location now). On its own connection
// with the replication off, as a repair writes: its rows are that host's
// own, and a delete of them replayed on the host in use could take a row a
// user's insert of the key wrote there since.
bool DhLocRecon::mElsewhereBegin() {
    DhLocParked& parked = mTblRows->mLocParked();
    if (parked.mDeletedCount() == 0)
        return false;
    const XdiConnScfg& c = gXdiConn.mConnScfg;
    const xui16 main = c.mDbHostIdx < 2 ? c.mDbHostIdx : 0;
    const xui16 read = mRepairHost >= 0 ? (xui16)mRepairHost : main;
    const xui16 other = read == 0 ? 1 : 0;
    if (dhLocHostText(other)[0] == '\0')
        return false;
    const xi64 now = bkClockWorldMs();
    if (mElsewhereFailedMs != 0 && mElsewhereFailedHost == other &&
        now - mElsewhereFailedMs < kElsewhereRetryMs) {
        mDeletedLeft = true;
        return false;
    }
    mElsewhere = other;
    mElsewhereOwn = other != main;
    mListPos = 0;
    for (int t = 0; t < 2; ++t)
        mElsewhereKeys[t] = parked.mDeletedKeys(t == 1);
    const xc8* why = nullptr;
    if (!mElsewhereOwn) {
        if (dhMainDbUp() != uTrue)
            why = "the main connection is closed";
    } else if (!dhLocOtherMayAnswer()) {
        mElsewhereOwn = false;
        why = "it did not answer in this turn";
    } else if (xdiAltibaseConnect(gElsewhereConn, c.mDbHost[other], c.mDbPort, c.mUserId,
                                  c.mUserPasswd, uFalse) != xdiRtn_SUCCESS) {
        mElsewhereOwn = false;
        dhLocHostFailed(other);
        why = "no connection to it opens";
    } else if (xdiAltibaseSQLExecute(gElsewhereConn, "ALTER SESSION SET REPLICATION = FALSE") !=
               xdiRtn_SUCCESS) {
        why = "it refuses a session whose changes stay off the replication";
    }
    if (why == nullptr)
        return true;
    mElsewhereOver(false, why);
    return false;
}

DhLocRecon::Step DhLocRecon::mElsewhereStep(bool wc) {
    const int t = wc ? 1 : 0;
    const DhLocParked& parked = mTblRows->mLocParked();
    const std::vector<std::string>& keys = mElsewhereKeys[t];
    xdiRowUseConn(mElsewhereOwn ? gElsewhereConn : nullptr);
    XdiRtn failed = xdiRtn_SUCCESS;
    for (xui32 n = 0; n < kStatementsPerStep; ++n) {
        if (mListPos >= keys.size()) {
            mListPos = 0;
            mPhase = wc ? phDone : phElsewhereWc;
            break;
        }
        const xc8* key = keys[mListPos++].c_str();
        // Inserted again since (here: the record forgot it), or in the
        // tables: its rows are a user's.
        if (mTblRows->mLocFind(wc, key) >= 0 || !parked.mWasDeleted(wc, key))
            continue;
        const XdiRtn r = mTblRows->mLocDeleteKeyRows(wc, key);
        if (r == xdiRtn_SUCCESS) {
            mTotals[t].mPurgedElsewhere++;
        } else if (r != xdiRtn_NO_DATA) {
            failed = r;
            break;
        }
        mProgress();
    }
    xdiRowUseConn(mRepairHost >= 0 ? gRepairConn : nullptr);
    if (failed != xdiRtn_SUCCESS) {
        if (mElsewhereOwn)
            dhLocHostFailed((xui16)mElsewhere);
        xc8 why[96];
        snprintf(why, sizeof why, "a delete by its key failed there (%d)", (xi32)failed);
        mElsewhereOver(false, why);
        mPhase = phDone;
    } else if (mPhase == phDone) {
        mElsewhereOver(true);
    }
    return dhReconMore;
}

void DhLocRecon::mElsewhereOver(bool done, const xc8* why) {
    const int host = mElsewhere;
    if (mElsewhereOwn)
        xdiAltibaseDisconnect(gElsewhereConn);
    mElsewhereOwn = false;
    mElsewhere = -1;
    for (std::vector<std::string>& k : mElsewhereKeys)
        std::vector<std::string>().swap(k);
    // A pass dropped keeps the keys for the next (it never reaches its end).
    if (host < 0 || (!done && why == nullptr))
        return;
    const xc8* const text = dhLocHostText((xui16)host);
    if (done) {
        mElsewhereFailedMs = 0;
        mElsewhereGate.mEnd();
        const xui32 u = mTotals[0].mPurgedElsewhere, w = mTotals[1].mPurgedElsewhere;
        DHLOG(u + w > 0 ? LOG_MAJ : LOG_INFO,
              "location rows of keys deleted here with success while the tables were not whole: "
              "the rows of %u identity and %u wildcard keys deleted by their key on database "
              "host %s too, which the pass did not read (it missed their deletes, or had their "
              "rows moved before the deletes reached it)",
              u, w, text);
        return;
    }
    mDeletedLeft = true;
    const xi64 now = bkClockWorldMs();
    mElsewhereFailedMs = now != 0 ? now : 1;
    mElsewhereFailedHost = host;
    const std::string cause = std::string(text) + ": " + why;
    if (mElsewhereGate.mPass(cause.c_str()).mNew)
        DHLOG(LOG_MAJ,
              "location rows of keys deleted here with success while the tables were not whole "
              "not deleted on database host %s, which the pass did not read: %s; the %zu keys "
              "stay in mind, and a pass over whole tables tries again (at most once a minute)",
              text, why, mTblRows->mLocParked().mDeletedCount());
}

// A pass that read every row is over: the rows under the kept row id are
// counted where an operator looks, and over tables whole now every key
// deleted here has been dealt with, unless a host did not take it.
void DhLocRecon::mPassOver() {
    mRepairOver(true);
    xui32 was[2], now[2];
    for (int t = 0; t < 2; ++t) {
        was[t] = mTblRows->mLocKept(t == 1);
        now[t] = mTotals[t].mKeptNow;
        mTblRows->mSetLocKept(t == 1, now[t]);
    }
    if (now[0] != was[0] || now[1] != was[1])
        DHLOG(LOG_MAJ,
              "location rows kept: %u identities and %u wildcard identities (%u and %u before) "
              "under the kept row id: keys the tables lacked while not whole and nobody here "
              "deleted, never loaded; an operator may look at them",
              now[0], now[1], was[0], was[1]);
    if (!mCut && !mDeletedLeft && dhLocWhole(mDh) == uTrue)
        mTblRows->mLocParked().mDeletedDone();
}

// A host marked as having missed changes is repaired by a pass over whole
// tables that reads it (the segment is the truth of every key) and writes
// what it lacks or holds wrong there itself, through a connection of its
// own whose changes stay off the replication: DBRM writes where the changes
// go now, which need not be that host, and a repair replayed on the host in
// use could undo a change DBRM made there since. The main connection stays
// where it is. The marks are read on the main connection's host at each
// pass, on the other at most once a minute.
bool DhLocRecon::mPickRepair() {
    if (mDh == nullptr || mTblRows == nullptr || gXdiConn.mDbConn.mConnStatus == 0)
        return true;
    const xi64 now = bkClockWorldMs();
    const bool other = mOtherMarksAtMs == 0 || now - mOtherMarksAtMs >= kOtherMarksMs;
    const xui8 vc = mDh->mGetVcId();
    DhLocHostSays says[2];
    dhLocHostsSay(vc, says, true, other);
    const xui16 m = gXdiConn.mConnScfg.mDbHostIdx < 2 ? gXdiConn.mConnScfg.mDbHostIdx : 0;
    if (!says[m].mAnswered)
        return false;
    mDh->mGetLocDb().mMarksRead(says);
    if (other)
        mOtherMarksAtMs = now != 0 ? now : 1;
    int host = -1;
    xui32 serial = 0;
    // The main connection's host first: the host the process reads.
    const xui16 order[2] = {m, (xui16)(1 - m)};
    for (const xui16 i : order) {
        const xui32 s0 = says[0].mAnswered ? says[0].mMark[i] : 0;
        const xui32 s1 = says[1].mAnswered ? says[1].mMark[i] : 0;
        if (dhLocHostText(i)[0] != '\0' && (s0 != 0 || s1 != 0)) {
            host = i;
            serial = s0 > s1 ? s0 : s1;
            break;
        }
    }
    if (host < 0) {
        mDh->mGetLocDb().mRepairReadGate().mEnd();
        mDh->mGetLocDb().mRepairLeftGate().mEnd();
        return true;
    }
    const XdiConnScfg& c = gXdiConn.mConnScfg;
    const xc8* why = nullptr;
    bool up = false;
    if (host != m && !dhLocOtherMayAnswer()) {
        why = "it did not answer in this turn";
    } else {
        up = xdiAltibaseConnect(gRepairConn, c.mDbHost[host], c.mDbPort, c.mUserId, c.mUserPasswd,
                                uFalse) == xdiRtn_SUCCESS;
        if (!up) {
            why = "no connection to it opens";
            dhLocHostFailed((xui16)host);
        } else if (xdiAltibaseSQLExecute(gRepairConn, "ALTER SESSION SET REPLICATION = FALSE") !=
                   xdiRtn_SUCCESS) {
            why = "it refuses a session whose changes stay off the replication";
            dhLocHostFailed((xui16)host);
        } else if (!(says[host].mAnswered && says[host].mMark[host] != 0) &&
                   dhLocMissedWrite(vc, (xui16)host, (xui16)host, mDh->mGetLocDb().mOwnStamp(),
                                    true, serial) != xdiRtn_SUCCESS) {
            // Its own mark first (where it was not read to hold it), so
            // that it reads as marked alone should the replication never
            // bring it the mark the other host holds.
            why = "it does not take its own mark";
        }
    }
    if (why != nullptr) {
        if (up)
            xdiAltibaseDisconnect(gRepairConn);
        const std::string cause = std::string(dhLocHostText((xui16)host)) + ": " + why;
        const bool said = !mDh->mGetLocDb().mRepairLeftGate().mPass(cause.c_str()).mNew;
        DHLOG(said ? LOG_INFO : LOG_MAJ,
              "location reconciliation leaves database host %s, marked as having missed location "
              "changes, unrepaired in this pass: %s; it reads %s as any pass",
              dhLocHostText((xui16)host), why, dhLocHostText(m));
        return true;
    }
    mRepairHost = host;
    mRepairSerial = serial;
    mTblRows->mSetDirect(true);
    xdiRowUseConn(gRepairConn);
    // Said once while the host stays marked: a host that takes no repair
    // is met pass after pass.
    const bool said = !mDh->mGetLocDb().mRepairReadGate().mPass(dhLocHostText((xui16)host)).mNew;
    DHLOG(said ? LOG_INFO : LOG_MAJ,
          "location reconciliation reads database host %s, marked as having missed location "
          "changes: it writes there itself what that host lacks or holds wrong, on a connection "
          "whose changes stay off the replication, and the mark goes once a pass over it finds "
          "nothing to repair",
          dhLocHostText((xui16)host));
    return true;
}

// The repair's end: where the pass read every row of the marked host over
// whole tables and found nothing to repair (done), that host holds what the
// segment holds, so this host's stamp goes there (on the repair's
// connection: that host alone) and the marks it was read to hold go from
// every host; the repair's connection closes.
void DhLocRecon::mRepairOver(bool done) {
    if (mRepairHost < 0)
        return;
    const xui16 host = (xui16)mRepairHost;
    mRepairHost = -1;
    xdiRowUseConn(nullptr);
    if (mTblRows != nullptr)
        mTblRows->mSetDirect(false);
    if (done && !mHostLeft && !mCut && mWholeRun && dhLocWhole(mDh) == uTrue) {
        mDh->mGetLocDb().mRepairLeftGate().mEnd();
        const xui8 vc = mDh->mGetVcId();
        if (mRepaired() != uTrue) {
            DhLocDb& db = mDh->mGetLocDb();
            if (db.mKeepsStamp())
                dhLocStampWriteOn(gRepairConn, vc, db.mOwnStamp());
            const XdiRtn r = dhLocMissedDelete(vc, host, mRepairSerial);
            if (r == xdiRtn_SUCCESS) {
                db.mRepairReadGate().mEnd();
                DHLOG(LOG_MAJ,
                      "database host %s holds what the tables hold again: a pass over every row "
                      "of it found nothing to repair; its mark of missed location changes is "
                      "deleted",
                      dhLocHostText(host));
                db.mMissedDeleted(host, mRepairSerial);
            } else {
                DHLOG(LOG_MAJ,
                      "database host %s holds what the tables hold again, but its mark of missed "
                      "location changes is not deleted from every host (%d): the next pass tries "
                      "again",
                      dhLocHostText(host), r);
            }
        } else {
            DHLOG(LOG_MAJ,
                  "location reconciliation wrote on database host %s what it lacked or held "
                  "wrong; the mark stays until a pass over it finds nothing to repair",
                  dhLocHostText(host));
        }
    }
    xdiAltibaseDisconnect(gRepairConn);
}

int DhLocRecon::mMoveByKey(bool wc, xui32 idx) {
    xc8 text[SLD_LOC_TEXT_SIZE];
    if (!mTblRows->mLocKeyAt(wc, idx, true, text))
        return 0;
    const XdiRtn r = mTblRows->mLocMoveRow(wc, idx, text);
    if (r == xdiRtn_SUCCESS)
        return 1;
    if (r == xdiRtn_NO_DATA)
        return 0;
    mFail(kMoving, "moving the row of [%s] of %s to row id %u (%d)", text,
          wc ? "SLD_UID_WCARD_TBL" : "SLD_SIPMSG_LDINFO_TBL", idx, (xi32)r);
    return -1;
}
