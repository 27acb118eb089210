// The poll world's backend: a compact pollfd list, one entry per known
// descriptor in the order the descriptors became known, over the
// descriptor-indexed array of read/write pairs. The loop copies the list
// into a working request that grows with it, so any number of descriptors
// can be waited for.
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

namespace {

// The array grew because a descriptor beyond it was added: the entry list
// follows. A failed reallocation keeps the old list, and mAdd then refuses
// descriptors beyond its room.
void bkSensorPollRWArrayGrowNotifyFn(void* container, xi32 oldCap) {
    BkSensorRWArray* arr = (BkSensorRWArray*)container;
    BkSensorPoll* sp = arr != nullptr ? (BkSensorPoll*)arr->mUserArg : nullptr;
    void* buf = sp != nullptr ? sp->mPollFds : nullptr;
    if (bkRWGrow(container, oldCap, "bkSensorPollRWArrayGrowNotifyFn", "BkSensorPoll", &buf,
                 sp != nullptr ? &sp->mPollCap : nullptr, sizeof(pollfd)) != nullptr)
        sp->mPollFds = (pollfd*)buf;
}

} // namespace

// mIsValid turns uTrue after both the pair array and the entry list exist. Each early return
// leaves it uFalse with the missing pointers null, which the destructor can free and delete
// without harm.
BkSensorPoll::BkSensorPoll(BkWorld* world, int maxFd)
    : mWorld(world), mBPos(0), mNFds(0), mPollFds(nullptr), mPollIdx(0), mRWArray(nullptr),
      mIsValid(uFalse), mPollCap(0) {
    if (maxFd < 0)
        return;
    // maxFd is itself a usable descriptor, so a maxFd of 1023 asks for 1024 entries.
    xui32 num = (xui32)maxFd + 1;
    mRWArray = bkRWCreate(num, this, bkSensorPollRWArrayGrowNotifyFn, "BkSensorPoll");
    if (mRWArray == nullptr)
        return;
    mPollFds = (pollfd*)malloc(num * sizeof(pollfd));
    if (mPollFds == nullptr) {
        BKLOG(LOG_MIN, "<BkSensorPoll::BkSensorPoll> mPollFds = malloc(%d) Fail",
              (int)(num * sizeof(pollfd)));
        return;
    }
    mPollCap = num;
    mIsValid = uTrue;
}

BkSensorPoll::~BkSensorPoll() {
    free(mPollFds);
    delete mRWArray;
}

// Turns the pair into the event bits kept in its pollfd entry. mDel takes a result of 0 to mean
// that the descriptor can be forgotten.
xi16 BkSensorPoll::sInterest(BkSensorRW* rw) {
    return (xi16)bkRWInterest(rw, BK_POLL_IN, BK_POLL_OUT);
}

BkSensorRW* BkSensorPoll::mFindRW(int fd) {
    return bkRWFind(mRWArray, fd);
}

// A linear search, because the list is in order of arrival and not sorted by descriptor. The
// returned index holds until the next removal, which moves later entries down.
xi32 BkSensorPoll::mFindEntry(int fd) {
    for (xui32 i = 0; i < mPollIdx; i++)
        if (mPollFds[i].fd == fd)
            return (xi32)i;
    return -1;
}

