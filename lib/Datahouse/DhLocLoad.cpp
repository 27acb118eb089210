// The location load's run in steps (DhLocLoad.h).
#include "DhLocLoad.h"

#include "BkClock.h"
#include "DhEntity.h"
#include "DhLocTablesRows.h"
#include "DhLog.h"
#include "XdiAltibase.h"
#include "XdiConn.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

const xui32 kVdnMax = 127; // the stored VDN with its terminator in 128 bytes
// The clock is read once per this many rows of a read step.
const xui32 kRowsPerLook = 64;

const xc8* const kFixKind = "updating row ids";
// The clock is read once per this many row-id fixes of a step.
const xui32 kFixesPerLook = 8;

bool repairOk(XdiRtn r) {
    // No row: deleted since it was read; nothing names it any more.
    return r == xdiRtn_SUCCESS || r == xdiRtn_NO_DATA;
}

} // namespace

// Entry indices whose row's stored id differs from them.
struct DhLocLoad::Moved {
    explicit Moved(xui32 cap) : mIdx(new (std::nothrow) xui32[cap ? cap : 1]), mCap(cap) {}
    ~Moved() { delete[] mIdx; }
    void add(xui32 idx) {
        if (mIdx != nullptr && mCnt < mCap)
            mIdx[mCnt++] = idx;
        else
            ++mLost;
    }
    xui32* mIdx;
    xui32 mCap;
    xui32 mCnt = 0;
    xui32 mLost = 0;
};

DhLocLoad::DhLocLoad(DhEntity* dh)
    : mDh(dh), mTblRows(dh != nullptr ? &dh->mGetLocTablesRows() : nullptr) {}

DhLocLoad::~DhLocLoad() = default;

size_t DhLocLoad::sDeferMax = 200000;

void DhLocLoad::mStart(const DhLocStamp* stamp, const DhLocStamp& own, bool pauseBeforeFixes,
                       bool connectTried) {
    for (int t = 0; t < 2; ++t) {
        mTally[t] = Tally();
        mMoved[t].reset();
        mDeferred[t].mClear();
        mSkipped[t].mClear();
        mDeferAbsent[t] = false;
    }
    mOwn = own;
    mPauseBeforeFixes = pauseBeforeFixes;
    mKind = "";
    mText[0] = '\0';
    mReadFailed = false;
    mReadKind = "";
    mReadText[0] = '\0';
    mFixFailed = false;
    mFixText[0] = '\0';
    mHaveStamp = stamp != nullptr;
    if (stamp != nullptr)
        mStamp = *stamp;
    mDbTried = connectTried;
    mWork = 0;
    mHostToLeave = false;
    mCursorOpen = false;
    mPos = 0;
    mPhase = phConnect;
}

void DhLocLoad::mAbort() {
    mPhase = phIdle;
    mCursorOpen = false;
    for (int t = 0; t < 2; ++t) {
        mMoved[t].reset();
        mDeferred[t].mClear();
        mSkipped[t].mClear();
    }
}

// Row ids left to fix, rows left to park, or over-long rows to move.
bool DhLocLoad::mFixesLeft() const {
    for (int t = 0; t < 2; ++t)
        if ((mMoved[t] && (mMoved[t]->mCnt > 0 || mMoved[t]->mLost > 0)) ||
            mSkipped[t].mSize() > 0 || mTally[t].mBad > 0)
            return true;
    return false;
}

DhLocLoad::Step DhLocLoad::mFail(const xc8* kind, const xc8* fmt, ...) {
    mKind = kind;
    // A write refused by a host that answers, or a link lost under the run:
    // the next attempt goes to the other host.
    if (mPhase != phConnect)
        mHostToLeave = true;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(mText, sizeof mText, fmt, ap);
    va_end(ap);
    if (mReadFailed && mReadKind[0] == '\0') {
        mReadKind = kind;
        snprintf(mReadText, sizeof mReadText, "%s", mText);
    }
    return dhLoadFailed;
}

