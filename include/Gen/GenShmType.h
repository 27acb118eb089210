// Records that live in System V shared memory at the head of every shared
// table: the bump allocator GenShmMat, the process-shared mutex GenMutex and
// the semaphore-set handle GenSem, in that order, followed by the table's own
// fields at offset 116. Also the change record GenShmChgInfo (the body of a
// change notice on the synchronisation link) and the heads of the id and
// two-level hash tables.
//
// Every layout here is frozen: other processes and other programs attach the
// same segments and read these records at these offsets. Plain structs of
// fixed-width types only; positions inside a segment are stored as offsets
// from the region start, never as addresses.
#ifndef VORM_GENSHMTYPE_H
#define VORM_GENSHMTYPE_H

#include "GenKeyFn.h"
#include "GenType.h"

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <type_traits>

enum GenShmOp : xui32 {
    genShmOp_Set = 1,    // an entry was inserted
    genShmOp_Reset = 2,  // an entry was removed
    genShmOp_Update = 3, // an entry was changed in place
    genShmOp_Clean = 4   // the whole region was emptied
};

enum GenShmType : xui32 {
    genShmType_UId = 1,
    genShmType_Hash = 2,
    genShmType_Array = 3,
    genShmType_Tree = 4
};

// One change of a shared table; also sent as is on the synchronisation link.
struct GenShmChgInfo {
    xui32 mTblId;
    xui32 mClustId;
    GenShmOp mOp;
    xui32 mIndex; // all ones for a clean of the whole region
};

// One virtual cluster's region inside a two-level table.
struct VClusterInfo {
    xui32 mVClusterId;
    xui32 mReserved;
    xui64 mSize;
    xptrdiff_t mOffset; // from the table's start
};

// Bump allocator at the start of the region it carves. Pieces are handed out
// in call order, 8-byte aligned, and never given back one by one.
struct GenShmMat {
    xui64 mBuffAddr; // creator's address of the region; informative only
    xsize_t mBuffSize;
    xptrdiff_t mOffset; // start of the allocatable area: the record's own 56 bytes
    xsize_t mTotSize;
    xsize_t mFreeSize;
    xptrdiff_t mCurOffset; // offset of the next piece from the region start
    Boolean mIsFirstNextPtr;
    xi32 mReserved;

    Boolean mInit(char* pBuff, size_t buffSize);
    // First call after mInit: dataSize names the whole head, of which the
    // allocator's own 56 bytes are already behind mOffset.
    void* mNextPtr(char* pBuff, size_t dataSize);
    size_t mChkAlign(size_t dataSize) const { return (dataSize + 7) & ~(size_t)7; }
    void mClean(char* pBuff);
};

// Process-shared and robust, not recursive. A holder that dies inside the
// lock does not block the others for good: the next mLock gets the lock,
// marks it consistent, reports *ownerDied (or, in the plain form, gives a
// notice through genShmNotice once it is unlocked) and succeeds. Writers hold
// it only while changing the table, through GenShmLock; readers never lock.
// The 40-byte glibc layout stays. The calls are in GenShmLock.cpp, beside
// the lock's one handling of a dead holder.
struct GenMutex {
    pthread_mutex_t mMutex;
    Boolean mIsValid; // set by the owning table: this mutex is its lock
    // Padding while the mutex is the lock. While the semaphore set is, the
    // process id of the set's holder, 0 when none (see GenShmLock).
    xi32 mSemHolder;

    Boolean mInit();
    Boolean mLock();
    Boolean mLock(Boolean* ownerDied);
    Boolean mTryLock();
    Boolean mUnlock();
    void mDestroy();
};

// Handle on a System V set of three semaphores made outside this system:
// 0 the lock (1 when free), 1 the number of processes that may still open
// the set, 2 a close guard (0 when no close runs). Every operation carries
// SEM_UNDO. The methods neither read nor write the fields; the owning table
// stores key, id and flag.
struct GenSem {
    key_t mKey;
    xi32 mId;
    Boolean mIsValid;

    xi32 mOpen(key_t key);
    xi32 mClose(xi32 id);
    xi32 mLock(xi32 id);
    xi32 mUnlock(xi32 id);
};

// Head of a shared id table.
struct GenShmUId2Head {
    GenShmMat mShmMat;
    GenMutex mMutex;
    GenSem mSem;
    xui32 mTblId;
    xui32 mClustId;
    xui32 mMaxEleNum;
    xi32 mMinEleIndex;
    xi32 mMaxEleIndex;
    xui32 mHoldNum;
    xui32 mLastEle;
    xptrdiff_t mArrayOffset;
    xui32 mObjSize;
    xui32 mEntrySize;
    Boolean mNeedRebuild;
    xi32 mReserved;
};

// Head of one virtual cluster's region of a two-level shared hash table.
struct GenShmHash2Head {
    GenShmMat mShmMat;
    GenMutex mMutex;
    GenSem mSem;
    xui32 mTblId;
    xui32 mClustId;
    xui32 mMaxEleNum;
    xui32 mKeyLen;
    GenKeyMethodChoice mMethodChoice;
    xptrdiff_t mBucketOffset;
    xui32 mMaxBucketNum;
    xui32 mMaxEntPerBucket;
    xui32 mHoldNum;
    xui32 mLastUsedKey; // all ones when none
    xptrdiff_t mEntryOffset;
    xui32 mObjSize;
    xui32 mEntrySize;
    Boolean mNeedRebuild;
    xi32 mReserved;
};

