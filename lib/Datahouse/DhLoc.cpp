// User locations of the own cluster: the identity table and the wildcard
// table, each change reported to ZOZU and, with database use on, mirrored
// into the database through the shadow requests; and the database side of
// the entity: connection, table check, the activation load and disconnect.
//
// An insert or replace is made in this order: the table's writer changes
// the segment and calls the change notice bound to it (gssAppSync,
// DhEntity.cpp); the notices are committed to ZOZU at once (gssAppCommit);
// then, unless the segment's load mark is set, the row buffer (mUidTbl,
// mUidWcTbl) is filled and its shadow request goes to DBRM (T_SIPMSGLD.h,
// then XdiRowTable.h). A delete sends its shadow request before the commit,
// and is refused while the load mark is set.
#include "BkClock.h"
#include "DhEntity.h"
#include "DhLocRecon.h"
#include "DhLocRows.h"
#include "DhLog.h"
#include "GssApi.h"
#include "URegExpr.h"
#include "XdiAltibase.h"
#include "XdiConn.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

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

// The event world's clock, so that tests drive the gates of the lines.
xi64 worldMs() {
    struct timespec ts;
    bkClockGetTime(CLOCK_MONOTONIC, &ts);
    return (xi64)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

const xi64 kGateMs = 1000;

} // namespace

void DhEntity::mNoteLoadGate(LoadGate& gate, const xc8* first, const xc8* what) {
    const xi64 now = worldMs();
    if (gate.mTotal++ == 0) {
        gate.mSince = 0;
        gate.mLastMs = now;
        DHLOG(LOG_MAJ, "%s", first);
        return;
    }
    ++gate.mSince;
    if (now - gate.mLastMs < kGateMs)
        return;
    DHLOG(LOG_MAJ, "location load in progress: %u more %s", gate.mSince, what);
    gate.mSince = 0;
    gate.mLastMs = now;
}

// The load is over (this process completed it, or the mark was found
// cleared): what the gates counted, once.
void DhEntity::mCloseLoadGates() {
    if (mUnmirrored.mTotal == 0 && mRefused.mTotal == 0)
        return;
    DHLOG(LOG_MAJ,
          "location load complete: %u changes were not mirrored (the reconciliation writes their "
          "rows), %u deletes were refused",
          mUnmirrored.mTotal, mRefused.mTotal);
    mUnmirrored = LoadGate();
    mRefused = LoadGate();
}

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
    if (wcard) {
        SldWcData data;
        data.mAddr = *loc;
        vdnOf(key, data.mVdn);
        if (mUidWcHash != nullptr) {
            if (overWrite)
                ok = mUidWcHash->mUpdate(mVcId, key->mKey, keyLen, &data, nullptr, &rIdx);
            else
                ok = mUidWcHash->mInsert(mVcId, key->mKey, keyLen, &data, nullptr, &rIdx) != nullptr
                         ? uTrue
                         : uFalse;
        }
        DHLOG(LOG_DEB3, "[uidWcHashRIdx=%d]", rIdx);
    } else {
        SldPrcAddr addr = *loc;
        if (mUidHash != nullptr) {
            if (overWrite)
                ok = mUidHash->mUpdate(mVcId, key->mKey, keyLen, &addr, nullptr, &rIdx);
            else
                ok = mUidHash->mInsert(mVcId, key->mKey, keyLen, &addr, nullptr, &rIdx) != nullptr
                         ? uTrue
                         : uFalse;
        }
        DHLOG(LOG_DEB3, "[uidHashRIdx=%d]", rIdx);
    }
    if (ok != uTrue) {
        DHLOG(LOG_MIN, "FAIL! [key=%d:%s:%s][loc=%d:%d]", key->mIsWCard, keyText, vdnText, loc->mVC,
              loc->mInst);
        return uFalse;
    }
    gssAppCommit(mGss);
    // The mark is read after the change: a load that completed meanwhile has
    // brought every row id into agreement, and one still in progress leaves
    // rows that may still hold the entry's index under another key.
    if (mShmHead != nullptr && mShmHead->mUseXdi != uFalse && dhLocLoading(this) == uTrue) {
        mNoteLoadGate(mUnmirrored,
                      "location load in progress: changes are kept in the segment and not "
                      "mirrored until it completes",
                      "changes not mirrored");
    } else if (mShmHead != nullptr && mShmHead->mUseXdi != uFalse) {
        mCloseLoadGates();
        if (wcard) {
            mUidWcTbl.VCID = mVcId;
            mUidWcTbl.mRowId = rIdx;
            snprintf(mUidWcTbl.mWCard, sizeof mUidWcTbl.mWCard, "%s", keyText);
            vdnOf(key, mUidWcTbl.mVDN);
            mUidWcTbl.mVDN[kVdnMax] = '\0';
            mUidWcTbl.mVCID = loc->mVC;
            mUidWcTbl.mInst = loc->mInst;
            if (overWrite)
                mUidWcTbl.mUpdateShadow();
            else
                mUidWcTbl.mInsertShadow();
        } else {
            mUidTbl.VCID = mVcId;
            mUidTbl.mRowId = rIdx;
            snprintf(mUidTbl.mIdentity, sizeof mUidTbl.mIdentity, "%s", keyText);
            mUidTbl.mVCID = loc->mVC;
            mUidTbl.mInst = loc->mInst;
            if (overWrite)
                mUidTbl.mUpdateShadow();
            else
                mUidTbl.mInsertShadow();
        }
    }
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
    const bool mirrored = mShmHead != nullptr && mShmHead->mUseXdi != uFalse;
    // A row the load has not read yet would come back with it, and its
    // delete could name a row id that another key still holds. The gate's
    // lines count these refusals: the key's own line is a debug line here.
    if (mirrored && dhLocLoading(this) == uTrue) {
        DHLOG(LOG_DEB2, "FAIL! [key=%d:%s:%s]", key->mIsWCard, keyText, vdnText);
        mNoteLoadGate(mRefused, "location load in progress: deletes are refused until it completes",
                      "deletes refused");
        return uFalse;
    }
    if (mirrored)
        mCloseLoadGates();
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
        DHLOG(LOG_MIN, "FAIL! [key=%d:%s:%s]", key->mIsWCard, keyText, vdnText);
        return uFalse;
    }
    if (mirrored) {
        if (wcard) {
            mUidWcTbl.VCID = mVcId;
            mUidWcTbl.mRowId = rIdx;
            mUidWcTbl.mDeleteShadow();
        } else {
            mUidTbl.VCID = mVcId;
            mUidTbl.mRowId = rIdx;
            mUidTbl.mDeleteShadow();
        }
    }
    gssAppCommit(mGss);
    DHLOG(LOG_DEB2, "Success! [key=%d:%s:%s]", key->mIsWCard, keyText, vdnText);
    return uTrue;
}

