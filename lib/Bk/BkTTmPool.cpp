// Wheel timers: the node pool of a world, its size classes and id directory.
// Nodes are made in blocks, one block per growth of a class, and are never
// given back to the system while the pool lives.
#include "BkLog.h"
#include "BkTTm.h"

#include "ULog.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>

static_assert(sizeof(BkTTmNode) == 48,
              "a node with an argument of up to 16 bytes fills one cache line");

// Node blocks start on a cache line. They are cut one after another from
// chunks that double in size, so that the blocks of a pool that grows by
// ten percent at a time lie together, and from 2 MB on the chunks go on
// huge pages where the system offers them: a busy pool's nodes then cost few
// address-translation misses.
static const size_t kTTmBlockAlign = 64;
static const size_t kTTmHugePage = 2 * 1024 * 1024;
static const size_t kTTmChunkFirst = 64 * 1024;
static const size_t kTTmChunkMax = 64 * 1024 * 1024;

void BkTTmNode::mInit(BkTTmTmID tmid, xui32 classIdx) {
    memset(static_cast<void*>(this), 0, sizeof(BkTTmNode));
    mTmID = tmid;
    mClassIdx = (xui8)classIdx;
    mSlotIdx = BK_TTM_NO_SLOT;
}

// ---------------------------------------------------------------------------
// Size classes

void BkTTmFreeList::mInit(BkTTmMemPool* pool, xui32 maxArgSize, xui32 growPercent, xui32 classIdx) {
    mPool = pool;
    mGrowPercent = growPercent;
    mMaxArgSize = (maxArgSize + 15) / 16 * 16;
    mNodeSize = (xui32)sizeof(BkTTmNode) + mMaxArgSize;
    mStack = nullptr;
    mFreeCnt = 0;
    mAllocatedNodeCnt = 0;
    mGrowCnt = 0;
    mClassIdx = classIdx;
}

Boolean BkTTmFreeList::mGrow(xui32 growCount) {
    xui32 n = growCount;
    if (n == 0)
        n = mAllocatedNodeCnt * mGrowPercent / 100 + 1;
    BKLOG(LOG_MIN, "mGrow: curAlloc=%d growCount=%d", mAllocatedNodeCnt, n);

    // Every node must get an id of its own: a growth past the directory's
    // reach is refused before anything is made.
    const xui64 idLimit = (xui64)BK_TTM_ID_PAGE_NUM * BK_TTM_ID_PAGE_LEN;
    if ((xui64)mPool->mIdList.mIdCnt + n > idLimit) {
        BKAPPLOG(LOG_CRIT, "mGrow: id list full idCnt=%u request=%u max=%u", mPool->mIdList.mIdCnt,
                 n, (unsigned)idLimit);
        return uFalse;
    }
    if ((size_t)n > SIZE_MAX / mNodeSize) {
        BKAPPLOG(LOG_CRIT, "mempool grow malloc fail");
        return uFalse;
    }
    size_t bytes = (size_t)n * mNodeSize;
    BKAPPLOG(LOG_CRIT, "@@@@@@@@@@@@@@@@@@@@ SIZE(%u)", (unsigned)bytes);
    // The free stack holds every node of the class, so pushing never fails.
    BkTTmFreeNode* stack = static_cast<BkTTmFreeNode*>(
        realloc(mStack, ((size_t)mAllocatedNodeCnt + n) * sizeof(BkTTmFreeNode)));
    if (stack == nullptr) {
        BKAPPLOG(LOG_CRIT, "mempool grow malloc fail");
        return uFalse;
    }
    mStack = stack;
    xc8* block = mPool->mCut(bytes);
    if (block == nullptr) {
        BKAPPLOG(LOG_CRIT, "mempool grow malloc fail");
        return uFalse;
    }
    // The directory pages the block's nodes are named in, made after the
    // block as its nodes are registered; without them no node is made.
    if (!mPool->mIdList.mReserve(n)) {
        mPool->mUncut(block);
        return uFalse;
    }

    for (xui32 i = 0; i < n; i++) {
        BkTTmNode* node = new (block + (size_t)i * mNodeSize) BkTTmNode;
        memset(static_cast<void*>(node), 0, mNodeSize);
        BkTTmTmID id;
        id.mID = mPool->mIdList.mGetNewBkTTmTmID(node);
        node->mInit(id, mClassIdx);
        mInsertToList(node);
    }
    mAllocatedNodeCnt += n;
    mGrowCnt++;
    return uTrue;
}

