// Growable array of numbered slots. Each slot is a record allocated by
// itself that never moves: growth replaces only the table of pointers to
// the slots, so the address of a slot's element is a stable handle for as
// long as the array exists (the event world hands such addresses out as
// sensor handles). The lowest free index is handed out first; an element
// can also be placed at a chosen index. Failures leave their reason in
// errorData.string and return an empty pointer or uFalse; nothing logs.
//
// The family is written once as a template; every instance is declared
// under its own names with GEN_ARRAY_DECLARE(Name, T), which gives the
// array class `Name` and its slot record `NameEle`.
#ifndef VORM_GENARRAY_H
#define VORM_GENARRAY_H

#include "GenType.h"
#include "GenUtil.h"

#include <cstring>
#include <new>

template <class T> class GenArrayEle {
  public:
    GenArrayEle() : mIsUsed(uFalse), mObj(), mPtr(nullptr) {}
    Boolean mIsUsed;
    T mObj;
    void* mPtr;
};

template <class T> class GenArray {
  public:
    typedef GenArrayEle<T> Ele;

    GenArray(xui32 maxEleNum, xui32 growNum, GenUserPtrNewFn userPtrNewFn = nullptr,
             void* userArg = nullptr, GenUserGrowNotifyFn growNotifyFn = nullptr,
             Boolean useISetOnly = uFalse);
    ~GenArray();
    GenArray(const GenArray&) = delete;
    GenArray& operator=(const GenArray&) = delete;

    T* mSet(T* base, void** ptr = nullptr, xui32* idx = nullptr);
    T* mISet(T* base, xui32 idx, void** ptr = nullptr, Boolean isForced = uFalse);
    T* mPreSet(xui32* idx = nullptr, void** ptr = nullptr);
    T* mPreISet(xui32 idx, void** ptr = nullptr, Boolean isForced = uFalse);
    Boolean mReset(T* base);
    Boolean mReset(xui32 idx);
    // A plain int literal would otherwise be ambiguous between the two.
    Boolean mReset(xi32 idx) { return mReset(static_cast<xui32>(idx)); }
    Boolean mFind(xui32 idx, T** base, void** ptr = nullptr);
    void mPrint();
    void mClean();
    Boolean mGrow();
    Boolean mGrow(xi32 growNum);

    xui32 mSizeOfGenBase;
    xui32 mMaxEleNum;
    xui32 mOrgMaxEleNum;
    xui32 mGrowNum;
    xui32 mMinEmptyId;
    xui32 mMaxEleId;
    xui32 mHoldNum;
    Boolean mUseISetOnly;
    Boolean mIsValid;
    GenUserPtrNewFn mUserPtrNewFn;
    GenUserGrowNotifyFn mGrowNotifyFn;
    void* mUserArg;
    Ele** mArray;

  private:
    // Slot records are built in raw storage and released without running
    // the element's destructor: the array never destroys what it holds.
    static Ele* sNewEle();
    static void sFreeEle(Ele* e) { ::operator delete(static_cast<void*>(e), std::nothrow); }
    Boolean growBy(xi32 n);
    void nextMinEmpty(xui32 k);
    T* takeMin(T* base, xui32* idx, void** ptr);
    T* takeAt(T* base, xui32 idx, void** ptr, Boolean isForced);
    void freeSlot(xui32 i);
};

template <class T> typename GenArray<T>::Ele* GenArray<T>::sNewEle() {
    void* m = ::operator new(sizeof(Ele), std::nothrow);
    if (m == nullptr)
        return nullptr;
    return new (m) Ele();
}

template <class T>
GenArray<T>::GenArray(xui32 maxEleNum, xui32 growNum, GenUserPtrNewFn userPtrNewFn, void* userArg,
                      GenUserGrowNotifyFn growNotifyFn, Boolean useISetOnly)
    : mSizeOfGenBase(sizeof(T)), mMaxEleNum(maxEleNum), mOrgMaxEleNum(maxEleNum), mGrowNum(growNum),
      mMinEmptyId(0), mMaxEleId(1), mHoldNum(0), mUseISetOnly(useISetOnly), mIsValid(uFalse),
      mUserPtrNewFn(userPtrNewFn), mGrowNotifyFn(growNotifyFn), mUserArg(userArg), mArray(nullptr) {
    mArray = new (std::nothrow) Ele*[maxEleNum > 0 ? maxEleNum : 1];
    if (mArray == nullptr)
        return;
    for (xui32 i = 0; i < maxEleNum; i++)
        mArray[i] = nullptr;
    for (xui32 i = 0; i < maxEleNum; i++) {
        Ele* e = sNewEle();
        if (e == nullptr)
            return;
        mArray[i] = e;
        if (mUserPtrNewFn != nullptr)
            mUserPtrNewFn(e, mUserArg);
    }
    mIsValid = uTrue;
}

