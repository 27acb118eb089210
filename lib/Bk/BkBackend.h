// The wait backend of an event world: the one small interface behind which the
// select, poll and epoll worlds keep their descriptor bookkeeping, their wait,
// their descriptor dispatch and their recovery after a failed wait.
//
// The world (BkWorld.cpp) owns the loop: the signal re-arm step, the event
// time, the timer time-out with its 1 ms floor, the timer dispatch and the
// rules for a failed wait. A backend sees only descriptors and the read and
// write sensors on them:
//
//   create   bkBackendCreateSelect / bkBackendCreatePoll / bkBackendCreateDevPoll
//            (null, or a backend whose mIsValid() is uFalse, is a failure;
//            the world deletes the object)
//   add      mAddRd / mAddWr: a sensor that has just taken its slot starts to
//            be watched (it is registered enabled); uFalse refuses it and the
//            world frees the slot again
//   enable   mEnableRd / mEnableWr, mDisableRd / mDisableWr: interest changes
//            of a registered sensor (mEnabled is set by the world)
//   delete   mDelRd / mDelWr: the sensor leaves; called before its slot is
//            freed; the descriptor is never closed here
//   wait     mWait: one wait; null tout waits without limit; the count of
//            ready descriptors, or -1 with errno set (the backend writes its
//            own DEB3 line for the failure)
//   dispatch mDispatch(n): after a wait that returned n >= 0 and after the
//            world dispatched the due timers; returns the handler calls made
//   recover  mRecover: after a failed wait other than EINTR
//   request  mMakeRequest / mWaitRequest / mDispatchRequest: the same cycle
//            cut into pieces for a caller's own loop (optional)
//
// Every operation runs on the loop's thread; a handler called from mDispatch
// may register, unregister, enable or disable any sensor of the world.
// The select backend lives in BkWorldSelect.cpp and keeps its sets and
// descriptor maps in the world's s* members; the poll and epoll backends
// (BkSensorPoll, BkSensorDevPoll) define their factories in their own files
// and store their object in the world's sSensorPoll / sSensorDevPoll as well
// (the world deletes it through mBackend and clears those members).
// A poll backend's mWait(null) waits 360000 s; an epoll backend's honours the
// time-out even with no descriptor known. The world sets a sensor's mEnabled
// before mEnableRd/Wr and mDisableRd/Wr, and checks descriptor and priority
// before mAddRd/Wr (a poll or epoll world refuses only a priority above 1).
#ifndef VORM_BKBACKEND_H
#define VORM_BKBACKEND_H

#include "BkWorld.h"

#include <sys/time.h>

class BkBackend {
  public:
    virtual ~BkBackend() {}

    virtual Boolean mIsValid() = 0;

    virtual Boolean mAddRd(BkSensorRdFd* sensor) = 0;
    virtual Boolean mAddWr(BkSensorWrFd* sensor) = 0;
    virtual Boolean mEnableRd(BkSensorRdFd* sensor) = 0;
    virtual Boolean mDisableRd(BkSensorRdFd* sensor) = 0;
    virtual Boolean mEnableWr(BkSensorWrFd* sensor) = 0;
    virtual Boolean mDisableWr(BkSensorWrFd* sensor) = 0;
    virtual void mDelRd(BkSensorRdFd* sensor) = 0;
    virtual void mDelWr(BkSensorWrFd* sensor) = 0;

    virtual xi32 mWait(timeval* tout) = 0;
    virtual xui32 mDispatch(xi32 rcvNum) = 0;
    virtual void mRecover() = 0;

    // A caller's own loop (bkWorldMakeRequest, bkWorldWaitForEvents,
    // bkWorldDispatchSensor) on the backend's layout of BkFdsInfo. A backend
    // without these answers bkRtn_BADVAL.
    virtual BkRtn mMakeRequest(BkFdsInfo* info) {
        (void)info;
        return bkRtn_BADVAL;
    }
    virtual BkRtn mWaitRequest(BkFdsInfo* info) {
        (void)info;
        return bkRtn_BADVAL;
    }
    virtual BkRtn mDispatchRequest(BkFdsInfo* info) {
        (void)info;
        return bkRtn_BADVAL;
    }
};

BkBackend* bkBackendCreateSelect(BkWorld* world);
// maxFd: the world option mMaxPollFdVal. Defined by the poll and epoll files.
BkBackend* bkBackendCreatePoll(BkWorld* world, xi32 maxFd, BkWorldPollFdEvtFn fn);
BkBackend* bkBackendCreateDevPoll(BkWorld* world, xi32 maxFd);

#endif
