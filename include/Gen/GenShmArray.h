// Fixed-capacity array inside a System V shared-memory segment, read and
// written by several processes at once. One instance occupies one block:
// a 168-byte head, a table of slot offsets and the slots, all located by
// offsets from the head, so every process may attach the segment at its own
// address. The head is the object itself: a process views a laid-out block
// by casting the block's address to the instance class.
//
// Writers hold the head's lock (GenShmLock: the process-shared mutex or, when
// the mutex is not the lock, semaphore 0 of the System V set the head names)
// for the length of one operation; look-ups and iteration take no lock. A
// caller that needs several steps under one lock takes it with mLock and
// calls the `...Locked` forms (the name says the caller holds the lock).
// Failures leave their reason in errorData.string and return an empty
// pointer or uFalse; nothing here logs, except the notice of a lock
// recovered from a dead holder.
//
// The head is read by processes that did not write it: an attaching process
// checks it with mCheckHead before trusting it, and every slot access is
// bounded by the capacity and the region the head describes.
//
// The family is written once; every instance is declared under its own names
// with GEN_SHM_ARRAY_DECLARE(Name, T), which gives the class `Name` and its
// slot class `NameEle` (the names appear in the print texts).
#ifndef VORM_GENSHMARRAY_H
#define VORM_GENSHMARRAY_H

#include "GenShm.h"
#include "GenShmLock.h"
#include "GenType.h"
#include "GenUtil.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>

// One slot. A record that needs 8-byte alignment starts at 8 (four zero
// bytes after mIsUsed), every other one at 4; mUserIdx follows the record.
template <class T, class N> struct GenShmArrayEle {
    Boolean mIsUsed;
    T mObj;
    xui32 mUserIdx;

    xui32 mPrint(xc8* buff, xui32 buffLen, xui32 indent);
};

