// Wheel timers: the wheels, their ticks, arming and cancelling, and the
// public operations. Wheel time is counted in ticks of the root wheel; the
// slot counts are powers of two, so a slot is found with a shift and a mask.
// The geometry's own slot counts still bound what a wheel accepts.
#include "BkClock.h"
#include "BkLog.h"
#include "BkTTm.h"

#include "BkUtil.h"
#include "BkWorld.h"
#include "ULog.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

// Runs timers on rings of slots: arming turns a period into an expiry tick and files a pooled node
// in the slot of that tick, and a periodic sensor drains one slot per tick and calls the handlers.
// Time beyond the root wheel's reach goes to a coarser wheel, whose slots are poured back into the
// finer one as their span begins. The wheels of one world share a node pool, and a node's place
// and slot index lead a cancel back to its slot. A resolution must be set up before timers can be
// armed on it.
#define TTM_PX(p) ((unsigned)(uintptr_t)(p))
#define TTM_INLINE inline __attribute__((always_inline))

BkWorld* g_BkTTmWorld = nullptr;
BkMTmEntity* g_BkTTmReadySet = nullptr;
// Nanoseconds of the last successful clock reading, 0 before the first. A failed reading leaves it
// as it was.
BkTTmClkHR g_CacheHighResClk = 0;

// The position in this table is a wheel's mResIdx, from which mPlace is built, and mInsertSlow
// reads the root tick back from here. Reordering the entries changes both.
const xui32 g_BkTTmResTick[5] = {1, 2, 5, 10, 100};

// Falls back for good to the real-time clock when the monotonic one is refused.
static clockid_t s_ttmClkId = CLOCK_MONOTONIC;

// Periods are capped here before the expiry is computed, so that no sum
// overflows; a capped time is far beyond every wheel and is refused.
static const BkTTmMsec64 kTTmTimeCap = (BkTTmMsec64)1 << 60;

// Rounds up to a multiple of tick, so that a wheel never starts behind the given time: 1003 with
// tick 10 gives q = 100 + 1 and returns 1010, while 1000 stays 1000. Tick must not be 0.
static inline BkTTmMsec64 ttmRoundUp(BkTTmMsec64 v, xui32 tick) {
    if (v <= 0)
        return 0;
    BkTTmMsec64 q = v / tick + ((v % tick) != 0 ? 1 : 0);
    return q * tick;
}

// A tick that is not in the table gets index 0, the same as a tick of 1, and so would share its
// places.
static xui32 ttmResIdx(xui32 tick) {
    for (xui32 i = 0; i < sizeof g_BkTTmResTick / sizeof g_BkTTmResTick[0]; i++)
        if (g_BkTTmResTick[i] == tick)
            return i;
    return 0;
}

