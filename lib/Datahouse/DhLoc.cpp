// User locations of the own cluster: the identity table and the wildcard
// table, each change reported to ZOZU and, with database use on, mirrored
// into the database through the shadow requests. Whether a change is
// mirrored or a delete refused is the load state's (DhLocState.h); the
// database side that sets it, and counts what it keeps off the mirror, is
// DhLocDb.h's.
//
// An insert or replace is made in this order: the table's writer changes
// the segment and calls the change notice bound to it (gssAppSync,
// DhEntity.cpp); the notices are committed to ZOZU at once (gssAppCommit);
// then, unless the segment's load state keeps the mirror off, the row
// buffer (mUidTbl, mUidWcTbl) is filled with the entry's row (dhLocSetRow,
// as the load's and the reconciliation's rows are) and its shadow request
// goes to DBRM (T_SIPMSGLD.h, then XdiRowTable.h); where it keeps the
// mirror off over rows of keys the tables lack still to park, the key goes
// into the record of changes not mirrored instead, written by key within a
// tick (DhLocUnmirrored.h). A delete sends its
// shadow request before the commit; it is refused while a load is
// undecided or still reads or places rows, and once the load has placed
// every row it read, or while tables not whole keep rows of keys they
// lack (keeping), it deletes the key's rows by their key on the database
// instead, before the segment changes. Each change done is told to the
// running reconciliation pass, if any (DhLocTablesRows::mLocChanged), which
// leaves the entry to this request.
//
// A key's row parked past the entries (DhLocParked.h) is out of reach of
// every request by row id, and holds the key a shadow insert would write:
// a mirrored insert, replace or delete of a key that may have one, and a
// delete of a key the tables lack, leave the key to DhLocParkedMoves.h,
// which after the answer gives the row the entry or deletes it, by its key;
// no statement runs before the answer. A delete done while the tables are
// not whole is remembered for the pass that makes them whole again
// (DhLocRecon.h). A row set aside while a load is in doubt is a location
// out of service, not an absent key: its delete is answered as that of a
// location the tables hold, where the process knows the row is one.
#include "BkClock.h"
#include "DhEntity.h"
#include "DhLocRecon.h"
#include "DhLocRows.h"
#include "DhLocState.h"
#include "DhLog.h"
#include "GssApi.h"
#include "URegExpr.h"
#include "XdiAltibase.h"
#include "XdiApp.h"
#include "XdiConn.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>

namespace {

const xui32 kLocKeyField = 128; // mKey and mVDN of a request record
const xui32 kVdnMax = 127;      // the stored VDN with its terminator in 128 bytes

// The key's length, or kLocKeyField when the field holds no terminator.
xui32 keyLenOf(const SldTblKeyInfo* key) {
    return (xui32)strnlen(key->mKey, kLocKeyField);
}

// The VDN of a request as the wildcard record stores it: at most 127
// characters and a terminator.
void vdnOf(const SldTblKeyInfo* key, xc8* out) {
    size_t n = strnlen(key->mVDN, kVdnMax);
    memcpy(out, key->mVDN, n);
    memset(out + n, 0, kLocKeyField - n);
}

// A key or VDN text for a log line or a row buffer: bounded by its field.
void textOf(const xc8* field, xc8* out /* 129 bytes */) {
    size_t n = strnlen(field, kLocKeyField);
    memcpy(out, field, n);
    out[n] = '\0';
}

// Key's entry put into table for the cluster vc, replacing the one there
// where overWrite; *idx: its entry.
template <class Table, class Rec>
Boolean putEntry(Table* table, xui8 vc, xc8* key, xui32 keyLen, Rec* rec, Boolean overWrite,
                 xui32* idx) {
    if (table == nullptr)
        return uFalse;
    if (overWrite)
        return table->mUpdate(vc, key, keyLen, rec, nullptr, idx);
    return table->mInsert(vc, key, keyLen, rec, nullptr, idx) != nullptr ? uTrue : uFalse;
}

// The shadow request of an entry's row: its update where overWrite, else its
// insert, through the row buffer tbl.
template <class Tbl, class Rec>
XdiRtn sendRow(Tbl& tbl, xui8 vc, const xc8* key, xui32 idx, const Rec& rec, Boolean overWrite) {
    dhLocSetRow(tbl, vc, key, idx, rec);
    return overWrite ? tbl.mUpdateShadow() : tbl.mInsertShadow();
}

} // namespace