template <class T, class N> class GenShmArray {
  public:
    typedef GenShmArrayEle<T, N> Ele;
    typedef N Names;
    static constexpr xui32 kHeadSize = 168;

    // Set the lock up in a head that is already laid out.
    GenShmArray();
    explicit GenShmArray(int semKey);

    Boolean mInitBase(xsize_t shmSize, xui32 maxEleNum, xui32 userArg, xsize_t* usedSize);
    Boolean mInit(xsize_t shmSize, xui32 maxEleNum, xui32 userArg, xsize_t* usedSize);
    Boolean mInit(int* semkey, xsize_t shmSize, xui32 maxEleNum, xui32 userArg, xsize_t* usedSize);
    static xsize_t mGetRequiredSize(xui32 maxEleNum) {
        return align8(kHeadSize) + align8((xsize_t)8 * maxEleNum) +
               (xsize_t)maxEleNum * align8(sizeof(Ele));
    }

    // The lock of a laid-out head: the mutex (robust, process-shared) made
    // the lock, the semaphore set not.
    Boolean mInitLock();
    // An attached head is sound: valid, of this record size, its offsets,
    // table and slots inside its own region of at most regionSize bytes,
    // counters within capacity. uFalse with the reason in errorData.
    Boolean mCheckHead(xsize_t regionSize);

    T* mSet(T* base, xui32* userIdx = nullptr, xui32* idx = nullptr);
    T* mISet(T* base, xui32 idx, xui32* userIdx = nullptr, Boolean isForced = uFalse);
    T* mPreSet(xui32* idx, xui32* userIdx = nullptr);
    T* mPreISet(xui32 idx, xui32* userIdx = nullptr, Boolean isForced = uFalse);
    Boolean mReset(xui32 idx);
    Boolean mFind(xui32 idx, T** base, xui32* userIdx = nullptr);
    Boolean mNext(Ele** ele, xui32* idx);
    Boolean mNext(T** base, xui32* idx, xui32* userIdx = nullptr);
    void mRewind() { mRewindIdx = 0; }
    void mRewind(xui32 ridx) {
        if (ridx < mMaxEleNum)
            mRewindIdx = ridx;
    }
    void mClean();
    void mPrint();
    xui32 mPrint(xc8* buff, xui32 buffLen, xui32 indent);

    // The lock for a sequence of `...Locked` calls. A lock whose holder died
    // inside is recovered: the counters are rebuilt from the slots and one
    // notice names the list.
    Boolean mLock();
    Boolean mUnlock();
    T* mSetLocked(T* base, xui32* userIdx = nullptr, xui32* idx = nullptr);
    T* mISetLocked(T* base, xui32 idx, xui32* userIdx = nullptr, Boolean isForced = uFalse);
    T* mPreISetLocked(xui32 idx, xui32* userIdx, Boolean isForced);
    Boolean mResetLocked(xui32 idx);
    void mCleanLocked();

    // Slot k, or null when k is past the capacity or the offset table names
    // a place outside the list's region.
    Ele* mEle(xui32 k) {
        if (k >= mMaxEleNum || mArrayOffset < (xptrdiff_t)kHeadSize || mArrayOffset % 8 != 0)
            return nullptr;
        const xsize_t end = mShmMat.mBuffSize;
        const xsize_t tblEnd = (xsize_t)mArrayOffset + (xsize_t)8 * mMaxEleNum;
        if (tblEnd > end)
            return nullptr;
        const xptrdiff_t* tbl = reinterpret_cast<const xptrdiff_t*>(base8() + mArrayOffset);
        const xptrdiff_t off = tbl[k];
        if (off < (xptrdiff_t)tblEnd || end < sizeof(Ele) || (xsize_t)off > end - sizeof(Ele) ||
            off % alignof(Ele) != 0)
            return nullptr;
        return reinterpret_cast<Ele*>(base8() + off);
    }

    // The head, as it lies at the start of the block.
    GenShmMat mShmMat;
    GenMutex mMutex;
    GenSem mSem;
    xui32 mSizeOfGenBase;
    xui32 mMaxEleNum;
    xui32 mMinEmptyId; // where the next append looks first; mMaxEleNum: full
    xui32 mMaxEleId;   // one past the highest used slot; 1 when empty
    xui32 mHoldNum;
    Boolean mIsValid;
    xui32 mReserved;
    xptrdiff_t mArrayOffset;
    xptrdiff_t mObjOffset;
    xui32 mRewindIdx; // shared by every process that iterates
    xui32 mUserArg;

  private:
    static xsize_t align8(xsize_t n) { return (n + 7) & ~(xsize_t)7; }
    xc8* base8() { return reinterpret_cast<xc8*>(this); }
    GenShmLock mShmLock() {
        return GenShmLock(mMutex, mSem, GenShmLock::Texts{"", "no lock set up"});
    }
    bool mUsed(xui32 k) {
        Ele* e = mEle(k);
        return e != nullptr && e->mIsUsed == uTrue;
    }
    // First free slot above i, or none (returns mMaxEleNum).
    xui32 mNextFree(xui32 i) {
        for (xui32 k = i + 1; k < mMaxEleNum; ++k)
            if (!mUsed(k))
                return k;
        return mMaxEleNum;
    }
    // After a holder died inside the lock: counters from the slots.
    void mRepairLocked();
    xui32 mTakeFreeLocked();
};

#define GEN_SHM_ARRAY_DECLARE(Name, T)                                                             \
    struct Name##Names {                                                                           \
        static constexpr const xc8* kList = #Name;                                                 \
        static constexpr const xc8* kEle = #Name "Ele";                                            \
        static constexpr const xc8* kObj = #T;                                                     \
    };                                                                                             \
    typedef GenShmArray<T, Name##Names> Name;                                                      \
    typedef GenShmArrayEle<T, Name##Names> Name##Ele;                                              \
    static_assert(std::is_standard_layout<Name>::value, "shared head must be standard layout");    \
    static_assert(sizeof(Name) == 168, "shared head is 168 bytes")

// ------------------------------------------------------------ implementation

template <class T, class N> GenShmArray<T, N>::GenShmArray() {
    mSem.mKey = 0;
    mSem.mId = 0;
    mSem.mIsValid = uFalse;
    (void)mInitLock();
}

template <class T, class N> Boolean GenShmArray<T, N>::mInitLock() {
    if (!mShmLock().mUseMutex()) {
        genErrSet("<GenShmArray::mInit> mMutex.mInit() Fail");
        return uFalse;
    }
    mIsValid = uTrue;
    return uTrue;
}