DhLocLoad::Step DhLocLoad::mStep(xi64 untilMs) {
    if (mTblRows == nullptr || !mTblRows->mHaveLocTables()) {
        mAbort();
        return mFail("no location tables", "no location tables");
    }
    Step s = dhLoadMore;
    // Users were served since the last step: their inserts and deletes
    // by key may have changed the tables in any way.
    mDeferAbsent[0] = mDeferAbsent[1] = false;
    // A read that fails goes on with what it placed: their row ids are
    // fixed all the same, so that their rows are right while the retry
    // waits; the run then fails with the read's cause.
    do {
        switch (mPhase) {
        case phConnect:
            s = mConnectStep();
            break;
        case phStamp:
            s = mStampStep();
            break;
        case phMarker:
            s = mMarkerStep();
            break;
        case phReadUid:
        case phReadWc:
            s = mReadStep(mPhase == phReadWc, untilMs);
            break;
        case phPlaceUid:
        case phPlaceWc:
            s = mPlaceStep(mPhase == phPlaceWc, untilMs);
            break;
        case phCommit:
            if (mCommitStep())
                return dhLoadMore;
            break;
        case phFixUid:
        case phFixWc:
            s = mFixStep(mPhase == phFixWc, untilMs);
            break;
        case phSkipUid:
        case phSkipWc:
            s = mSkipStep(mPhase == phSkipWc, untilMs);
            break;
        case phParkUid:
        case phParkWc:
            s = mParkOverLongStep(mPhase == phParkWc);
            break;
        case phDone:
            return mDoneStep();
        default:
            return dhLoadFailed;
        }
        if (s == dhLoadFailed)
            return mStepFailed();
    } while (bkClockRealMs() < untilMs);
    return dhLoadMore;
}

void DhLocLoad::mRefuse(const xc8* kind, const xc8* text) {
    mAbort();
    for (int t = 0; t < 2; ++t)
        mTally[t] = Tally();
    mKind = kind;
    snprintf(mText, sizeof mText, "%s", text);
    mFixFailed = false;
    mHostToLeave = false;
}

DhLocLoad::Step DhLocLoad::mConnectStep() {
    // One connection attempt a run.
    if (gXdiConn.mDbConn.mConnStatus == 0 && (mDbTried || !dhLocOpenMain(1))) {
        mDbTried = true;
        return mFail("opening the database connection",
                     "the database connection could not be opened");
    }
    mPhase = mHaveStamp ? phStamp : phMarker;
    return dhLoadMore;
}

DhLocLoad::Step DhLocLoad::mStampStep() {
    // The first write of the load: a mate that activates later learns
    // that this host has mirrored since it did.
    const XdiRtn r = dhLocStampWrite(mDh->mGetVcId(), mStamp);
    if (r != xdiRtn_SUCCESS)
        return mFail("writing the mirror stamp", "the mirror stamp not written (%d)", r);
    mPhase = phMarker;
    return dhLoadMore;
}

DhLocLoad::Step DhLocLoad::mMarkerStep() {
    // Before the first insert, so that the mate, whose tables follow
    // these, learns that a load is in progress.
    const XdiRtn r = dhLocMarkerWrite(mDh->mGetVcId(), mOwn);
    if (r != xdiRtn_SUCCESS)
        return mFail("writing the load's marker row", "the load's marker row not written (%d)", r);
    mPhase = phReadUid;
    mCursorOpen = false;
    return dhLoadMore;
}

bool DhLocLoad::mCommitStep() {
    mDh->mCommitSync();
    mPhase = phFixUid;
    mPos = 0;
    // Every row is in the tables: the row ids left to fix may wait
    // for steps of their own (their state keeps the mirror off,
    // and deletes go as the load state's row says meanwhile).
    if (mPauseBeforeFixes && !mReadFailed && mFixesLeft()) {
        mPauseBeforeFixes = false;
        return true;
    }
    return false;
}

