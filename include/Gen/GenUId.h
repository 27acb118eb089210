// Id table: entries allocated ahead of use and addressed by a contiguous
// range of signed 32-bit ids (entry i carries id mMinBucketIndex + i). The
// table hands ids out in rotation, starting after the id it gave out last,
// so a freed id returns only after the others have had their turn; it can
// also store under an id the caller picks. It grows by a fixed step when
// every entry is in use. Entries are allocated one by one and never move.
// Failures leave their reason in errorData.string; nothing logs.
//
// The family is written once as a template; an instance is declared with
// GEN_UID_DECLARE(Name, T), giving the table `Name` and its entry class
// `NameEntry`. Several texts keep the generator's words
// ("name2(GenUId,Entry)"): callers and operators match on them.
#ifndef VORM_GENUID_H
#define VORM_GENUID_H

#include "GenType.h"
#include "GenUtil.h"

#include <cstring>
#include <new>

// Keeps a table of individually allocated entries, each holding a value and an in-use flag, and
// hands them out by id. GenUId turns an id into an index, checks the range and flips the entry's
// flag, while its mHoldBucket counts the used entries. Automatic ids go through allocate and
// caller-chosen ids that may grow the table go through placeAt; both enlarge it with growBy. An
// entry's own mSet and mReset change only the flag and value, not the table's count, so calling
// them directly puts the two out of step. Freeing an entry leaves its value in place until the
// next store.
template <class T> class GenUIdEntry {
  public:
    explicit GenUIdEntry(xui32 uid) : mEntryId(uid), mIsUsed(uFalse), mBase(), mUserPtr(nullptr) {}
    ~GenUIdEntry() { mIsUsed = uFalse; }

    Boolean mSet(T* base, void** ptr = nullptr) {
        if (base == nullptr) {
            genErrSet("Invalid NULL Input for name2(GenUId,Entry)::mSet()");
            return uFalse;
        }
        if (mIsUsed == uTrue) {
            genErrSet("Already Used");
            return uFalse;
        }
        mIsUsed = uTrue;
        mBase = *base;
        if (ptr != nullptr)
            *ptr = mUserPtr;
        return uTrue;
    }
    Boolean mModify(T* base, void** ptr = nullptr) {
        if (base == nullptr) {
            genErrSet("Invalid NULL Input for name2(GenUId,Entry)::mModify()");
            return uFalse;
        }
        if (mIsUsed != uTrue) {
            genErrSet("Not Used");
            return uFalse;
        }
        mBase = *base;
        if (ptr != nullptr)
            *ptr = mUserPtr;
        return uTrue;
    }
    Boolean mReset() {
        if (mIsUsed != uTrue) {
            genErrSet("Not Used");
            return uFalse;
        }
        mIsUsed = uFalse;
        return uTrue;
    }

    // The entry's index in the table, not its public id: with a lowest id of 100, the entry for id
    // 105 holds 5 here.
    xui32 mEntryId;
    Boolean mIsUsed;
    T mBase;
    // Starts null and is meant to be filled by the table's mUserPtrNewFn callback. It stays with
    // the entry through mReset and reuse, and the destructor does not free it.
    void* mUserPtr;
};

