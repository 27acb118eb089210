// The mirror of the location changes (DhLocMirror.h): the one entry that
// makes a change of table control and mirrors it as the load state says,
// the deletes by key, and the record of changes not mirrored with its
// replay by key.
#include "DhLocMirror.h"
#include "BkClock.h"
#include "DhEntity.h"
#include "DhLocDb.h"
#include "DhLocParkedMoves.h"
#include "DhLocRecon.h"
#include "DhLocRows.h"
#include "DhLocTablesRows.h"
#include "DhLog.h"
#include "XdiAltibase.h"
#include "XdiApp.h"
#include "XdiConn.h"

#include <cstdio>
#include <deque>
#include <string>
#include <unordered_set>

namespace {

// The shadow request of an entry's row: its update where overWrite, else its
// insert, through the row buffer tbl.
template <class Tbl, class Rec>
XdiRtn sendRow(Tbl& tbl, xui8 vc, const xc8* key, xui32 idx, const Rec& rec, Boolean overWrite) {
    dhLocSetRow(tbl, vc, key, idx, rec);
    return overWrite ? tbl.mUpdateShadow() : tbl.mInsertShadow();
}

} // namespace

DhLocMirror::DhLocMirror(DhEntity& dh, DhLocTablesRows& rows, DhLocParkedMoves& moves, DhLocDb& db,
                         SLD_SIPMSG_LDINFO_TBL& uidTbl, SLD_UID_WCARD_TBL& uidWcTbl)
    : mDh(dh), mRows(rows), mMoves(moves), mDb(db), mUidTbl(uidTbl), mUidWcTbl(uidWcTbl) {}

bool DhLocMirror::mUseDb() const {
    const DhShmHead* head = mDh.mGetShmHead();
    return head != nullptr && head->mUseXdi != uFalse;
}

DhLocAnswer DhLocMirror::mMirrorChange(const DhLocChange& c) {
    return c.mDelete ? mDelete(c) : mInsert(c);
}

DhLocAnswer DhLocMirror::mInsert(const DhLocChange& c) {
    const bool wcard = c.mReq->mIsWCard != uFalse;
    const xc8* keyText = c.mKeyText;
    const xui8 vc = mDh.mGetVcId();
    xui32 rIdx = 0;
    if (c.mMake(c.mMakeArg, &rIdx) != uTrue)
        return DhLocAnswer::notMade;
    // The state is read after the change: a load that completed meanwhile has
    // brought every row id into agreement, and one still in progress (or not
    // decided yet) leaves rows that may still hold the entry's index under
    // another key.
    bool mirrored = false;
    const DhLocFacts& st = dhLocFacts(&mDh);
    const bool useDb = mUseDb();
    if (useDb && st.mMirrorOff) {
        mDb.mNoteUnmirrored(st.mOffMirror);
        // With the rows of keys the tables lack still under entries' row
        // ids, no request by row id may go; one by key may (a row under the
        // entry's row id stays for the pass, which sets it aside or keeps
        // it): the record's writer moves the key's row, parked or set aside
        // included, to its entry within a tick, so that a segment lost before
        // that pass ends loses nothing answered. A load's rows still carry
        // an earlier segment's row ids: the pass after it writes them.
        if (st.mParkingDue)
            mKeepByKey(wcard, keyText);
    } else if (useDb) {
        mDb.mCloseLoadGates();
        mirrored = true;
        if (wcard)
            mMirrorDone(true, keyText,
                        sendRow(mUidWcTbl, vc, keyText, rIdx, *c.mWcData, c.mOverWrite));
        else
            mMirrorDone(false, keyText, sendRow(mUidTbl, vc, keyText, rIdx, *c.mLoc, c.mOverWrite));
        // A parked row of the key holds the key, and the request does not
        // land while it does: the row is given the entry after the answer.
        mParkedLater(wcard, keyText);
    }
    if (useDb)
        mRows.mLocParked().mInserted(wcard, keyText);
    // A running pass leaves the entry to this change's own request.
    mRows.mLocChanged(wcard, rIdx, mirrored);
    return DhLocAnswer::done;
}