Boolean DhEntity::mInsertLoc(SldTblKeyInfo* key, SldPrcAddr* loc, Boolean overWrite) {
    DH_TRACE("mInsertLoc");
    if (key == nullptr || loc == nullptr)
        return uFalse;
    const Boolean wcard = key->mIsWCard != uFalse ? uTrue : uFalse;
    const xui32 keyLen = keyLenOf(key);
    xc8 keyText[SLD_LOC_TEXT_SIZE];
    xc8 vdnText[SLD_LOC_TEXT_SIZE];
    textOf(key->mKey, keyText);
    textOf(key->mVDN, vdnText);
    if (keyLen >= kLocKeyField) {
        DHLOG(LOG_MIN, "FAIL! [key=%d:%.128s:%.128s][loc=%d:%d]", key->mIsWCard, keyText, vdnText,
              loc->mVC, loc->mInst);
        return uFalse;
    }
    xui32 rIdx = 0;
    Boolean ok = uFalse;
    SldWcData data; // a wildcard's record: its entry's, then its row's
    if (wcard) {
        data.mAddr = *loc;
        vdnOf(key, data.mVdn);
        ok = putEntry(mUidWcHash, mVcId, key->mKey, keyLen, &data, overWrite, &rIdx);
        DHLOG(LOG_DEB3, "[uidWcHashRIdx=%d]", rIdx);
    } else {
        SldPrcAddr addr = *loc;
        ok = putEntry(mUidHash, mVcId, key->mKey, keyLen, &addr, overWrite, &rIdx);
        DHLOG(LOG_DEB3, "[uidHashRIdx=%d]", rIdx);
    }
    if (ok != uTrue) {
        DHLOG(LOG_MIN, "FAIL! [key=%d:%s:%s][loc=%d:%d]", key->mIsWCard, keyText, vdnText, loc->mVC,
              loc->mInst);
        return uFalse;
    }
    gssAppCommit(mGss);
    // The state is read after the change: a load that completed meanwhile has
    // brought every row id into agreement, and one still in progress (or not
    // decided yet) leaves rows that may still hold the entry's index under
    // another key.
    bool mirrored = false;
    const DhLocFacts& st = dhLocFacts(this);
    if (mShmHead != nullptr && mShmHead->mUseXdi != uFalse && st.mMirrorOff) {
        mLocDb.mNoteUnmirrored(st.mOffMirror);
        // With the rows of keys the tables lack still under entries' row
        // ids, no request by row id may go; one by key may (a row under the
        // entry's row id stays for the pass, which sets it aside or keeps
        // it): the record's writer moves the key's row, parked or set aside
        // included, to its entry within a tick, so that a segment lost before
        // that pass ends loses nothing answered. A load's rows still carry
        // an earlier segment's row ids: the pass after it writes them.
        if (st.mParkingDue)
            mKeepByKey(wcard == uTrue, keyText);
    } else if (mShmHead != nullptr && mShmHead->mUseXdi != uFalse) {
        mLocDb.mCloseLoadGates();
        mirrored = true;
        if (wcard)
            mMirrorDone(true, keyText, sendRow(mUidWcTbl, mVcId, keyText, rIdx, data, overWrite));
        else
            mMirrorDone(false, keyText, sendRow(mUidTbl, mVcId, keyText, rIdx, *loc, overWrite));
        // A parked row of the key holds the key, and the request does not
        // land while it does: the row is given the entry after the answer.
        mParkedLater(wcard == uTrue, keyText);
    }
    if (mShmHead != nullptr && mShmHead->mUseXdi != uFalse)
        mLocTablesRows.mLocParked().mInserted(wcard == uTrue, keyText);
    // A running pass leaves the entry to this change's own request.
    mLocTablesRows.mLocChanged(wcard == uTrue, rIdx, mirrored);
    DHLOG(LOG_DEB2, "Success! [key=%d:%s:%s][loc=%d:%d]", key->mIsWCard, keyText, vdnText, loc->mVC,
          loc->mInst);
    return uTrue;
}

