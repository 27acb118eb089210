// The worker's side of its link to the hub: the segment it works on, the
// hub's taking it (or its silence), the link's end by the hub and what came
// on it, and what the link brings that only a hub relays. The link's
// connection and its messages are the messaging object's
// (SldCommSpoke.cpp); the requests it carries are table control's.
#include "SldHubLink.h"

#include "BkClock.h"
#include "BkWorld.h"
#include "DhEntity.h"
#include "SldApp.h"
#include "SldComm.h"
#include "SldLocRecon.h"
#include "SldLog.h"
#include "SldTblCtrl.h"

namespace {

xui64 linkKey(BkCTCPConn* conn) {
    xui64 k = 0;
    if (conn == nullptr || bkCTCPConnGetMagicKey(conn, &k) != bkRtn_SUCCESS)
        return 0;
    return k;
}

} // namespace

bool SldHubLink::sLookEveryRequest = false;

SldHubLink::SldHubLink(SldComm* comm, BkWorld* world)
    : mComm(comm), mWorld(world), mForUsersGate(sCountForUsers, this, world) {}

SldHubLink::~SldHubLink() {
    if (mSegTimer != nullptr && mWorld != nullptr)
        bkWorldUnregister(mWorld, mSegTimer);
    mSegTimer = nullptr;
}

void SldHubLink::mArm() {
    mSegTimer = bkWorldAddTimer(mWorld, sSegTimer, 1000, 0, this);
    if (mSegTimer == nullptr)
        SLDLOG(LOG_MAJ, "FAIL! segment check timer");
}

// ---- The worker's segment ---------------------------------------------------

// At a new link, before anything of it runs: the segment the key names now,
// attached anew where the one in hand is stale. A pass of the old segment
// is dropped first (its rows were read against entries nobody serves), and
// what the passes learnt of its entries is forgotten; the requests the
// worker kept went with the link before (SldTblCtrl::mHubLost), and this
// link has brought nothing yet.
bool SldHubLink::mSegReady() {
    SldApp* app = mComm->mGetApp();
    DhEntity* dh = app != nullptr ? app->mDhMgr : nullptr;
    const xc8* why = nullptr;
    if (dh == nullptr || dh->mSegCurrent(&why) == uTrue)
        return true;
    SldLocRecon* recon = app->mLocRecon;
    if (recon != nullptr)
        recon->mSegmentReplaced();
    const xui32 key = (xui32)dh->mGetShm().mKey;
    if (!mSegGate.mHeld())
        SLDLOG(LOG_MAJ,
               "the segment this worker is attached to is not the one the hub serves (%s): "
               "attached anew before this link runs anything [shmKey=0x%X]",
               why, key);
    const xc8* fail = nullptr;
    if (dh->mReattach(&fail) == uTrue) {
        if (mSegFails > 0)
            SLDLOG(LOG_MAJ, "segment attached anew after %u failed tries [shmKey=0x%X]", mSegFails,
                   key);
        mSegGate.mEnd();
        mSegFails = 0;
        // The rows follow the segment the hub serves.
        if (recon != nullptr)
            recon->mRequest("the segment was attached anew");
        return true;
    }
    mSegFails++;
    if (mSegGate.mPass(fail).mNew) {
        SLDLOG(LOG_CRIT,
               "FAIL! segment not attached anew (%s): the link to the hub stays closed, so the "
               "hub executes table control; the attach is tried again every second and the link "
               "asked for once it succeeds; nothing runs here until then [shmKey=0x%X]",
               fail, key);
    } else {
        SLDLOG(LOG_DEB0, "segment not attached anew again (%s) [tries=%u]", fail, mSegFails);
    }
    return false;
}

void SldHubLink::sSegTimer(BkWorld*, BkSensorTimer* sensor) {
    if (sensor != nullptr && sensor->mUserPtr != nullptr)
        static_cast<SldHubLink*>(sensor->mUserPtr)->mSegTick();
}

void SldHubLink::mSegTick() {
    SldApp* app = mComm->mGetApp();
    if (mComm->mIsHub() || app == nullptr)
        return;
    // No link and none asked for: closed for a segment that could not be
    // attached (or a request that failed). The attach is tried first and
    // the link asked for only once it succeeds: a link made only to be
    // closed again would cost the hub a link and a line every second.
    BkCTCPConn* conn = mComm->mGetXdiConn();
    if (conn == nullptr) {
        if (mSegGate.mHeld() && !mSegReady())
            return;
        mComm->mActSpokeComm();
        return;
    }
    // A hub that never answers the PrcInfo: after the bound, its passes run
    // as on the answer.
    if (mSilentTaken(bkClockWorldMs()))
        mTookWorker();
    conn = mComm->mGetXdiConn();
    DhEntity* dh = app->mDhMgr;
    const xc8* why = nullptr;
    if (conn->mState != bkCTCPStateCONNECTED || dh == nullptr || dh->mSegCurrent(&why) == uTrue)
        return;
    SLDLOG(LOG_MAJ,
           "the segment this worker executes on is no longer the one the hub serves (%s): the "
           "link to the hub is ended, nothing more runs on that segment, and the next link "
           "attaches the current one [shmKey=0x%X]",
           why, (xui32)dh->mGetShm().mKey);
    // As a lost link: the pass stops, kept requests go, the DBRM link is
    // reset; the hub answers what it had sent from its tables. The next
    // link once the segment the key names now attaches (here, or at a tick).
    mComm->mDropHubLink();
    mLost();
    if (mSegReady())
        mComm->mActSpokeComm();
}

