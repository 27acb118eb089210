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
#include "ULog.h"

#include <cstdint>
#include <cstring>
#include <sys/time.h>
#include <time.h>

class BkWorld;
class BkSensorTimer;
class BkTTmEntity;
class BkTTmFreeList;
class BkTTmMemPool;
class BkMTmEntity;

typedef xi64 BkTTmMsec64; // milliseconds
typedef xi64 BkTTmClkHR;  // nanoseconds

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
          mTTmHandle(nullptr), mRes(static_cast<BkTTmResolution>(0)), mChunkSize(0) {}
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

    // 1, 2, ..., 255, 1, ...: never 0, so no valid id is 0. Done on the
    // whole word, so that reading the id right after costs no stall.
    void mUpdateMagic() {
        xui32 m = mID & 0xFFu;
        mID = (mID & 0xFFFFFF00u) | (m >= 255 ? 1u : m + 1);
    }
};

class BkTTmTimingWheel;

#define BK_TTM_NO_SLOT 0xFFFF

// One timer: a 48-byte record, then the argument bytes inline (room for its
// size class's largest argument), so a node with a short argument fills one
// cache line. Times are kept in ticks of the timer's resolution so that the
// wheels work with shifts and masks. The node names its place (resolution,
// wheel, slot, position in the slot) instead of linking to neighbours, so
// cancelling it touches no other node.
class BkTTmNode {
  public:
    void mInit(BkTTmTmID tmid, xui32 classIdx);
    // The period in milliseconds (the caller's time rounded up to the tick).
    BkTTmMsec64 mGivenTimeMsec() const;

    BkTTmHandle mTTmHandle;
    void* mUserPtr;
    BkTTmMsec64 mExpireTick; // wheel time, in ticks, at which it is due
    BkTTmTmID mTmID;
    xi32 mRemainRpt;   // remaining calls; 0 or negative: no limit
    xui32 mGivenTicks; // the period in ticks
    xui32 mSlotPos;    // position in its slot
    xui16 mArgSize;
    xui16 mSlotIdx;       // its slot in its wheel; BK_TTM_NO_SLOT when in none
    xui8 mClassIdx;       // the size class that owns the node
    xui8 mPlace;          // its wheel: resolution index x 4 + level (0 the root)
    xc8 mIsCallbacking;   // its handler runs
    xc8 mIsDeletePending; // cancelled while its handler ran
    alignas(16) xc8 mArg[];

    bool mIsInSlot() const { return mSlotIdx != BK_TTM_NO_SLOT; }
    xui32 mResIdx() const { return mPlace >> 2; }
};

// One slot: the nodes due in one tick of a wheel, in the order they joined.
// A node joins at the end. Cancelling only counts it out of the slot and
// marks the node as in none: its entry stays behind as a hole, which the
// slot's processing passes over because the node no longer names this slot
// and position (mHolds), so a cancel writes nothing beyond the node and the
// slot's counters. The holes are packed away when the slot would otherwise
// grow, and the slot starts over empty once its last node has gone.
class BkTTmTimingWheel {
  public:
    void mInit(BkTTmEntity* entity);
    // uFalse when the slot cannot grow to take the node.
    Boolean mInsert(BkTTmNode* node);
    Boolean mDelete(BkTTmNode* node);
    // The oldest node, unlinked; null when the slot holds none.
    BkTTmNode* mDeleteFirst();
    // Empties the slot (its nodes are not freed).
    void mClear();
    Boolean mMakeRoom();
    // The entry at pos is a node of this slot, not a hole.
    bool mHolds(const BkTTmNode* node, xui32 pos) const;

    BkTTmNode** mEntries;
    xui32 mFirst; // no node before this position
    xui32 mLen;   // positions used
    xui32 mCap;
    xui32 mNodeCnt; // nodes in the slot
    xui32 mBusy;    // being processed: positions must not move
    xui16 mIdx;     // the slot's index in its wheel
    xui8 mPlace;    // its wheel, as BkTTmNode::mPlace names it
};

// A free node and the id it carries while on its free list.
struct BkTTmFreeNode {
    BkTTmNode* mNode;
    BkTTmTmID mTmID;
};