template <class T> class GenUId {
  public:
    typedef GenUIdEntry<T> Entry;

    // A maxBNum of 0 gives 128 entries. A growNum of 0 fixes the size, and a negative one makes
    // the growth step equal to the starting capacity. Check mIsValid afterwards, since the
    // constructor has no other way to return a failure.
    GenUId(xi32 minBIndex, xui32 maxBNum, const xc8* lable = nullptr, xi32 growNum = 0,
           GenUserPtrNewFn userPtrNewFn = nullptr, void* userPtr = nullptr,
           GenUserGrowNotifyFn growNotify = nullptr);
    ~GenUId();
    GenUId(const GenUId&) = delete;
    GenUId& operator=(const GenUId&) = delete;

    T* mSet(xi32* uid, T* base, void** ptr = nullptr);
    // Unlike mISet, this overload does not grow the table: an id past the end fails even when
    // mGrowNum is set.
    T* mSet(xi32 uid, T* base, void** ptr = nullptr);
    Boolean mPreSet(xi32* uid, T** base, Entry** entry = nullptr, void** uptr = nullptr);
    Boolean mISet(xi32 uid, T* base, Entry** entry = nullptr, void** uptr = nullptr,
                  Boolean isForced = uFalse);
    Boolean mPreISet(xi32 uid, T** base, Entry** entry = nullptr, void** uptr = nullptr,
                     Boolean isForced = uFalse);
    Boolean mGetNextEntryId(xi32* uid);
    Boolean mModify(xi32 uid, T* base, void** ptr = nullptr);
    Boolean mReset(xi32 uid);
    Boolean mFind(xi32 uid, T** base, void** ptr = nullptr);
    // Takes an index rather than an id, and hands back the entry whether or not it is in use.
    Boolean mFindEntry(xui32 uid, Entry** entry);
    Boolean mIsUsed(xi32 uid);
    Boolean mRewind() {
        mCurrent = 0;
        return uTrue;
    }
    // Places the cursor on the id, so the next mNext starts with it: with a lowest id of 100, 105
    // gives index 5. An id below the lowest wraps to a huge unsigned index, and mNext then finds
    // nothing.
    Boolean mRewindKey(xi32 uid) {
        mCurrent = static_cast<xui32>(uid) - static_cast<xui32>(mMinBucketIndex);
        return uTrue;
    }
    Boolean mNext(T** base, xi32* uid, Entry** entry = nullptr);
    // Calls f(T*) for each used entry in id order, by index rather than by
    // the one cursor, re-reading the capacity and the table at each step: f
    // may free entries (its own or any other), grow the table or walk it
    // again without moving this walk.
    template <class F> void mWalkById(F f) {
        for (xui32 i = 0; i < mMaxBucketNum; i++) {
            // The null tests cover a table whose constructor ran out of memory and left the array,
            // or its tail, empty.
            if (mEntry == nullptr || mEntry[i] == nullptr || mEntry[i]->mIsUsed != uTrue)
                continue;
            f(&mEntry[i]->mBase);
        }
    }
    xui32 mGetHoldEntryNum() { return mHoldBucket; }
    // Takes effect at the next growth; 0 makes a full table refuse further ids instead of growing.
    Boolean mChangeGrowNum(xui32 growNum) {
        mGrowNum = growNum;
        return uTrue;
    }
    Boolean mGrowBucket();
    Boolean mClean();

    xui32 mGrowNum;
    xui32 mMaxBucketNum;
    xi32 mMinBucketIndex;
    // Must equal mMinBucketIndex + mMaxBucketNum - 1, as inRange relies on it; growBy updates both
    // together.
    xi32 mMaxBucketIndex;
    // Index that allocate picked last. Storing under a caller-chosen id does not move it, so the
    // rotation goes on from where it was.
    xui32 mLastBucket;
    xui32 mHoldBucket;
    // The one cursor of mNext, as an index. mClean also uses it, so cleaning in the middle of a
    // walk loses the walk's position.
    xui32 mCurrent;
    xc8 mLable[256];
    Boolean mIsValid;
    void* mUserPtr;
    GenUserGrowNotifyFn mGrowNotify;
    GenUserPtrNewFn mUserPtrNewFn;
    Entry** mEntry;

  private:
    // The addition is done unsigned because the lowest id may be negative and the index may exceed
    // the signed range; a signed sum could overflow.
    xi32 idOf(xui32 i) const { return static_cast<xi32>(static_cast<xui32>(mMinBucketIndex) + i); }
    // Index of an id known to lie in [mMinBucketIndex, mMaxBucketIndex].
    xui32 indexOf(xi32 uid) const {
        // Widened to 64 bits before subtracting, since the distance between a negative lowest id
        // and a large positive one does not fit in 32 signed bits.
        return static_cast<xui32>(static_cast<xi64>(uid) - mMinBucketIndex);
    }
    bool inRange(xi32 uid) const { return uid >= mMinBucketIndex && uid <= mMaxBucketIndex; }
    Boolean growBy(xui32 n);
    // Called after growBy has stored the new capacity, so the callback finds the added entries at
    // indexes from oldNum up to mMaxBucketNum - 1.
    void notifyGrow(xui32 oldNum) {
        if (mGrowNotify != nullptr)
            mGrowNotify(this, static_cast<xi32>(oldNum));
    }
    Boolean allocate(xui32* idx);
    Entry* placeAt(xi32 uid, Entry** entry, void** uptr, Boolean isForced, bool* replaced);
};

