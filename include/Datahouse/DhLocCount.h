// The mirror count's sender (DhLocState.h, at DhLocHostSays): after the
// location writes of this process have gone out (their shadow requests to
// DBRM, their statements by key on the main connection), the count row
// follows as a shadow request of its own on the same DBRM link, so a
// database host takes it only after what was sent before it. One count
// covers every write of a short delay, so a burst costs one request more,
// not one per change. Each count sent is told to the record of changes
// not yet seen applied (DhLocUnmirrored.h), which lets the requests before
// it go once a host is read to hold it.
//
// Counts rise across the processes that share the segment (the hub and its
// worker take table control in turn), across segments and mates: the next
// is above the last one sent on this segment (kept in the identity table's
// head, its reserved word: layout unchanged, nothing else writes it), above
// every count a host was read to hold (mFloor), and at least the wall
// clock in ms.
#ifndef VORM_DHLOCCOUNT_H
#define VORM_DHLOCCOUNT_H

#include "ComType.h"
#include "XdiType.h"

class BkWorld;
class BkSensorTimer;
class DhEntity;

class DhLocCount {
  public:
    // world: the timer's (null: no count is sent; only a process without an
    // event world, a tool or a test of the tables alone, has none).
    DhLocCount(DhEntity& dh, BkWorld* world);
    ~DhLocCount();
    DhLocCount(const DhLocCount&) = delete;
    DhLocCount& operator=(const DhLocCount&) = delete;

    // A location write went to the database: a count follows within
    // sDelayMs.
    void mWritten();
    // The count owed sent now; xdiRtn_NO_DATA where none is owed. A count
    // DBRM's link does not take stays owed and is tried again a second
    // later.
    XdiRtn mFlush();
    // A host was read to hold count: later counts are above it.
    void mFloor(xui64 count);
    // The last count sent on this segment (0: none).
    xui64 mLast() const;
    bool mOwed() const { return mPending; }
    // The timer stops (the segment goes).
    void mClose();

    // The next count after last at wall-clock time nowMs.
    static xui64 sNext(xui64 last, xui64 nowMs);
    static xui32 sDelayMs;

  private:
    static void sTimer(BkWorld* world, BkSensorTimer* timer);
    void mArm(xui32 ms);
    void mDisarm();
    // The segment's word, or null without the table.
    xui64* mWord() const;

    DhEntity& mDh;
    BkWorld* mWorld;
    BkSensorTimer* mTimer = nullptr;
    bool mPending = false;
};

#endif
