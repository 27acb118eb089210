// The marks of the location tables in the segment, and the load's marker
// row and the mirror stamp on every database host.
#include "DhLocState.h"

#include "DhEntity.h"
#include "DhLocTablesRows.h"
#include "DhLog.h"
#include "XdiAltibase.h"
#include "XdiConn.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

const xui8 kCompleteMark = 0x4C;
const xui8 kWholeMark = 0x57;

void setMark(DhEntity* dh, xui32 i, xui8 v) {
    if (dh != nullptr)
        dh->mGetLocTablesRows().mSetLocMark(i, v);
}

xui8 getMark(const DhEntity* dh, xui32 i) {
    return dh != nullptr ? dh->mGetLocTablesRows().mLocMark(i) : 0;
}

const char* const kTbl = "SLD_SIPMSG_LDINFO_TBL";

xui16 mainIdx() {
    const xui16 i = gXdiConn.mConnScfg.mDbHostIdx;
    return i < 2 ? i : 0;
}

// Whether host idx is configured and another host than host 1 - idx.
bool hostConfigured(xui16 idx) {
    const XdiConnScfg& c = gXdiConn.mConnScfg;
    return gXdiConn.mIsValid && idx < 2 && c.mDbHost[idx][0] != '\0' &&
           strcmp(c.mDbHost[idx], c.mDbHost[1 - idx]) != 0;
}

// Whether a host other than the main connection's is configured.
bool dhLocOtherHost() {
    return hostConfigured((xui16)(1 - mainIdx()));
}

// The active hub's watch of its hosts (dhLocWatchHosts): the hosts lost
// since the generation was last raised, and whom to tell of a new loss.
struct HostWatch {
    void (*mLost)(void*) = nullptr;
    void* mArg = nullptr;
    bool mLostHost[2] = {false, false};
    bool mRaising = false; // the raise's own failures are not losses
    xui32 mKnown = 0;      // the highest generation this process read or wrote
};
HostWatch sWatch;

void noteLost(xui16 idx) {
    if (sWatch.mLost == nullptr || sWatch.mRaising || idx >= 2 || !hostConfigured(idx) ||
        sWatch.mLostHost[idx])
        return;
    sWatch.mLostHost[idx] = true;
    sWatch.mLost(sWatch.mArg);
}

// A host the main connection is not on (by default the other one), for the
// rows that must be on every host: one connection attempt, closed again
// when done.
class OtherDb {
  public:
    OtherDb() : OtherDb((xui16)(1 - mainIdx())) {}
    explicit OtherDb(xui16 idx) {
        const XdiConnScfg& c = gXdiConn.mConnScfg;
        if (!hostConfigured(idx)) {
            mNone = true;
            return;
        }
        snprintf(mHost, sizeof mHost, "%s", c.mDbHost[idx]);
        // One attempt a turn: a host that did not answer is not waited for
        // again in the same turn.
        if (sFailedTurn[idx] == sTurn)
            return;
        mUp = xdiAltibaseConnect(sName, c.mDbHost[idx], c.mDbPort, c.mUserId, c.mUserPasswd,
                                 uFalse) == xdiRtn_SUCCESS;
        if (!mUp)
            sFailed(idx);
        mIdx = idx;
    }
    ~OtherDb() {
        if (mUp)
            xdiAltibaseDisconnect(sName);
    }
    OtherDb(const OtherDb&) = delete;
    OtherDb& operator=(const OtherDb&) = delete;
    // A statement it failed: the host did not answer, and is left alone for
    // the rest of the turn.
    void mFailed() {
        if (!mUp)
            return;
        sFailed(mIdx);
        xdiAltibaseDisconnect(sName);
        mUp = false;
    }
    // Host idx did not answer in this turn.
    static void sFailed(xui16 idx) {
        sFailedTurn[idx] = sTurn;
        noteLost(idx);
    }
    bool mNone = false; // no other host is configured
    bool mUp = false;
    xui16 mIdx = 0;
    xc8 mHost[XDI_CONF_LEN] = {};
    static xc8 sName[];
    static xui64 sTurn;
    static xui64 sFailedTurn[2]; // by host index
};
xc8 OtherDb::sName[] = "DB_MK";
xui64 OtherDb::sTurn = 1;
xui64 OtherDb::sFailedTurn[2] = {0, 0};

// Rows of the cluster at rowId on the main connection (conn null) or the
// named one; < 0: no answer.
xi32 countAt(xc8* conn, xui8 vc, xui32 rowId) {
    if (conn == nullptr)
        return xdiAltibaseGetCount(kTbl, 0, "VCID=%d AND mRowId=%u", vc, rowId);
    return xdiAltibaseGetCount(conn, kTbl, 0, "VCID=%d AND mRowId=%u", vc, rowId);
}

#define DH_STAMP_COND "VCID=%d AND mRowId=%u AND mVCID=%u AND mInst=%u"
// A marker not written by this segment's load.
#define DH_FOREIGN_MARK_COND "VCID=%d AND mRowId=%u AND NOT (mVCID=%u AND mInst=%u)"
xi32 countForeignMarker(xc8* conn, xui8 vc, const DhLocStamp& own) {
    if (conn == nullptr)
        return xdiAltibaseGetCount(kTbl, 0, DH_FOREIGN_MARK_COND, vc, DH_LOC_LOAD_MARK_ROW_ID,
                                   own.mHost, own.mSegment);
    return xdiAltibaseGetCount(conn, kTbl, 0, DH_FOREIGN_MARK_COND, vc, DH_LOC_LOAD_MARK_ROW_ID,
                               own.mHost, own.mSegment);
}
xi32 countStamp(xc8* conn, xui8 vc, const DhLocStamp& s) {
    if (conn == nullptr)
        return xdiAltibaseGetCount(kTbl, 0, DH_STAMP_COND, vc, DH_LOC_STAMP_ROW_ID, s.mHost,
                                   s.mSegment);
    return xdiAltibaseGetCount(conn, kTbl, 0, DH_STAMP_COND, vc, DH_LOC_STAMP_ROW_ID, s.mHost,
                               s.mSegment);
}