void BkTTmFreeList::mPrint(unsigned lev, const char* pFile, int line, xui32 idx) {
    if (!(g_logLev & lev))
        return;
    uLogGen(lev, pFile, line,
            "BkTTmFreeList: idx=%d this=%p pool=%p maxarg=%d nodeSize=%d growPer=%d "
            "mFreeList=%p freecnt=%d alloccnt=%d growCnt=%d",
            idx, (void*)this, (void*)mPool, mMaxArgSize, mNodeSize, mGrowPercent,
            (void*)mFreeList(), mFreeCnt, mAllocatedNodeCnt, mGrowCnt);
}

// ---------------------------------------------------------------------------
// Id directory

BkTTmIdList::BkTTmIdList() : mIdCnt(0) {
    for (int i = 0; i < BK_TTM_ID_PAGE_NUM; i++)
        mIdList[i] = nullptr;
}

BkTTmIdList::~BkTTmIdList() {
    for (int i = 0; i < BK_TTM_ID_PAGE_NUM; i++)
        free(mIdList[i]);
}

Boolean BkTTmIdList::mReserve(xui32 n) {
    const xui64 limit = (xui64)BK_TTM_ID_PAGE_NUM * BK_TTM_ID_PAGE_LEN;
    if (n == 0)
        return uTrue;
    if ((xui64)mIdCnt + n > limit) {
        BKAPPLOG(LOG_CRIT, "mGrow: id list full idCnt=%u request=%u max=%u", mIdCnt, n,
                 (unsigned)limit);
        return uFalse;
    }
    xui32 first = mIdCnt / BK_TTM_ID_PAGE_LEN;
    xui32 last = (xui32)(((xui64)mIdCnt + n - 1) / BK_TTM_ID_PAGE_LEN);
    for (xui32 p = first; p <= last; p++) {
        if (mIdList[p] != nullptr)
            continue;
        BKLOG(LOG_DEB1, "id list malloc");
        BKAPPLOG(LOG_CRIT, "@@@@@@@@@@@@@@@@@@@@ SIZE(%u)",
                 (unsigned)(BK_TTM_ID_PAGE_LEN * sizeof(BkTTmNode*)));
        mIdList[p] = static_cast<BkTTmNode**>(calloc(BK_TTM_ID_PAGE_LEN, sizeof(BkTTmNode*)));
        if (mIdList[p] == nullptr) {
            BKAPPLOG(LOG_CRIT, "id list malloc fail");
            return uFalse;
        }
    }
    return uTrue;
}

xui32 BkTTmIdList::mGetNewBkTTmTmID(BkTTmNode* node) {
    if (!mReserve(1))
        return 0;
    xui32 idx = mIdCnt;
    mIdList[idx / BK_TTM_ID_PAGE_LEN][idx % BK_TTM_ID_PAGE_LEN] = node;
    mIdCnt++;
    return (idx << 8) | 1;
}

BkTTmNode* BkTTmIdList::mGetBkTTmData(BkTTmTmID tmid) {
    xui32 idx = tmid.mID >> 8;
    if (idx >= mIdCnt) {
        BKLOG(LOG_MIN, "mGetBkTTmData: invalid index range tmid=%08x idCnt=%d", tmid.mID, mIdCnt);
        return nullptr;
    }
    BkTTmNode** page = mIdList[tmid.mID >> 24];
    if (page == nullptr) {
        BKAPPLOG(LOG_CRIT, "mGetBkTTmData: data not found tmid=%08x, maybe memory corrupt",
                 tmid.mID);
        return nullptr;
    }
    BkTTmNode* node = page[idx % BK_TTM_ID_PAGE_LEN];
    if (node == nullptr) {
        BKLOG(LOG_MIN, "mGetBkTTmData: invalid node ptr tmid=%08x node=%p", tmid.mID, (void*)node);
        return nullptr;
    }
    if (node->mTmID.u.mIndex != tmid.u.mIndex) {
        BKLOG(LOG_MIN, "mGetBkTTmData: Index mismatch tmid=%08x nodeid=%08x", tmid.mID,
              node->mTmID.mID);
        return nullptr;
    }
    // A node that is neither in a slot nor in its handler is free: its magic
    // may have come round to an old id, but that id's timer ended long ago.
    if (node->mTmID.u.mMagic != tmid.u.mMagic || (!node->mIsInSlot() && !node->mIsCallbacking)) {
        BKLOG(LOG_MIN, "mGetBkTTmData: magic mismatch -> deleted already tmid=%08x nodeid=%08x",
              tmid.mID, node->mTmID.mID);
        return nullptr;
    }
    return node;
}

// ---------------------------------------------------------------------------
// Pool