// The free nodes of one size class, a stack that also holds their ids:
// taking a node reads nothing of it, so arming only writes a node.
class BkTTmFreeList {
  public:
    void mInit(BkTTmMemPool* pool, xui32 maxArgSize, xui32 growPercent, xui32 classIdx);
    BkTTmNode* mAlloc();
    BkTTmNode* mDeleteFromList();
    Boolean mFree(BkTTmNode* node);
    Boolean mInsertToList(BkTTmNode* node);
    Boolean mGrow(xui32 growCount);
    void mPrint(unsigned lev, const char* pFile, int line, xui32 idx);
    // The node taken next, or null.
    BkTTmNode* mFreeList() const { return mFreeCnt ? mStack[mFreeCnt - 1].mNode : nullptr; }

    BkTTmMemPool* mPool;
    xui32 mMaxArgSize;
    xui32 mNodeSize;
    xui32 mGrowPercent;
    BkTTmFreeNode* mStack; // room for every node ever made for the class
    xui32 mFreeCnt;
    xui32 mAllocatedNodeCnt;
    xui32 mGrowCnt;
    xui32 mClassIdx;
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
    // The node of an id that names a timer in a slot, without a word; null
    // for every other id (mGetBkTTmData then says why).
    BkTTmNode* mFindArmed(xui32 tmid) const;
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
    xui32 mClassIdx(xui32 size) const {
        return size == 0 ? 0 : (xui32)(((xui64)size + 15) / 16 - 1);
    }
    // uFalse when the class array could not be made.
    Boolean mIsValid() const { return mList != nullptr ? uTrue : uFalse; }
    // Logs an argument size beyond the last class; null.
    BkTTmNode* mRefuseSize(xui32 argSize) const;

    xui32 mMaxArgSize;
    BkTTmFreeList* mList;
    xui32 mNodeCnt;
    BkTTmIdList mIdList;

    // The timer set that owns the pool (it finds the wheels of a node).
    BkMTmEntity* mOwner;

    // A growth's block of n nodes, cut from the pool's current chunk; null
    // when no memory is left. mUncut gives back the block cut last.
    xc8* mCut(size_t bytes);
    void mUncut(xc8* block);

    // Chunks the blocks are cut from, kept only so that the pool's
    // destructor can give them back.
    void** mBlocks;
    xui32 mBlockCnt;
    xui32 mBlockCap;
    xc8* mChunkPos;    // where the next block starts
    size_t mChunkLeft; // bytes left in the current chunk
    size_t mChunkNext; // size of the next chunk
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

    // Wheel time in ticks of the root (mCurrentTick / the root's tick); this
    // wheel's tick is 1 << mShift of them.
    BkTTmMsec64 mCurTicks;
    xui32 mShift;
    // mTickArrayCnt is a power of two; mRangeCnt, the slot count of the
    // wheel's geometry, bounds the offsets it accepts.
    xui32 mSlotMask;
    xui32 mRangeCnt;
    xui32 mResIdx;
    xui32 mLevel; // 0 for the root, 1 and 2 for the cascade wheels
    xui32 mPlace; // mResIdx x 4 + mLevel
    // The longest time in milliseconds that the wheel itself holds from its
    // current slot (a root's inline arming takes 1 to this; 0 for none).
    xui64 mDirectMaxMsec;

    // The current slot's index in the wheel's geometry (mRangeCnt slots).
    xui32 mGeomIdx() const;

  private:
    Boolean mInitSlots(xui32 tickTimeMsec, BkTTmMsec64 maxTimeMsec, BkTTmEntity* cascade);
    void mPrintOne(unsigned lev, const char* pFile, int line);
    BkTTmTmID mInsertSlow(BkTTmNode* node);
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
    // The common case of both (no trace line on, a free node, the root's
    // reach) is inline; everything else goes through the full forms.
    BkRtn mSetTimer(BkTTmMsec64 timeMsec, xui32 repeatNum, BkTTmHandle handle, void* userPtr,
                    xui32* tmId, void* arg, xui16 argSize, BkTTmResolution res, xui16 chunkSize);
    BkRtn mCancelTimer(xui32 tmId);
    BkRtn mSetTimerFull(BkTTmMsec64 timeMsec, xui32 repeatNum, BkTTmHandle handle, void* userPtr,
                        xui32* tmId, void* arg, xui16 argSize, BkTTmResolution res,
                        xui16 chunkSize);
    BkRtn mCancelTimerFull(xui32 tmId);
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
    // The wheels by BkTTmNode::mPlace, for finding a node's slot.
    BkTTmEntity* mWheelOf[20];