bool gone(XdiRtn r) {
    return r == xdiRtn_SUCCESS || r == xdiRtn_NO_DATA;
}

// A state row (the stamp, the marker) given its writer, or put in.
#define DH_STATE_ROW_UPD                                                                           \
    "UPDATE SLD_SIPMSG_LDINFO_TBL SET mVCID = %u, mInst = %u WHERE VCID = %d AND mRowId = %u"
#define DH_STATE_ROW_INS                                                                           \
    "INSERT INTO SLD_SIPMSG_LDINFO_TBL (VCID,mRowId,mIdentity,mVCID,mInst) VALUES "                \
    "(%d,%u,'%s',%u,%u)"
// A state row's key held by a row under another row id (another writer's,
// or a row an operator moved): the insert of the state row fails for its
// data on every host alike, which is no host failing. The row is put right
// by its key: given the state row's row id and writer.
#define DH_STATE_ROW_BY_KEY                                                                        \
    "UPDATE SLD_SIPMSG_LDINFO_TBL SET mRowId = %u, mVCID = %u, mInst = %u WHERE VCID = %d AND "    \
    "mIdentity = '%s' AND mRowId <> %u"
XdiRtn stateRowByKey(xc8* conn, xui8 vc, xui32 rowId, const xc8* key, const DhLocStamp& s,
                     XdiRtn failed) {
    const XdiRtn r = conn == nullptr ? xdiAltibaseSQLExecute(DH_STATE_ROW_BY_KEY, rowId, s.mHost,
                                                             s.mSegment, vc, key, rowId)
                                     : xdiAltibaseSQLExecute(conn, DH_STATE_ROW_BY_KEY, rowId,
                                                             s.mHost, s.mSegment, vc, key, rowId);
    if (r == xdiRtn_SUCCESS)
        DHLOG(LOG_MAJ,
              "location %s row's insert failed (%d): its key was held by a row under another row "
              "id, which is put right by its key",
              rowId == DH_LOC_STAMP_ROW_ID ? "mirror stamp" : "load marker", failed);
    return r == xdiRtn_SUCCESS ? r : failed;
}

XdiRtn stampWrite(xc8* conn, xui8 vc, const DhLocStamp& s) {
    XdiRtn r = conn == nullptr ? xdiAltibaseSQLExecute(DH_STATE_ROW_UPD, s.mHost, s.mSegment, vc,
                                                       DH_LOC_STAMP_ROW_ID)
                               : xdiAltibaseSQLExecute(conn, DH_STATE_ROW_UPD, s.mHost, s.mSegment,
                                                       vc, DH_LOC_STAMP_ROW_ID);
    if (r != xdiRtn_NO_DATA)
        return r;
    r = conn == nullptr ? xdiAltibaseSQLExecute(DH_STATE_ROW_INS, vc, DH_LOC_STAMP_ROW_ID,
                                                DH_LOC_STAMP_KEY, s.mHost, s.mSegment)
                        : xdiAltibaseSQLExecute(conn, DH_STATE_ROW_INS, vc, DH_LOC_STAMP_ROW_ID,
                                                DH_LOC_STAMP_KEY, s.mHost, s.mSegment);
    if (r == xdiRtn_SUCCESS || r == xdiRtn_DISCONNECTED)
        return r;
    return stateRowByKey(conn, vc, DH_LOC_STAMP_ROW_ID, DH_LOC_STAMP_KEY, s, r);
}

#define DH_MARK_DEL "DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE VCID = %d AND mRowId = %u"

// The state byte: the state in its low seven bits, the marker owed in the
// top one; 0x64, an older version's "marker left", is none with it owed.
const xui8 kOwedBit = 0x80;
const xui8 kOldMarkerLeft = 0x64;

xui8 stateByte(DhLocLoadState state, bool owed) {
    if (owed && state == dhLocLoadNone)
        return kOldMarkerLeft;
    return (xui8)((xui8)state | (owed ? kOwedBit : 0));
}

bool owedIn(xui8 b) {
    return (b & kOwedBit) != 0 || b == kOldMarkerLeft;
}

} // namespace

// Four times a text of 32 characters each.
#define DH_LOAD_MARK_TEXT                                                                          \
    "#vorm#location-load-in-progress#"                                                             \
    "#vorm#location-load-in-progress#"                                                             \
    "#vorm#location-load-in-progress#"                                                             \
    "#vorm#location-load-in-progress#"
#define DH_STAMP_TEXT                                                                              \
    "#vorm#location-mirror-stamp#####"                                                             \
    "#vorm#location-mirror-stamp#####"                                                             \
    "#vorm#location-mirror-stamp#####"                                                             \
    "#vorm#location-mirror-stamp#####"
static_assert(sizeof DH_LOAD_MARK_TEXT == SLD_LOC_TEXT_SIZE, "the marker's key fills its field");
static_assert(sizeof DH_STAMP_TEXT == SLD_LOC_TEXT_SIZE, "the stamp's key fills its field");
const xc8 DH_LOC_LOAD_MARK_KEY[SLD_LOC_TEXT_SIZE] = DH_LOAD_MARK_TEXT;

// The marker's key as written while only database host idx + 1 has taken it
// (the key above says every configured host, as an older writer's did).
#define DH_LOAD_MARK_HEAD                                                                          \
    "#vorm#location-load-in-progress#"                                                             \
    "#vorm#location-load-in-progress#"                                                             \
    "#vorm#location-load-in-progress#"
static const xc8 kMarkTakenBy[2][SLD_LOC_TEXT_SIZE] = {
    DH_LOAD_MARK_HEAD "#vorm#taken-by-database-host-1##",
    DH_LOAD_MARK_HEAD "#vorm#taken-by-database-host-2##"};
static_assert(sizeof(DH_LOAD_MARK_HEAD "#vorm#taken-by-database-host-1##") == SLD_LOC_TEXT_SIZE,
              "the marker's key fills its field");
const xc8 DH_LOC_STAMP_KEY[SLD_LOC_TEXT_SIZE] = DH_STAMP_TEXT;