template <class T, class N> Boolean GenShmArray<T, N>::mCheckHead(xsize_t regionSize) {
    if (mIsValid != uTrue) {
        genErrSet("<%s> head not valid (mIsValid=%u)", N::kList, (unsigned)mIsValid);
        return uFalse;
    }
    if (mSizeOfGenBase != sizeof(T)) {
        genErrSet("<%s> record size %u, expected %u", N::kList, mSizeOfGenBase,
                  (unsigned)sizeof(T));
        return uFalse;
    }
    const xsize_t need = mGetRequiredSize(mMaxEleNum);
    const xsize_t size = mShmMat.mBuffSize;
    if (size < need || size > regionSize) {
        genErrSet("<%s> region %lu bytes for capacity %u (needs %lu, at most %lu)", N::kList,
                  (unsigned long)size, mMaxEleNum, (unsigned long)need, (unsigned long)regionSize);
        return uFalse;
    }
    const xptrdiff_t tblOff = (xptrdiff_t)align8(kHeadSize);
    if (mArrayOffset != tblOff || mObjOffset != tblOff + (xptrdiff_t)8 * mMaxEleNum) {
        genErrSet("<%s> offsets table(0x%lx) slots(0x%lx) outside the layout", N::kList,
                  (unsigned long)mArrayOffset, (unsigned long)mObjOffset);
        return uFalse;
    }
    if (mMaxEleId > mMaxEleNum || mMinEmptyId > mMaxEleNum || mHoldNum > mMaxEleNum) {
        genErrSet("<%s> counters past capacity %u: mMaxEleId(%u) mMinEmptyId(%u) mHoldNum(%u)",
                  N::kList, mMaxEleNum, mMaxEleId, mMinEmptyId, mHoldNum);
        return uFalse;
    }
    for (xui32 k = 0; k < mMaxEleNum; ++k) {
        if (mEle(k) == nullptr) {
            genErrSet("<%s> slot %u lies outside the region", N::kList, k);
            return uFalse;
        }
    }
    return uTrue;
}

template <class T, class N> GenShmArray<T, N>::GenShmArray(int semKey) {
    mSem.mKey = 0;
    mSem.mId = 0;
    mSem.mIsValid = uFalse;
    if (!mShmLock().mUseSem(semKey))
        return;
    mIsValid = uTrue;
}

template <class T, class N>
Boolean GenShmArray<T, N>::mInitBase(xsize_t shmSize, xui32 maxEleNum, xui32 userArg,
                                     xsize_t* usedSize) {
    mIsValid = uFalse;
    memset(static_cast<void*>(this), 0, shmSize);
    const xsize_t req = mGetRequiredSize(maxEleNum);
    if (shmSize < req) {
        genErrSet("too small assigned shm (%lu)/(%lu)", (unsigned long)req, (unsigned long)shmSize);
        return uFalse;
    }
    if (!mShmMat.mInit(base8(), req)) {
        genErrSet("<GenShmArray::mInit> pMat->mInit(%lu) fail\n", (unsigned long)req);
        return uFalse;
    }
    if (usedSize != nullptr)
        *usedSize = req;
    if (mShmMat.mNextPtr(base8(), kHeadSize) == nullptr)
        return uFalse;
    mSizeOfGenBase = sizeof(T);
    mMaxEleNum = maxEleNum;
    mMinEmptyId = 0;
    mMaxEleId = 1;
    mHoldNum = 0;
    mRewindIdx = 0;
    mUserArg = userArg;

    const xsize_t tblSize = (xsize_t)8 * maxEleNum;
    xc8* tbl = (xc8*)mShmMat.mNextPtr(base8(), tblSize);
    if (tbl == nullptr) {
        genErrSet("<<GenShmArray::mInit> pMat->mNextPtr(%lu) Fail", (unsigned long)tblSize);
        return uFalse;
    }
    mArrayOffset = tbl - base8();
    mObjOffset = mArrayOffset + (xptrdiff_t)tblSize;
    memset(tbl, 0, tblSize);
    xptrdiff_t* offs = reinterpret_cast<xptrdiff_t*>(tbl);
    for (xui32 k = 0; k < maxEleNum; ++k) {
        xc8* slot = (xc8*)mShmMat.mNextPtr(base8(), sizeof(Ele));
        if (slot == nullptr) {
            genErrSet("<GenShmArray::mInit> pMat->mNextPtr(%lu)  Fail", (unsigned long)sizeof(Ele));
            return uFalse;
        }
        offs[k] = slot - base8();
        memset(slot, 0, align8(sizeof(Ele)));
    }
    return uTrue;
}

