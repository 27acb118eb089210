// Wheel timers: node pool, id directory, wheels and the public operations.
#include "BkClock.h"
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

// Runs software timers on timing wheels, rings of slots in which a timer waits until the wheel's
// time reaches its expiry. A sensor timer ticks the finest wheel; each tick runs the handlers of
// the current slot, after pulling timers down from a coarser wheel when the ring is back at slot
// 0. Timer nodes come from a pool of size classes shared by all resolutions, and a directory turns
// ids back into nodes. A resolution must be initialised before timers are set on it. The bkMTm
// functions take a world, the bkTTm ones use g_BkTTmWorld. No locks are taken here.
#define TTM_PX(p) ((unsigned)(uintptr_t)(p))

// The world behind the bkTTm functions, bound by bkTTmInit. While it is null, their set, cancel
// and query calls give bkRtn_BADVAL.
BkWorld* g_BkTTmWorld = nullptr;
// Last fresh reading in nanoseconds, shared by both forms of bkTTmGetHighResClk; 0 until the first
// one.
BkTTmClkHR g_CacheHighResClk = 0;

// Falls back for good to the real-time clock when the monotonic one is refused.
static clockid_t s_ttmClkId = CLOCK_MONOTONIC;

// Periods are capped here before the expiry is computed, so that no sum
// overflows; a capped time is far beyond every wheel and is refused.
static const BkTTmMsec64 kTTmTimeCap = (BkTTmMsec64)1 << 60;

// Rounds up to whole ticks: with a tick of 10, 25 gives 30 and 30 stays 30. Zero and negative
// values give 0. The tick must not be 0.
static inline BkTTmMsec64 ttmRoundUp(BkTTmMsec64 v, xui32 tick)
{
    if (v <= 0)
        return 0;
    BkTTmMsec64 q = v / tick + ((v % tick) != 0 ? 1 : 0);
    return q * tick;
}

// ---------------------------------------------------------------------------
// Clock

int bkTTmGetMonotonicLinux(timespec* tp)
{
    if (bkClockGetTime(s_ttmClkId, tp) == 0)
        return 0;
    int err = errno;
    ULOG(LOG_CRIT, LOG_APP, "bkTTmGetMonotonicLinux: clock_gettime clk_id=%d fail(%d):%s",
         (int)s_ttmClkId, err, strerror(err));
    // Only EINVAL, the answer for a clock the system does not support, causes the switch; other
    // errors are returned and the same clock is tried again next time.
    if (s_ttmClkId == CLOCK_MONOTONIC && err == EINVAL) {
        s_ttmClkId = CLOCK_REALTIME;
        ULOG(LOG_CRIT, LOG_APP, "bkTTmGetMonotonicLinux: new clk_id=%d", (int)s_ttmClkId);
        if (bkClockGetTime(s_ttmClkId, tp) == 0)
            return 0;
        ULOG(LOG_CRIT, LOG_APP, "bkTTmGetMonotonicLinux: clock_gettime clk_id=%d fail(%d):%s",
             (int)s_ttmClkId, EINVAL, strerror(EINVAL));
    }
    // The time was not read: never hand back an unfilled record as a reading.
    return -1;
}

