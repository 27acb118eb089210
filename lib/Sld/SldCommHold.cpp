// What makes table-control requests wait, in both roles: back-pressure,
// the hand-over of table control between the hub and the database worker,
// and the requests kept while the location reconciliation runs or the
// hub's activation load waits for its retry.
//
// Requests wait in their sockets, unread, while the queue that takes what
// they cause is long (the marks in SldComm.h): a request read is executed or
// forwarded at once, so holding the reads is all it takes, and nothing is
// dropped or answered early. Reads stop and start in one place, mReviewHold,
// by one decision, mHoldRequests.
//
// Hand-over order. Mirror requests of the hub and of the worker travel on
// two DBRM links that nothing orders against each other, so whichever side
// hands table control over must have sent everything it queued before the
// other executes anything:
// - a worker links: the hub forwards nothing until its own DBRM queue is
//   empty and DBRM has acknowledged every byte; its users wait meanwhile;
// - the hub loses its worker: it executes nothing for SLD_HANDBACK_MS. A
//   worker that lives on links again within that time (it asks every 100 ms)
//   and keeps table control, its requests in order on its one DBRM link; a
//   worker that died took its queue with it, so nothing is left to order.
// The worker itself needs nothing: it executes only what the hub forwards.
//
// Requests read before a hold could take effect are kept instead, in order
// (mHeld): while the location reconciliation runs (SldLocRecon calls
// mHoldChanged when it starts and ends) and while the hub's activation load
// waits for its retry. mHoldChanged reviews the hold and then runs, or in
// the hub hands to the worker, what was kept.
#include "BkClock.h"
#include "BkTTm.h"
#include "DhEntity.h"
#include "SldApp.h"
#include "SldComm.h"
#include "SldLocRecon.h"
#include "SldLog.h"
#include "XdiApp.h"

namespace {

xui32 connQueued(BkCTCPConn* c) {
    xui32 n = 0;
    if (c == nullptr || bkCTCPConnGetQueuedBytes(c, &n) != bkRtn_SUCCESS)
        return 0;
    return n;
}

} // namespace