DhLocAnswer DhLocMirror::mDelete(const DhLocChange& c) {
    const SldTblKeyInfo* key = c.mReq;
    const bool wcard = key->mIsWCard != uFalse;
    const xc8* keyText = c.mKeyText;
    const xc8* vdnText = c.mVdnText;
    const bool useDb = mUseDb();
    // Refused, by key or by row id as the load state says (its row of the
    // table of states). The gate's lines count the refusals: the key's own
    // line is a debug line here.
    const DhLocFacts& st = dhLocFacts(useDb ? dhLocLoadState(&mDh) : dhLocLoadNone);
    const DhLocDelete how = st.mDelete != st.mDeletePlaced && mDb.mLoadAllPlaced() == uTrue
                                ? st.mDeletePlaced
                                : st.mDelete;
    const bool byKey = how == DhLocDelete::byKey;
    if (how == DhLocDelete::refused) {
        DHLOG(LOG_DEB2, "FAIL! [key=%d:%s:%s]", key->mIsWCard, keyText, vdnText);
        mDb.mNoteRefused(st.mRefusedLine);
        return DhLocAnswer::refused;
    }
    // A key the tables lack: its parked rows deleted after the answer, the
    // answer as ever but for a location a doubt set aside, which the
    // process's knowledge of its parked rows tells (no statement). Where
    // that is not known yet (table control moved here, and its first pass
    // has not read the row), the answer is as for a key the tables lack.
    auto parkedGone = [&] {
        const bool wc = wcard;
        DhLocParked& parked = mRows.mLocParked();
        const bool aside = dhLocFacts(&mDh).mInDoubt && parked.mAsideHeld(wc, keyText);
        mParkedLater(wc, keyText);
        if (!aside)
            return false;
        // Answered deleted: no longer a location set aside, whatever the
        // rows read say, before and after its row goes.
        parked.mAsideGone(wc, keyText, false);
        // A copy of its row a host missed the delete of comes back kept,
        // never placed, as for any key deleted here (the tables are not
        // whole in doubt).
        parked.mDeleted(wc, keyText);
        DHLOG(LOG_DEB2, "Success! [key=%d:%s:%s] (set aside)", key->mIsWCard, keyText, vdnText);
        return true;
    };
    const bool mirrored = useDb && !byKey;
    // A running load's rows go before the answer: the record's writer waits
    // for the load to settle, and a load resumed after a kill would read
    // the row back. Elsewhere the key's rows go by key after the answer,
    // through the record (below).
    const bool beforeAnswer = byKey && st.mLoading;
    if (beforeAnswer) {
        const int gone = mDeleteLocRows(wcard, c.mReq->mKey, c.mKeyLen, keyText, st);
        if (gone == 0 && parkedGone())
            return DhLocAnswer::aside;
        if (gone == 0)
            return DhLocAnswer::notMade;
        if (gone < 0) {
            DHLOG(LOG_DEB2, "FAIL! [key=%d:%s:%s]", key->mIsWCard, keyText, vdnText);
            return DhLocAnswer::refused;
        }
    } else if (byKey && mByKeyRefused(wcard, c.mReq->mKey, c.mKeyLen, st)) {
        DHLOG(LOG_DEB2, "FAIL! [key=%d:%s:%s]", key->mIsWCard, keyText, vdnText);
        return DhLocAnswer::refused;
    }
    if (mirrored)
        mDb.mCloseLoadGates();
    xui32 rIdx = 0;
    if (c.mMake(c.mMakeArg, &rIdx) != uTrue) {
        // A key the tables lack may still have parked rows, out of reach of
        // a delete by row id: deleted by the key.
        if (useDb && parkedGone())
            return DhLocAnswer::aside;
        return DhLocAnswer::notMade;
    }
    // Tables not whole keep the rows of keys they lack: a row of this key
    // its delete misses (DBRM drops it, a host misses it) would be kept,
    // and goes once they are whole again.
    if (useDb && dhLocWhole(&mDh) != uTrue)
        mRows.mLocParked().mDeleted(wcard, keyText);
    if (mirrored) {
        const xui8 vc = mDh.mGetVcId();
        if (wcard) {
            mUidWcTbl.VCID = vc;
            mUidWcTbl.mRowId = rIdx;
            mMirrorDone(true, keyText, mUidWcTbl.mDeleteShadow());
        } else {
            mUidTbl.VCID = vc;
            mUidTbl.mRowId = rIdx;
            mMirrorDone(false, keyText, mUidTbl.mDeleteShadow());
        }
        // A row of the key still parked (its insert's move not worked yet,
        // or left to a pass) is out of reach of the delete by row id.
        mParkedLater(wcard, keyText);
    } else if (byKey && !beforeAnswer) {
        // Its rows deleted by key within a tick, by the record's writer, as
        // the segment's state of the key (a later insert of it is written
        // as such, whichever comes first): every row below the stamp's,
        // a row set aside asked for first, so the count of them follows.
        // Answered deleted: no longer a location set aside meanwhile.
        DhLocParked& parked = mRows.mLocParked();
        if (parked.mAside(wcard, keyText) == DhLocParked::Aside::maybe)
            parked.mAsideGone(wcard, keyText, false);
        mKeepByKey(wcard, keyText, true);
    }
    mRows.mLocChanged(wcard, rIdx, mirrored);
    return DhLocAnswer::done;
}

