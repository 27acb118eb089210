/*
 * Keeps one read/write sensor pair per file descriptor in an indexed table and runs the handlers
 * of descriptors reported ready. A descriptor is claimed once, sensors then join or leave its
 * pair, and the pair's two pointers decide both the events to ask for and the handlers to call.
 * Handlers and world calls may change the table, so the code looks the pair up again after them
 * instead of keeping an old pointer. The grow notice keeps a buffer that runs parallel to the
 * table at the table's size.
 */
#include "BkSensorRW.h"
#include "BkLog.h"

#include "BkWorldInt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

// A null argument leaves that side untouched, so a second sensor can join without disturbing its
// partner.
void bkRWJoin(BkSensorRW* rw, BkSensorRdFd* rd, BkSensorWrFd* wr) {
    if (rd != nullptr) {
        rw->mSensorRd = rd;
        rd->mSensorRW = rw;
    }
    if (wr != nullptr) {
        rw->mSensorWr = wr;
        wr->mSensorRW = rw;
    }
}

// The identity test keeps a sensor that is not the current member from pushing out the one that
// is.
void bkRWLeave(BkSensorRW* rw, BkSensorRdFd* rd, BkSensorWrFd* wr) {
    if (rd != nullptr && rw->mSensorRd == rd) {
        rw->mSensorRd = nullptr;
        rd->mSensorRW = nullptr;
    }
    if (wr != nullptr && rw->mSensorWr == wr) {
        rw->mSensorWr = nullptr;
        wr->mSensorRW = nullptr;
    }
}

// With in 1 and out 4, a full pair gives 5, a write-only pair 4 and an empty pair 0.
unsigned bkRWInterest(const BkSensorRW* rw, unsigned in, unsigned out) {
    unsigned evt = 0;
    if (rw->mSensorRd != nullptr)
        evt |= in;
    if (rw->mSensorWr != nullptr)
        evt |= out;
    return evt;
}

BkSensorRWArray* bkRWCreate(xui32 num, void* owner, GenUserGrowNotifyFn grow, const char* cls) {
    BkSensorRWArray* arr =
        new (std::nothrow) BkSensorRWArray(num, num, nullptr, owner, grow, uTrue);
    if (arr == nullptr || arr->mIsValid != uTrue) {
        BKLOG(LOG_MIN, "<%s::%s> mRWArray = new BkSensorRWArray(%d,%d) Fail", cls, cls, (int)num,
              (int)num);
        delete arr;
        return nullptr;
    }
    return arr;
}

BkSensorRW* bkRWFind(BkSensorRWArray* arr, int fd) {
    BkSensorRW* rw = nullptr;
    // The sign is tested before the cast, which would turn -1 into a huge index.
    if (fd < 0 || arr == nullptr || arr->mFind((xui32)fd, &rw) != uTrue)
        return nullptr;
    return rw;
}

BkSensorRW* bkRWLookUp(BkSensorRWArray* arr, int fd, const char* who, bool compact) {
    if (fd < 0) {
        BKLOG(LOG_MIN, "%s Invalid Negative fd(%d)", who, fd);
        return nullptr;
    }
    BkSensorRW* rw = bkRWFind(arr, fd);
    if (rw == nullptr)
        BKLOG(LOG_MIN,
              compact ? "%s mRWArray->mFind(%d)Fail. err(%s)"
                      : "%s mRWArray->mFind(%d) Fail. err(%s)",
              who, fd, errorData.string);
    return rw;
}

BkSensorRW* bkRWClaim(BkSensorRWArray* arr, int fd, const char* who) {
    BkSensorRW* rw = arr->mPreISet((xui32)fd);
    if (rw == nullptr) {
        BKLOG(LOG_MIN, "%s rw=mRWArray->mPreISet(%d) Fail. err(%s)", who, fd, errorData.string);
        return nullptr;
    }
    // Both sides must start null, because any non-null pointer here counts as a live sensor.
    rw->mSensorRd = nullptr;
    rw->mSensorWr = nullptr;
    return rw;
}

bool bkRWSweepForget(BkWorld* world, BkSensorRWArray* arr, int fd) {
    BkSensorRW* rw = bkRWFind(arr, fd);
    if (rw == nullptr || (rw->mSensorRd == nullptr && rw->mSensorWr == nullptr))
        return true;
    if ((rw->mSensorRd != nullptr && rw->mSensorRd->mHandleRdFd == nullptr) ||
        (rw->mSensorWr != nullptr && rw->mSensorWr->mHandleWrFd == nullptr)) {
        // Both pointers are copied first, since unregistering one sensor may alter the pair.
        BkSensorRdFd* rd = rw->mSensorRd;
        BkSensorWrFd* wr = rw->mSensorWr;
        if (rd != nullptr)
            world->sUnregister(rd);
        if (wr != nullptr)
            world->sUnregister(wr);
        // Unregistering may already have dropped the descriptor; then there is nothing left to
        // forget and the result is false.
        return bkRWFind(arr, fd) != nullptr;
    }
    return false;
}

