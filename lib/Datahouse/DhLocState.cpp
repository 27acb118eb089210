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
#include <cstdlib>
#include <cstring>
#include <ctime>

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
    void (*mLost)(void*, xui16) = nullptr;
    void* mArg = nullptr;
    bool mLostHost[2] = {false, false};
};
HostWatch sWatch;

void noteLost(xui16 idx) {
    if (sWatch.mLost == nullptr || idx >= 2 || !hostConfigured(idx) || sWatch.mLostHost[idx])
        return;
    sWatch.mLostHost[idx] = true;
    sWatch.mLost(sWatch.mArg, idx);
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

// The marker's key once every configured host has taken it. The plain key
// above is an older writer's, and so is one naming a host by its place in
// that writer's configuration ("...#vorm#taken-by-database-host-1##"):
// neither says which hosts took it (dhLocMarkersSeen).
#define DH_LOAD_MARK_HEAD                                                                          \
    "#vorm#location-load-in-progress#"                                                             \
    "#vorm#location-load-in-progress#"                                                             \
    "#vorm#location-load-in-progress#"
static const xc8 kMarkEvery[SLD_LOC_TEXT_SIZE] =
    DH_LOAD_MARK_HEAD "#vorm#taken-by-every-host#######";
static_assert(sizeof(DH_LOAD_MARK_HEAD "#vorm#taken-by-every-host#######") == SLD_LOC_TEXT_SIZE,
              "the marker's key fills its field");
const xc8 DH_LOC_STAMP_KEY[SLD_LOC_TEXT_SIZE] = DH_STAMP_TEXT;
const xc8 DH_LOC_COUNT_KEY[SLD_LOC_TEXT_SIZE] = "#vorm#location-mirror-count#####"
                                                "#vorm#location-mirror-count#####"
                                                "#vorm#location-mirror-count#####"
                                                "#vorm#location-mirror-count#####";

// A key of 128 characters naming one host by its connection text: head (32
// characters), the text's length in two digits, the text, '#' to the end.
// The length keeps "a" and "a#" apart. A text too long for it (a
// configured host text has at most 63 characters) names no host.
static bool hostKeyOf(const xc8* head, const xc8* hostText, xc8* out) {
    const size_t h = strlen(head);
    const size_t n = hostText != nullptr ? strnlen(hostText, SLD_LOC_TEXT_LEN) : 0;
    memset(out, '#', SLD_LOC_TEXT_LEN);
    out[SLD_LOC_TEXT_LEN] = '\0';
    if (n == 0 || h + 2 + n > SLD_LOC_TEXT_LEN)
        return false;
    memcpy(out, head, h);
    out[h] = (xc8)('0' + n / 10);
    out[h + 1] = (xc8)('0' + n % 10);
    memcpy(out + h + 2, hostText, n);
    return true;
}

void dhLocMarkerKeyOf(const xc8* hostText, xc8* out) {
    if (hostText == nullptr) {
        memcpy(out, kMarkEvery, SLD_LOC_TEXT_SIZE);
        return;
    }
    if (!hostKeyOf("#vorm#location-load-in-progress#", hostText, out))
        memcpy(out, kMarkEvery, SLD_LOC_TEXT_SIZE);
}

void dhLocMissedKeyOf(const xc8* hostText, xc8* out) {
    hostKeyOf("#vorm#location-host-missed######", hostText, out);
}

const xc8* dhLocHostText(xui16 idx) {
    if (!gXdiConn.mIsValid || idx >= 2)
        return "";
    return gXdiConn.mConnScfg.mDbHost[idx];
}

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

namespace {

// The load states: each row is every fact of its state, and nothing else
// says them. Columns as DhLocFacts: state, name; loading, load runs,
// mirror off, parking due, in doubt, markers go; delete, delete once all
// placed; parked under, places; why the pass, line off the mirror, line
// of a refused delete, what a change waits for, why deletes go by key.
const DhLocFacts kStates[] = {
    // Settled: changes mirrored, deletes as shadow requests; passes over
    // tables that are not whole keep the rows of keys they lack.
    {dhLocLoadNone, "none", false, false, false, false, false, false, DhLocDelete::byRowId,
     DhLocDelete::byRowId, DH_LOC_KEPT_ROW_ID, false, nullptr, nullptr, nullptr,
     "location tables not whole", nullptr},
    // A load has begun and not placed every row and fixed their row ids
    // (rows not read yet carry an earlier segment's): retried every 5 s
    // while no host answers. A delete is refused until every row read is
    // placed (the load would bring the row back, or its row id name a row
    // another key still holds), then goes by key.
    {dhLocLoadRunning, "running", true, true, true, false, false, false, DhLocDelete::refused,
     DhLocDelete::byKey, DH_LOC_KEPT_ROW_ID, false, nullptr,
     "location load in progress: changes are kept in the segment and not mirrored until it "
     "completes",
     "location load in progress: deletes are refused until it has placed every row",
     "location load in progress",
     "location load in progress: deletes go to the database by key until it completes"},
    // The decision needs the database and no host answers: asked again
    // every 5 s.
    {dhLocLoadUndecided, "undecided", true, false, true, false, false, false, DhLocDelete::refused,
     DhLocDelete::refused, DH_LOC_KEPT_ROW_ID, false, nullptr,
     "location load undecided: changes are kept in the segment and not mirrored until a "
     "database host answers",
     "location load undecided: deletes are refused until a database host answers",
     "location load undecided", nullptr},
    // Settled, not whole: rows of keys the tables lack may still sit under
    // entries' row ids, where a request by row id would change or delete
    // them, until the first pass keeps them (and keeps those a doubt set
    // aside).
    {dhLocLoadKeeping, "keeping", false, false, true, true, false, false, DhLocDelete::byKey,
     DhLocDelete::byKey, DH_LOC_KEPT_ROW_ID, false,
     "the location tables are not whole: the rows of keys they lack are parked",
     "location tables not whole: changes are not mirrored until a pass has parked the rows of "
     "keys they lack; each is written to the database by key from the segment meanwhile",
     nullptr, "location tables not whole",
     "location tables not whole: deletes go to the database by key until a pass has parked the "
     "rows of keys they lack"},
    // As keeping, but a host that took a mate's marker does not answer, so
    // whether that load was cut short is not known: the first pass sets
    // the rows aside (a load loads them) instead of keeping them.
    {dhLocLoadDoubt, "doubt", false, false, true, true, true, false, DhLocDelete::byKey,
     DhLocDelete::byKey, DH_LOC_SET_ASIDE_ROW_ID, false,
     "the location load is in doubt: the rows of keys the tables lack are set aside",
     "location load in doubt: changes are not mirrored until the first pass has set aside the "
     "rows of keys the tables lack; each is written to the database by key from the segment "
     "meanwhile",
     nullptr, "location load in doubt",
     "location tables not whole: deletes go to the database by key until a pass has parked the "
     "rows of keys they lack"},
    // The rows are set aside; the active hub asks the hosts again until the
    // evidence settles (every 5 s, the delay doubling up to 60 s).
    {dhLocLoadSetAside, "set-aside", false, false, false, false, true, false, DhLocDelete::byKey,
     DhLocDelete::byKey, DH_LOC_SET_ASIDE_ROW_ID, false, nullptr, nullptr, nullptr,
     "location load in doubt",
     "location load in doubt: deletes go to the database by key until the doubt settles"},
    // The load was cut short: the next pass places the rows of keys the
    // tables lack, set aside or not, into the tables.
    {dhLocLoadRestoring, "restoring", false, false, true, true, true, false, DhLocDelete::byKey,
     DhLocDelete::byKey, DH_LOC_SET_ASIDE_ROW_ID, true,
     "a location load cut short is finished: the rows set aside are placed",
     "location load finishing: changes are not mirrored until a pass has placed the rows set "
     "aside; each is written to the database by key from the segment meanwhile",
     nullptr, "location load finishing",
     "location tables not whole: deletes go to the database by key until a pass has parked the "
     "rows of keys they lack"},
    // The rows are placed; deletes go by key until the active hub has
    // deleted the markers from every host (a load they resumed would bring
    // a row back).
    {dhLocLoadRestored, "restored", false, false, false, false, true, true, DhLocDelete::byKey,
     DhLocDelete::byKey, DH_LOC_KEPT_ROW_ID, false, nullptr, nullptr, nullptr,
     "location tables not whole",
     "location load finished over the rows set aside: deletes go to the database by key until its "
     "markers are gone"},
};

// The steps that move named states only; the judgement's decisions
// (kDecisions) replace whatever the segment held.
struct StepRow {
    DhLocStep mStep;
    DhLocLoadState mFrom;
    DhLocLoadState mTo;
    const xc8* mLine; // said once taken, where the caller gives none
};
const StepRow kSteps[] = {
    {DhLocStep::loadDone, dhLocLoadRunning, dhLocLoadNone, nullptr},
    {DhLocStep::passDone, dhLocLoadKeeping, dhLocLoadNone,
     "location tables not whole: the rows of keys they lack are parked; changes are mirrored "
     "again, deletes as shadow requests instead of by key on the database"},
    {DhLocStep::passDone, dhLocLoadDoubt, dhLocLoadSetAside,
     "location load in doubt: the rows of keys the tables lack are set aside until the doubt "
     "settles; changes are mirrored again, deletes still by key on the database"},
    {DhLocStep::passDone, dhLocLoadRestoring, dhLocLoadRestored,
     "location load finished over the rows set aside: they are in the tables; changes are "
     "mirrored again, deletes by key until the markers are gone"},
    {DhLocStep::cutShort, dhLocLoadDoubt, dhLocLoadRestoring, nullptr},
    {DhLocStep::cutShort, dhLocLoadSetAside, dhLocLoadRestoring, nullptr},
    {DhLocStep::finished, dhLocLoadDoubt, dhLocLoadKeeping, nullptr},
    {DhLocStep::finished, dhLocLoadSetAside, dhLocLoadKeeping, nullptr},
    {DhLocStep::markersGone, dhLocLoadRestored, dhLocLoadNone,
     "location load's marker row gone from every database host: the load cut short is "
     "finished, deletes go as shadow requests again"},
};
const struct {
    DhLocStep mStep;
    DhLocLoadState mTo;
} kDecisions[] = {
    {DhLocStep::load, dhLocLoadRunning}, {DhLocStep::wait, dhLocLoadUndecided},
    {DhLocStep::settle, dhLocLoadNone},  {DhLocStep::keep, dhLocLoadKeeping},
    {DhLocStep::doubt, dhLocLoadDoubt},
};

const DhLocFacts* factsOf(xui8 st) {
    for (const DhLocFacts& f : kStates)
        if (f.mState == st)
            return &f;
    return nullptr;
}

const xc8* stepName(DhLocStep step) {
    static const xc8* const names[] = {"load",     "wait",       "settle",   "keep",
                                       "doubt",    "loadDone",   "passDone", "cutShort",
                                       "finished", "markersGone"};
    const size_t i = (size_t)step;
    return i < sizeof names / sizeof names[0] ? names[i] : "?";
}

const xc8* stepLine(DhLocLoadState from, DhLocStep step) {
    for (const StepRow& r : kSteps)
        if (r.mStep == step && r.mFrom == from)
            return r.mLine;
    return nullptr;
}

// Refusals said, a bit per step for each state.
xui32 sRefusedSaid[sizeof kStates / sizeof kStates[0]] = {};

} // namespace

static DhLocLoadState stateIn(xui8 b) {
    const DhLocFacts* f = factsOf(b == kOldMarkerLeft ? 0 : (xui8)(b & ~kOwedBit));
    return f != nullptr ? f->mState : dhLocLoadUndecided;
}

const DhLocFacts& dhLocFacts(DhLocLoadState state) {
    const DhLocFacts* f = factsOf((xui8)state);
    return f != nullptr ? *f : *factsOf(dhLocLoadUndecided);
}

const DhLocFacts& dhLocFacts(const DhEntity* dh) {
    return dhLocFacts(dhLocLoadState(dh));
}

bool dhLocStepTo(DhLocLoadState from, DhLocStep step, DhLocLoadState* to) {
    for (const auto& d : kDecisions)
        if (d.mStep == step) {
            *to = d.mTo;
            return true;
        }
    for (const StepRow& r : kSteps)
        if (r.mStep == step && r.mFrom == from) {
            *to = r.mTo;
            return true;
        }
    return false;
}

bool dhLocStep(DhEntity* dh, DhLocStep step, const DhLocLoadState* from, const xc8* line) {
    if (dh == nullptr)
        return false;
    DhLocTablesRows& t = dh->mGetLocTablesRows();
    for (int tries = 0; tries < 64; ++tries) {
        const xui8 b = t.mLocMark(1);
        const DhLocLoadState cur = stateIn(b);
        if (from != nullptr && cur != *from)
            return false;
        DhLocLoadState to = cur;
        if (!dhLocStepTo(cur, step, &to)) {
            const size_t i = (size_t)(&dhLocFacts(cur) - kStates);
            const xui32 bit = (xui32)1 << (unsigned)step;
            if ((sRefusedSaid[i] & bit) == 0) {
                sRefusedSaid[i] |= bit;
                DHLOG(LOG_MAJ,
                      "location load state %s: step %s refused (the table of states allows it "
                      "from no such state); the state stays",
                      dhLocFacts(cur).mName, stepName(step));
            }
            return false;
        }
        if (!t.mSwapLocMark(1, b, stateByte(to, owedIn(b))))
            continue;
        const xc8* say = line != nullptr ? line : stepLine(cur, step);
        if (say != nullptr)
            DHLOG(LOG_MAJ, "%s", say);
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

namespace {
xui64* markOwedWord(const DhEntity* dh) {
    SldUidWcHash* t = dh != nullptr ? dh->mGetUidWcHash() : nullptr;
    return t != nullptr && t->mHead != nullptr ? &t->mHead->mReserved : nullptr;
}
} // namespace

void dhSetLocMarkOwed(DhEntity* dh, xui16 idx, bool owed) {
    xui64* w = markOwedWord(dh);
    if (w == nullptr || idx >= 2)
        return;
    const xui64 bit = (xui64)1 << idx;
    if (owed)
        __atomic_fetch_or(w, bit, __ATOMIC_ACQ_REL);
    else
        __atomic_fetch_and(w, ~bit, __ATOMIC_ACQ_REL);
}

bool dhLocMarkOwed(const DhEntity* dh, xui16 idx) {
    const xui64* w = markOwedWord(dh);
    return w != nullptr && idx < 2 && (__atomic_load_n(w, __ATOMIC_ACQUIRE) >> idx & 1) != 0;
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

// Marker rows on the main connection (conn null) or the named one: any
// writer's, those another host or segment wrote, and the hosts the latter
// say took them (bit idx: database host idx + 1); mAny < 0: no answer.
struct MarkerCount {
    xi32 mAny = -1;
    xi32 mForeign = -1;
    xui8 mTaken = 0; // hosts its keys say took it
    xui8 mMaybe = 0; // hosts that may have taken it (an older writer's key)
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
    // A key that names a configured host by its text says that host took
    // it, the key for every host says all of them; any other key (an older
    // writer's, or one naming a host this process does not know) says only
    // the host it is found on, which the caller counts, and that every
    // configured host may have taken it: one of them that does not answer
    // leaves it unsettled, one that answers without it proves nothing.
    const xc8* keys[3] = {};
    xc8 hostKeys[2][SLD_LOC_TEXT_SIZE];
    for (xui16 i = 0; i < 2; ++i)
        if ((configuredHosts() & (1u << i)) != 0 &&
            hostKeyOf("#vorm#location-load-in-progress#", dhLocHostText(i), hostKeys[i]))
            keys[i] = hostKeys[i];
    keys[2] = kMarkEvery;
    xi32 named = 0;
    for (int k = 0; k < 3; ++k) {
        if (keys[k] == nullptr)
            continue;
        const KeyLiteral lit(keys[k]);
        const xi32 n = countForeignKey(conn, vc, own, lit.mText);
        if (n < 0) {
            m.mAny = m.mForeign = n;
            return m;
        }
        if (n > 0)
            m.mTaken |= k < 2 ? (xui8)(1u << k) : configuredHosts();
        named += n;
    }
    if (m.mForeign > named)
        m.mMaybe |= configuredHosts();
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
    xui8 taken = 0, maybe = 0;
    for (int i = 0; i < 2; ++i) {
        r.mAny = r.mAny || seen[i].mAny > 0;
        if (seen[i].mForeign > 0) {
            r.mForeign = true;
            taken |= (xui8)(seen[i].mTaken | (1u << i));
            maybe |= seen[i].mMaybe;
        }
    }
    // A host not configured (any more) is asked nothing and proves nothing.
    taken &= configuredHosts();
    maybe = (xui8)((maybe | taken) & configuredHosts());
    if (!r.mForeign) {
        // Nothing held where asked: settled only where every configured host
        // answered; one that did not may hold a marker the others missed.
        for (int i = 0; i < 2; ++i)
            if ((configuredHosts() & (1u << i)) != 0 && seen[i].mAny < 0) {
                r.mPending = true;
                r.mAwaited |= (xui8)(1u << i);
            }
        return r;
    }
    bool allAnswer = true;
    for (int i = 0; i < 2; ++i) {
        if ((maybe & (1u << i)) == 0)
            continue;
        if (seen[i].mAny < 0) {
            allAnswer = false;
            r.mAwaited |= (xui8)(1u << i);
        } else if (seen[i].mForeign == 0 && (taken & (1u << i)) != 0) {
            r.mFinished = true;
        }
    }
    r.mAgreed = !r.mFinished && allAnswer;
    r.mPending = !r.mFinished && !allAnswer;
    if (!r.mPending)
        r.mAwaited = 0;
    return r;
}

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
        const KeyLiteral lit(key);
        r = xdiAltibaseSQLExecute(conn, DH_STATE_ROW_INS, vcId, DH_LOC_LOAD_MARK_ROW_ID, lit.mText,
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
    const KeyLiteral lit(key);
    return stateRowByKey(conn, vcId, DH_LOC_LOAD_MARK_ROW_ID, lit.mText, own, r);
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
    const bool dropOwn = conn == nullptr && strncmp(key, kMarkEvery, SLD_LOC_TEXT_SIZE) == 0;
    const xi32 n = countAt(conn, vcId, DH_LOC_LOAD_MARK_ROW_ID);
    if (n < 0)
        return n == XDI_COUNT_DISCONNECTED ? xdiRtn_DISCONNECTED : xdiRtn_SQL_ERROR;
    if (n == 0)
        return markerInsert(conn, vcId, own, key);
    const xc8* upd = "UPDATE SLD_SIPMSG_LDINFO_TBL SET mVCID = %u, mInst = %u WHERE VCID = %d AND "
                     "mRowId = %u AND mIdentity = '%s'";
    const KeyLiteral keyLit(key);
    XdiRtn r = conn == nullptr ? xdiAltibaseSQLExecute(upd, own.mHost, own.mSegment, vcId,
                                                       DH_LOC_LOAD_MARK_ROW_ID, keyLit.mText)
                               : xdiAltibaseSQLExecute(conn, upd, own.mHost, own.mSegment, vcId,
                                                       DH_LOC_LOAD_MARK_ROW_ID, keyLit.mText);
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
        return markerWriteOn(nullptr, vcId, own, kMarkEvery);
    xc8 mine[SLD_LOC_TEXT_SIZE];
    dhLocMarkerKeyOf(dhLocHostText(mainIdx()), mine);
    const XdiRtn r = markerWriteOn(nullptr, vcId, own, mine);
    if (r != xdiRtn_SUCCESS)
        return r;
    // On the other host as well, as far as it answers: a mate asks every
    // host that took it. Only once both have it do both say so; a kill in
    // between leaves one saying both, which counts for both.
    OtherDb o;
    if (!o.mUp)
        return r;
    if (markerWriteOn(OtherDb::sName, vcId, own, kMarkEvery) != xdiRtn_SUCCESS) {
        o.mFailed();
        return r;
    }
    if (markerWriteOn(nullptr, vcId, own, kMarkEvery) != xdiRtn_SUCCESS)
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

namespace {

// A number a query answered as text; false where it is none.
bool numberOf(const xc8* text, xui64* out) {
    if (text == nullptr || text[0] < '0' || text[0] > '9')
        return false;
    char* end = nullptr;
    const unsigned long long v = strtoull(text, &end, 10);
    // A decimal column may come back as "12.0" or "12.": only its fraction
    // of zeros is taken.
    if (end != nullptr && *end == '.')
        for (++end; *end == '0'; ++end) {
        }
    if (end == nullptr || *end != '\0')
        return false;
    *out = (xui64)v;
    return true;
}

// A number one statement answers (a count, or the greatest of a column,
// 0 where no row is); false: no answer. Direct statements, no cursor.
bool numberAt(xc8* conn, xui64* out, const xc8* what, const xc8* cond, xui8 vc, xui32 rowId,
              const xc8* key) {
    *out = 0;
    xc8 text[48];
    const XdiRtn r =
        key == nullptr
            ? xdiAltibaseGetText(conn, text, sizeof text,
                                 "SELECT CASE WHEN COUNT(*) = 0 THEN 0 ELSE %s END FROM "
                                 "SLD_SIPMSG_LDINFO_TBL WHERE VCID=%d AND mRowId=%u%s",
                                 what, vc, rowId, cond)
            : xdiAltibaseGetText(conn, text, sizeof text,
                                 "SELECT CASE WHEN COUNT(*) = 0 THEN 0 ELSE %s END FROM "
                                 "SLD_SIPMSG_LDINFO_TBL WHERE VCID=%d AND mRowId=%u%s'%s'",
                                 what, vc, rowId, cond, key);
    if (r == xdiRtn_NO_DATA)
        return true;
    if (r != xdiRtn_SUCCESS)
        return false;
    if (!numberOf(text, out)) {
        DHLOG(LOG_MIN,
              "location state row of cluster %d, row id %u, reads as no number [%.40s]: "
              "read as none",
              vc, rowId, text);
        *out = 0;
    }
    return true;
}

// The count and the marks are asked for by their whole key, the table's
// primary key (VCID, text), which every database answers from its index
// whatever its statistics say: by row id, or by a range of keys, a database
// whose statistics were taken while the table was nearly empty reads every
// row, on the loop, where a host is asked at a pass's start or a watch's
// turn.
const KeyLiteral kCountKey(DH_LOC_COUNT_KEY);

// The mirror count a host holds (0: no count row); false: no answer.
bool countOn(xc8* conn, xui8 vc, xui64* count) {
    return numberAt(conn, count, "MAX(mVCID * 4294967296 + mInst)", " AND mIdentity=", vc,
                    DH_LOC_COUNT_ROW_ID, kCountKey.mText);
}

// The highest serial of the marks a host holds under key (0: none); false:
// no answer.
bool markOn(xc8* conn, xui8 vc, const xc8* key, xui32* serial) {
    const KeyLiteral lit(key);
    xui64 v = 0;
    // A mark whose serial reads as none (0, or none at all) still names its
    // host: serial 1.
    if (!numberAt(conn, &v, "CASE WHEN MAX(mInst) > 0 THEN MAX(mInst) ELSE 1 END",
                  " AND mIdentity=", vc, DH_LOC_MISSED_ROW_ID, lit.mText))
        return false;
    *serial = v > 0xFFFFFFFFu ? 0xFFFFFFFFu : (xui32)v;
    return true;
}

// What one host answers: its count and its marks of the configured hosts.
bool saysOn(xc8* conn, xui8 vc, DhLocHostSays* out) {
    DhLocHostSays h;
    if (!countOn(conn, vc, &h.mCount))
        return false;
    for (xui16 i = 0; i < 2; ++i) {
        xc8 key[SLD_LOC_TEXT_SIZE];
        if (!hostConfigured(i) && !(i == mainIdx() && dhLocHostText(i)[0] != '\0'))
            continue;
        dhLocMissedKeyOf(dhLocHostText(i), key);
        if (!markOn(conn, vc, key, &h.mMark[i]))
            return false;
    }
    h.mAnswered = h.mSeen = true;
    *out = h;
    return true;
}

} // namespace

bool dhLocCountHeld(xui8 vcId, xui64* count) {
    return countOn(nullptr, vcId, count);
}

void dhLocHostsSay(xui8 vcId, DhLocHostSays out[2], bool main, bool other) {
    out[0] = out[1] = DhLocHostSays();
    const xui16 m = mainIdx();
    if (main && gXdiConn.mDbConn.mConnStatus != 0 && !saysOn(nullptr, vcId, &out[m]))
        out[m] = DhLocHostSays();
    if (!other || !dhLocOtherHost())
        return;
    OtherDb o;
    if (o.mUp && !saysOn(OtherDb::sName, vcId, &out[1 - m])) {
        out[1 - m] = DhLocHostSays();
        o.mFailed();
    }
}

namespace {

// The signature of the database a connection reaches (null: the main one);
// false: no answer.
bool signatureOn(xc8* conn, xc8* out, xsize_t size) {
    out[0] = '\0';
    return xdiAltibaseGetText(conn, out, size, "SELECT DB_SIGNATURE FROM V$DATABASE") ==
           xdiRtn_SUCCESS;
}

} // namespace

bool dhLocHostsSayWhere(xui8 vcId, DhLocHostSays out[2], int* mainAt, bool other) {
    out[0] = out[1] = DhLocHostSays();
    *mainAt = -1;
    const xui16 m = mainIdx();
    DhLocHostSays onMain;
    xc8 mainSig[XDI_SGNTR_LEN];
    const bool mainUp = gXdiConn.mDbConn.mConnStatus != 0 && saysOn(nullptr, vcId, &onMain) &&
                        signatureOn(nullptr, mainSig, sizeof mainSig);
    bool mainElsewhere = false, ownAnswered = true;
    if (other && dhLocOtherHost()) {
        OtherDb o;
        xc8 sig[XDI_SGNTR_LEN];
        if (o.mUp && saysOn(OtherDb::sName, vcId, &out[1 - m]) &&
            signatureOn(OtherDb::sName, sig, sizeof sig)) {
            mainElsewhere = mainUp && strcmp(sig, mainSig) == 0;
        } else {
            out[1 - m] = DhLocHostSays();
            o.mFailed();
            ownAnswered = false;
        }
    }
    if (!mainUp)
        return ownAnswered;
    if (!mainElsewhere) {
        out[m] = onMain;
        *mainAt = m;
        return ownAnswered;
    }
    // The main connection stayed open on the other host while its index
    // moved (DBHA named a host): the host the index names is asked on its
    // own.
    *mainAt = 1 - m;
    OtherDb named(m);
    if (named.mUp && !saysOn(OtherDb::sName, vcId, &out[m])) {
        out[m] = DhLocHostSays();
        named.mFailed();
        ownAnswered = false;
    } else if (!named.mUp && !named.mNone) {
        ownAnswered = false;
    }
    return ownAnswered;
}

DhLocCurrent dhLocJudgeCurrent(const DhLocHostSays says[2], xui16 mainIdx, const bool known[2]) {
    DhLocCurrent c;
    const int m = mainIdx < 2 ? mainIdx : 0;
    for (int i = 0; i < 2; ++i) {
        // A mark either host holds, now or when it last answered, names it.
        bool marked = known != nullptr && known[i];
        for (int h = 0; h < 2; ++h)
            marked = marked || (says[h].mSeen && says[h].mMark[i] != 0);
        // Behind the other's count: it missed what was sent before that.
        const bool behind =
            says[i].mSeen && says[1 - i].mSeen && says[i].mCount < says[1 - i].mCount;
        c.mMissed[i] = marked || behind;
    }
    const bool both = says[0].mAnswered && says[1].mAnswered;
    if (both) {
        if (c.mMissed[0] && c.mMissed[1]) {
            // Each lacks something the other took: the later count holds
            // what came last.
            c.mBoth = true;
            c.mRead = says[0].mCount == says[1].mCount  ? m
                      : says[0].mCount > says[1].mCount ? 0
                                                        : 1;
        } else if (c.mMissed[0] || c.mMissed[1]) {
            c.mRead = c.mMissed[0] ? 1 : 0;
        } else {
            c.mRead = m;
        }
    } else {
        for (int i = 0; i < 2; ++i)
            if (says[i].mAnswered) {
                if (c.mMissed[i])
                    c.mWaitStale = true;
                else
                    c.mRead = i;
            }
    }
    return c;
}

namespace {

// A host's stamp rows: whether it answered, whether it holds this stamp and
// another host's or segment's.
struct HostStamp {
    bool mAnswered = false;
    bool mOwn = false;
    bool mForeign = false;
};
HostStamp stampOn(xc8* conn, xui8 vc, const DhLocStamp& s) {
    HostStamp h;
    const xi32 any = countAt(conn, vc, DH_LOC_STAMP_ROW_ID);
    const xi32 own = any > 0 ? countStamp(conn, vc, s) : any;
    if (any < 0 || own < 0)
        return h;
    h.mAnswered = true;
    h.mOwn = own > 0;
    h.mForeign = any > own;
    return h;
}

} // namespace

const xc8* const DH_LOC_ONLY_MISSED =
    "the only database hosts that answer missed changes while away, so nothing they hold can "
    "prove that no other host mirrored since this one";

DhDbSays dhLocStampHeld(xui8 vcId, const DhLocStamp& stamp, bool other, const xc8** why) {
    const xui16 m = mainIdx();
    HostStamp st[2];
    DhLocHostSays says[2];
    st[m] = stampOn(nullptr, vcId, stamp);
    if (!st[m].mAnswered || !saysOn(nullptr, vcId, &says[m]))
        return DhDbSays::unknown;
    if (!other)
        return st[m].mOwn ? DhDbSays::yes : DhDbSays::no;
    if (dhLocOtherHost()) {
        OtherDb db;
        if (db.mUp) {
            st[1 - m] = stampOn(OtherDb::sName, vcId, stamp);
            if (!st[1 - m].mAnswered || !saysOn(OtherDb::sName, vcId, &says[1 - m])) {
                st[1 - m] = HostStamp();
                says[1 - m] = DhLocHostSays();
                db.mFailed();
            }
        }
    }
    // Only hosts held current speak: one that missed changes may have
    // missed a stamp written since too (an older one of this host's, or
    // none, proves nothing there). Where every host that answers missed
    // some, nothing proves that no other host mirrored since: the tables
    // are not taken for whole (they keep rather than delete), which a
    // later pass asks again.
    const DhLocCurrent c = dhLocJudgeCurrent(says, m, nullptr);
    bool use[2] = {false, false};
    for (int i = 0; i < 2; ++i)
        use[i] = says[i].mAnswered && !c.mMissed[i];
    if (!use[0] && !use[1]) {
        if (why != nullptr)
            *why = DH_LOC_ONLY_MISSED;
        return DhDbSays::no;
    }
    bool own = false, foreign = false;
    for (int i = 0; i < 2; ++i) {
        if (!use[i])
            continue;
        own = own || st[i].mOwn;
        foreign = foreign || st[i].mForeign;
    }
    return own && !foreign ? DhDbSays::yes : DhDbSays::no;
}

void dhLocWatchHosts(void (*lost)(void*, xui16), void* arg) {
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

bool dhLocHostLost(xui16 idx) {
    return idx < 2 && sWatch.mLostHost[idx];
}

bool dhLocHostsLost() {
    return sWatch.mLostHost[0] || sWatch.mLostHost[1];
}

void dhLocForgetLost(xui16 idx) {
    if (idx < 2)
        sWatch.mLostHost[idx] = false;
}

bool dhLocHostAnswers(xui8 vcId, xui16 idx) {
    if (idx >= 2 || !gXdiConn.mIsValid || dhLocHostText(idx)[0] == '\0')
        return false;
    xui64 n = 0;
    if (gXdiConn.mDbConn.mConnStatus != 0 && mainIdx() == idx)
        return countOn(nullptr, vcId, &n);
    OtherDb o(idx);
    if (!o.mUp)
        return false;
    if (countOn(OtherDb::sName, vcId, &n))
        return true;
    o.mFailed();
    return false;
}

bool dhLocHostTakesWrites(xui8 vcId, xui16 idx) {
    if (idx >= 2 || !gXdiConn.mIsValid || dhLocHostText(idx)[0] == '\0')
        return false;
    // The count row written over with what it holds: a host that refuses
    // writes (a full one) fails it, and no host reads anything new in it.
    const xc8* upd =
        "UPDATE SLD_SIPMSG_LDINFO_TBL SET mInst = mInst WHERE VCID = %d AND mRowId = %u";
    // No count row yet is no refusal (no row updated).
    auto took = [](XdiRtn r) { return r == xdiRtn_SUCCESS || r == xdiRtn_NO_DATA; };
    if (gXdiConn.mDbConn.mConnStatus != 0 && mainIdx() == idx)
        return took(xdiAltibaseSQLExecute(upd, vcId, DH_LOC_COUNT_ROW_ID));
    OtherDb o(idx);
    if (!o.mUp)
        return false;
    if (took(xdiAltibaseSQLExecute(OtherDb::sName, upd, vcId, DH_LOC_COUNT_ROW_ID)))
        return true;
    o.mFailed();
    return false;
}

XdiRtn dhLocMissedWrite(xui8 vcId, xui16 named, xui16 on, const DhLocStamp& own, bool ownConnection,
                        xui32 copied, xui32 above) {
    if (named >= 2 || on >= 2 || !gXdiConn.mIsValid || dhLocHostText(named)[0] == '\0' ||
        dhLocHostText(on)[0] == '\0')
        return xdiRtn_INVALID_VALUE;
    xc8 key[SLD_LOC_TEXT_SIZE];
    dhLocMissedKeyOf(dhLocHostText(named), key);
    const KeyLiteral lit(key);
    auto writeOn = [&](xc8* conn) {
        xui32 held = 0;
        if (!markOn(conn, vcId, key, &held))
            return xdiRtn_SQL_ERROR;
        // A copy over a lower serial takes the copied one: a repair that
        // read only the lower must not delete the later loss's copy.
        if (copied != 0 && held >= copied)
            return xdiRtn_SUCCESS;
        // Later than the serial held, so that a pass that began before this
        // loss and saw that one cannot delete this one; at the top it stays
        // there (0 would read as no mark at all).
        const xui32 now = (xui32)time(nullptr);
        xui32 serial = copied != 0          ? copied
                       : held < now         ? now
                       : held == UINT32_MAX ? held
                                            : held + 1;
        // Above a serial read of this host elsewhere (the other host's,
        // a mate's clock ahead): a repair that began before this loss
        // deletes only up to what it read.
        if (copied == 0 && serial <= above)
            serial = above == UINT32_MAX ? above : above + 1;
        if (held != 0) {
            const xc8* upd = "UPDATE SLD_SIPMSG_LDINFO_TBL SET mVCID = %u, mInst = %u WHERE VCID = "
                             "%d AND mRowId = %u AND mIdentity = '%s'";
            return conn == nullptr ? xdiAltibaseSQLExecute(upd, own.mHost, serial, vcId,
                                                           DH_LOC_MISSED_ROW_ID, lit.mText)
                                   : xdiAltibaseSQLExecute(conn, upd, own.mHost, serial, vcId,
                                                           DH_LOC_MISSED_ROW_ID, lit.mText);
        }
        return conn == nullptr
                   ? xdiAltibaseSQLExecute(DH_STATE_ROW_INS, vcId, DH_LOC_MISSED_ROW_ID, lit.mText,
                                           own.mHost, serial)
                   : xdiAltibaseSQLExecute(conn, DH_STATE_ROW_INS, vcId, DH_LOC_MISSED_ROW_ID,
                                           lit.mText, own.mHost, serial);
    };
    if (gXdiConn.mDbConn.mConnStatus != 0 && mainIdx() == on) {
        const XdiRtn r = writeOn(nullptr);
        if (r != xdiRtn_SUCCESS && r != xdiRtn_DISCONNECTED)
            noteLost(on);
        return r == xdiRtn_SUCCESS ? r : r == xdiRtn_DISCONNECTED ? r : xdiRtn_SQL_ERROR;
    }
    if (!ownConnection)
        return xdiRtn_DISCONNECTED;
    OtherDb o(on);
    if (!o.mUp)
        return xdiRtn_DISCONNECTED;
    const XdiRtn r = writeOn(OtherDb::sName);
    if (r != xdiRtn_SUCCESS)
        o.mFailed();
    return r == xdiRtn_SUCCESS ? r : xdiRtn_SQL_ERROR;
}

XdiRtn dhLocMissedDelete(xui8 vcId, xui16 named, xui32 serial) {
    if (named >= 2 || dhLocHostText(named)[0] == '\0')
        return xdiRtn_INVALID_VALUE;
    xc8 key[SLD_LOC_TEXT_SIZE];
    dhLocMissedKeyOf(dhLocHostText(named), key);
    const KeyLiteral lit(key);
    const xc8* del = "DELETE FROM SLD_SIPMSG_LDINFO_TBL WHERE VCID = %d AND mRowId = %u AND "
                     "mIdentity = '%s' AND mInst <= %u";
    const xui16 m = mainIdx();
    XdiRtn result = xdiRtn_SUCCESS;
    const XdiRtn r = gXdiConn.mDbConn.mConnStatus != 0
                         ? xdiAltibaseSQLExecute(del, vcId, DH_LOC_MISSED_ROW_ID, lit.mText, serial)
                         : xdiRtn_DISCONNECTED;
    if (!gone(r))
        result = r;
    if (hostConfigured((xui16)(1 - m))) {
        OtherDb o((xui16)(1 - m));
        const XdiRtn r2 = o.mUp ? xdiAltibaseSQLExecute(OtherDb::sName, del, vcId,
                                                        DH_LOC_MISSED_ROW_ID, lit.mText, serial)
                                : xdiRtn_DISCONNECTED;
        if (!gone(r2)) {
            o.mFailed();
            if (result == xdiRtn_SUCCESS)
                result = r2;
        }
    }
    return result;
}

// Stamps written that each host (by index) did not take.
static xui64 sStampMissed[2] = {0, 0};

xui64 dhLocStampsMissed(xui16 idx) {
    return idx < 2 ? sStampMissed[idx] : 0;
}

XdiRtn dhLocStampWriteOn(xc8* connName, xui8 vcId, const DhLocStamp& stamp) {
    return connName != nullptr ? stampWrite(connName, vcId, stamp) : xdiRtn_INVALID_VALUE;
}

XdiRtn dhLocStampWrite(xui8 vcId, const DhLocStamp& stamp, bool other) {
    const xui16 m = mainIdx();
    const XdiRtn r = stampWrite(nullptr, vcId, stamp);
    if (r != xdiRtn_SUCCESS)
        return r;
    bool otherTook = false;
    if (other) {
        OtherDb o;
        if (o.mUp) {
            otherTook = stampWrite(OtherDb::sName, vcId, stamp) == xdiRtn_SUCCESS;
            if (!otherTook)
                o.mFailed();
        }
    }
    if (!otherTook)
        ++sStampMissed[1 - m];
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

bool dhLocOnHostOnly(xui16 host, int attempts, const std::function<bool()>& step) {
    // The index is DBHA's and the failovers' choice: where it names the
    // other host, the statement waits.
    if (host > 1 || gXdiConn.mConnScfg.mDbHost[host][0] == '\0' || mainIdx() != host)
        return false;
    // Open on a host its index no longer names (DBHA named one while it
    // stayed open): closed, to open where the index says.
    if (gXdiConn.mDbConn.mConnStatus != 0 && gXdiConn.mDbConnIdx != host)
        gXdiConn.mCloseDbConn();
    // A host that fails is left for this turn only: the index stays on it,
    // never moving onto the other host for the statement's sake.
    if (gXdiConn.mDbConn.mConnStatus == 0) {
        if (OtherDb::sFailedTurn[host] == OtherDb::sTurn || attempts <= 0)
            return false;
        if (xdiAltibaseReconnect(uFalse) != xdiRtn_SUCCESS) {
            dhLocHostFailed(host);
            return false;
        }
    }
    if (step())
        return true;
    if (gXdiConn.mDbConn.mConnStatus != 0)
        gXdiConn.mCloseDbConn();
    dhLocHostFailed(host);
    return false;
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