template <class T>
GenUId<T>::GenUId(xi32 minBIndex, xui32 maxBNum, const xc8* lable, xi32 growNum,
                  GenUserPtrNewFn userPtrNewFn, void* userPtr, GenUserGrowNotifyFn growNotify)
    : mGrowNum(0), mMaxBucketNum(0), mMinBucketIndex(minBIndex), mMaxBucketIndex(0), mLastBucket(0),
      mHoldBucket(0), mCurrent(0), mIsValid(uFalse), mUserPtr(userPtr), mGrowNotify(nullptr),
      mUserPtrNewFn(userPtrNewFn), mEntry(nullptr) {
    mLable[0] = 0;
    xui32 cap = maxBNum != 0 ? maxBNum : 128;
    mMaxBucketNum = cap;
    mGrowNum = growNum < 0 ? cap : static_cast<xui32>(growNum);
    mMaxBucketIndex = idOf(cap - 1);
    // Starting at the last index makes the first automatic id wrap to index 0, the lowest id.
    mLastBucket = cap - 1;
    mEntry = new (std::nothrow) Entry*[cap];
    if (mEntry == nullptr) {
        mMaxBucketNum = 0;
        genErrSet("new name2(GenUId,Entry) * [%d] Fail", cap);
        return;
    }
    // Cleared before any entry is built, so that after a failure part way the destructor deletes
    // only real entries and nulls.
    for (xui32 i = 0; i < cap; i++)
        mEntry[i] = nullptr;
    for (xui32 i = 0; i < cap; i++) {
        Entry* e = new (std::nothrow) Entry(i);
        if (e == nullptr) {
            genErrSet("mEntry[%d] = new name2(GenUId,Entry)(%d) Fail", i, i);
            return;
        }
        mEntry[i] = e;
        // The callback receives the table as its second argument and can reach the constructor's
        // userPtr through mUserPtr. At this point later entries are still null and mIsValid is
        // still uFalse.
        if (mUserPtrNewFn != nullptr)
            mUserPtrNewFn(e, this);
    }
    if (lable != nullptr) {
        // strncpy adds no terminator when the label fills the space, so the last byte is set by
        // hand; labels are cut at 255 characters.
        std::strncpy(mLable, lable, sizeof(mLable) - 1);
        mLable[sizeof(mLable) - 1] = 0;
    }
    mGrowNotify = growNotify;
    // Set last, so it stays uFalse on each early return above.
    mIsValid = uTrue;
}

template <class T> GenUId<T>::~GenUId() {
    if (mEntry == nullptr)
        return;
    for (xui32 i = 0; i < mMaxBucketNum; i++)
        delete mEntry[i];
    delete[] mEntry;
}

// Builds a larger pointer array beside the old one and switches over only when every new entry
// exists. Only pointers are copied, so addresses of entries and values held by callers stay good.
// It does not notify: allocate and placeAt do that themselves, mGrowBucket does not.
template <class T> Boolean GenUId<T>::growBy(xui32 n) {
    // Both sums are 64-bit so the limits can be tested before narrowing. With lowest id 1, 128
    // entries and a step of 128, the capacity becomes 256 and the highest id 256.
    xui64 newNum = static_cast<xui64>(mMaxBucketNum) + n;
    xi64 newMax = static_cast<xi64>(mMinBucketIndex) + static_cast<xi64>(newNum) - 1;
    // A capacity or highest id that no longer fits is as unreachable as
    // memory that cannot be had.
    Entry** tbl = nullptr;
    if (newNum <= 0xFFFFFFFFull && newMax <= 0x7FFFFFFFll)
        tbl = new (std::nothrow) Entry*[newNum > 0 ? newNum : 1];
    if (tbl == nullptr) {
        genErrSet("malloc Fail");
        return uFalse;
    }
    for (xui32 i = 0; i < mMaxBucketNum; i++)
        tbl[i] = mEntry[i];
    for (xui64 i = mMaxBucketNum; i < newNum; i++) {
        Entry* e = new (std::nothrow) Entry(static_cast<xui32>(i));
        if (e == nullptr) {
            // Deletes only the entries made in this call; those below mMaxBucketNum still belong
            // to the current table.
            for (xui64 j = mMaxBucketNum; j < i; j++)
                delete tbl[j];
            delete[] tbl;
            genErrSet("malloc Fail");
            return uFalse;
        }
        tbl[i] = e;
        if (mUserPtrNewFn != nullptr)
            mUserPtrNewFn(e, this);
    }
    // The switch-over: up to here the table's own fields are untouched, so a failed growth leaves
    // it working at its old size.
    delete[] mEntry;
    mEntry = tbl;
    mMaxBucketNum = static_cast<xui32>(newNum);
    mMaxBucketIndex = static_cast<xi32>(newMax);
    return uTrue;
}