xi32 bkTTmGetHighResClk(timeval* tv, Boolean useCache)
{
    if (tv == nullptr) {
        ULOG(LOG_CRIT, LOG_APP, "bkTTmGetHighResClk: tv is NULL");
        return -1;
    }
    // The cached path makes no clock call: 1234567890123 ns gives 1234 s and 567890 us. Before any
    // fresh reading it succeeds with a time of 0.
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

// A failed reading gives 0 and leaves the cache as it was, so 0 can mean a failure or, from the
// cache, that nothing was read yet.
BkTTmClkHR bkTTmGetHighResClk(Boolean useCache)
{
    if (useCache)
        return g_CacheHighResClk;
    timespec ts;
    if (bkTTmGetMonotonicLinux(&ts) != 0)
        return 0;
    g_CacheHighResClk = (BkTTmClkHR)ts.tv_sec * 1000000000LL + ts.tv_nsec;
    return g_CacheHighResClk;
}

// ---------------------------------------------------------------------------
// Nodes and slots

void BkTTmNode::mInit(BkTTmTmID tmid, BkTTmFreeList* freeList)
{
    // Clears the fixed part of the node; the argument bytes behind it are cleared by mGrow.
    // mFreeList then tells the pool which class the node returns to.
    memset(static_cast<void*>(this), 0, sizeof(BkTTmNode));
    mTmID = tmid;
    mFreeList = freeList;
}

void BkTTmTimingWheel::mInit(BkTTmEntity* entity)
{
    mEntity = entity;
    mList = nullptr;
    mNodeCnt = 0;
}

// The slot is a circular double list. A new node becomes the head, which leaves the oldest at
// mList->mPrev: after A, B, C the ring read from mList is C, B, A.
Boolean BkTTmTimingWheel::mInsert(BkTTmNode* node)
{
    if (mList == nullptr) {
        node->mNext = node;
        node->mPrev = node;
    } else {
        node->mNext = mList;
        node->mPrev = mList->mPrev;
        mList->mPrev->mNext = node;
        mList->mPrev = node;
    }
    mList = node;
    mNodeCnt++;
    // Marks the node as waiting and tells mCancel where to unlink it.
    node->mWheel = this;
    return uTrue;
}

// Refuses a node that is not linked in this very slot, so a repeated call changes nothing.
Boolean BkTTmTimingWheel::mDelete(BkTTmNode* node)
{
    if (node == nullptr || node->mWheel != this || node->mNext == nullptr || mList == nullptr)
        return uFalse;
    if (node->mNext == node) {
        mList = nullptr;
    } else {
        node->mPrev->mNext = node->mNext;
        node->mNext->mPrev = node->mPrev;
        if (mList == node)
            mList = node->mNext;
    }
    node->mNext = nullptr;
    node->mPrev = nullptr;
    node->mWheel = nullptr;
    if (mNodeCnt > 0)
        mNodeCnt--;
    return uTrue;
}

// Takes the oldest node, so the timers of one slot leave it in the order they were put in.
BkTTmNode* BkTTmTimingWheel::mDeleteFirst()
{
    if (mNodeCnt == 0 || mList == nullptr)
        return nullptr;
    BkTTmNode* node = mList->mPrev;
    mDelete(node);
    return node;
}

// ---------------------------------------------------------------------------
// Size classes

void BkTTmFreeList::mInit(BkTTmMemPool* pool, xui32 maxArgSize, xui32 growPercent)
{
    mPool = pool;
    mGrowPercent = growPercent;
    // Rounded up to 16, so 20 becomes 32. Nodes lie back to back at a stride of mNodeSize, which
    // has to keep each of them aligned.
    mMaxArgSize = (maxArgSize + 15) / 16 * 16;
    mNodeSize = (xui32)sizeof(BkTTmNode) + mMaxArgSize;
    mFreeList = nullptr;
    mFreeCnt = 0;
    mAllocatedNodeCnt = 0;
    mGrowCnt = 0;
}

// Pops the head of the free list, which is linked through mNext alone. The magic is updated here
// and again when the node comes back; mGetBkTTmData compares it to tell an id of an earlier use
// from the present one.
BkTTmNode* BkTTmFreeList::mDeleteFromList()
{
    BkTTmNode* node = mFreeList;
    if (node == nullptr)
        return nullptr;
    mFreeList = node->mNext;
    mFreeCnt--;
    node->mPrev = nullptr;
    node->mNext = nullptr;
    node->mWheel = nullptr;
    node->mIsCallbacking = 0;
    node->mIsDeletePending = 0;
    node->mTmID.mUpdateMagic();
    return node;
}

// An empty list is grown by the default step and tried once more; nullptr means that the growth
// failed.
BkTTmNode* BkTTmFreeList::mAlloc()
{
    BkTTmNode* node = mDeleteFromList();
    if (node == nullptr && mGrow(0))
        node = mDeleteFromList();
    return node;
}

// The node last freed is the first reused. It must already be out of its slot, since its links are
// overwritten. Clearing mWheel and mIsCallbacking is what marks it as free for mGetBkTTmData.
Boolean BkTTmFreeList::mInsertToList(BkTTmNode* node)
{
    node->mPrev = nullptr;
    node->mWheel = nullptr;
    node->mIsCallbacking = 0;
    node->mIsDeletePending = 0;
    node->mNext = mFreeList;
    mFreeList = node;
    mFreeCnt++;
    node->mTmID.mUpdateMagic();
    return uTrue;
}

Boolean BkTTmFreeList::mFree(BkTTmNode* node) { return mInsertToList(node); }

// Adds growCount nodes, or for 0 a step of mGrowPercent of the present number plus one: at 10
// percent, 250 nodes grow by 26 and an empty class by 1. Everything that can fail comes before the
// first node is made, so a failure leaves the free list and the node counts unchanged.
Boolean BkTTmFreeList::mGrow(xui32 growCount)
{
    xui32 n = growCount;
    if (n == 0)
        n = mAllocatedNodeCnt * mGrowPercent / 100 + 1;
    ULOG(LOG_MIN, LOG_LIBBK, "mGrow: curAlloc=%d growCount=%d", mAllocatedNodeCnt, n);

    // Every node must get an id of its own: name them all before any is made.
    if (!mPool->mIdList.mReserve(n))
        return uFalse;
    if ((size_t)n > SIZE_MAX / mNodeSize) {
        ULOG(LOG_CRIT, LOG_APP, "mempool grow malloc fail");
        return uFalse;
    }
    size_t bytes = (size_t)n * mNodeSize;
    ULOG(LOG_CRIT, LOG_APP, "@@@@@@@@@@@@@@@@@@@@ SIZE(%u)", (unsigned)bytes);
    // The table is widened before the block is allocated, so that a new block has a place to be
    // recorded. Its capacity goes 64, 128, 256 and so on; when realloc fails, the old table stays
    // valid.
    if (mPool->mBlockCnt == mPool->mBlockCap) {
        xui32 cap = mPool->mBlockCap == 0 ? 64 : mPool->mBlockCap * 2;
        void** blocks = static_cast<void**>(realloc(mPool->mBlocks, cap * sizeof(void*)));
        if (blocks == nullptr) {
            ULOG(LOG_CRIT, LOG_APP, "mempool grow malloc fail");
            return uFalse;
        }
        mPool->mBlocks = blocks;
        mPool->mBlockCap = cap;
    }
    xc8* block = static_cast<xc8*>(aligned_alloc(alignof(BkTTmNode), bytes));
    if (block == nullptr) {
        ULOG(LOG_CRIT, LOG_APP, "mempool grow malloc fail");
        return uFalse;
    }
    // Nodes are not released singly: the pool's destructor frees whole blocks from this table.
    mPool->mBlocks[mPool->mBlockCnt++] = block;

    for (xui32 i = 0; i < n; i++) {
        BkTTmNode* node = new (block + (size_t)i * mNodeSize) BkTTmNode;
        memset(static_cast<void*>(node), 0, mNodeSize);
        BkTTmTmID id;
        // Cannot fail here, since mReserve above already made the pages for all n ids.
        id.mID = mPool->mIdList.mGetNewBkTTmTmID(node);
        node->mInit(id, this);
        mInsertToList(node);
    }
    mAllocatedNodeCnt += n;
    mGrowCnt++;
    return uTrue;
}

void BkTTmFreeList::mPrint(unsigned lev, const char* pFile, int line, xui32 idx)
{
    if (!(g_logLev & lev))
        return;
    uLogGen(lev, pFile, line,
            "BkTTmFreeList: idx=%d this=%p pool=%p maxarg=%d nodeSize=%d growPer=%d "
            "mFreeList=%p freecnt=%d alloccnt=%d growCnt=%d",
            idx, (void*)this, (void*)mPool, mMaxArgSize, mNodeSize, mGrowPercent, (void*)mFreeList,
            mFreeCnt, mAllocatedNodeCnt, mGrowCnt);
}

// ---------------------------------------------------------------------------
// Id directory

BkTTmIdList::BkTTmIdList() : mIdCnt(0)
{
    // Null marks a page not made yet; mReserve adds pages as ids reach them.
    for (int i = 0; i < BK_TTM_ID_PAGE_NUM; i++)
        mIdList[i] = nullptr;
}

BkTTmIdList::~BkTTmIdList()
{
    // Frees the pages of pointers only; the nodes belong to the pool's blocks.
    for (int i = 0; i < BK_TTM_ID_PAGE_NUM; i++)
        free(mIdList[i]);
}

// Makes sure that the next n ids have pages, without handing out an id. Pages made before a
// failure are kept and found again by a later call. A freed node keeps its index, so the limit
// counts nodes made, not timers running.
Boolean BkTTmIdList::mReserve(xui32 n)
{
    const xui64 limit = (xui64)BK_TTM_ID_PAGE_NUM * BK_TTM_ID_PAGE_LEN;
    if (n == 0)
        return uTrue;
    if ((xui64)mIdCnt + n > limit) {
        ULOG(LOG_CRIT, LOG_APP, "mGrow: id list full idCnt=%u request=%u max=%u", mIdCnt, n,
             (unsigned)limit);
        return uFalse;
    }
    // With pages of 65536 entries, mIdCnt 65530 and n 10 cover the indexes 65530 to 65539, hence
    // pages 0 and 1.
    xui32 first = mIdCnt / BK_TTM_ID_PAGE_LEN;
    xui32 last = (xui32)(((xui64)mIdCnt + n - 1) / BK_TTM_ID_PAGE_LEN);
    for (xui32 p = first; p <= last; p++) {
        if (mIdList[p] != nullptr)
            continue;
        ULOG(LOG_DEB1, LOG_LIBBK, "id list malloc");
        ULOG(LOG_CRIT, LOG_APP, "@@@@@@@@@@@@@@@@@@@@ SIZE(%u)",
             (unsigned)(BK_TTM_ID_PAGE_LEN * sizeof(BkTTmNode*)));
        mIdList[p] = static_cast<BkTTmNode**>(calloc(BK_TTM_ID_PAGE_LEN, sizeof(BkTTmNode*)));
        if (mIdList[p] == nullptr) {
            ULOG(LOG_CRIT, LOG_APP, "id list malloc fail");
            return uFalse;
        }
    }
    return uTrue;
}

xui32 BkTTmIdList::mGetNewBkTTmTmID(BkTTmNode* node)
{
    if (!mReserve(1))
        return 0;
    xui32 idx = mIdCnt;
    mIdList[idx / BK_TTM_ID_PAGE_LEN][idx % BK_TTM_ID_PAGE_LEN] = node;
    mIdCnt++;
    // The index sits above the low 8 bits, so index 5 gives 0x501. Starting those bits at 1 keeps
    // index 0 from giving 0, which stands for failure.
    return (idx << 8) | 1;
}

// Turns a caller's id into its node, or nullptr. The index is checked before it is used as a
// subscript; then the node's own id must agree in index and magic, which is where the id of an
// ended timer normally drops out.
BkTTmNode* BkTTmIdList::mGetBkTTmData(BkTTmTmID tmid)
{
    xui32 idx = tmid.mID >> 8;
    if (idx >= mIdCnt) {
        ULOG(LOG_MIN, LOG_LIBBK, "mGetBkTTmData: invalid index range tmid=%08x idCnt=%d", tmid.mID,
             mIdCnt);
        return nullptr;
    }
    // The top 8 bits serve as page number. That equals idx / BK_TTM_ID_PAGE_LEN only for pages of
    // 65536 entries, so the shift and the constant must be changed together.
    BkTTmNode** page = mIdList[tmid.mID >> 24];
    if (page == nullptr) {
        ULOG(LOG_CRIT, LOG_APP, "mGetBkTTmData: data not found tmid=%08x, maybe memory corrupt",
             tmid.mID);
        return nullptr;
    }
    BkTTmNode* node = page[idx % BK_TTM_ID_PAGE_LEN];
    if (node == nullptr) {
        ULOG(LOG_MIN, LOG_LIBBK, "mGetBkTTmData: invalid node ptr tmid=%08x node=%p", tmid.mID,
             (void*)node);
        return nullptr;
    }
    if (node->mTmID.u.mIndex != tmid.u.mIndex) {
        ULOG(LOG_MIN, LOG_LIBBK, "mGetBkTTmData: Index mismatch tmid=%08x nodeid=%08x", tmid.mID,
             node->mTmID.mID);
        return nullptr;
    }
    // A node that is neither in a slot nor in its handler is free: its magic
    // may have come round to an old id, but that id's timer ended long ago.
    if (node->mTmID.u.mMagic != tmid.u.mMagic ||
        (node->mWheel == nullptr && !node->mIsCallbacking)) {
        ULOG(LOG_MIN, LOG_LIBBK, "mGetBkTTmData: magic mismatch -> deleted already tmid=%08x nodeid=%08x",
             tmid.mID, node->mTmID.mID);
        return nullptr;
    }
    return node;
}

// ---------------------------------------------------------------------------
// Pool

BkTTmMemPool::BkTTmMemPool(xui32 maxArgSize, xui32 growPercent)
    : mMaxArgSize((maxArgSize + 15) / 16 * 16), mList(nullptr), mNodeCnt(0), mBlocks(nullptr),
      mBlockCnt(0), mBlockCap(0)
{
    // One class per 16 bytes: a maximum of 100 is rounded to 112 and gives 7 classes, for 16, 32
    // and so on up to 112 bytes. mNodeCnt holds the number of classes, not of nodes, and stays 0
    // when the allocation fails, so that later requests are refused.
    xui32 cnt = mMaxArgSize / 16;
    ULOG(LOG_CRIT, LOG_APP, "@@@@@@@@@@@@@@@@@@@@ SIZE(%u)", (unsigned)(cnt * sizeof(BkTTmFreeList)));
    mList = new (std::nothrow) BkTTmFreeList[cnt];
    if (mList == nullptr) {
        ULOG(LOG_CRIT, LOG_APP, "mempool grow malloc fail");
        return;
    }
    mNodeCnt = cnt;
    for (xui32 i = 0; i < cnt; i++)
        mList[i].mInit(this, (i + 1) * 16, growPercent);
}

// Releases the memory of all nodes at once, waiting timers included, so no wheel may be ticked
// afterwards.
BkTTmMemPool::~BkTTmMemPool()
{
    for (xui32 i = 0; i < mBlockCnt; i++)
        free(mBlocks[i]);
    free(mBlocks);
    delete[] mList;
}

// Sizes 0 to 16 give class 0, 17 gives 1 and 40 gives 2. The sum is done in 64 bits, so a size
// near the 32-bit limit does not wrap round to a small class.
xui32 BkTTmMemPool::mClassIdx(xui32 size) const
{
    if (size == 0)
        return 0;
    return (xui32)(((xui64)size + 15) / 16 - 1);
}

// A request above the largest class is refused here, which is also where an oversized chunkSize
// given to mSet is caught.
BkTTmNode* BkTTmMemPool::mAlloc(xui32 argSize)
{
    xui32 idx = mClassIdx(argSize);
    if (idx >= mNodeCnt) {
        ULOG(LOG_CRIT, LOG_APP,
             "BkTTmMemPool::mAlloc: size too large max=%d request=%d size=%d idx=%d mNodeCnt=%d",
             mMaxArgSize, argSize, (idx + 1) * 16, idx, mNodeCnt);
        return nullptr;
    }
    return mList[idx].mAlloc();
}

// The node itself knows the class it was made in, so no size is needed.
Boolean BkTTmMemPool::mFree(BkTTmNode* node)
{
    if (node == nullptr)
        return uFalse;
    return node->mFreeList->mFree(node);
}

// Grows just the class that serves argSize; a growCount of 0 takes the default step.
Boolean BkTTmMemPool::mGrow(xui32 argSize, xui32 growCount)
{
    xui32 idx = mClassIdx(argSize);
    if (idx >= mNodeCnt) {
        ULOG(LOG_CRIT, LOG_APP, "BkTTmMemPool::mGrow: size too large max=%d request=%d",
             mMaxArgSize, argSize);
        return uFalse;
    }
    ULOG(LOG_MIN, LOG_LIBBK,
         "<%s> : BkTTmMemPool Grow. argSize(%u) idx(%u) growCount(%u) currentCount(%u)", "mGrow",
         argSize, idx, growCount, mList[idx].mAllocatedNodeCnt);
    return mList[idx].mGrow(growCount);
}

// Sums up the classes that own nodes; detail adds a line for each of them.
void BkTTmMemPool::mPrint(unsigned lev, const char* pFile, int line, xui32 detail)
{
    if (!(g_logLev & lev))
        return;
    uLogGen(lev, pFile, line, "BkTTmMemPool: this=%p maxarg=%d list=%p cnt=%d", (void*)this,
            mMaxArgSize, (void*)mList, mNodeCnt);
    xui32 used = 0, allocCnt = 0, freeCnt = 0, growCnt = 0;
    double allocBytes = 0, freeBytes = 0;
    for (xui32 i = 0; i < mNodeCnt; i++) {
        BkTTmFreeList& fl = mList[i];
        if (fl.mAllocatedNodeCnt == 0)
            continue;
        used++;
        if (detail)
            fl.mPrint(lev, pFile, line, i);
        allocCnt += fl.mAllocatedNodeCnt;
        freeCnt += fl.mFreeCnt;
        growCnt += fl.mGrowCnt;
        allocBytes += (double)fl.mAllocatedNodeCnt * fl.mNodeSize;
        freeBytes += (double)fl.mFreeCnt * fl.mNodeSize;
    }
    uLogGen(lev, pFile, line,
            "BkTTmMemPool: totallist=%d usedlist=%d allocCount=%d allocSize=%.3fMB avgSize=%dbytes "
            "freeCount=%d freeSize=%.3fMB growCnt=%d",
            mNodeCnt, used, allocCnt, allocBytes / (1024.0 * 1024.0),
            allocCnt ? (int)(allocBytes / allocCnt) : 0, freeCnt, freeBytes / (1024.0 * 1024.0),
            growCnt);
    // Left out when there are no nodes, which avoids a division by 0. The count is widened to 64
    // bits before it is multiplied by 100.
    if (allocCnt)
        uLogGen(lev, pFile, line, "BkTTmMemPool: freePercent(cnt:%d%% space:%d%%)",
                (int)((xui64)freeCnt * 100 / allocCnt),
                allocBytes > 0 ? (int)(freeBytes * 100 / allocBytes) : 0);
}

// ---------------------------------------------------------------------------
// Wheels

static void bkTTmUnitTickHandle(BkWorld* pWorld, BkSensorTimer* sensor)
{
    (void)pWorld;
    if (sensor == nullptr) {
        ULOG(LOG_MIN, LOG_LIBBK, "Invalid NULL Input for sensor");
        return;
    }
    if (sensor->mUserPtr == nullptr) {
        ULOG(LOG_MIN, LOG_LIBBK, "Invalid NULL mUserPtr from BkSensorTimer");
        return;
    }
    static_cast<BkTTmEntity*>(sensor->mUserPtr)->mUnitTickHandle();
}

BkTTmEntity::BkTTmEntity()
    : mWorld(nullptr), mTickMsec(0), mGrowPercent(0), mTickArray(nullptr), mTickArrayCnt(0),
      mCurrentTick(0), mCurrentTickIdx(0), mIsValid(uFalse), mSensorTimer(nullptr),
      mCascadeRoot(nullptr), mCascadeParent(nullptr), mCascadeChild(nullptr), mMemPool(nullptr)
{
}

// Timers still waiting are not touched: their nodes belong to the shared pool.
BkTTmEntity::~BkTTmEntity() { delete[] mTickArray; }

// Common part of both inits. The cascade argument is the next finer wheel: it becomes this wheel's
// mCascadeParent and this wheel its mCascadeChild, so parent leads to finer ticks and child to
// coarser ones.
Boolean BkTTmEntity::mInitSlots(xui32 tickTimeMsec, BkTTmMsec64 maxTimeMsec, BkTTmEntity* cascade)
{
    ULOG(LOG_CRIT, LOG_APP, "BkTTmEntity::mInit: tickTimeMsec=%d maxTimeMsec=%lld", tickTimeMsec,
         (long long)maxTimeMsec);
    // A tick of 0 is refused before it can divide. The upper bound keeps the slot count within an
    // xi32, the type mInsert uses for slot offsets.
    if (tickTimeMsec == 0 || maxTimeMsec < 1 || maxTimeMsec / tickTimeMsec >= (BkTTmMsec64)INT32_MAX) {
        ULOG(LOG_CRIT, LOG_APP, "BkTTmTimingWheel Alloc fail");
        return uFalse;
    }
    mTickMsec = tickTimeMsec;
    // Rounded up: 409600 ms at a tick of 100 gives 4096 slots, and a remainder would add one more.
    xui32 cnt = (xui32)(maxTimeMsec / tickTimeMsec + ((maxTimeMsec % tickTimeMsec) ? 1 : 0));
    mTickArray = new (std::nothrow) BkTTmTimingWheel[cnt];
    if (mTickArray == nullptr) {
        ULOG(LOG_CRIT, LOG_APP, "BkTTmTimingWheel Alloc fail");
        return uFalse;
    }
    mTickArrayCnt = cnt;
    for (xui32 i = 0; i < cnt; i++)
        mTickArray[i].mInit(this);
    mCascadeChild = nullptr;
    mCascadeParent = cascade;
    if (cascade != nullptr) {
        cascade->mCascadeChild = this;
        // Starts at the first own tick at or after the finer wheel's time. When this tick equals a
        // full turn of the finer wheel, that is the moment the finer wheel next stands at slot 0
        // and ticks this one, so both agree on the time.
        mCurrentTick = ttmRoundUp(cascade->mCurrentTick, tickTimeMsec);
        mCascadeRoot = cascade->mCascadeRoot;
        ULOG(LOG_CRIT, LOG_APP, "BkTTmEntity::mInit set cascade callback");
    }
    return uTrue;
}

// Starts a wheel driven by its world; mWorld must be set before. Only a wheel without a cascade
// registers a sensor timer. It has to come first, since the coarser wheels take their start time
// and root from it.
Boolean BkTTmEntity::mInit(xui32 tickTimeMsec, BkTTmMsec64 maxTimeMsec, BkTTmEntity* cascade)
{
    if (!mInitSlots(tickTimeMsec, maxTimeMsec, cascade))
        return uFalse;
    if (cascade == nullptr) {
        ULOG(LOG_CRIT, LOG_APP, "BkTTmEntity::mInit set sensor timer callback");
        BkSensorTimerOpt opt;
        bkSensorTimerOptSetDefault(&opt);
        opt.mHandleTimer = bkTTmUnitTickHandle;
        opt.mInitial = 10;
        opt.mReload = tickTimeMsec;
        opt.mUserPtr = this;
        BkRtn rtn = bkWorldRegister(mWorld, &opt, &mSensorTimer);
        if (rtn != bkRtn_SUCCESS || mSensorTimer == nullptr) {
            ULOG(LOG_MIN, LOG_LIBBK, "BkTTmEntity::mInit : sensor timer register fail(%u)",
                 (unsigned)rtn);
            // Null tells mMakeRes that there is no sensor to unregister.
            mSensorTimer = nullptr;
            return uFalse;
        }
        BkTTmClkHR ns = bkTTmGetHighResClk(uFalse);
        // The clock is read once, for the start; from then on the wheel's time moves one tick per
        // call of mUnitTickHandle.
        mCurrentTick = ttmRoundUp(ns / 1000000, tickTimeMsec);
        mCascadeRoot = this;
    }
    // The slot of a time is its place within one turn: with 1000 slots of 10 ms, 12345670 leaves
    // 5670 and gives slot 567. mInsert uses the same rule, and the two must agree for timers to
    // fire on time.
    mCurrentTickIdx = (xui32)((mCurrentTick % ((BkTTmMsec64)tickTimeMsec * mTickArrayCnt)) / tickTimeMsec);
    mIsValid = uTrue;
    return uTrue;
}

// As mInit, but with no sensor: time starts at startMsec and moves only when mUnitTickHandle is
// called directly.
Boolean BkTTmEntity::mInitDetached(xui32 tickTimeMsec, BkTTmMsec64 maxTimeMsec,
                                   BkTTmEntity* cascade, BkTTmMsec64 startMsec)
{
    if (!mInitSlots(tickTimeMsec, maxTimeMsec, cascade))
        return uFalse;
    if (cascade == nullptr) {
        mCurrentTick = ttmRoundUp(startMsec, tickTimeMsec);
        mCascadeRoot = this;
    }
    mCurrentTickIdx = (xui32)((mCurrentTick % ((BkTTmMsec64)tickTimeMsec * mTickArrayCnt)) / tickTimeMsec);
    mIsValid = uTrue;
    return uTrue;
}

// Sets one timer and returns its id, or 0 on failure. The argument bytes are copied into the node,
// so the caller's buffer may go once this returns; userPtr is kept as a plain pointer.
xui32 BkTTmEntity::mSet(BkTTmMsec64 timeMsec, xui32 repeatNum, void* userPtr, void* arg,
                        xui16 argSize, BkTTmHandle tTmHandle, xui16 chunkSize)
{
    ULOG(LOG_DEB3, LOG_LIBBK,
         "mSet(%p): timeMsec=%lld repeatNum=%u userPtr=%p arg=%p argSize=%u tTmHandle=%p chunkSize=%u",
         (void*)this, (long long)timeMsec, repeatNum, userPtr, arg, (unsigned)argSize,
         (void*)tTmHandle, (unsigned)chunkSize);
    if (argSize > mMemPool->mMaxArgSize) {
        ULOG(LOG_CRIT, LOG_APP, "BkTTmEntity::mSet invalid argSize=%d", (int)argSize);
        return 0;
    }
    if (timeMsec < 1) {
        ULOG(LOG_CRIT, LOG_APP, "BkTTmEntity::mSet(%p) invalid timeMsec=%d mTickMsec=%d", (void*)this,
             (int)timeMsec, mTickMsec);
        return 0;
    }
    // Without a handler the timer would crash the loop when it fires.
    if (tTmHandle == nullptr) {
        ULOG(LOG_CRIT, LOG_APP, "BkTTmEntity::mSet(%p) invalid tTmHandle=%p", (void*)this,
             (void*)tTmHandle);
        return 0;
    }
    // chunkSize reserves more room than the argument needs: argSize 20 with chunkSize 100 takes a
    // node with 112 argument bytes, while mArgSize stays 20.
    xui32 size = argSize > chunkSize ? argSize : chunkSize;
    BkTTmNode* node = mMemPool->mAlloc(size);
    if (node == nullptr) {
        ULOG(LOG_CRIT, LOG_APP, "BkTTmEntity::mSet node alloc fail");
        return 0;
    }
    // A count of 1 means a single run. 0 is not counted down and repeats until the timer is
    // cancelled or its handler returns something other than uTrue; counts above INT32_MAX turn
    // negative and act the same way.
    node->mRemainRpt = (xi32)repeatNum;
    node->mUserPtr = userPtr;
    node->mGivenTimeMsec = ttmRoundUp(timeMsec < kTTmTimeCap ? timeMsec : kTTmTimeCap, mTickMsec);
    // Counted from the wheel's time, not from the clock. Between ticks mCurrentTick names the slot
    // still to be handled, so a one-tick timer fires at the second tick from now rather than after
    // a mere part of a tick.
    node->mExpireTick = node->mGivenTimeMsec + mCurrentTick;
    if (arg != nullptr) {
        node->mArgSize = argSize;
        memcpy(node->mArg, arg, argSize);
    } else {
        node->mArgSize = 0;
    }
    node->mTTmHandle = tTmHandle;

    BkTTmTmID id = mInsert(node);
    if (id.mID == 0) {
        ULOG(LOG_MIN, LOG_LIBBK, "mSet: Fail");
        // The node is in no slot at this point and would be lost if it were not given back.
        mMemPool->mFree(node);
        return 0;
    }
    ULOG(LOG_DEB1, LOG_LIBBK,
         "mSet: tmid=%08x timeMsec=%lld repeatNum=%d userPtr=%08x arg=%p argSize=%d tTmHandle=%p "
         "chunkSize=%d",
         id.mID, (long long)timeMsec, (int)repeatNum, TTM_PX(userPtr), arg, (int)argSize,
         (void*)tTmHandle, (int)chunkSize);
    return id.mID;
}

// Files a node by its expiry, in this wheel or, past its range, in the next coarser one. An id of
// 0 means that no wheel can hold it; the node then still belongs to the caller, who must free it.
BkTTmTmID BkTTmEntity::mInsert(BkTTmNode* node)
{
    BkTTmTmID none;
    none.mID = 0;
    BkTTmMsec64 diff = node->mExpireTick - mCurrentTick;
    BkTTmMsec64 off64 = diff / (BkTTmMsec64)mTickMsec;
    // Saturate rather than wrap: a far expiry must stay out of range.
    if (off64 > INT32_MAX)
        off64 = INT32_MAX;
    else if (off64 < INT32_MIN)
        off64 = INT32_MIN;
    xi32 offset = (xi32)off64;

    // An overdue node that reaches a coarser wheel is passed back to the finer one, where handlers
    // are run.
    if (offset < 0 && mCascadeParent != nullptr) {
        ULOG(LOG_CRIT, LOG_APP,
             "mInsert(%p): expire??? offset=%d mTickMsec=%d given=%lld cur=%lld expire=%lld diff=%lld",
             (void*)this, offset, mTickMsec, (long long)node->mGivenTimeMsec,
             (long long)mCurrentTick, (long long)node->mExpireTick, (long long)diff);
        mPrint(LOG_CRIT, __FILE_NAME__, __LINE__, 0);
        return mCascadeParent->mInsert(node);
    }
    if (offset < 0) {
        ULOG(LOG_DEB1, LOG_LIBBK, "mInsert(%p): ADJUST offset=%d arr=%d curidx=%d ch1idx=%d",
             (void*)this, offset, mTickArrayCnt, mCurrentTickIdx,
             mCascadeChild != nullptr ? (int)mCascadeChild->mCurrentTickIdx : -1);
        // Overdue on the finest wheel: it is put in the slot after the current one.
        offset = 1;
    }
    // A wheel of 1000 slots of 10 ms reaches 999 ticks ahead: 9990 ms fits, while 10000 ms would
    // fall on the current slot again and, with no coarser wheel, is refused.
    if ((xui32)offset >= mTickArrayCnt) {
        if (mCascadeChild != nullptr) {
            ULOG(LOG_DEB3, LOG_LIBBK, "mInsert(%p): cascaded offset=%d arr=%d", (void*)this, offset,
                 mTickArrayCnt);
            return mCascadeChild->mInsert(node);
        }
        ULOG(LOG_MIN, LOG_LIBBK, "mInsert(%p): No cascade, duration is out of range", (void*)this);
        return none;
    }
    xui32 idx;
    // Goes by position, because the expiry of an overdue node would point to a slot already
    // passed, where it would wait almost a full turn.
    if (offset == 1) {
        idx = (mCurrentTickIdx + 1) % mTickArrayCnt;
    } else {
        // At time 12345670, slot 567, a timer of 250 ms expires at 12345920; 5920 within the turn
        // gives slot 592, which is 25 on from 567.
        BkTTmMsec64 span = (BkTTmMsec64)mTickArrayCnt * mTickMsec;
        BkTTmMsec64 pos = node->mExpireTick % span;
        if (pos < 0)
            pos += span;
        idx = (xui32)(pos / mTickMsec);
    }
    mTickArray[idx].mInsert(node);
    return node->mTmID;
}

// Handles one tick. The finest wheel runs the nodes of its current slot; a coarser one files them
// again in the finer wheel. Time moves on only at the end, so timers set by a handler count from
// the tick being handled.
void BkTTmEntity::mUnitTickHandle()
{
    // The ring begins a new turn, so the coarser wheel hands down its slot first. Nodes due at
    // this very tick come with offset 0 and land in the slot handled just below; pulled down
    // later, they would miss it.
    if (mCurrentTickIdx == 0 && mCascadeChild != nullptr)
        mCascadeChild->mUnitTickHandle();

    BkTTmTimingWheel* slot = &mTickArray[mCurrentTickIdx];
    if (mCascadeParent != nullptr && slot->mNodeCnt != 0)
        ULOG(LOG_DEB1, LOG_LIBBK, "CASCADE CNT=%d", slot->mNodeCnt);

    // Handlers may set and cancel timers, also in this slot: re-read it for
    // every node.
    while (slot->mNodeCnt != 0) {
        if (slot->mList == nullptr) {
            if (g_logLev & LOG_CRIT) {
                ULOG(LOG_CRIT, LOG_APP, "================================================");
                ULOG(LOG_CRIT, LOG_APP, "mUnitTickHandle: mDeleteFirst error NodeCnt=%d mList=%p",
                     slot->mNodeCnt, (void*)slot->mList);
                ULOG(LOG_CRIT, LOG_APP, "================================================");
            }
            // A count left over without nodes is reset, so that the next turn does not meet it
            // again.
            slot->mNodeCnt = 0;
            slot->mList = nullptr;
            break;
        }
        // Unlinked before its handler runs, so the handler may cancel other timers of this slot
        // without upsetting the walk.
        BkTTmNode* node = slot->mDeleteFirst();
        if (node == nullptr)
            break;
        // A coarser wheel calls no handler: its nodes go down one wheel, and those that cannot be
        // filed there are freed.
        if (mCascadeParent != nullptr) {
            if (mCascadeParent->mInsert(node).mID == 0)
                mMemPool->mFree(node);
            continue;
        }
        // Goes round again only for a repeat whose next expiry already lies behind the wheel's
        // time.
        for (;;) {
            // The handler gets copies of the fields, but mArg points into the node, so changes to
            // the argument bytes are still there at the next run.
            BkTTm ttm;
            ttm.mTmID = node->mTmID.mID;
            ttm.mGivenTimeMsec = node->mGivenTimeMsec;
            ttm.mRemainRpt = node->mRemainRpt;
            ttm.mUserPtr = node->mUserPtr;
            ttm.mArg = node->mArg;
            ttm.mArgSize = (xui16)node->mArgSize;
            ttm.mWorld = mWorld;
            // The node is in no slot now; this flag keeps its id valid and makes a cancel from the
            // handler set mIsDeletePending instead of freeing the node in use.
            node->mIsCallbacking = 1;
            node->mIsDeletePending = 0;
            Boolean ret = node->mTTmHandle(&ttm);
            node->mIsCallbacking = 0;

            // The count is lowered after the run, so with 3 the handler sees 3, 2 and 1, and the
            // run at 1 is the last.
            if (node->mIsDeletePending || ret != uTrue || node->mRemainRpt == 1) {
                node->mIsDeletePending = 0;
                ULOG(LOG_DEB1, LOG_LIBBK, "mUnitTickHandle: Cancel TmID=0x%08x remain=%d ret=%d",
                     node->mTmID.mID, node->mRemainRpt, (int)ret);
                mMemPool->mFree(node);
                break;
            }
            ULOG(LOG_DEB3, LOG_LIBBK, "mUnitTickHandle: Set Again TmID=0x%08x remain=%d ret=%d",
                 node->mTmID.mID, node->mRemainRpt, (int)ret);
            if (node->mRemainRpt > 0)
                node->mRemainRpt--;
            // Added to the old expiry and not to the current time, so a repeating timer does not
            // drift. Node and id stay the same from run to run.
            node->mExpireTick += node->mGivenTimeMsec;
            if (node->mExpireTick < mCurrentTick)
                continue;
            if (mInsert(node).mID == 0)
                mMemPool->mFree(node);
            break;
        }
    }
    // Both move together, which keeps mCurrentTickIdx the slot that belongs to mCurrentTick.
    mCurrentTick += mTickMsec;
    mCurrentTickIdx = (mCurrentTickIdx + 1) % mTickArrayCnt;
}

// Needs no resolution: the id leads to the node in the shared pool, and the node to its slot.
Boolean BkTTmEntity::mCancel(BkTTmMemPool* pool, xui32 tmID)
{
    ULOG(LOG_DEB1, LOG_LIBBK, "mCancel id=%08x", tmID);
    BkTTmTmID id;
    id.mID = tmID;
    BkTTmNode* node = pool->mIdList.mGetBkTTmData(id);
    if (node == nullptr) {
        ULOG(LOG_MIN, LOG_LIBBK, "mCancel id not found id=%08x", tmID);
        return uFalse;
    }
    if (node->mIsDeletePending) {
        ULOG(LOG_MIN, LOG_LIBBK,
             "mGetBkTTmData: Fail: mIsDeletePending is already set tmid=%08x mNext=%p mPrev=%p",
             tmID, (void*)node->mNext, (void*)node->mPrev);
        return uFalse;
    }
    // mUnitTickHandle frees the node once the handler has returned, so a timer that cancels itself
    // keeps its argument until then. A second cancel during the same run gives uFalse.
    if (node->mIsCallbacking) {
        node->mIsDeletePending = 1;
        ULOG(LOG_DEB3, LOG_LIBBK,
             "mGetBkTTmData: OK: callbackstate set mIsDeletePending tmid=%08x mNext=%p mPrev=%p",
             tmID, (void*)node->mNext, (void*)node->mPrev);
        return uTrue;
    }
    // The id check passes only nodes in a slot or in their handler.
    node->mWheel->mDelete(node);
    // Comes after the unlinking, because the free list reuses mNext.
    pool->mFree(node);
    ULOG(LOG_DEB3, LOG_LIBBK, "mCancel END id=%08x", tmID);
    return uTrue;
}

// The pointer is good only until the timer ends; after that the node can be reused for another
// one.
BkTTmNode* BkTTmEntity::mGetNode(BkTTmMemPool* pool, xui32 tmID)
{
    BkTTmTmID id;
    id.mID = tmID;
    BkTTmNode* node = pool->mIdList.mGetBkTTmData(id);
    if (node == nullptr)
        ULOG(LOG_MIN, LOG_LIBBK, "mGetNode : id not found id=%08x", tmID);
    return node;
}

void BkTTmEntity::mPrintOne(unsigned lev, const char* pFile, int line)
{
    uLogGen(lev, pFile, line,
            "BkTTmEntity: this=%p ticMsec=%d arrCnt=%d curTick=%lld curTickIdx=%d\n\t\tmIsValid=%d "
            "growPercent=%d mTickArray=%p mMemPool=%p mSensorTimer=%p mCascadeParent=%p "
            "mCascadeChild=%p mCascadeRoot=%p",
            (void*)this, mTickMsec, mTickArrayCnt, (long long)mCurrentTick, mCurrentTickIdx,
            (int)mIsValid, mGrowPercent, (void*)mTickArray, (void*)mMemPool, (void*)mSensorTimer,
            (void*)mCascadeParent, (void*)mCascadeChild, (void*)mCascadeRoot);
}

// Prints this wheel and then the coarser ones; detail adds the node counts of the filled slots,
// for this wheel only.
void BkTTmEntity::mPrint(unsigned lev, const char* pFile, int line, xui32 detail)
{
    if (!(g_logLev & lev))
        return;
    mPrintOne(lev, pFile, line);
    if (detail) {
        xui32 total = 0;
        for (xui32 i = 0; i < mTickArrayCnt; i++) {
            if (mTickArray[i].mList == nullptr)
                continue;
            uLogGen(lev, pFile, line, "wheel[%d]: nodeCnt=%d", i, mTickArray[i].mNodeCnt);
            total += mTickArray[i].mNodeCnt;
        }
        uLogGen(lev, pFile, line, " nodeCount=%d", total);
    }
    for (BkTTmEntity* e = mCascadeChild; e != nullptr; e = e->mCascadeChild)
        e->mPrintOne(lev, pFile, line);
}

// ---------------------------------------------------------------------------
// Timer set of a world

BkMTmEntity::BkMTmEntity()
    : mMemPool(nullptr), mTTmEnt1Msec(nullptr), mTTmEnt2Msec(nullptr), mTTmEnt5Msec(nullptr),
      mTTmEnt10Msec(nullptr), mTTmEnt100Msec(nullptr), mTTmEnt100Msec1(nullptr),
      mTTmEnt100Msec2(nullptr), mWorld(nullptr)
{
    // One pool for all resolutions, its classes growing by 10 percent. If this fails, mMakeRes and
    // bkTTmEntityOf notice the null pointer.
    mMemPool = new (std::nothrow) BkTTmMemPool(BK_TTM_MAX_ARG_SIZE, 10);
}

BkMTmEntity::~BkMTmEntity()
{
    delete mTTmEnt1Msec;
    delete mTTmEnt2Msec;
    delete mTTmEnt5Msec;
    delete mTTmEnt10Msec;
    delete mTTmEnt100Msec;
    delete mTTmEnt100Msec1;
    delete mTTmEnt100Msec2;
    delete mMemPool;
}

// The finest wheel of a resolution, where timers are set; null when the resolution is unknown or
// not initialised yet.
BkTTmEntity* BkMTmEntity::mRoot(BkTTmResolution res)
{
    switch (res) {
    case TTM_1Msec: return mTTmEnt1Msec;
    case TTM_2Msec: return mTTmEnt2Msec;
    case TTM_5Msec: return mTTmEnt5Msec;
    case TTM_10Msec: return mTTmEnt10Msec;
    case TTM_100Msec: return mTTmEnt100Msec;
    }
    return nullptr;
}

BkRtn BkMTmEntity::mInitRes(BkWorld* world, BkTTmResolution res)
{
    return mMakeRes(world, res, uFalse, 0);
}

BkRtn BkMTmEntity::mInitDetached(BkTTmResolution res, BkTTmMsec64 startMsec)
{
    return mMakeRes(nullptr, res, uTrue, startMsec);
}

// Builds the wheel or wheels of one resolution. Asking again for one that is already set up is a
// success and changes nothing.
BkRtn BkMTmEntity::mMakeRes(BkWorld* world, BkTTmResolution res, Boolean detached,
                            BkTTmMsec64 startMsec)
{
    BkTTmEntity** slot = nullptr;
    const char* name = nullptr;
    BkTTmMsec64 maxMsec = 0;
    switch (res) {
    case TTM_1Msec: slot = &mTTmEnt1Msec; name = "TTM_1Msec"; maxMsec = 2000; break;
    case TTM_2Msec: slot = &mTTmEnt2Msec; name = "TTM_2Msec"; maxMsec = 2000; break;
    case TTM_5Msec: slot = &mTTmEnt5Msec; name = "TTM_5Msec"; maxMsec = 5000; break;
    case TTM_10Msec: slot = &mTTmEnt10Msec; name = "TTM_10Msec"; maxMsec = 10000; break;
    case TTM_100Msec: slot = &mTTmEnt100Msec; name = "TTM_100Msec"; maxMsec = 409600; break;
    }
    if (slot != nullptr && *slot != nullptr)
        return bkRtn_SUCCESS;
    if (slot == nullptr) {
        ULOG(LOG_CRIT, LOG_APP, "bkTTmInit: unknown resolution=%d", (int)res);
        return bkRtn_BADVAL;
    }
    if (mMemPool == nullptr || !mMemPool->mIsValid())
        return bkRtn_RLIMIT;

    if (res != TTM_1Msec)
        ULOG(LOG_CRIT, LOG_APP, "bkTTmInit: %s", name);

    // A resolution counts as set up only when all its wheels are: a failed
    // set-up leaves nothing behind, so a later call can try again.
    BkTTmEntity* wheels[3] = {nullptr, nullptr, nullptr};
    // The value of res is the finest tick in milliseconds. Each coarser tick is a full turn of the
    // wheel before it: 4096 slots of 100 ms make 409600, and 512 slots of that make 209715200. So
    // a wheel's return to slot 0 falls together with the coarser wheel's tick.
    const xui32 ticks[3] = {(xui32)res, 409600, 209715200};
    const BkTTmMsec64 maxima[3] = {maxMsec, 209715200, 107374182400LL};
    int wheelNum = (res == TTM_100Msec) ? 3 : 1;
    Boolean ok = uTrue;
    // Goes from fine to coarse, since each wheel links itself to the one before and takes its
    // start time from it.
    for (int i = 0; i < wheelNum && ok; i++) {
        ULOG(LOG_CRIT, LOG_APP, "bkTTmInit: %s", name);
        BkTTmEntity* w = new (std::nothrow) BkTTmEntity;
        if (w == nullptr) {
            ULOG(LOG_CRIT, LOG_APP, "BkTTmTimingWheel Alloc fail");
            ok = uFalse;
            break;
        }
        w->mWorld = world;
        w->mIsValid = uFalse;
        wheels[i] = w;
        BkTTmEntity* finer = (i == 0) ? nullptr : wheels[i - 1];
        ok = detached ? w->mInitDetached(ticks[i], maxima[i], finer, startMsec)
                      : w->mInit(ticks[i], maxima[i], finer);
        w->mMemPool = mMemPool;
    }
    if (!ok) {
        // The sensor refers to this wheel through mUserPtr, so it is removed before the wheel is
        // deleted.
        if (wheels[0] != nullptr && wheels[0]->mSensorTimer != nullptr)
            bkWorldUnregister(world, wheels[0]->mSensorTimer);
        for (int i = 0; i < 3; i++)
            delete wheels[i];
        return bkRtn_RLIMIT;
    }
    *slot = wheels[0];
    if (res == TTM_100Msec) {
        mTTmEnt100Msec1 = wheels[1];
        mTTmEnt100Msec2 = wheels[2];
    }
    return bkRtn_SUCCESS;
}

// Past the null check, *tmId is 0 after a failure. bkRtn_NOTALLOC means that the resolution was
// not initialised; all reasons for which mSet gives 0, lack of memory among them, become
// bkRtn_BADVAL.
BkRtn BkMTmEntity::mSetTimer(BkTTmMsec64 timeMsec, xui32 repeatNum, BkTTmHandle handle,
                             void* userPtr, xui32* tmId, void* arg, xui16 argSize,
                             BkTTmResolution res, xui16 chunkSize)
{
    if (tmId == nullptr) {
        ULOG(LOG_MIN, LOG_LIBBK, "bkTTmSet : invalid input(%p)", (void*)tmId);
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
        root = mRoot(res);
        if (root == nullptr)
            return bkRtn_NOTALLOC;
        if (res == TTM_100Msec && timeMsec < 1)
            return bkRtn_BADVAL;
        break;
    default:
        ULOG(LOG_CRIT, LOG_APP, "bkTTmSet: invalid resolution=%d", (int)res);
        return bkRtn_BADVAL;
    }
    *tmId = root->mSet(timeMsec, repeatNum, userPtr, arg, argSize, handle, chunkSize);
    return *tmId != 0 ? bkRtn_SUCCESS : bkRtn_BADVAL;
}

// mCancel's answer is not passed on, so an id that is unknown or has ended also gives success.
BkRtn BkMTmEntity::mCancelTimer(xui32 tmId)
{
    BkTTmEntity::mCancel(mMemPool, tmId);
    return bkRtn_SUCCESS;
}

// ttm must not be null here. The mArg it receives points into the node and is good only while the
// timer lives.
BkRtn BkMTmEntity::mGetUserTTm(xui32 tmId, BkTTm* ttm)
{
    BkTTmNode* node = BkTTmEntity::mGetNode(mMemPool, tmId);
    if (node == nullptr) {
        ULOG(LOG_MIN, LOG_APP, "bkMTmGetUserPtr : pNode is NULL");
        return bkRtn_BADARG;
    }
    ttm->mTmID = node->mTmID.mID;
    ttm->mGivenTimeMsec = node->mGivenTimeMsec;
    ttm->mRemainRpt = node->mRemainRpt;
    ttm->mUserPtr = node->mUserPtr;
    ttm->mArg = node->mArg;
    ttm->mArgSize = (xui16)node->mArgSize;
    ttm->mWorld = mWorld;
    return bkRtn_SUCCESS;
}

// Grows a class ahead of use. The result is success even when the growth fails; timers then try to
// grow the class as they are set.
BkRtn BkMTmEntity::mPreAllocNode(xui32 size, xui32 preAllocCnt)
{
    ULOG(LOG_CRIT, LOG_APP, "bkTTmPreAllocNode: size=%d preAllocCnt=%d", size, preAllocCnt);
    mMemPool->mGrow(size, preAllocCnt);
    return bkRtn_SUCCESS;
}

// ---------------------------------------------------------------------------
// Public operations

// The world's timer set, made on first demand by the world.
static BkRtn bkTTmEntityOf(BkWorld* world, BkMTmEntity** ent, const char* nullLine,
                           const char* failLine)
{
    if (world == nullptr) {
        ULOG(LOG_MIN, LOG_LIBBK, "%s", nullLine);
        return bkRtn_BADVAL;
    }
    BkMTmEntity* e = nullptr;
    BkRtn rtn = bkWorldGetMTmEntity(world, &e);
    // A set without a valid pool counts as missing, so callers can use mMemPool unchecked.
    // Whatever the cause, they get bkRtn_RLIMIT, and the log has the original code.
    if (rtn != bkRtn_SUCCESS || e == nullptr || e->mMemPool == nullptr || !e->mMemPool->mIsValid()) {
        if (rtn == bkRtn_SUCCESS)
            rtn = bkRtn_RLIMIT;
        // failLine is used as a format and must take an unsigned and a string, in that order.
        ULOG(LOG_MIN, LOG_LIBBK, failLine, (unsigned)rtn, bkUtilRtn2Str(rtn));
        return bkRtn_RLIMIT;
    }
    if (e->mWorld == nullptr)
        e->mWorld = world;
    *ent = e;
    return bkRtn_SUCCESS;
}

#define TTM_SET_NULL "bkMTmInit() : null input()"
#define TTM_SET_FAIL "bkMTmInit() : bkWorldGetMTmEntity() fail. err(%u:%s)"

// May be called for several resolutions of one world; each adds its own wheels to the same set.
BkRtn bkMTmInit(BkWorld* world, BkTTmResolution res)
{
    BkMTmEntity* ent = nullptr;
    BkRtn rtn = bkTTmEntityOf(world, &ent, TTM_SET_NULL, TTM_SET_FAIL);
    if (rtn != bkRtn_SUCCESS)
        return rtn;
    return ent->mInitRes(world, res);
}

// The first call with a world binds the bkTTm functions to it, and the binding stays even if the
// initialisation that follows fails. Later calls may add resolutions, but only for that world.
BkRtn bkTTmInit(BkWorld* world, BkTTmResolution res)
{
    if (g_BkTTmWorld == nullptr) {
        g_BkTTmWorld = world;
    } else if (world != g_BkTTmWorld) {
        ULOG(LOG_MIN, LOG_APP,
             "bkTTmInit : already initialized(%p). but other world(%p).If you have multi-world, you "
             "must call bkMTmInit()",
             (void*)g_BkTTmWorld, (void*)world);
        return bkRtn_BADSTATE;
    }
    return bkMTmInit(world, res);
}

BkRtn bkMTmSet(BkWorld* world, BkTTmMsec64 timeMsec, xui32 repeatNum, BkTTmHandle handle,
               void* userPtr, xui32* tmId, void* arg, xui16 argSize, BkTTmResolution res,
               xui16 chunkSize)
{
    BkMTmEntity* ent = nullptr;
    BkRtn rtn = bkTTmEntityOf(world, &ent, TTM_SET_NULL, TTM_SET_FAIL);
    if (rtn != bkRtn_SUCCESS) {
        // mSetTimer clears *tmId itself; this covers the return before it is reached.
        if (tmId != nullptr)
            *tmId = 0;
        return rtn;
    }
    return ent->mSetTimer(timeMsec, repeatNum, handle, userPtr, tmId, arg, argSize, res, chunkSize);
}

BkRtn bkMTmSet(BkWorld* world, BkTTmInfo info, xui32* tmId)
{
    return bkMTmSet(world, info.mTimeMsec, info.mRepeatNum, info.mTTmHandle, info.mUserPtr, tmId,
                    info.mArg, info.mArgSize, info.mRes, info.mChunkSize);
}

// Before bkTTmInit the world is null, which bkTTmEntityOf answers with bkRtn_BADVAL.
BkRtn bkTTmSet(BkTTmInfo info, xui32* tmId) { return bkMTmSet(g_BkTTmWorld, info, tmId); }

BkRtn bkTTmSet(BkTTmMsec64 timeMsec, xui32 repeatNum, BkTTmHandle handle, void* userPtr,
               xui32* tmId, void* arg, xui16 argSize, BkTTmResolution res, xui16 chunkSize)
{
    return bkMTmSet(g_BkTTmWorld, timeMsec, repeatNum, handle, userPtr, tmId, arg, argSize, res,
                    chunkSize);
}

// May be called from a handler, for its own timer as well as for others; mCancel tells the two
// cases apart.
BkRtn bkMTmCancel(BkWorld* world, xui32 tmID)
{
    BkMTmEntity* ent = nullptr;
    BkRtn rtn = bkTTmEntityOf(world, &ent, "bkMTmCancel : null input()",
                              "bkMTmCancel : bkWorldGetMTmEntity() fail. err(%u:%s)");
    if (rtn != bkRtn_SUCCESS)
        return rtn;
    return ent->mCancelTimer(tmID);
}

BkRtn bkTTmCancel(xui32 tmID) { return bkMTmCancel(g_BkTTmWorld, tmID); }

BkRtn bkMTmGetUserTTm(BkWorld* world, xui32 tmID, BkTTm* ttm)
{
    // Checked here because mGetUserTTm writes through ttm without a test.
    if (ttm == nullptr) {
        ULOG(LOG_MIN, LOG_LIBBK, "bkMTmGetUserPtr : null input()");
        return bkRtn_BADVAL;
    }
    BkMTmEntity* ent = nullptr;
    BkRtn rtn = bkTTmEntityOf(world, &ent, "bkMTmGetUserPtr : null input()",
                              "bkMTmGetUserPtr : bkWorldGetMTmEntity() fail. err(%u:%s)");
    if (rtn != bkRtn_SUCCESS)
        return rtn;
    return ent->mGetUserTTm(tmID, ttm);
}

BkRtn bkTTmGetUserTTm(xui32 tmID, BkTTm* pTTm) { return bkMTmGetUserTTm(g_BkTTmWorld, tmID, pTTm); }

// size picks the class just as setting a timer does, so the value to give is the larger of the
// argSize and chunkSize used later.
BkRtn bkMTmPreAllocNode(BkWorld* world, xui32 size, xui32 preAllocCnt)
{
    BkMTmEntity* ent = nullptr;
    BkRtn rtn = bkTTmEntityOf(world, &ent, TTM_SET_NULL, TTM_SET_FAIL);
    if (rtn != bkRtn_SUCCESS)
        return rtn;
    return ent->mPreAllocNode(size, preAllocCnt);
}

BkRtn bkTTmPreAllocNode(xui32 size, xui32 preAllocCnt)
{
    return bkMTmPreAllocNode(g_BkTTmWorld, size, preAllocCnt);
}