void dhSetLocComplete(DhEntity* dh, Boolean complete) {
    setMark(dh, 0, complete == uTrue ? kCompleteMark : 0);
}

Boolean dhLocComplete(const DhEntity* dh) {
    return getMark(dh, 0) == kCompleteMark ? uTrue : uFalse;
}

// The state byte changed by f, whose result depends on what it holds: the
// hub (the marker's delete) and the worker (a pass parking) both write it,
// so a change made between the read and the write is not lost.
template <class F> static void changeStateByte(DhEntity* dh, F f) {
    if (dh == nullptr)
        return;
    DhLocTablesRows& t = dh->mGetLocTablesRows();
    for (int tries = 0; tries < 64; ++tries) {
        const xui8 b = t.mLocMark(1);
        if (t.mSwapLocMark(1, b, f(b)))
            return;
    }
    setMark(dh, 1, f(t.mLocMark(1)));
}

static DhLocLoadState stateIn(xui8 b) {
    const xui8 st = b == kOldMarkerLeft ? 0 : (xui8)(b & ~kOwedBit);
    switch (st) {
    case dhLocLoadNone:
    case dhLocLoadRunning:
    case dhLocLoadUndecided:
    case dhLocLoadKeeping:
    case dhLocLoadDoubt:
    case dhLocLoadSetAside:
    case dhLocLoadRestoring:
    case dhLocLoadRestored:
        return (DhLocLoadState)st;
    default:
        return dhLocLoadUndecided;
    }
}

void dhSetLocLoadState(DhEntity* dh, DhLocLoadState state) {
    changeStateByte(dh, [state](xui8 b) { return stateByte(state, owedIn(b)); });
}

bool dhSwapLocLoadState(DhEntity* dh, DhLocLoadState from, DhLocLoadState to) {
    if (dh == nullptr)
        return false;
    DhLocTablesRows& t = dh->mGetLocTablesRows();
    for (int tries = 0; tries < 64; ++tries) {
        const xui8 b = t.mLocMark(1);
        if (stateIn(b) != from)
            return false;
        if (t.mSwapLocMark(1, b, stateByte(to, owedIn(b))))
            return true;
    }
    return false;
}

DhLocLoadState dhLocLoadState(const DhEntity* dh) {
    return stateIn(getMark(dh, 1));
}

void dhSetLocMarkerOwed(DhEntity* dh, Boolean owed) {
    const bool o = owed == uTrue;
    changeStateByte(dh, [o](xui8 b) { return stateByte(stateIn(b), o); });
}

Boolean dhLocMarkerOwed(const DhEntity* dh) {
    return owedIn(getMark(dh, 1)) ? uTrue : uFalse;
}

Boolean dhLocLoading(const DhEntity* dh) {
    const DhLocLoadState s = dhLocLoadState(dh);
    return s == dhLocLoadRunning || s == dhLocLoadUndecided ? uTrue : uFalse;
}

Boolean dhLocMirrorOff(const DhEntity* dh) {
    const DhLocLoadState s = dhLocLoadState(dh);
    return s == dhLocLoadRunning || s == dhLocLoadUndecided || dhLocParkingDue(dh) == uTrue
               ? uTrue
               : uFalse;
}

Boolean dhLocParkingDue(const DhEntity* dh) {
    const DhLocLoadState s = dhLocLoadState(dh);
    return s == dhLocLoadKeeping || s == dhLocLoadDoubt || s == dhLocLoadRestoring ? uTrue : uFalse;
}

Boolean dhLocInDoubt(const DhEntity* dh) {
    const DhLocLoadState s = dhLocLoadState(dh);
    return s == dhLocLoadDoubt || s == dhLocLoadSetAside || s == dhLocLoadRestoring ||
                   s == dhLocLoadRestored
               ? uTrue
               : uFalse;
}

Boolean dhLocDeletesRefused(const DhEntity* dh) {
    const DhLocLoadState s = dhLocLoadState(dh);
    return s == dhLocLoadRunning || s == dhLocLoadUndecided ? uTrue : uFalse;
}

DhLocDelete dhLocDeleteRule(DhLocLoadState state, bool allPlaced) {
    switch (state) {
    case dhLocLoadNone:
        return DhLocDelete::byRowId;
    case dhLocLoadRunning:
        return allPlaced ? DhLocDelete::byKey : DhLocDelete::refused;
    case dhLocLoadKeeping:
    case dhLocLoadDoubt:
    case dhLocLoadSetAside:
    case dhLocLoadRestoring:
    case dhLocLoadRestored:
        return DhLocDelete::byKey;
    case dhLocLoadUndecided:
        break;
    }
    return DhLocDelete::refused;
}

void dhSetLocLoading(DhEntity* dh, Boolean loading) {
    dhSetLocLoadState(dh, loading == uTrue ? dhLocLoadRunning : dhLocLoadNone);
}

void dhSetLocWhole(DhEntity* dh, Boolean whole) {
    setMark(dh, 2, whole == uTrue ? kWholeMark : 0);
    if (whole == uTrue && dh != nullptr)
        dh->mGetLocTablesRows().mSetLocJudged(0);
}

Boolean dhLocWhole(const DhEntity* dh) {
    return getMark(dh, 2) == kWholeMark ? uTrue : uFalse;
}

xui32 dhLocSettleMs = 30000;

// The judgement's time in tenths of a second, rounded up (so that the
// settle is never cut short), plus one: 0 is none.
void dhSetLocJudged(DhEntity* dh, xi64 nowMs) {
    if (dh == nullptr)
        return;
    const xi64 v = nowMs <= 0 ? 1 : (nowMs + 99) / 100 + 1;
    dh->mGetLocTablesRows().mSetLocJudged(v > (xi64)UINT32_MAX ? UINT32_MAX : (xui32)v);
}

xi64 dhLocWholeFrom(DhEntity* dh, xi64 nowMs) {
    if (dh == nullptr)
        return nowMs + dhLocSettleMs;
    xui32 v = dh->mGetLocTablesRows().mLocJudged();
    if (v == 0) {
        dhSetLocJudged(dh, nowMs);
        v = dh->mGetLocTablesRows().mLocJudged();
    }
    return (xi64)(v - 1) * 100 + dhLocSettleMs;
}