// Every shared table head starts with the allocator, the mutex and the
// semaphore record; its own fields begin at 116.
#define GEN_SHM_HEAD_PREFIX_ASSERT(T, firstOwn)                                                    \
    static_assert(std::is_standard_layout<T>::value && std::is_trivially_copyable<T>::value,       \
                  #T " lives in shared memory");                                                   \
    static_assert(offsetof(T, mShmMat) == 0 && offsetof(T, mMutex) == 56 &&                        \
                      offsetof(T, mSem) == 104 && offsetof(T, firstOwn) == 116,                    \
                  #T " must start with the common shared-table head")

static_assert(sizeof(GenShmOp) == 4 && sizeof(GenShmType) == 4, "4-byte codes");

static_assert(sizeof(GenShmChgInfo) == 16, "change record is a wire format");
static_assert(offsetof(GenShmChgInfo, mClustId) == 4 && offsetof(GenShmChgInfo, mOp) == 8 &&
                  offsetof(GenShmChgInfo, mIndex) == 12,
              "change record is a wire format");

static_assert(sizeof(VClusterInfo) == 24 && offsetof(VClusterInfo, mSize) == 8 &&
                  offsetof(VClusterInfo, mOffset) == 16,
              "VClusterInfo is a segment format");

static_assert(sizeof(GenShmMat) == 56, "GenShmMat is a segment format");
static_assert(offsetof(GenShmMat, mBuffSize) == 8 && offsetof(GenShmMat, mOffset) == 16 &&
                  offsetof(GenShmMat, mTotSize) == 24 && offsetof(GenShmMat, mFreeSize) == 32 &&
                  offsetof(GenShmMat, mCurOffset) == 40 &&
                  offsetof(GenShmMat, mIsFirstNextPtr) == 48,
              "GenShmMat is a segment format");

static_assert(sizeof(pthread_mutex_t) == 40, "x86-64 glibc mutex layout expected");
static_assert(sizeof(GenMutex) == 48 && offsetof(GenMutex, mIsValid) == 40,
              "GenMutex is a segment format");

static_assert(sizeof(key_t) == 4, "key_t is 4 bytes");
static_assert(sizeof(GenSem) == 12 && alignof(GenSem) == 4 && offsetof(GenSem, mId) == 4 &&
                  offsetof(GenSem, mIsValid) == 8,
              "GenSem is a segment format");

GEN_SHM_HEAD_PREFIX_ASSERT(GenShmUId2Head, mTblId);
static_assert(sizeof(GenShmUId2Head) == 168, "GenShmUId2Head is a segment format");
static_assert(offsetof(GenShmUId2Head, mClustId) == 120 &&
                  offsetof(GenShmUId2Head, mMaxEleNum) == 124 &&
                  offsetof(GenShmUId2Head, mMinEleIndex) == 128 &&
                  offsetof(GenShmUId2Head, mMaxEleIndex) == 132 &&
                  offsetof(GenShmUId2Head, mHoldNum) == 136 &&
                  offsetof(GenShmUId2Head, mLastEle) == 140 &&
                  offsetof(GenShmUId2Head, mArrayOffset) == 144 &&
                  offsetof(GenShmUId2Head, mObjSize) == 152 &&
                  offsetof(GenShmUId2Head, mEntrySize) == 156 &&
                  offsetof(GenShmUId2Head, mNeedRebuild) == 160,
              "GenShmUId2Head is a segment format");

GEN_SHM_HEAD_PREFIX_ASSERT(GenShmHash2Head, mTblId);
static_assert(sizeof(GenShmHash2Head) == 184, "GenShmHash2Head is a segment format");
static_assert(offsetof(GenShmHash2Head, mMutex.mIsValid) == 96 &&
                  offsetof(GenShmHash2Head, mSem.mKey) == 104 &&
                  offsetof(GenShmHash2Head, mSem.mId) == 108 &&
                  offsetof(GenShmHash2Head, mSem.mIsValid) == 112 &&
                  offsetof(GenShmHash2Head, mClustId) == 120 &&
                  offsetof(GenShmHash2Head, mMaxEleNum) == 124 &&
                  offsetof(GenShmHash2Head, mKeyLen) == 128 &&
                  offsetof(GenShmHash2Head, mMethodChoice) == 132 &&
                  offsetof(GenShmHash2Head, mBucketOffset) == 136 &&
                  offsetof(GenShmHash2Head, mMaxBucketNum) == 144 &&
                  offsetof(GenShmHash2Head, mMaxEntPerBucket) == 148 &&
                  offsetof(GenShmHash2Head, mHoldNum) == 152 &&
                  offsetof(GenShmHash2Head, mLastUsedKey) == 156 &&
                  offsetof(GenShmHash2Head, mEntryOffset) == 160 &&
                  offsetof(GenShmHash2Head, mObjSize) == 168 &&
                  offsetof(GenShmHash2Head, mEntrySize) == 172 &&
                  offsetof(GenShmHash2Head, mNeedRebuild) == 176,
              "GenShmHash2Head is a segment format");

#endif