Boolean DhEntity::mSearchLoc(SldTblKeyInfo* key, SldPrcAddr* loc) {
    DH_TRACE("mSearchLoc");
    if (key == nullptr || loc == nullptr)
        return uFalse;
    const xui32 keyLen = keyLenOf(key);
    xc8 keyText[SLD_LOC_TEXT_SIZE];
    xc8 vdnText[SLD_LOC_TEXT_SIZE];
    textOf(key->mKey, keyText);
    textOf(key->mVDN, vdnText);
    Boolean hit = uFalse;
    if (keyLen < kLocKeyField) {
        if (key->mIsWCard != uFalse) {
            SldWcData* data = nullptr;
            if (mUidWcHash != nullptr &&
                mUidWcHash->mLookup(mVcId, key->mKey, keyLen, &data, nullptr, nullptr, uFalse) ==
                    uTrue &&
                data != nullptr) {
                *loc = data->mAddr;
                hit = uTrue;
            }
        } else {
            SldPrcAddr* addr = nullptr;
            if (mUidHash != nullptr &&
                mUidHash->mLookup(mVcId, key->mKey, keyLen, &addr, nullptr, nullptr, uFalse) ==
                    uTrue &&
                addr != nullptr) {
                *loc = *addr;
                hit = uTrue;
            }
        }
    }
    if (hit) {
        DHLOG(LOG_DEB2, "Success! [key=%d|%s|%s][loc=%d:%d]", key->mIsWCard, keyText, vdnText,
              loc->mVC, loc->mInst);
        return uTrue;
    }
    loc->mVC = 0;
    loc->mInst = 0;
    DHLOG(LOG_INFO, "FAIL! [key=%d|%.128s|%.128s]", key->mIsWCard, keyText, vdnText);
    return uFalse;
}

Boolean DhEntity::mSearchLoc(xc8* key, xui32 keyLen, SldPrcAddr* loc, Boolean* wc, xc8* vdn) {
    DH_TRACE("mSearchLoc");
    if (key == nullptr || loc == nullptr)
        return uFalse;
    SldPrcAddr* addr = nullptr;
    // A key longer than the tables' keys misses here but may still match a
    // wildcard below.
    if (keyLen <= kLocKeyField && mUidHash != nullptr &&
        mUidHash->mLookup(mVcId, key, keyLen, &addr, nullptr, nullptr, uFalse) == uTrue &&
        addr != nullptr) {
        *loc = *addr;
        if (wc != nullptr)
            *wc = uFalse;
        return uTrue;
    }
    if (mUidWcHash == nullptr || mUidWcHash->mRewind(mVcId, nullptr, 0) != uTrue)
        return uFalse;
    // The identity as a text, without touching the caller's buffer.
    xc8 identBuf[kLocKeyField + 1];
    std::unique_ptr<xc8[]> longIdent;
    xc8* ident = identBuf;
    if (keyLen > kLocKeyField) {
        longIdent.reset(new (std::nothrow) xc8[(size_t)keyLen + 1]);
        if (!longIdent)
            return uFalse;
        ident = longIdent.get();
    }
    memcpy(ident, key, keyLen);
    ident[keyLen] = '\0';
    xc8* eKey = nullptr;
    xui32 eKeyLen = 0;
    SldWcData* data = nullptr;
    while (mUidWcHash->mNext(mVcId, &eKey, &eKeyLen, &data, nullptr, nullptr) == uTrue) {
        if (eKey == nullptr || data == nullptr || eKeyLen > kLocKeyField)
            continue;
        xc8 pattern[kLocKeyField + 1];
        memcpy(pattern, eKey, eKeyLen);
        pattern[eKeyLen] = '\0';
        xi32 count = 0;
        if (wildcardMatch(pattern, ident, &count) != uFalse) {
            *loc = data->mAddr;
            if (wc != nullptr)
                *wc = uTrue;
            if (vdn != nullptr) {
                size_t n = strnlen(data->mVdn, kLocKeyField - 1);
                memcpy(vdn, data->mVdn, n);
                vdn[n] = '\0';
            }
            return uTrue;
        }
    }
    return uFalse;
}

