// The descriptor-indexed table of read/write pairs that the poll and epoll
// backends share: creating it, finding a known descriptor's pair, claiming
// an element for a new one, sensors joining and leaving a pair, and the
// grow notice that makes a backend's per-descriptor buffer follow the
// table. Each backend keeps only what differs: its entry list or epoll
// instance. `who` is the backend's log prefix ("<BkSensorPoll::mAdd>").
#ifndef VORM_BKSENSORRW_H
#define VORM_BKSENSORRW_H

#include "BkBackend.h"
#include "BkWorld.h"

#include <cstddef>

// Stores the given sensors in the pair (each points back at it).
void bkRWJoin(BkSensorRW* rw, BkSensorRdFd* rd, BkSensorWrFd* wr);
// Takes the given sensors out of the pair when they are its members.
void bkRWLeave(BkSensorRW* rw, BkSensorRdFd* rd, BkSensorWrFd* wr);
// Read interest when the pair has a read sensor, plus write interest when
// it has a write sensor.
unsigned bkRWInterest(const BkSensorRW* rw, unsigned in, unsigned out);

// The table for descriptors 0..maxFd growing by as many, or null with the
// line "<cls::cls> mRWArray = new BkSensorRWArray(%d,%d) Fail".
BkSensorRWArray* bkRWCreate(xui32 num, void* owner, GenUserGrowNotifyFn grow, const char* cls);

// The pair of a known descriptor, or null (no line).
BkSensorRW* bkRWFind(BkSensorRWArray* arr, int fd);
// The pair of a known descriptor, or null with the backend's MIN line for a
// negative descriptor or one the table does not hold (`compact`: the
// "mFind(%d)Fail" spelling of the disable operations).
BkSensorRW* bkRWLookUp(BkSensorRWArray* arr, int fd, const char* who, bool compact = false);
// A fresh, empty pair for a new descriptor (the table grows when fd lies
// beyond it), or null with the line "<who> rw=mRWArray->mPreISet(%d) Fail".
BkSensorRW* bkRWClaim(BkSensorRWArray* arr, int fd, const char* who);

// The sweep after a failed wait, for one descriptor: true when it is to be
// forgotten, that is when no sensor of it is left in the table, or when a
// sensor of it has no handler (both are then unregistered from the world)
// and the table still knows it.
bool bkRWSweepForget(BkWorld* world, BkSensorRWArray* arr, int fd);

// The dispatch of one ready descriptor, read before write: a sensor still
// in the pair (looked up again for each bit, since a handler may change it)
// has its handler called and counted in *cnt; a sensor without a handler
// makes the descriptor forgotten through `forget` after the CRIT line (a
// forgotten descriptor's write bit is passed over). `who` prefixes the
// lines. False once the calls have gone past the world's sDispatchNum.
bool bkRWDispatchReady(BkWorld* w, BkSensorRWArray* arr, int fd, bool rd, bool wr, const char* who,
                       xui32* cnt, Boolean (*forget)(void* backend, int fd), void* backend);

// The grow notice's work for a buffer of `entry`-byte elements, one per
// table element: reallocated to the table's new size (added bytes zeroed).
// A failed reallocation keeps the old buffer and capacity, with the MAJ
// line "<fnName> pfds = (struct pollfd *) realloc(mPollFds,%d) Fail. ...".
// Returns the table's owner, or null for a null table.
void* bkRWGrow(void* container, xi32 oldCap, const char* fnName, const char* cls, void** buf,
               xui32* cap, size_t entry);

// The sensor side of a backend over a pair table (T: BkSensorPoll or
// BkSensorDevPoll, held in mTable). mAddRd stays the backend's own (the
// poll backend tells the descriptor-event function). A descriptor forgotten
// while a sensor was disabled (its partner left) becomes known again when
// the sensor is enabled, or the enabled sensor would never be watched.
template <class T> class BkRWBackend : public BkBackend {
  public:
    explicit BkRWBackend(T* table) : mTable(table) {}

    Boolean mIsValid() override { return mTable != nullptr ? mTable->mIsValid : uFalse; }
    Boolean mAddWr(BkSensorWrFd* s) override {
        return mTable->mAdd(s->mFd, nullptr, s) != nullptr ? uTrue : uFalse;
    }
    Boolean mEnableRd(BkSensorRdFd* s) override {
        if (mTable->mFindRW(s->mFd) == nullptr)
            return mAddRd(s);
        return mTable->mEnableSensor(s->mFd, s, nullptr) != nullptr ? uTrue : uFalse;
    }
    Boolean mEnableWr(BkSensorWrFd* s) override {
        if (mTable->mFindRW(s->mFd) == nullptr)
            return mAddWr(s);
        return mTable->mEnableSensor(s->mFd, nullptr, s) != nullptr ? uTrue : uFalse;
    }
    Boolean mDisableRd(BkSensorRdFd* s) override {
        return mTable->mDisableSensor(s->mFd, s, nullptr);
    }
    Boolean mDisableWr(BkSensorWrFd* s) override {
        return mTable->mDisableSensor(s->mFd, nullptr, s);
    }
    void mDelRd(BkSensorRdFd* s) override { mTable->mDel(s->mFd, s, nullptr); }
    void mDelWr(BkSensorWrFd* s) override { mTable->mDel(s->mFd, nullptr, s); }

  protected:
    T* mTable;
};

#endif
