// What makes table control wait, in both roles: back-pressure, the
// hand-over of table control between the hub and the database worker, and
// the location reconciliation; and the worker links it follows.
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
// Hand-over order. Mirror requests of the hub and of the worker travel on
// two DBRM links that nothing orders against each other, so whichever side
// hands table control over must have sent everything it queued before the
// other executes anything:
// - a worker links: the hub forwards nothing until its own DBRM queue is
//   empty and DBRM has acknowledged every byte, and until it has written by
//   key what its record of changes not mirrored holds (SLD_RECORD_WAIT_MS
//   at most); its users wait meanwhile;
// - the hub loses its worker (its link closed from the worker's side): the
//   requests it took are answered from the tables, and nobody executes
//   table control for SLD_HANDBACK_MS: what the worker had sent to DBRM may
//   still be on its way there (a killed process's socket delivers what it
//   held). The keys of those requests and of the changes it answered in
//   its last SLD_RECENT_MS go into the hub's record, which the hub writes
//   by key meanwhile: with DBRM's link away they may have been in the
//   worker's record alone, as may a delete's rows, which go by key after
//   its answer where the load state says so (a key of a delete the tables
//   lack has its rows deleted by key, whatever the tables' state). A
//   worker that lives on links again meanwhile (it asks every 100 ms) gets
//   control once that time is over and the hub's record is written, as
//   above;
// - the hub lets a worker link go itself (another worker linked, or its
//   PrcInfo did not fit): the link is half-closed and read on, so the
//   worker's answers to what it had read still reach their users; once it
//   closes its side (its process reads the end, resets its DBRM link and
//   closes; a dead one's socket is closed by the system), or after
//   SLD_RETIRE_MS, the link is reset, what it owed is answered from the
//   tables and the hand-back above follows. The worker executes nothing
//   that came on a link the hub has half-closed or reset
//   (SldHubLink::mEnded): a worker that stood still past the bound drops
//   what its socket held.
// While control moves the segment says the tables are not complete, so
// that neither side runs a pass; the worker executes only what the hub
// forwards, and the hub forwards and executes nothing meanwhile. A worker
// runs passes only once the hub has taken it (its PrcInfoRes, sent after
// the mark is cleared), until then the worker before it may still write.
//
// The worker keeps what it read until its first location reconciliation
// pass starts, while its DBRM link is up (mHeld; SldLocRecon calls
// mHoldChanged when a pass starts and ends, and its ticks while the hold
// may have ended), reading on; no running pass holds table control. mHoldChanged
// reviews the hold and then runs, or in the hub hands to the worker, what
// was kept and may go.
//
// While the hub's activation load waits for the database, table control
// does not wait: the hub executes it itself, and the data house keeps the
// changes off the mirror until the load completes. Over tables not whole,
// until the pass that parks the rows of keys they lack has run, the data
// house keeps changes off the mirror too, and writes them by key within a
// tick (SldLocRecon.h). How deletes go in each case: the table of load
// states (DhLocState).
#include "SldTblCtrl.h"

#include "BkClock.h"
#include "BkTTm.h"
#include "DhEntity.h"
#include "DhLocMirror.h"
#include "DhLocRecon.h"
#include "SldComm.h"
#include "SldLog.h"
#include "XdiApp.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace {

xui32 connQueued(BkCTCPConn* c) {
    xui32 n = 0;
    if (c == nullptr || bkCTCPConnGetQueuedBytes(c, &n) != bkRtn_SUCCESS)
        return 0;
    return n;
}

} // namespace

xui32 SldTblCtrl::mWatchedQueue() {
    if (mComm->mIsHub() && mExecutesHere() != uTrue)
        return connQueued(mComm->mGetXdiConn());
    return xdiShadowQueuedBytes();
}

bool SldTblCtrl::mOverMark() {
    return mWatchedQueue() > (mComm->mIsHub() ? SLD_HUB_HOLD_HIGH : SLD_WORKER_HOLD_HIGH) ||
           mRecordAtBound();
}

bool SldTblCtrl::mRecordAtBound() {
    if (mEnv.mDh == nullptr || (mComm->mIsHub() && mExecutesHere() != uTrue))
        return false;
    const DhLocMirror& m = mEnv.mDh->mGetLocMirror();
    return !m.mGetUnmirrored().mCapped() && m.mRecordKeys() >= DhLocUnmirrored::kMaxKeys;
}

