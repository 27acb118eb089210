// The epoll world's backend: the interest of every known descriptor lives in
// an epoll instance (data word = the descriptor), the wait fills an event
// buffer that grows with the descriptor-indexed array of read/write pairs,
// and only ready descriptors come back.
#include "BkBackend.h"
#include "BkClock.h"
#include "BkLog.h"
#include "BkSensorPoll.h"
#include "BkSensorRW.h"
#include "BkWorldInt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

// Runs an event world on level-triggered epoll. Registration keeps two records in step, the
// read/write pair in the array and the descriptor's mask in the kernel, and a refused add undoes
// its change to the pair. A wait fills the event buffer, dispatch walks it and skips descriptors
// forgotten meanwhile, and error recovery sweeps the entries of the last successful wait. An
// external loop goes through make, wait and dispatch with a buffer of its own, whose byte length
// is converted to entries by the size asserted here.
static_assert(sizeof(epoll_event) == 12, "the event buffer holds 12-byte entries");

namespace {

// Runs when the pair array grows, so that the event buffer follows it. The array's user argument
// leads back to the poll object. On a null result mPollFds keeps its pointer.
void bkSensorDevPollRWArrayGrowNotifyFn(void* container, xi32 oldCap) {
    BkSensorRWArray* arr = (BkSensorRWArray*)container;
    BkSensorDevPoll* sp = arr != nullptr ? (BkSensorDevPoll*)arr->mUserArg : nullptr;
    void* buf = sp != nullptr ? sp->mPollFds : nullptr;
    if (bkRWGrow(container, oldCap, "bkSensorDevPollRWArrayGrowNotifyFn", "BkSensorDevPoll", &buf,
                 sp != nullptr ? &sp->mPollCap : nullptr, sizeof(epoll_event)) != nullptr)
        sp->mPollFds = (epoll_event*)buf;
}

// Milliseconds of a wait; null is no limit.
int bkDevPollMsec(timeval* tout) {
    if (tout == nullptr)
        return -1;
    // Widened to 64 bits before multiplying. Microseconds are cut to whole milliseconds: 2 s and
    // 345678 us give 2345.
    xi64 ms = (xi64)tout->tv_sec * 1000;
    if (tout->tv_usec > 0)
        ms += tout->tv_usec / 1000;
    // The no-timer default of 1000000 s and 999999 us comes to 1000000999, which still fits an
    // int.
    return (int)ms;
}

} // namespace

// mIsValid turns true only after the epoll instance, the array and the buffer all exist. Every
// early return leaves an object that the destructor can still take apart, since the members start
// as -1 or null.
BkSensorDevPoll::BkSensorDevPoll(BkWorld* world, int maxFd)
    : mWorld(world), mFd(-1), mPollFds(nullptr), mRWArray(nullptr), mIsValid(uFalse), mPollCap(0),
      mLastNum(0) {
    if (maxFd < 0)
        return;
    // Descriptors index the array from 0, so a highest descriptor of 63 needs 64 elements.
    xui32 num = (xui32)maxFd + 1;
    mFd = epoll_create((int)num);
    if (mFd < 0) {
        // Saved first, because the logging call may change errno.
        int e = errno;
        BKAPPLOG(LOG_CRIT,
                 "<BkSensorDevPoll::BkSensorDevPoll> mFd = epoll_create(%d) Fail. err(%d,%s",
                 (int)num, e, strerror(e));
        return;
    }
    // Passing this as the user argument is what lets the grow callback find the buffer.
    mRWArray = bkRWCreate(num, this, bkSensorDevPollRWArrayGrowNotifyFn, "BkSensorDevPoll");
    if (mRWArray == nullptr)
        return;
    mPollFds = (epoll_event*)calloc(num, sizeof(epoll_event));
    if (mPollFds == nullptr) {
        BKLOG(LOG_MIN, "<BkSensorDevPoll::BkSensorDevPoll> mPollFds = malloc(%d) Fail",
              (int)(num * sizeof(epoll_event)));
        return;
    }
    mPollCap = num;
    mIsValid = uTrue;
}