namespace {

// A ready sensor without a handler: the CRIT line, then the descriptor is
// forgotten; true when it was.
bool bkRWForgetLine(BkWorld* w, const void* s, const char* kind, int fd, const char* who,
                    Boolean (*forget)(void*, int), void* backend) {
    BKAPP_TRACE_INV(w, LOG_CRIT, "%s ERROR:%s[%x] fd(%d) Inv[%d]", who, kind, BK_PX(s), fd,
                    (int)w->sInvNum);
    if (forget(backend, fd) == uTrue)
        return true;
    BKLOG(LOG_MIN, "%s mForcedDel(%d) Fail", who, fd);
    return false;
}

} // namespace

bool bkRWDispatchReady(BkWorld* w, BkSensorRWArray* arr, int fd, bool rd, bool wr, const char* who,
                       xui32* cnt, Boolean (*forget)(void*, int), void* backend) {
    if (rd) {
        BkSensorRW* rw = bkRWFind(arr, fd);
        BkSensorRdFd* r = rw != nullptr ? rw->mSensorRd : nullptr;
        if (r != nullptr && r->mHandleRdFd != nullptr) {
            BK_TRACE_INV(w, LOG_INFO, "%s RdF[0x%x] fd(%d) Inv[%d]", who, BK_PX(r), fd,
                         (int)w->sInvNum);
            r->mHandleRdFd(w, r);
            // The count rises before the test: with sDispatchNum 2, the third call returns false,
            // and a read that does so leaves the write bit unserved.
            if (++*cnt > w->sDispatchNum)
                return false;
        } else if (r != nullptr && bkRWForgetLine(w, r, "RdF", fd, who, forget, backend)) {
            return true;
        }
    }
    if (wr) {
        // The read handler may have removed the write sensor or the whole pair, so nothing found
        // above is reused.
        BkSensorRW* rw = bkRWFind(arr, fd);
        BkSensorWrFd* s = rw != nullptr ? rw->mSensorWr : nullptr;
        if (s != nullptr && s->mHandleWrFd != nullptr) {
            BK_TRACE_INV(w, LOG_INFO, "%s WrF[0x%x] fd(%d) Inv[%d]", who, BK_PX(s), fd,
                         (int)w->sInvNum);
            s->mHandleWrFd(w, s);
            if (++*cnt > w->sDispatchNum)
                return false;
        } else if (s != nullptr) {
            bkRWForgetLine(w, s, "WrF", fd, who, forget, backend);
        }
    }
    return true;
}

void* bkRWGrow(void* container, xi32 oldCap, const char* fnName, const char* cls, void** buf,
               xui32* cap, size_t entry) {
    BkSensorRWArray* arr = (BkSensorRWArray*)container;
    if (arr == nullptr || arr->mUserArg == nullptr) {
        BKLOG(LOG_MIN, "<%s> Invalid NULL Input", fnName);
        return nullptr;
    }
    BKAPPLOG(LOG_CRIT, "%s::mRWArray Grow (%d) --> (%d). hold(%d)", cls, (int)oldCap,
             (int)arr->mMaxEleNum, (int)arr->mHoldNum);
    size_t bytes = (size_t)arr->mMaxEleNum * entry;
    // The result goes to a separate pointer, so *buf stays valid if realloc fails.
    void* grown = realloc(*buf, bytes);
    if (grown == nullptr) {
        // errno is saved before logging, which could overwrite it.
        int e = errno;
        BKAPPLOG(LOG_MAJ, "<%s> pfds = (struct pollfd *) realloc(mPollFds,%d) Fail. err(%d,%s)",
                 fnName, (int)bytes, e, strerror(e));
        // The owner is returned here too, so only *cap shows whether the buffer grew.
        return arr->mUserArg;
    }
    // Only the added tail is cleared: going from 64 to 128 entries of 8 bytes zeroes bytes 512 to
    // 1023.
    if (arr->mMaxEleNum > *cap)
        memset((char*)grown + (size_t)*cap * entry, 0, (arr->mMaxEleNum - *cap) * entry);
    *buf = grown;
    *cap = arr->mMaxEleNum;
    return arr->mUserArg;
}
