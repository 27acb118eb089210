// The keys whose parked rows a location change leaves to be reached by
// their key, worked after the answers (DhLocParkedMoves.h).
#include "DhLocParkedMoves.h"

#include "BkClock.h"
#include "DhLocParked.h"
#include "DhLocState.h"
#include "DhLocTablesRows.h"
#include "DhLog.h"
#include "XdiAltibase.h"
#include "XdiConn.h"
#include "XdiRowTable.h"

#include <cstdio>
#include <cstring>

xui32 DhLocParkedMoves::sMaxKeys = 100000;
size_t DhLocParkedMoves::sBatchKeys = 32;
xui32 DhLocParkedMoves::sRetryMinMs = 50;
xui32 DhLocParkedMoves::sRetryMaxMs = 1000;
const xc8* const DhLocParkedMoves::sConnName = "DB_PK";

namespace {

xc8 gConn[] = "DB_PK";

const xc8* const kNoHost = "no database host answers (the main connection is closed, or no "
                           "connection to its host opens)";
const xc8* const kFails = "the database fails the statement";
const xc8* const kLost = "the connection to the database host was lost";

const xc8* tableName(bool wc) {
    return wc ? "SLD_UID_WCARD_TBL" : "SLD_SIPMSG_LDINFO_TBL";
}

// A key as an SQL literal's text: its quotes doubled.
struct Literal {
    explicit Literal(const std::string& key) {
        size_t n = 0;
        for (const xc8 c : key) {
            if (n + 2 >= sizeof mText)
                break;
            mText[n++] = c;
            if (c == '\'')
                mText[n++] = '\'';
        }
        mText[n] = '\0';
    }
    xc8 mText[2 * SLD_LOC_TEXT_SIZE + 1];
};

// The row statements go to the record's connection while it works, and to
// whichever the caller had named before afterwards.
class OnConn {
  public:
    OnConn() {
        const xc8* was = xdiRowConn();
        mHad = was != nullptr;
        if (mHad)
            snprintf(mWas, sizeof mWas, "%s", was);
        xdiRowUseConn(gConn);
    }
    ~OnConn() { xdiRowUseConn(mHad ? mWas : nullptr); }
    OnConn(const OnConn&) = delete;
    OnConn& operator=(const OnConn&) = delete;

  private:
    bool mHad = false;
    xc8 mWas[64] = {0};
};

} // namespace

DhLocParkedMoves::DhLocParkedMoves(DhLocTablesRows& rows, const xui8& vcId)
    : mRows(rows), mVcId(vcId) {}

DhLocParkedMoves::~DhLocParkedMoves() {
    mClose();
    mGate.mFlush();
}

void DhLocParkedMoves::sCount(void* arg, const BkLogGateCount& c) {
    const DhLocParkedMoves* me = static_cast<const DhLocParkedMoves*>(arg);
    DHLOG(LOG_MAJ,
          "location rows parked past the entries: the statements by key failed %u more times "
          "(%s); %zu keys wait",
          c.mLeftOut, me->mCause != nullptr ? me->mCause : "", me->mKeys.size());
}

void DhLocParkedMoves::mAdd(bool wc, const xc8* key) {
    std::string k(key, strnlen(key, SLD_LOC_TEXT_LEN));
    std::string held = (wc ? "1" : "0") + k;
    if (mHeld.count(held) != 0)
        return;
    if (mKeys.size() >= sMaxKeys) {
        if (!mOver)
            DHLOG(LOG_MAJ,
                  "location rows parked past the entries: more than %u keys wait to be reached by "
                  "their key; the rows of the keys beyond are left to the reconciliation passes "
                  "(a pass gives the parked row of a key the tables hold its entry)",
                  sMaxKeys);
        mOver = true;
        return;
    }
    const bool was = mKeys.empty();
    mHeld.insert(std::move(held));
    mKeys.push_back(Key{wc, std::move(k)});
    if (was && mHookFn != nullptr)
        mHookFn(mHookArg);
}

void DhLocParkedMoves::mDrop(const xc8* why) {
    if (!mKeys.empty())
        DHLOG(LOG_MAJ,
              "location rows parked past the entries: %zu keys not reached by their key (%s): the "
              "reconciliation passes give the parked row of a key the tables hold its entry",
              mKeys.size(), why);
    mKeys.clear();
    mHeld.clear();
    mOver = false;
    mRetryAtMs = 0;
    mDelayMs = 0;
    mSingles = 0;
    mClose();
}