// Makes room when every entry is in use, then picks the next free index
// after the one given out last, wrapping once round the table.
template <class T> Boolean GenUId<T>::allocate(xui32* idx) {
    if (static_cast<xui64>(mHoldBucket) + 1 > mMaxBucketNum) {
        if (mGrowNum == 0) {
            genErrSet("Max Hold Num Over (%d)/(%d)", mHoldBucket, mMaxBucketNum);
            return uFalse;
        }
        xui32 oldNum = mMaxBucketNum;
        if (!growBy(mGrowNum)) {
            // Replaces the reason growBy wrote, so callers see this text rather than "malloc
            // Fail".
            genErrSet("mGrowBucket Fail");
            return uFalse;
        }
        notifyGrow(oldNum);
    }
    xui32 cap = mMaxBucketNum;
    if (cap == 0) {
        genErrSet("No Entry is available");
        return uFalse;
    }
    // Taken after any growth, so the new capacity counts. With 8 entries and index 5 given last,
    // the scan visits 6, 7, then 0 to 5.
    xui32 s = static_cast<xui32>((static_cast<xui64>(mLastBucket) + 1) % cap);
    for (xui32 n = 0; n < cap; n++) {
        xui32 i = s + n < cap ? s + n : s + n - cap;
        if (mEntry[i]->mIsUsed != uTrue) {
            mLastBucket = i;
            *idx = i;
            return uTrue;
        }
    }
    // Reached when the count claims a free entry but every flag is set, as after an entry's own
    // mSet was called directly.
    genErrSet("No Entry is available");
    return uFalse;
}

template <class T> T* GenUId<T>::mSet(xi32* uid, T* base, void** ptr) {
    if (uid == nullptr || base == nullptr) {
        genErrSet("Invalid NULL Input for GenUId::mSet()");
        return nullptr;
    }
    xui32 i = 0;
    if (!allocate(&i))
        return nullptr;
    *uid = idOf(i);
    Entry* e = mEntry[i];
    e->mIsUsed = uTrue;
    e->mBase = *base;
    if (ptr != nullptr)
        *ptr = e->mUserPtr;
    mHoldBucket++;
    return &e->mBase;
}

// Reserves an entry for the caller to fill in place. *base still shows what the previous holder
// left, or a value-initialised T if the entry was never used.
template <class T> Boolean GenUId<T>::mPreSet(xi32* uid, T** base, Entry** entry, void** uptr) {
    if (uid == nullptr || base == nullptr) {
        genErrSet("Invalid NULL Input for GenUId::mPreSet()");
        return uFalse;
    }
    xui32 i = 0;
    if (!allocate(&i))
        return uFalse;
    *uid = idOf(i);
    Entry* e = mEntry[i];
    e->mIsUsed = uTrue;
    *base = &e->mBase;
    if (entry != nullptr)
        *entry = e;
    if (uptr != nullptr)
        *uptr = e->mUserPtr;
    mHoldBucket++;
    return uTrue;
}

// Moves the rotation on, and may grow the table, but does not mark the entry used. The id is not
// reserved: another call may hand it out later, so follow up with a store under that id.
template <class T> Boolean GenUId<T>::mGetNextEntryId(xi32* uid) {
    if (uid == nullptr) {
        genErrSet("Invalid NULL input for GenUId::mGetNextEntryId()");
        return uFalse;
    }
    xui32 i = 0;
    if (!allocate(&i))
        return uFalse;
    *uid = idOf(i);
    return uTrue;
}

