// The mirror count's sender (DhLocCount.h).
#include "DhLocCount.h"

#include "BkClock.h"
#include "BkWorld.h"
#include "DhEntity.h"
#include "DhLocState.h"
#include "DhLog.h"
#include "T_SIPMSGLD.h"

#include <cstdint>
#include <cstring>

xui32 DhLocCount::sDelayMs = 20;

namespace {
// A count DBRM's link did not take is tried again this much later.
const xui32 kRetryMs = 1000;
} // namespace

DhLocCount::DhLocCount(DhEntity& dh, BkWorld* world) : mDh(dh), mWorld(world) {}

DhLocCount::~DhLocCount() {
    mClose();
}

void DhLocCount::mClose() {
    mDisarm();
    mPending = false;
}

xui64* DhLocCount::mWord() const {
    SldUidHash* t = mDh.mGetUidHash();
    return t != nullptr && t->mHead != nullptr ? &t->mHead->mReserved : nullptr;
}

xui64 DhLocCount::sNext(xui64 last, xui64 nowMs) {
    // Never round to 0, the oldest: a count this high stays where it is.
    if (last == UINT64_MAX)
        return last;
    return nowMs > last ? nowMs : last + 1;
}

xui64 DhLocCount::mLast() const {
    const xui64* w = mWord();
    return w != nullptr ? __atomic_load_n(w, __ATOMIC_ACQUIRE) : 0;
}

void DhLocCount::mFloor(xui64 count) {
    xui64* w = mWord();
    if (w == nullptr)
        return;
    xui64 was = __atomic_load_n(w, __ATOMIC_ACQUIRE);
    while (was < count && !__atomic_compare_exchange_n(w, &was, count, false, __ATOMIC_ACQ_REL,
                                                       __ATOMIC_ACQUIRE)) {
    }
}

void DhLocCount::mWritten() {
    if (mWorld == nullptr || (mPending && mTimer != nullptr))
        return;
    mPending = true;
    mArm(sDelayMs);
}

XdiRtn DhLocCount::mFlush() {
    mDisarm();
    if (!mPending)
        return xdiRtn_NO_DATA;
    xui64* w = mWord();
    if (w == nullptr) {
        mPending = false;
        return xdiRtn_NO_DATA;
    }
    struct timeval tv;
    bkClockGetTimeOfDay(&tv);
    const xui64 nowMs = (xui64)tv.tv_sec * 1000u + (xui64)tv.tv_usec / 1000u;
    // Above what the other process of the segment sent last, whichever
    // process takes the next.
    xui64 was = __atomic_load_n(w, __ATOMIC_ACQUIRE);
    xui64 next = sNext(was, nowMs);
    while (!__atomic_compare_exchange_n(w, &was, next, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        next = sNext(was, nowMs);
    // Its own row buffer: the entity's may hold a row a pass is working on.
    SLD_SIPMSG_LDINFO_TBL row;
    row.VCID = mDh.mGetVcId();
    row.mRowId = DH_LOC_COUNT_ROW_ID;
    memcpy(row.mIdentity, DH_LOC_COUNT_KEY, sizeof row.mIdentity);
    row.mVCID = (xui32)(next >> 32);
    row.mInst = (xui32)next;
    // An insert replaces the row DBRM holds under the row id: a host that
    // lacks the row (it missed the first) takes the next one whole.
    const XdiRtn r = row.mInsertShadow();
    if (r == xdiRtn_SUCCESS) {
        mPending = false;
        // A host that holds it holds every request sent before it.
        mDh.mGetLocMirror().mGetUnmirrored().mCountSent(next);
        return r;
    }
    // DBRM's link is away: the changes went unmirrored too, and are written
    // by key; the count is tried again until the link takes it.
    if (mWorld != nullptr)
        mArm(kRetryMs);
    return r;
}

void DhLocCount::sTimer(BkWorld*, BkSensorTimer* t) {
    DhLocCount* self = static_cast<DhLocCount*>(t->mUserPtr);
    // A one-shot timer: the world lets it go after this call.
    self->mTimer = nullptr;
    self->mFlush();
}

void DhLocCount::mArm(xui32 ms) {
    mDisarm();
    if (mWorld == nullptr)
        return;
    mTimer = bkWorldAddTimer(mWorld, sTimer, ms, 1, this);
    if (mTimer == nullptr)
        DHLOG(LOG_MAJ, "FAIL! mirror count timer: the count goes with the next write");
}

void DhLocCount::mDisarm() {
    if (mTimer != nullptr && mWorld != nullptr)
        bkWorldUnregister(mWorld, mTimer);
    mTimer = nullptr;
}