// Whether a delete by key of a key the tables hold is refused at once: the
// record's writes by key are failing (no host took the last one, within
// kByKeyRetryMs of it or while the replay still holds it, and no
// connection came up since). What the segment alone would hold then grows
// no further; the user is told. A key the tables lack is answered as ever.
bool DhLocMirror::mByKeyRefused(bool wc, xc8* key, xui32 keyLen, const DhLocFacts& st) {
    if (mByKeyRefusedMs == 0)
        return false;
    const xi64 now = bkClockWorldMs();
    if (gXdiConn.mDbConn.mConnStatus != 0 ||
        (!mReplayFailing && (now < mByKeyRefusedMs || now - mByKeyRefusedMs >= kByKeyRetryMs))) {
        mByKeyRefusedMs = 0;
        return false;
    }
    if (!mHolds(wc, key, keyLen))
        return false;
    char line[300];
    snprintf(line, sizeof line, "%s, and %s: deletes are refused meanwhile",
             st.mByKeyWhy != nullptr ? st.mByKeyWhy : "deletes go to the database by key",
             mByKeyRan ? "the database fails the writes by key" : "no database host answers");
    mDb.mNoteRefusedFor(line);
    return true;
}

bool DhLocMirror::mHolds(bool wc, xc8* key, xui32 keyLen) const {
    SldUidHash* const uidHash = mDh.mGetUidHash();
    SldUidWcHash* const uidWcHash = mDh.mGetUidWcHash();
    const xui8 vc = mDh.mGetVcId();
    SldWcData* data = nullptr;
    SldPrcAddr* addr = nullptr;
    return wc ? uidWcHash != nullptr &&
                    uidWcHash->mLookup(vc, key, keyLen, &data, nullptr, nullptr, uFalse) == uTrue
              : uidHash != nullptr &&
                    uidHash->mLookup(vc, key, keyLen, &addr, nullptr, nullptr, uFalse) == uTrue;
}