// A descriptor already known gets the sensors joined to its pair and its entry refreshed; a new
// one claims a pair and appends an entry. A null return means that no entry was added.
BkSensorRW* BkSensorPoll::mAdd(int fd, BkSensorRdFd* rd, BkSensorWrFd* wr) {
    if (fd < 0) {
        BKLOG(LOG_MIN, "<BkSensorPoll::mAdd> Invalid Negative fd(%d)", fd);
        return nullptr;
    }
    BkSensorRW* rw = mFindRW(fd);
    if (rw != nullptr) {
        bkRWJoin(rw, rd, wr);
        xi32 idx = mFindEntry(fd);
        if (idx >= 0) {
            mPollFds[idx].events = sInterest(rw);
            mPollFds[idx].revents = 0;
        }
        return rw;
    }
    rw = bkRWClaim(mRWArray, fd, "<BkSensorPoll::mAdd>");
    if (rw == nullptr)
        return nullptr;
    // Tested after bkRWClaim because the claim may grow the array, and the grow notification then
    // raises mPollCap as well. If it did not, the claimed slot is given back so that array and
    // list still agree.
    if (mPollIdx >= mPollCap) {
        // The entry list could not follow the array's growth.
        mRWArray->mReset((xui32)fd);
        BKLOG(LOG_MIN, "<BkSensorPoll::mAdd> no entry room for fd(%d) entries(%u)", fd, mPollCap);
        return nullptr;
    }
    bkRWJoin(rw, rd, wr);
    mPollFds[mPollIdx].fd = fd;
    mPollFds[mPollIdx].events = sInterest(rw);
    mPollFds[mPollIdx].revents = 0;
    // Entries 0 to mPollIdx - 1 are the live ones, without gaps; the searches and the request copy
    // rely on that.
    mPollIdx++;
    return rw;
}

// Rewrites the entry from the pair's present interest, then tells the descriptor-event function.
// An interest of 0 keeps the entry in the list, so a disabled descriptor holds its place until it
// is deleted.
Boolean BkSensorPoll::mSetEntry(int fd, BkSensorRW* rw) {
    xi16 evt = sInterest(rw);
    xi32 idx = mFindEntry(fd);
    if (idx < 0)
        return uFalse;
    mPollFds[idx].events = evt;
    if (mWorld != nullptr && mWorld->sPollFdEvtFn != nullptr) {
        // The function is given a local copy, so writing to it does not change the entry list.
        pollfd p = {fd, evt, 0};
        mWorld->sPollFdEvtFn(&p, rw);
    }
    return uTrue;
}

// Works on a descriptor that mAdd has already made known; unlike mAdd it creates neither a pair
// nor an entry.
BkSensorRW* BkSensorPoll::mEnableSensor(int fd, BkSensorRdFd* rd, BkSensorWrFd* wr) {
    BkSensorRW* rw = bkRWLookUp(mRWArray, fd, "<BkSensorPoll::mEnableSensor>");
    if (rw == nullptr)
        return nullptr;
    bkRWJoin(rw, rd, wr);
    if (mSetEntry(fd, rw) != uTrue) {
        BKLOG(LOG_MIN, "<BkSensorPoll::mEnableSensor> Modify (%d) Fail", fd);
        return nullptr;
    }
    return rw;
}

Boolean BkSensorPoll::mDisableSensor(int fd, BkSensorRdFd* rd, BkSensorWrFd* wr) {
    BkSensorRW* rw = bkRWLookUp(mRWArray, fd, "<BkSensorPoll::mDisableSensor>", true);
    if (rw == nullptr)
        return uFalse;
    bkRWLeave(rw, rd, wr);
    if (mSetEntry(fd, rw) != uTrue) {
        BKLOG(LOG_MIN, "<BkSensorPoll::mDisableSensor> Modify (%d,0x%x) Fail", fd,
              (unsigned)sInterest(rw));
        return uFalse;
    }
    return uTrue;
}

