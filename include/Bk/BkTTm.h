// Wheel timers: the system's millisecond timers. Each timer is a one-shot or
// repeating call of a handler, named by a 32-bit id (24-bit node index and an
// 8-bit magic that changes whenever the node is taken or given back, so an id
// goes stale when its timer ends).
//
// A world owns one timer set (BkMTmEntity): a node pool and up to five
// resolutions of 1, 2, 5, 10 and 100 ms. A resolution is a root wheel that
// one periodic timer sensor of the world moves by one slot per firing; the
// 100 ms resolution has two coarser cascade wheels behind its root. Wheel
// time is a count of ticks, read from the clock once at set-up: a late sensor
// firing is not made up for.
//
// The bkTTm* operations act on the world that the first bkTTmInit named
// (g_BkTTmWorld), the bkMTm* operations on the world they are given; both
// reach the same per-world set. Everything runs on the loop's thread.
//
// The wheel core does not need a clock: BkTTmEntity::mUnitTickHandle is one
// tick, and BkMTmEntity::mInitDetached makes a resolution that only its caller
// ticks (tests and benchmarks drive wheels that way).
#ifndef VORM_BKTTM_H
#define VORM_BKTTM_H

#include "BkType.h"

#include <sys/time.h>
#include <time.h>

class BkWorld;
class BkSensorTimer;
class BkTTmEntity;
class BkTTmFreeList;
class BkTTmMemPool;

typedef xi64 BkTTmMsec64;  // milliseconds
typedef xi64 BkTTmClkHR;   // nanoseconds

enum BkTTmResolution : xi32 {
    TTM_1Msec = 1,
    TTM_2Msec = 2,
    TTM_5Msec = 5,
    TTM_10Msec = 10,
    TTM_100Msec = 100,
};

// A running timer as its handler sees it; built for one call. Only the bytes
// behind mArg belong to the timer (they keep changes between calls).
struct BkTTm {
    xui32 mTmID;
    BkTTmMsec64 mGivenTimeMsec;
    xi32 mRemainRpt;
    void* mUserPtr;
    void* mArg;
    xui16 mArgSize;
    BkWorld* mWorld;
};

// uTrue (exactly 1) keeps a repeating timer armed; anything else ends it.
typedef Boolean (*BkTTmHandle)(BkTTm* ttm);

// The request form of a set. mRepeatNum: 1 one call, N at most N calls, 0 (or
// 2^31 and above) no limit. mChunkSize reserves argument room beyond mArgSize.
struct BkTTmInfo {
    BkTTmMsec64 mTimeMsec;
    xui32 mRepeatNum;
    void* mUserPtr;
    void* mArg;
    xui16 mArgSize;
    BkTTmHandle mTTmHandle;
    BkTTmResolution mRes;
    xui16 mChunkSize;

    BkTTmInfo()
        : mTimeMsec(0), mRepeatNum(0), mUserPtr(nullptr), mArg(nullptr), mArgSize(0),
          mTTmHandle(nullptr), mRes(static_cast<BkTTmResolution>(0)), mChunkSize(0)
    {
    }
};

// The largest argument a timer can carry.
#define BK_TTM_MAX_ARG_SIZE 4096
// Nodes a pool can name: 256 directory pages of 65536 entries.
#define BK_TTM_ID_PAGE_NUM 256
#define BK_TTM_ID_PAGE_LEN 65536

union BkTTmTmID {
    xui32 mID;
    struct {
        xui32 mMagic : 8;
        xui32 mIndex : 24;
    } u;

    // 1, 2, ..., 255, 1, ...: never 0, so no valid id is 0.
    void mUpdateMagic() { u.mMagic = (u.mMagic >= 255) ? 1 : u.mMagic + 1; }
};

class BkTTmTimingWheel;

// One timer. The argument bytes follow the record inline; a node has room for
// its size class's largest argument.
class BkTTmNode {
public:
    void mInit(BkTTmTmID tmid, BkTTmFreeList* freeList);

    BkTTmMsec64 mGivenTimeMsec;
    BkTTmMsec64 mExpireTick;
    BkTTmTimingWheel* mWheel;
    BkTTmFreeList* mFreeList;
    BkTTmTmID mTmID;
    xi32 mRemainRpt;
    BkTTmNode* mPrev;
    BkTTmNode* mNext;
    BkTTmHandle mTTmHandle;
    xui32 mArgSize;
    xc8 mIsCallbacking;
    xc8 mIsDeletePending;
    void* mUserPtr;
    alignas(16) xc8 mArg[];
};