// The record of changes not mirrored holds table control at its bound
// until it is written below its low mark; a database that takes none of
// its writes for SLD_DBRM_STALL_MS gets it given up instead, with a line.
void SldTblCtrl::mReviewRecord(bool here, xi64 now) {
    DhLocMirror* m = mEnv.mDh != nullptr && here ? &mEnv.mDh->mGetLocMirror() : nullptr;
    const size_t keys = m != nullptr ? m->mRecordKeys() : 0;
    const xui32 high = DhLocUnmirrored::kMaxKeys;
    const xui32 low = high - high / 4;
    if (!mRecordOverMark) {
        if (m == nullptr || keys < high || m->mGetUnmirrored().mCapped())
            return;
        mRecordOverMark = true;
        mRecordSince = now;
        SLDLOG(LOG_WARN,
               "record of location changes not mirrored at %u keys [keys=%zu]: table control "
               "waits until fewer than %u are left to write by key (at most %u ms while no "
               "database host takes a write)",
               high, keys, low, SLD_DBRM_STALL_MS);
        return;
    }
    if (keys < low) {
        mRecordOverMark = false;
        mRecordSince = 0;
        SLDLOG(LOG_WARN,
               "record of location changes not mirrored below %u keys [keys=%zu]: table control "
               "goes on",
               low, keys);
        return;
    }
    const xi64 since = std::max(mRecordSince, m->mWriteTakenMs());
    if (now - since < SLD_DBRM_STALL_MS)
        return;
    mRecordOverMark = false;
    mRecordSince = 0;
    SLDLOG(LOG_MAJ,
           "no database host took a write of the record of location changes not mirrored for %u "
           "ms [keys=%zu]: table control goes on, the record given up (the reconciliation pass "
           "after DBRM's return writes them)",
           SLD_DBRM_STALL_MS, keys);
    m->mGiveUpRecord("no database host took a write of them");
    // With DBRM's link up no return of it brings the pass that writes them.
    if (dhMirrorUp(nullptr) == uTrue)
        mEnv.mReconRequest("the record of location changes not mirrored was given up", uTrue);
}

Boolean SldTblCtrl::mExecutesHere() {
    return mComm->mIsHub() && (mComm->mGetXdiConn() == nullptr || mLoadPending() == uTrue) ? uTrue
                                                                                           : uFalse;
}

// Table control waits while the watched queue is over its mark, while the
// record of changes not mirrored is at its bound, while the hub hands table
// control over to a new worker and while it gives a lost worker its time to
// come back; the worker also while it keeps as many requests as it may.
Boolean SldTblCtrl::mHoldRequests() {
    if (mQueueOverMark == uTrue || mHandOver == uTrue)
        return uTrue;
    // The record of changes not mirrored at its bound: from the request
    // that meets it, before the look that says it.
    if (mRecordOverMark || mRecordAtBound())
        return uTrue;
    // The worker's start hold keeps what it reads but reads on: the hub's
    // PrcInfoRes comes on that link, and so does each request, which the
    // hub forwards only once its tables are marked complete; both let the
    // first pass start (mTakeForwarded), so neither waits for a look.
    if (!mComm->mIsHub() && mHeld.size() >= SLD_HELD_MAX)
        return uTrue;
    if (mComm->mIsHub() && (mHandBackUntil != 0 || !mRetiring.empty()))
        return uTrue;
    return uFalse;
}

Boolean SldTblCtrl::mControlMoving() const {
    if (mComm->mIsHub() != uTrue)
        return uFalse;
    return mHandOver == uTrue || mHandBackUntil != 0 || !mRetiring.empty() ? uTrue : uFalse;
}

// The worker's link to the hub follows the hold (the hub's users never do
// as a whole: each pauses only for its own bound).
void SldTblCtrl::mApplyHold(BkCTCPConn* conn) {
    if (conn == nullptr || conn->mState != bkCTCPStateCONNECTED)
        return;
    if (bkCTCPConnIsReadPaused(conn) != mHolding)
        bkCTCPConnPauseRead(conn, mHolding);
}

