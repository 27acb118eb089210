// Cause gates: the line of a condition that repeats for a cause (a host that
// does not answer, a retry that fails), said once per cause. The first event
// of a cause is new: its owner says the line. The events after it with the
// same cause are counted, not said; the count goes to the owner's count
// function (where it has one) when the cause changes, when the condition
// clears (mEnd), when the gate goes, and, with a period, from mSayDue at
// most once a period. Causes are compared by their text.
//
// The owner writes every line itself, the count line too:
//
//   BkCauseGate mWaitGate;   // no count line
//   ...
//   if (mWaitGate.mPass(why).mNew)
//       XXLOG(LOG_MAJ, "waits (%s)", why);
//   ...
//   mWaitGate.mEnd();        // it answered: the next wait is said again
//
// Time (for the period) is the event world's clock, bkClockWorldMs. Unlike
// BkLogGate it arms no timer: a count is said only from the owner's calls.
#ifndef VORM_BKCAUSEGATE_H
#define VORM_BKCAUSEGATE_H

#include "BkType.h"

#include <string>

// What mPass tells the owner about one event.
struct BkCausePass {
    bool mNew;      // a new cause: the owner says its line
    xui32 mRepeats; // the same cause: its events after the first, this one included
    xui32 mBefore;  // a new cause: the events after the first of the cause it replaced
};

// Says a count: count events of cause since its line or its last count.
typedef void (*BkCauseGateCountFn)(void* arg, const xc8* cause, xui32 count);

class BkCauseGate {
  public:
    // fn: the count line (none: the repeats are counted, never said);
    // periodMs: the least time between the lines of one cause for mSayDue
    // (0: mSayDue says nothing).
    explicit BkCauseGate(BkCauseGateCountFn fn = nullptr, void* arg = nullptr, xui32 periodMs = 0)
        : mFn(fn), mArg(arg), mPeriodMs(periodMs) {}
    // The gate's end: the pending count is said.
    ~BkCauseGate() { mEnd(); }
    BkCauseGate(const BkCauseGate&) = delete;
    BkCauseGate& operator=(const BkCauseGate&) = delete;

    // One event of cause: new when no cause is held or another one is (whose
    // pending count is said first), else counted.
    BkCausePass mPass(const xc8* cause);
    // The pending count of the held cause, said when periodMs has passed
    // since its line or its last count. Called after the owner's own lines
    // of the event, so that the count follows them.
    void mSayDue();
    // The condition cleared: the pending count is said and the cause
    // forgotten; the next event is new.
    void mEnd();
    // As mEnd, the pending count unsaid (the owner's own line stands for it).
    void mDrop();
    // A cause is held: its line was said and the condition has not cleared.
    bool mHeld() const { return mHolds; }
    // The held cause ("" when none).
    const xc8* mCause() const { return mCauseText.c_str(); }
    // The held cause's events after its first.
    xui32 mRepeats() const { return mRepeatNum; }

  private:
    void mSayPending();

    BkCauseGateCountFn mFn;
    void* mArg;
    xi64 mPeriodMs;
    bool mHolds = false;
    std::string mCauseText;
    xui32 mRepeatNum = 0; // events of the held cause after its first
    xui32 mPending = 0;   // of them, not in a count line yet
    xi64 mLineMs = 0;     // the held cause's line or last count (world clock)
};

#endif