// While a load runs (its rows placed): the rows of a key the tables hold
// deleted by the key, every row id, on the main connection (or the other
// host where it does not answer), committed before the caller goes on: 1.
// A key the tables do not hold: 0, no statement. A statement no host
// answers refuses the delete, said through the refusal gate: -1.
int DhLocMirror::mDeleteLocRows(bool wc, xc8* key, xui32 keyLen, const xc8* keyText,
                                const DhLocFacts& st) {
    const xui8 vc = mDh.mGetVcId();
    if (!mHolds(wc, key, keyLen))
        return 0;
    // Each try may cost a connection attempt and a statement on each host,
    // on the loop: after one that no host took, a burst is refused at once
    // for a second, for the same cause, unless a connection came up
    // meanwhile (or the refusals' count was closed: then it is tried).
    const xi64 now = bkClockWorldMs();
    if (mByKeyRefusedMs != 0 && gXdiConn.mDbConn.mConnStatus == 0 && now >= mByKeyRefusedMs &&
        now - mByKeyRefusedMs < kByKeyRetryMs && mDb.mNoteRefusedAgain() == uTrue)
        return -1;
    mByKeyRefusedMs = 0;
    bool ran = false;
    // A key inserted again while its row was set aside and changes stayed
    // off the mirror still has that row there: asked for first where it may,
    // so that the count of rows set aside follows.
    const DhLocParked::Aside known = mRows.mLocParked().mAside(wc, keyText);
    bool aside = false;
    XdiRtn r = xdiRtn_NO_DATA;
    dhLocNewTurn();
    const bool answered = dhLocOnAnsweringHost(1, [&] {
        aside = false;
        r = xdiRtn_NO_DATA;
        if (known == DhLocParked::Aside::maybe) {
            r = mRows.mLocDeleteParked(wc, keyText, true);
            aside = r == xdiRtn_SUCCESS;
        }
        if (r == xdiRtn_NO_DATA)
            r = wc ? mUidWcTbl.mDelete("VCID=%d AND mWCard='%s'", vc, keyText)
                   : mUidTbl.mDelete("VCID=%d AND mIdentity='%s'", vc, keyText);
        ran = ran || r != xdiRtn_INVAILD_HANDLE;
        return r == xdiRtn_SUCCESS || r == xdiRtn_NO_DATA;
    });
    if (answered) {
        // An insert of the key DBRM still holds would bring a row back.
        mUnmirrored.mWrittenByKey(wc, keyText);
        if (aside) {
            mRows.mLocAsideGone(wc, true);
            mRows.mLocParked().mAsideGone(wc, keyText, true);
        } else {
            if (r == xdiRtn_SUCCESS && known == DhLocParked::Aside::unknown)
                mRows.mLocParked().mUnsure(wc, keyText);
            // Every row of the key gone: none set aside, whatever a read
            // under way meets.
            if (r == xdiRtn_SUCCESS)
                mRows.mLocParked().mAsideGone(wc, keyText, true);
            mRows.mLocWrote();
        }
        return 1;
    }
    // From the end of the try: a connection attempt may itself last its
    // time-out.
    const xi64 end = bkClockWorldMs();
    mByKeyRefusedMs = end != 0 ? end : 1;
    mByKeyRan = ran;
    char line[300];
    snprintf(line, sizeof line, "%s, and %s: deletes are refused meanwhile",
             st.mByKeyWhy != nullptr ? st.mByKeyWhy : "deletes go to the database by key",
             ran ? "the database fails the delete" : "no database host answers");
    mDb.mNoteRefusedFor(line);
    return -1;
}

void DhLocMirror::mParkedLater(bool wc, const xc8* keyText) {
    if (mRows.mLocParked().mMayHave(wc, keyText))
        mMoves.mAdd(wc, keyText);
}

// ------------------------------------------- changes DBRM's link did not take

namespace {

// The statement met a row that a key of the table forbids (SQLSTATE class
// 23): the database answered.
bool dataConflict(XdiRtn r) {
    const DhLocSqlResult& last = dhLocLastResult();
    return r == xdiRtn_SQL_ERROR && last.sqlstate[0] == '2' && last.sqlstate[1] == '3';
}

} // namespace

void DhLocMirror::mMirrorDone(bool wc, const xc8* keyText, XdiRtn r) {
    if (r == xdiRtn_SUCCESS) {
        // The first not seen applied: its writer looks at it soon.
        if (mUnmirrored.mSent(wc, keyText) && mNotedFn != nullptr)
            mNotedFn(mNotedArg);
        mRows.mLocWrote();
        return;
    }
    mUnmirrored.mNote(wc, keyText, dhMirrorUp(nullptr) != uTrue);
    if (mNotedFn != nullptr)
        mNotedFn(mNotedArg);
}

void DhLocMirror::mKeepByKey(bool wc, const xc8* key, bool deleted) {
    if (!mUseDb())
        return;
    if (deleted && mRows.mLocFind(wc, key) < 0) {
        // A copy of its row a host missed goes once the tables are whole.
        if (dhLocWhole(&mDh) != uTrue)
            mRows.mLocParked().mDeleted(wc, key);
        mDeletesOwed.insert((wc ? "1" : "0") + std::string(key));
    }
    mUnmirrored.mKeep(wc, key);
    if (mNotedFn != nullptr)
        mNotedFn(mNotedArg);
}

void DhLocMirror::mSentApplied() {
    const xi64 now = bkClockWorldMs();
    // A request that long unapplied is looked at whatever the floor: DBRM
    // may have stopped applying with its link up.
    const bool old = mUnmirrored.mUnappliedSince(now - kStallMs);
    if (!old && !mUnmirrored.mWantsCount())
        return;
    if (mCountReadAt != 0 && now >= mCountReadAt && now - mCountReadAt < kCountReadMs)
        return;
    mCountReadAt = now != 0 ? now : 1;
    // No connection attempt for it: a closed connection keeps them longer.
    xui64 held = 0;
    // Keys written by key behind requests now seen applied joined the
    // record: its writer looks soon.
    bool due = false;
    const bool fresh = dhMainDbUp() == uTrue && dhLocCountHeld(mDh.mGetVcId(), &held) &&
                       mUnmirrored.mCountApplied(held, &due);
    if (due && mNotedFn != nullptr)
        mNotedFn(mNotedArg);
    if (fresh) {
        mStalled = false;
        return;
    }
    if (!old || dhLocFacts(&mDh).mLoading)
        return;
    mStalledLook(now);
}