// One slot: a circular list whose head (mList) is the newest node; the oldest
// is the head's mPrev. Nodes leave oldest first.
class BkTTmTimingWheel {
public:
    void mInit(BkTTmEntity* entity);
    Boolean mInsert(BkTTmNode* node);
    Boolean mDelete(BkTTmNode* node);
    BkTTmNode* mDeleteFirst();

    BkTTmEntity* mEntity;
    BkTTmNode* mList;
    xui32 mNodeCnt;
};

// The free nodes of one size class.
class BkTTmFreeList {
public:
    void mInit(BkTTmMemPool* pool, xui32 maxArgSize, xui32 growPercent);
    BkTTmNode* mAlloc();
    BkTTmNode* mDeleteFromList();
    Boolean mFree(BkTTmNode* node);
    Boolean mInsertToList(BkTTmNode* node);
    Boolean mGrow(xui32 growCount);
    void mPrint(unsigned lev, const char* pFile, int line, xui32 idx);

    BkTTmMemPool* mPool;
    xui32 mMaxArgSize;
    xui32 mNodeSize;
    xui32 mGrowPercent;
    BkTTmNode* mFreeList;
    xui32 mFreeCnt;
    xui32 mAllocatedNodeCnt;
    xui32 mGrowCnt;
};

// The id directory of a pool: pages of node pointers, made on first use.
class BkTTmIdList {
public:
    BkTTmIdList();
    ~BkTTmIdList();
    // Registers the node under the next index (id index << 8 | 1); 0 when the
    // directory is full or a page cannot be made.
    xui32 mGetNewBkTTmTmID(BkTTmNode* node);
    // The live node of an id, or null (each kind of bad id is logged).
    BkTTmNode* mGetBkTTmData(BkTTmTmID tmid);
    // Makes the pages for n more ids; uFalse when they cannot all be named.
    Boolean mReserve(xui32 n);

    BkTTmNode** mIdList[BK_TTM_ID_PAGE_NUM];
    xui32 mIdCnt;
};

// The node pool of a world: one size class per 16 bytes of argument room.
class BkTTmMemPool {
public:
    BkTTmMemPool(xui32 maxArgSize, xui32 growPercent);
    ~BkTTmMemPool();
    BkTTmNode* mAlloc(xui32 argSize);
    Boolean mFree(BkTTmNode* node);
    Boolean mGrow(xui32 argSize, xui32 growCount);
    void mPrint(unsigned lev, const char* pFile, int line, xui32 detail);
    // The class of an argument size; mNodeCnt or more when too large.
    xui32 mClassIdx(xui32 size) const;
    // uFalse when the class array could not be made.
    Boolean mIsValid() const { return mList != nullptr ? uTrue : uFalse; }

    xui32 mMaxArgSize;
    BkTTmFreeList* mList;
    xui32 mNodeCnt;
    BkTTmIdList mIdList;

    // Node blocks, kept only so that the pool's destructor can give them back.
    void** mBlocks;
    xui32 mBlockCnt;
    xui32 mBlockCap;
};

// One wheel: a root (driven by a world timer sensor, or by its caller) or a
// cascade wheel behind a finer one.
class BkTTmEntity {
public:
    BkTTmEntity();
    ~BkTTmEntity();

    // Sets up the slots; a root also registers its world timer sensor and
    // takes its time from the clock.
    Boolean mInit(xui32 tickTimeMsec, BkTTmMsec64 maxTimeMsec, BkTTmEntity* cascade);
    // The same without sensor and clock: a root starts at startMsec (rounded
    // up to the tick) and moves only when its caller calls mUnitTickHandle.
    Boolean mInitDetached(xui32 tickTimeMsec, BkTTmMsec64 maxTimeMsec, BkTTmEntity* cascade,
                          BkTTmMsec64 startMsec);
    xui32 mSet(BkTTmMsec64 timeMsec, xui32 repeatNum, void* userPtr, void* arg, xui16 argSize,
               BkTTmHandle tTmHandle, xui16 chunkSize);
    BkTTmTmID mInsert(BkTTmNode* node);
    // One tick: processes the current slot and moves the wheel on by one.
    void mUnitTickHandle();
    static Boolean mCancel(BkTTmMemPool* pool, xui32 tmID);
    static BkTTmNode* mGetNode(BkTTmMemPool* pool, xui32 tmID);
    void mPrint(unsigned lev, const char* pFile, int line, xui32 detail);