// Marker rows on the main connection (conn null) or the named one: any
// writer's, those another host or segment wrote, and the hosts the latter
// say took them (bit idx: database host idx + 1); mAny < 0: no answer.
struct MarkerCount {
    xi32 mAny = -1;
    xi32 mForeign = -1;
    xui8 mTaken = 0;
};

static xi32 countForeignKey(xc8* conn, xui8 vc, const DhLocStamp& own, const xc8* key) {
    const xc8* cond = DH_FOREIGN_MARK_COND " AND mIdentity='%s'";
    if (conn == nullptr)
        return xdiAltibaseGetCount(kTbl, 0, cond, vc, DH_LOC_LOAD_MARK_ROW_ID, own.mHost,
                                   own.mSegment, key);
    return xdiAltibaseGetCount(conn, kTbl, 0, cond, vc, DH_LOC_LOAD_MARK_ROW_ID, own.mHost,
                               own.mSegment, key);
}

// The configured hosts as bits.
static xui8 configuredHosts() {
    xui8 all = 0;
    for (xui16 i = 0; i < 2; ++i)
        if (hostConfigured(i) ||
            (i == mainIdx() && gXdiConn.mIsValid && gXdiConn.mConnScfg.mDbHost[i][0] != '\0'))
            all |= (xui8)(1u << i);
    return all;
}

static MarkerCount countMarkers(xc8* conn, xui8 vc, const DhLocStamp& own) {
    MarkerCount m;
    m.mAny = countAt(conn, vc, DH_LOC_LOAD_MARK_ROW_ID);
    m.mForeign = m.mAny > 0 ? countForeignMarker(conn, vc, own) : m.mAny;
    if (m.mForeign <= 0)
        return m;
    // A key that names one host says that host alone took it; any other
    // (the key for all, an older writer's) says every configured host.
    xi32 named = 0;
    for (xui16 i = 0; i < 2; ++i) {
        const xi32 n = countForeignKey(conn, vc, own, kMarkTakenBy[i]);
        if (n < 0) {
            m.mAny = m.mForeign = n;
            return m;
        }
        if (n > 0)
            m.mTaken |= (xui8)(1u << i);
        named += n;
    }
    if (m.mForeign > named)
        m.mTaken |= configuredHosts();
    return m;
}

DhLocMarkers dhLocMarkersSeen(xui8 vcId, const DhLocStamp& own, bool other) {
    DhLocMarkers r;
    const xui16 mi = mainIdx();
    const xui16 oi = (xui16)(1 - mi);
    MarkerCount seen[2];
    seen[mi] = countMarkers(nullptr, vcId, own);
    if (seen[mi].mAny < 0)
        return r;
    r.mAnswered = true;
    if (dhLocOtherHost() && other) {
        OtherDb db;
        if (db.mUp) {
            seen[oi] = countMarkers(OtherDb::sName, vcId, own);
            if (seen[oi].mAny < 0)
                db.mFailed();
        }
    }
    // The hosts that took the write of a marker held where asked: a host
    // that missed it (down, full or failing then) proves nothing by lacking
    // it; one that took it and lacks it took a delete.
    xui8 taken = 0;
    for (int i = 0; i < 2; ++i) {
        r.mAny = r.mAny || seen[i].mAny > 0;
        if (seen[i].mForeign > 0) {
            r.mForeign = true;
            taken |= (xui8)(seen[i].mTaken | (1u << i));
        }
    }
    // A host not configured (any more) is asked nothing and proves nothing.
    taken &= configuredHosts();
    if (!r.mForeign) {
        // Nothing held where asked: settled only where every configured host
        // answered; one that did not may hold a marker the others missed.
        for (int i = 0; i < 2; ++i)
            if ((configuredHosts() & (1u << i)) != 0 && seen[i].mAny < 0)
                r.mPending = true;
        return r;
    }
    bool allAnswer = true;
    for (int i = 0; i < 2; ++i) {
        if ((taken & (1u << i)) == 0)
            continue;
        if (seen[i].mAny < 0)
            allAnswer = false;
        else if (seen[i].mForeign == 0)
            r.mFinished = true;
    }
    r.mAgreed = !r.mFinished && allAnswer;
    r.mPending = !r.mFinished && !allAnswer;
    return r;
}

namespace {
// A key read from the table as an SQL literal's text: its quotes doubled.
struct KeyLiteral {
    explicit KeyLiteral(const xc8* key) {
        size_t n = 0;
        for (const xc8* p = key; *p != '\0' && n + 2 < sizeof mText; ++p) {
            mText[n++] = *p;
            if (*p == '\'')
                mText[n++] = '\'';
        }
        mText[n] = '\0';
    }
    xc8 mText[2 * SLD_LOC_TEXT_SIZE + 1];
};
} // namespace

// The state row under rowId whose key is the least above after (any key
// where after is null), read into key; false where there is none or no
// answer (r says which).
static bool stateKeyAbove(xc8* conn, xui8 vc, xui32 rowId, const xc8* after,
                          xc8 (&key)[SLD_LOC_TEXT_SIZE + 1], XdiRtn* r) {
    const xc8* q = "SELECT MIN(mIdentity) FROM SLD_SIPMSG_LDINFO_TBL WHERE VCID=%d AND mRowId=%u "
                   "AND mIdentity > '%s'";
    const KeyLiteral lit(after == nullptr ? "" : after);
    *r = xdiAltibaseGetText(conn, key, sizeof key, q, vc, rowId, lit.mText);
    return *r == xdiRtn_SUCCESS && key[0] != '\0';
}