BkSensorDevPoll::~BkSensorDevPoll() {
    if (mFd >= 0)
        close(mFd);
    mFd = -1;
    free(mPollFds);
    delete mRWArray;
}

// The mask for epoll, built from the pair's present state. Call it after joining or leaving, not
// before; mDel reads 0 as no interest left.
unsigned BkSensorDevPoll::sInterest(BkSensorRW* rw) {
    return bkRWInterest(rw, EPOLLIN, EPOLLOUT);
}

BkSensorRW* BkSensorDevPoll::mFindRW(int fd) {
    return bkRWFind(mRWArray, fd);
}

namespace {

// An interest put into the epoll instance (add or modify), the data word
// being the descriptor; `fn` and `ctl` name the operation in its lines.
Boolean bkDevPollCtl(int epfd, int op, int fd, unsigned evt, const char* fn, const char* ctl) {
    if (fd < 0) {
        BKLOG(LOG_MIN, "<BkSensorDevPoll::%s> Invalid fd(%d)", fn, fd);
        return uFalse;
    }
    epoll_event ev;
    // The data word is a union wider than the descriptor, so clearing it first leaves no stray
    // bytes beside fd.
    memset(&ev, 0, sizeof(ev));
    ev.events = evt;
    ev.data.fd = fd;
    if (epoll_ctl(epfd, op, fd, &ev) < 0) {
        int e = errno;
        BKLOG(LOG_MIN, "<BkSensorDevPoll:%s> epoll_ctl(mFd,%s) Fail. fd(%d) emabk(0x%x) err(%d,%s)",
              fn, ctl, fd, evt, e, strerror(e));
        return uFalse;
    }
    return uTrue;
}

} // namespace

// For a descriptor the instance does not hold yet; the kernel refuses a second add with EEXIST. A
// known one goes through mModifyEvents, which in turn fails with ENOENT when the descriptor is
// absent.
Boolean BkSensorDevPoll::mSetEvents(int fd, unsigned evt) {
    return bkDevPollCtl(mFd, EPOLL_CTL_ADD, fd, evt, "mSetEvents", "EPOL_CTL_ADD");
}

Boolean BkSensorDevPoll::mModifyEvents(int fd, unsigned evt) {
    return bkDevPollCtl(mFd, EPOLL_CTL_MOD, fd, evt, "mModifyEvents", "EPOLL_CTL_MOD");
}

Boolean BkSensorDevPoll::mResetEvents(int fd) {
    if (fd < 0) {
        BKLOG(LOG_MIN, "<BkSensorDevPoll::mResetEvents> Invalid fd(%d)", fd);
        return uFalse;
    }
    // The kernel ignores the event on a removal, but old kernels demanded a non-null pointer.
    epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    if (epoll_ctl(mFd, EPOLL_CTL_DEL, fd, &ev) < 0) {
        int e = errno;
        BKLOG(
            LOG_DEB3,
            "<BkSensorDevPoll::mResetEvents> epoll_ctl(mFd,EPOL_CTL_DEL) Fail. fd(%d) err(%d,%s). "
            "The close of an fd will cause it to be removed from all epoll sets automatically. "
            "So this error event is ignored",
            fd, e, strerror(e));
        return uFalse;
    }
    return uTrue;
}

// Chosen by overload when the mask is a short: it reports success and leaves epoll untouched. Real
// changes need the unsigned mask.
Boolean BkSensorDevPoll::mSetEvents(int fd, short evt) {
    (void)fd;
    (void)evt;
    return uTrue;
}

Boolean BkSensorDevPoll::mModifyEvents(int fd, short evt) {
    (void)fd;
    (void)evt;
    return uTrue;
}