void DhEntity::mRebuildLoc() {
    if (mUidHash != nullptr)
        mUidHash->mRebuild(mVcId);
    if (mUidWcHash != nullptr)
        mUidWcHash->mRebuild(mVcId);
}

// ------------------------------------------------------------ database side

Boolean DhEntity::mXdiInit() {
    if (xdiAltibaseConnect(uTrue) != xdiRtn_SUCCESS) {
        DHLOG(LOG_MAJ, "FAIL! XDI_CONNECT() [%s:%d]", mBlkName, mInstId);
        return uFalse;
    }
    if (mMode != DhMode_Hub)
        return uTrue;
    const xc8* names[2] = {"SLD_SIPMSG_LDINFO_TBL", "SLD_UID_WCARD_TBL"};
    for (int i = 0; i < 2; ++i) {
        XdiRtn r = xdiAltibaseExistRepTable(names[i], 0);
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

namespace {

const xui32 kLoadRetryMs = 5000;

// Rows whose stored row id differs from the entry they are held in.
struct MovedRows {
    explicit MovedRows(xui32 cap) : mIdx(new (std::nothrow) xui32[cap ? cap : 1]), mCap(cap) {}
    ~MovedRows() { delete[] mIdx; }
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

// Rows the load could not take (a full table) whose stored row id names an
// entry index: their ids are moved out of the range of indices so that no
// shadow request meant for the entry's own identity reaches them.
struct SkippedRows {
    struct Row {
        xc8 key[SLD_LOC_TEXT_SIZE];
        xc8 vdn[SLD_LOC_TEXT_SIZE];
        xui32 vcid;
        xui32 inst;
    };
    ~SkippedRows() { free(mRows); }
    void add(const xc8* key, const xc8* vdn, xui32 vcid, xui32 inst) {
        if (mCnt == mCap) {
            xui32 cap = mCap ? mCap * 2 : 16;
            Row* r = static_cast<Row*>(realloc(mRows, cap * sizeof(Row)));
            if (r == nullptr) {
                ++mLost;
                return;
            }
            mRows = r;
            mCap = cap;
        }
        Row& r = mRows[mCnt++];
        snprintf(r.key, sizeof r.key, "%s", key);
        snprintf(r.vdn, sizeof r.vdn, "%s", vdn != nullptr ? vdn : "");
        r.vcid = vcid;
        r.inst = inst;
    }
    Row* mRows = nullptr;
    xui32 mCnt = 0;
    xui32 mCap = 0;
    xui32 mLost = 0;
};

// What one table's pass did.
struct LoadTally {
    xui32 loaded = 0;  // entries made
    xui32 present = 0; // keys the table already held
    xui32 refused = 0; // rows the table did not take (full)
};

enum Placed { placedNew, placedPresent, placedRefused };

// One row into its table. `absent`: the region held none of the rows'
// keys before this pass, and the database's key makes them unique, so the
// entry is linked without the search for its key.
template <class Hash, class Rec>
Placed placeRow(Hash* h, xui8 vc, const DhLocRowsBase& row, Rec* rec, bool absent, xui32* idx) {
    void* key = const_cast<xc8*>(row.mKey);
    if (absent)
        return h->mInsertAbsent(vc, key, row.mKeyLen, rec, nullptr, idx) != nullptr ? placedNew
                                                                                    : placedRefused;
    if (h->mInsert(vc, key, row.mKeyLen, rec, nullptr, idx) != nullptr)
        return placedNew;
    Rec* have = nullptr;
    if (h->mLookup(vc, key, row.mKeyLen, &have, nullptr, idx, uFalse) == uTrue)
        return placedPresent;
    return placedRefused;
}

bool repairOk(XdiRtn r) {
    // No row: deleted since it was read; nothing names it any more.
    return r == xdiRtn_SUCCESS || r == xdiRtn_NO_DATA;
}

// What the load's passes take from each of the two location tables: the
// record a row places, the fields a repair writes and the key its update
// names.
struct UidSide {
    using Rows = DhUidRows;
    using Tbl = SLD_SIPMSG_LDINFO_TBL;
    static constexpr const xc8* kRead = "reading SLD_SIPMSG_LDINFO_TBL";
    static SldPrcAddr* rec(Rows& r) { return &r.mAddr; }
    static bool marker(const Rows& r) { return r.mRowId == DH_LOC_LOAD_MARK_ROW_ID; }
    static void note(const Rows&) {}
    static void skip(SkippedRows& s, const Tbl& t) {
        s.add(t.mIdentity, nullptr, t.mVCID, t.mInst);
    }
    static void setMoved(Tbl& t, const SldPrcAddr* a, const xc8* key) {
        t.mVCID = a->mVC;
        t.mInst = a->mInst;
        snprintf(t.mIdentity, sizeof t.mIdentity, "%s", key);
    }
    static void setSkipped(Tbl& t, const SkippedRows::Row& s) {
        t.mVCID = s.vcid;
        t.mInst = s.inst;
        snprintf(t.mIdentity, sizeof t.mIdentity, "%s", s.key);
    }
    static XdiRtn update(Tbl& t, xui8 vc, const xc8* key) {
        return t.mUpdate("VCID=%d AND mIdentity='%s'", vc, key);
    }
};

struct WcSide {
    using Rows = DhUidWcRows;
    using Tbl = SLD_UID_WCARD_TBL;
    static constexpr const xc8* kRead = "reading SLD_UID_WCARD_TBL";
    static SldWcData* rec(Rows& r) { return &r.mData; }
    static bool marker(const Rows&) { return false; }
    static void note(const Rows& r) {
        if (r.mVdnCut)
            DHLOG(LOG_MIN, "VDN of [%.128s] cut to %u characters", r.mKey, kVdnMax);
    }
    static void skip(SkippedRows& s, const Tbl& t) { s.add(t.mWCard, t.mVDN, t.mVCID, t.mInst); }
    static void setMoved(Tbl& t, const SldWcData* d, const xc8* key) {
        t.mVCID = d->mAddr.mVC;
        t.mInst = d->mAddr.mInst;
        snprintf(t.mWCard, sizeof t.mWCard, "%s", key);
        size_t vl = strnlen(d->mVdn, kVdnMax);
        memcpy(t.mVDN, d->mVdn, vl);
        t.mVDN[vl] = '\0';
    }
    static void setSkipped(Tbl& t, const SkippedRows::Row& s) {
        t.mVCID = s.vcid;
        t.mInst = s.inst;
        snprintf(t.mWCard, sizeof t.mWCard, "%s", s.key);
        snprintf(t.mVDN, sizeof t.mVDN, "%s", s.vdn);
    }
    static XdiRtn update(Tbl& t, xui8 vc, const xc8* key) {
        return t.mUpdate("VCID=%d AND mWCard='%s'", vc, key);
    }
};

// A failure of a pass: its cause, kept once, and the kind of cause without
// numbers, by which the retries' lines tell a new cause from the same one.
struct PassCause {
    bool ok = true;
    const xc8* kind = "";
    xc8 text[256] = {};
    void fail(const xc8* k, const xc8* fmt, ...) __attribute__((format(printf, 3, 4))) {
        ok = false;
        kind = k;
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
    }
};

const xc8* const kFixKind = "updating row ids";

// One table's read of the load: every row of the cluster into the table;
// rows held at another index than their stored row id are noted in `moved`,
// rows the full table refused whose stored id names an index in `skipped`.
template <class Side, class Hash>
void readRows(Hash* h, xui8 vc, typename Side::Rows& rows, typename Side::Tbl& tbl, xui32 cap,
              LoadTally& tally, MovedRows& moved, SkippedRows& skipped, PassCause& pc) {
    const bool absent = h->mGetHoldEleNum(vc) == 0;
    for (DhRowRead g = rows.mFirst(vc); g != dhRowRead_End; g = rows.mNext()) {
        if (g == dhRowRead_Fail) {
            pc.fail(Side::kRead, "%s", rows.mCause);
            break;
        }
        if (g == dhRowRead_Bad) {
            DHLOG(LOG_MAJ, "FAIL! row skipped: %s", rows.mCause);
            continue;
        }
        // The marker of a load in progress is no location.
        if (Side::marker(rows))
            continue;
        Side::note(rows);
        xui32 rIdx = 0;
        Placed p = placeRow(h, vc, rows, Side::rec(rows), absent, &rIdx);
        if (p == placedRefused) {
            ++tally.refused;
            if (rows.mRowId < cap)
                Side::skip(skipped, tbl);
            continue;
        }
        ++(p == placedNew ? tally.loaded : tally.present);
        if (rIdx != rows.mRowId)
            moved.add(rIdx);
    }
}

// The stored row id of each moved row set to the index of its entry.
template <class Side, class Hash>
void fixMoved(Hash* h, xui8 vc, const MovedRows& moved, typename Side::Tbl& tbl, PassCause& pc) {
    for (xui32 i = 0; pc.ok && i < moved.mCnt; ++i) {
        void* k = nullptr;
        xui32 kLen = 0;
        auto* rec = h->mGetGenBasePtrByIdx(vc, moved.mIdx[i]);
        if (rec == nullptr || h->mGetKeyByIdx(vc, moved.mIdx[i], &k, &kLen) != uTrue ||
            kLen > SLD_LOC_TEXT_LEN)
            continue;
        xc8 keyText[SLD_LOC_TEXT_SIZE];
        memcpy(keyText, k, kLen);
        keyText[kLen] = '\0';
        tbl.VCID = vc;
        tbl.mRowId = moved.mIdx[i];
        Side::setMoved(tbl, rec, keyText);
        XdiRtn r = Side::update(tbl, vc, keyText);
        if (!repairOk(r))
            pc.fail(kFixKind, "row id of [%s] not updated to %u (%d)", keyText, moved.mIdx[i], r);
    }
}

// The stored row id of each skipped row moved to `cap`, out of the range of
// indices.
template <class Side>
void fixSkipped(xui8 vc, const SkippedRows& skipped, xui32 cap, typename Side::Tbl& tbl,
                PassCause& pc) {
    for (xui32 i = 0; pc.ok && i < skipped.mCnt; ++i) {
        const SkippedRows::Row& s = skipped.mRows[i];
        tbl.VCID = vc;
        tbl.mRowId = cap;
        Side::setSkipped(tbl, s);
        XdiRtn r = Side::update(tbl, vc, s.key);
        if (!repairOk(r))
            pc.fail(kFixKind, "row id of [%s] not updated to %u (%d)", s.key, cap, r);
    }
}

// The main connection, opened again when a failure closed it: one attempt at
// the current host; after a failed attempt the next one goes to the other
// host. At most one attempt per load (`tried`), so that a load or its retry
// holds the event loop for one connection time-out at most.
bool reopenDb(bool* tried) {
    if (gXdiConn.mDbConn.mConnStatus != 0)
        return true;
    if (*tried)
        return false;
    *tried = true;
    if (xdiAltibaseReconnect(uFalse) == xdiRtn_SUCCESS)
        return true;
    gXdiConn.mConnScfg.mDbHostIdx = gXdiConn.mConnScfg.mDbHostIdx == 0 ? 1 : 0;
    return false;
}

// Whether the database holds the marker row of a load in progress.
enum class LoadMark { absent, present, unknown };

LoadMark askLoadMark(xui8 vc, xi32* count) {
    *count = xdiAltibaseGetCount("SLD_SIPMSG_LDINFO_TBL", 0, "VCID=%d AND mRowId=%u", vc,
                                 DH_LOC_LOAD_MARK_ROW_ID);
    return *count < 0 ? LoadMark::unknown : *count > 0 ? LoadMark::present : LoadMark::absent;
}

// The marker row written on the main connection, unless the database holds
// it already (`known`: the caller has just seen it). It is looked for first,
// since an insert of its present key would fail.
XdiRtn writeLoadMark(SLD_SIPMSG_LDINFO_TBL& t, xui8 vc, bool known) {
    if (known)
        return xdiRtn_SUCCESS;
    xi32 n = 0;
    const LoadMark m = askLoadMark(vc, &n);
    if (m == LoadMark::unknown)
        return n == XDI_COUNT_DISCONNECTED ? xdiRtn_DISCONNECTED : xdiRtn_SQL_ERROR;
    if (m == LoadMark::present)
        return xdiRtn_SUCCESS;
    t.VCID = vc;
    t.mRowId = DH_LOC_LOAD_MARK_ROW_ID;
    memcpy(t.mIdentity, DH_LOC_LOAD_MARK_KEY, sizeof t.mIdentity);
    t.mVCID = 0;
    t.mInst = 0;
    return t.mInsert();
}

const xi64 kLoadLineMs = 60000;

} // namespace

Boolean DhEntity::mXdiLoad() {
    if (mUidHash == nullptr || mUidWcHash == nullptr)
        return uFalse;
    // A load in progress (the segment's mark: a load of this process that
    // failed, or one that a hub killed during it left) goes on where the
    // tables hold what it took: it runs whatever the tables hold, and skips
    // the keys already present.
    bool resume = dhLocLoading(this) == uTrue;
    if (mShmHead == nullptr || mShmHead->mUseXdi != uTrue)
        return uFalse;
    const xui32 uidBefore = mUidHash->mGetHoldEleNum(mVcId);
    const xui32 wcBefore = mUidWcHash->mGetHoldEleNum(mVcId);
    const bool filled = uidBefore > 0 || wcBefore > 0;
    bool dbTried = false;
    bool markSeen = false; // the database's marker row was seen by this call
    const bool retry = resume && mLoadFailedHere;
    if (!resume && filled) {
        // Filled tables without the segment's mark: complete, or synchronised
        // from the mate while its load was in progress (the mark is not
        // synchronised). The database's marker row tells which.
        xi32 n = 0;
        const LoadMark m = reopenDb(&dbTried) ? askLoadMark(mVcId, &n) : LoadMark::unknown;
        if (m == LoadMark::absent)
            return uFalse;
        // Before anything else: changes stay off the mirror and deletes are
        // refused from here on.
        dhSetLocLoading(this, uTrue);
        resume = true;
        markSeen = m == LoadMark::present;
        if (markSeen)
            DHLOG(LOG_MIN,
                  "location load resumed: the database's marker row says a load was in progress "
                  "(on this host or its mate) [mUid=%u][mUidWc=%u]",
                  uidBefore, wcBefore);
        else
            DHLOG(LOG_MAJ,
                  "location load taken as in progress: the database cannot say whether a load "
                  "was (%s), so the tables may not be whole; changes are kept off the mirror and "
                  "deletes refused until the load completes [mUid=%u][mUidWc=%u]",
                  gXdiConn.mDbConn.mConnStatus == 0 ? "no connection" : "the query failed",
                  uidBefore, wcBefore);
    } else if (!resume) {
        // Before the first insert: a kill from here on leaves the mark.
        dhSetLocLoading(this, uTrue);
    } else if (!retry) {
        DHLOG(LOG_MIN,
              "location load resumed: the segment's mark says a load was in progress "
              "[mUid=%u][mUidWc=%u]",
              uidBefore, wcBefore);
    } else {
        ++mLoadRetries;
    }

    // The marker row before the first insert as well, so that the mate, whose
    // tables follow these, learns that a load is in progress.
    PassCause read;
    if (!reopenDb(&dbTried)) {
        read.fail("opening the database connection", "the database connection could not be opened");
    } else {
        XdiRtn r = writeLoadMark(mUidTbl, mVcId, markSeen);
        if (r != xdiRtn_SUCCESS)
            read.fail("writing the load's marker row", "the load's marker row not written (%d)", r);
    }

    const xui32 uidCap = mUidHash->mGetMaxEleNum();
    const xui32 wcCap = mUidWcHash->mGetMaxEleNum();
    LoadTally uidT, wcT;
    MovedRows movedUid(read.ok ? uidCap : 0);
    SkippedRows skippedUid;
    DhUidRows ur(&mUidTbl);
    if (read.ok)
        readRows<UidSide>(mUidHash, mVcId, ur, mUidTbl, uidCap, uidT, movedUid, skippedUid, read);
    MovedRows movedWc(read.ok ? wcCap : 0);
    SkippedRows skippedWc;
    DhUidWcRows wr(&mUidWcTbl);
    if (read.ok)
        readRows<WcSide>(mUidWcHash, mVcId, wr, mUidWcTbl, wcCap, wcT, movedWc, skippedWc, read);
    gssAppCommit(mGss);

    // The shadow requests name rows by cluster and row id, so every loaded
    // row's stored id must be the index of its entry, and no other row may
    // keep an index. Fixed on the main connection (the load sends no shadow
    // requests); a fix that fails fails the load, whose retry fixes again.
    // After a failed read what was loaded is fixed all the same, so that
    // its rows are right while the retry waits.
    PassCause fix;
    if (movedUid.mLost + movedWc.mLost + skippedUid.mLost + skippedWc.mLost != 0)
        fix.fail("no memory", "no memory for the row ids to update");
    fixMoved<UidSide>(mUidHash, mVcId, movedUid, mUidTbl, fix);
    fixMoved<WcSide>(mUidWcHash, mVcId, movedWc, mUidWcTbl, fix);
    fixSkipped<UidSide>(mVcId, skippedUid, uidCap, mUidTbl, fix);
    fixSkipped<WcSide>(mVcId, skippedWc, wcCap, mUidWcTbl, fix);
    // Rows skipped for a text longer than its field cannot be named by
    // their key: their ids leave the range of indices by the length test.
    if (fix.ok && ur.mBad > 0) {
        XdiRtn r = dhLocParkOverLong(false, mVcId, uidCap);
        if (!repairOk(r))
            fix.fail(kFixKind, "row ids of over-long identities not updated (%d)", r);
    }
    if (fix.ok && wr.mBad > 0) {
        XdiRtn r = dhLocParkOverLong(true, mVcId, wcCap);
        if (!repairOk(r))
            fix.fail(kFixKind, "row ids of over-long wildcards not updated (%d)", r);
    }
    const bool ok = read.ok && fix.ok;
    const PassCause& cause = read.ok ? fix : read;

    // A failure says itself when its cause is new and at the first retry that
    // meets it again; later retries of the same cause write their lines at
    // DEB0 and are counted in one line a minute at most.
    bool loud = true;
    if (!ok) {
        if (strcmp(cause.kind, mLoadFailKind) != 0) {
            mLoadFailKind = cause.kind;
            mLoadKindRetries = retry ? 1 : 0;
        } else if (retry && ++mLoadKindRetries > 1) {
            loud = false;
        }
    }
    const xui32 lev = loud ? LOG_MAJ : LOG_DEB0;
    if (retry)
        DHLOG(loud ? LOG_MIN : LOG_DEB0,
              "location load from the database: retry %u [mUid=%u][mUidWc=%u]", mLoadRetries,
              uidBefore, wcBefore);
    if (!read.ok && !fix.ok)
        DHLOG(lev, "FAIL! %s", fix.text);

    const xui32 uidHeld = mUidHash->mGetHoldEleNum(mVcId);
    const xui32 wcHeld = mUidWcHash->mGetHoldEleNum(mVcId);
    DHLOG(ok ? LOG_INFO : lev,
          "location load totals: identities %u loaded, %u present, %u over-long skipped, %u "
          "refused; wildcards %u loaded, %u present, %u over-long skipped, %u refused",
          uidT.loaded, uidT.present, ur.mBad, uidT.refused, wcT.loaded, wcT.present, wr.mBad,
          wcT.refused);
    if (!ok) {
        mLoadFailedHere = true;
        mArmLoadRetry();
        DHLOG(lev,
              "FAIL! loading... user location info. from CSM [mUid=%d][mUidWc=%d]: %s; retried "
              "every %u s",
              uidHeld, wcHeld, cause.text, kLoadRetryMs / 1000);
        const xi64 now = worldMs();
        if (loud) {
            mLoadQuiet = 0;
            mLoadLineMs = now;
        } else {
            ++mLoadQuiet;
            if (now - mLoadLineMs >= kLoadLineMs) {
                DHLOG(LOG_MAJ,
                      "location load from the database: %u more retries failed (%u in all): %s; "
                      "retried every %u s",
                      mLoadQuiet, mLoadRetries, cause.text, kLoadRetryMs / 1000);
                mLoadQuiet = 0;
                mLoadLineMs = now;
            }
        }
        return uTrue;
    }
    if (resume)
        DHLOG(LOG_MIN, "location load from the database complete after %u retries", mLoadRetries);
    // Every row read and every row id fixed: the rows may be named by the
    // entries' indices from now on, and no load is in progress for the mate
    // either. A marker that stays only makes the next activation that finds
    // it read the rows again, which finds every key present.
    XdiRtn dr = mUidTbl.mDelete("VCID=%d AND mRowId=%u", mVcId, DH_LOC_LOAD_MARK_ROW_ID);
    if (!repairOk(dr))
        DHLOG(LOG_MAJ,
              "location load complete, but its marker row was not deleted (%d): an activation "
              "that finds it reads the rows again",
              dr);
    dhSetLocLoading(this, uFalse);
    mLoadFailedHere = false;
    mLoadRetries = 0;
    mLoadFailKind = "";
    mLoadKindRetries = 0;
    mLoadQuiet = 0;
    mDisarmLoadRetry();
    DHLOG(LOG_INFO, "loading... user location info. from CSM [mUid=%d][mUidWc=%d]", uidHeld,
          wcHeld);
    mCloseLoadGates();
    if (resume && mLoadDoneFn != nullptr)
        mLoadDoneFn(mLoadDoneArg);
    return uTrue;
}

Boolean DhEntity::mXdiLoadPending() const {
    return dhLocLoading(this);
}

void DhEntity::mXdiLoadStop() {
    if (mLoadTimer == nullptr)
        return;
    mDisarmLoadRetry();
    DHLOG(LOG_MIN, "location load retry stopped: the next activation loads");
}

void DhEntity::sLoadRetry(BkWorld*, BkSensorTimer* t) {
    DhEntity* self = static_cast<DhEntity*>(t->mUserPtr);
    // A one-shot timer: the world lets it go after this call.
    self->mLoadTimer = nullptr;
    if (dhLocLoading(self) == uTrue)
        self->mXdiLoad();
}

void DhEntity::mArmLoadRetry() {
    if (mLoadTimer != nullptr)
        return;
    if (mWorld == nullptr) {
        DHLOG(LOG_MAJ, "FAIL! no event world: the location load is retried at the next activation");
        return;
    }
    BkSensorTimerOpt opt;
    bkSensorTimerOptSetDefault(&opt);
    opt.mHandleTimer = sLoadRetry;
    opt.mInitial = kLoadRetryMs;
    opt.mReload = kLoadRetryMs;
    opt.mRepeatNum = 1;
    opt.mMinGuardTime = 0;
    opt.mUserPtr = this;
    BkSensorTimer* t = nullptr;
    if (bkWorldRegister(mWorld, &opt, &t) != bkRtn_SUCCESS || t == nullptr) {
        DHLOG(LOG_MAJ, "FAIL! location load retry timer: the load is retried at the next "
                       "activation");
        return;
    }
    mLoadTimer = t;
}

void DhEntity::mDisarmLoadRetry() {
    if (mLoadTimer != nullptr && mWorld != nullptr)
        bkWorldUnregister(mWorld, mLoadTimer);
    mLoadTimer = nullptr;
}

Boolean DhEntity::mXdiDisconnect() {
    xdiAltibaseDisconnect();
    return uTrue;
}
