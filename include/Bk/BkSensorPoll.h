// The poll and epoll descriptor tables of an event world. Both index the
// world's read and write sensors by descriptor in a BkSensorRWArray whose
// pair holds the sensors that currently take part in waiting (a disabled
// sensor is out of its pair, its descriptor stays known). BkSensorPoll keeps
// one pollfd entry per known descriptor, in the order the descriptors became
// known; BkSensorDevPoll keeps the interest inside an epoll instance.
//
// Interest: read 1 (POLLIN/EPOLLIN) when the pair has a read sensor, plus
// write 4 (POLLOUT/EPOLLOUT) when it has a write sensor; level-triggered.
// The world reaches these objects through its sSensorPoll / sSensorDevPoll
// members; they live as long as the world.
#ifndef VORM_BKSENSORPOLL_H
#define VORM_BKSENSORPOLL_H

#include "BkWorld.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/time.h>

#define BK_POLL_IN 0x1
#define BK_POLL_OUT 0x4
// Entries of the poll loop's working request until more are needed.
#define BK_POLL_REQ_NUM 1024

class BkSensorPoll {
  public:
    BkSensorPoll(BkWorld* world, int maxFd);
    ~BkSensorPoll();
    BkSensorPoll(const BkSensorPoll&) = delete;
    BkSensorPoll& operator=(const BkSensorPoll&) = delete;

    BkSensorRW* mAdd(int fd, BkSensorRdFd* rd, BkSensorWrFd* wr);
    BkSensorRW* mEnableSensor(int fd, BkSensorRdFd* rd, BkSensorWrFd* wr);
    Boolean mDisableSensor(int fd, BkSensorRdFd* rd, BkSensorWrFd* wr);
    // oevt, when given, receives the remaining interest (0 when forgotten).
    Boolean mDel(int fd, BkSensorRdFd* rd, BkSensorWrFd* wr, xi16* oevt = nullptr);
    Boolean mForcedDel(int fd);

    // The world's descriptors as a poll request behind the caller's first
    // *nfdsPtr entries of pollFds (room for *nfdsPtr + known descriptors);
    // *nfdsPtr grows by the number copied.
    void mMakeRequest(pollfd* pollFds, xui32* nfdsPtr);
    // Handler calls for the ready entries mBPos .. mBPos + mNFds - 1 of
    // pollFds; the timers are the caller's. Stops past sDispatchNum calls.
    xui32 mDispatch(pollfd* pollFds, int rcvNum);
    // The sweep after a failed poll.
    void mPollError();

    // The entry of a known descriptor takes its pair's interest, told to the
    // world's descriptor-event function; uFalse when it has no entry.
    Boolean mSetEntry(int fd, BkSensorRW* rw);
    // Position of fd's entry in mPollFds, -1 when it has none.
    xi32 mFindEntry(int fd);
    // The pair of a known descriptor, or null.
    BkSensorRW* mFindRW(int fd);
    static xi16 sInterest(BkSensorRW* rw);
    // mForcedDel for the shared dispatch.
    static Boolean sForget(void* self, int fd);

    BkWorld* mWorld;
    xui32 mBPos;
    xui32 mNFds;
    pollfd* mPollFds;
    xui32 mPollIdx;
    BkSensorRWArray* mRWArray;
    Boolean mIsValid;
    // Entries mPollFds has room for (it follows the array's size; it stays
    // behind when a reallocation fails, and then no descriptor is added
    // beyond it).
    xui32 mPollCap;
};

class BkSensorDevPoll {
  public:
    BkSensorDevPoll(BkWorld* world, int maxFd);
    ~BkSensorDevPoll();
    BkSensorDevPoll(const BkSensorDevPoll&) = delete;
    BkSensorDevPoll& operator=(const BkSensorDevPoll&) = delete;

    BkSensorRW* mAdd(int fd, BkSensorRdFd* rd, BkSensorWrFd* wr);
    BkSensorRW* mEnableSensor(int fd, BkSensorRdFd* rd, BkSensorWrFd* wr);
    Boolean mDisableSensor(int fd, BkSensorRdFd* rd, BkSensorWrFd* wr);
    Boolean mDel(int fd, BkSensorRdFd* rd, BkSensorWrFd* wr);
    Boolean mForcedDel(int fd);

    Boolean mSetEvents(int fd, unsigned evt);
    Boolean mModifyEvents(int fd, unsigned evt);
    Boolean mResetEvents(int fd);
    // Poll-style forms: nothing to do for an epoll instance.
    Boolean mSetEvents(int fd, short evt);
    Boolean mModifyEvents(int fd, short evt);

    // One epoll_wait into mPollFds; null tout waits without limit. Always
    // asks for at least one event, so a world with no descriptor still
    // sleeps for its timers.
    int mWaitForEvents(timeval* tout);
    // Handler calls for the last wait's events (last to first); the timers
    // are the caller's.
    xui32 mDispatchSensors(int rcvNum);
    xui32 mDispatchEvents(epoll_event* events, int rcvNum);
    // The sweep after a failed wait, over the last successful wait's events.
    void mDevPollError();

    BkSensorRW* mFindRW(int fd);
    static unsigned sInterest(BkSensorRW* rw);
    // mForcedDel for the shared dispatch.
    static Boolean sForget(void* self, int fd);

    BkWorld* mWorld;
    xi32 mFd;
    epoll_event* mPollFds;
    BkSensorRWArray* mRWArray;
    Boolean mIsValid;
    // Events mPollFds has room for.
    xui32 mPollCap;
    // Events the last successful wait returned.
    xi32 mLastNum;
};

#endif