bool DhLocParkedMoves::mOpen() {
    // Only while the main connection is open: its host answered lately,
    // and a host the process has left is not tried from here.
    if (gXdiConn.mDbConn.mConnStatus == 0) {
        mClose();
        return false;
    }
    const XdiConnScfg& c = gXdiConn.mConnScfg;
    const int host = c.mDbHostIdx < 2 ? c.mDbHostIdx : 0;
    if (mHost == host)
        return true;
    mClose();
    if (xdiAltibaseConnect(gConn, c.mDbHost[host], c.mDbPort, c.mUserId, c.mUserPasswd, uFalse) !=
        xdiRtn_SUCCESS)
        return false;
    mHost = host;
    return true;
}

void DhLocParkedMoves::mClose() {
    if (mHost < 0)
        return;
    xdiAltibaseDisconnect(gConn);
    mHost = -1;
}

int DhLocParkedMoves::mWork(const Key& k, const xc8** cause) {
    if (!mOpen()) {
        *cause = kNoHost;
        return -1;
    }
    const bool wc = k.mWc;
    const xui32 cap = mRows.mLocCapacity(wc);
    // The read first: it waits for no writer's lock. It tells whether the
    // key's parked row is one set aside ("1"), another ("0"), or none.
    const Literal lit(k.mKey);
    xc8 found[16];
    const XdiRtn asked =
        wc ? xdiAltibaseGetText(gConn, found, sizeof found,
                                "SELECT MAX(CASE WHEN mRowId = %u THEN 1 ELSE 0 END) FROM "
                                "SLD_UID_WCARD_TBL WHERE VCID=%d AND mWCard='%s' AND mRowId >= "
                                "%u AND mRowId < %u",
                                DH_LOC_SET_ASIDE_ROW_ID, mVcId, lit.mText, cap, DH_LOC_STAMP_ROW_ID)
           : xdiAltibaseGetText(gConn, found, sizeof found,
                                "SELECT MAX(CASE WHEN mRowId = %u THEN 1 ELSE 0 END) FROM "
                                "SLD_SIPMSG_LDINFO_TBL WHERE VCID=%d AND mIdentity='%s' AND "
                                "mRowId >= %u AND mRowId < %u",
                                DH_LOC_SET_ASIDE_ROW_ID, mVcId, lit.mText, cap,
                                DH_LOC_STAMP_ROW_ID);
    DhLocParked& parked = mRows.mLocParked();
    if (asked == xdiRtn_NO_DATA || (asked == xdiRtn_SUCCESS && found[0] == '\0')) {
        // A delete answered for a row set aside that is gone already.
        if (parked.mAsidePending(wc, k.mKey.c_str()))
            parked.mAsideGone(wc, k.mKey.c_str(), true);
        return 1;
    }
    if (asked != xdiRtn_SUCCESS) {
        *cause = asked == xdiRtn_DISCONNECTED ? kLost : kFails;
        if (asked == xdiRtn_DISCONNECTED)
            mClose();
        return -1;
    }
    const bool asideRead = found[0] == '1';
    // The segment as it is now: the entry's row id and record, or none. A
    // row set aside is taken from there alone, so that the count of rows
    // set aside follows it exactly (a pass moves such a row only while it
    // is still there).
    XdiRtn r = xdiRtn_NO_DATA;
    bool aside = false;
    const xi64 at = mRows.mLocFind(wc, k.mKey.c_str());
    {
        OnConn on;
        if (asideRead) {
            r = at >= 0 ? mRows.mLocMoveParkedRow(wc, (xui32)at, k.mKey.c_str(), true)
                        : mRows.mLocDeleteParked(wc, k.mKey.c_str(), true);
            aside = r == xdiRtn_SUCCESS;
        }
        if (r == xdiRtn_NO_DATA)
            r = at >= 0 ? mRows.mLocMoveParkedRow(wc, (xui32)at, k.mKey.c_str())
                        : mRows.mLocDeleteParked(wc, k.mKey.c_str());
    }
    if (r == xdiRtn_SUCCESS)
        ++(at >= 0 ? mMovedCount : mDeletedCount);
    if (aside) {
        mRows.mLocAsideGone(wc, true);
        parked.mAsideGone(wc, k.mKey.c_str(), true);
        // A key deleted while its row was set aside: a copy of that row a
        // host missed the delete of comes back kept, never placed.
        if (at < 0)
            parked.mDeleted(wc, k.mKey.c_str());
    } else if (r == xdiRtn_SUCCESS || r == xdiRtn_NO_DATA) {
        if (parked.mAsidePending(wc, k.mKey.c_str()))
            parked.mAsideGone(wc, k.mKey.c_str(), true);
    }
    if (r == xdiRtn_SUCCESS || r == xdiRtn_NO_DATA)
        return 1;
    *cause = r == xdiRtn_DISCONNECTED ? kLost : kFails;
    if (r == xdiRtn_DISCONNECTED)
        mClose();
    DHLOG(LOG_DEB0, "location rows parked past the entries: [%s] of %s not reached (%d)",
          k.mKey.c_str(), tableName(wc), (xi32)r);
    return -1;
}