// A known descriptor gets the sensor joined to its pair and its mask modified; a new one claims an
// element and is added to epoll. Null means refused, with the pair or element put back as it was.
BkSensorRW* BkSensorDevPoll::mAdd(int fd, BkSensorRdFd* rd, BkSensorWrFd* wr) {
    if (fd < 0) {
        BKLOG(LOG_MIN, "<BkSensorDevPoll::mAdd> Invalid Negative fd(%d)", fd);
        return nullptr;
    }
    BkSensorRW* rw = mFindRW(fd);
    if (rw != nullptr) {
        // A copy of the whole pair, so that a refused modify can restore both sides at once.
        BkSensorRW old = *rw;
        bkRWJoin(rw, rd, wr);
        unsigned evt = sInterest(rw);
        if (mModifyEvents(fd, evt) != uTrue) {
            BKLOG(LOG_MIN, "<BkSensorDevPoll::mAdd> mModifyEvents(%d,0x%x) Fail", fd, evt);
            // The caller frees the refused sensor: the pair keeps what it had.
            if (rd != nullptr)
                rd->mSensorRW = nullptr;
            if (wr != nullptr)
                wr->mSensorRW = nullptr;
            *rw = old;
            return nullptr;
        }
        return rw;
    }
    rw = bkRWClaim(mRWArray, fd, "<BkSensorDevPoll::mAdd>");
    if (rw == nullptr)
        return nullptr;
    bkRWJoin(rw, rd, wr);
    unsigned evt = sInterest(rw);
    // The kernel can refuse here even for an open descriptor, for example a regular file, which
    // epoll does not support.
    if (mSetEvents(fd, evt) != uTrue) {
        BKLOG(LOG_MIN, "<BkSensorDevPoll::mAdd> mSetEvents(%d,0x%x) Fail", fd, evt);
        // The element is given back with the refused sensors.
        bkRWLeave(rw, rd, wr);
        // Without this the element would count as known while epoll has no entry for it, and the
        // next mAdd would try a modify instead of an add.
        mRWArray->mReset((xui32)fd);
        return nullptr;
    }
    return rw;
}

// Level-triggered like every other interest change: readiness that a
// handler leaves unconsumed is reported again by the next wait.
BkSensorRW* BkSensorDevPoll::mEnableSensor(int fd, BkSensorRdFd* rd, BkSensorWrFd* wr) {
    BkSensorRW* rw = bkRWLookUp(mRWArray, fd, "<BkSensorDevPoll::mEnableSensor>");
    if (rw == nullptr)
        return nullptr;
    bkRWJoin(rw, rd, wr);
    unsigned evt = sInterest(rw);
    if (mModifyEvents(fd, evt) != uTrue) {
        BKLOG(LOG_MIN, "<BkSensorDevPoll::mEnableSensor> mModifyEvents(%d,0x%x) Fail", fd, evt);
        return nullptr;
    }
    return rw;
}

// Takes the sensors out of the pair but keeps the element and the epoll entry, even at mask 0, so
// mEnableSensor can later use a plain modify.
Boolean BkSensorDevPoll::mDisableSensor(int fd, BkSensorRdFd* rd, BkSensorWrFd* wr) {
    BkSensorRW* rw = bkRWLookUp(mRWArray, fd, "<BkSensorDevPoll::mDisableSensor>", true);
    if (rw == nullptr)
        return uFalse;
    bkRWLeave(rw, rd, wr);
    return mModifyEvents(fd, sInterest(rw));
}