template <class T> GenArray<T>::~GenArray() {
    if (mArray == nullptr)
        return;
    for (xui32 i = 0; i < mMaxEleNum; i++) {
        if (mArray[i] != nullptr)
            sFreeEle(mArray[i]);
    }
    delete[] mArray;
}

template <class T> Boolean GenArray<T>::growBy(xi32 n) {
    if (n < 0) {
        genErrSet("<GenArray::mGrow> negative growNum(%d)", n);
        return uFalse;
    }
    xui64 newNum = static_cast<xui64>(mMaxEleNum) + static_cast<xui64>(n);
    if (newNum > 0xFFFFFFFFull)
        return uFalse;
    Ele** tbl = new (std::nothrow) Ele*[newNum > 0 ? newNum : 1];
    if (tbl == nullptr)
        return uFalse;
    for (xui32 i = mMaxEleNum; i < newNum; i++) {
        Ele* e = sNewEle();
        if (e == nullptr) {
            for (xui32 j = mMaxEleNum; j < i; j++)
                sFreeEle(tbl[j]);
            delete[] tbl;
            return uFalse;
        }
        tbl[i] = e;
        if (mUserPtrNewFn != nullptr)
            mUserPtrNewFn(e, mUserArg);
    }
    for (xui32 i = 0; i < mMaxEleNum; i++)
        tbl[i] = mArray[i];
    delete[] mArray;
    mArray = tbl;
    mMaxEleNum = static_cast<xui32>(newNum);
    // The bound moves up by one but never past the capacity (nor below 1).
    if (mMaxEleId + 1 <= mMaxEleNum)
        mMaxEleId++;
    return uTrue;
}

template <class T> void GenArray<T>::nextMinEmpty(xui32 k) {
    xui32 i = k + 1;
    while (i < mMaxEleNum && mArray[i]->mIsUsed == uTrue)
        i++;
    mMinEmptyId = i < mMaxEleNum ? i : mMaxEleNum;
}

template <class T> T* GenArray<T>::takeMin(T* base, xui32* idx, void** ptr) {
    if (mMinEmptyId >= mMaxEleNum) {
        if (mGrowNum == 0) {
            genErrSet("mMinEmptyId(%d)==mMaxEleNum(%d) but mGrowNum(%d)", mMinEmptyId, mMaxEleNum,
                      mGrowNum);
            return nullptr;
        }
        xui32 oldNum = mMaxEleNum;
        if (!growBy(static_cast<xi32>(mGrowNum))) {
            genErrSet("mGrow() Fail");
            return nullptr;
        }
        if (mGrowNotifyFn != nullptr)
            mGrowNotifyFn(this, static_cast<xi32>(oldNum));
    }
    xui32 k = mMinEmptyId;
    Ele* e = mArray[k];
    e->mIsUsed = uTrue;
    if (base != nullptr)
        std::memcpy(static_cast<void*>(&e->mObj), base, mSizeOfGenBase);
    if (ptr != nullptr)
        *ptr = e->mPtr;
    if (idx != nullptr)
        *idx = k;
    nextMinEmpty(k);
    mHoldNum++;
    if (mMinEmptyId > mMaxEleId)
        mMaxEleId = mMinEmptyId;
    return &e->mObj;
}

template <class T> T* GenArray<T>::takeAt(T* base, xui32 idx, void** ptr, Boolean isForced) {
    if (idx >= mMaxEleNum) {
        xui32 oldNum = mMaxEleNum;
        // Counted wide: the last index of an empty array would otherwise
        // need 0 slots. A need past the signed 32-bit range fails as a
        // negative count does.
        xui64 need64 = static_cast<xui64>(idx) - mMaxEleNum + 1;
        xi32 need = need64 > 0x7FFFFFFFull ? -1 : static_cast<xi32>(need64);
        if (mGrowNum != 0) {
            xi32 step = static_cast<xi32>(mGrowNum);
            // A step read as negative fails growth whatever the need.
            xi32 n = step < 0 || need < 0 ? -1 : (need > step ? need : step);
            if (!growBy(n)) {
                genErrSet("mGrow() Fail");
                return nullptr;
            }
        } else if (isForced != uTrue) {
            genErrSet("Out of Range (%d)/(0,%d,%d)", idx, mMaxEleNum, mMaxEleNum + mGrowNum);
            return nullptr;
        } else {
            if (!growBy(need)) {
                genErrSet("mGrow(%d) Fail", idx - oldNum);
                return nullptr;
            }
        }
        if (mGrowNotifyFn != nullptr)
            mGrowNotifyFn(this, static_cast<xi32>(oldNum));
    }
    Ele* e = mArray[idx];
    if (e->mIsUsed == uTrue) {
        if (isForced != uTrue) {
            genErrSet("Already Used idx(%d)", idx);
            return nullptr;
        }
        mHoldNum--;
    }
    e->mIsUsed = uTrue;
    if (base != nullptr)
        std::memcpy(static_cast<void*>(&e->mObj), base, mSizeOfGenBase);
    if (ptr != nullptr)
        *ptr = e->mPtr;
    if (idx == mMinEmptyId)
        nextMinEmpty(idx);
    mHoldNum++;
    if (idx + 1 > mMaxEleId)
        mMaxEleId = idx + 1;
    return &e->mObj;
}

