// The hub's look at its data-house segment (SldSegWatch.h).
#include "SldSegWatch.h"

#include "BkClock.h"
#include "BkWorld.h"
#include "DhEntity.h"
#include "SldLog.h"

namespace {
const xui32 kLookMs = 1000;
} // namespace

SldSegWatch::SldSegWatch(DhEntity* dh, BkWorld* world)
    : mDh(dh), mWorld(world), mGate(sSayCount, this) {
    if (mWorld != nullptr) {
        mTimer = bkWorldAddTimer(mWorld, sTick, kLookMs, 0, this);
        if (mTimer == nullptr)
            SLDLOG(LOG_MAJ, "FAIL! segment check timer");
    }
}

SldSegWatch::~SldSegWatch() {
    if (mTimer != nullptr && mWorld != nullptr)
        bkWorldUnregister(mWorld, mTimer);
    mTimer = nullptr;
    // Here, not at the gate's own end: the count line reads this watch.
    mGate.mEnd();
}

void SldSegWatch::sTick(BkWorld*, BkSensorTimer* sensor) {
    if (sensor != nullptr && sensor->mUserPtr != nullptr)
        static_cast<SldSegWatch*>(sensor->mUserPtr)->mCheck();
}

void SldSegWatch::mCheck() {
    const xc8* why = nullptr;
    // A hub without a segment has ended its start already; nothing to say.
    if (mDh == nullptr || mDh->mGetShmHead() == nullptr || mDh->mSegCurrent(&why) == uTrue) {
        mGate.mEnd();
        return;
    }
    // A new cause says the last one's count first (sSayCount).
    if (!mGate.mPass(why).mNew)
        return;
    mSinceMs = bkClockWorldMs();
    SLDLOG(LOG_CRIT,
           "data-house segment no longer the one its key names (%s) [shmKey=0x%X][shmId=%d]: the "
           "hub serves on from its own attachment, so its users lose nothing; nothing that "
           "attaches by the key reaches it (a worker that cannot attach leaves table control to "
           "the hub), and it goes when the hub ends: the next start makes a segment anew and "
           "loads it from the database",
           why, (xui32)mDh->mGetShm().mKey, mDh->mGetShm().mShmID);
}

void SldSegWatch::sSayCount(void* arg, const xc8* cause, xui32 count) {
    const SldSegWatch* w = static_cast<const SldSegWatch*>(arg);
    if (w->mDh == nullptr)
        return;
    SLDLOG(LOG_MAJ,
           "data-house segment no longer the one its key names (%s): found so %u more times in "
           "%ld s [shmKey=0x%X][shmId=%d]",
           cause, count, (long)((bkClockWorldMs() - w->mSinceMs) / 1000),
           (xui32)w->mDh->mGetShm().mKey, w->mDh->mGetShm().mShmID);
}
