// The path of a table-control request through table control, in both roles.
//
// Hub: hCtrlTbl hands each request to mTakeCtrl, which runs it now or keeps
// it in its user's queue (mKeepCtrl) behind what waits. mRunCtrlTbl then
// either executes it (no worker, or the activation load waits) or gives it
// to mForwardCtrl, which sends it on the worker's link under a stamp of its
// own in the user-index field and notes it in mSentBy. The worker's answer
// comes back through the spoke link's relay: mUnstamp puts the user's value
// back and opens the window of whoever asked, the relay sends the answer on
// to its user, and mAnswered lets what that user kept follow.
//
// A user's kept requests go out in order, at most SLD_USER_INFLIGHT_MAX of
// them with the worker at once: their answers come back a window at a time,
// as the worker executes them, and never burst into the user's send queue
// (its bound is for users that stop reading).
//
// Worker: mTakeForwarded executes each request the hub forwarded and
// answers it on the link, or keeps it (mHeld) until its first location
// reconciliation pass starts; SldLocRecon calls mHoldChanged when a pass
// starts and ends, which runs what was kept.
//
// Executing a location change is the data house's (DhEntity::mInsertLoc and
// its neighbours, DhLoc.cpp): it changes the segment, notifies ZOZU and
// mirrors the row to DBRM; mRunCtrlTbl answers with what it returned. What
// makes table control wait is SldTblCtrlHold.cpp.
#include "SldTblCtrl.h"

#include "BkClock.h"
#include "BkTTm.h"
#include "DhEntity.h"
#include "SldComm.h"
#include "SldLog.h"

#include <cstddef>
#include <cstring>
#include <malloc.h>
#include <utility>

SldTblCtrl::SldTblCtrl(SldComm* comm, SldTblCtrlEnv env)
    : mHolding(uFalse), mQueueOverMark(uFalse), mHandOver(uFalse), mHandBackUntil(0), mHoldTmid(0),
      mDbrmSince(0), mComm(comm), mEnv(std::move(env)), mPauseGate(sCountPaused, this, mEnv.mWorld),
      mSpokeHeldGate(sCountSpokeHeld, this, mEnv.mWorld),
      mStrayAnswerGate(sCountStrayAnswers, this, mEnv.mWorld) {}

SldTblCtrl::~SldTblCtrl() {
    if (mHoldTmid != 0)
        bkTTmCancel(mHoldTmid);
    if (!mClosedLinks.empty() && mEnv.mWorld != nullptr)
        bkWorldRemovePassEnd(mEnv.mWorld, sAnswerClosed, this);
}

// ---- The hub: a request now, or kept in its user's queue -------------------

