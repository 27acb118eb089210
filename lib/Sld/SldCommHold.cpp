// What makes table control wait, in both roles: back-pressure, the
// hand-over of table control between the hub and the database worker, and
// the location reconciliation; and the requests kept meanwhile.
//
// Table control waits; nothing else does. The hub goes on reading every
// user and relays everything but table control at once; it keeps each
// user's table-control requests, in order, and stops reading a user only
// when that user has SLD_USER_HELD_MAX of them waiting, until they have
// drained: a user that sends no table control is never paused. The worker
// carries nothing but table control on its link to the hub, so it simply
// stops reading that link. Whether table control waits is decided in one
// place, mHoldRequests, and applied in mReviewHold.
//
// A user's kept requests go out in order, at most SLD_USER_INFLIGHT_MAX of
// them with the worker at once: their answers come back a window at a time,
// as the worker executes them, and never burst into the user's send queue
// (its bound is for users that stop reading).
//
// Hand-over order. Mirror requests of the hub and of the worker travel on
// two DBRM links that nothing orders against each other, so whichever side
// hands table control over must have sent everything it queued before the
// other executes anything:
// - a worker links: the hub forwards nothing until its own DBRM queue is
//   empty and DBRM has acknowledged every byte; its users wait meanwhile;
// - the hub loses its worker (its link closed from the worker's side): the
//   requests it took are answered from the tables, and nobody executes
//   table control for SLD_HANDBACK_MS: what the worker had sent to DBRM may
//   still be on its way there (a killed process's socket delivers what it
//   held). A worker that lives on links again meanwhile (it asks every 100
//   ms) gets control once that time is over;
// - the hub lets a worker link go itself (another worker linked, or its
//   PrcInfo did not fit): the link is half-closed and read on, so the
//   worker's answers to what it had read still reach their users; once it
//   closes its side (its process reads the end, resets its DBRM link and
//   closes; a dead one's socket is closed by the system), or after
//   SLD_RETIRE_MS, what it owed is answered from the tables and the
//   hand-back above follows.
// While control moves the segment says the tables are not complete, so
// that neither side runs a pass; the worker executes only what the hub
// forwards, and the hub forwards and executes nothing meanwhile.
//
// The worker keeps what it read while its location reconciliation runs
// (mHeld; SldLocRecon calls mHoldChanged when a pass starts and ends).
// mHoldChanged reviews the hold and then runs, or in the hub hands to the
// worker, what was kept and may go.
//
// While the hub's activation load waits for the database, table control
// does not wait: the hub executes it itself, and the data house keeps the
// changes off the mirror (and refuses deletes) until the load completes.
#include "BkClock.h"
#include "BkTTm.h"
#include "DhEntity.h"
#include "SldApp.h"
#include "SldComm.h"
#include "SldLocRecon.h"
#include "SldLog.h"
#include "XdiApp.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <malloc.h>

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
    if (mIsHub() && mExecutesHere() != uTrue)
        return connQueued(mXdiConn);
    return xdiShadowQueuedBytes();
}

Boolean SldComm::mExecutesHere() {
    return mIsHub() && (mXdiConn == nullptr || mLoadPending() == uTrue) ? uTrue : uFalse;
}

// Table control waits while the watched queue is over its mark, while the
// hub hands table control over to a new worker, while it gives a lost
// worker its time to come back, and while the location reconciliation
// runs; the worker also while it keeps as many requests as it may.
Boolean SldComm::mHoldRequests() {
    if (mQueueOverMark == uTrue || mHandOver == uTrue || mReconHolds() == uTrue)
        return uTrue;
    if (!mIsHub() && mHeld.size() >= SLD_HELD_MAX)
        return uTrue;
    if (mIsHub() && (mHandBackUntil != 0 || !mRetiring.empty()))
        return uTrue;
    return uFalse;
}