void SldTblCtrl::mReviewHold() {
    bool hub = mComm->mIsHub() == uTrue;
    xi64 now = bkClockWorldMs();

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
    mReviewRecord(here, now);
    if (hub && mHandOver == uTrue &&
        (mComm->mGetXdiConn() == nullptr || xdiShadowQueuedBytes(uTrue) == 0)) {
        // What the hub recorded is written by key first, for a while.
        const bool held = mRecordHeld();
        const bool late = mHandOverSince != 0 && now - mHandOverSince >= SLD_RECORD_WAIT_MS;
        if (mComm->mGetXdiConn() == nullptr || !held || late) {
            mHandOver = uFalse;
            mHandOverSince = 0;
            if (mComm->mGetXdiConn() != nullptr && held)
                mEnv.mDh->mGetLocMirror().mDropReplay("table control handed to the worker");
            if (mComm->mGetXdiConn() != nullptr)
                SLDLOG(LOG_INFO, "own mirror requests sent: table control goes to the worker");
        }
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
        if (mComm->mGetXdiConn() == nullptr) {
            SLDLOG(LOG_WARN, "worker not back in %u ms: the hub executes table control",
                   SLD_HANDBACK_MS);
        } else if (mRecordHeld()) {
            // The keys the worker before may not have written go first.
            mHandOver = uTrue;
            mHandOverSince = now;
            SLDLOG(LOG_WARN,
                   "hand-back over after %u ms: table control goes to the worker once the hub "
                   "has written by key what the worker before may not have written (at most %u "
                   "ms)",
                   SLD_HANDBACK_MS, SLD_RECORD_WAIT_MS);
        } else {
            SLDLOG(LOG_WARN, "hand-back over after %u ms: table control goes to the worker",
                   SLD_HANDBACK_MS);
        }
    }

    // The hub executes table control from here on: what the worker wrote
    // meanwhile is learnt from the tables before the hub's first write.
    if (hub) {
        const bool writes = mExecutesHere() == uTrue && mHandBackUntil == 0 && mHandOver != uTrue;
        if (writes && !mWritesHere && mEnv.mDh != nullptr)
            mEnv.mDh->mTableControlTaken();
        mWritesHere = writes;
    }

    Boolean hold = mHoldRequests();
    if (hold != mHolding) {
        mHolding = hold;
        SLDLOG(LOG_INFO, "table control %s [queued=%u][kept=%u]",
               hold == uTrue ? "waits" : "goes on", q, mHeldNum());
        if (!hub)
            mApplyHold(mComm->mGetXdiConn());
    }
    // The segment says whether passes may run: not while control moves.
    if (hub)
        mEnv.mPublishComplete();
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

Boolean SldTblCtrl::sHoldTick(BkTTm* tm) {
    SldTblCtrl* me = tm != nullptr ? static_cast<SldTblCtrl*>(tm->mUserPtr) : nullptr;
    if (me == nullptr)
        return uFalse;
    me->mHoldTmid = 0;
    // A hold that ended lets what was kept go.
    me->mHoldChanged();
    return uFalse;
}

// ---- The other holds, and the release after a change ----------------------

Boolean SldTblCtrl::mReconHolds() {
    return mEnv.mReconHolds();
}

Boolean SldTblCtrl::mLoadPending() {
    return mComm->mIsHub() && mEnv.mDh != nullptr &&
                   mEnv.mDh->mGetLocDb().mXdiLoadPending() == uTrue
               ? uTrue
               : uFalse;
}

void SldTblCtrl::mHoldChanged() {
    mReviewHold();
    mReleasePending = false;
    mReleasedThisTurn = 0;
    if (mComm->mIsHub())
        mReleaseCtrl();
    else
        mReleaseHeld();
    // What was kept may have held the reads (SLD_HELD_MAX), or be waiting
    // for a turn of its own.
    mReviewHold();
}

// ---- The worker's links (hub; the worker's own, mHubLost) ------------------

xui64 SldTblCtrl::sLinkKey(BkCTCPConn* conn) {
    xui64 k = 0;
    if (conn == nullptr || bkCTCPConnGetMagicKey(conn, &k) != bkRtn_SUCCESS)
        return 0;
    return k;
}

bool SldTblCtrl::mIsRetiring(BkCTCPConn* conn) const {
    for (const SldRetiring& r : mRetiring)
        if (r.mConn == conn)
            return true;
    return false;
}

void SldTblCtrl::mWorkerLinked(bool first) {
    // The worker executes table control from now on and reconciles itself;
    // what the hub kept goes to it, once the hub's own mirror requests are
    // all with DBRM and what it recorded is written by key (the hub holds
    // table control until then, and keeps its record through the cancel).
    xui32 own = xdiShadowQueuedBytes(uTrue);
    if (first && (own > 0 || mRecordHeld()) && mHandBackUntil == 0 && mRetiring.empty()) {
        mHandOver = uTrue;
        mHandOverSince = bkClockWorldMs();
        SLDLOG(LOG_INFO,
               "worker linked: requests wait for the own mirror requests and changes recorded "
               "[queued=%u]",
               own);
    }
    mEnv.mReconCancel("table control handed to the worker", uFalse);
    mHoldChanged();
}

bool SldTblCtrl::mRecordHeld() const {
    return mEnv.mDh != nullptr && mEnv.mDh->mGetLocMirror().mRecordHeld();
}

void SldTblCtrl::mKeepWorkerKeys(xui64 link) {
    DhEntity* dh = mEnv.mDh;
    if (dh == nullptr)
        return;
    for (const auto& sent : mSentBy) {
        if (sent.second.mLink != link)
            continue;
        SldCtrlTbl body;
        SldComm::sGetBody(sent.second.mMsg.data(), (xui32)sent.second.mMsg.size(), &body,
                          sizeof(body));
        if (body.mCtrlType != sldCtrlTypeInsert && body.mCtrlType != sldCtrlTypeDelete)
            continue;
        for (xui32 i = 0; i < body.mKeyNum && i < 10; i++) {
            const std::string key(body.mKeyInfo[i].mKey,
                                  strnlen(body.mKeyInfo[i].mKey, sizeof body.mKeyInfo[i].mKey));
            dh->mGetLocMirror().mKeepByKey(body.mKeyInfo[i].mIsWCard != uFalse, key.c_str(),
                                           body.mCtrlType == sldCtrlTypeDelete);
        }
    }
    for (auto it = mRecent.begin(); it != mRecent.end();) {
        if (it->mLink != link) {
            ++it;
            continue;
        }
        dh->mGetLocMirror().mKeepByKey(it->mWc, it->mKey.c_str(), it->mDelete);
        it = mRecent.erase(it);
    }
}

void SldTblCtrl::mWorkerGone(BkCTCPConn* conn, const xc8* why) {
    const xui64 link = sLinkKey(conn);
    // Table control comes back to the hub, or goes to a worker that links
    // again, after the hand-back: what the worker sent may still be on its
    // way to DBRM.
    mHandOver = uFalse;
    mHandBackUntil = bkClockWorldMs() + SLD_HANDBACK_MS;
    SLDLOG(LOG_WARN,
           "worker link lost (%s): table control waits %u ms before it moves (what the worker "
           "sent may still be on its way to DBRM)",
           why, SLD_HANDBACK_MS);
    // Mirror requests that died with the worker are repaired.
    mEnv.mReconRequest("table control back from the worker", uTrue);
    mAnswerLost(link);
    mHoldChanged();
}

void SldTblCtrl::mRetireWorker(BkCTCPConn* conn, const xc8* why) {
    if (conn == nullptr)
        return;
    mHandOver = uFalse;
    const xui64 key = sLinkKey(conn);
    if (bkCTCPConnShutdownWrite(conn) != bkRtn_SUCCESS) {
        // It cannot be half-closed: it is closed, and what it owed is
        // answered now.
        SLDLOG(LOG_WARN, "worker link let go (%s): closed at once", why);
        bkCTCPRequestDisConn(mComm->mGetSpokeComm(), conn);
        mAnswerLost(key);
        mHandBackUntil = bkClockWorldMs() + SLD_HANDBACK_MS;
        return;
    }
    mRetiring.push_back(SldRetiring{conn, key, bkClockWorldMs() + SLD_RETIRE_MS});
    SLDLOG(LOG_WARN,
           "worker link let go (%s): table control waits until it closes its side, at most %u ms, "
           "and %u ms more after that",
           why, SLD_RETIRE_MS, SLD_HANDBACK_MS);
}

void SldTblCtrl::mRetiringClosed(BkCTCPConn* conn) {
    for (size_t i = 0; i < mRetiring.size(); ++i) {
        if (mRetiring[i].mConn != conn)
            continue;
        mRetired(i, "closed its side", false);
        mHoldChanged();
        break;
    }
}

void SldTblCtrl::sAnswerClosed(BkWorld* world, void* arg) {
    SldTblCtrl* me = static_cast<SldTblCtrl*>(arg);
    bkWorldRemovePassEnd(world, sAnswerClosed, arg);
    std::vector<xui64> links;
    links.swap(me->mClosedLinks);
    for (xui64 link : links)
        me->mAnswerLost(link);
    me->mHoldChanged();
}

void SldTblCtrl::mRetired(size_t i, const xc8* how, bool close) {
    const SldRetiring r = mRetiring[i];
    mRetiring.erase(mRetiring.begin() + (std::ptrdiff_t)i);
    // A hard close (the spoke port's links have no soft close): the reset
    // reaches the worker's system even when its receive window is full (a
    // stopped worker's is, and the FIN of the half-close then waits behind
    // the data), so that the worker, once it runs again, finds the link
    // ended and executes nothing of what its socket held. It goes before
    // the requests are answered from the tables.
    if (close && sLinkKey(r.mConn) == r.mKey && r.mConn->mState == bkCTCPStateCONNECTED)
        bkCTCPRequestDisConn(mComm->mGetSpokeComm(), r.mConn);
    mHandBackUntil = bkClockWorldMs() + SLD_HANDBACK_MS;
    SLDLOG(LOG_WARN, "worker link let go %s: table control waits %u ms more before it moves", how,
           SLD_HANDBACK_MS);
    // A link that ended by itself is in its closing event: the stream layer
    // closes it hard once the event returns, and it may not have been the
    // worker that closed it (a send of the hub's that failed after the
    // half-close ends it too). What it owed is answered at the pass's end,
    // after that reset, as above.
    if (!close && mEnv.mWorld != nullptr &&
        bkWorldAddPassEnd(mEnv.mWorld, sAnswerClosed, this) == bkRtn_SUCCESS) {
        mClosedLinks.push_back(r.mKey);
        return;
    }
    mAnswerLost(r.mKey);
}

void SldTblCtrl::mAnswerLost(xui64 link) {
    mKeepWorkerKeys(link);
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
        if (l.second.mUid == 0 || mComm->mGetUserUid() == nullptr ||
            mComm->mGetUserUid()->mFind((xi32)l.second.mUid, &user) != uTrue || user == nullptr ||
            user->mConn == nullptr || bkCTCPConnGetMagicKey(user->mConn, &key) != bkRtn_SUCCESS ||
            key != l.second.mConnKey)
            continue;
        SldCtrlTbl body;
        SldComm::sGetBody(l.second.mMsg.data(), (xui32)l.second.mMsg.size(), &body, sizeof(body));
        mRunCtrlTbl(user, reinterpret_cast<ZurOraHeader*>(l.second.mMsg.data()), &body,
                    sldCtrlLost);
    }
}