// The hold's clock: milliseconds on the monotonic clock of the event world
// (the tests' driven clock moves it).
xi64 SldComm::sNowMs() {
    timespec t;
    bkClockGetTime(CLOCK_MONOTONIC, &t);
    return (xi64)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

xui32 SldComm::mWatchedQueue() {
    if (mIsHub() && mXdiConn != nullptr)
        return connQueued(mXdiConn);
    return xdiShadowQueuedBytes();
}

// Requests wait while the watched queue is over its mark, while the hub
// hands table control over to a new worker, while it gives a lost worker
// its time to come back, and while the location reconciliation runs.
Boolean SldComm::mHoldRequests() {
    if (mQueueOverMark == uTrue || mHandOver == uTrue || mReconHolds() == uTrue)
        return uTrue;
    // Requests kept while a load waits for its retry are bounded: past
    // SLD_HELD_MAX the reads stop as for any hold.
    if (mHeld.size() >= SLD_HELD_MAX)
        return uTrue;
    if (mIsHub() && mHandBackUntil != 0)
        return uTrue;
    return uFalse;
}

// A connection that carries requests follows the hold: in the hub every
// user connection, in the worker its link to the hub.
void SldComm::mApplyHold(BkCTCPConn* conn) {
    if (conn == nullptr || conn->mState != bkCTCPStateCONNECTED)
        return;
    if (bkCTCPConnIsReadPaused(conn) != mHolding)
        bkCTCPConnPauseRead(conn, mHolding);
}

void SldComm::mReviewHold() {
    if (mSldApp == nullptr)
        return;
    bool hub = mIsHub() == uTrue;
    xi64 now = sNowMs();

    // Requests that wait on DBRM wait at most SLD_DBRM_STALL_MS: a DBRM
    // that lets its queue fall below the low mark in that time is alive
    // (the socket buffers take bytes now and then even from a peer that
    // reads nothing, so a queue that shrinks a little proves nothing).
    bool onDbrm =
        (mQueueOverMark == uTrue && !(hub && mXdiConn != nullptr)) || (hub && mHandOver == uTrue);
    if (!onDbrm) {
        mDbrmSince = 0;
    } else if (mDbrmSince == 0) {
        mDbrmSince = now;
    } else if (now - mDbrmSince >= SLD_DBRM_STALL_MS) {
        SLDLOG(LOG_CRIT,
               "DBRM took nothing for %u ms [queued=%u]: its link is closed and asked for again",
               SLD_DBRM_STALL_MS, xdiShadowQueuedBytes());
        // What the link held is lost with it, as with any lost link.
        xdiRenewShadow();
        mDbrmSince = 0;
    }

    xui32 high = hub ? SLD_HUB_HOLD_HIGH : SLD_WORKER_HOLD_HIGH;
    xui32 low = hub ? SLD_HUB_HOLD_LOW : SLD_WORKER_HOLD_LOW;
    const xc8* to = hub && mXdiConn != nullptr ? "the worker" : "DBRM";
    xui32 q = mWatchedQueue();
    if (mQueueOverMark != uTrue && q > high) {
        mQueueOverMark = uTrue;
        SLDLOG(LOG_WARN, "queue to %s over %u bytes [queued=%u]: requests wait", to, high, q);
    } else if (mQueueOverMark == uTrue && q < low) {
        mQueueOverMark = uFalse;
        SLDLOG(LOG_WARN, "queue to %s below %u bytes [queued=%u]: requests go on", to, low, q);
    }
    if (hub && mHandOver == uTrue && (mXdiConn == nullptr || xdiShadowQueuedBytes(uTrue) == 0)) {
        mHandOver = uFalse;
        if (mXdiConn != nullptr)
            SLDLOG(LOG_INFO, "own mirror requests sent: table control goes to the worker");
    }
    if (hub && mHandBackUntil != 0 && (mXdiConn != nullptr || now >= mHandBackUntil)) {
        mHandBackUntil = 0;
        if (mXdiConn == nullptr)
            SLDLOG(LOG_WARN, "worker not back in %u ms: the hub executes table control",
                   SLD_HANDBACK_MS);
    }

    Boolean hold = mHoldRequests();
    if (hold != mHolding) {
        mHolding = hold;
        SLDLOG(LOG_INFO, "requests %s [queued=%u]", hold == uTrue ? "wait" : "go on", q);
        if (hub)
            mApplyHoldToUsers();
        else
            mApplyHold(mXdiConn);
    }
    // One-shot looks while anything waits; the tick clears mHoldTmid first.
    bool watch = mHolding == uTrue || mHandOver == uTrue || mHandBackUntil != 0;
    if (watch && mHoldTmid == 0) {
        // The 100-ms wheel when the 10-ms one is not there: slower, but a
        // hold must always end.
        if (bkTTmSet(SLD_HOLD_POLL_MS, 1, sHoldTick, this, &mHoldTmid, nullptr, 0, TTM_10Msec, 0) !=
                bkRtn_SUCCESS &&
            bkTTmSet(100, 1, sHoldTick, this, &mHoldTmid, nullptr, 0, TTM_100Msec, 0) !=
                bkRtn_SUCCESS) {
            mHoldTmid = 0;
            SLDLOG(LOG_WARN, "FAIL!, bkTTmSet() [hold]");
        }
    } else if (!watch && mHoldTmid != 0) {
        bkTTmCancel(mHoldTmid);
        mHoldTmid = 0;
    }
}

Boolean SldComm::sHoldTick(BkTTm* tm) {
    SldComm* me = tm != nullptr ? static_cast<SldComm*>(tm->mUserPtr) : nullptr;
    if (me == nullptr)
        return uFalse;
    me->mHoldTmid = 0;
    me->mReviewHold();
    return uFalse;
}

// ---- Requests kept while the reconciliation or the load holds ---------------

Boolean SldComm::mReconHolds() {
    return mSldApp != nullptr && mSldApp->mLocRecon != nullptr &&
                   mSldApp->mLocRecon->mHolds() == uTrue
               ? uTrue
               : uFalse;
}

// Rows the failed load has not read yet still carry the row ids of an
// earlier segment; a change executed now could name one of them in its
// mirror request and hit another key's row. The hub keeps table control
// (its own, or the worker's) until the load completes.
Boolean SldComm::mLoadHolds() {
    return mIsHub() && mSldApp != nullptr && mSldApp->mDhMgr != nullptr &&
                   mSldApp->mDhMgr->mXdiLoadPending() == uTrue
               ? uTrue
               : uFalse;
}

void SldComm::mKeepRequest(SldUserInfo* user, const ZurOraHeader* head) {
    SldHeldReq r;
    r.mHasUser = user != nullptr;
    r.mUid = user != nullptr ? user->mIdx : 0;
    r.mConnKey = 0;
    if (user != nullptr && user->mConn != nullptr)
        bkCTCPConnGetMagicKey(user->mConn, &r.mConnKey);
    const xc8* m = reinterpret_cast<const xc8*>(head);
    r.mMsg.assign(m, m + ZURORA_HEAD_LEN + head->mLen);
    if (mHeld.empty())
        SLDLOG(LOG_MAJ, "table-control requests held: %s",
               mReconHolds() == uTrue ? "location reconciliation" : "the location load is retried");
    mHeld.push_back(std::move(r));
}

void SldComm::mHoldChanged() {
    mReviewHold();
    mReleaseHeld();
    // What was kept may have held the reads (SLD_HELD_MAX).
    mReviewHold();
}

void SldComm::mReleaseHeld() {
    if (mReconHolds() == uTrue || mLoadHolds() == uTrue || mReleasing || mHeld.empty())
        return;
    mReleasing = true;
    xui32 done = 0;
    while (!mHeld.empty() && mReconHolds() != uTrue && mLoadHolds() != uTrue) {
        SldHeldReq r = std::move(mHeld.front());
        mHeld.pop_front();
        SldUserInfo* user = nullptr;
        if (r.mHasUser) {
            xui64 key = 0;
            if (mUserUid == nullptr || mUserUid->mFind((xi32)r.mUid, &user) != uTrue ||
                user == nullptr || user->mConn == nullptr ||
                bkCTCPConnGetMagicKey(user->mConn, &key) != bkRtn_SUCCESS || key != r.mConnKey) {
                SLDLOG(LOG_MIN, "held request dropped: its user is gone [uid=%u]", r.mUid);
                continue;
            }
        }
        SldCtrlTbl body;
        sGetBody(r.mMsg.data(), (xui32)r.mMsg.size(), &body, sizeof(body));
        mRunCtrlTbl(user, reinterpret_cast<ZurOraHeader*>(r.mMsg.data()), &body);
        done++;
    }
    mReleasing = false;
    SLDLOG(LOG_MAJ, "held requests: %u executed, %u still held", done, (xui32)mHeld.size());
}