// Another writer's state row deleted by its key, alone (this segment's
// too where ownToo). Replayed on the other host by its replication, maybe
// late, the delete takes that very row there and, but where ownToo, never
// one of this segment's, which this hub may have written there itself
// since (its own marker, under the same key).
static XdiRtn foreignRowDelete(xc8* conn, xui8 vc, xui32 rowId, const xc8* key,
                               const DhLocStamp& own, bool ownToo) {
    const KeyLiteral lit(key);
    if (ownToo) {
        const xc8* del = "DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE VCID = %d AND mRowId = %u AND "
                         "mIdentity = '%s'";
        return conn == nullptr ? xdiAltibaseSQLExecute(del, vc, rowId, lit.mText)
                               : xdiAltibaseSQLExecute(conn, del, vc, rowId, lit.mText);
    }
    const xc8* del = "DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE VCID = %d AND mRowId = %u AND "
                     "mIdentity = '%s' AND NOT (mVCID = %u AND mInst = %u)";
    return conn == nullptr
               ? xdiAltibaseSQLExecute(del, vc, rowId, lit.mText, own.mHost, own.mSegment)
               : xdiAltibaseSQLExecute(conn, del, vc, rowId, lit.mText, own.mHost, own.mSegment);
}

static XdiRtn markerInsert(xc8* conn, xui8 vcId, const DhLocStamp& own, const xc8* key) {
    XdiRtn r;
    if (conn != nullptr) {
        r = xdiAltibaseSQLExecute(conn, DH_STATE_ROW_INS, vcId, DH_LOC_LOAD_MARK_ROW_ID, key,
                                  own.mHost, own.mSegment);
    } else {
        SLD_SIPMSG_LDINFO_TBL t;
        t.VCID = vcId;
        t.mRowId = DH_LOC_LOAD_MARK_ROW_ID;
        memcpy(t.mIdentity, key, sizeof t.mIdentity);
        t.mVCID = own.mHost;
        t.mInst = own.mSegment;
        r = t.mInsert();
    }
    if (r == xdiRtn_SUCCESS || r == xdiRtn_DISCONNECTED)
        return r;
    return stateRowByKey(conn, vcId, DH_LOC_LOAD_MARK_ROW_ID, key, own, r);
}

// The marker on the main connection (conn null) or the named one, under
// key: made this segment's where one is there already (a load this one
// resumes). Never by a change of key in place: each host may have put in
// its own marker, under a key naming it, while the replication between
// them lagged, and taken the other's since (even between a read and a
// write here); set to one key, two rows would break the table's key and
// the load could never write its marker. The row under key is made this
// segment's, or put in, first, so a kill leaves a marker; then other
// writers' rows go, each by its own key. This segment's rows under other
// keys go only with the main host's last write, the key for every host:
// by then the other host holds that key too, and no delete replayed
// across can leave either host without a marker of this load.
static XdiRtn markerWriteOn(xc8* conn, xui8 vcId, const DhLocStamp& own, const xc8* key) {
    const bool dropOwn =
        conn == nullptr && strncmp(key, DH_LOC_LOAD_MARK_KEY, SLD_LOC_TEXT_SIZE) == 0;
    const xi32 n = countAt(conn, vcId, DH_LOC_LOAD_MARK_ROW_ID);
    if (n < 0)
        return n == XDI_COUNT_DISCONNECTED ? xdiRtn_DISCONNECTED : xdiRtn_SQL_ERROR;
    if (n == 0)
        return markerInsert(conn, vcId, own, key);
    const xc8* upd = "UPDATE SLD_SIPMSG_LDINFO_TBL SET mVCID = %u, mInst = %u WHERE VCID = %d AND "
                     "mRowId = %u AND mIdentity = '%s'";
    XdiRtn r = conn == nullptr ? xdiAltibaseSQLExecute(upd, own.mHost, own.mSegment, vcId,
                                                       DH_LOC_LOAD_MARK_ROW_ID, key)
                               : xdiAltibaseSQLExecute(conn, upd, own.mHost, own.mSegment, vcId,
                                                       DH_LOC_LOAD_MARK_ROW_ID, key);
    if (r == xdiRtn_NO_DATA)
        r = markerInsert(conn, vcId, own, key);
    if (r != xdiRtn_SUCCESS)
        return r;
    // The marker is written: what is left of other writers' rows is said,
    // not a failure of the write (the next write, or the load's end, takes
    // them). A lost link is one.
    xc8 other[SLD_LOC_TEXT_SIZE + 1];
    const xc8* after = nullptr;
    int deleted = 0;
    for (int i = 0; i < 8 && stateKeyAbove(conn, vcId, DH_LOC_LOAD_MARK_ROW_ID, after, other, &r);
         ++i) {
        if (strncmp(other, key, SLD_LOC_TEXT_SIZE) != 0) {
            r = foreignRowDelete(conn, vcId, DH_LOC_LOAD_MARK_ROW_ID, other, own, dropOwn);
            if (r == xdiRtn_SUCCESS)
                ++deleted;
            else if (r != xdiRtn_NO_DATA)
                break;
        }
        after = other;
    }
    if (deleted > 1)
        DHLOG(LOG_MIN,
              "location load marker: %d other rows under its row id on %s deleted (hosts whose "
              "replication lagged each took some); this load's stands for them",
              deleted, conn == nullptr ? "the main connection's host" : "the other host");
    if (r == xdiRtn_DISCONNECTED)
        return r;
    if (r != xdiRtn_SUCCESS && r != xdiRtn_NO_DATA)
        DHLOG(LOG_MIN,
              "location load marker written on %s; other rows under its row id are left "
              "(%d): the next write or the load's end takes them",
              conn == nullptr ? "the main connection's host" : "the other host", r);
    return xdiRtn_SUCCESS;
}

XdiRtn dhLocMarkerWrite(xui8 vcId, const DhLocStamp& own) {
    // Alone in the cluster's configuration, the main connection's host is
    // every host.
    if (!dhLocOtherHost())
        return markerWriteOn(nullptr, vcId, own, DH_LOC_LOAD_MARK_KEY);
    const XdiRtn r = markerWriteOn(nullptr, vcId, own, kMarkTakenBy[mainIdx()]);
    if (r != xdiRtn_SUCCESS)
        return r;
    // On the other host as well, as far as it answers: a mate asks every
    // host that took it. Only once both have it do both say so; a kill in
    // between leaves one saying both, which counts for both.
    OtherDb o;
    if (!o.mUp)
        return r;
    if (markerWriteOn(OtherDb::sName, vcId, own, DH_LOC_LOAD_MARK_KEY) != xdiRtn_SUCCESS) {
        o.mFailed();
        return r;
    }
    if (markerWriteOn(nullptr, vcId, own, DH_LOC_LOAD_MARK_KEY) != xdiRtn_SUCCESS)
        DHLOG(LOG_MIN, "location load's marker row on the main connection's host still says that "
                       "host alone took it; the other host's says both");
    return r;
}