BkTTmMemPool::BkTTmMemPool(xui32 maxArgSize, xui32 growPercent)
    : mMaxArgSize((maxArgSize + 15) / 16 * 16), mList(nullptr), mNodeCnt(0), mOwner(nullptr),
      mBlocks(nullptr), mBlockCnt(0), mBlockCap(0), mChunkPos(nullptr), mChunkLeft(0),
      mChunkNext(kTTmChunkFirst) {
    xui32 cnt = mMaxArgSize / 16;
    BKAPPLOG(LOG_CRIT, "@@@@@@@@@@@@@@@@@@@@ SIZE(%u)", (unsigned)(cnt * sizeof(BkTTmFreeList)));
    // A node names its class in one byte.
    if (cnt > 256) {
        BKAPPLOG(LOG_CRIT, "mempool grow malloc fail");
        return;
    }
    mList = new (std::nothrow) BkTTmFreeList[cnt];
    if (mList == nullptr) {
        BKAPPLOG(LOG_CRIT, "mempool grow malloc fail");
        return;
    }
    mNodeCnt = cnt;
    for (xui32 i = 0; i < cnt; i++)
        mList[i].mInit(this, (i + 1) * 16, growPercent, i);
}

BkTTmMemPool::~BkTTmMemPool() {
    for (xui32 i = 0; i < mBlockCnt; i++)
        free(mBlocks[i]);
    free(mBlocks);
    for (xui32 i = 0; i < mNodeCnt; i++)
        free(mList[i].mStack);
    delete[] mList;
}

xc8* BkTTmMemPool::mCut(size_t bytes) {
    if (bytes > SIZE_MAX - kTTmHugePage)
        return nullptr;
    bytes = (bytes + kTTmBlockAlign - 1) / kTTmBlockAlign * kTTmBlockAlign;
    if (bytes > mChunkLeft) {
        // A new chunk; what is left of the current one stays unused.
        if (mBlockCnt == mBlockCap) {
            xui32 cap = mBlockCap == 0 ? 64 : mBlockCap * 2;
            void** blocks = static_cast<void**>(realloc(mBlocks, cap * sizeof(void*)));
            if (blocks == nullptr)
                return nullptr;
            mBlocks = blocks;
            mBlockCap = cap;
        }
        size_t size = bytes > mChunkNext ? bytes : mChunkNext;
        const size_t align = size >= kTTmHugePage ? kTTmHugePage : kTTmBlockAlign;
        size = (size + align - 1) / align * align;
        xc8* chunk = static_cast<xc8*>(aligned_alloc(align, size));
        if (chunk == nullptr)
            return nullptr;
        if (align == kTTmHugePage)
            madvise(chunk, size, MADV_HUGEPAGE);
        mBlocks[mBlockCnt++] = chunk;
        mChunkPos = chunk;
        mChunkLeft = size;
        if (mChunkNext < kTTmChunkMax)
            mChunkNext *= 2;
    }
    xc8* block = mChunkPos;
    mChunkPos += bytes;
    mChunkLeft -= bytes;
    return block;
}

void BkTTmMemPool::mUncut(xc8* block) {
    mChunkLeft += (size_t)(mChunkPos - block);
    mChunkPos = block;
}

BkTTmNode* BkTTmMemPool::mRefuseSize(xui32 argSize) const {
    xui32 idx = mClassIdx(argSize);
    BKAPPLOG(LOG_CRIT,
             "BkTTmMemPool::mAlloc: size too large max=%d request=%d size=%d idx=%d mNodeCnt=%d",
             mMaxArgSize, argSize, (idx + 1) * 16, idx, mNodeCnt);
    return nullptr;
}

Boolean BkTTmMemPool::mGrow(xui32 argSize, xui32 growCount) {
    xui32 idx = mClassIdx(argSize);
    if (idx >= mNodeCnt) {
        BKAPPLOG(LOG_CRIT, "BkTTmMemPool::mGrow: size too large max=%d request=%d", mMaxArgSize,
                 argSize);
        return uFalse;
    }
    BKLOG(LOG_MIN, "<%s> : BkTTmMemPool Grow. argSize(%u) idx(%u) growCount(%u) currentCount(%u)",
          "mGrow", argSize, idx, growCount, mList[idx].mAllocatedNodeCnt);
    return mList[idx].mGrow(growCount);
}

void BkTTmMemPool::mPrint(unsigned lev, const char* pFile, int line, xui32 detail) {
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
    if (allocCnt)
        uLogGen(lev, pFile, line, "BkTTmMemPool: freePercent(cnt:%d%% space:%d%%)",
                (int)((xui64)freeCnt * 100 / allocCnt),
                allocBytes > 0 ? (int)(freeBytes * 100 / allocBytes) : 0);
}