void DhLocParkedMoves::mFailed(const xc8* cause) {
    mDelayMs = mDelayMs == 0                 ? sRetryMinMs
               : mDelayMs >= sRetryMaxMs / 2 ? sRetryMaxMs
                                             : mDelayMs * 2;
    const xi64 now = bkClockWorldMs();
    mRetryAtMs = now + (xi64)mDelayMs;
    const bool fresh = cause != mCause;
    mCause = cause;
    if (mGate.mPass() == uTrue || fresh)
        DHLOG(LOG_MAJ,
              "location rows parked past the entries: a key's row could not be reached by its key "
              "(%s): the change is served, and %zu keys are tried again after a delay that "
              "doubles up to %u ms while they fail",
              cause, mKeys.size(), sRetryMaxMs);
}

int DhLocParkedMoves::mNoneOf(size_t n, const xc8** cause) {
    if (!mOpen()) {
        *cause = kNoHost;
        return -1;
    }
    const bool wc = mKeys.front().mWc;
    std::string in;
    for (size_t i = 0; i < n; ++i) {
        const Literal lit(mKeys[i].mKey);
        in += (i == 0 ? "'" : ",'");
        in += lit.mText;
        in += "'";
    }
    xc8 found[24];
    const XdiRtn asked =
        xdiAltibaseGetText(gConn, found, sizeof found,
                           "SELECT COUNT(*) FROM %s WHERE VCID=%d AND mRowId >= %u AND mRowId < %u "
                           "AND %s IN (%s)",
                           tableName(wc), mVcId, mRows.mLocCapacity(wc), DH_LOC_STAMP_ROW_ID,
                           wc ? "mWCard" : "mIdentity", in.c_str());
    if (asked == xdiRtn_SUCCESS && found[0] == '0' && found[1] == '\0')
        return (int)n;
    if (asked == xdiRtn_SUCCESS || asked == xdiRtn_NO_DATA)
        return 0;
    *cause = asked == xdiRtn_DISCONNECTED ? kLost : kFails;
    if (asked == xdiRtn_DISCONNECTED)
        mClose();
    return -1;
}

void DhLocParkedMoves::mPopFront() {
    const Key& k = mKeys.front();
    // A delete answered for a row set aside whose key has no parked row
    // now: that row is gone.
    if (mRows.mLocParked().mAsidePending(k.mWc, k.mKey.c_str()))
        mRows.mLocParked().mAsideGone(k.mWc, k.mKey.c_str(), true);
    mHeld.erase((k.mWc ? "1" : "0") + k.mKey);
    mKeys.pop_front();
}

void DhLocParkedMoves::mReached() {
    if (mDelayMs == 0)
        return;
    mDelayMs = 0;
    mGate.mFlush();
    DHLOG(LOG_MAJ, "location rows parked past the entries: reached by their key again");
}

int DhLocParkedMoves::mStep(long sliceMs) {
    if (mKeys.empty())
        return 0;
    // Without the tables every key would read as deleted.
    if (!mRows.mHaveLocTables()) {
        mDrop("no segment attached");
        return 0;
    }
    if (mRetryAtMs != 0 && bkClockWorldMs() < mRetryAtMs)
        return 1;
    mRetryAtMs = 0;
    const xi64 start = bkClockRealMs();
    const DhLocParked& parked = mRows.mLocParked();
    do {
        const Key& k = mKeys.front();
        // A pass read the rows meanwhile: a key without a parked row costs
        // nothing.
        if (!parked.mMayHave(k.mWc, k.mKey.c_str())) {
            mSingles -= mSingles > 0 ? 1 : 0;
            mPopFront();
            continue;
        }
        if (mSingles == 0) {
            // The keys ahead of one table that may have a parked row, asked
            // for in one read: nearly always none has one, and they go
            // together; else each is worked by itself.
            size_t n = 1;
            while (n < mKeys.size() && n < sBatchKeys && mKeys[n].mWc == k.mWc &&
                   parked.mMayHave(mKeys[n].mWc, mKeys[n].mKey.c_str()))
                ++n;
            const xc8* cause = nullptr;
            const int none = n > 1 ? mNoneOf(n, &cause) : 0;
            if (none < 0) {
                mFailed(cause);
                return 1;
            }
            if (none > 0) {
                mReached();
                for (int i = 0; i < none; ++i)
                    mPopFront();
                continue;
            }
            mSingles = n;
        }
        const xc8* cause = nullptr;
        if (mWork(k, &cause) < 0) {
            mFailed(cause);
            return 1;
        }
        mReached();
        --mSingles;
        mHeld.erase((k.mWc ? "1" : "0") + k.mKey);
        mKeys.pop_front();
    } while (!mKeys.empty() && bkClockRealMs() - start < sliceMs);
    if (!mKeys.empty())
        return 1;
    mOver = false;
    return 0;
}