DhLocLoad::Step DhLocLoad::mParkOverLongStep(bool wc) {
    // Rows skipped for a text longer than its field cannot be named
    // by their key: their ids leave the range of indices by the
    // length test.
    if (mTally[wc ? 1 : 0].mBad > 0) {
        const XdiRtn r = dhLocParkOverLong(wc, mDh->mGetVcId(), mTblRows->mLocCapacity(wc));
        if (!repairOk(r))
            return mFail(kFixKind, "row ids of over-long %s not updated (%d)",
                         wc ? "wildcards" : "identities", r);
        ++mWork;
    }
    mPhase = wc ? phDone : phParkWc;
    return dhLoadMore;
}

DhLocLoad::Step DhLocLoad::mDoneStep() {
    mPhase = phIdle;
    for (int t = 0; t < 2; ++t)
        mMoved[t].reset();
    return mReadFailed ? dhLoadFailed : dhLoadDone;
}

DhLocLoad::Step DhLocLoad::mStepFailed() {
    if (mReadFailed) {
        // The read's cause stays the run's; this one is said apart.
        mFixFailed = true;
        snprintf(mFixText, sizeof mFixText, "%s", mText);
        mKind = mReadKind;
        snprintf(mText, sizeof mText, "%s", mReadText);
    }
    mAbort();
    return dhLoadFailed;
}

DhLocLoad::Step DhLocLoad::mReadStep(bool wc, xi64 untilMs) {
    const int t = wc ? 1 : 0;
    const DhLocRowsBase& rows = mTblRows->mLocRows(wc);
    const xui32 cap = mTblRows->mLocCapacity(wc);
    const xui32 held = mTblRows->mLocHeld(wc);
    if (!mCursorOpen) {
        mAbsent = held == 0;
        mMoved[t].reset(new (std::nothrow) Moved(cap));
    } else if (held != mExpectHold) {
        // Another writer placed keys between two steps: look each key up.
        mAbsent = false;
    }
    Tally& tally = mTally[t];
    Moved* moved = mMoved[t].get();
    for (xui32 n = 0;; ++n) {
        const DhRowRead g = mTblRows->mLocReadRow(wc, !mCursorOpen);
        mCursorOpen = true;
        if (g != dhRowRead_End && g != dhRowRead_Fail)
            ++mWork;
        if (g == dhRowRead_End) {
            mPlaceAhead(wc, cap, moved);
            mDeferAbsent[t] = mAbsent;
            mCursorOpen = false;
            tally.mBad = rows.mBad;
            mPhase = wc ? phPlaceUid : phReadWc;
            mPos = 0;
            return dhLoadMore;
        }
        if (g == dhRowRead_Fail) {
            // What was read is placed and fixed all the same, so that its
            // rows are right while the retry waits; the run then fails with
            // this.
            mPlaceAhead(wc, cap, moved);
            mDeferAbsent[t] = false;
            mCursorOpen = false;
            tally.mBad = rows.mBad;
            mReadFailed = true;
            mFail(wc ? "reading SLD_UID_WCARD_TBL" : "reading SLD_SIPMSG_LDINFO_TBL", "%s",
                  rows.mCause);
            mPhase = phPlaceUid;
            mPos = 0;
            return dhLoadMore;
        }
        if (g == dhRowRead_Bad) {
            DHLOG(LOG_MAJ, "FAIL! row skipped: %s", rows.mCause);
        } else if (!wc && dhLocStateRow(rows.mRowId)) {
            // The marker and the stamp are no locations.
        } else if (dhLocKeptRow(rows.mRowId)) {
            // Kept by a pass: its key has been absent for the service since.
            ++tally.mKept;
        } else {
            if (wc && mTblRows->mLocWcRows().mVdnCut)
                DHLOG(LOG_MIN, "VDN of [%.128s] cut to %u characters", rows.mKey, kVdnMax);
            mTblRows->mLocHoldRow(wc, &mAhead[(mAheadAt + mAheadCnt) % kAhead]);
            if (++mAheadCnt % kBatch == 0) {
                for (xui32 i = mAheadCnt - kBatch; i < mAheadCnt; ++i)
                    mTblRows->mLocPrefetch(wc, mAhead[(mAheadAt + i) % kAhead]);
                for (; mAheadCnt > kBatch; --mAheadCnt) {
                    mPlaceRead(wc, mAhead[mAheadAt], cap, moved);
                    mAheadAt = (mAheadAt + 1) % kAhead;
                }
            }
        }
        if ((n + 1) % kRowsPerLook == 0 && bkClockRealMs() >= untilMs) {
            // Users are served between steps: every row read is in the
            // table by then, and the table's count is the run's.
            mPlaceAhead(wc, cap, moved);
            mExpectHold = mTblRows->mLocHeld(wc);
            return dhLoadMore;
        }
    }
}