Boolean SldComm::mControlMoving() const {
    if (mSldApp == nullptr || mSldApp->mMyInfo.mInstId != 0)
        return uFalse;
    return mHandOver == uTrue || mHandBackUntil != 0 || !mRetiring.empty() ? uTrue : uFalse;
}

// The worker's link to the hub follows the hold (the hub's users never do
// as a whole: each pauses only for its own bound).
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
    const bool here = !hub || mExecutesHere() == uTrue;
    bool onDbrm = (mQueueOverMark == uTrue && here) || (hub && mHandOver == uTrue);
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
    const xc8* to = here ? "DBRM" : "the worker";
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
    // A worker link let go that has not closed its side in time is closed
    // here; what it owed is answered as for a closed one.
    for (size_t i = 0; hub && i < mRetiring.size();) {
        if (now < mRetiring[i].mUntilMs) {
            ++i;
            continue;
        }
        mRetired(i, "did not close its side in time: closed by the hub", true);
    }
    if (hub && mHandBackUntil != 0 && now >= mHandBackUntil && mRetiring.empty()) {
        mHandBackUntil = 0;
        if (mXdiConn == nullptr)
            SLDLOG(LOG_WARN, "worker not back in %u ms: the hub executes table control",
                   SLD_HANDBACK_MS);
        else
            SLDLOG(LOG_WARN, "hand-back over after %u ms: table control goes to the worker",
                   SLD_HANDBACK_MS);
    }

    // The hub executes table control from here on: what the worker wrote
    // meanwhile is learnt from the tables before the hub's first write.
    if (hub) {
        const bool writes = mExecutesHere() == uTrue && mHandBackUntil == 0 && mHandOver != uTrue;
        if (writes && !mWritesHere && mSldApp->mDhMgr != nullptr)
            mSldApp->mDhMgr->mTableControlTaken();
        mWritesHere = writes;
    }

    Boolean hold = mHoldRequests();
    if (hold != mHolding) {
        mHolding = hold;
        SLDLOG(LOG_INFO, "table control %s [queued=%u][kept=%u]",
               hold == uTrue ? "waits" : "goes on", q, mHeldNum());
        if (!hub)
            mApplyHold(mXdiConn);
    }
    // The segment says whether passes may run: not while control moves.
    if (hub)
        mSldApp->mPublishComplete();
    // One-shot looks while anything waits; the tick clears mHoldTmid first.
    bool watch = mHolding == uTrue || mHandOver == uTrue || mHandBackUntil != 0 ||
                 !mRetiring.empty() || mReleasePending;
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
    // A hold that ended lets what was kept go.
    me->mHoldChanged();
    return uFalse;
}

// ---- Requests kept -----------------------------------------------------------

Boolean SldComm::mReconHolds() {
    return mSldApp != nullptr && mSldApp->mLocRecon != nullptr &&
                   mSldApp->mLocRecon->mHolds() == uTrue
               ? uTrue
               : uFalse;
}

Boolean SldComm::mLoadPending() {
    return mIsHub() && mSldApp != nullptr && mSldApp->mDhMgr != nullptr &&
                   mSldApp->mDhMgr->mXdiLoadPending() == uTrue
               ? uTrue
               : uFalse;
}

xui32 SldComm::mHeldNum() const {
    size_t n = mHeld.size();
    for (const auto& kv : mCtrlQ)
        n += kv.second.mWait.size();
    return (xui32)n;
}

xui32 SldComm::mHeldOf(const SldUserInfo* user) const {
    auto it = mCtrlQ.find(user != nullptr ? user->mIdx : 0);
    return it != mCtrlQ.end() ? (xui32)it->second.mWait.size() : 0;
}

Boolean SldComm::mPausedFor(const SldUserInfo* user) const {
    auto it = mCtrlQ.find(user != nullptr ? user->mIdx : 0);
    return it != mCtrlQ.end() && it->second.mPaused ? uTrue : uFalse;
}