Boolean DhEntity::mDeleteLoc(SldTblKeyInfo* key) {
    DH_TRACE("mDeleteLoc");
    if (key == nullptr)
        return uFalse;
    const Boolean wcard = key->mIsWCard != uFalse ? uTrue : uFalse;
    const xui32 keyLen = keyLenOf(key);
    xc8 keyText[SLD_LOC_TEXT_SIZE];
    xc8 vdnText[SLD_LOC_TEXT_SIZE];
    textOf(key->mKey, keyText);
    textOf(key->mVDN, vdnText);
    if (keyLen >= kLocKeyField) {
        DHLOG(LOG_MIN, "FAIL! [key=%d:%.128s:%.128s]", key->mIsWCard, keyText, vdnText);
        return uFalse;
    }
    const bool useDb = mShmHead != nullptr && mShmHead->mUseXdi != uFalse;
    // Refused, by key or by row id as the load state says (its row of the
    // table of states). The gate's lines count the refusals: the key's own
    // line is a debug line here.
    const DhLocFacts& st = dhLocFacts(useDb ? dhLocLoadState(this) : dhLocLoadNone);
    const DhLocDelete how = st.mDelete != st.mDeletePlaced && mLocDb.mLoadAllPlaced() == uTrue
                                ? st.mDeletePlaced
                                : st.mDelete;
    const bool byKey = how == DhLocDelete::byKey;
    if (how == DhLocDelete::refused) {
        DHLOG(LOG_DEB2, "FAIL! [key=%d:%s:%s]", key->mIsWCard, keyText, vdnText);
        mLocDb.mNoteRefused(st.mRefusedLine);
        return uFalse;
    }
    // A key the tables lack: its parked rows deleted after the answer, the
    // answer as ever but for a location a doubt set aside, which the
    // process's knowledge of its parked rows tells (no statement). Where
    // that is not known yet (table control moved here, and its first pass
    // has not read the row), the answer is as for a key the tables lack.
    auto parkedGone = [&] {
        const bool wc = wcard == uTrue;
        DhLocParked& parked = mLocTablesRows.mLocParked();
        const bool aside = dhLocFacts(this).mInDoubt && parked.mAsideHeld(wc, keyText);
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
    if (byKey) {
        const int gone = mDeleteLocRows(wcard == uTrue, key->mKey, keyLen, keyText, st);
        if (gone == 0 && parkedGone())
            return uTrue;
        if (gone <= 0) {
            DHLOG(gone == 0 ? LOG_MIN : LOG_DEB2, "FAIL! [key=%d:%s:%s]", key->mIsWCard, keyText,
                  vdnText);
            return uFalse;
        }
    }
    if (mirrored)
        mLocDb.mCloseLoadGates();
    xui32 rIdx = 0;
    Boolean ok = uFalse;
    if (wcard) {
        if (mUidWcHash != nullptr)
            ok = mUidWcHash->mDelete(mVcId, key->mKey, keyLen, &rIdx);
        DHLOG(LOG_DEB3, "[uidWcHashRIdx=%d]", rIdx);
    } else {
        if (mUidHash != nullptr)
            ok = mUidHash->mDelete(mVcId, key->mKey, keyLen, &rIdx);
        DHLOG(LOG_DEB3, "[uidHashRIdx=%d]", rIdx);
    }
    if (ok != uTrue) {
        // A key the tables lack may still have parked rows, out of reach of
        // a delete by row id: deleted by the key.
        if (useDb && parkedGone())
            return uTrue;
        DHLOG(LOG_MIN, "FAIL! [key=%d:%s:%s]", key->mIsWCard, keyText, vdnText);
        return uFalse;
    }
    // Tables not whole keep the rows of keys they lack: a row of this key
    // its delete misses (DBRM drops it, a host misses it) would be kept,
    // and goes once they are whole again.
    if (useDb && dhLocWhole(this) != uTrue)
        mLocTablesRows.mLocParked().mDeleted(wcard == uTrue, keyText);
    if (mirrored) {
        if (wcard) {
            mUidWcTbl.VCID = mVcId;
            mUidWcTbl.mRowId = rIdx;
            mMirrorDone(true, keyText, mUidWcTbl.mDeleteShadow());
        } else {
            mUidTbl.VCID = mVcId;
            mUidTbl.mRowId = rIdx;
            mMirrorDone(false, keyText, mUidTbl.mDeleteShadow());
        }
        // A row of the key still parked (its insert's move not worked yet,
        // or left to a pass) is out of reach of the delete by row id.
        mParkedLater(wcard == uTrue, keyText);
    }
    mLocTablesRows.mLocChanged(wcard == uTrue, rIdx, mirrored);
    gssAppCommit(mGss);
    DHLOG(LOG_DEB2, "Success! [key=%d:%s:%s]", key->mIsWCard, keyText, vdnText);
    return uTrue;
}

// The rows of a key the tables hold deleted by the key, every row id, on
// the main connection (or the other host where it does not answer),
// committed before the caller goes on: 1. A key the tables do not hold: 0,
// no statement. A statement no host answers refuses the delete, said
// through the refusal gate: -1.
int DhEntity::mDeleteLocRows(bool wc, xc8* key, xui32 keyLen, const xc8* keyText,
                             const DhLocFacts& st) {
    SldWcData* data = nullptr;
    SldPrcAddr* addr = nullptr;
    const bool held =
        wc ? mUidWcHash != nullptr &&
                 mUidWcHash->mLookup(mVcId, key, keyLen, &data, nullptr, nullptr, uFalse) == uTrue
           : mUidHash != nullptr &&
                 mUidHash->mLookup(mVcId, key, keyLen, &addr, nullptr, nullptr, uFalse) == uTrue;
    if (!held)
        return 0;
    // Each try may cost a connection attempt and a statement on each host,
    // on the loop: after one that no host took, a burst is refused at once
    // for a second, for the same cause, unless a connection came up
    // meanwhile (or the refusals' count was closed: then it is tried).
    const xi64 now = bkClockWorldMs();
    if (mByKeyRefusedMs != 0 && gXdiConn.mDbConn.mConnStatus == 0 && now >= mByKeyRefusedMs &&
        now - mByKeyRefusedMs < kByKeyRetryMs && mLocDb.mNoteRefusedAgain() == uTrue)
        return -1;
    mByKeyRefusedMs = 0;
    bool ran = false;
    // A key inserted again while its row was set aside and changes stayed
    // off the mirror still has that row there: asked for first where it may,
    // so that the count of rows set aside follows.
    const DhLocParked::Aside known = mLocTablesRows.mLocParked().mAside(wc, keyText);
    bool aside = false;
    XdiRtn r = xdiRtn_NO_DATA;
    dhLocNewTurn();
    const bool answered = dhLocOnAnsweringHost(1, [&] {
        aside = false;
        r = xdiRtn_NO_DATA;
        if (known == DhLocParked::Aside::maybe) {
            r = mLocTablesRows.mLocDeleteParked(wc, keyText, true);
            aside = r == xdiRtn_SUCCESS;
        }
        if (r == xdiRtn_NO_DATA)
            r = wc ? mUidWcTbl.mDelete("VCID=%d AND mWCard='%s'", mVcId, keyText)
                   : mUidTbl.mDelete("VCID=%d AND mIdentity='%s'", mVcId, keyText);
        ran = ran || r != xdiRtn_INVAILD_HANDLE;
        return r == xdiRtn_SUCCESS || r == xdiRtn_NO_DATA;
    });
    if (answered) {
        if (aside) {
            mLocTablesRows.mLocAsideGone(wc, true);
            mLocTablesRows.mLocParked().mAsideGone(wc, keyText, true);
        } else {
            if (r == xdiRtn_SUCCESS && known == DhLocParked::Aside::unknown)
                mLocTablesRows.mLocParked().mUnsure(wc, keyText);
            // Every row of the key gone: none set aside, whatever a read
            // under way meets.
            if (r == xdiRtn_SUCCESS)
                mLocTablesRows.mLocParked().mAsideGone(wc, keyText, true);
            mLocTablesRows.mLocWrote();
        }
        return 1;
    }
    // From the end of the try: a connection attempt may itself last its
    // time-out.
    const xi64 end = bkClockWorldMs();
    mByKeyRefusedMs = end != 0 ? end : 1;
    char line[300];
    snprintf(line, sizeof line, "%s, and %s: deletes are refused meanwhile",
             st.mByKeyWhy != nullptr ? st.mByKeyWhy : "deletes go to the database by key",
             ran ? "the database fails the delete" : "no database host answers");
    mLocDb.mNoteRefusedFor(line);
    return -1;
}

void DhEntity::mParkedLater(bool wc, const xc8* keyText) {
    if (mLocTablesRows.mLocParked().mMayHave(wc, keyText))
        mParkedMoves.mAdd(wc, keyText);
}

void DhEntity::mRebuildLoc() {
    if (mUidHash != nullptr)
        mUidHash->mRebuild(mVcId);
    if (mUidWcHash != nullptr)
        mUidWcHash->mRebuild(mVcId);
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

void DhEntity::mMirrorDone(bool wc, const xc8* keyText, XdiRtn r) {
    if (r == xdiRtn_SUCCESS) {
        mUnmirrored.mSent(wc, keyText);
        mLocTablesRows.mLocWrote();
        return;
    }
    mUnmirrored.mNote(wc, keyText);
    if (mNotedFn != nullptr)
        mNotedFn(mNotedArg);
}

void DhEntity::mKeepByKey(bool wc, const xc8* key) {
    if (mShmHead == nullptr || mShmHead->mUseXdi == uFalse)
        return;
    mUnmirrored.mKeep(wc, key);
    if (mNotedFn != nullptr)
        mNotedFn(mNotedArg);
}

void DhEntity::mSentApplied() {
    if (!mUnmirrored.mWantsCount())
        return;
    const xi64 now = bkClockWorldMs();
    if (mCountReadAt != 0 && now >= mCountReadAt && now - mCountReadAt < kCountReadMs)
        return;
    mCountReadAt = now != 0 ? now : 1;
    // No connection attempt for it: a closed connection keeps them longer.
    xui64 held = 0;
    if (dhMainDbUp() == uTrue && dhLocCountHeld(mVcId, &held))
        mUnmirrored.mCountApplied(held);
}

// The record taken into the replay, after the keys it has yet to write:
// false where it was given up (the replay's rest with it).
bool DhEntity::mTakeRecord() {
    std::deque<DhLocUnmirrored::Key> keys;
    if (!mUnmirrored.mTake(&keys)) {
        // The record was given up: what a running replay still held goes
        // to the pass too, with its line.
        mDropReplay("more keys changed than the record holds");
        return false;
    }
    if (mReplay.empty()) {
        mReplay.swap(keys);
        return true;
    }
    // The keys the replay has yet to write were out of the record already,
    // so they stay; a key changed again goes at its latest place only
    // (each write is the segment's state).
    std::unordered_set<std::string> fresh;
    fresh.reserve(keys.size());
    for (const DhLocUnmirrored::Key& k : keys)
        fresh.insert((k.mWc ? "1" : "0") + k.mKey);
    std::deque<DhLocUnmirrored::Key> kept;
    for (DhLocUnmirrored::Key& k : mReplay)
        if (fresh.count((k.mWc ? "1" : "0") + k.mKey) == 0)
            kept.push_back(std::move(k));
    fresh.clear();
    for (DhLocUnmirrored::Key& k : keys)
        kept.push_back(std::move(k));
    mReplay.swap(kept);
    if (mReplay.size() > DhLocUnmirrored::kMaxKeys) {
        mDropReplay("more keys changed than the record holds");
        return false;
    }
    return true;
}

bool DhEntity::mStartReplay() {
    // DBRM is back: the outage's totals are said once what it left is
    // written.
    const bool wrote = mUnmirrored.mEndOutage() || mReplayDone > 0 || mReplayConflicts > 0;
    if (!mTakeRecord())
        return false;
    mReplayLineDue = mReplayLineDue || wrote || (!mReplay.empty() && !dhLocFacts(this).mMirrorOff);
    if (mReplay.empty()) {
        mReplayLine();
        return false;
    }
    return true;
}

bool DhEntity::mWriteRecord() {
    return mTakeRecord() && !mReplay.empty();
}

void DhEntity::mReplayLine() {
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

void DhEntity::mDropReplay(const xc8* why) {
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
    mUnmirrored.mDrop(why);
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
// host took it.
int DhEntity::mWriteByKey(bool wc, const std::string& key) {
    const xc8* k = key.c_str();
    DhLocParked& parked = mLocTablesRows.mLocParked();
    if (mLocTablesRows.mLocFind(wc, k) < 0 && dhLocWhole(this) != uTrue &&
        !parked.mWasDeleted(wc, k))
        return 0;
    const DhLocParked::Aside known = parked.mAside(wc, k);
    const bool asideFirst = known == DhLocParked::Aside::maybe ||
                            (known == DhLocParked::Aside::unknown && dhLocFacts(this).mInDoubt);
    int done = 0;
    bool aside = false;
    XdiRtn r = xdiRtn_NO_DATA;
    const bool answered = dhLocOnAnsweringHost(1, [&] {
        r = xdiRtn_NO_DATA;
        aside = false;
        const xi64 at = mLocTablesRows.mLocFind(wc, k);
        if (at >= 0) {
            if (asideFirst) {
                r = mLocTablesRows.mLocMoveParkedRow(wc, (xui32)at, k, true);
                aside = r == xdiRtn_SUCCESS;
            }
            if (r == xdiRtn_NO_DATA)
                r = mLocTablesRows.mLocMoveRow(wc, (xui32)at, k);
            if (r == xdiRtn_NO_DATA) {
                if (wc) {
                    const SldWcData* d = mUidWcHash->mGetGenBasePtrByIdx(mVcId, (xui32)at);
                    if (d != nullptr) {
                        dhLocSetRow(mUidWcTbl, mVcId, k, (xui32)at, *d);
                        r = mUidWcTbl.mInsert();
                    }
                } else {
                    const SldPrcAddr* a = mUidHash->mGetGenBasePtrByIdx(mVcId, (xui32)at);
                    if (a != nullptr) {
                        dhLocSetRow(mUidTbl, mVcId, k, (xui32)at, *a);
                        r = mUidTbl.mInsert();
                    }
                }
                // A row of the key came in between (DBRM applied a shadow
                // insert it still had): the update by key once more.
                if (dataConflict(r))
                    r = mLocTablesRows.mLocMoveRow(wc, (xui32)at, k);
            }
        } else {
            if (asideFirst) {
                r = mLocTablesRows.mLocDeleteParked(wc, k, true);
                aside = r == xdiRtn_SUCCESS;
            }
            if (r == xdiRtn_NO_DATA)
                r = wc ? mUidWcTbl.mDelete("VCID=%d AND mWCard='%s' AND mRowId < %u", mVcId, k,
                                           DH_LOC_STAMP_ROW_ID)
                       : mUidTbl.mDelete("VCID=%d AND mIdentity='%s' AND mRowId < %u", mVcId, k,
                                         DH_LOC_STAMP_ROW_ID);
        }
        // A conflict with the rows is the database's answer, not a host
        // that does not answer: the key is left to the pass.
        const bool conflict = dataConflict(r);
        done = r == xdiRtn_SUCCESS ? 1 : conflict ? 2 : 0;
        return r == xdiRtn_SUCCESS || r == xdiRtn_NO_DATA || conflict;
    });
    if (!answered)
        return -1;
    if (aside)
        mLocTablesRows.mLocAsideGone(wc, true);
    else if (r == xdiRtn_SUCCESS && !asideFirst && known == DhLocParked::Aside::unknown)
        parked.mUnsure(wc, k);
    if (done == 1)
        mLocTablesRows.mLocWrote();
    return done;
}

int DhEntity::mReplayStep(long sliceMs) {
    if (mReplay.empty())
        return 0;
    // Without the tables every key would read as deleted.
    if (!mLocTablesRows.mHaveLocTables()) {
        mDropReplay("no segment attached");
        return -1;
    }
    const xi64 start = bkClockRealMs();
    dhLocNewTurn();
    do {
        const DhLocUnmirrored::Key& k = mReplay.front();
        const int w = mWriteByKey(k.mWc, k.mKey);
        if (w < 0) {
            // Kept for the next try, this key last: one the database keeps
            // refusing does not stop the others.
            if (!mReplayFailing)
                DHLOG(LOG_MAJ,
                      "location changes not mirrored: no database host took the write of [%s] "
                      "by its key: %zu keys kept to be written by key once a host answers",
                      k.mKey.c_str(), mReplay.size());
            mReplayFailing = true;
            mReplay.push_back(std::move(mReplay.front()));
            mReplay.pop_front();
            return -1;
        }
        // What the tables' state kept off the mirror is no outage's: the
        // first line of that state said it is written so.
        if (!dhLocFacts(this).mMirrorOff)
            ++(w == 2 ? mReplayConflicts : mReplayDone);
        mReplay.pop_front();
    } while (!mReplay.empty() && bkClockRealMs() - start < sliceMs);
    if (!mReplay.empty())
        return 1;
    mReplayFailing = false;
    mReplayLine();
    return 0;
}
