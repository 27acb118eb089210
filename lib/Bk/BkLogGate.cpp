// Log gates (BkLogGate.h): a one-shot sensor timer per gate, registered
// while a burst is on; the world unregisters it after its one call. Every
// live gate is on one list, so that the ends of a world and of the process
// find the counts still pending.
#include "BkLogGate.h"

#include "BkClock.h"
#include "BkWorld.h"

#include <atomic>

namespace {

// The first live gate. Links are changed so that a walk forwards from here
// sees a whole list at every moment (a signal handler may walk it); the
// fences keep the compiler from reordering the stores.
BkLogGate* s_gates = nullptr;

} // namespace

BkLogGate::BkLogGate(BkLogGateCountFn fn, void* arg, BkWorld* world, xui32 periodMs)
    : mFn(fn), mArg(arg), mWorld(world), mPeriodMs(periodMs > 0 ? periodMs : 1) {
    mLink();
}

BkLogGate::~BkLogGate() {
    mCancel();
    // Written before the gate leaves the list: a handler that walks it in
    // between finds nothing left to write, never a count twice.
    mWriteLast();
    mUnlink();
}

void BkLogGate::mLink() {
    mPrevGate = nullptr;
    mNextGate = s_gates;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (s_gates != nullptr)
        s_gates->mPrevGate = this;
    s_gates = this;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void BkLogGate::mUnlink() {
    if (mPrevGate != nullptr)
        mPrevGate->mNextGate = mNextGate;
    else if (s_gates == this)
        s_gates = mNextGate;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (mNextGate != nullptr)
        mNextGate->mPrevGate = mPrevGate;
    mPrevGate = nullptr;
    mNextGate = nullptr;
}

void BkLogGate::sFlushAll() {
    for (BkLogGate* g = s_gates; g != nullptr;) {
        BkLogGate* next = g->mNextGate;
        g->mWriteLast();
        g = next;
    }
}

void BkLogGate::sWorldEnds(BkWorld* world) {
    if (world == nullptr)
        return;
    for (BkLogGate* g = s_gates; g != nullptr;) {
        BkLogGate* next = g->mNextGate;
        if (g->mWorld == world) {
            g->mCancel();
            g->mWorld = nullptr;
            g->mWriteLast();
        }
        g = next;
    }
}

void BkLogGate::mSetWorld(BkWorld* world) {
    if (world == mWorld)
        return;
    const bool armed = mTimer != nullptr;
    mCancel();
    mWorld = world;
    if (armed) {
        const xi64 span = bkClockWorldMs() - mLastMs;
        mArm(span < mPeriodMs ? mPeriodMs - span : 1);
    }
}

Boolean BkLogGate::mPass() {
    const xi64 now = bkClockWorldMs();
    mTotalNum++;
    // A clock that was set back (a test's driven clock) restarts the period.
    if (now < mLastMs)
        mLastMs = now;
    // The timer closes a silent burst; a late or missing one is made up for
    // here, so the gate works without a loop as well.
    if (!mOpen || (mLeftOut == 0 && now - mLastMs >= mPeriodMs)) {
        mOpen = true;
        mBurstNum = 1;
        mLeftOut = 0;
        mLastMs = now;
        mArm(mPeriodMs);
        return uTrue;
    }
    mBurstNum++;
    mLeftOut++;
    if (now - mLastMs >= mPeriodMs)
        mWriteCount(now);
    else
        mArm(mPeriodMs - (now - mLastMs));
    return uFalse;
}

Boolean BkLogGate::mCounting() const {
    return mOpen && (mLeftOut > 0 || bkClockWorldMs() - mLastMs < mPeriodMs) ? uTrue : uFalse;
}

void BkLogGate::mFlush() {
    if (mOpen && mLeftOut > 0)
        mWriteCount(bkClockWorldMs());
}

void BkLogGate::mReset() {
    mCancel();
    mOpen = false;
    mLeftOut = 0;
    mBurstNum = 0;
    mTotalNum = 0;
}

// Arms the timer unless it is armed: one that comes early (its world's event
// time lagged, or a count was written since) arms itself for the rest.
void BkLogGate::mArm(xi64 ms) {
    if (mTimer != nullptr || mWorld == nullptr)
        return;
    BkSensorTimerOpt o;
    bkSensorTimerOptSetDefault(&o);
    o.mHandleTimer = sFire;
    o.mInitial = (xui32)(ms > 0 ? ms : 1);
    o.mReload = o.mInitial;
    o.mUserPtr = this;
    o.mRepeatNum = 1;
    if (bkWorldRegister(mWorld, &o, &mTimer) != bkRtn_SUCCESS)
        mTimer = nullptr;
}

void BkLogGate::mCancel() {
    if (mTimer != nullptr && mWorld != nullptr)
        bkWorldUnregister(mWorld, mTimer);
    mTimer = nullptr;
}

void BkLogGate::mWriteLast() {
    if (!mOpen || mLeftOut == 0)
        return;
    const xi64 now = bkClockWorldMs();
    if (now < mLastMs)
        mLastMs = now;
    const BkLogGateCount c{mLeftOut, now - mLastMs, mBurstNum, mTotalNum};
    mLeftOut = 0;
    mLastMs = now;
    if (mFn != nullptr)
        mFn(mArg, c);
}

void BkLogGate::mWriteCount(xi64 now) {
    const BkLogGateCount c{mLeftOut, now - mLastMs, mBurstNum, mTotalNum};
    mLeftOut = 0;
    mLastMs = now;
    mArm(mPeriodMs);
    if (mFn != nullptr)
        mFn(mArg, c);
}

void BkLogGate::sFire(BkWorld* world, BkSensorTimer* sensor) {
    (void)world;
    BkLogGate* g = sensor != nullptr ? static_cast<BkLogGate*>(sensor->mUserPtr) : nullptr;
    if (g == nullptr || g->mTimer != sensor)
        return;
    // A one-shot: the world unregisters it after this call.
    g->mTimer = nullptr;
    if (!g->mOpen)
        return;
    const xi64 now = bkClockWorldMs();
    if (now < g->mLastMs)
        g->mLastMs = now;
    const xi64 span = now - g->mLastMs;
    if (span < g->mPeriodMs) {
        g->mArm(g->mPeriodMs - span);
        return;
    }
    if (g->mLeftOut > 0) {
        g->mWriteCount(now);
        return;
    }
    g->mOpen = false; // a period of silence: the burst is over
}