    // The wheel and the slot that hold an armed node.
    BkTTmEntity* mHolder(const BkTTmNode* node) const { return mWheelOf[node->mPlace]; }
    BkTTmTimingWheel* mSlotOf(const BkTTmNode* node) const;

  private:
    BkRtn mMakeRes(BkWorld* world, BkTTmResolution res, Boolean detached, BkTTmMsec64 startMsec);
};

// ---------------------------------------------------------------------------
// The hot paths of arming, cancelling and firing, inline for the wheels.

// Ticks in milliseconds of the resolutions, by BkTTmNode::mResIdx.
extern const xui32 g_BkTTmResTick[5];

inline BkTTmMsec64 BkTTmNode::mGivenTimeMsec() const {
    return (BkTTmMsec64)mGivenTicks * g_BkTTmResTick[mResIdx()];
}

inline Boolean BkTTmTimingWheel::mInsert(BkTTmNode* node) {
    if (mLen == mCap && !mMakeRoom())
        return uFalse;
    mEntries[mLen] = node;
    node->mSlotPos = mLen++;
    mNodeCnt++;
    return uTrue;
}

inline bool BkTTmTimingWheel::mHolds(const BkTTmNode* node, xui32 pos) const {
    return node != nullptr && node->mSlotPos == pos && node->mSlotIdx == mIdx &&
           node->mPlace == mPlace;
}

inline Boolean BkTTmTimingWheel::mDelete(BkTTmNode* node) {
    if (node == nullptr || node->mSlotPos >= mLen || mEntries[node->mSlotPos] != node ||
        !mHolds(node, node->mSlotPos))
        return uFalse;
    mEntries[node->mSlotPos] = nullptr;
    node->mSlotIdx = BK_TTM_NO_SLOT;
    if (--mNodeCnt == 0 && !mBusy)
        mFirst = mLen = 0;
    return uTrue;
}

inline BkTTmNode* BkTTmTimingWheel::mDeleteFirst() {
    while (mNodeCnt != 0 && mFirst < mLen) {
        const xui32 pos = mFirst++;
        BkTTmNode* node = mEntries[pos];
        if (!mHolds(node, pos))
            continue;
        node->mSlotIdx = BK_TTM_NO_SLOT;
        if (--mNodeCnt == 0 && !mBusy)
            mFirst = mLen = 0;
        return node;
    }
    return nullptr;
}

inline BkTTmNode* BkTTmFreeList::mDeleteFromList() {
    if (mFreeCnt == 0)
        return nullptr;
    const BkTTmFreeNode& f = mStack[--mFreeCnt];
    BkTTmNode* node = f.mNode;
    BkTTmTmID id = f.mTmID;
    id.mUpdateMagic();
    node->mTmID = id;
    node->mSlotIdx = BK_TTM_NO_SLOT;
    node->mIsCallbacking = 0;
    node->mIsDeletePending = 0;
    return node;
}

inline BkTTmNode* BkTTmFreeList::mAlloc() {
    BkTTmNode* node = mDeleteFromList();
    if (node == nullptr && mGrow(0))
        node = mDeleteFromList();
    return node;
}

inline Boolean BkTTmFreeList::mInsertToList(BkTTmNode* node) {
    node->mSlotIdx = BK_TTM_NO_SLOT;
    node->mIsCallbacking = 0;
    node->mIsDeletePending = 0;
    node->mTmID.mUpdateMagic();
    mStack[mFreeCnt++] = BkTTmFreeNode{node, node->mTmID};
    return uTrue;
}

inline Boolean BkTTmFreeList::mFree(BkTTmNode* node) {
    return mInsertToList(node);
}

inline BkTTmNode* BkTTmMemPool::mAlloc(xui32 argSize) {
    xui32 idx = mClassIdx(argSize);
    if (idx >= mNodeCnt)
        return mRefuseSize(argSize);
    return mList[idx].mAlloc();
}