void DhLocLoad::mPlaceAhead(bool wc, xui32 cap, Moved* moved) {
    for (; mAheadCnt > 0; --mAheadCnt) {
        mPlaceRead(wc, mAhead[mAheadAt], cap, moved);
        mAheadAt = (mAheadAt + 1) % kAhead;
    }
    mAheadAt = 0;
}

void DhLocLoad::mPlaceRead(bool wc, const DhLocRowHeld& row, xui32 cap, Moved* moved) {
    const int t = wc ? 1 : 0;
    Tally& tally = mTally[t];
    xui32 rIdx = 0;
    DhRowPlaced p =
        row.mRowId < cap ? mTblRows->mLocPlaceRowAt(wc, row, mAbsent, &rIdx) : dhRowPlaced_Taken;
    if (p == dhRowPlaced_Taken && mDeferred[t].mSize() >= sDeferMax) {
        // More such rows than it keeps: this one takes an idle entry
        // now (a row still to come may then find its own taken).
        p = mTblRows->mLocPlaceRow(wc, row, false, &rIdx);
        if (p != dhRowPlaced_Refused)
            ++tally.mMoved;
    }
    const xc8* vdn = wc ? row.mVdn : nullptr;
    if (p == dhRowPlaced_Taken) {
        // Its entry is another row's (or its id is past the entries):
        // it takes an idle entry once every row has had its own.
        mDeferred[t].mAdd(row.mKey, vdn, row.mVcid, row.mInst, row.mRowId);
    } else if (p == dhRowPlaced_Refused) {
        ++tally.mRefused;
        // A refused row whose row id names an entry index keeps no
        // index: a request for the entry's own key would reach it.
        mSkipped[t].mAdd(row.mKey, vdn, row.mVcid, row.mInst, cap);
    } else {
        ++(p == dhRowPlaced_New ? tally.mLoaded : tally.mPresent);
        if (rIdx != row.mRowId && moved != nullptr)
            moved->add(rIdx);
    }
}

// The rows that could not go to their own entry, now that every row has
// had its own: each takes an idle entry, and its row id is fixed later.
// Their keys are unique in the table they were read from: where the
// region held none of them and only this run has written it since (in
// this step), none is looked for first.
DhLocLoad::Step DhLocLoad::mPlaceStep(bool wc, xi64 untilMs) {
    const int t = wc ? 1 : 0;
    const xui32 cap = mTblRows->mLocCapacity(wc);
    Tally& tally = mTally[t];
    if (!mMoved[t])
        mMoved[t].reset(new (std::nothrow) Moved(cap));
    Moved* moved = mMoved[t].get();
    DhRowList::Item it;
    for (xui32 n = 0; mDeferred[t].mNext(&mPos, &it); ++n) {
        xui32 rIdx = 0;
        const DhRowPlaced p = mTblRows->mLocPlaceItem(wc, it, mDeferAbsent[t], &rIdx);
        if (p == dhRowPlaced_Refused) {
            ++tally.mRefused;
            if (it.mIdx < cap)
                mSkipped[t].mAdd(it.mKey, wc ? it.mVdn : nullptr, it.mVcid, it.mInst, cap);
        } else {
            ++(p == dhRowPlaced_New ? tally.mLoaded : tally.mPresent);
            if (rIdx != it.mIdx && moved != nullptr)
                moved->add(rIdx);
            if (p == dhRowPlaced_New)
                ++tally.mMoved;
        }
        if ((n + 1) % kRowsPerLook == 0 && bkClockRealMs() >= untilMs)
            return dhLoadMore;
    }
    mDeferred[t].mClear();
    mPos = 0;
    mPhase = wc ? phCommit : phPlaceWc;
    return dhLoadMore;
}