// Takes the given sensors out of the pair and reports the interest that remains through oevt, if
// given. Unlike mForcedDel it does not call the descriptor-event function itself.
Boolean BkSensorPoll::mDel(int fd, BkSensorRdFd* rd, BkSensorWrFd* wr, xi16* oevt) {
    BkSensorRW* rw = bkRWLookUp(mRWArray, fd, "<BkSensorPoll::mDel>");
    if (rw == nullptr)
        return uFalse;
    bkRWLeave(rw, rd, wr);
    // Read after bkRWLeave, so it covers what is left: when a writer leaves a pair whose reader
    // still counts, the result is BK_POLL_IN and the entry stays.
    xi16 evt = sInterest(rw);
    xi32 idx = mFindEntry(fd);
    if (evt != 0) {
        if (idx < 0) {
            BKLOG(LOG_MIN, "<BkSensorPoll::mDel> Modify isModify(%d,0x%x) Fail", fd, (unsigned)evt);
            return uFalse;
        }
        mPollFds[idx].events = evt;
        if (oevt != nullptr)
            *oevt = evt;
        return uTrue;
    }
    // The pair is empty: forget the descriptor; the entries behind move down
    // in order.
    mRWArray->mReset((xui32)fd);
    if (oevt != nullptr)
        *oevt = 0;
    if (idx < 0) {
        BKLOG(LOG_MIN, "<BkSensorPoll::mDel> Reset(%d) isModify(%d) Fail", fd, 0);
        return uFalse;
    }
    // With mPollIdx 5 and idx 1, the 5 - 1 - 1 = 3 entries behind move down one place; for the
    // last entry, idx 4, the size is 0 and nothing moves.
    memmove(&mPollFds[idx], &mPollFds[idx + 1], (mPollIdx - (xui32)idx - 1) * sizeof(pollfd));
    mPollIdx--;
    return uTrue;
}

// Removes the descriptor whatever sensors its pair holds, by making both of them leave first. It
// also serves, through sForget, as the callback that mDispatch hands to bkRWDispatchReady.
Boolean BkSensorPoll::mForcedDel(int fd) {
    BkSensorRW* rw = bkRWLookUp(mRWArray, fd, "<BkSensorPoll::mForcedDel>");
    if (rw == nullptr)
        return uFalse;
    bkRWLeave(rw, rw->mSensorRd, rw->mSensorWr);
    mRWArray->mReset((xui32)fd);
    xi32 idx = mFindEntry(fd);
    if (idx < 0) {
        BKLOG(LOG_MIN, "<BkSensorPoll::mForcedDel>Reset(%d)isModify(%d) Fail", fd, 0);
        return uFalse;
    }
    memmove(&mPollFds[idx], &mPollFds[idx + 1], (mPollIdx - (xui32)idx - 1) * sizeof(pollfd));
    mPollIdx--;
    if (mWorld != nullptr && mWorld->sPollFdEvtFn != nullptr) {
        // No events and a null pair tell the function that the descriptor has left the list.
        pollfd p = {fd, 0, 0};
        mWorld->sPollFdEvtFn(&p, nullptr);
    }
    return uTrue;
}

// Appends the entries behind the *nfdsPtr ones already in the caller's buffer, which needs room
// for both. With *nfdsPtr 3 and four entries, places 3 to 6 are filled and the count becomes 7.
// mBPos and mNFds remember that window for mDispatch, so each dispatch must use the buffer of the
// latest request.
void BkSensorPoll::mMakeRequest(pollfd* pollFds, xui32* nfdsPtr) {
    mBPos = *nfdsPtr;
    mNFds = mPollIdx;
    memcpy(pollFds + mBPos, mPollFds, mNFds * sizeof(pollfd));
    *nfdsPtr = mBPos + mNFds;
}

Boolean BkSensorPoll::sForget(void* self, int fd) {
    return static_cast<BkSensorPoll*>(self)->mForcedDel(fd);
}

// Walks the window that mMakeRequest recorded in the request, not mPollFds. Handlers may add or
// remove descriptors during the pass without shifting the entries being walked.
xui32 BkSensorPoll::mDispatch(pollfd* pollFds, int rcvNum) {
    if (rcvNum < 0) {
        BKLOG(LOG_MIN, "<BkWorld::sDispatchPoll> Invalid Negative rcvNum(%d)", rcvNum);
        return 0;
    }
    BkWorld* w = mWorld;
    xui32 cnt = 0;
    int ready = rcvNum;
    for (xui32 i = mBPos; i < mBPos + mNFds && ready > 0; i++) {
        const pollfd p = pollFds[i];
        // A descriptor without a pair was forgotten since the request was made, for example by an
        // earlier handler of this pass. It does not lower ready, so the walk may then run to the
        // end of the window.
        if (p.revents == 0 || mFindRW(p.fd) == nullptr)
            continue;
        BKLOG(LOG_INFO, "<BkWorld::sDispatchPoll> fd(%d) revt(0x%x)", p.fd, (unsigned)p.revents);
        ready--;
        // An entry counts once against ready even if it is both readable and writable; cnt is kept
        // by the callee. A false result ends the pass at once with the count so far.
        if (!bkRWDispatchReady(w, mRWArray, p.fd, (p.revents & POLLIN) != 0,
                               (p.revents & POLLOUT) != 0, "<BkWorld::sDispatchPoll>", &cnt,
                               sForget, this))
            return cnt;
    }
    return cnt;
}