void SldTblCtrl::mTakeCtrl(SldUserInfo* user, ZurOraHeader* head, SldCtrlTbl* body) {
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
    if (here && mEnv.mReconBeforeRequest)
        mEnv.mReconBeforeRequest();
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

void SldTblCtrl::mKeepCtrl(SldCtrlQueue* q, SldUserInfo* user, const ZurOraHeader* head) {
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
void SldTblCtrl::sCountSpokeHeld(void*, const BkLogGateCount& c) {
    SLDLOG(LOG_MIN,
           "table-control requests from the spoke port dropped in the last %lld ms "
           "[dropped unlogged=%u]",
           (long long)c.mSpanMs, c.mLeftOut);
}

void SldTblCtrl::sCountPaused(void*, const BkLogGateCount& c) {
    SLDLOG(LOG_WARN,
           "users' reads paused for their waiting table-control requests in the last %lld ms "
           "[paused unlogged=%u]",
           (long long)c.mSpanMs, c.mLeftOut);
}

// ---- The worker: what the hub forwarded -------------------------------------

void SldTblCtrl::mTakeForwarded(SldUserInfo* user, ZurOraHeader* head, SldCtrlTbl* body) {
    // Requests on a link the hub has ended are the hub's to answer now.
    if (mComm->mGetHubLink().mEnded()) {
        mDropEnded(1);
        return;
    }
    // The worker's back-pressure stops its reads, so a request read runs at
    // once, unless its start hold keeps it. A due pass that may run starts
    // first: the hub forwards nothing before it has marked its tables
    // complete, which the worker's first pass waited for.
    if (mEnv.mReconBeforeRequest)
        mEnv.mReconBeforeRequest();
    if (mReconHolds() == uTrue || !mHeld.empty()) {
        mKeepRequest(user, head);
        return;
    }
    mRunCtrlTbl(user, head, body);
}

void SldTblCtrl::mKeepRequest(SldUserInfo* user, const ZurOraHeader* head) {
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

// ---- Executed here, or forwarded under a stamp (hub) ------------------------

// head: the request as received (or as kept), answered by its user index
// and addresses.
void SldTblCtrl::mRunCtrlTbl(SldUserInfo* user, ZurOraHeader* head, SldCtrlTbl* body,
                             SldCtrlMode mode) {
    if (mode == sldCtrlRun && mComm->mIsHub() && mExecutesHere() != uTrue) {
        // The worker executes it; its answer comes back on the spoke port.
        mForwardCtrl(user, head, body);
        return;
    }
    ++mExecuted;
    xui32 num = body->mKeyNum;
    if (num > 10) {
        SLDLOG(LOG_WARN, "SldCtrlTbl mKeyNum %u over 10: cut to 10", num);
        num = 10;
    }
    mComm->mMkZurOraHeaderFor(zurOraTypeCtrlTblRes, head);
    SldCtrlTblRes* r = &mComm->mGetZurOraBuff()->mBody.mCtrlTblRes;
    memset(r, 0, sizeof(*r));
    r->mCtrlType = body->mCtrlType;
    r->mDOZOR = body->mDOZOR;
    r->mKeyNum = num;
    // The data house makes every change, and reports and mirrors it too.
    DhEntity* dh = mEnv.mDh;
    if (dh == nullptr && num > 0 && body->mCtrlType <= sldCtrlTypeSearch)
        SLDLOG(LOG_MIN, "location tables not available [keys=%u]", num);
    for (xui32 i = 0; i < num; i++) {
        // As received: the data house refuses a key that fills its field
        // without a terminator, rather than storing it cut short.
        SldTblKeyInfo k = body->mKeyInfo[i];
        SldTblKeyInfoRes* res = &r->mKeyInfoRes[i];
        if (dh != nullptr && mode == sldCtrlLost) {
            // The worker may or may not have done it: only what the tables
            // show is said (a delete cannot be told from one never done).
            if (body->mCtrlType == sldCtrlTypeSearch) {
                res->mResult = dh->mSearchLoc(&k, &res->mAlreadyDOZOR);
            } else if (body->mCtrlType == sldCtrlTypeInsert) {
                Boolean found = dh->mSearchLoc(&k, &res->mAlreadyDOZOR);
                res->mResult = found == uTrue && res->mAlreadyDOZOR.mVC == body->mDOZOR.mVC &&
                                       res->mAlreadyDOZOR.mInst == body->mDOZOR.mInst
                                   ? uTrue
                                   : uFalse;
            }
        } else if (dh != nullptr) {
            switch (body->mCtrlType) {
            case sldCtrlTypeInsert: {
                Boolean found = dh->mSearchLoc(&k, &res->mAlreadyDOZOR);
                if (found == uTrue && res->mAlreadyDOZOR.mVC == body->mDOZOR.mVC &&
                    res->mAlreadyDOZOR.mInst == body->mDOZOR.mInst)
                    res->mResult = uTrue;
                else
                    res->mResult =
                        dh->mInsertLoc(&k, &body->mDOZOR, found == uTrue ? uTrue : uFalse);
                break;
            }
            case sldCtrlTypeDelete:
                res->mResult = dh->mDeleteLoc(&k);
                break;
            case sldCtrlTypeSearch:
                res->mResult = dh->mSearchLoc(&k, &res->mAlreadyDOZOR);
                break;
            default:
                break;
            }
        }
        res->mIsWCard = k.mIsWCard;
        memcpy(res->mKey, k.mKey, sizeof(res->mKey));
        memcpy(res->mVDN, k.mVDN, sizeof(res->mVDN));
    }
    // The worker answers on its link; the hub answers the user.
    if (!mComm->mIsHub() && mComm->mGetXdiConn() != nullptr)
        mComm->mSendZurOra2Xdi();
    else
        mComm->mSendZurOra2User(user);
}

Boolean SldTblCtrl::mForwardCtrl(SldUserInfo* user, ZurOraHeader* head, SldCtrlTbl* body) {
    const xui32 uid = user != nullptr ? user->mIdx : 0;
    // A stamp no request with the worker holds (the counter wraps only
    // after four thousand million of them).
    while (mNextStamp == 0 || mSentBy.count(mNextStamp) != 0)
        mNextStamp++;
    const xui32 stamp = mNextStamp++;
    SldSentReq sent;
    sent.mUid = uid;
    sent.mConnKey = 0;
    sent.mLink = sLinkKey(mComm->mGetXdiConn());
    auto qi = mCtrlQ.find(uid);
    if (qi != mCtrlQ.end())
        sent.mConnKey = qi->second.mConnKey;
    const xc8* m = reinterpret_cast<const xc8*>(head);
    sent.mMsg.assign(m, m + ZURORA_HEAD_LEN + head->mLen);
    std::vector<xc8> out(sent.mMsg);
    memcpy(out.data() + offsetof(ZurOraHeader, mUserIdx), &stamp, sizeof(stamp));
    if (mComm->mSendZurOra2Xdi(reinterpret_cast<ZurOra*>(out.data())) != uTrue) {
        // Whether the link took any of it is unknown: answered as lost.
        mRunCtrlTbl(user, head, body, sldCtrlLost);
        return uFalse;
    }
    mSentBy.emplace(stamp, std::move(sent));
    if (qi != mCtrlQ.end())
        qi->second.mSent++;
    return uTrue;
}

Boolean SldTblCtrl::mUnstamp(ZurOraHeader* answer, BkCTCPConn* from, xui32* asker) {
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
    // What it changed may be in the worker's memory alone for a while.
    SldCtrlTbl body;
    SldComm::sGetBody(it->second.mMsg.data(), (xui32)it->second.mMsg.size(), &body, sizeof(body));
    const xi64 now = bkClockWorldMs();
    while (!mRecent.empty() && now - mRecent.front().mMs > SLD_RECENT_MS)
        mRecent.pop_front();
    if (body.mCtrlType == sldCtrlTypeInsert || body.mCtrlType == sldCtrlTypeDelete)
        for (xui32 i = 0; i < body.mKeyNum && i < 10; i++)
            mRecent.push_back(
                SldRecent{now, it->second.mLink, body.mKeyInfo[i].mIsWCard != uFalse,
                          std::string(body.mKeyInfo[i].mKey,
                                      strnlen(body.mKeyInfo[i].mKey, sizeof body.mKeyInfo[i].mKey)),
                          body.mCtrlType == sldCtrlTypeDelete});
    const xui32 uid = it->second.mUid;
    auto qi = mCtrlQ.find(uid);
    if (qi != mCtrlQ.end() && qi->second.mConnKey == it->second.mConnKey && qi->second.mSent > 0)
        qi->second.mSent--;
    mSentBy.erase(it);
    *asker = uid;
    return uTrue;
}

void SldTblCtrl::mAnswered(xui32 asker) {
    if (asker == 0 || mReleasing)
        return;
    mReleasing = true;
    mReleasedThisTurn = 0;
    mReleaseQueue(asker);
    mReleasing = false;
    mReviewHold();
}

void SldTblCtrl::sCountStrayAnswers(void*, const BkLogGateCount& c) {
    SLDLOG(LOG_MIN,
           "answers of the worker to no request with them dropped in the last %lld ms "
           "[dropped unlogged=%u]",
           (long long)c.mSpanMs, c.mLeftOut);
}

// ---- What was kept goes ------------------------------------------------------

// The worker's kept requests, once its reconciliation no longer holds.
void SldTblCtrl::mReleaseHeld() {
    if (mReconHolds() == uTrue || mReleasing || mHeld.empty())
        return;
    mReleasing = true;
    xui32 done = 0;
    // Kept for long, maybe: the link they came on may have ended since,
    // without a read (the reads paused while they were kept).
    bool afresh = true;
    while (!mHeld.empty() && mReconHolds() != uTrue) {
        if (done >= SLD_RELEASE_TURN || mOverMark()) {
            mReleasePending = true;
            break;
        }
        if (mComm->mGetHubLink().mEnded(afresh)) {
            mDropEnded(0);
            break;
        }
        afresh = false;
        SldHeldReq r = std::move(mHeld.front());
        mHeld.pop_front();
        SldCtrlTbl body;
        SldComm::sGetBody(r.mMsg.data(), (xui32)r.mMsg.size(), &body, sizeof(body));
        mRunCtrlTbl(nullptr, reinterpret_cast<ZurOraHeader*>(r.mMsg.data()), &body);
        done++;
    }
    mReleasing = false;
    SLDLOG(LOG_MAJ, "held requests: %u executed, %u still held", done, (xui32)mHeld.size());
}

void SldTblCtrl::mReleaseCtrl() {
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

void SldTblCtrl::mReleaseQueue(xui32 uid) {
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
            (mComm->mGetUserUid() == nullptr ||
             mComm->mGetUserUid()->mFind((xi32)uid, &user) != uTrue || user == nullptr ||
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
        if (mReleasedThisTurn >= SLD_RELEASE_TURN || (here && mOverMark())) {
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
        SldComm::sGetBody(msg.data(), (xui32)msg.size(), &body, sizeof(body));
        mRunCtrlTbl(user, reinterpret_cast<ZurOraHeader*>(msg.data()), &body);
    }
}

// Answers wait unread for a user whose requests are kept for that: if it
// takes none of them for SLD_USER_READ_STALL_MS it has stopped reading.
void SldTblCtrl::mCheckStalled(SldCtrlQueue* q, SldUserInfo* user, xui32 queued) {
    const xi64 now = bkClockWorldMs();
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
    bkCTCPRequestDisConn(mComm->mGetUserComm(), user->mConn);
    mComm->mRmUserInfo(user);
}

// ---- Users gone, and what is kept ------------------------------------------

void SldTblCtrl::mForgetCtrl(SldUserInfo* user) {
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

void SldTblCtrl::mTrimHeap() {
    if (!mTrimDue)
        return;
    mTrimDue = false;
    malloc_trim(0);
}

xui32 SldTblCtrl::mHeldNum() const {
    size_t n = mHeld.size();
    for (const auto& kv : mCtrlQ)
        n += kv.second.mWait.size();
    return (xui32)n;
}

xui32 SldTblCtrl::mHeldOf(const SldUserInfo* user) const {
    auto it = mCtrlQ.find(user != nullptr ? user->mIdx : 0);
    return it != mCtrlQ.end() ? (xui32)it->second.mWait.size() : 0;
}

Boolean SldTblCtrl::mPausedFor(const SldUserInfo* user) const {
    auto it = mCtrlQ.find(user != nullptr ? user->mIdx : 0);
    return it != mCtrlQ.end() && it->second.mPaused ? uTrue : uFalse;
}

Boolean SldTblCtrl::mOwes(const SldUserInfo* user) const {
    if (user == nullptr)
        return uFalse;
    auto it = mCtrlQ.find(user->mIdx);
    return it != mCtrlQ.end() && (!it->second.mWait.empty() || it->second.mSent > 0) ? uTrue
                                                                                     : uFalse;
}

void SldTblCtrl::SldKept::push(const ZurOraHeader* head) {
    mBytes.append(reinterpret_cast<const xc8*>(head), ZURORA_HEAD_LEN + head->mLen);
    mNum++;
}

void SldTblCtrl::SldKept::pop(std::vector<xc8>* out) {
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