// Nothing seen applied on the main connection's host, which need not be the
// host DBRM writes: a replica whose replication lags reads the same, and a
// write by key there goes into its replication log for the host DBRM writes
// (a DBRM client then moves its writes onto it, counts and all: the host
// that missed changes reads as current). DBRM stalls only where no host
// that answers shows it applying: the other host is asked too, through a
// connection of its own (not again for a minute after it did not answer),
// and the host the main connection actually reaches is told apart by its
// signature. Then the keys of the requests waiting since kStallMs go by
// key, the segment's state of each: a request of the key still on its way
// lands before any later one of it, and the last is that state. Never on a
// host held to have missed changes (a mark names it, or it holds an older
// count than the other): while the other host is so, the writes stay on
// the main connection's host (one it does not take waits there, never
// moving onto the other); while the main connection's is, the link's end
// or the pass writes them.
void DhLocMirror::mStalledLook(xi64 now) {
    const bool askOther =
        mOtherFailedAt == 0 || now < mOtherFailedAt || now - mOtherFailedAt >= kOtherRetryMs;
    DhLocHostSays says[2];
    int at = -1;
    const bool ownAnswered = dhLocHostsSayWhere(mDh.mGetVcId(), says, &at, askOther);
    bool answered = false, applied = false, due = false;
    for (int i = 0; i < 2; ++i) {
        if (!says[i].mAnswered)
            continue;
        mLastSaid[i] = says[i];
        answered = true;
        bool d = false;
        if (mUnmirrored.mCountApplied(says[i].mCount, &d))
            applied = true;
        due = due || d;
    }
    if (due && mNotedFn != nullptr)
        mNotedFn(mNotedArg);
    // Only the connection of its own costs an attempt on the loop: the
    // main connection's silence does not keep the other host unasked.
    if (askOther && !ownAnswered)
        mOtherFailedAt = now != 0 ? now : 1;
    if (applied) {
        mStalled = false;
        return;
    }
    if (!answered || at < 0)
        return;
    // What this process saw of the hosts counts too, and either host held
    // to have missed changes stops the writes: a statement no host it is
    // on takes moves onto the other within the write (dhLocOnAnsweringHost).
    const DhLocCurrent cur = dhLocJudgeCurrent(says, (xui16)at, mDb.mKnownMissedHosts());
    // The other host not asked or silent now: its count read before still
    // tells against the main connection's host (a count only rises on a
    // host, so one below it missed changes), never against the other host
    // itself, nor its marks (a repair deletes them).
    const int other = 1 - at;
    const bool mainBehind = !says[other].mAnswered && mLastSaid[other].mSeen &&
                            says[at].mCount < mLastSaid[other].mCount;
    // The writes can be kept on the main connection's host only where its
    // index names the host it reaches.
    const bool pinnable = at == (int)gXdiConn.mConnScfg.mDbHostIdx;
    if (cur.mMissed[at] || mainBehind || (cur.mMissed[other] && !pinnable)) {
        const xui16 missed = cur.mMissed[at] || mainBehind ? (xui16)at : (xui16)other;
        if (!mStalledBehind)
            DHLOG(LOG_MAJ,
                  "DBRM applied no location change sent %lld ms ago or earlier, its link up, and "
                  "database host %s missed location changes: nothing is written by key while "
                  "it is so (the link's end or the reconciliation writes them)",
                  (long long)kStallMs, dhLocHostText(missed));
        mStalledBehind = true;
        return;
    }
    mStalledBehind = false;
    // What the replay holds already stays with the host too: a key of it
    // changed again joins it at its latest place.
    mStallOn = cur.mMissed[other] ? at : -1;
    std::deque<DhLocUnmirrored::Key> keys;
    const size_t n = mUnmirrored.mTakeStalled(now - kStallMs, &keys);
    if (n == 0)
        return;
    if (!mStalled)
        DHLOG(LOG_MAJ,
              "DBRM applied no location change sent %lld ms ago or earlier, its link up: %zu "
              "keys written to the database by key from the segment (more follow while it "
              "stays so)%s%s%s",
              (long long)kStallMs, n, mStallOn >= 0 ? ", on database host " : "",
              mStallOn >= 0 ? dhLocHostText((xui16)mStallOn) : "",
              mStallOn >= 0 ? " only: the other missed location changes" : "");
    mStalled = true;
    mJoinReplay(&keys);
}