void BkSensorPoll::mPollError() {
    // The index advances in the body, and only if the same descriptor still stands at i. With
    // descriptors 5, 7, 9 and i at 1, removing 7 leaves 5, 9, and 9 is looked at next with i still
    // 1.
    for (xui32 i = 0; i < mPollIdx;) {
        int fd = mPollFds[i].fd;
        if (fd >= 0) {
            Boolean doDel = bkRWSweepForget(mWorld, mRWArray, fd) ? uTrue : uFalse;
            if (doDel == uTrue) {
                // Called without sensors, so the entry goes only if the sweep left the pair with
                // no interest; otherwise it stays with its events refreshed.
                if (mDel(fd, nullptr, nullptr) == uTrue)
                    BKLOG(LOG_MIN, "<BkWorld::pollError> BkWorld::sSensorPoll->mDel(%d) OK", fd);
                else
                    BKLOG(LOG_MIN, "<BkWorld::pollError> BkWorld::sSensorPoll->mDel(%d) Fail", fd);
            }
        }
        // An entry that left moved the ones behind it down to position i.
        if (i < mPollIdx && mPollFds[i].fd == fd)
            i++;
    }
}

/* ------------------------------------------------- the backend of the world */

namespace {

// Serves two ways of running. The world's own loop uses mWait and mDispatch on the private buffer
// mReq, while an external loop uses the three request methods on a buffer held in BkFdsInfo.
class BkPollBackend : public BkRWBackend<BkSensorPoll> {
  public:
    BkPollBackend(BkWorld* world, int maxFd)
        : BkRWBackend(new (std::nothrow) BkSensorPoll(world, maxFd)), mWorld(world), mPoll(mTable),
          mReq(nullptr), mReqCap(0) {
        // The table is published to the world only when complete, so an unusable one is not
        // reached through sSensorPoll.
        if (mPoll != nullptr && mPoll->mIsValid == uTrue)
            world->sSensorPoll = mPoll;
    }
    ~BkPollBackend() override {
        // Clears the world's pointer only if it still refers to this table, so deleting a rejected
        // backend leaves another backend's table in place.
        if (mWorld->sSensorPoll == mPoll)
            mWorld->sSensorPoll = nullptr;
        delete mPoll;
        free(mReq);
    }

    // A registered read sensor's entry is told to the descriptor-event
    // function, as every later change of it is.
    Boolean mAddRd(BkSensorRdFd* s) override { return mAddRdTell(s); }

    // The timeout is cut to whole milliseconds: 2 s and 500999 us give 2500. The result is that of
    // poll, with errno set when it is -1.
    xi32 mWait(timeval* tout) override {
        // No enabled timer: 360000 seconds.
        xi64 ms = tout != nullptr ? (xi64)tout->tv_sec * 1000 + tout->tv_usec / 1000 : 360000000;
        // mMakeRequest copies without checking for room, so the buffer must fit first. Failure is
        // reported in the way poll reports its own, as -1 with errno set.
        if (!mReserve(mPoll->mPollIdx)) {
            errno = ENOMEM;
            BKLOG(LOG_DEB3, "poll rcvNum -1 (%d,%s)", ENOMEM, strerror(ENOMEM));
            return -1;
        }
        xui32 nfds = 0;
        mPoll->mMakeRequest(mReq, &nfds);
        bkSigWaitBegin();
        int n = poll(mReq, nfds, (int)ms);
        bkSigWaitEnd();
        if (n < 0) {
            // Logging may change errno, so it is saved here and put back for the caller.
            int e = errno;
            BKLOG(LOG_DEB3, "poll rcvNum -1 (%d,%s)", e, strerror(e));
            errno = e;
        }
        return n;
    }