XdiRtn dhLocMarkerDelete(xui8 vcId, const xc8** where) {
    static xc8 failedHost[XDI_CONF_LEN];
    const XdiConnScfg& c = gXdiConn.mConnScfg;
    const xui16 m = mainIdx();
    const bool two = dhLocOtherHost();
    XdiRtn result = xdiRtn_SUCCESS;
    snprintf(failedHost, sizeof failedHost, "%s", c.mDbHost[m]);
    XdiRtn r = dhLocOpenMain(1) ? xdiAltibaseSQLExecute(DH_MARK_DEL, vcId, DH_LOC_LOAD_MARK_ROW_ID)
                                : xdiRtn_DISCONNECTED;
    const bool mainFailed = !gone(r);
    if (mainFailed) {
        result = r;
        *where = failedHost;
    }
    if (two) {
        // The other host through a connection of its own, whichever host
        // the main connection is on now.
        OtherDb o((xui16)(1 - m));
        XdiRtn r2 = o.mUp ? xdiAltibaseSQLExecute(OtherDb::sName, DH_MARK_DEL, vcId,
                                                  DH_LOC_LOAD_MARK_ROW_ID)
                          : xdiRtn_DISCONNECTED;
        if (!gone(r2)) {
            o.mFailed();
            if (!mainFailed) {
                static xc8 otherHost[XDI_CONF_LEN];
                snprintf(otherHost, sizeof otherHost, "%s", o.mHost);
                *where = otherHost;
                result = r2;
            }
        }
    }
    // A host that failed the statement is left for the other one (one whose
    // connection failed was left already).
    if (mainFailed && mainIdx() == m)
        dhLocLeaveFailedHost();
    return result;
}

// The generation's part of the stamp's key: after the plain text's first
// 96 characters, a text that sorts after the plain text's last 32 (so the
// highest key of a host is its highest generation), and 8 hex digits.
static const size_t kGenAt = 96;
static const char kGenMark[] = "#vorm#mirror-generation#";
static_assert(kGenAt + sizeof kGenMark - 1 + 8 == SLD_LOC_TEXT_SIZE - 1,
              "a generation's key fills the field");

void dhLocStampKeyOf(xui32 gen, xc8* out) {
    memcpy(out, DH_LOC_STAMP_KEY, SLD_LOC_TEXT_SIZE);
    if (gen != 0)
        snprintf(out + kGenAt, SLD_LOC_TEXT_SIZE - kGenAt, "%s%08x", kGenMark, gen);
}

xui32 dhLocGenerationOf(const xc8* key) {
    if (key == nullptr || strnlen(key, SLD_LOC_TEXT_SIZE) != SLD_LOC_TEXT_LEN ||
        memcmp(key, DH_LOC_STAMP_KEY, kGenAt) != 0 ||
        memcmp(key + kGenAt, kGenMark, sizeof kGenMark - 1) != 0)
        return 0;
    xui32 gen = 0;
    for (const xc8* p = key + kGenAt + sizeof kGenMark - 1; *p != '\0'; ++p) {
        const int d = *p >= '0' && *p <= '9'   ? *p - '0'
                      : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10
                                               : -1;
        if (d < 0)
            return 0;
        gen = gen * 16 + (xui32)d;
    }
    return gen;
}

// The generation a host holds on the main connection (conn null) or the
// named one, its stamp rows' highest key; -1: no answer. A key that is
// neither the plain text nor a generation's reads as 0, said in a line.
static xi64 generationOn(xc8* conn, xui8 vc) {
    const xi32 n = countAt(conn, vc, DH_LOC_STAMP_ROW_ID);
    if (n <= 0)
        return n < 0 ? -1 : 0;
    xc8 key[SLD_LOC_TEXT_SIZE + 1];
    const XdiRtn r = xdiAltibaseGetText(
        conn, key, sizeof key,
        "SELECT MAX(mIdentity) FROM SLD_SIPMSG_LDINFO_TBL WHERE VCID=%d AND mRowId=%u", vc,
        DH_LOC_STAMP_ROW_ID);
    if (r == xdiRtn_NO_DATA)
        return 0; // deleted between the two
    if (r != xdiRtn_SUCCESS)
        return -1;
    const xui32 gen = dhLocGenerationOf(key);
    if (gen == 0 && memcmp(key, DH_LOC_STAMP_KEY, SLD_LOC_TEXT_SIZE) != 0)
        DHLOG(LOG_MIN,
              "mirror stamp of cluster %d holds a key that is no generation's: read as "
              "generation 0 [%.128s]",
              vc, key);
    if (gen > sWatch.mKnown)
        sWatch.mKnown = gen;
    return gen;
}

namespace {

// A host's stamp rows: whether it answered, whether it holds this stamp and
// another host's or segment's, and its generation.
struct HostStamp {
    bool mAnswered = false;
    bool mOwn = false;
    bool mForeign = false;
    xi64 mGen = 0;
};
HostStamp stampOn(xc8* conn, xui8 vc, const DhLocStamp& s) {
    HostStamp h;
    const xi32 any = countAt(conn, vc, DH_LOC_STAMP_ROW_ID);
    const xi32 own = any > 0 ? countStamp(conn, vc, s) : any;
    const xi64 gen = any > 0 && own >= 0 ? generationOn(conn, vc) : 0;
    if (any < 0 || own < 0 || gen < 0)
        return h;
    h.mAnswered = true;
    h.mOwn = own > 0;
    h.mForeign = any > own;
    h.mGen = gen;
    return h;
}

} // namespace