template <class T, class N>
Boolean GenShmArray<T, N>::mInit(xsize_t shmSize, xui32 maxEleNum, xui32 userArg,
                                 xsize_t* usedSize) {
    if (!mInitBase(shmSize, maxEleNum, userArg, usedSize))
        return uFalse;
    return mInitLock();
}

template <class T, class N>
Boolean GenShmArray<T, N>::mInit(int* semkey, xsize_t shmSize, xui32 maxEleNum, xui32 userArg,
                                 xsize_t* usedSize) {
    if (!mInitBase(shmSize, maxEleNum, userArg, usedSize))
        return uFalse;
    if (!mShmLock().mUseSem(*semkey))
        return uFalse;
    mIsValid = uTrue;
    return uTrue;
}

template <class T, class N> Boolean GenShmArray<T, N>::mLock() {
    GenShmLock lock = mShmLock();
    Boolean died = uFalse;
    if (!lock.mLock(&died))
        return uFalse;
    if (died) {
        const xui32 held = mHoldNum, top = mMaxEleId, minEmpty = mMinEmptyId;
        mRepairLocked();
        lock.mNoteRepair("<%s> lock recovered from a holder that died inside: list(%p) "
                         "arg(0x%x) mHoldNum %u->%u mMaxEleId %u->%u mMinEmptyId %u->%u",
                         N::kList, static_cast<void*>(this), mUserArg, held, mHoldNum, top,
                         mMaxEleId, minEmpty, mMinEmptyId);
    }
    return uTrue;
}

template <class T, class N> Boolean GenShmArray<T, N>::mUnlock() {
    return mShmLock().mUnlock();
}

// A writer stores the record before it marks the slot used, so a holder that
// dies inside leaves at worst an unused slot with part of a record (never
// read) or a forced update half copied; the counters are rebuilt here.
template <class T, class N> void GenShmArray<T, N>::mRepairLocked() {
    xui32 held = 0, top = 0, minEmpty = mMaxEleNum;
    for (xui32 k = 0; k < mMaxEleNum && mEle(k) != nullptr; ++k) {
        if (mUsed(k)) {
            ++held;
            top = k + 1;
        } else if (minEmpty == mMaxEleNum) {
            minEmpty = k;
        }
    }
    mHoldNum = held;
    mMaxEleId = top == 0 ? 1 : top;
    mMinEmptyId = minEmpty;
}

template <class T, class N>
T* GenShmArray<T, N>::mPreISetLocked(xui32 idx, xui32* userIdx, Boolean isForced) {
    if (idx >= mMaxEleNum) {
        genErrSet("Out of Range (%d)/(0,%d)", idx, mMaxEleNum);
        return nullptr;
    }
    Ele* e = mEle(idx);
    if (e == nullptr) {
        genErrSet("slot %u outside the region", idx);
        return nullptr;
    }
    if (e->mIsUsed) {
        if (!isForced) {
            genErrSet("Already Used idx(%d)", idx);
            return nullptr;
        }
        --mHoldNum; // replaced, not added
    }
    e->mIsUsed = uTrue;
    if (userIdx != nullptr)
        *userIdx = e->mUserIdx;
    if (idx == mMinEmptyId) {
        const xui32 nf = mNextFree(idx);
        mMinEmptyId = nf < mMaxEleNum ? nf : idx + 1;
    }
    if (mMaxEleId <= idx)
        mMaxEleId = idx + 1;
    ++mHoldNum;
    return &e->mObj;
}

// The first free slot for an append, or mMaxEleNum (full; the reason in
// errorData).
template <class T, class N> xui32 GenShmArray<T, N>::mTakeFreeLocked() {
    if (mMinEmptyId >= mMaxEleNum) {
        genErrSet("Array is Full. mMinEmptyId(%d)==mMaxEleNum(%d)", mMinEmptyId, mMaxEleNum);
        return mMaxEleNum;
    }
    if (mUsed(mMinEmptyId) || mEle(mMinEmptyId) == nullptr) {
        xui32 k = 0;
        while (k < mMaxEleNum && (mUsed(k) || mEle(k) == nullptr))
            ++k;
        mMinEmptyId = k;
        if (k == mMaxEleNum) {
            genErrSet("Array is Full. mMinEmptyId(%d)==mMaxEleNum(%d)", mMinEmptyId, mMaxEleNum);
            return mMaxEleNum;
        }
    }
    return mMinEmptyId;
}