    xui32 mDispatch(xi32 rcvNum) override { return mPoll->mDispatch(mReq, rcvNum); }

    void mRecover() override { mWorld->sPollError(); }

    // Fills the caller's buffer for an external loop. The timeout is written before the room
    // check, so it is set even when bkRtn_RLIMIT is returned.
    BkRtn mMakeRequest(BkFdsInfo* info) override {
        BkFdsPoll* p = &info->mPoll;
        p->mEventNum = 0;
        timeval tout = bkNoTimerTimeout;
        bkClockGetTimeOfDay(&mWorld->eventTime);
        bkWorldMakeRequestTime(mWorld, &tout);
        p->mTimeout = bkWorldTimeval2msec(tout);
        // The room asked for is the size of the whole pair array, not the number of entries in
        // use: with 1024 slots and three descriptors the caller still needs 1024 places.
        if (p->mFds == nullptr || p->mMaxFdsNum < mPoll->mRWArray->mMaxEleNum) {
            BKAPPLOG(LOG_CRIT, "bkWorldMakeRequest : it need more buffer(%u) > max(%u)",
                     mPoll->mRWArray->mMaxEleNum, p->mMaxFdsNum);
            return bkRtn_RLIMIT;
        }
        xui32 nfds = 0;
        mPoll->mMakeRequest(p->mFds, &nfds);
        p->mFdNum = nfds;
        return bkRtn_SUCCESS;
    }

    // Success is returned even if poll fails; the outcome is in mEventNum, and mDispatchRequest
    // ignores a negative one after logging it.
    BkRtn mWaitRequest(BkFdsInfo* info) override {
        BkFdsPoll* p = &info->mPoll;
        bkSigWaitBegin();
        p->mEventNum = poll(p->mFds, p->mFdNum, p->mTimeout);
        bkSigWaitEnd();
        return bkRtn_SUCCESS;
    }

    // Goes through sDispatchPoll so that timers run as well, also when mEventNum is 0 after a
    // timeout.
    BkRtn mDispatchRequest(BkFdsInfo* info) override {
        BkFdsPoll* p = &info->mPoll;
        if (p->mEventNum < 0) {
            BKLOG(LOG_MIN, "<BkWorld::sDispatchPoll> Invalid Negative rcvNum(%d)", p->mEventNum);
            return bkRtn_SUCCESS;
        }
        mWorld->sDispatchPoll(p->mFds, p->mEventNum);
        return bkRtn_SUCCESS;
    }

  private:
    Boolean mAddRdTell(BkSensorRdFd* s) {
        BkSensorRW* rw = mPoll->mAdd(s->mFd, s, nullptr);
        if (rw == nullptr)
            return uFalse;
        if (mWorld->sPollFdEvtFn != nullptr) {
            pollfd p = {s->mFd, BkSensorPoll::sInterest(rw), 0};
            mWorld->sPollFdEvtFn(&p, rw);
        }
        return uTrue;
    }

    // The working request holds BK_POLL_REQ_NUM entries at first and grows
    // to whatever the entry list needs.
    bool mReserve(xui32 need) {
        // The null test makes the first call allocate even for a need of 0. The buffer is kept
        // between cycles and does not shrink.
        if (mReq != nullptr && need <= mReqCap)
            return true;
        // Doubling keeps reallocations rare: from a capacity of 64, a need of 200 goes through 128
        // to 256.
        xui32 cap = mReqCap > 0 ? mReqCap : BK_POLL_REQ_NUM;
        while (cap < need)
            cap *= 2;
        // The result goes into a separate variable because a failed realloc leaves the old block
        // allocated; mReq still owns it and the destructor frees it.
        pollfd* r = (pollfd*)realloc(mReq, (size_t)cap * sizeof(pollfd));
        if (r == nullptr)
            return false;
        mReq = r;
        mReqCap = cap;
        return true;
    }

