// The application's driving of the location reconciliation (DhLocRecon):
// when a pass is due, when it may start, its steps on a timer of the event
// world with the DBRM send queue kept below a mark, and the holding of
// table-control requests while it runs.
//
// A pass is due when the database worker starts, after every DBRM
// CONNECTED, and in the hub when it takes table control back from a worker
// that went away. It runs only in the process that executes table control
// (the worker; the hub while no worker is linked), with the DBRM link up,
// and once the hub has marked its location tables complete (active, load
// done). The worker also holds requests from its start until its first pass
// is over, or until the DBRM link has stayed away for sStartGraceMs.
#ifndef VORM_SLDLOCRECON_H
#define VORM_SLDLOCRECON_H

#include "ComType.h"
#include "DhLocRecon.h"

#include <functional>

class BkWorld;
class BkSensorTimer;
class SldApp;

class SldLocRecon {
  public:
    explicit SldLocRecon(SldApp* app);
    ~SldLocRecon();
    SldLocRecon(const SldLocRecon&) = delete;
    SldLocRecon& operator=(const SldLocRecon&) = delete;

    // A pass is due (why: for the log); a running pass starts over.
    void mRequest(const xc8* why);
    // The hub hands table control to a worker (keepDue uFalse: the worker
    // reconciles) or goes standby (keepDue uTrue: again once active): a
    // running pass is dropped, unfinished.
    void mCancel(const xc8* why, Boolean keepDue);
    // Starts a due pass when it may run now; called when a condition may
    // have changed (activation, link changes) and by the timer.
    void mTryStart();

    Boolean mRunning() const { return mPass.mRunning(); }
    Boolean mDue() const { return mDueFlag ? uTrue : uFalse; }
    // Whether table-control requests wait now.
    Boolean mHolds() const;
    // Called after every pass that completes.
    std::function<void(const DhLocRecon&)> mOnDone;

    // Rows read and request bytes sent at most per step; steps per tick.
    static xui32 sRowsPerStep;
    static xui32 sStepsPerTick;
    // The DBRM send queue is filled up to this many bytes and no further.
    static xui32 sQueueMark;
    static xui32 sStartGraceMs;

    DhLocRecon mPass;

  private:
    bool mMayRun() const;
    void mTick();
    void mArm(xui32 ms);
    void mDisarm();
    void mFinish(bool ok);
    static void sTimer(BkWorld* world, BkSensorTimer* sensor);

    SldApp* mApp;
    BkSensorTimer* mTimer;
    xui32 mTimerMs;
    bool mDueFlag;
    bool mEverDone;
    xi64 mCreatedMs;
};

#endif