template <class T, class N> T* GenShmArray<T, N>::mSetLocked(T* base, xui32* userIdx, xui32* idx) {
    if (base == nullptr) {
        genErrSet("Invalid NULL base ptr");
        return nullptr;
    }
    const xui32 at = mTakeFreeLocked();
    if (at >= mMaxEleNum)
        return nullptr;
    Ele* e = mEle(at);
    memcpy(static_cast<void*>(&e->mObj), base, mSizeOfGenBase);
    // The flag after the whole record, also in the order the stores reach
    // memory: a writer killed in between leaves a free slot.
    std::atomic_thread_fence(std::memory_order_release);
    e->mIsUsed = uTrue;
    if (userIdx != nullptr)
        *userIdx = e->mUserIdx;
    if (idx != nullptr)
        *idx = at;
    mMinEmptyId = mNextFree(at);
    if (mMinEmptyId > mMaxEleId)
        mMaxEleId = mMinEmptyId;
    ++mHoldNum;
    return &e->mObj;
}

template <class T, class N> T* GenShmArray<T, N>::mSet(T* base, xui32* userIdx, xui32* idx) {
    if (!mLock())
        return nullptr;
    T* obj = mSetLocked(base, userIdx, idx);
    if (!mUnlock())
        return nullptr;
    return obj;
}

template <class T, class N> T* GenShmArray<T, N>::mPreSet(xui32* idx, xui32* userIdx) {
    if (!mLock())
        return nullptr;
    if (idx == nullptr) {
        genErrSet("Invalid NULL base ptr");
        mUnlock();
        return nullptr;
    }
    T* obj = [&]() -> T* {
        const xui32 at = mTakeFreeLocked();
        if (at >= mMaxEleNum)
            return nullptr;
        Ele* e = mEle(at);
        e->mIsUsed = uTrue;
        if (userIdx != nullptr)
            *userIdx = e->mUserIdx;
        *idx = at;
        const xui32 nf = mNextFree(at);
        mMinEmptyId = nf < mMaxEleNum ? nf : at + 1;
        if (mMinEmptyId > mMaxEleId)
            mMaxEleId = mMinEmptyId;
        ++mHoldNum;
        return &e->mObj;
    }();
    if (!mUnlock())
        return nullptr;
    return obj;
}

template <class T, class N>
T* GenShmArray<T, N>::mISetLocked(T* base, xui32 idx, xui32* userIdx, Boolean isForced) {
    if (base == nullptr) {
        genErrSet("Invalid NULL base ptr");
        return nullptr;
    }
    if (idx < mMaxEleNum && !mUsed(idx) && mEle(idx) != nullptr) {
        // A free slot gets its record before it is marked used.
        memcpy(static_cast<void*>(&mEle(idx)->mObj), base, mSizeOfGenBase);
        std::atomic_thread_fence(std::memory_order_release);
        return mPreISetLocked(idx, userIdx, isForced);
    }
    T* obj = mPreISetLocked(idx, userIdx, isForced);
    if (obj != nullptr)
        memcpy(static_cast<void*>(obj), base, mSizeOfGenBase);
    return obj;
}

template <class T, class N>
T* GenShmArray<T, N>::mISet(T* base, xui32 idx, xui32* userIdx, Boolean isForced) {
    if (!mLock())
        return nullptr;
    T* obj = mISetLocked(base, idx, userIdx, isForced);
    if (!mUnlock())
        return nullptr;
    return obj;
}

template <class T, class N>
T* GenShmArray<T, N>::mPreISet(xui32 idx, xui32* userIdx, Boolean isForced) {
    if (!mLock())
        return nullptr;
    T* obj = mPreISetLocked(idx, userIdx, isForced);
    if (!mUnlock())
        return nullptr;
    return obj;
}

template <class T, class N> Boolean GenShmArray<T, N>::mResetLocked(xui32 idx) {
    if (idx >= mMaxEleNum) {
        genErrSet("Out of range idx(%d)/(%d)", idx, mMaxEleNum);
        return uFalse;
    }
    Ele* e = mEle(idx);
    if (e == nullptr || !e->mIsUsed) {
        genErrSet("mArray[%d] is not used", idx);
        return uFalse;
    }
    --mHoldNum;
    if (idx < mMinEmptyId)
        mMinEmptyId = idx;
    e->mIsUsed = uFalse;
    for (xui32 k = mMaxEleId < mMaxEleNum ? mMaxEleId : mMaxEleNum; k-- > 0;) {
        if (mUsed(k)) {
            mMaxEleId = k + 1;
            break;
        }
    }
    return uTrue;
}