Boolean SldComm::mOwes(const SldUserInfo* user) const {
    if (user == nullptr)
        return uFalse;
    auto it = mCtrlQ.find(user->mIdx);
    return it != mCtrlQ.end() && (!it->second.mWait.empty() || it->second.mSent > 0) ? uTrue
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
        SLDLOG(LOG_MAJ, "table-control requests held: location reconciliation");
    mHeld.push_back(std::move(r));
}

void SldComm::mHoldChanged() {
    mReviewHold();
    mReleasePending = false;
    mReleasedThisTurn = 0;
    if (mIsHub())
        mReleaseCtrl();
    else
        mReleaseHeld();
    // What was kept may have held the reads (SLD_HELD_MAX), or be waiting
    // for a turn of its own.
    mReviewHold();
}

// Whether the queue this side watches is over its high mark now: what was
// kept then waits for the hold's next look instead of filling it further.
static bool overMark(SldComm* c, bool hub) {
    return c->mWatchedQueue() > (hub ? SLD_HUB_HOLD_HIGH : SLD_WORKER_HOLD_HIGH);
}

// The worker's kept requests, once its reconciliation no longer holds.
void SldComm::mReleaseHeld() {
    if (mReconHolds() == uTrue || mReleasing || mHeld.empty())
        return;
    mReleasing = true;
    xui32 done = 0;
    while (!mHeld.empty() && mReconHolds() != uTrue) {
        if (done >= SLD_RELEASE_TURN || overMark(this, false)) {
            mReleasePending = true;
            break;
        }
        SldHeldReq r = std::move(mHeld.front());
        mHeld.pop_front();
        SldCtrlTbl body;
        sGetBody(r.mMsg.data(), (xui32)r.mMsg.size(), &body, sizeof(body));
        mRunCtrlTbl(nullptr, reinterpret_cast<ZurOraHeader*>(r.mMsg.data()), &body);
        done++;
    }
    mReleasing = false;
    SLDLOG(LOG_MAJ, "held requests: %u executed, %u still held", done, (xui32)mHeld.size());
}

// ---- The hub's table control, per user ------------------------------------------

void SldComm::mTakeCtrl(SldUserInfo* user, ZurOraHeader* head, SldCtrlTbl* body) {
    const xui32 uid = user != nullptr ? user->mIdx : 0;
    auto it = mCtrlQ.find(uid);
    if (it == mCtrlQ.end()) {
        it = mCtrlQ.emplace(uid, SldCtrlQueue()).first;
        if (user != nullptr && user->mConn != nullptr)
            bkCTCPConnGetMagicKey(user->mConn, &it->second.mConnKey);
    }
    SldCtrlQueue& q = it->second;
    // Behind what it has kept, a request waits its turn; so does one that
    // would overfill the user's window or its unread answers.
    xui32 queued = 0;
    if (user != nullptr && user->mConn != nullptr)
        bkCTCPConnGetQueuedBytes(user->mConn, &queued);
    const bool here = mExecutesHere() == uTrue;
    // (The queue marks are looked at after every message read: mHoldRequests.)
    if (mHoldRequests() == uTrue || !q.mWait.empty() ||
        (!here && q.mSent >= SLD_USER_INFLIGHT_MAX) || queued >= SLD_USER_RELEASE_QUEUE) {
        mKeepCtrl(&q, user, head);
        if (!q.mWait.empty() && mHoldRequests() != uTrue)
            mReleasePending = true; // looked at again by the hold's tick
        mReviewHold();
        return;
    }
    mRunCtrlTbl(user, head, body);
}

