// Log gates: the line of an event that a peer or a full queue can repeat at
// will, without flooding the log and without losing the count. The first
// event of a burst writes its own line at once; the events after it are
// counted, and a count line comes at most once a period (a second unless
// the owner names another). A count still pending a period after the last
// line is written by a one-shot timer of the event world, so the last count
// of a burst always comes, even when no further event does. A period after
// the last line with nothing left to count the burst is over: the next event
// writes its own line again.
//
// The owner writes every line itself, with its own family macro, level,
// module bit and text: it writes the event's line when mPass says so, and
// the gate calls the owner's count function for a count line (from mPass or
// from its timer):
//
//   BkLogGate mRefusedGate{sCountRefused, this, world};
//   ...
//   if (mRefusedGate.mPass() == uTrue)
//       XXLOG(LOG_MIN, "request refused [from=%s]", peer);
//   ...
//   void Owner::sCountRefused(void* arg, const BkLogGateCount& c) {
//       XXLOG(LOG_MIN, "requests refused: %u more in the last %lld ms", c.mLeftOut,
//             (long long)c.mSpanMs);
//   }
//
// A gate that ends with its owner's phase (a load, an outage) gives its
// totals with mTotal and starts over with mReset.
//
// No count is left unwritten at the end: a gate writes its pending count
// when it goes, the end of its world (bkWorldCleanUp) writes the counts of
// the world's gates, and the process's ends write every gate's count
// (sFlushAll), short of a SIGTERM, SIGHUP or SIGINT where no loop runs or
// a loop that does not come back to its wait in time (below). An owner
// whose count function reads its own members either declares the gate
// after them (members go in reverse order) or flushes in its own
// destructor.
//
// Time is the event world's clock (bkClockGetTime, CLOCK_MONOTONIC). The
// timer is a sensor timer of the world the owner names, which every world
// has; without a world a pending count waits for the next event after the
// period. Everything runs on the loop's thread; no signal handler writes a
// count: on SIGTERM, SIGHUP or SIGINT a running loop writes them itself
// (sFlushAll), elsewhere they are dropped (lib/Bk/BkWorldInt.h).
#ifndef VORM_BKLOGGATE_H
#define VORM_BKLOGGATE_H

#include "BkType.h"

class BkWorld;
class BkSensorTimer;

// What a count line reports.
struct BkLogGateCount {
    xui32 mLeftOut; // events since the last line; none of them has a line
    xi64 mSpanMs;   // milliseconds since the last line
    xui64 mBurst;   // events of the burst so far, its first included
    xui64 mTotal;   // events since the gate was made or reset, every burst
};

// Writes one count line.
typedef void (*BkLogGateCountFn)(void* arg, const BkLogGateCount& count);

// The default period: one count line a second at most.
#define BK_LOG_GATE_MS 1000u

class BkLogGate {
  public:
    // world: the world whose timer writes a pending count (may be set later,
    // or stay null). periodMs: the least time between two lines of a burst,
    // and the silence that ends one.
    BkLogGate(BkLogGateCountFn fn, void* arg, BkWorld* world = nullptr,
              xui32 periodMs = BK_LOG_GATE_MS);
    // Cancels the timer when it is armed and writes the pending count.
    ~BkLogGate();
    BkLogGate(const BkLogGate&) = delete;
    BkLogGate& operator=(const BkLogGate&) = delete;

    // The world of the timer from now on; an armed timer moves with it.
    void mSetWorld(BkWorld* world);

    // One event. uTrue: the first of a burst, the caller writes its line
    // now. uFalse: counted (a count line that is due is written from here).
    Boolean mPass();
    // uTrue when the next event would be counted, not written.
    Boolean mCounting() const;
    // Writes the pending count now, if there is one.
    void mFlush();
    // Forgets everything, the pending count unwritten (the owner's own
    // total line stands for it); the next event starts a burst.
    void mReset();
    // Events since the gate was made or reset.
    xui64 mTotal() const { return mTotalNum; }

    // The process ends: every live gate writes its pending count now. No
    // timer is armed or cancelled. Called from the loop's own code (the
    // lines go through the log path, which a signal may have interrupted).
    static void sFlushAll();
    // The world's clean-up: its gates write their pending counts and let it
    // go (their timers with it); they count on without a timer.
    static void sWorldEnds(BkWorld* world);

  private:
    static void sFire(BkWorld* world, BkSensorTimer* sensor);
    void mArm(xi64 ms);
    void mCancel();
    void mWriteCount(xi64 now);
    // Writes the pending count and arms nothing: the gate's last word.
    void mWriteLast();
    void mLink();
    void mUnlink();

    BkLogGateCountFn mFn;
    void* mArg;
    BkWorld* mWorld;
    xi64 mPeriodMs;
    BkSensorTimer* mTimer = nullptr; // one-shot, armed while a burst is on
    bool mOpen = false;              // a burst is on
    xi64 mLastMs = 0;                // the burst's last line
    xui32 mLeftOut = 0;
    xui64 mBurstNum = 0;
    xui64 mTotalNum = 0;
    // Every live gate, for sFlushAll and sWorldEnds: a list that a signal
    // handler can walk forwards at any moment.
    BkLogGate* mPrevGate = nullptr;
    BkLogGate* mNextGate = nullptr;
};

#endif