// The record taken into the replay, after the keys it has yet to write:
// false where it was given up (the replay's rest with it).
bool DhLocMirror::mTakeRecord(bool linkGone) {
    // DBRM away: the replay writes where a host takes it.
    if (linkGone)
        mStallOn = -1;
    std::deque<DhLocUnmirrored::Key> keys;
    if (!mUnmirrored.mTake(&keys, linkGone)) {
        // The record was given up: what a running replay still held goes
        // to the pass too, with its line.
        mDropReplay("more keys changed than the record holds");
        return false;
    }
    mJoinReplay(&keys);
    // Table control waits at the bound while a host takes the writes: the
    // size gives the replay up only where none does.
    if (mUnmirrored.mCapped() && mReplay.size() > DhLocUnmirrored::kMaxKeys) {
        mDropReplay("more keys changed than the record holds");
        return false;
    }
    return true;
}

// The keys the replay has yet to write were out of the record already, so
// they stay; a key changed again goes at its latest place only (each write
// is the segment's state).
void DhLocMirror::mJoinReplay(std::deque<DhLocUnmirrored::Key>* keys) {
    if (mReplay.empty()) {
        mReplay.swap(*keys);
        return;
    }
    std::unordered_set<std::string> fresh;
    fresh.reserve(keys->size());
    for (const DhLocUnmirrored::Key& k : *keys)
        fresh.insert((k.mWc ? "1" : "0") + k.mKey);
    std::deque<DhLocUnmirrored::Key> kept;
    for (DhLocUnmirrored::Key& k : mReplay)
        if (fresh.count((k.mWc ? "1" : "0") + k.mKey) == 0)
            kept.push_back(std::move(k));
    fresh.clear();
    for (DhLocUnmirrored::Key& k : *keys)
        kept.push_back(std::move(k));
    mReplay.swap(kept);
}

bool DhLocMirror::mStartReplay() {
    // DBRM is back: the outage's totals are said once what it left is
    // written.
    const bool wrote = mUnmirrored.mEndOutage() || mReplayDone > 0 || mReplayConflicts > 0;
    // A give-up ends with the outage it was of: the next outage's bound is
    // waited for again, and a drop there said.
    mUnmirrored.mUncap();
    if (!mTakeRecord(true))
        return false;
    mReplayLineDue = mReplayLineDue || wrote || (!mReplay.empty() && !dhLocFacts(&mDh).mMirrorOff);
    if (mReplay.empty()) {
        mReplayLine();
        return false;
    }
    return true;
}

bool DhLocMirror::mWriteRecord() {
    // While DBRM's link is up its sent requests are let go as it applies
    // them; a key of theirs written meanwhile is written again behind them.
    return mTakeRecord(dhMirrorUp(nullptr) != uTrue) && !mReplay.empty();
}

void DhLocMirror::mReplayLine() {
    if (mReplayLineDue) {
        DHLOG(LOG_MAJ,
              "location changes not mirrored while DBRM's link was away: %u keys written to the "
              "database by key from the segment, before the reconciliation pass",
              mReplayDone);
        if (mReplayConflicts > 0)
            DHLOG(LOG_MAJ,
                  "location changes not mirrored while DBRM's link was away: %u keys not written "
                  "by key, their rows conflicting with others in the database: the "
                  "reconciliation pass writes them",
                  mReplayConflicts);
        mReplayDone = 0;
        mReplayConflicts = 0;
    }
    mReplayLineDue = false;
}

void DhLocMirror::mDropReplay(const xc8* why) {
    if (!mReplay.empty())
        DHLOG(LOG_MAJ,
              "location changes not mirrored while DBRM's link was away: %zu keys not written "
              "by key (%s): the reconciliation pass writes them",
              mReplay.size(), why);
    mReplay.clear();
    mReplayDone = 0;
    mReplayConflicts = 0;
    mReplayLineDue = false;
    mReplayFailing = false;
    mStallOn = -1;
    mDeletesOwed.clear();
    mUnmirrored.mDrop(why);
}