    BkWorld* mWorld;
    BkSensorPoll* mPoll;
    pollfd* mReq;
    xui32 mReqCap;
};

} // namespace

// Returns null for a null world, a failed allocation or an unusable table. The caller owns the
// backend it gets.
BkBackend* bkBackendCreatePoll(BkWorld* world, xi32 maxFd, BkWorldPollFdEvtFn fn) {
    (void)fn; // the world keeps it in sPollFdEvtFn
    if (world == nullptr)
        return nullptr;
    BkPollBackend* be = new (std::nothrow) BkPollBackend(world, maxFd);
    if (be != nullptr && be->mIsValid() != uTrue) {
        BKAPPLOG(LOG_CRIT, "sSensorPoll->mIsValid is uFalse. maxFd(%d)", (int)maxFd);
        delete be;
        return nullptr;
    }
    return be;
}

/* ------------------------------------------------ the poll world's members */

// The world's own steps of a poll world: thin doors to the backend, so the
// loop and the external-loop functions keep one path.

Boolean BkWorld::sInitPoll(Boolean isUseSignalHandler, xui32 maxEleNum0, xui32 growNum0,
                           xui32 maxEleNum1, xui32 growNum1, xui32 dispatchNum,
                           Boolean isUseStFdHandler, Boolean isDisplaySelTime, xi32 maxPollFdVal,
                           BkWorldPollFdEvtFn pollFdEvtFn) {
    // The common setup runs first and leaves the world with the select world's descriptor maps;
    // the steps below swap the backend and drop those maps.
    if (init(isUseSignalHandler, maxEleNum0, growNum0, maxEleNum1, growNum1, dispatchNum,
             isUseStFdHandler, isDisplaySelTime, 0) != uTrue)
        return uFalse;
    sPollFdEvtFn = pollFdEvtFn;
    // The new backend is made before the old one is deleted, so a failure here leaves mBackend as
    // it was.
    BkBackend* be = bkBackendCreatePoll(this, maxPollFdVal, pollFdEvtFn);
    if (be == nullptr)
        return uFalse;
    delete mBackend;
    mBackend = be;
    // A poll world indexes its sensors through the backend, not through the
    // select world's descriptor maps.
    for (int p = 0; p < 2; p++) {
        // The null first map is also the mark by which sSelect and sSelectError recognize a world
        // whose waiting and recovery belong to the backend.
        delete[] sFd2RdArrayIdxArray[p];
        sFd2RdArrayIdxArray[p] = nullptr;
    }
    sFd2RdArrayIdxArrayMaxNum = 0;
    return uTrue;
}

void BkWorld::sRunPoll() {
    run();
}

// Gives an external loop its timeout in milliseconds and appends the world's entries behind those
// already in pollFds. Without a poll table the timeout is still written and the list stays
// untouched.
void BkWorld::sMakePollRequest(pollfd* pollFds, xui32* nfdsPtr, xi32* pollTout) {
    timeval tout = bkNoTimerTimeout;
    sMakeSelectRequestSigNTime(&tout);
    *pollTout = bkIsNoTimer(tout) == uTrue ? 360000000 : bkWorldTimeval2msec(tout);
    if (sSensorPoll != nullptr)
        sSensorPoll->mMakeRequest(pollFds, nfdsPtr);
}

// Timers are served before descriptors, also for rcvNum 0, which means that the wait timed out.
// After a failed wait they are skipped, and mDispatch logs the negative count and returns 0.
xui32 BkWorld::sDispatchPoll(pollfd* pollFds, int rcvNum) {
    if (rcvNum >= 0)
        sDispatchSensorTimers();
    return sSensorPoll != nullptr ? sSensorPoll->mDispatch(pollFds, rcvNum) : 0;
}

void BkWorld::sPollError() {
    if (sSensorPoll != nullptr)
        sSensorPoll->mPollError();
}