Boolean BkSensorDevPoll::mDel(int fd, BkSensorRdFd* rd, BkSensorWrFd* wr) {
    BkSensorRW* rw = bkRWLookUp(mRWArray, fd, "<BkSensorDevPoll::mDel>");
    if (rw == nullptr)
        return uFalse;
    bkRWLeave(rw, rd, wr);
    unsigned evt = sInterest(rw);
    // Another side still wants the descriptor. With EPOLLIN 0x1 and EPOLLOUT 0x4, dropping the
    // reader from 0x5 leaves 0x4, so only the mask changes; dropping the writer too gives 0 and
    // falls through to the removal.
    if (evt != 0) {
        if (mModifyEvents(fd, evt) != uTrue) {
            BKLOG(LOG_MIN, "<BkSensorDevPoll::mDel> mModifyEvents(%d,0x%x) Fail", fd, evt);
            return uFalse;
        }
        return uTrue;
    }
    // A refused removal is only logged: a closed descriptor has left the
    // instance by itself.
    mResetEvents(fd);
    mRWArray->mReset((xui32)fd);
    return uTrue;
}

// Drops both sides whatever their interest, so unlike mDel it never keeps the entry for a
// remaining sensor.
Boolean BkSensorDevPoll::mForcedDel(int fd) {
    BkSensorRW* rw = bkRWLookUp(mRWArray, fd, "<BkSensorDevPoll::mForcedDel>");
    if (rw == nullptr)
        return uFalse;
    bkRWLeave(rw, rw->mSensorRd, rw->mSensorWr);
    mResetEvents(fd);
    mRWArray->mReset((xui32)fd);
    return uTrue;
}

int BkSensorDevPoll::mWaitForEvents(timeval* tout) {
    int ms = bkDevPollMsec(tout);
    BKLOG(LOG_INFO, "<mWaitForEvents> tv_sec(%u) msec(%u)",
          tout != nullptr ? (unsigned)tout->tv_sec : 0u, (unsigned)ms);
    // epoll_wait refuses a count of 0; one slot keeps the time-out (and so
    // the timers) working while no descriptor is known.
    int maxEv = (int)(mRWArray->mHoldNum < mPollCap ? mRWArray->mHoldNum : mPollCap);
    if (maxEv < 1)
        maxEv = 1;
    // Kept tight around the system call, since either bracket may end the process on a flagged
    // signal.
    bkSigWaitBegin();
    int n = epoll_wait(mFd, mPollFds, maxEv, ms);
    bkSigWaitEnd();
    if (n < 0) {
        int e = errno;
        BKLOG(LOG_DEB3, "select rcvNum -1 (%d,%s)", e, strerror(e));
        // Restored after the log line so the caller sees the reason of the failed wait.
        errno = e;
    } else {
        // Left alone on failure, so mDevPollError looks at the entries of the last wait that
        // succeeded; a time-out sets it to 0.
        mLastNum = n;
    }
    return n;
}

xui32 BkSensorDevPoll::mDispatchSensors(int rcvNum) {
    return mDispatchEvents(mPollFds, rcvNum);
}

// Adapts mForcedDel to the plain function pointer that bkRWDispatchReady takes, with the object
// passed as self.
Boolean BkSensorDevPoll::sForget(void* self, int fd) {
    return static_cast<BkSensorDevPoll*>(self)->mForcedDel(fd);
}

// Shared by the object's own buffer and an external loop's buffer. Returns the count that
// bkRWDispatchReady keeps through the pointer.
xui32 BkSensorDevPoll::mDispatchEvents(epoll_event* events, int rcvNum) {
    if (rcvNum < 0) {
        BKLOG(LOG_MIN, "<BkSensorDevPoll::mDispatchSensors> Invalid Negative rcvNum(%d)", rcvNum);
        return 0;
    }
    BkWorld* w = mWorld;
    xui32 cnt = 0;
    for (int i = rcvNum - 1; i >= 0; i--) {
        const epoll_event ev = events[i];
        int fd = ev.data.fd;
        // A handler run earlier in this pass may have removed a later entry's descriptor. If 9 is
        // served first and its handler deletes 5, the entry for 5 is skipped here.
        if (ev.events == 0 || mFindRW(fd) == nullptr)
            continue;
        BKLOG(LOG_INFO, "<BkSensorDevPoll::mDispatchSensors> fd(%d) revt(0x%x)", fd, ev.events);
        // A false result ends the pass at once with the count so far. Entries not reached are
        // still ready, so the next wait reports them again.
        if (!bkRWDispatchReady(w, mRWArray, fd, (ev.events & EPOLLIN) != 0,
                               (ev.events & EPOLLOUT) != 0, "<BkSensorDevPoll::mDispatchSensors>",
                               &cnt, sForget, this))
            return cnt;
    }
    return cnt;
}