void DhLocMirror::mGiveUpRecord(const xc8* why) {
    mDropReplay(why);
    mUnmirrored.mCap();
}

// The segment's state of key written by the key, as a pass writes a row
// it moves: the entry's row id and record where the tables hold the key
// (inserted where no row has it), every row of the key below the marker's
// and the stamp's row ids deleted where they do not. Over tables not whole
// a key they lack may be one they lost rather than one deleted: its rows
// are left to the passes (kept, or set aside) unless this process deleted
// it with success. A row set aside that the write moves or deletes is
// asked for first where the key may have one (in doubt, every key whose
// parked rows are not known), so that the count of rows set aside follows.
// 1 written, 0 nothing to write (an entry without a record, a key left to
// the passes), 2 refused for a row it conflicts with (the pass's), -1 no
// host took it; 3 a key left to the passes with no statement (no host was
// asked).
int DhLocMirror::mWriteByKey(bool wc, const std::string& key) {
    SldUidHash* const uidHash = mDh.mGetUidHash();
    SldUidWcHash* const uidWcHash = mDh.mGetUidWcHash();
    const xui8 vc = mDh.mGetVcId();
    const xc8* k = key.c_str();
    DhLocParked& parked = mRows.mLocParked();
    // A delete by key this process answered is written whatever the bound
    // of the keys it keeps in mind for the passes.
    const std::string id = (wc ? "1" : "0") + key;
    const bool owed = !mDeletesOwed.empty() && mDeletesOwed.count(id) != 0;
    if (mRows.mLocFind(wc, k) < 0 && dhLocWhole(&mDh) != uTrue && !owed &&
        !parked.mWasDeleted(wc, k))
        return 3;
    const DhLocParked::Aside known = parked.mAside(wc, k);
    const bool asideFirst = known == DhLocParked::Aside::maybe ||
                            (known == DhLocParked::Aside::unknown && dhLocFacts(&mDh).mInDoubt);
    int done = 0;
    bool aside = false;
    bool absent = false;
    bool ran = false;
    XdiRtn r = xdiRtn_NO_DATA;
    const auto step = [&] {
        r = xdiRtn_NO_DATA;
        aside = false;
        const xi64 at = mRows.mLocFind(wc, k);
        absent = at < 0;
        if (at >= 0) {
            if (asideFirst) {
                r = mRows.mLocMoveParkedRow(wc, (xui32)at, k, true);
                aside = r == xdiRtn_SUCCESS;
            }
            if (r == xdiRtn_NO_DATA)
                r = mRows.mLocMoveRow(wc, (xui32)at, k);
            if (r == xdiRtn_NO_DATA) {
                if (wc) {
                    const SldWcData* d = uidWcHash->mGetGenBasePtrByIdx(vc, (xui32)at);
                    if (d != nullptr) {
                        dhLocSetRow(mUidWcTbl, vc, k, (xui32)at, *d);
                        r = mUidWcTbl.mInsert();
                    }
                } else {
                    const SldPrcAddr* a = uidHash->mGetGenBasePtrByIdx(vc, (xui32)at);
                    if (a != nullptr) {
                        dhLocSetRow(mUidTbl, vc, k, (xui32)at, *a);
                        r = mUidTbl.mInsert();
                    }
                }
                // A row of the key came in between (DBRM applied a shadow
                // insert it still had): the update by key once more.
                if (dataConflict(r))
                    r = mRows.mLocMoveRow(wc, (xui32)at, k);
            }
        } else {
            if (asideFirst) {
                r = mRows.mLocDeleteParked(wc, k, true);
                aside = r == xdiRtn_SUCCESS;
            }
            if (r == xdiRtn_NO_DATA)
                r = wc ? mUidWcTbl.mDelete("VCID=%d AND mWCard='%s' AND mRowId < %u", vc, k,
                                           DH_LOC_STAMP_ROW_ID)
                       : mUidTbl.mDelete("VCID=%d AND mIdentity='%s' AND mRowId < %u", vc, k,
                                         DH_LOC_STAMP_ROW_ID);
        }
        // A conflict with the rows is the database's answer, not a host
        // that does not answer: the key is left to the pass.
        const bool conflict = dataConflict(r);
        done = r == xdiRtn_SUCCESS ? 1 : conflict ? 2 : 0;
        ran = ran || r != xdiRtn_INVAILD_HANDLE;
        return r == xdiRtn_SUCCESS || r == xdiRtn_NO_DATA || conflict;
    };
    const bool answered =
        mStallOn >= 0 ? dhLocOnHostOnly((xui16)mStallOn, 1, step) : dhLocOnAnsweringHost(1, step);
    if (!answered) {
        mByKeyRan = ran;
        return -1;
    }
    if (owed)
        mDeletesOwed.erase(id);
    if (aside)
        mRows.mLocAsideGone(wc, true);
    else if (r == xdiRtn_SUCCESS && !asideFirst && known == DhLocParked::Aside::unknown)
        parked.mUnsure(wc, k);
    // Every row of a key the tables lack gone: none set aside, whatever a
    // read under way meets (a delete answered for it is done).
    if (absent)
        parked.mAsideGone(wc, k, true);
    if (done == 1)
        mRows.mLocWrote();
    return done;
}