inline Boolean BkTTmMemPool::mFree(BkTTmNode* node) {
    if (node == nullptr)
        return uFalse;
    return mList[node->mClassIdx].mFree(node);
}

inline BkTTmNode* BkTTmIdList::mFindArmed(xui32 tmid) const {
    // No bound test: a page's entries beyond mIdCnt are null.
    BkTTmNode** page = mIdList[tmid >> 24];
    if (page == nullptr)
        return nullptr;
    BkTTmNode* node = page[(tmid >> 8) % BK_TTM_ID_PAGE_LEN];
    if (node == nullptr || node->mTmID.mID != tmid || !node->mIsInSlot() || node->mIsCallbacking ||
        node->mIsDeletePending)
        return nullptr;
    return node;
}

inline BkTTmEntity* BkMTmEntity::mRoot(BkTTmResolution res) {
    switch (res) {
    case TTM_1Msec:
        return mTTmEnt1Msec;
    case TTM_2Msec:
        return mTTmEnt2Msec;
    case TTM_5Msec:
        return mTTmEnt5Msec;
    case TTM_10Msec:
        return mTTmEnt10Msec;
    case TTM_100Msec:
        return mTTmEnt100Msec;
    }
    return nullptr;
}

// A time in ticks of a resolution, rounded up; the ticks are constants here
// so that no division by a variable is left on the arming path.
inline BkTTmMsec64 bkTTmTicksOf(BkTTmMsec64 ms, xui32 tick) {
    switch (tick) {
    case 1:
        return ms;
    case 2:
        return (ms + 1) / 2;
    case 5:
        return (ms + 4) / 5;
    case 10:
        return (ms + 9) / 10;
    case 100:
        return (ms + 99) / 100;
    }
    return ms / tick + ((ms % tick) != 0 ? 1 : 0);
}

inline BkRtn BkMTmEntity::mSetTimer(BkTTmMsec64 timeMsec, xui32 repeatNum, BkTTmHandle handle,
                                    void* userPtr, xui32* tmId, void* arg, xui16 argSize,
                                    BkTTmResolution res, xui16 chunkSize) {
    BkTTmEntity* w = mRoot(res);
    xui32 size = argSize > chunkSize ? argSize : chunkSize;
    // One test for the time: 1 to the longest the root holds itself.
    if (__builtin_expect(w == nullptr || tmId == nullptr || handle == nullptr ||
                             (xui64)timeMsec - 1 >= w->mDirectMaxMsec ||
                             argSize > mMemPool->mMaxArgSize ||
                             (g_logLev & (LOG_DEB1 | LOG_DEB3)) != 0,
                         0))
        return mSetTimerFull(timeMsec, repeatNum, handle, userPtr, tmId, arg, argSize, res,
                             chunkSize);
    xui32 cls = mMemPool->mClassIdx(size);
    // A root's tick is its resolution: a constant where the caller names it.
    BkTTmMsec64 ticks = bkTTmTicksOf(timeMsec, (xui32)res);
    BkTTmMsec64 expire = w->mCurTicks + ticks;
    xui32 idx = (xui32)expire & w->mSlotMask;
    BkTTmTimingWheel* slot = &w->mTickArray[idx];
    const xui32 pos = slot->mLen;
    if (__builtin_expect(cls >= mMemPool->mNodeCnt || mMemPool->mList[cls].mFreeCnt == 0 ||
                             pos == slot->mCap,
                         0))
        return mSetTimerFull(timeMsec, repeatNum, handle, userPtr, tmId, arg, argSize, res,
                             chunkSize);
    BkTTmFreeList* fl = &mMemPool->mList[cls];
    const BkTTmFreeNode& f = fl->mStack[--fl->mFreeCnt];
    BkTTmNode* node = f.mNode;
    BkTTmTmID id = f.mTmID;
    id.mUpdateMagic();
    // The root holds it: the offset is the period itself.
    slot->mEntries[pos] = node;
    slot->mLen = pos + 1;
    slot->mNodeCnt++;
    node->mTmID = id;
    node->mTTmHandle = handle;
    node->mUserPtr = userPtr;
    node->mRemainRpt = (xi32)repeatNum;
    node->mGivenTicks = (xui32)ticks;
    node->mExpireTick = expire;
    node->mPlace = (xui8)w->mPlace;
    node->mSlotIdx = (xui16)idx;
    node->mSlotPos = pos;
    // A free node's handler flags are clear already.
    if (arg != nullptr) {
        node->mArgSize = argSize;
        memcpy(node->mArg, arg, argSize);
    } else {
        node->mArgSize = 0;
    }
    *tmId = id.mID;
    return bkRtn_SUCCESS;
}