template <class T> T* GenArray<T>::mSet(T* base, void** ptr, xui32* idx) {
    if (base == nullptr) {
        genErrSet("Invalid NULL base ptr");
        return nullptr;
    }
    return takeMin(base, idx, ptr);
}

template <class T> T* GenArray<T>::mPreSet(xui32* idx, void** ptr) {
    return takeMin(nullptr, idx, ptr);
}

template <class T> T* GenArray<T>::mISet(T* base, xui32 idx, void** ptr, Boolean isForced) {
    if (base == nullptr) {
        genErrSet("Invalid NULL base ptr");
        return nullptr;
    }
    return takeAt(base, idx, ptr, isForced);
}

template <class T> T* GenArray<T>::mPreISet(xui32 idx, void** ptr, Boolean isForced) {
    return takeAt(nullptr, idx, ptr, isForced);
}

template <class T> void GenArray<T>::freeSlot(xui32 i) {
    if (i < mMinEmptyId)
        mMinEmptyId = i;
    mArray[i]->mIsUsed = uFalse;
    mHoldNum--;
    if (mUseISetOnly == uTrue)
        return;
    xui32 top = mMaxEleId < mMaxEleNum ? mMaxEleId : mMaxEleNum;
    for (xui32 j = top; j > 0; j--) {
        if (mArray[j - 1]->mIsUsed == uTrue) {
            mMaxEleId = j;
            return;
        }
    }
}

template <class T> Boolean GenArray<T>::mReset(T* base) {
    if (base == nullptr)
        return uFalse;
    xui32 top = mMaxEleId < mMaxEleNum ? mMaxEleId : mMaxEleNum;
    for (xui32 i = 0; i < top; i++) {
        Ele* e = mArray[i];
        if (e->mIsUsed == uTrue && &e->mObj == base) {
            freeSlot(i);
            return uTrue;
        }
    }
    genErrSet("cannot find obj for base");
    return uFalse;
}

template <class T> Boolean GenArray<T>::mReset(xui32 idx) {
    if (idx >= mMaxEleNum) {
        genErrSet("Out of range idx(%d)/(%d)", idx, mMaxEleNum);
        return uFalse;
    }
    if (mArray[idx]->mIsUsed != uTrue) {
        genErrSet("mArray[%d] is not used", idx);
        return uFalse;
    }
    freeSlot(idx);
    return uTrue;
}

template <class T> Boolean GenArray<T>::mFind(xui32 idx, T** base, void** ptr) {
    if (base == nullptr) {
        genErrSet("Invalid NULL Input for GenArray::mFind()");
        return uFalse;
    }
    if (idx >= mMaxEleNum) {
        genErrSet("Too big idx (%d)/(%d)", idx, mMaxEleNum);
        return uFalse;
    }
    Ele* e = mArray[idx];
    if (e->mIsUsed != uTrue) {
        genErrSet("mArray[%d] is not used", idx);
        return uFalse;
    }
    *base = &e->mObj;
    if (ptr != nullptr)
        *ptr = e->mPtr;
    return uTrue;
}

template <class T> void GenArray<T>::mPrint() {
    errorData.string[0] = 0;
    size_t len = 0;
    for (xui32 i = 0; i < mMaxEleNum; i++) {
        Ele* e = mArray[i];
        if (e->mIsUsed != uTrue)
            continue;
        char piece[64];
        int n = std::snprintf(piece, sizeof(piece), "[%d,%p]", i, static_cast<void*>(&e->mObj));
        if (n < 0 || len + static_cast<size_t>(n) > 1020)
            break;
        std::memcpy(errorData.string + len, piece, static_cast<size_t>(n) + 1);
        len += static_cast<size_t>(n);
    }
}

template <class T> void GenArray<T>::mClean() {
    xui32 top = mMaxEleId < mMaxEleNum ? mMaxEleId : mMaxEleNum;
    for (xui32 i = 0; i < top; i++) {
        mArray[i]->mIsUsed = uFalse;
        mArray[i]->mPtr = nullptr;
    }
    mMaxEleId = 1;
    mMinEmptyId = 0;
    mHoldNum = 0;
}

template <class T> Boolean GenArray<T>::mGrow() {
    return growBy(static_cast<xi32>(mGrowNum));
}

template <class T> Boolean GenArray<T>::mGrow(xi32 growNum) {
    return growBy(growNum);
}

// Declares an instance of the family under its own names: the array class
// `Name` and its slot record `NameEle`.
#define GEN_ARRAY_DECLARE(Name, T)                                                                 \
    typedef GenArray<T> Name;                                                                      \
    typedef GenArrayEle<T> Name##Ele

GEN_ARRAY_DECLARE(GenUIntArray, GenUInt);

#endif