// Gives 1024 for 1000 and 1 for 0. Above 2^31 the shift would drop to 0 and the loop would not
// end; mInitSlots bounds the count well below that first.
static xui32 ttmPow2AtLeast(xui32 n) {
    xui32 p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

// ---------------------------------------------------------------------------
// Clock

int bkTTmGetMonotonicLinux(timespec* tp) {
    // Returns 0 with tp filled, or -1. A fallback changes s_ttmClkId for later calls too, so they
    // go straight to the real-time clock.
    if (bkClockGetTime(s_ttmClkId, tp) == 0)
        return 0;
    // errno is saved before logging, because the log call may overwrite it and both the message
    // and the fallback test need it.
    int err = errno;
    BKAPPLOG(LOG_CRIT, "bkTTmGetMonotonicLinux: clock_gettime clk_id=%d fail(%d):%s",
             (int)s_ttmClkId, err, strerror(err));
    // EINVAL means the clock id itself is not supported, the one error another clock can cure.
    // Testing for the monotonic id limits this to a single switch.
    if (s_ttmClkId == CLOCK_MONOTONIC && err == EINVAL) {
        s_ttmClkId = CLOCK_REALTIME;
        BKAPPLOG(LOG_CRIT, "bkTTmGetMonotonicLinux: new clk_id=%d", (int)s_ttmClkId);
        if (bkClockGetTime(s_ttmClkId, tp) == 0)
            return 0;
        BKAPPLOG(LOG_CRIT, "bkTTmGetMonotonicLinux: clock_gettime clk_id=%d fail(%d):%s",
                 (int)s_ttmClkId, EINVAL, strerror(EINVAL));
    }
    // The time was not read: never hand back an unfilled record as a reading.
    return -1;
}

xi32 bkTTmGetHighResClk(timeval* tv, Boolean useCache) {
    if (tv == nullptr) {
        BKAPPLOG(LOG_CRIT, "bkTTmGetHighResClk: tv is NULL");
        return -1;
    }
    // Splits the cached nanoseconds without touching the clock: 1234567890 becomes 1 second and
    // 234567 microseconds. Before any successful reading this yields time 0 and still returns
    // success.
    if (useCache) {
        tv->tv_sec = g_CacheHighResClk / 1000000000LL;
        tv->tv_usec = (g_CacheHighResClk % 1000000000LL) / 1000;
        return 0;
    }
    timespec ts;
    if (bkTTmGetMonotonicLinux(&ts) != 0)
        return -1;
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    g_CacheHighResClk = (BkTTmClkHR)ts.tv_sec * 1000000000LL + ts.tv_nsec;
    return 0;
}

// Unlike the timeval form, a failure shows here as the value 0, which is also what an unfilled
// cache returns.
BkTTmClkHR bkTTmGetHighResClk(Boolean useCache) {
    if (useCache)
        return g_CacheHighResClk;
    timespec ts;
    if (bkTTmGetMonotonicLinux(&ts) != 0)
        return 0;
    g_CacheHighResClk = (BkTTmClkHR)ts.tv_sec * 1000000000LL + ts.tv_nsec;
    return g_CacheHighResClk;
}

// ---------------------------------------------------------------------------
// Wheels

static void bkTTmUnitTickHandle(BkWorld* pWorld, BkSensorTimer* sensor) {
    (void)pWorld;
    // The sensor's callback carries its wheel in mUserPtr, set by BkTTmEntity::mInit. Just root
    // wheels register a sensor, so one call here drives a whole cascade.
    if (sensor == nullptr) {
        BKLOG(LOG_MIN, "Invalid NULL Input for sensor");
        return;
    }
    if (sensor->mUserPtr == nullptr) {
        BKLOG(LOG_MIN, "Invalid NULL mUserPtr from BkSensorTimer");
        return;
    }
    static_cast<BkTTmEntity*>(sensor->mUserPtr)->mUnitTickHandle();
}

// The null and zero values let a wheel whose set-up failed half way be deleted, which mMakeRes
// relies on.
BkTTmEntity::BkTTmEntity()
    : mWorld(nullptr), mTickMsec(0), mGrowPercent(0), mTickArray(nullptr), mTickArrayCnt(0),
      mCurrentTick(0), mCurrentTickIdx(0), mIsValid(uFalse), mSensorTimer(nullptr),
      mCascadeRoot(nullptr), mCascadeParent(nullptr), mCascadeChild(nullptr), mMemPool(nullptr),
      mCurTicks(0), mShift(0), mSlotMask(0), mRangeCnt(0), mResIdx(0), mLevel(0), mPlace(0),
      mDirectMaxMsec(0) {}

// The entry arrays come from realloc and are released with free, the slots themselves from new[].
// Nodes still filed here are not freed, since they come from the pool.
BkTTmEntity::~BkTTmEntity() {
    for (xui32 i = 0; mTickArray != nullptr && i < mTickArrayCnt; i++)
        free(mTickArray[i].mEntries);
    delete[] mTickArray;
}

void BkTTmTimingWheel::mInit(BkTTmEntity* entity) {
    mEntries = nullptr;
    mFirst = mLen = mCap = mNodeCnt = mBusy = 0;
    mIdx = BK_TTM_NO_SLOT;
    mPlace = entity != nullptr ? (xui8)entity->mPlace : 0;
}

// Detaches the nodes without freeing them. The mHolds test keeps a hole's stale pointer from
// marking a node that has since been filed elsewhere.
void BkTTmTimingWheel::mClear() {
    for (xui32 i = mFirst; i < mLen; i++) {
        if (mHolds(mEntries[i], i))
            mEntries[i]->mSlotIdx = BK_TTM_NO_SLOT;
        mEntries[i] = nullptr;
    }
    mFirst = mLen = mNodeCnt = 0;
}

// Room for one more node at the end: the holes are packed away when they
// are at least half of the slot (and the slot is not being processed), else
// the slot doubles. Slot memory is kept for the next nodes, like nodes.
Boolean BkTTmTimingWheel::mMakeRoom() {
    // Packing keeps the nodes in order: with mLen 8 and 4 nodes left, they move to positions 0 to
    // 3 and four places are free without any allocation. A busy slot is left alone because
    // mUnitTickHandle is still walking its positions.
    if (!mBusy && mLen > 0 && mNodeCnt <= mLen / 2) {
        xui32 j = 0;
        for (xui32 i = mFirst; i < mLen; i++) {
            BkTTmNode* node = mEntries[i];
            if (!mHolds(node, i))
                continue;
            // A node records its own position, so mSlotPos has to follow the move or the node
            // could no longer be found in its slot.
            mEntries[j] = node;
            node->mSlotPos = j++;
        }
        mFirst = 0;
        mLen = j;
        if (mLen < mCap)
            return uTrue;
    }
    // Capacities run 8, 16, 32 and so on. Should the doubling wrap to 0, the test cap > mCap fails
    // and the growth is treated as an allocation failure.
    xui32 cap = mCap == 0 ? 8 : mCap * 2;
    BkTTmNode** entries =
        cap > mCap ? static_cast<BkTTmNode**>(realloc(mEntries, (size_t)cap * sizeof(BkTTmNode*)))
                   : nullptr;
    if (entries == nullptr) {
        BKAPPLOG(LOG_CRIT, "BkTTmTimingWheel Alloc fail");
        return uFalse;
    }
    // Stored only after success, because a failed realloc leaves the old array valid and still in
    // use.
    mEntries = entries;
    mCap = cap;
    return uTrue;
}

// Sets up the geometry shared by mInit and mInitDetached, without starting a root's time. For a
// coarser wheel the finer one must already be started, since its current time is read here.
Boolean BkTTmEntity::mInitSlots(xui32 tickTimeMsec, BkTTmMsec64 maxTimeMsec, BkTTmEntity* cascade) {
    BKAPPLOG(LOG_CRIT, "BkTTmEntity::mInit: tickTimeMsec=%d maxTimeMsec=%lld", tickTimeMsec,
             (long long)maxTimeMsec);
    // A node names its slot in 16 bits (BK_TTM_NO_SLOT for none).
    if (tickTimeMsec == 0 || maxTimeMsec < 1 ||
        maxTimeMsec / tickTimeMsec >= (BkTTmMsec64)BK_TTM_NO_SLOT / 2) {
        BKAPPLOG(LOG_CRIT, "BkTTmTimingWheel Alloc fail");
        return uFalse;
    }
    // A coarser wheel moves one slot per revolution of the finer one, and
    // counts in a power of two of the root's ticks.
    xui32 shift = 0;
    // The 100 msec cascade shows the rule: the root spans 4096 slots of 100 msec, so the next tick
    // must be 409600, a ratio of 4096 and a shift of 12. The third wheel's tick of 209715200 gives
    // a ratio of 2097152 and a shift of 21.
    if (cascade != nullptr) {
        xui32 rootTick = cascade->mCascadeRoot->mTickMsec;
        BkTTmMsec64 finerSpan = (BkTTmMsec64)cascade->mTickMsec * cascade->mTickArrayCnt;
        xui32 ratio = tickTimeMsec / rootTick;
        if (tickTimeMsec % rootTick != 0 || finerSpan != tickTimeMsec ||
            (ratio & (ratio - 1)) != 0) {
            BKAPPLOG(LOG_CRIT, "BkTTmTimingWheel Alloc fail");
            return uFalse;
        }
        while ((1u << shift) < ratio)
            shift++;
        // Levels stop at 2. mPlace reserves four numbers for a resolution, so a deeper cascade
        // would run into the places of the next one.
        if (cascade->mLevel >= 2) {
            BKAPPLOG(LOG_CRIT, "BkTTmTimingWheel Alloc fail");
            return uFalse;
        }
    }
    // Keeps two counts: 5000 msec at tick 5 gives range 1000, which limits what is accepted, and
    // an array of 1024, which makes the mask work.
    xui32 range = (xui32)(maxTimeMsec / tickTimeMsec + ((maxTimeMsec % tickTimeMsec) ? 1 : 0));
    xui32 cnt = ttmPow2AtLeast(range);
    mTickArray = new (std::nothrow) BkTTmTimingWheel[cnt];
    if (mTickArray == nullptr) {
        BKAPPLOG(LOG_CRIT, "BkTTmTimingWheel Alloc fail");
        return uFalse;
    }
    mTickMsec = tickTimeMsec;
    mTickArrayCnt = cnt;
    mSlotMask = cnt - 1;
    mRangeCnt = range;
    mShift = shift;
    // Times of up to range - 1 ticks, rounded up, stay in this wheel.
    mDirectMaxMsec = (xui64)(range - 1) * tickTimeMsec;
    mCascadeChild = nullptr;
    mCascadeParent = cascade;
    // Rounding up makes the coarser wheel's current slot the next one due. With the root at
    // 1000000 msec (tick 10000, slot 1808) the second wheel starts at 1228800, which is tick 12288
    // and slot 3; the root reaches slot 0 at just that tick and then has slot 3 drained.
    if (cascade != nullptr) {
        cascade->mCascadeChild = this;
        mCurrentTick = ttmRoundUp(cascade->mCurrentTick, tickTimeMsec);
        mCascadeRoot = cascade->mCascadeRoot;
        mResIdx = mCascadeRoot->mResIdx;
        mLevel = cascade->mLevel + 1;
        mPlace = mResIdx * 4 + mLevel;
        mCurTicks = mCurrentTick / mCascadeRoot->mTickMsec;
        BKAPPLOG(LOG_CRIT, "BkTTmEntity::mInit set cascade callback");
    } else {
        // mPlace is the resolution index times 4 plus the level: the 100 msec wheels have index 4
        // and take places 16, 17 and 18.
        mResIdx = ttmResIdx(tickTimeMsec);
        mLevel = 0;
        mPlace = mResIdx * 4;
    }
    // A slot knows its place, to tell its nodes from the holes.
    for (xui32 i = 0; i < cnt; i++) {
        mTickArray[i].mInit(this);
        mTickArray[i].mIdx = (xui16)i;
    }
    return uTrue;
}

// The root's wheel time from a time in milliseconds.
static void ttmStartRoot(BkTTmEntity* w, BkTTmMsec64 ms) {
    w->mCurrentTick = ttmRoundUp(ms, w->mTickMsec);
    w->mCurTicks = w->mCurrentTick / w->mTickMsec;
    w->mCascadeRoot = w;
}

// A root wheel gets a sensor and starts at the clock's present time; a coarser one needs neither,
// being ticked by the finer wheel. On failure the wheel stays invalid and the caller has to delete
// it.
Boolean BkTTmEntity::mInit(xui32 tickTimeMsec, BkTTmMsec64 maxTimeMsec, BkTTmEntity* cascade) {
    if (!mInitSlots(tickTimeMsec, maxTimeMsec, cascade))
        return uFalse;
    if (cascade == nullptr) {
        BKAPPLOG(LOG_CRIT, "BkTTmEntity::mInit set sensor timer callback");
        BkSensorTimerOpt opt;
        bkSensorTimerOptSetDefault(&opt);
        opt.mHandleTimer = bkTTmUnitTickHandle;
        opt.mInitial = 10;
        opt.mReload = tickTimeMsec;
        // The sensor keeps a bare pointer to this wheel, so it must be unregistered before the
        // wheel is deleted.
        opt.mUserPtr = this;
        BkRtn rtn = bkWorldRegister(mWorld, &opt, &mSensorTimer);
        if (rtn != bkRtn_SUCCESS || mSensorTimer == nullptr) {
            BKLOG(LOG_MIN, "BkTTmEntity::mInit : sensor timer register fail(%u)", (unsigned)rtn);
            mSensorTimer = nullptr;
            return uFalse;
        }
        // A failed reading gives 0 and the wheel then starts at tick 0. Expiries are counted from
        // mCurTicks, so periods keep their length.
        BkTTmClkHR ns = bkTTmGetHighResClk(uFalse);
        ttmStartRoot(this, ns / 1000000);
    }
    // For a root the shift is 0 and this is simply the tick modulo the array size: tick 10000 in
    // 4096 slots is slot 1808.
    mCurrentTickIdx = (xui32)(mCurTicks >> mShift) & mSlotMask;
    mIsValid = uTrue;
    return uTrue;
}

// Registers no sensor and reads no clock: the caller supplies the start time and has to call
// mUnitTickHandle on the root itself. startMsec is ignored for a coarser wheel, which takes its
// time from the finer one.
Boolean BkTTmEntity::mInitDetached(xui32 tickTimeMsec, BkTTmMsec64 maxTimeMsec,
                                   BkTTmEntity* cascade, BkTTmMsec64 startMsec) {
    if (!mInitSlots(tickTimeMsec, maxTimeMsec, cascade))
        return uFalse;
    if (cascade == nullptr)
        ttmStartRoot(this, startMsec);
    mCurrentTickIdx = (xui32)(mCurTicks >> mShift) & mSlotMask;
    mIsValid = uTrue;
    return uTrue;
}

// The arming path's lines, out of the way of the path itself.
#define TTM_COLD __attribute__((noinline, cold))

static TTM_COLD void ttmTraceSetRequest(BkTTmEntity* w, BkTTmMsec64 timeMsec, xui32 repeatNum,
                                        void* userPtr, void* arg, xui16 argSize,
                                        BkTTmHandle tTmHandle, xui16 chunkSize) {
    BKLOG(LOG_DEB3,
          "mSet(%p): timeMsec=%lld repeatNum=%u userPtr=%p arg=%p argSize=%u tTmHandle=%p "
          "chunkSize=%u",
          (void*)w, (long long)timeMsec, repeatNum, userPtr, arg, (unsigned)argSize,
          (void*)tTmHandle, (unsigned)chunkSize);
}

static TTM_COLD void ttmTraceSetDone(xui32 id, BkTTmMsec64 timeMsec, xui32 repeatNum, void* userPtr,
                                     void* arg, xui16 argSize, BkTTmHandle tTmHandle,
                                     xui16 chunkSize) {
    BKLOG(LOG_DEB1,
          "mSet: tmid=%08x timeMsec=%lld repeatNum=%d userPtr=%08x arg=%p argSize=%d tTmHandle=%p "
          "chunkSize=%d",
          id, (long long)timeMsec, (int)repeatNum, TTM_PX(userPtr), arg, (int)argSize,
          (void*)tTmHandle, (int)chunkSize);
}

// A request that no node is taken for: the line that says why; 0.
static TTM_COLD xui32 ttmRefuseSet(BkTTmEntity* w, BkTTmMsec64 timeMsec, xui16 argSize,
                                   BkTTmHandle tTmHandle) {
    // The tests repeat those of ttmArm, so reaching the last branch means that the arguments were
    // fine and the pool gave no node.
    if (argSize > w->mMemPool->mMaxArgSize) {
        BKAPPLOG(LOG_CRIT, "BkTTmEntity::mSet invalid argSize=%d", (int)argSize);
    } else if (timeMsec < 1) {
        BKAPPLOG(LOG_CRIT, "BkTTmEntity::mSet(%p) invalid timeMsec=%d mTickMsec=%d", (void*)w,
                 (int)timeMsec, w->mTickMsec);
    } else if (tTmHandle == nullptr) {
        // Without a handler the timer would crash the loop when it fires.
        BKAPPLOG(LOG_CRIT, "BkTTmEntity::mSet(%p) invalid tTmHandle=%p", (void*)w,
                 (void*)tTmHandle);
    } else {
        BKAPPLOG(LOG_CRIT, "BkTTmEntity::mSet node alloc fail");
    }
    return 0;
}

// Arming on a root wheel (BkTTmEntity::mSet); kept inline for the
// operations of a world's timer set.
static TTM_INLINE xui32 ttmArm(BkTTmEntity* w, BkTTmMsec64 timeMsec, xui32 repeatNum, void* userPtr,
                               void* arg, xui16 argSize, BkTTmHandle tTmHandle, xui16 chunkSize) {
    // Arming takes a node, fills it and files it through mInsert. The result is the timer's id, or
    // 0 when nothing was armed, and on that path no node is kept.
    if (__builtin_expect((g_logLev & LOG_DEB3) != 0, 0))
        ttmTraceSetRequest(w, timeMsec, repeatNum, userPtr, arg, argSize, tTmHandle, chunkSize);
    BkTTmMemPool* pool = w->mMemPool;
    if (__builtin_expect(argSize > pool->mMaxArgSize || timeMsec < 1 || tTmHandle == nullptr, 0))
        return ttmRefuseSet(w, timeMsec, argSize, tTmHandle);
    // chunkSize can ask for a bigger node than the argument needs, but not a smaller one: argSize
    // 40 with chunkSize 16 allocates for 40.
    xui32 size = argSize > chunkSize ? argSize : chunkSize;
    BkTTmNode* node = pool->mAlloc(size);
    if (__builtin_expect(node == nullptr, 0))
        return ttmRefuseSet(w, timeMsec, argSize, tTmHandle);
    BkTTmMsec64 ticks = bkTTmTicksOf(timeMsec < kTTmTimeCap ? timeMsec : kTTmTimeCap, w->mTickMsec);
    // The count becomes signed here. In mUnitTickHandle 1 means the last call, larger values count
    // down, and 0 or a negative value repeats until the handler or a cancel stops it.
    node->mRemainRpt = (xi32)repeatNum;
    node->mUserPtr = userPtr;
    node->mTTmHandle = tTmHandle;
    // No wheel reaches 2^32 ticks: a longer period is refused by mInsert.
    node->mGivenTicks = ticks <= (BkTTmMsec64)UINT32_MAX ? (xui32)ticks : UINT32_MAX;
    node->mPlace = (xui8)w->mPlace;
    // Counted from the tick being processed or due next: at mCurTicks 100 a period of 3 ticks
    // expires at 103.
    node->mExpireTick = w->mCurTicks + ticks;
    // The argument is copied into the node, so the caller's buffer may go away after the call. A
    // null arg with a nonzero argSize is stored as size 0.
    if (arg != nullptr) {
        node->mArgSize = argSize;
        memcpy(node->mArg, arg, argSize);
    } else {
        node->mArgSize = 0;
    }

    BkTTmTmID id = w->mInsert(node);
    // The node is in no slot after a refusal, so it goes straight back to the pool here.
    if (id.mID == 0) {
        BKLOG(LOG_MIN, "mSet: Fail");
        pool->mFree(node);
        return 0;
    }
    if (__builtin_expect((g_logLev & LOG_DEB1) != 0, 0))
        ttmTraceSetDone(id.mID, timeMsec, repeatNum, userPtr, arg, argSize, tTmHandle, chunkSize);
    return id.mID;
}

xui32 BkTTmEntity::mSet(BkTTmMsec64 timeMsec, xui32 repeatNum, void* userPtr, void* arg,
                        xui16 argSize, BkTTmHandle tTmHandle, xui16 chunkSize) {
    return ttmArm(this, timeMsec, repeatNum, userPtr, arg, argSize, tTmHandle, chunkSize);
}

// The usual case: the expiry lies within this wheel. At mCurTicks 2000 on the 5 msec wheel, expiry
// 2150 is 150 slots ahead, below the range of 1000, and lands in slot 2150 & 1023 = 102.
BkTTmTmID BkTTmEntity::mInsert(BkTTmNode* node) {
    BkTTmMsec64 diff = node->mExpireTick - mCurTicks;
    if (diff >= 0 && (xui64)(diff >> mShift) < mRangeCnt) {
        xui32 idx = (xui32)(node->mExpireTick >> mShift) & mSlotMask;
        // Slot and place are written before the node is handed to the slot, and together they are
        // how a later cancel finds it. The id is read after the insert has succeeded.
        node->mSlotIdx = (xui16)idx;
        node->mPlace = (xui8)mPlace;
        if (!mTickArray[idx].mInsert(node)) {
            BkTTmTmID none;
            none.mID = 0;
            return none;
        }
        return node->mTmID;
    }
    return mInsertSlow(node);
}

// A node due before this wheel's time, or beyond its reach.
BkTTmTmID BkTTmEntity::mInsertSlow(BkTTmNode* node) {
    BkTTmTmID none;
    none.mID = 0;
    const BkTTmMsec64 rootTick = g_BkTTmResTick[mResIdx];
    BkTTmMsec64 diff = node->mExpireTick - mCurTicks;
    BkTTmMsec64 off64 = diff / ((BkTTmMsec64)1 << mShift);
    // Saturate rather than wrap: a far expiry must stay out of range.
    if (off64 > INT32_MAX)
        off64 = INT32_MAX;
    else if (off64 < INT32_MIN)
        off64 = INT32_MIN;
    xi32 offset = (xi32)off64;

    // A coarser wheel cannot fire anything itself, so a node already late for it is passed to the
    // finer wheel.
    if (offset < 0 && mCascadeParent != nullptr) {
        BKAPPLOG(LOG_CRIT,
                 "mInsert(%p): expire??? offset=%d mTickMsec=%d given=%lld cur=%lld expire=%lld "
                 "diff=%lld",
                 (void*)this, offset, mTickMsec, (long long)node->mGivenTimeMsec(),
                 (long long)mCurrentTick, (long long)(node->mExpireTick * rootTick),
                 (long long)(diff * rootTick));
        mPrint(LOG_CRIT, __FILE_NAME__, __LINE__, 0);
        return mCascadeParent->mInsert(node);
    }
    xui32 idx;
    if (offset < 0) {
        BKLOG(LOG_DEB1, "mInsert(%p): ADJUST offset=%d arr=%d curidx=%d ch1idx=%d", (void*)this,
              offset, mRangeCnt, mGeomIdx(),
              mCascadeChild != nullptr ? (int)mCascadeChild->mGeomIdx() : -1);
        // An overdue node on the root goes one slot ahead, not into the current slot, which may be
        // in the middle of being drained.
        offset = 1;
        idx = (mCurrentTickIdx + 1) & mSlotMask;
    } else {
        idx = (xui32)(node->mExpireTick >> mShift) & mSlotMask;
    }
    // Too far for this wheel: the next coarser one tries, and the last one refuses. The 10 msec
    // wheel has a range of 1000 and no coarser wheel, so 9990 msec is accepted and 10000 is not.
    if ((xui32)offset >= mRangeCnt) {
        if (mCascadeChild != nullptr) {
            BKLOG(LOG_DEB3, "mInsert(%p): cascaded offset=%d arr=%d", (void*)this, offset,
                  mRangeCnt);
            return mCascadeChild->mInsert(node);
        }
        BKLOG(LOG_MIN, "mInsert(%p): No cascade, duration is out of range", (void*)this);
        return none;
    }
    node->mSlotIdx = (xui16)idx;
    node->mPlace = (xui8)mPlace;
    if (!mTickArray[idx].mInsert(node))
        return none;
    return node->mTmID;
}

void BkTTmEntity::mUnitTickHandle() {
    // At slot 0 a new revolution begins, and the coarser wheel must pour its due slot into this
    // one first. Nodes that expire on this very tick arrive in slot 0 that way; draining first
    // would leave them waiting a whole revolution.
    if (mCurrentTickIdx == 0 && mCascadeChild != nullptr)
        mCascadeChild->mUnitTickHandle();

    BkTTmTimingWheel* slot = &mTickArray[mCurrentTickIdx];
    if (mCascadeParent != nullptr && slot->mNodeCnt != 0)
        BKLOG(LOG_DEB1, "CASCADE CNT=%d", slot->mNodeCnt);

    // Handlers may set and cancel timers, also in this slot: re-read it for
    // every node. Positions in the slot stay put until it is done.
    slot->mBusy = 1;
    while (slot->mNodeCnt != 0) {
        // The node leaves the slot before its handler runs, so a cancel from inside the handler
        // cannot unlink it again and takes the path of ttmCancelOther instead.
        BkTTmNode* node = slot->mDeleteFirst();
        // The count promises nodes but none was found. Clearing the slot ends the loop, which
        // would otherwise spin on the same count.
        if (node == nullptr) {
            if (g_logLev & LOG_CRIT) {
                BKAPPLOG(LOG_CRIT, "================================================");
                BKAPPLOG(LOG_CRIT, "mUnitTickHandle: mDeleteFirst error NodeCnt=%d mList=%p",
                         slot->mNodeCnt, (void*)nullptr);
                BKAPPLOG(LOG_CRIT, "================================================");
            }
            slot->mClear();
            break;
        }
        // A coarser wheel calls no handlers. It refiles the node by its unchanged expiry in the
        // finer wheel, and a node refused there is freed so that it does not leak.
        if (mCascadeParent != nullptr) {
            if (mCascadeParent->mInsert(node).mID == 0)
                mMemPool->mFree(node);
            continue;
        }
        // Goes round again just for a repeating timer that is behind. With expiry 95, period 2 and
        // current tick 100 the handler runs for 95, 97 and 99, and the node is then filed at 101.
        for (;;) {
            // Built afresh for each call and not read back, so a handler's changes to these fields
            // have no effect on the timer. mArg is the node's own storage and must not be used
            // once the timer is freed.
            BkTTm ttm;
            ttm.mTmID = node->mTmID.mID;
            ttm.mGivenTimeMsec = (BkTTmMsec64)node->mGivenTicks * mTickMsec;
            ttm.mRemainRpt = node->mRemainRpt;
            ttm.mUserPtr = node->mUserPtr;
            ttm.mArg = node->mArg;
            ttm.mArgSize = node->mArgSize;
            ttm.mWorld = mWorld;
            // Marks the node as being in its handler, so that a cancel of its own id sets
            // mIsDeletePending and leaves the freeing to this loop. Freeing it during the call
            // would leave node dangling below.
            node->mIsCallbacking = 1;
            node->mIsDeletePending = 0;
            Boolean ret = node->mTTmHandle(&ttm);
            node->mIsCallbacking = 0;

            // A timer ends when it was cancelled during the call, when the handler returned
            // anything but uTrue, or when this was its last run. A repeat count of 3 shows the
            // handler 3, 2 and 1 before the node is freed.
            if (node->mIsDeletePending || ret != uTrue || node->mRemainRpt == 1) {
                node->mIsDeletePending = 0;
                BKLOG(LOG_DEB1, "mUnitTickHandle: Cancel TmID=0x%08x remain=%d ret=%d",
                      node->mTmID.mID, node->mRemainRpt, (int)ret);
                mMemPool->mFree(node);
                break;
            }
            BKLOG(LOG_DEB3, "mUnitTickHandle: Set Again TmID=0x%08x remain=%d ret=%d",
                  node->mTmID.mID, node->mRemainRpt, (int)ret);
            if (node->mRemainRpt > 0)
                node->mRemainRpt--;
            // The next expiry is counted from the previous one, not from the present, so late
            // ticks do not add up to a drift.
            node->mExpireTick += node->mGivenTicks;
            if (node->mExpireTick < mCurTicks)
                continue;
            if (mInsert(node).mID == 0)
                mMemPool->mFree(node);
            break;
        }
    }
    // Every node of the slot has left it.
    slot->mBusy = 0;
    // Leftover holes are dropped and the slot is filled from position 0 next time, keeping its
    // memory.
    slot->mFirst = slot->mLen = 0;
    // Time moves on only after the slot is drained. A handler that arms a one-tick timer thus gets
    // the next slot, and no accepted period of at least one tick can land in the slot being
    // emptied.
    mCurrentTick += mTickMsec;
    mCurTicks += (BkTTmMsec64)1 << mShift;
    mCurrentTickIdx = (mCurrentTickIdx + 1) & mSlotMask;
}

// Cancelling an id that names no timer in a slot: the full check, which
// says what is wrong with the id, and the cancel inside a handler.
static TTM_COLD Boolean ttmCancelOther(BkTTmMemPool* pool, xui32 tmID) {
    // Returns uTrue if the timer was removed or will be when its handler returns. An unknown id,
    // or a second cancel during the same handler call, gives uFalse.
    BkTTmTmID id;
    id.mID = tmID;
    BkTTmNode* node = pool->mIdList.mGetBkTTmData(id);
    if (node == nullptr) {
        BKLOG(LOG_MIN, "mCancel id not found id=%08x", tmID);
        return uFalse;
    }
    if (node->mIsDeletePending) {
        BKLOG(LOG_MIN,
              "mGetBkTTmData: Fail: mIsDeletePending is already set tmid=%08x mNext=%p mPrev=%p",
              tmID, (void*)nullptr, (void*)nullptr);
        return uFalse;
    }
    // The handler's node is in no slot and still in use by mUnitTickHandle, so it is just marked;
    // that loop frees it after the handler returns.
    if (node->mIsCallbacking) {
        node->mIsDeletePending = 1;
        BKLOG(LOG_DEB3,
              "mGetBkTTmData: OK: callbackstate set mIsDeletePending tmid=%08x mNext=%p mPrev=%p",
              tmID, (void*)nullptr, (void*)nullptr);
        return uTrue;
    }
    // The id check passes only nodes in a slot or in their handler.
    pool->mOwner->mSlotOf(node)->mDelete(node);
    pool->mFree(node);
    BKLOG(LOG_DEB3, "mCancel END id=%08x", tmID);
    return uTrue;
}

// Cancelling (BkTTmEntity::mCancel), kept inline for the operations of a
// world's timer set: a timer in a slot is unlinked and freed at once.
static TTM_INLINE Boolean ttmCancel(BkTTmMemPool* pool, xui32 tmID) {
    BKLOG(LOG_DEB1, "mCancel id=%08x", tmID);
    // mFindArmed settles the common case of a node in a slot; whatever it does not find gets the
    // slower check with its log lines.
    BkTTmNode* node = pool->mIdList.mFindArmed(tmID);
    if (__builtin_expect(node == nullptr, 0))
        return ttmCancelOther(pool, tmID);
    // Unlinking has to come before freeing, or the slot would still point to a node that the pool
    // can hand out again.
    pool->mOwner->mSlotOf(node)->mDelete(node);
    pool->mFree(node);
    BKLOG(LOG_DEB3, "mCancel END id=%08x", tmID);
    return uTrue;
}

Boolean BkTTmEntity::mCancel(BkTTmMemPool* pool, xui32 tmID) {
    return ttmCancel(pool, tmID);
}

// The node stays owned by the pool and the pointer holds until the timer is freed. Returns null
// for an id that is not found.
BkTTmNode* BkTTmEntity::mGetNode(BkTTmMemPool* pool, xui32 tmID) {
    BkTTmTmID id;
    id.mID = tmID;
    BkTTmNode* node = pool->mIdList.mGetBkTTmData(id);
    if (node == nullptr)
        BKLOG(LOG_MIN, "mGetNode : id not found id=%08x", tmID);
    return node;
}

// The dumps and trace lines show the wheel as its geometry has it: mRangeCnt
// slots, the current one (mCurrentTick / tick) modulo that count. Every node
// lies less than mRangeCnt slots ahead of the current one, so the slot d
// places ahead in the array is the geometry's slot d places ahead.
xui32 BkTTmEntity::mGeomIdx() const {
    // At tick 2150 on the 5 msec wheel this gives 2150 % 1000 = 150, while the array index is 102.
    // A wheel without slots gives 0 and so avoids a division by zero.
    return mRangeCnt == 0 ? 0 : (xui32)((xui64)(mCurTicks >> mShift) % mRangeCnt);
}

void BkTTmEntity::mPrintOne(unsigned lev, const char* pFile, int line) {
    uLogGen(lev, pFile, line,
            "BkTTmEntity: this=%p ticMsec=%d arrCnt=%d curTick=%lld curTickIdx=%d\n\t\tmIsValid=%d "
            "growPercent=%d mTickArray=%p mMemPool=%p mSensorTimer=%p mCascadeParent=%p "
            "mCascadeChild=%p mCascadeRoot=%p",
            (void*)this, mTickMsec, mRangeCnt, (long long)mCurrentTick, mGeomIdx(), (int)mIsValid,
            mGrowPercent, (void*)mTickArray, (void*)mMemPool, (void*)mSensorTimer,
            (void*)mCascadeParent, (void*)mCascadeChild, (void*)mCascadeRoot);
}

void BkTTmEntity::mPrint(unsigned lev, const char* pFile, int line, xui32 detail) {
    // Checked first so that a disabled log level costs no walk over the slots.
    if (!(g_logLev & lev))
        return;
    mPrintOne(lev, pFile, line);
    if (detail) {
        const xui32 cur = mGeomIdx();
        for (xui32 g = 0; g < mRangeCnt; g++) {
            // Distance from the current slot, wrapped at the range: with cur 990, range 1000 and g
            // 5 it is 15, so the slot read is 15 places past mCurrentTickIdx in the array.
            const xui32 ahead = (g + mRangeCnt - cur) % mRangeCnt;
            const BkTTmTimingWheel& slot = mTickArray[(mCurrentTickIdx + ahead) & mSlotMask];
            if (slot.mNodeCnt != 0)
                uLogGen(lev, pFile, line, "wheel[%d]: nodeCnt=%d", g, slot.mNodeCnt);
        }
        xui32 total = 0;
        for (xui32 i = 0; i < mTickArrayCnt; i++)
            total += mTickArray[i].mNodeCnt;
        uLogGen(lev, pFile, line, " nodeCount=%d", total);
    }
    // The coarser wheels get one line each, without slot counts; the total above covers this wheel
    // alone.
    for (BkTTmEntity* e = mCascadeChild; e != nullptr; e = e->mCascadeChild)
        e->mPrintOne(lev, pFile, line);
}

// ---------------------------------------------------------------------------
// Timer set of a world

BkMTmEntity::BkMTmEntity()
    : mMemPool(nullptr), mTTmEnt1Msec(nullptr), mTTmEnt2Msec(nullptr), mTTmEnt5Msec(nullptr),
      mTTmEnt10Msec(nullptr), mTTmEnt100Msec(nullptr), mTTmEnt100Msec1(nullptr),
      mTTmEnt100Msec2(nullptr), mWorld(nullptr) {
    memset(mWheelOf, 0, sizeof mWheelOf);
    // The constructor cannot report a failed allocation, so mMakeRes and bkTTmEntityOf test the
    // pool before using it.
    mMemPool = new (std::nothrow) BkTTmMemPool(BK_TTM_MAX_ARG_SIZE, 10);
    // The pool leads back to this set, which is how the cancel functions get from a node to its
    // slot through mSlotOf.
    if (mMemPool != nullptr)
        mMemPool->mOwner = this;
}

BkMTmEntity::~BkMTmEntity() {
    // The global shortcut must not outlive the set it points to.
    if (g_BkTTmReadySet == this)
        g_BkTTmReadySet = nullptr;
    // Deleting a wheel releases its slot arrays without touching the nodes, and the pool they came
    // from goes last.
    delete mTTmEnt1Msec;
    delete mTTmEnt2Msec;
    delete mTTmEnt5Msec;
    delete mTTmEnt10Msec;
    delete mTTmEnt100Msec;
    delete mTTmEnt100Msec1;
    delete mTTmEnt100Msec2;
    delete mMemPool;
}

BkRtn BkMTmEntity::mInitRes(BkWorld* world, BkTTmResolution res) {
    return mMakeRes(world, res, uFalse, 0);
}

// For a set driven by hand: there is no world and no sensor, and time starts at startMsec.
BkRtn BkMTmEntity::mInitDetached(BkTTmResolution res, BkTTmMsec64 startMsec) {
    return mMakeRes(nullptr, res, uTrue, startMsec);
}

BkRtn BkMTmEntity::mMakeRes(BkWorld* world, BkTTmResolution res, Boolean detached,
                            BkTTmMsec64 startMsec) {
    // The switch picks the member to fill and the reach of its root wheel. A slot still null
    // afterwards means an unknown resolution.
    BkTTmEntity** slot = nullptr;
    const char* name = nullptr;
    BkTTmMsec64 maxMsec = 0;
    switch (res) {
    case TTM_1Msec:
        slot = &mTTmEnt1Msec;
        name = "TTM_1Msec";
        maxMsec = 2000;
        break;
    case TTM_2Msec:
        slot = &mTTmEnt2Msec;
        name = "TTM_2Msec";
        maxMsec = 2000;
        break;
    case TTM_5Msec:
        slot = &mTTmEnt5Msec;
        name = "TTM_5Msec";
        maxMsec = 5000;
        break;
    case TTM_10Msec:
        slot = &mTTmEnt10Msec;
        name = "TTM_10Msec";
        maxMsec = 10000;
        break;
    case TTM_100Msec:
        slot = &mTTmEnt100Msec;
        name = "TTM_100Msec";
        maxMsec = 409600;
        break;
    }
    // Setting up a resolution twice succeeds and keeps the existing wheels, with the timers
    // already on them.
    if (slot != nullptr && *slot != nullptr)
        return bkRtn_SUCCESS;
    if (slot == nullptr) {
        BKAPPLOG(LOG_CRIT, "bkTTmInit: unknown resolution=%d", (int)res);
        return bkRtn_BADVAL;
    }
    if (mMemPool == nullptr || !mMemPool->mIsValid())
        return bkRtn_RLIMIT;

    if (res != TTM_1Msec)
        BKAPPLOG(LOG_CRIT, "bkTTmInit: %s", name);

    // A resolution counts as set up only when all its wheels are: a failed
    // set-up leaves nothing behind, so a later call can try again.
    BkTTmEntity* wheels[3] = {nullptr, nullptr, nullptr};
    // The enumerator's value serves as the root's tick in msec. For 100 msec, each maximum is the
    // tick of the next wheel: 409600, then 209715200, and the last reaches 107374182400 msec with
    // 512 slots.
    const xui32 ticks[3] = {(xui32)res, 409600, 209715200};
    const BkTTmMsec64 maxima[3] = {maxMsec, 209715200, 107374182400LL};
    int wheelNum = (res == TTM_100Msec) ? 3 : 1;
    Boolean ok = uTrue;
    for (int i = 0; i < wheelNum && ok; i++) {
        BKAPPLOG(LOG_CRIT, "bkTTmInit: %s", name);
        BkTTmEntity* w = new (std::nothrow) BkTTmEntity;
        if (w == nullptr) {
            BKAPPLOG(LOG_CRIT, "BkTTmTimingWheel Alloc fail");
            ok = uFalse;
            break;
        }
        w->mWorld = world;
        w->mIsValid = uFalse;
        wheels[i] = w;
        // Wheels are built from the finest to the coarsest, because mInitSlots takes its span,
        // time and root from the wheel before.
        BkTTmEntity* finer = (i == 0) ? nullptr : wheels[i - 1];
        ok = detached ? w->mInitDetached(ticks[i], maxima[i], finer, startMsec)
                      : w->mInit(ticks[i], maxima[i], finer);
        w->mMemPool = mMemPool;
    }
    if (!ok) {
        // The sensor calls into wheels[0], so it is unregistered before the wheels are deleted.
        // The coarser ones have no sensor of their own.
        if (wheels[0] != nullptr && wheels[0]->mSensorTimer != nullptr)
            bkWorldUnregister(world, wheels[0]->mSensorTimer);
        for (int i = 0; i < 3; i++)
            delete wheels[i];
        return bkRtn_RLIMIT;
    }
    *slot = wheels[0];
    // Wheels become visible to mSlotOf and to arming only here, once the whole set-up has
    // succeeded.
    for (int i = 0; i < wheelNum; i++)
        mWheelOf[wheels[i]->mPlace] = wheels[i];
    if (res == TTM_100Msec) {
        mTTmEnt100Msec1 = wheels[1];
        mTTmEnt100Msec2 = wheels[2];
    }
    return bkRtn_SUCCESS;
}

BkRtn BkMTmEntity::mSetTimerFull(BkTTmMsec64 timeMsec, xui32 repeatNum, BkTTmHandle handle,
                                 void* userPtr, xui32* tmId, void* arg, xui16 argSize,
                                 BkTTmResolution res, xui16 chunkSize) {
    // tmId is required because it carries the result. It is zeroed before the other checks, so a
    // failure leaves 0 there and not an old id.
    if (tmId == nullptr) {
        BKLOG(LOG_MIN, "bkTTmSet : invalid input(%p)", (void*)tmId);
        return bkRtn_BADARG;
    }
    *tmId = 0;
    BkTTmEntity* root = nullptr;
    switch (res) {
    case TTM_1Msec:
    case TTM_2Msec:
    case TTM_5Msec:
    case TTM_10Msec:
    case TTM_100Msec:
        // Arming does not create wheels: a known resolution that was never set up gives
        // bkRtn_NOTALLOC.
        root = mRoot(res);
        if (root == nullptr)
            return bkRtn_NOTALLOC;
        // The other resolutions also end in bkRtn_BADVAL for such a time, but through ttmArm,
        // which logs the refusal.
        if (res == TTM_100Msec && timeMsec < 1)
            return bkRtn_BADVAL;
        break;
    default:
        BKAPPLOG(LOG_CRIT, "bkTTmSet: invalid resolution=%d", (int)res);
        return bkRtn_BADVAL;
    }
    *tmId = ttmArm(root, timeMsec, repeatNum, userPtr, arg, argSize, handle, chunkSize);
    return *tmId != 0 ? bkRtn_SUCCESS : bkRtn_BADVAL;
}

BkRtn BkMTmEntity::mCancelTimerFull(xui32 tmId) {
    // The outcome of the cancel is not passed on, so callers get bkRtn_SUCCESS for an unknown id
    // too; the log tells the difference.
    ttmCancel(mMemPool, tmId);
    return bkRtn_SUCCESS;
}

BkRtn BkMTmEntity::mGetUserTTm(xui32 tmId, BkTTm* ttm) {
    BkTTmNode* node = BkTTmEntity::mGetNode(mMemPool, tmId);
    if (node == nullptr) {
        BKAPPLOG(LOG_MIN, "bkMTmGetUserPtr : pNode is NULL");
        return bkRtn_BADARG;
    }
    // A snapshot of the timer, except for mArg, which refers to the node's storage and is good
    // only as long as the timer exists. ttm must not be null; bkMTmGetUserTTm checks that.
    ttm->mTmID = node->mTmID.mID;
    ttm->mGivenTimeMsec = node->mGivenTimeMsec();
    ttm->mRemainRpt = node->mRemainRpt;
    ttm->mUserPtr = node->mUserPtr;
    ttm->mArg = node->mArg;
    ttm->mArgSize = node->mArgSize;
    ttm->mWorld = mWorld;
    return bkRtn_SUCCESS;
}

BkRtn BkMTmEntity::mPreAllocNode(xui32 size, xui32 preAllocCnt) {
    BKAPPLOG(LOG_CRIT, "bkTTmPreAllocNode: size=%d preAllocCnt=%d", size, preAllocCnt);
    mMemPool->mGrow(size, preAllocCnt);
    return bkRtn_SUCCESS;
}

// ---------------------------------------------------------------------------
// Public operations

// The world's timer set, made on first demand by the world.
static BkRtn bkTTmEntityOf(BkWorld* world, BkMTmEntity** ent, const char* nullLine,
                           const char* failLine) {
    // On success *ent has a usable pool and a world; on failure *ent is left untouched. No wheel
    // is needed for it to succeed.
    if (world == nullptr) {
        BKLOG(LOG_MIN, "%s", nullLine);
        return bkRtn_BADVAL;
    }
    BkMTmEntity* e = nullptr;
    BkRtn rtn = bkWorldGetMTmEntity(world, &e);
    if (rtn != bkRtn_SUCCESS || e == nullptr || e->mMemPool == nullptr ||
        !e->mMemPool->mIsValid()) {
        // The call may succeed and still give no usable set, for example when its pool could not
        // be allocated. That is logged as bkRtn_RLIMIT, which is also what callers get for the
        // other failures of this call.
        if (rtn == bkRtn_SUCCESS)
            rtn = bkRtn_RLIMIT;
        // failLine is used as the format, so it must take an unsigned and a string, in that order.
        BKLOG(LOG_MIN, failLine, (unsigned)rtn, bkUtilRtn2Str(rtn));
        return bkRtn_RLIMIT;
    }
    // Binds a new set to its world. ttmReadySet compares this field, so until it is filled calls
    // keep taking the slow path.
    if (e->mWorld == nullptr)
        e->mWorld = world;
    *ent = e;
    return bkRtn_SUCCESS;
}

// The timer set of a world that has one ready, read straight from the
// world: the arming and cancelling paths take it without a call; anything
// else goes through bkTTmEntityOf and its lines.
static inline BkMTmEntity* ttmReadySet(BkWorld* world) {
    // Returns null for anything unusual and logs nothing, leaving the diagnosis to the slow path.
    // It does not tell whether a given resolution has been set up.
    if (__builtin_expect(world == nullptr, 0))
        return nullptr;
    BkMTmEntity* e = world->mMTmEntity;
    if (__builtin_expect(e == nullptr || e->mWorld != world || e->mMemPool == nullptr ||
                             !e->mMemPool->mIsValid(),
                         0))
        return nullptr;
    return e;
}

#define TTM_SET_NULL "bkMTmInit() : null input()"
#define TTM_SET_FAIL "bkMTmInit() : bkWorldGetMTmEntity() fail. err(%u:%s)"

BkRtn bkMTmInit(BkWorld* world, BkTTmResolution res) {
    BkMTmEntity* ent = nullptr;
    BkRtn rtn = bkTTmEntityOf(world, &ent, TTM_SET_NULL, TTM_SET_FAIL);
    if (rtn != bkRtn_SUCCESS)
        return rtn;
    return ent->mInitRes(world, res);
}

BkRtn bkTTmInit(BkWorld* world, BkTTmResolution res) {
    // The first call fixes the world for the functions that take none. The choice stands even if
    // the set-up below fails, so a retry must name the same world; a null world leaves it open.
    if (g_BkTTmWorld == nullptr) {
        g_BkTTmWorld = world;
    } else if (world != g_BkTTmWorld) {
        BKAPPLOG(
            LOG_MIN,
            "bkTTmInit : already initialized(%p). but other world(%p).If you have multi-world, you "
            "must call bkMTmInit()",
            (void*)g_BkTTmWorld, (void*)world);
        return bkRtn_BADSTATE;
    }
    BkRtn rtn = bkMTmInit(world, res);
    // Recorded only once the set passes the ready test, and cleared again by the set's destructor.
    if (rtn == bkRtn_SUCCESS && ttmReadySet(world) != nullptr)
        g_BkTTmReadySet = ttmReadySet(world);
    return rtn;
}

BkRtn bkMTmSet(BkWorld* world, BkTTmMsec64 timeMsec, xui32 repeatNum, BkTTmHandle handle,
               void* userPtr, xui32* tmId, void* arg, xui16 argSize, BkTTmResolution res,
               xui16 chunkSize) {
    // With a ready set this arms directly. Otherwise bkTTmEntityOf obtains the set from the world
    // or logs why it cannot.
    BkMTmEntity* ent = ttmReadySet(world);
    if (__builtin_expect(ent != nullptr, 1))
        return ent->mSetTimer(timeMsec, repeatNum, handle, userPtr, tmId, arg, argSize, res,
                              chunkSize);
    BkRtn rtn = bkTTmEntityOf(world, &ent, TTM_SET_NULL, TTM_SET_FAIL);
    if (rtn != bkRtn_SUCCESS) {
        // The timer code that normally zeroes the id is not reached on this path, so it is done
        // here.
        if (tmId != nullptr)
            *tmId = 0;
        return rtn;
    }
    return ent->mSetTimer(timeMsec, repeatNum, handle, userPtr, tmId, arg, argSize, res, chunkSize);
}

BkRtn bkMTmSet(BkWorld* world, BkTTmInfo info, xui32* tmId) {
    return bkMTmSet(world, info.mTimeMsec, info.mRepeatNum, info.mTTmHandle, info.mUserPtr, tmId,
                    info.mArg, info.mArgSize, info.mRes, info.mChunkSize);
}

BkRtn bkTTmSet(BkTTmInfo info, xui32* tmId) {
    return bkMTmSet(g_BkTTmWorld, info, tmId);
}

BkRtn bkTTmSetFull(BkTTmMsec64 timeMsec, xui32 repeatNum, BkTTmHandle handle, void* userPtr,
                   xui32* tmId, void* arg, xui16 argSize, BkTTmResolution res, xui16 chunkSize) {
    // Refreshes g_BkTTmReadySet whenever the set is found ready, for instance after an earlier set
    // was destroyed and the pointer cleared. Before bkTTmInit the world is null, and the call
    // below ends in bkRtn_BADVAL.
    BkMTmEntity* ent = ttmReadySet(g_BkTTmWorld);
    if (ent != nullptr) {
        g_BkTTmReadySet = ent;
        return ent->mSetTimer(timeMsec, repeatNum, handle, userPtr, tmId, arg, argSize, res,
                              chunkSize);
    }
    return bkMTmSet(g_BkTTmWorld, timeMsec, repeatNum, handle, userPtr, tmId, arg, argSize, res,
                    chunkSize);
}

BkRtn bkMTmCancel(BkWorld* world, xui32 tmID) {
    // The id is looked up in this world's pool, so a timer must be cancelled through the world it
    // was armed on.
    BkMTmEntity* ent = ttmReadySet(world);
    if (__builtin_expect(ent != nullptr, 1))
        return ent->mCancelTimer(tmID);
    BkRtn rtn = bkTTmEntityOf(world, &ent, "bkMTmCancel : null input()",
                              "bkMTmCancel : bkWorldGetMTmEntity() fail. err(%u:%s)");
    if (rtn != bkRtn_SUCCESS)
        return rtn;
    return ent->mCancelTimer(tmID);
}

BkRtn bkTTmCancelFull(xui32 tmID) {
    // Finds the set again and renews the shortcut, as bkTTmSetFull does; without a ready set
    // bkMTmCancel reports the reason.
    BkMTmEntity* ent = ttmReadySet(g_BkTTmWorld);
    if (ent != nullptr) {
        g_BkTTmReadySet = ent;
        return ent->mCancelTimer(tmID);
    }
    return bkMTmCancel(g_BkTTmWorld, tmID);
}

BkRtn bkMTmGetUserTTm(BkWorld* world, xui32 tmID, BkTTm* ttm) {
    // Checked before the set is fetched, since mGetUserTTm writes through ttm without a test of
    // its own.
    if (ttm == nullptr) {
        BKLOG(LOG_MIN, "bkMTmGetUserPtr : null input()");
        return bkRtn_BADVAL;
    }
    BkMTmEntity* ent = nullptr;
    BkRtn rtn = bkTTmEntityOf(world, &ent, "bkMTmGetUserPtr : null input()",
                              "bkMTmGetUserPtr : bkWorldGetMTmEntity() fail. err(%u:%s)");
    if (rtn != bkRtn_SUCCESS)
        return rtn;
    return ent->mGetUserTTm(tmID, ttm);
}

BkRtn bkTTmGetUserTTm(xui32 tmID, BkTTm* pTTm) {
    return bkMTmGetUserTTm(g_BkTTmWorld, tmID, pTTm);
}

BkRtn bkMTmPreAllocNode(BkWorld* world, xui32 size, xui32 preAllocCnt) {
    // Works before any resolution is set up, because the pool belongs to the set and not to a
    // wheel.
    BkMTmEntity* ent = nullptr;
    BkRtn rtn = bkTTmEntityOf(world, &ent, TTM_SET_NULL, TTM_SET_FAIL);
    if (rtn != bkRtn_SUCCESS)
        return rtn;
    return ent->mPreAllocNode(size, preAllocCnt);
}

BkRtn bkTTmPreAllocNode(xui32 size, xui32 preAllocCnt) {
    return bkMTmPreAllocNode(g_BkTTmWorld, size, preAllocCnt);
}