void BkSensorDevPoll::mDevPollError() {
    // Bounded by the buffer's capacity as well as by the last count, so the walk stays inside
    // mPollFds.
    for (xi32 i = 0; i < mLastNum && (xui32)i < mPollCap; i++) {
        int fd = mPollFds[i].data.fd;
        if (fd < 0)
            continue;
        Boolean doDel = bkRWSweepForget(mWorld, mRWArray, fd) ? uTrue : uFalse;
        if (doDel == uTrue) {
            // Null for both sides removes no particular sensor: mDel recomputes the mask and drops
            // the entry only when nothing is left.
            if (mDel(fd, nullptr, nullptr) == uTrue)
                BKLOG(LOG_MIN, "<BkWorld::pollError> BkWorld::sSensorDevPoll->mDel(%d) OK", fd);
            else
                BKLOG(LOG_MIN, "<BkWorld::pollError> BkWorld::sSensorDevPoll->mDel(%d) Fail", fd);
        }
    }
}

/* ------------------------------------------------- the backend of the world */

namespace {

class BkDevPollBackend : public BkRWBackend<BkSensorDevPoll> {
  public:
    BkDevPollBackend(BkWorld* world, int maxFd)
        : BkRWBackend(new (std::nothrow) BkSensorDevPoll(world, maxFd)), mWorld(world),
          mDev(mTable) {
        // The world sees the poll object only when it was fully built; otherwise sSensorDevPoll
        // keeps its value and the world's doors do not reach this object.
        if (mDev != nullptr && mDev->mIsValid == uTrue)
            world->sSensorDevPoll = mDev;
    }
    ~BkDevPollBackend() override {
        // Cleared only when it points at this object, so another backend's published one survives.
        // It goes before the delete to leave no dangling pointer.
        if (mWorld->sSensorDevPoll == mDev)
            mWorld->sSensorDevPoll = nullptr;
        delete mDev;
    }

    Boolean mAddRd(BkSensorRdFd* s) override {
        return mDev->mAdd(s->mFd, s, nullptr) != nullptr ? uTrue : uFalse;
    }

    xi32 mWait(timeval* tout) override { return mDev->mWaitForEvents(tout); }

    xui32 mDispatch(xi32 rcvNum) override {
        // Every returned event is served, also when all known descriptors
        // are ready: level-triggered events come back in the same order, so
        // dropping the last one would starve the same descriptor each pass.
        if (rcvNum > 0 && (xui32)rcvNum > mDev->mPollCap) {
            BKLOG(LOG_MIN, "<BkSensorDevPoll::mDispatchSensors> too big rcvNum (%d)/(%d)", rcvNum,
                  (int)mDev->mPollCap);
            rcvNum = (xi32)mDev->mPollCap;
        }
        return mDev->mDispatchSensors(rcvNum);
    }

    void mRecover() override { mWorld->sDevPollError(); }

