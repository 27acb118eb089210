// Connections of the hub's two ports that have not registered yet: on the
// user port until their PrcInfo is accepted, on the spoke port until a
// spoke or the worker identifies itself. They are bounded in number on both
// ports, and on the user port a silent one is closed at the fourth watchdog
// tick (SLD_PENDING_MAX, SLD_USER_PENDING_TICKS).
#include "SldComm.h"

#include "SldLog.h"

BkCTCPEntity* SldComm::mPendingPort(const SldPendingTable* t) const {
    return t == &mUserPending ? mUserComm : mSpokeComm;
}

// An entry still names its connection while the record is the one taken in
// (same slot-taking key), open, on its port and not registered: on the user
// port no user holds it, on the spoke port no slot and not the worker. A
// closed record keeps its memory, so the check never reads freed bytes.
Boolean SldComm::mPendingWaits(const SldPendingTable* t, const SldPendingConn* p) {
    BkCTCPConn* c = p->mConn;
    BkCTCPEntity* port = mPendingPort(t);
    if (c == nullptr || port == nullptr || c->mEntity != port || c->mFd < 0 ||
        c->mMagicKey != p->mKey || c->mState != bkCTCPStateCONNECTED)
        return uFalse;
    if (t == &mUserPending)
        return sUserOf(c) == nullptr ? uTrue : uFalse;
    SldSpokeInfo* slot = mSlotOf(c);
    return (slot == nullptr || slot->mConn != c) && mXdiConn != c && !mTblCtrl.mIsRetiring(c)
               ? uTrue
               : uFalse;
}

void SldComm::mClosePending(SldPendingTable* t, SldPendingConn* p, const xc8* why) {
    BkCTCPConn* c = p->mConn;
    p->mConn = nullptr;
    SLDLOG(LOG_WARN, "unregistered %s connection closed: %s [connInfo=%s]",
           t == &mUserPending ? "user" : "spoke-port", why, bkCTCPConnPrintInfo(c, nullptr, 0));
    sRefuse(mPendingPort(t), c);
}

// After the sweep every entry left names its record under the same key, so
// an entry of conn is conn waiting already: counted once.
void SldComm::mAddPending(SldPendingTable* t, BkCTCPConn* conn) {
    mSweepPending(t, uFalse);
    SldPendingConn* slot = t->mTakeIn(conn, [this, t](SldPendingConn* oldest) {
        mClosePending(t, oldest, "too many waiting for their PrcInfo");
    });
    if (slot == nullptr)
        return;
    slot->mKey = conn->mMagicKey;
    slot->mTicks = 0;
}

void SldComm::mTouchPending(SldPendingTable* t, BkCTCPConn* conn) {
    for (SldPendingConn& p : t->mEntry)
        if (p.mConn == conn)
            p.mTicks = 0;
}

void SldComm::mForgetPending(SldPendingTable* t, BkCTCPConn* conn) {
    t->mForget(conn);
}

void SldComm::mSweepPending(SldPendingTable* t, Boolean tick) {
    for (SldPendingConn& p : t->mEntry) {
        if (p.mConn == nullptr)
            continue;
        if (mPendingWaits(t, &p) != uTrue) {
            p.mConn = nullptr;
            continue;
        }
        if (tick == uTrue && ++p.mTicks >= SLD_USER_PENDING_TICKS)
            mClosePending(t, &p, "no PrcInfo in time");
    }
}

void SldComm::mCloseAllPending(SldPendingTable* t) {
    for (SldPendingConn& p : t->mEntry)
        if (p.mConn != nullptr) {
            if (mPendingWaits(t, &p) == uTrue)
                mClosePending(t, &p, "the port closes");
            p.mConn = nullptr;
        }
}

xui32 SldComm::mPendingNum(SldPendingTable* t) {
    mSweepPending(t, uFalse);
    return t->mNum();
}

xui32 SldComm::mUserPendingNum() {
    return mPendingNum(&mUserPending);
}

xui32 SldComm::mSpokePendingNum() {
    return mPendingNum(&mSpokePending);
}