// The stored row id of each moved row set to the index of its entry, with
// the entry's record as it is now (a change made meanwhile is not undone):
// one key UPDATE a row, the step's statements in one transaction, so that
// each commit writes the pages the step changed once. A kill before its
// commit leaves the step's rows as they were, which the resumed load finds
// off their entries and fixes again.
DhLocLoad::Step DhLocLoad::mFixStep(bool wc, xi64 untilMs) {
    const int t = wc ? 1 : 0;
    const Moved* moved = mMoved[t].get();
    if (moved == nullptr || moved->mLost > 0)
        return mFail("no memory", "no memory for the row ids to update");
    if (mPos < moved->mCnt) {
        const size_t from = mPos;
        const XdiRtn b = xdiAltibaseBegin();
        if (b != xdiRtn_SUCCESS)
            return mFail(kFixKind, "no transaction for the row ids of %s (%d)",
                         wc ? "wildcards" : "identities", b);
        bool more = true;
        for (xui32 n = 0; more && mPos < moved->mCnt; ++n) {
            const xui32 idx = moved->mIdx[mPos++];
            xc8 key[SLD_LOC_TEXT_SIZE];
            if (!mTblRows->mLocKeyAt(wc, idx, false, key))
                continue;
            const XdiRtn r = mTblRows->mLocMoveRow(wc, idx, key);
            if (!repairOk(r)) {
                xdiAltibaseRollback();
                return mFail(kFixKind, "row id of [%s] not updated to %u (%d)", key, idx, r);
            }
            more = (n + 1) % kFixesPerLook != 0 || bkClockRealMs() < untilMs;
        }
        const XdiRtn c = xdiAltibaseCommit();
        if (c != xdiRtn_SUCCESS)
            return mFail(kFixKind, "row ids of %s not committed (%d)",
                         wc ? "wildcards" : "identities", c);
        mWork += mPos - from;
        if (mPos < moved->mCnt)
            return dhLoadMore;
    }
    mMoved[t].reset();
    mPos = 0;
    mPhase = wc ? phSkipUid : phFixWc;
    return dhLoadMore;
}

// The stored row id of each row a full table refused moved to the capacity,
// out of the range of indices, its record kept; or, where a user has put
// its key in since, to the key's entry with the entry's record.
DhLocLoad::Step DhLocLoad::mSkipStep(bool wc, xi64 untilMs) {
    const int t = wc ? 1 : 0;
    DhRowList::Item it;
    while (mSkipped[t].mNext(&mPos, &it)) {
        // The row as it is stored, its row id aside; a key a user has put
        // in since (into an entry a delete freed) has an entry: its row
        // goes there, where the user's later changes will find it.
        const xi64 at = mTblRows->mLocFind(wc, it.mKey);
        const xui32 to = at >= 0 ? (xui32)at : it.mIdx;
        const XdiRtn r =
            at >= 0 ? mTblRows->mLocMoveRow(wc, to, it.mKey) : mTblRows->mLocParkRow(wc, it);
        if (!repairOk(r))
            return mFail(kFixKind, "row id of [%s] not updated to %u (%d)", it.mKey, to, r);
        ++mWork;
        if (bkClockRealMs() >= untilMs)
            return dhLoadMore;
    }
    mSkipped[t].mClear();
    mPos = 0;
    mPhase = wc ? phParkUid : phSkipWc;
    return dhLoadMore;
}