// ---- Taken by the hub -------------------------------------------------------

void SldHubLink::mNew() {
    mTakenLink = 0;
    mEndedLink = 0;
    mEndedDropped = 0;
}

void SldHubLink::mUp(xi64 nowMs) {
    mUpLink = linkKey(mComm->mGetXdiConn());
    mUpMs = nowMs;
}

void SldHubLink::mTook(BkCTCPConn* conn) {
    const xui64 key = linkKey(conn);
    if (conn != nullptr && conn == mComm->mGetXdiConn() && key != 0 && key != mEndedLink &&
        key != mTakenLink) {
        mTakenLink = key;
        SLDLOG(LOG_MAJ, "taken by the hub: this worker executes table control and reconciles [%s]",
               bkCTCPConnPrintInfo(conn, nullptr, 0));
    }
    mTookWorker();
}

Boolean SldHubLink::mTaken() const {
    return mTakenLink != 0 && mTakenLink == linkKey(mComm->mGetXdiConn()) ? uTrue : uFalse;
}

// The hub has taken this worker: its passes may start, and what waited for
// them goes on.
void SldHubLink::mTookWorker() {
    SldApp* app = mComm->mGetApp();
    if (app != nullptr && app->mLocRecon != nullptr)
        app->mLocRecon->mTryStart();
    mComm->mGetTblCtrl().mHoldChanged();
}

bool SldHubLink::mSilentTaken(xi64 nowMs) {
    BkCTCPConn* conn = mComm->mGetXdiConn();
    const xui64 key = linkKey(conn);
    if (conn == nullptr || conn->mState != bkCTCPStateCONNECTED || key == 0 || key != mUpLink ||
        key == mTakenLink || key == mEndedLink || nowMs - mUpMs < SLD_HUB_TAKE_MS)
        return false;
    mTakenLink = key;
    SLDLOG(LOG_MAJ,
           "the hub has not answered this worker's PrcInfo in %d ms: taken as its worker "
           "without the answer, it executes table control and reconciles [%s]",
           SLD_HUB_TAKE_MS, bkCTCPConnPrintInfo(conn, nullptr, 0));
    return true;
}

// ---- Ended by the hub -------------------------------------------------------

bool SldHubLink::mEnded(bool afresh) {
    BkCTCPConn* conn = mComm->mGetXdiConn();
    if (conn == nullptr)
        return false;
    const xui64 key = linkKey(conn);
    if (key != 0 && key == mEndedLink)
        return true;
    // A recent look that found the link going on stands, whatever was read
    // since: an end that came after it was sent after that look (the hub
    // answers from the tables SLD_RETIRE_MS after it at the earliest), or
    // waited behind a full window, where only the reset that comes with
    // the hub's answers tells, as it did for a look per request.
    const xi64 now = bkClockWorldMs();
    if (!afresh && !sLookEveryRequest && key != 0 && key == mLookedLink &&
        now - mLookedMs < SLD_HUB_LOOK_MS && now >= mLookedMs)
        return false;
    if (bkCTCPConnPeerEnded(conn) != uTrue) {
        mLookedLink = key;
        mLookedMs = now;
        return false;
    }
    // Ended for good: no longer the hub's worker on it (a running pass
    // stops), and the link closes once the stream layer reads its end.
    mEndedLink = key;
    mEndedDropped = 0;
    mTakenLink = 0;
    mLookedLink = 0;
    return true;
}

void SldHubLink::mDropped(xui32 n) {
    mEndedDropped += n;
}

void SldHubLink::mLost() {
    mComm->mGetTblCtrl().mHubLost();
}

void SldHubLink::mGone() {
    if (mEndedDropped > 0)
        SLDLOG(LOG_MAJ,
               "link to the hub ended by the hub: %u table-control requests dropped unexecuted "
               "(the hub answers them from the tables)",
               mEndedDropped);
    mNew();
}

// ---- What it brings for users -----------------------------------------------

// The users and their tables live in the hub, so nothing here could take
// them: each is dropped and counted, the first of a burst with its line.
void SldHubLink::mDropForUsers(const ZurOraHeader* h) {
    if (mForUsersGate.mPass() == uTrue)
        SLDLOG(LOG_MIN,
               "dropped %s on the link to the hub: users are the hub's, a worker relays nothing "
               "to them [src=%d:%d][dest=%d:%d][dropped unlogged=%u]",
               zurOraType2Str(h->mMsgType), h->mSrc.mVC, h->mSrc.mInst, h->mDest.mVC,
               h->mDest.mInst, 0u);
}

void SldHubLink::sCountForUsers(void*, const BkLogGateCount& c) {
    SLDLOG(LOG_MIN,
           "answers and statuses for users dropped on the link to the hub in the last %lld "
           "ms [dropped unlogged=%u]",
           (long long)c.mSpanMs, c.mLeftOut);
}