// The worker lost its link to the hub: table control goes back to the hub.
// Nothing of this side's may reach the rows after the hub's own changes:
// its pass stops, the requests it kept are dropped (their answers could no
// longer reach anybody) and its DBRM link is reset, so that what it queued
// there is discarded. The pass after the reconnect repairs what that loses.
void SldTblCtrl::mHubLost() {
    mEnv.mReconCancel("the link to the hub is lost", uTrue);
    // One line for all that came on a link the hub had ended, now that
    // nothing more comes on it.
    mComm->mGetHubLink().mGone();
    const xui32 dropped = (xui32)mHeld.size();
    mHeld.clear();
    const xui32 queued = xdiShadowQueuedBytes(uTrue);
    const bool reset = dhMirrorUp(nullptr) == uTrue;
    SLDLOG(LOG_MAJ, "link to the hub lost: %u kept requests dropped; %s [queued=%u]", dropped,
           reset ? "the DBRM link is reset so that nothing queued on it lands after the hub's "
                   "changes"
                 : "no DBRM link to reset",
           queued);
    if (reset)
        xdiRenewShadow();
    mHoldChanged();
}

// ---- The worker's link to the hub: taken, and ended ------------------------

Boolean SldTblCtrl::mTakenByHub() const {
    return mComm->mGetHubLink().mTaken();
}

void SldTblCtrl::mDropEnded(xui32 n) {
    mComm->mGetHubLink().mDropped(n + (xui32)mHeld.size());
    mHeld.clear();
}