    BkWorld* mWorld;
    xui32 mTickMsec;
    xi32 mGrowPercent;
    BkTTmTimingWheel* mTickArray;
    xui32 mTickArrayCnt;
    BkTTmMsec64 mCurrentTick;
    xui32 mCurrentTickIdx;
    Boolean mIsValid;
    BkSensorTimer* mSensorTimer;
    BkTTmEntity* mCascadeRoot;
    BkTTmEntity* mCascadeParent;
    BkTTmEntity* mCascadeChild;
    BkTTmMemPool* mMemPool;

private:
    Boolean mInitSlots(xui32 tickTimeMsec, BkTTmMsec64 maxTimeMsec, BkTTmEntity* cascade);
    void mPrintOne(unsigned lev, const char* pFile, int line);
};

// The timer set of a world.
class BkMTmEntity {
public:
    BkMTmEntity();
    ~BkMTmEntity();

    // The root wheel of a resolution (null when unknown or not set up).
    BkTTmEntity* mRoot(BkTTmResolution res);
    // Sets up a resolution driven by a world timer sensor. 0, 2 for an
    // unknown resolution, 3 when a wheel cannot be made (nothing stays set).
    BkRtn mInitRes(BkWorld* world, BkTTmResolution res);
    // Sets up a resolution that only its caller ticks, wheel time from
    // startMsec; same results.
    BkRtn mInitDetached(BkTTmResolution res, BkTTmMsec64 startMsec);

    // The operations of bkMTmSet, bkMTmCancel, bkMTmGetUserTTm and
    // bkMTmPreAllocNode once the world is known.
    BkRtn mSetTimer(BkTTmMsec64 timeMsec, xui32 repeatNum, BkTTmHandle handle, void* userPtr,
                    xui32* tmId, void* arg, xui16 argSize, BkTTmResolution res, xui16 chunkSize);
    BkRtn mCancelTimer(xui32 tmId);
    BkRtn mGetUserTTm(xui32 tmId, BkTTm* ttm);
    BkRtn mPreAllocNode(xui32 size, xui32 preAllocCnt);

    BkTTmMemPool* mMemPool;
    BkTTmEntity* mTTmEnt1Msec;
    BkTTmEntity* mTTmEnt2Msec;
    BkTTmEntity* mTTmEnt5Msec;
    BkTTmEntity* mTTmEnt10Msec;
    BkTTmEntity* mTTmEnt100Msec;
    BkTTmEntity* mTTmEnt100Msec1;
    BkTTmEntity* mTTmEnt100Msec2;
    // The world of the set, handed to handlers (null for a detached set).
    BkWorld* mWorld;

private:
    BkRtn mMakeRes(BkWorld* world, BkTTmResolution res, Boolean detached, BkTTmMsec64 startMsec);
};

extern BkWorld* g_BkTTmWorld;
extern BkTTmClkHR g_CacheHighResClk;

// Process-wide operations on g_BkTTmWorld.
BkRtn bkTTmInit(BkWorld* world, BkTTmResolution res);
BkRtn bkTTmSet(BkTTmInfo info, xui32* tmId);
BkRtn bkTTmSet(BkTTmMsec64 timeMsec, xui32 repeatNum, BkTTmHandle handle, void* userPtr,
               xui32* tmId, void* arg, xui16 argSize, BkTTmResolution res, xui16 chunkSize);
BkRtn bkTTmCancel(xui32 tmID);
BkRtn bkTTmGetUserTTm(xui32 tmID, BkTTm* pTTm);
BkRtn bkTTmPreAllocNode(xui32 size, xui32 preAllocCnt);

// Per-world operations.
BkRtn bkMTmInit(BkWorld* world, BkTTmResolution res);
BkRtn bkMTmSet(BkWorld* world, BkTTmInfo info, xui32* tmId);
BkRtn bkMTmSet(BkWorld* world, BkTTmMsec64 timeMsec, xui32 repeatNum, BkTTmHandle handle,
               void* userPtr, xui32* tmId, void* arg, xui16 argSize, BkTTmResolution res,
               xui16 chunkSize);
BkRtn bkMTmCancel(BkWorld* world, xui32 tmID);
BkRtn bkMTmGetUserTTm(BkWorld* world, xui32 tmID, BkTTm* ttm);
BkRtn bkMTmPreAllocNode(BkWorld* world, xui32 size, xui32 preAllocCnt);

// Clock reads (the wheel set-up reads the clock the same way).
int bkTTmGetMonotonicLinux(timespec* tp);
xi32 bkTTmGetHighResClk(timeval* tv, Boolean useCache);
BkTTmClkHR bkTTmGetHighResClk(Boolean useCache);

#endif