void SldComm::mKeepCtrl(SldCtrlQueue* q, SldUserInfo* user, const ZurOraHeader* head) {
    if (user == nullptr &&
        (q->mWait.size() >= SLD_HELD_MAX || q->mWait.bytes() >= SLD_HELD_BYTES)) {
        // Nobody waits for the answer of a request from the spoke port.
        if (mSpokeHeldGate.mPass() == uTrue)
            SLDLOG(LOG_MIN,
                   "table-control request from the spoke port dropped: %u of them wait "
                   "[dropped unlogged=%u]",
                   (xui32)q->mWait.size(), 0u);
        return;
    }
    q->mWait.push(head);
    if (user != nullptr && user->mConn != nullptr && !q->mPaused &&
        (q->mWait.size() >= SLD_USER_HELD_MAX || q->mWait.bytes() >= SLD_USER_HELD_BYTES)) {
        q->mPaused = true;
        bkCTCPConnPauseRead(user->mConn, uTrue);
        if (mPauseGate.mPass() == uTrue)
            SLDLOG(LOG_WARN,
                   "user has %u table-control requests waiting: its reads pause until they "
                   "drain [user=%s:%d:%d][paused unlogged=%u]",
                   (xui32)q->mWait.size(), sldPrcType2Str(user->mUserKey.mPrcType),
                   user->mUserKey.mInst, user->mUserKey.mHost, 0u);
    }
}

// The counts of the gated lines above: what was left out since the last.
void SldComm::sCountSpokeHeld(void*, const BkLogGateCount& c) {
    SLDLOG(LOG_MIN,
           "table-control requests from the spoke port dropped in the last %lld ms "
           "[dropped unlogged=%u]",
           (long long)c.mSpanMs, c.mLeftOut);
}

void SldComm::sCountPaused(void*, const BkLogGateCount& c) {
    SLDLOG(LOG_WARN,
           "users' reads paused for their waiting table-control requests in the last %lld ms "
           "[paused unlogged=%u]",
           (long long)c.mSpanMs, c.mLeftOut);
}

void SldComm::mReleaseCtrl() {
    if (mReleasing)
        return;
    std::vector<xui32> ids;
    for (const auto& kv : mCtrlQ)
        if (!kv.second.mWait.empty() || kv.second.mPaused)
            ids.push_back(kv.first);
    if (ids.empty())
        return;
    mReleasing = true;
    for (xui32 uid : ids)
        mReleaseQueue(uid);
    mReleasing = false;
}

void SldComm::mReleaseQueue(xui32 uid) {
    // Each turn finds the queue again: running a request may remove its user
    // (a send that failed), and its queue with it.
    for (;;) {
        auto it = mCtrlQ.find(uid);
        if (it == mCtrlQ.end())
            return;
        SldCtrlQueue& q = it->second;
        SldUserInfo* user = nullptr;
        xui64 key = 0;
        if (uid != 0 &&
            (mUserUid == nullptr || mUserUid->mFind((xi32)uid, &user) != uTrue || user == nullptr ||
             user->mConn == nullptr || bkCTCPConnGetMagicKey(user->mConn, &key) != bkRtn_SUCCESS ||
             key != q.mConnKey)) {
            // The user has gone: nobody waits for these answers.
            if (!q.mWait.empty())
                SLDLOG(LOG_MIN,
                       "%u kept table-control requests dropped: their user is gone [uid=%u]",
                       (xui32)q.mWait.size(), uid);
            mCtrlQ.erase(it);
            return;
        }
        if (q.mWait.empty()) {
            q.mStallMs = 0;
            if (q.mPaused && user != nullptr) {
                q.mPaused = false;
                bkCTCPConnPauseRead(user->mConn, uFalse);
            }
            return;
        }
        if (mHoldRequests() == uTrue)
            return;
        const bool here = mExecutesHere() == uTrue;
        if (mReleasedThisTurn >= SLD_RELEASE_TURN || (here && overMark(this, true))) {
            mReleasePending = true;
            return;
        }
        if (user != nullptr && !here && q.mSent >= SLD_USER_INFLIGHT_MAX)
            return; // its answers open the window again
        if (user != nullptr) {
            xui32 queued = 0;
            bkCTCPConnGetQueuedBytes(user->mConn, &queued);
            if (queued >= SLD_USER_RELEASE_QUEUE) {
                mReleasePending = true;
                mCheckStalled(&q, user, queued);
                return;
            }
        }
        q.mStallMs = 0;
        std::vector<xc8> msg;
        q.mWait.pop(&msg);
        mReleasedThisTurn++;
        SldCtrlTbl body;
        sGetBody(msg.data(), (xui32)msg.size(), &body, sizeof(body));
        mRunCtrlTbl(user, reinterpret_cast<ZurOraHeader*>(msg.data()), &body);
    }
}