    BkRtn mMakeRequest(BkFdsInfo* info) override {
        BkFdsDevPoll* p = &info->mDevPoll;
        p->mEventNum = 0;
        // Sized for the array's full capacity, not for the descriptors in use: 1024 elements need
        // 12288 bytes.
        xui32 need = mDev->mRWArray->mMaxEleNum * (xui32)sizeof(epoll_event);
        if (p->mFds == nullptr || p->mMaxFdsLen < need) {
            BKAPPLOG(LOG_CRIT, "bkWorldMakeRequest : it need more buffer(%u) > max(%u)", need,
                     p->mMaxFdsLen);
            return bkRtn_RLIMIT;
        }
        timeval tout = bkNoTimerTimeout;
        // The event time is refreshed before the timers are considered for the time-out.
        bkClockGetTimeOfDay(&mWorld->eventTime);
        bkWorldMakeRequestTime(mWorld, &tout);
        p->mFdNum = mDev->mRWArray->mHoldNum;
        p->mTimeout = bkWorldTimeval2msec(tout);
        return bkRtn_SUCCESS;
    }

    // Success is returned even when the wait fails; the outcome travels in mEventNum, where -1
    // makes mDispatchRequest serve nothing.
    BkRtn mWaitRequest(BkFdsInfo* info) override {
        BkFdsDevPoll* p = &info->mDevPoll;
        // Whole entries only: 100 bytes hold 8 entries of 12.
        int room = (int)(p->mMaxFdsLen / sizeof(epoll_event));
        int maxEv = (int)p->mFdNum < room ? (int)p->mFdNum : room;
        if (maxEv < 1)
            maxEv = 1; // still sleeps for the timers with no descriptor
        if (p->mFds == nullptr || room < 1) {
            errno = EINVAL;
            p->mEventNum = -1;
            return bkRtn_SUCCESS;
        }
        bkSigWaitBegin();
        p->mEventNum = epoll_wait(mDev->mFd, (epoll_event*)p->mFds, maxEv, p->mTimeout);
        bkSigWaitEnd();
        return bkRtn_SUCCESS;
    }

    BkRtn mDispatchRequest(BkFdsInfo* info) override {
        BkFdsDevPoll* p = &info->mDevPoll;
        if (p->mEventNum < 0) {
            BKLOG(LOG_MIN, "<BkSensorDevPoll::mDispatchSensors> Invalid Negative rcvNum(%d)",
                  p->mEventNum);
            return bkRtn_SUCCESS;
        }
        xi32 room = (xi32)(p->mMaxFdsLen / sizeof(epoll_event));
        // Clamped to what the buffer can hold, since both values come from the caller's structure.
        xi32 n = p->mEventNum < room ? p->mEventNum : room;
        if (p->mFds != nullptr)
            mWorld->sDispatchDevPoll(p->mFds, n);
        else
            mWorld->sDispatchSensorTimers();
        return bkRtn_SUCCESS;
    }

  private:
    BkWorld* mWorld;
    // The same object as the base's mTable, deleted by this class's destructor.
    BkSensorDevPoll* mDev;
};

} // namespace

// Null for a null world or failed allocation. A non-null backend alone does not prove that the
// epoll instance opened; mIsValid tells that.
BkBackend* bkBackendCreateDevPoll(BkWorld* world, xi32 maxFd) {
    if (world == nullptr)
        return nullptr;
    return new (std::nothrow) BkDevPollBackend(world, maxFd);
}

/* ---------------------------------------------- the epoll world's members */

// Thin doors to the backend (the loop and the external-loop functions use
// the same path).

xui32 BkWorld::sDispatchDevPoll(void* events, int rcvNum) {
    if (rcvNum < 0) {
        BKLOG(LOG_MIN, "<BkSensorDevPoll::mDispatchSensors> Invalid Negative rcvNum(%d)", rcvNum);
        return 0;
    }
    // Timers run first, and also when no event came or no buffer was given. The returned count
    // leaves them out.
    sDispatchSensorTimers();
    if (sSensorDevPoll == nullptr || events == nullptr)
        return 0;
    return sSensorDevPoll->mDispatchEvents((epoll_event*)events, rcvNum);
}

void BkWorld::sDevPollError() {
    if (sSensorDevPoll != nullptr)
        sSensorDevPoll->mDevPollError();
}