template <class T, class N> Boolean GenShmArray<T, N>::mReset(xui32 idx) {
    if (!mLock())
        return uFalse;
    const Boolean ok = mResetLocked(idx);
    if (!mUnlock())
        return uFalse;
    return ok;
}

template <class T, class N> Boolean GenShmArray<T, N>::mFind(xui32 idx, T** base, xui32* userIdx) {
    if (base == nullptr) {
        genErrSet("Invalid NULL Input for GenShmArray::mFind()");
        return uFalse;
    }
    if (idx >= mMaxEleNum) {
        genErrSet("out of boundary (%d)/(%d)", idx, mMaxEleNum);
        return uFalse;
    }
    Ele* e = mEle(idx);
    if (e == nullptr || !e->mIsUsed) {
        genErrSet("mArray[%d] is not used", idx);
        return uFalse;
    }
    *base = &e->mObj;
    if (userIdx != nullptr)
        *userIdx = e->mUserIdx;
    return uTrue;
}

template <class T, class N> Boolean GenShmArray<T, N>::mNext(Ele** ele, xui32* idx) {
    if (ele == nullptr || mRewindIdx >= mMaxEleNum || mEle(mRewindIdx) == nullptr)
        return uFalse;
    *ele = mEle(mRewindIdx);
    if (idx != nullptr)
        *idx = mRewindIdx;
    ++mRewindIdx;
    return uTrue;
}

template <class T, class N> Boolean GenShmArray<T, N>::mNext(T** base, xui32* idx, xui32* userIdx) {
    if (base == nullptr || mRewindIdx >= mMaxEleNum)
        return uFalse;
    for (xui32 i = mRewindIdx; i < mMaxEleNum; ++i) {
        if (i >= mMaxEleId) {
            mRewindIdx = i + 1;
            return uFalse;
        }
        Ele* e = mEle(i);
        if (e != nullptr && e->mIsUsed) {
            mRewindIdx = i + 1;
            *base = &e->mObj;
            if (idx != nullptr)
                *idx = i;
            if (userIdx != nullptr)
                *userIdx = e->mUserIdx;
            return uTrue;
        }
    }
    mRewindIdx = mMaxEleNum;
    return uFalse;
}

template <class T, class N> void GenShmArray<T, N>::mCleanLocked() {
    for (xui32 k = 0; k < mMaxEleNum; ++k)
        if (Ele* e = mEle(k))
            memset(static_cast<void*>(e), 0, sizeof(Ele));
    mMaxEleId = 1;
    mMinEmptyId = 0;
    mHoldNum = 0;
}

template <class T, class N> void GenShmArray<T, N>::mClean() {
    if (!mLock())
        return;
    mCleanLocked();
    mUnlock();
}

template <class T, class N> void GenShmArray<T, N>::mPrint() {
    errorData.string[0] = 0;
    size_t len = 0;
    for (xui32 k = 0; k < mMaxEleNum; ++k) {
        Ele* e = mEle(k);
        if (e == nullptr || !e->mIsUsed)
            continue;
        xc8 one[64];
        int n = snprintf(one, sizeof(one), "[%d,%p]", k, static_cast<void*>(&e->mObj));
        if (n < 0 || len + (size_t)n > 1020)
            break;
        memcpy(errorData.string + len, one, (size_t)n + 1);
        len += (size_t)n;
    }
}

namespace genShmArrayPrint {
// Appends one indented line when it fits below buffLen; else records the
// stop text (only while errorData is empty) and reports the failure.
inline bool line(xc8* buff, xui32 buffLen, xui32& len, xui32 indent, const xc8* field,
                 const xc8* fmt, ...) __attribute__((format(printf, 6, 7)));
inline bool line(xc8* buff, xui32 buffLen, xui32& len, xui32 indent, const xc8* field,
                 const xc8* fmt, ...) {
    xc8 tmp[2560];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(tmp, sizeof(tmp), fmt, ap);
    va_end(ap);
    if (n < 0)
        n = 0;
    const xui32 need = indent * 5 + (xui32)n;
    if ((xui64)len + need >= buffLen) {
        genErrSetFirst("<mPrint> Exceed buffLen(%d) at %s", buffLen, field);
        return false;
    }
    memset(buff + len, ' ', indent * 5);
    memcpy(buff + len + indent * 5, tmp, (size_t)n + 1);
    len += need;
    return true;
}
} // namespace genShmArrayPrint

