// The marks of the location tables in the segment, and the load's marker
// row and the mirror stamp on every database host.
#include "DhLocState.h"

#include "DhEntity.h"
#include "DhLog.h"
#include "XdiAltibase.h"
#include "XdiConn.h"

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

// Whether a host other than the main connection's is configured.
bool dhLocOtherHost() {
    const XdiConnScfg& c = gXdiConn.mConnScfg;
    const xui16 other = c.mDbHostIdx == 0 ? 1 : 0;
    return gXdiConn.mIsValid && c.mDbHost[other][0] != '\0' &&
           strcmp(c.mDbHost[other], c.mDbHost[c.mDbHostIdx]) != 0;
}

// The host the main connection is not on, for the rows that must be on
// every host: one connection attempt, closed again when done.
class OtherDb {
  public:
    OtherDb() {
        const XdiConnScfg& c = gXdiConn.mConnScfg;
        const xui16 other = c.mDbHostIdx == 0 ? 1 : 0;
        if (!dhLocOtherHost()) {
            mNone = true;
            return;
        }
        snprintf(mHost, sizeof mHost, "%s", c.mDbHost[other]);
        // One attempt a turn: a host that did not answer is not waited for
        // again in the same turn.
        if (sFailedTurn[other] == sTurn)
            return;
        mUp = xdiAltibaseConnect(sName, c.mDbHost[other], c.mDbPort, c.mUserId, c.mUserPasswd,
                                 uFalse) == xdiRtn_SUCCESS;
        if (!mUp)
            sFailedTurn[other] = sTurn;
    }
    ~OtherDb() {
        if (mUp)
            xdiAltibaseDisconnect(sName);
    }
    OtherDb(const OtherDb&) = delete;
    OtherDb& operator=(const OtherDb&) = delete;
    bool mNone = false; // no other host is configured
    bool mUp = false;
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

#define DH_STAMP_UPD                                                                               \
    "UPDATE SLD_SIPMSG_LDINFO_TBL SET mVCID = %u, mInst = %u WHERE VCID = %d AND mRowId = %u"
#define DH_STAMP_INS                                                                               \
    "INSERT INTO SLD_SIPMSG_LDINFO_TBL (VCID,mRowId,mIdentity,mVCID,mInst) VALUES "                \
    "(%d,%u,'%s',%u,%u)"
XdiRtn stampWrite(xc8* conn, xui8 vc, const DhLocStamp& s) {
    XdiRtn r = conn == nullptr ? xdiAltibaseSQLExecute(DH_STAMP_UPD, s.mHost, s.mSegment, vc,
                                                       DH_LOC_STAMP_ROW_ID)
                               : xdiAltibaseSQLExecute(conn, DH_STAMP_UPD, s.mHost, s.mSegment, vc,
                                                       DH_LOC_STAMP_ROW_ID);
    if (r != xdiRtn_NO_DATA)
        return r;
    return conn == nullptr ? xdiAltibaseSQLExecute(DH_STAMP_INS, vc, DH_LOC_STAMP_ROW_ID,
                                                   DH_LOC_STAMP_KEY, s.mHost, s.mSegment)
                           : xdiAltibaseSQLExecute(conn, DH_STAMP_INS, vc, DH_LOC_STAMP_ROW_ID,
                                                   DH_LOC_STAMP_KEY, s.mHost, s.mSegment);
}

#define DH_MARK_DEL "DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE VCID = %d AND mRowId = %u"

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
const xc8 DH_LOC_STAMP_KEY[SLD_LOC_TEXT_SIZE] = DH_STAMP_TEXT;

void dhSetLocComplete(DhEntity* dh, Boolean complete) {
    setMark(dh, 0, complete == uTrue ? kCompleteMark : 0);
}

Boolean dhLocComplete(const DhEntity* dh) {
    return getMark(dh, 0) == kCompleteMark ? uTrue : uFalse;
}

void dhSetLocLoadState(DhEntity* dh, DhLocLoadState state) {
    setMark(dh, 1, (xui8)state);
}

DhLocLoadState dhLocLoadState(const DhEntity* dh) {
    const xui8 b = getMark(dh, 1);
    switch (b) {
    case dhLocLoadNone:
    case dhLocLoadRunning:
    case dhLocLoadUndecided:
    case dhLocLoadMarkerLeft:
    case dhLocLoadKeeping:
        return (DhLocLoadState)b;
    default:
        return dhLocLoadUndecided;
    }
}

Boolean dhLocLoading(const DhEntity* dh) {
    const DhLocLoadState s = dhLocLoadState(dh);
    return s == dhLocLoadRunning || s == dhLocLoadUndecided ? uTrue : uFalse;
}

Boolean dhLocMirrorOff(const DhEntity* dh) {
    const DhLocLoadState s = dhLocLoadState(dh);
    return s == dhLocLoadRunning || s == dhLocLoadUndecided || s == dhLocLoadKeeping ? uTrue
                                                                                     : uFalse;
}

Boolean dhLocDeletesRefused(const DhEntity* dh) {
    return dhLocMirrorOff(dh);
}

void dhSetLocLoading(DhEntity* dh, Boolean loading) {
    dhSetLocLoadState(dh, loading == uTrue ? dhLocLoadRunning : dhLocLoadNone);
}

void dhSetLocWhole(DhEntity* dh, Boolean whole) {
    setMark(dh, 2, whole == uTrue ? kWholeMark : 0);
}

Boolean dhLocWhole(const DhEntity* dh) {
    return getMark(dh, 2) == kWholeMark ? uTrue : uFalse;
}

DhDbSays dhLocMarkerHeld(xui8 vcId, const DhLocStamp& own, bool other) {
    const xi32 n = countForeignMarker(nullptr, vcId, own);
    if (n < 0)
        return DhDbSays::unknown;
    if (n > 0)
        return DhDbSays::yes;
    // A marker the replication has not carried to the main connection's
    // host yet. A host that does not answer is left out.
    if (!other)
        return DhDbSays::no;
    OtherDb o;
    const xi32 n2 = o.mUp ? countForeignMarker(OtherDb::sName, vcId, own) : 0;
    return n2 > 0 ? DhDbSays::yes : DhDbSays::no;
}

#define DH_MARK_UPD                                                                                \
    "UPDATE SLD_SIPMSG_LDINFO_TBL SET mVCID = %u, mInst = %u WHERE VCID = %d AND mRowId = %u"

XdiRtn dhLocMarkerWrite(xui8 vcId, const DhLocStamp& own) {
    const xi32 n = countAt(nullptr, vcId, DH_LOC_LOAD_MARK_ROW_ID);
    if (n < 0)
        return n == XDI_COUNT_DISCONNECTED ? xdiRtn_DISCONNECTED : xdiRtn_SQL_ERROR;
    // A marker there already (a load this one resumes) becomes this one's.
    if (n > 0) {
        const XdiRtn u = xdiAltibaseSQLExecute(DH_MARK_UPD, own.mHost, own.mSegment, vcId,
                                               DH_LOC_LOAD_MARK_ROW_ID);
        return u == xdiRtn_NO_DATA ? xdiRtn_SUCCESS : u;
    }
    SLD_SIPMSG_LDINFO_TBL t;
    t.VCID = vcId;
    t.mRowId = DH_LOC_LOAD_MARK_ROW_ID;
    memcpy(t.mIdentity, DH_LOC_LOAD_MARK_KEY, sizeof t.mIdentity);
    t.mVCID = own.mHost;
    t.mInst = own.mSegment;
    return t.mInsert();
}

XdiRtn dhLocMarkerDelete(xui8 vcId, const xc8** where, bool other) {
    static xc8 mainHost[XDI_CONF_LEN];
    static xc8 otherHost[XDI_CONF_LEN];
    const XdiConnScfg& c = gXdiConn.mConnScfg;
    snprintf(mainHost, sizeof mainHost, "%s", c.mDbHost[c.mDbHostIdx < 2 ? c.mDbHostIdx : 0]);
    XdiRtn r = xdiAltibaseSQLExecute(DH_MARK_DEL, vcId, DH_LOC_LOAD_MARK_ROW_ID);
    if (!gone(r)) {
        *where = mainHost;
        return r;
    }
    const xui16 oi = c.mDbHostIdx == 0 ? 1 : 0;
    if (c.mDbHost[oi][0] == '\0' || strcmp(c.mDbHost[oi], c.mDbHost[c.mDbHostIdx]) == 0)
        return xdiRtn_SUCCESS; // one host only
    if (!other) {
        snprintf(otherHost, sizeof otherHost, "%s", c.mDbHost[oi]);
        *where = otherHost;
        return xdiRtn_DISCONNECTED;
    }
    OtherDb o;
    if (o.mNone)
        return xdiRtn_SUCCESS;
    snprintf(otherHost, sizeof otherHost, "%s", o.mHost);
    *where = otherHost;
    if (!o.mUp)
        return xdiRtn_DISCONNECTED;
    r = xdiAltibaseSQLExecute(OtherDb::sName, DH_MARK_DEL, vcId, DH_LOC_LOAD_MARK_ROW_ID);
    return gone(r) ? xdiRtn_SUCCESS : r;
}

DhDbSays dhLocStampHeld(xui8 vcId, const DhLocStamp& stamp, bool other) {
    const xi32 n = countStamp(nullptr, vcId, stamp);
    if (n < 0)
        return DhDbSays::unknown;
    if (n == 0)
        return DhDbSays::no;
    // The other host, where it answers, must not hold a later stamp; one
    // that does not answer is left out.
    if (!other)
        return DhDbSays::yes;
    OtherDb o;
    if (!o.mUp)
        return DhDbSays::yes;
    const xi32 any = countAt(OtherDb::sName, vcId, DH_LOC_STAMP_ROW_ID);
    if (any <= 0)
        return DhDbSays::yes;
    const xi32 own = countStamp(OtherDb::sName, vcId, stamp);
    return own == 0 ? DhDbSays::no : DhDbSays::yes;
}

XdiRtn dhLocStampWrite(xui8 vcId, const DhLocStamp& stamp, bool other) {
    const XdiRtn r = stampWrite(nullptr, vcId, stamp);
    if (!other)
        return r;
    OtherDb o;
    const XdiRtn r2 = o.mUp ? stampWrite(OtherDb::sName, vcId, stamp) : xdiRtn_DISCONNECTED;
    // Said where a host that answers took it.
    return r == xdiRtn_SUCCESS ? r : r2 == xdiRtn_SUCCESS ? r2 : r;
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

void dhLocNewTurn() {
    ++OtherDb::sTurn;
}

void dhLocHostFailed(xui16 idx) {
    if (idx < 2)
        OtherDb::sFailedTurn[idx] = OtherDb::sTurn;
}

void dhLocLeaveHost() {
    XdiConnScfg& c = gXdiConn.mConnScfg;
    dhLocHostFailed(c.mDbHostIdx);
    c.mDbHostIdx = c.mDbHostIdx == 0 ? 1 : 0;
}