int DhLocMirror::mReplayStep(long sliceMs) {
    if (mReplay.empty())
        return 0;
    // Without the tables every key would read as deleted.
    if (!mRows.mHaveLocTables()) {
        mDropReplay("no segment attached");
        return -1;
    }
    const xi64 start = bkClockRealMs();
    dhLocNewTurn();
    do {
        const DhLocUnmirrored::Key& k = mReplay.front();
        const int w = mWriteByKey(k.mWc, k.mKey);
        if (w < 0) {
            // Kept on a host the main connection's index no longer names
            // (DBHA's choice, or another statement's failover): the pass
            // writes them, as it brings the hosts in line, rather than their
            // waiting for good (a replay keeps passes from starting).
            if (mStallOn >= 0 && mStallOn != (int)gXdiConn.mConnScfg.mDbHostIdx) {
                mDropReplay("kept on a database host the main connection left");
                // DBRM's link is up: no return of it brings that pass.
                mPassOwed = true;
                return -1;
            }
            // Kept for the next try, this key last: one the database keeps
            // refusing does not stop the others.
            if (!mReplayFailing && mStallOn >= 0)
                DHLOG(LOG_MAJ,
                      "location changes not mirrored: database host %s did not take the write "
                      "of [%s] by its key, and the other missed location changes: %zu keys kept "
                      "to be written by key on it (or at DBRM's link's end, or by the "
                      "reconciliation)",
                      dhLocHostText((xui16)mStallOn), k.mKey.c_str(), mReplay.size());
            else if (!mReplayFailing)
                DHLOG(LOG_MAJ,
                      "location changes not mirrored: no database host took the write of [%s] "
                      "by its key: %zu keys kept to be written by key once a host answers",
                      k.mKey.c_str(), mReplay.size());
            mReplayFailing = true;
            // Deletes by key are refused meanwhile (mByKeyRefused).
            const xi64 end = bkClockWorldMs();
            mByKeyRefusedMs = end != 0 ? end : 1;
            mReplay.push_back(std::move(mReplay.front()));
            mReplay.pop_front();
            return -1;
        }
        if (w == 3) {
            // Left to the passes without a statement: no host was asked.
            mReplay.pop_front();
            continue;
        }
        // A host answered: the record is bounded by table control's wait
        // again, and deletes by key go again.
        mWriteTakenAt = bkClockWorldMs();
        mByKeyRefusedMs = 0;
        mUnmirrored.mUncap();
        // A request of the key DBRM may still hold would undo the write.
        mUnmirrored.mWrittenByKey(k.mWc, k.mKey);
        // What the tables' state kept off the mirror is no outage's: the
        // first line of that state said it is written so.
        if (!dhLocFacts(&mDh).mMirrorOff)
            ++(w == 2 ? mReplayConflicts : mReplayDone);
        mReplay.pop_front();
    } while (!mReplay.empty() && bkClockRealMs() - start < sliceMs);
    if (!mReplay.empty())
        return 1;
    mReplayFailing = false;
    // The keys the stall wrote are written once more behind DBRM's older
    // requests, through the record: kept on the same host until then, those
    // let go into the record while the replay ran too.
    if (mUnmirrored.mAfterHeld() == 0 && mUnmirrored.mSize() == 0)
        mStallOn = -1;
    mReplayLine();
    return 0;
}
