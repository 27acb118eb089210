// The hub's look at its own data-house segment, once a second. Removed
// under the running hub (ipcrm), the segment lives on in the hub's own
// attachment, so the hub goes on serving from it; but nothing that attaches
// by the key reaches it any more (a worker that cannot attach leaves table
// control to the hub), and it goes when the hub ends. That is said in one
// CRIT line naming the segment; the looks that find it so again are
// counted, and the count is said when the cause changes and when the watch
// ends (with the hub).
#ifndef VORM_SLDSEGWATCH_H
#define VORM_SLDSEGWATCH_H

#include "BkCauseGate.h"
#include "BkType.h"

class BkWorld;
class BkSensorTimer;
class DhEntity;

class SldSegWatch {
  public:
    // world may be null: then nothing looks but mCheck.
    SldSegWatch(DhEntity* dh, BkWorld* world);
    ~SldSegWatch();
    SldSegWatch(const SldSegWatch&) = delete;
    SldSegWatch& operator=(const SldSegWatch&) = delete;

    // One look (the timer's).
    void mCheck();
    // The cause the last look found ("" while the segment is the key's),
    // and the looks since its line that found it again.
    const xc8* mCause() const { return mGate.mCause(); }
    xui32 mRepeats() const { return mGate.mRepeats(); }

  private:
    static void sTick(BkWorld* world, BkSensorTimer* sensor);
    // The looks counted under a cause, said (the gate's count line).
    static void sSayCount(void* arg, const xc8* cause, xui32 count);

    DhEntity* mDh;
    BkWorld* mWorld;
    BkSensorTimer* mTimer = nullptr;
    BkCauseGate mGate; // DhEntity::mSegCurrent's cause, its looks again
    xi64 mSinceMs = 0; // world ms of the cause's line
};

#endif