DhDbSays dhLocStampHeld(xui8 vcId, const DhLocStamp& stamp, bool other) {
    const HostStamp m = stampOn(nullptr, vcId, stamp);
    if (!m.mAnswered)
        return DhDbSays::unknown;
    if (!other)
        return m.mOwn ? DhDbSays::yes : DhDbSays::no;
    // The other host where it answers (one that does not is left out).
    HostStamp o;
    {
        OtherDb db;
        if (db.mUp) {
            o = stampOn(OtherDb::sName, vcId, stamp);
            if (!o.mAnswered)
                db.mFailed();
        }
    }
    // Another writer's stamp on a host that answers says it may have
    // mirrored since, whatever its generation (a stamp write keeps the key a
    // host holds, so generations order hosts, not writers); this very stamp
    // of an older generation on a host that was away proves nothing.
    xi64 own = -1;
    xi64 foreign = -1;
    const HostStamp* seen[] = {&m, &o};
    for (const HostStamp* h : seen) {
        if (!h->mAnswered)
            continue;
        if (h->mOwn && h->mGen > own)
            own = h->mGen;
        if (h->mForeign && h->mGen > foreign)
            foreign = h->mGen;
    }
    return own >= 0 && foreign < 0 ? DhDbSays::yes : DhDbSays::no;
}

DhLocHostsSeen dhLocToMostCurrentHost(xui8 vcId) {
    DhLocHostsSeen r;
    const xui16 m = mainIdx();
    const xui16 other = (xui16)(1 - m);
    if (gXdiConn.mDbConn.mConnStatus == 0)
        return r;
    r.mGen[m] = generationOn(nullptr, vcId);
    if (r.mGen[m] < 0 || !dhLocOtherHost())
        return r;
    {
        OtherDb o;
        if (!o.mUp)
            return r;
        r.mGen[other] = generationOn(OtherDb::sName, vcId);
        if (r.mGen[other] < 0)
            o.mFailed();
    }
    if (r.mGen[other] > r.mGen[m]) {
        // The host the main connection is on answered: it is not left.
        gXdiConn.mCloseDbConn();
        gXdiConn.mConnScfg.mDbHostIdx = other;
        r.mMoved = true;
    }
    return r;
}

void dhLocWatchHosts(void (*lost)(void*), void* arg) {
    sWatch.mLost = lost;
    sWatch.mArg = lost != nullptr ? arg : nullptr;
    sWatch.mLostHost[0] = sWatch.mLostHost[1] = false;
}

void dhLocUnwatchHosts(void* arg) {
    if (sWatch.mArg == arg)
        dhLocWatchHosts(nullptr, nullptr);
}

void dhLocHostStoppedAnswering(xui16 idx) {
    noteLost(idx);
}

bool dhLocHostsLost() {
    return sWatch.mLostHost[0] || sWatch.mLostHost[1];
}

// The stamp row's key: its generation.
#define DH_GEN_UPD                                                                                 \
    "UPDATE SLD_SIPMSG_LDINFO_TBL SET mIdentity = '%s' WHERE VCID = %d AND mRowId = %u AND "       \
    "mIdentity = '%s'"

// The stamp row's key set to generation gen on the main connection (conn
// null) or the named one; a host without a stamp row gets one of this
// host's stamp.
static XdiRtn generationWrite(xc8* conn, xui8 vc, xui32 gen, const DhLocStamp& own) {
    xc8 key[SLD_LOC_TEXT_SIZE];
    dhLocStampKeyOf(gen, key);
    // Only the row under the highest key, which says the host's generation,
    // takes the new one: each host may have put in its own stamp row while
    // the replication between them lagged, and taken the other's since; set
    // to one key, two rows would break the table's key and no raise could
    // be written. The others, another writer's maybe, stay.
    xc8 top[SLD_LOC_TEXT_SIZE + 1];
    XdiRtn r = xdiAltibaseGetText(
        conn, top, sizeof top,
        "SELECT MAX(mIdentity) FROM SLD_SIPMSG_LDINFO_TBL WHERE VCID=%d AND mRowId=%u", vc,
        DH_LOC_STAMP_ROW_ID);
    if (r == xdiRtn_SUCCESS && top[0] != '\0') {
        const KeyLiteral lit(top);
        r = conn == nullptr
                ? xdiAltibaseSQLExecute(DH_GEN_UPD, key, vc, DH_LOC_STAMP_ROW_ID, lit.mText)
                : xdiAltibaseSQLExecute(conn, DH_GEN_UPD, key, vc, DH_LOC_STAMP_ROW_ID, lit.mText);
        // Gone since the read: the raise is tried again.
        return r == xdiRtn_NO_DATA ? xdiRtn_SQL_ERROR : r;
    }
    if (r != xdiRtn_SUCCESS && r != xdiRtn_NO_DATA)
        return r == xdiRtn_DISCONNECTED ? r : xdiRtn_SQL_ERROR;
    return conn == nullptr ? xdiAltibaseSQLExecute(DH_STATE_ROW_INS, vc, DH_LOC_STAMP_ROW_ID, key,
                                                   own.mHost, own.mSegment)
                           : xdiAltibaseSQLExecute(conn, DH_STATE_ROW_INS, vc, DH_LOC_STAMP_ROW_ID,
                                                   key, own.mHost, own.mSegment);
}