template <class T> T* GenUId<T>::mSet(xi32 uid, T* base, void** ptr) {
    if (base == nullptr) {
        genErrSet("Invalid NULL Input for GenUId::mSet()");
        return nullptr;
    }
    if (uid < mMinBucketIndex) {
        genErrSet("too small uid(%d)/min(%d)", uid, mMinBucketIndex);
        return nullptr;
    }
    xui32 i = indexOf(uid);
    if (i >= mMaxBucketNum) {
        // The number in this text is the index, not the id the caller passed.
        genErrSet("Out of Range uid(%d)", i);
        return nullptr;
    }
    Entry* e = mEntry[i];
    if (e->mIsUsed == uTrue) {
        genErrSet("mEntry[%d] is Already used", uid);
        return nullptr;
    }
    e->mIsUsed = uTrue;
    e->mBase = *base;
    if (ptr != nullptr)
        *ptr = e->mUserPtr;
    mHoldBucket++;
    return &e->mBase;
}

// Shared body of mISet and mPreISet: grows to reach `uid` when allowed and
// marks its entry used; the caller stores the value.
template <class T>
typename GenUId<T>::Entry* GenUId<T>::placeAt(xi32 uid, Entry** entry, void** uptr,
                                              Boolean isForced, bool* replaced) {
    if (uid > mMaxBucketIndex) {
        if (mGrowNum == 0) {
            genErrSet("Out of Range uid(%d), max(%d) min(%d)", uid, mMaxBucketIndex,
                      mMinBucketIndex);
            return nullptr;
        }
        xui32 oldNum = mMaxBucketNum;
        // Grows by just enough to reach the id, not by mGrowNum, which here only says whether
        // growth is allowed. With highest id 10, asking for 15 adds 5 entries.
        xi64 need = static_cast<xi64>(uid) - mMaxBucketIndex;
        if (!growBy(static_cast<xui32>(need))) {
            genErrSet("malloc Fail");
            return nullptr;
        }
        notifyGrow(oldNum);
    }
    // Kept signed so that an id below the lowest shows as a negative index; ids above the highest
    // were dealt with by the growth.
    xi64 i = static_cast<xi64>(uid) - mMinBucketIndex;
    if (i < 0) {
        genErrSet("Out of Range uid(%d)", static_cast<xi32>(i));
        return nullptr;
    }
    Entry* e = mEntry[i];
    *replaced = false;
    if (e->mIsUsed == uTrue) {
        if (isForced != uTrue) {
            genErrSet("Already Used uid(%d)", uid);
            return nullptr;
        }
        *replaced = true;
    }
    e->mIsUsed = uTrue;
    if (uptr != nullptr)
        *uptr = e->mUserPtr;
    if (entry != nullptr)
        *entry = e;
    // A forced replacement takes over an entry that is already counted, so counting it again would
    // make the table look full too early.
    if (!*replaced)
        mHoldBucket++;
    return e;
}

template <class T>
Boolean GenUId<T>::mISet(xi32 uid, T* base, Entry** entry, void** uptr, Boolean isForced) {
    if (base == nullptr) {
        genErrSet("Invalid NULL Input for GenUId::mISet()");
        return uFalse;
    }
    bool replaced = false;
    Entry* e = placeAt(uid, entry, uptr, isForced, &replaced);
    if (e == nullptr)
        return uFalse;
    e->mBase = *base;
    return uTrue;
}

template <class T>
Boolean GenUId<T>::mPreISet(xi32 uid, T** base, Entry** entry, void** uptr, Boolean isForced) {
    if (base == nullptr) {
        genErrSet("Invalid NULL Input for GenUId::mPreISet()");
        return uFalse;
    }
    bool replaced = false;
    Entry* e = placeAt(uid, entry, uptr, isForced, &replaced);
    if (e == nullptr)
        return uFalse;
    *base = &e->mBase;
    return uTrue;
}