inline BkTTmTimingWheel* BkMTmEntity::mSlotOf(const BkTTmNode* node) const {
    return &mHolder(node)->mTickArray[node->mSlotIdx];
}

inline BkRtn BkMTmEntity::mCancelTimer(xui32 tmId) {
    BkTTmNode* node = mMemPool->mIdList.mFindArmed(tmId);
    if (__builtin_expect(node == nullptr || (g_logLev & (LOG_DEB1 | LOG_DEB3)) != 0, 0))
        return mCancelTimerFull(tmId);
    // The checks above hold: count it out of its slot (its entry becomes a
    // hole, mHolds) and push it without asking again.
    BkTTmTimingWheel* slot = mSlotOf(node);
    if (--slot->mNodeCnt == 0 && !slot->mBusy)
        slot->mFirst = slot->mLen = 0;
    node->mSlotIdx = BK_TTM_NO_SLOT;
    BkTTmTmID id = node->mTmID;
    id.mUpdateMagic();
    node->mTmID = id;
    BkTTmFreeList* fl = &mMemPool->mList[node->mClassIdx];
    fl->mStack[fl->mFreeCnt++] = BkTTmFreeNode{node, id};
    return bkRtn_SUCCESS;
}

extern BkWorld* g_BkTTmWorld;
extern BkTTmClkHR g_CacheHighResClk;

// Process-wide operations on g_BkTTmWorld.
BkRtn bkTTmInit(BkWorld* world, BkTTmResolution res);
BkRtn bkTTmSet(BkTTmInfo info, xui32* tmId);
inline BkRtn bkTTmSet(BkTTmMsec64 timeMsec, xui32 repeatNum, BkTTmHandle handle, void* userPtr,
                      xui32* tmId, void* arg, xui16 argSize, BkTTmResolution res, xui16 chunkSize);
inline BkRtn bkTTmCancel(xui32 tmID);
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

// The timer set of g_BkTTmWorld once it is ready (kept by bkTTmInit and by
// the full forms below, dropped with the set), so that the process-wide set
// and cancel reach the inline arming and cancelling without a call.
extern BkMTmEntity* g_BkTTmReadySet;
BkRtn bkTTmSetFull(BkTTmMsec64 timeMsec, xui32 repeatNum, BkTTmHandle handle, void* userPtr,
                   xui32* tmId, void* arg, xui16 argSize, BkTTmResolution res, xui16 chunkSize);
BkRtn bkTTmCancelFull(xui32 tmID);

inline BkRtn bkTTmSet(BkTTmMsec64 timeMsec, xui32 repeatNum, BkTTmHandle handle, void* userPtr,
                      xui32* tmId, void* arg, xui16 argSize, BkTTmResolution res, xui16 chunkSize) {
    BkMTmEntity* e = g_BkTTmReadySet;
    if (__builtin_expect(e != nullptr && e->mWorld == g_BkTTmWorld, 1))
        return e->mSetTimer(timeMsec, repeatNum, handle, userPtr, tmId, arg, argSize, res,
                            chunkSize);
    return bkTTmSetFull(timeMsec, repeatNum, handle, userPtr, tmId, arg, argSize, res, chunkSize);
}

inline BkRtn bkTTmCancel(xui32 tmID) {
    BkMTmEntity* e = g_BkTTmReadySet;
    if (__builtin_expect(e != nullptr && e->mWorld == g_BkTTmWorld, 1))
        return e->mCancelTimer(tmID);
    return bkTTmCancelFull(tmID);
}

// Clock reads (the wheel set-up reads the clock the same way).
int bkTTmGetMonotonicLinux(timespec* tp);
xi32 bkTTmGetHighResClk(timeval* tv, Boolean useCache);
BkTTmClkHR bkTTmGetHighResClk(Boolean useCache);

#endif