// Answers wait unread for a user whose requests are kept for that: if it
// takes none of them for SLD_USER_READ_STALL_MS it has stopped reading.
void SldComm::mCheckStalled(SldCtrlQueue* q, SldUserInfo* user, xui32 queued) {
    const xi64 now = sNowMs();
    if (q->mStallMs == 0 || queued < q->mStallBytes) {
        q->mStallMs = now;
        q->mStallBytes = queued;
        return;
    }
    if (now - q->mStallMs < SLD_USER_READ_STALL_MS)
        return;
    SLDLOG(LOG_MIN,
           "user reads nothing: %u bytes of answers unread for %u ms, %u requests kept: user "
           "closed [user=%s:%d:%d][connInfo=%s]",
           queued, SLD_USER_READ_STALL_MS, (xui32)q->mWait.size(),
           sldPrcType2Str(user->mUserKey.mPrcType), user->mUserKey.mInst, user->mUserKey.mHost,
           bkCTCPConnPrintInfo(user->mConn, nullptr, 0));
    // Nothing queued for it will be read: no soft close that would wait
    // for it (a second request during the soft close ends the connection
    // at once, and its queue with it).
    bkCTCPRequestDisConn(mUserComm, user->mConn);
    mRmUserInfo(user);
}

Boolean SldComm::mForwardCtrl(SldUserInfo* user, ZurOraHeader* head, SldCtrlTbl* body) {
    const xui32 uid = user != nullptr ? user->mIdx : 0;
    // A stamp no request with the worker holds (the counter wraps only
    // after four thousand million of them).
    while (mNextStamp == 0 || mSentBy.count(mNextStamp) != 0)
        mNextStamp++;
    const xui32 stamp = mNextStamp++;
    SldSentReq sent;
    sent.mUid = uid;
    sent.mConnKey = 0;
    sent.mLink = sLinkKey(mXdiConn);
    auto qi = mCtrlQ.find(uid);
    if (qi != mCtrlQ.end())
        sent.mConnKey = qi->second.mConnKey;
    const xc8* m = reinterpret_cast<const xc8*>(head);
    sent.mMsg.assign(m, m + ZURORA_HEAD_LEN + head->mLen);
    std::vector<xc8> out(sent.mMsg);
    memcpy(out.data() + offsetof(ZurOraHeader, mUserIdx), &stamp, sizeof(stamp));
    if (mSendZurOra2Xdi(reinterpret_cast<ZurOra*>(out.data())) != uTrue) {
        // Whether the link took any of it is unknown: answered as lost.
        mRunCtrlTbl(user, head, body, sldCtrlLost);
        return uFalse;
    }
    mSentBy.emplace(stamp, std::move(sent));
    if (qi != mCtrlQ.end())
        qi->second.mSent++;
    return uTrue;
}

Boolean SldComm::mUnstamp(ZurOraHeader* answer, BkCTCPConn* from, xui32* asker) {
    *asker = 0;
    auto it = mSentBy.find(answer->mUserIdx);
    if (it == mSentBy.end() || it->second.mLink != sLinkKey(from)) {
        if (mStrayAnswerGate.mPass() == uTrue)
            SLDLOG(LOG_MIN,
                   "answer of the worker to no request with it dropped [userIdx=%u]"
                   "[dropped unlogged=%u]",
                   answer->mUserIdx, 0u);
        return uFalse;
    }
    // The answer carries the user's own value again.
    const ZurOraHeader* req = reinterpret_cast<const ZurOraHeader*>(it->second.mMsg.data());
    answer->mUserIdx = req->mUserIdx;
    const xui32 uid = it->second.mUid;
    auto qi = mCtrlQ.find(uid);
    if (qi != mCtrlQ.end() && qi->second.mConnKey == it->second.mConnKey && qi->second.mSent > 0)
        qi->second.mSent--;
    mSentBy.erase(it);
    *asker = uid;
    return uTrue;
}