template <class T> Boolean GenUId<T>::mModify(xi32 uid, T* base, void** ptr) {
    if (base == nullptr) {
        genErrSet("Invalid NULL Input for GenUId::mModify()");
        return uFalse;
    }
    if (uid < mMinBucketIndex) {
        genErrSet("too small uid(%d)/min(%d)", uid, mMinBucketIndex);
        return uFalse;
    }
    xui32 i = indexOf(uid);
    if (i >= mMaxBucketNum) {
        genErrSet("Out of Range uid(%d)", i);
        return uFalse;
    }
    Entry* e = mEntry[i];
    if (e->mIsUsed != uTrue) {
        genErrSet("Not Used");
        return uFalse;
    }
    e->mBase = *base;
    if (ptr != nullptr)
        *ptr = e->mUserPtr;
    return uTrue;
}

template <class T> Boolean GenUId<T>::mReset(xi32 uid) {
    if (!inRange(uid)) {
        genErrSet("Out of Range uid(%d)", uid);
        return uFalse;
    }
    Entry* e = mEntry[indexOf(uid)];
    if (e->mIsUsed != uTrue) {
        genErrSet("Not Used");
        return uFalse;
    }
    e->mIsUsed = uFalse;
    mHoldBucket--;
    return uTrue;
}

template <class T> Boolean GenUId<T>::mFind(xi32 uid, T** base, void** ptr) {
    if (base == nullptr) {
        genErrSet("Invalid NULL Input for GenUId::mFind()");
        return uFalse;
    }
    if (!inRange(uid)) {
        genErrSet("Out of Range uid(%d)/(%d,%d)", uid, mMinBucketIndex, mMaxBucketIndex);
        return uFalse;
    }
    Entry* e = mEntry[indexOf(uid)];
    if (e->mIsUsed != uTrue) {
        genErrSet("entry(%d) is Not Used", uid);
        return uFalse;
    }
    *base = &e->mBase;
    if (ptr != nullptr)
        *ptr = e->mUserPtr;
    return uTrue;
}

template <class T> Boolean GenUId<T>::mFindEntry(xui32 uid, Entry** entry) {
    if (entry == nullptr) {
        genErrSet("Invalid NULL Input for GenUId::mFindEntry()");
        return uFalse;
    }
    if (uid >= mMaxBucketNum) {
        genErrSet("Out of Range uid(%d)", uid);
        return uFalse;
    }
    *entry = mEntry[uid];
    return uTrue;
}

// Returns uFalse both for a free entry and for an id out of range; only the latter writes a
// reason.
template <class T> Boolean GenUId<T>::mIsUsed(xi32 uid) {
    if (!inRange(uid)) {
        genErrSet("Out of Range uid(%d)", uid);
        return uFalse;
    }
    return mEntry[indexOf(uid)]->mIsUsed == uTrue ? uTrue : uFalse;
}

// Returns used entries in id order from the cursor on. At the end it returns uFalse without
// writing a reason and leaves the cursor where it was, so call mRewind before a new walk.
template <class T> Boolean GenUId<T>::mNext(T** base, xi32* uid, Entry** entry) {
    if (base == nullptr || uid == nullptr)
        return uFalse;
    for (xui32 i = mCurrent; i < mMaxBucketNum; i++) {
        Entry* e = mEntry[i];
        if (e->mIsUsed != uTrue)
            continue;
        mCurrent = i + 1;
        if (entry != nullptr)
            *entry = e;
        *base = &e->mBase;
        *uid = idOf(i);
        return uTrue;
    }
    return uFalse;
}

template <class T> Boolean GenUId<T>::mGrowBucket() {
    return growBy(mGrowNum);
}

// Frees each used entry but keeps the capacity, the values and mLastBucket, so the next automatic
// id continues the rotation instead of restarting at the lowest.
template <class T> Boolean GenUId<T>::mClean() {
    mRewind();
    T* base = nullptr;
    xi32 uid = 0;
    Entry* e = nullptr;
    while (mNext(&base, &uid, &e)) {
        // The entry's own mReset does not touch the count, hence the decrement beside it.
        e->mReset();
        mHoldBucket--;
    }
    return uTrue;
}

// Declares an instance of the family under its own names: the table
// `Name` and its entry class `NameEntry`.
#define GEN_UID_DECLARE(Name, T)                                                                   \
    typedef GenUId<T> Name;                                                                        \
    typedef GenUIdEntry<T> Name##Entry

GEN_UID_DECLARE(GenUIntUId, GenUInt);

#endif