template <class T, class N>
xui32 GenShmArray<T, N>::mPrint(xc8* buff, xui32 buffLen, xui32 indent) {
    using genShmArrayPrint::line;
    if (buff == nullptr) {
        genErrSet("<%s::mPrint> buff is NULL", N::kList);
        return 0;
    }
    xui32 len = 0;
    int n = snprintf(buff, buffLen, "%*s<%s> Size[%lu]\n", (int)(indent * 5), "", N::kList,
                     (unsigned long)kHeadSize);
    len = n < 0 ? 0 : ((xui32)n < buffLen ? (xui32)n : (buffLen ? buffLen - 1 : 0));
    const xui32 in = indent + 1;
    if (!line(buff, buffLen, len, in, "mSizeOfGenBase", "mSizeOfGenBase = 0x%X(%d)\n",
              mSizeOfGenBase, mSizeOfGenBase) ||
        !line(buff, buffLen, len, in, "mMaxEleNum", "mMaxEleNum = 0x%X(%d)\n", mMaxEleNum,
              mMaxEleNum) ||
        !line(buff, buffLen, len, in, "mMinEmptyId", "mMinEmptyId = 0x%X(%d)\n", mMinEmptyId,
              mMinEmptyId) ||
        !line(buff, buffLen, len, in, "mMaxEleId", "mMaxEleId = 0x%X(%d)\n", mMaxEleId,
              mMaxEleId) ||
        !line(buff, buffLen, len, in, "mHoldNum", "mHoldNum = 0x%X(%d)\n", mHoldNum, mHoldNum) ||
        !line(buff, buffLen, len, in, "mIsValid", "mIsValid = %s\n", boolStr(mIsValid)) ||
        !line(buff, buffLen, len, in, "mArrayOffset", "mArrayOffset = 0x%lX(%lu)\n",
              (unsigned long)mArrayOffset, (unsigned long)mArrayOffset) ||
        !line(buff, buffLen, len, in, "mRewindIdx", "mRewindIdx = 0x%X(%d)\n", mRewindIdx,
              mRewindIdx) ||
        !line(buff, buffLen, len, in, "mUserArg", "mUserArg = 0x%X(%d)\n", mUserArg, mUserArg))
        return 0;
    return len;
}

template <class T, class N>
xui32 GenShmArrayEle<T, N>::mPrint(xc8* buff, xui32 buffLen, xui32 indent) {
    using genShmArrayPrint::line;
    if (buff == nullptr) {
        genErrSet("<%s::mPrint> buff is NULL", N::kEle);
        return 0;
    }
    xui32 len = 0;
    int n = snprintf(buff, buffLen, "%*s<%s> Size[%lu]\n", (int)(indent * 5), "", N::kEle,
                     (unsigned long)sizeof(*this));
    len = n < 0 ? 0 : ((xui32)n < buffLen ? (xui32)n : (buffLen ? buffLen - 1 : 0));
    const xui32 in = indent + 1;
    if (!line(buff, buffLen, len, in, "mIsUsed", "mIsUsed = %s\n", boolStr(mIsUsed)))
        return 0;
    if (sizeof(T) >= 2048) {
        if (!line(buff, buffLen, len, in, "mObj", " Size(%d) is too big(>= 2048)\n",
                  (int)sizeof(T)))
            return 0;
    } else {
        if (!line(buff, buffLen, len, in, "mObj", "(%s)mObj Hex Dump Size = %4d\n", N::kObj,
                  (int)sizeof(T)))
            return 0;
        const xc8* dump =
            genUtilGetHexDump(reinterpret_cast<const xuc8*>(&mObj), sizeof(T), uFalse);
        if (!line(buff, buffLen, len, 0, "mObj", "%s\n", dump))
            return 0;
    }
    if (!line(buff, buffLen, len, in, "mUserIdx", "mUserIdx = 0x%X(%d)\n", mUserIdx, mUserIdx))
        return 0;
    return len;
}

#endif