void SldComm::sCountSpokeAnswers(void*, const BkLogGateCount& c) {
    SLDLOG(LOG_MIN, "CtrlTblRes from spokes dropped in the last %lld ms [dropped unlogged=%u]",
           (long long)c.mSpanMs, c.mLeftOut);
}

void SldComm::sCountStrayAnswers(void*, const BkLogGateCount& c) {
    SLDLOG(LOG_MIN,
           "answers of the worker to no request with them dropped in the last %lld ms "
           "[dropped unlogged=%u]",
           (long long)c.mSpanMs, c.mLeftOut);
}

void SldComm::mForgetCtrl(SldUserInfo* user) {
    auto it = mCtrlQ.find(user != nullptr ? user->mIdx : 0);
    if (it == mCtrlQ.end())
        return;
    const size_t kept = it->second.mWait.size();
    if (kept > 0)
        SLDLOG(LOG_MIN, "%u kept table-control requests dropped with their user [user=%s:%d:%d]",
               (xui32)kept, sldPrcType2Str(user->mUserKey.mPrcType), user->mUserKey.mInst,
               user->mUserKey.mHost);
    mCtrlQ.erase(it);
    // Many small blocks go back to the allocator (its answers with the
    // worker follow): at the next watchdog tick its free pages go back to
    // the system, so what a user left behind leaves with it.
    if (kept > 0)
        mTrimDue = true;
}

xui64 SldComm::sLinkKey(BkCTCPConn* conn) {
    xui64 k = 0;
    if (conn == nullptr || bkCTCPConnGetMagicKey(conn, &k) != bkRtn_SUCCESS)
        return 0;
    return k;
}

bool SldComm::mIsRetiring(BkCTCPConn* conn) const {
    for (const SldRetiring& r : mRetiring)
        if (r.mConn == conn)
            return true;
    return false;
}

void SldComm::mWorkerGone(const xc8* why) {
    const xui64 link = sLinkKey(mXdiConn);
    mXdiConn = nullptr;
    // Table control comes back to the hub, or goes to a worker that links
    // again, after the hand-back: what the worker sent may still be on its
    // way to DBRM.
    mHandOver = uFalse;
    mHandBackUntil = sNowMs() + SLD_HANDBACK_MS;
    SLDLOG(LOG_WARN,
           "worker link lost (%s): table control waits %u ms before it moves (what the worker "
           "sent may still be on its way to DBRM)",
           why, SLD_HANDBACK_MS);
    // Mirror requests that died with the worker are repaired.
    if (mSldApp != nullptr && mSldApp->mLocRecon != nullptr)
        mSldApp->mLocRecon->mRequest("table control back from the worker", uTrue);
    mAnswerLost(link);
    mHoldChanged();
}

void SldComm::mRetireWorker(BkCTCPConn* conn, const xc8* why) {
    if (conn == nullptr)
        return;
    if (conn == mXdiConn)
        mXdiConn = nullptr;
    mHandOver = uFalse;
    const xui64 key = sLinkKey(conn);
    if (bkCTCPConnShutdownWrite(conn) != bkRtn_SUCCESS) {
        // It cannot be half-closed: it is closed, and what it owed is
        // answered now.
        SLDLOG(LOG_WARN, "worker link let go (%s): closed at once", why);
        bkCTCPRequestDisConn(mSpokeComm, conn);
        mAnswerLost(key);
        mHandBackUntil = sNowMs() + SLD_HANDBACK_MS;
        return;
    }
    mRetiring.push_back(SldRetiring{conn, key, sNowMs() + SLD_RETIRE_MS});
    SLDLOG(LOG_WARN,
           "worker link let go (%s): table control waits until it closes its side, at most %u ms, "
           "and %u ms more after that",
           why, SLD_RETIRE_MS, SLD_HANDBACK_MS);
}