XdiRtn dhLocRaiseGeneration(xui8 vcId, const DhLocStamp& own, bool ownConnection, xui32* gen,
                            const xc8** host, const xc8** lost) {
    static xc8 toHost[XDI_CONF_LEN];
    static xc8 lostHost[XDI_CONF_LEN];
    const XdiConnScfg& c = gXdiConn.mConnScfg;
    // A host that did not stop answering; where both did, the main
    // connection's (the last that answered this hub).
    xui16 to = mainIdx();
    if (sWatch.mLostHost[to] && hostConfigured((xui16)(1 - to)) && !sWatch.mLostHost[1 - to])
        to = (xui16)(1 - to);
    const xui16 from = (xui16)(1 - to);
    snprintf(toHost, sizeof toHost, "%s", c.mDbHost[to]);
    snprintf(lostHost, sizeof lostHost, "%s",
             sWatch.mLostHost[from] ? c.mDbHost[from] : c.mDbHost[to]);
    *host = toHost;
    *lost = lostHost;
    *gen = 0;
    if (!gXdiConn.mIsValid || c.mDbHost[to][0] == '\0')
        return xdiRtn_DISCONNECTED;
    if (sWatch.mLostHost[to] && gXdiConn.mDbConn.mConnStatus == 0) {
        // Both stopped answering, and neither has answered since: neither
        // is known to hold more than the other.
        sWatch.mLostHost[0] = sWatch.mLostHost[1] = false;
        return xdiRtn_NO_DATA;
    }
    sWatch.mRaising = true;
    XdiRtn r = xdiRtn_DISCONNECTED;
    xui32 next = 0;
    auto raiseOn = [&](xc8* conn) {
        const xi64 held = generationOn(conn, vcId);
        if (held < 0)
            return;
        next = (xui32)(held > (xi64)sWatch.mKnown ? held : (xi64)sWatch.mKnown) + 1;
        r = generationWrite(conn, vcId, next, own);
    };
    if (gXdiConn.mDbConn.mConnStatus != 0 && mainIdx() == to) {
        raiseOn(nullptr);
    } else if (ownConnection) {
        OtherDb o(to);
        if (o.mUp)
            raiseOn(OtherDb::sName);
    }
    sWatch.mRaising = false;
    if (r != xdiRtn_SUCCESS)
        return r == xdiRtn_DISCONNECTED ? r : xdiRtn_SQL_ERROR;
    sWatch.mKnown = next;
    sWatch.mLostHost[0] = sWatch.mLostHost[1] = false;
    *gen = next;
    return xdiRtn_SUCCESS;
}

XdiRtn dhLocStampWrite(xui8 vcId, const DhLocStamp& stamp, bool other) {
    const XdiRtn r = stampWrite(nullptr, vcId, stamp);
    if (!other)
        return r;
    OtherDb o;
    if (o.mUp && stampWrite(OtherDb::sName, vcId, stamp) != xdiRtn_SUCCESS)
        o.mFailed();
    return r;
}

bool dhLocOpenMain(int attempts) {
    for (int i = 0; i < attempts; ++i) {
        if (gXdiConn.mDbConn.mConnStatus != 0)
            return true;
        if (xdiAltibaseReconnect(uFalse) == xdiRtn_SUCCESS)
            return true;
        dhLocLeaveHost();
    }
    return gXdiConn.mDbConn.mConnStatus != 0;
}

bool dhLocOnAnsweringHost(int attempts, const std::function<bool()>& step) {
    for (;;) {
        if (gXdiConn.mDbConn.mConnStatus == 0) {
            const xui16 m = mainIdx();
            if (gXdiConn.mConnScfg.mDbHost[m][0] == '\0')
                dhLocHostFailed(m); // no host there to try
            if (OtherDb::sFailedTurn[m] == OtherDb::sTurn) {
                // Left already in this turn: the other one, if it may still
                // answer.
                if (!dhLocOtherMayAnswer())
                    return false;
                gXdiConn.mConnScfg.mDbHostIdx = (xui16)(1 - m);
            }
            if (attempts <= 0)
                return false;
            --attempts;
            if (xdiAltibaseReconnect(uFalse) != xdiRtn_SUCCESS) {
                dhLocLeaveHost();
                continue;
            }
        }
        if (step())
            return true;
        // The host did not answer: the other one is asked at once.
        dhLocLeaveFailedHost();
    }
}

void dhLocLeaveFailedHost() {
    if (gXdiConn.mDbConn.mConnStatus != 0)
        gXdiConn.mCloseDbConn();
    dhLocLeaveHost();
}

bool dhLocOtherMayAnswer() {
    const xui16 o = (xui16)(1 - mainIdx());
    return dhLocOtherHost() && OtherDb::sFailedTurn[o] != OtherDb::sTurn;
}

bool dhLocMainMayAnswer() {
    const xui16 m = mainIdx();
    return gXdiConn.mIsValid && gXdiConn.mConnScfg.mDbHost[m][0] != '\0' &&
           OtherDb::sFailedTurn[m] != OtherDb::sTurn;
}

void dhLocNewTurn() {
    ++OtherDb::sTurn;
}

void dhLocHostFailed(xui16 idx) {
    if (idx < 2)
        OtherDb::sFailed(idx);
}

void dhLocLeaveHost() {
    XdiConnScfg& c = gXdiConn.mConnScfg;
    dhLocHostFailed(c.mDbHostIdx);
    c.mDbHostIdx = c.mDbHostIdx == 0 ? 1 : 0;
}

DhLocMarksSeen dhLocMarksOf(const LdParams* ld, const SldTrafStatus* traf) {
    DhLocMarksSeen m;
    if (ld != nullptr) {
        m.mComplete = __atomic_load_n(&ld->mReserved[0], __ATOMIC_ACQUIRE) == kCompleteMark;
        const xui8 b = __atomic_load_n(&ld->mReserved[1], __ATOMIC_ACQUIRE);
        m.mState = stateIn(b);
        m.mOwed = owedIn(b);
        m.mWhole = __atomic_load_n(&ld->mReserved[2], __ATOMIC_ACQUIRE) == kWholeMark;
    }
    if (traf != nullptr) {
        const xui32 v = __atomic_load_n(&traf->mLocJudged, __ATOMIC_ACQUIRE);
        m.mJudgedMs = v == 0 ? -1 : (xi64)(v - 1) * 100;
    }
    return m;
}

const xc8* dhLocLoadStateText(DhLocLoadState state) {
    switch (state) {
    case dhLocLoadNone:
        return "none";
    case dhLocLoadRunning:
        return "running";
    case dhLocLoadUndecided:
        return "undecided";
    case dhLocLoadKeeping:
        return "keeping";
    case dhLocLoadDoubt:
        return "doubt";
    case dhLocLoadSetAside:
        return "set-aside";
    case dhLocLoadRestoring:
        return "restoring";
    case dhLocLoadRestored:
        return "restored";
    }
    return "undecided";
}
