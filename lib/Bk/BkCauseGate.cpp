// Cause gates (BkCauseGate.h).
#include "BkCauseGate.h"

#include "BkClock.h"

// Tells whether a cause deserves a line. For causes A, A, A, B the first passes, the next two
// return false with counts 1 and 2, and B passes carrying 2 as the previous cause's repeats.
BkCausePass BkCauseGate::mPass(const xc8* cause) {
    if (cause == nullptr)
        cause = "";
    if (mHolds && mCauseText == cause) {
        ++mRepeatNum;
        ++mPending;
        return BkCausePass{false, mRepeatNum, 0};
    }
    const xui32 before = mHolds ? mRepeatNum : 0;
    // Must run before mCauseText changes, or the repeats would be reported under the new cause.
    mSayPending();
    mHolds = true;
    mCauseText = cause;
    mRepeatNum = 0;
    mPending = 0;
    mLineMs = bkClockWorldMs();
    return BkCausePass{true, 0, before};
}

void BkCauseGate::mSayDue() {
    if (!mHolds || mPending == 0 || mPeriodMs <= 0)
        return;
    const xi64 now = bkClockWorldMs();
    // A clock set back (a test's driven clock) restarts the period.
    if (now < mLineMs)
        mLineMs = now;
    if (now - mLineMs < mPeriodMs)
        return;
    mSayPending();
    mLineMs = now;
}

void BkCauseGate::mSayPending() {
    if (mHolds && mPending > 0 && mFn != nullptr)
        mFn(mArg, mCauseText.c_str(), mPending);
    mPending = 0;
}

// Reports outstanding repeats before forgetting the cause, whereas mDrop forgets them silently.
void BkCauseGate::mEnd() {
    mSayPending();
    mDrop();
}

void BkCauseGate::mDrop() {
    mHolds = false;
    mCauseText.clear();
    mRepeatNum = 0;
    mPending = 0;
}