void SldComm::mRetired(size_t i, const xc8* how, bool close) {
    const SldRetiring r = mRetiring[i];
    mRetiring.erase(mRetiring.begin() + (std::ptrdiff_t)i);
    if (close && sLinkKey(r.mConn) == r.mKey && r.mConn->mState == bkCTCPStateCONNECTED)
        bkCTCPRequestDisConn(mSpokeComm, r.mConn);
    mHandBackUntil = sNowMs() + SLD_HANDBACK_MS;
    SLDLOG(LOG_WARN, "worker link let go %s: table control waits %u ms more before it moves", how,
           SLD_HANDBACK_MS);
    mAnswerLost(r.mKey);
}

void SldComm::mAnswerLost(xui64 link) {
    // The answers that link owed will not come: each request is answered
    // from the tables as they are now, in the order they were sent.
    std::vector<std::pair<xui32, SldSentReq>> lost;
    for (auto it = mSentBy.begin(); it != mSentBy.end();) {
        if (it->second.mLink != link) {
            ++it;
            continue;
        }
        auto qi = mCtrlQ.find(it->second.mUid);
        if (qi != mCtrlQ.end() && qi->second.mConnKey == it->second.mConnKey &&
            qi->second.mSent > 0)
            qi->second.mSent--;
        lost.emplace_back(it->first, std::move(it->second));
        it = mSentBy.erase(it);
    }
    if (lost.empty())
        return;
    const xui32 next = mNextStamp;
    std::sort(lost.begin(), lost.end(),
              [next](const std::pair<xui32, SldSentReq>& a, const std::pair<xui32, SldSentReq>& b) {
                  // The further a stamp lies behind the next one, the older it is.
                  return next - a.first > next - b.first;
              });
    SLDLOG(LOG_WARN,
           "worker link lost with %u table-control requests unanswered: answered from the "
           "tables as they are",
           (xui32)lost.size());
    for (auto& l : lost) {
        SldUserInfo* user = nullptr;
        xui64 key = 0;
        if (l.second.mUid == 0 || mUserUid == nullptr ||
            mUserUid->mFind((xi32)l.second.mUid, &user) != uTrue || user == nullptr ||
            user->mConn == nullptr || bkCTCPConnGetMagicKey(user->mConn, &key) != bkRtn_SUCCESS ||
            key != l.second.mConnKey)
            continue;
        SldCtrlTbl body;
        sGetBody(l.second.mMsg.data(), (xui32)l.second.mMsg.size(), &body, sizeof(body));
        mRunCtrlTbl(user, reinterpret_cast<ZurOraHeader*>(l.second.mMsg.data()), &body,
                    sldCtrlLost);
    }
}

void SldComm::mTrimHeap() {
    if (!mTrimDue)
        return;
    mTrimDue = false;
    malloc_trim(0);
}

void SldComm::SldKept::push(const ZurOraHeader* head) {
    mBytes.append(reinterpret_cast<const xc8*>(head), ZURORA_HEAD_LEN + head->mLen);
    mNum++;
}

void SldComm::SldKept::pop(std::vector<xc8>* out) {
    ZurOraHeader h;
    memcpy(&h, mBytes.data() + mAt, sizeof(h));
    const size_t len = ZURORA_HEAD_LEN + h.mLen;
    out->assign(mBytes.data() + mAt, mBytes.data() + mAt + len);
    mAt += len;
    if (--mNum == 0) {
        std::string().swap(mBytes);
        mAt = 0;
    } else if (mAt > mBytes.size() / 2) {
        mBytes.erase(0, mAt);
        mAt = 0;
    }
}
