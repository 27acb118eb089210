// One-level chained hash table that lives wholly inside a region of shared
// memory, so that every process attached to the segment reads the same
// table. A region is: a 216-byte head, a key list (one 8-byte item per
// entry: taken flag and index), the key slots (one per entry, the key length
// rounded up to 8), the bucket heads (one signed 32-bit entry index per
// bucket, -1 for an empty bucket) and the entries. Parts link by offsets from
// the region start and by entry indices, never by addresses, so each process
// may attach the region anywhere. The head is the object itself: a process
// views a formatted region by casting its address to the instance class.
//
// Writers in different processes exclude each other with the lock in the
// head (GenShmLock: a process-shared mutex, or semaphore 0 of a System V set)
// for the length of one change; look-ups, iteration and access by index take
// no lock. The writer that finds the holder before it dead repairs the table
// first and leaves one notice. Failures leave their reason in
// errorData.string and return uFalse or an empty pointer; nothing else here
// logs.
//
// Every value read from the region is checked before use: the head must
// describe a consistent layout that fits the region (a region nobody has
// formatted yet, with 0 buckets and 0 entries, fails every operation
// cleanly), every entry index taken from a bucket head or a chain link must
// lie below the entry count, and no chain walk takes more steps than there
// are entries. A key longer than the table's key length is refused.
//
// The family is written once; each instance is declared with
// GEN_SHM_HASH_DECLARE(Name, T), which gives the table class `Name`, its
// entry class `NameEntry` and its key-list class `NameEntryList` (the names
// appear in the print texts). T must be a plain record of 4-byte alignment.
#ifndef VORM_GENSHMHASH_H
#define VORM_GENSHMHASH_H

#include "GenKeyFn.h"
#include "GenShmArray.h"
#include "GenShmLock.h"
#include "GenShmType.h"
#include "GenType.h"
#include "GenUtil.h"

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

// Key-list item: the entry is taken exactly when mIsUsed is set.
template <class T, class N> struct GenShmHashEntryList {
    Boolean mIsUsed;
    xi32 mIdx; // fixed at formatting

    xui32 mPrint(xc8* buff, xui32 buffLen, xui32 indent);
};

template <class T, class N> struct GenShmHashEntry {
    Boolean mIsUsed;
    xi32 mReserved;
    // The key slot's address in the process that last handed the entry out;
    // means nothing to any other process.
    xc8* mKey;
    xui32 mKeySize;
    T mObj;
    xi32 mCdr; // next entry of the bucket's chain, -1 at the end
    xi32 mIdx; // fixed at formatting
    xui32 mUserIdx;

    void mInit(const void* key, xui32 keyLen, const T* base, xi32 next, xc8* keyStrPtr) {
        mIsUsed = uTrue;
        memcpy(keyStrPtr, key, keyLen);
        memcpy(static_cast<void*>(&mObj), base, sizeof(T));
        mKeySize = keyLen;
        mCdr = next;
    }
    void mClean() {}
    xui32 mPrint(xc8* buff, xui32 buffLen, xui32 indent);
};

template <class T, class N> class GenShmHash {
  public:
    typedef GenShmHashEntry<T, N> Entry;
    typedef GenShmHashEntryList<T, N> EntryList;
    static constexpr xui32 kHeadSize = 216;

    // Set the lock up in a head that is already laid out.
    GenShmHash();
    explicit GenShmHash(key_t semKey);

    // Region size for a key length, a requested bucket count (rounded up to
    // a prime) and entries per bucket; 0 when the dimensions are unusable.
    static xsize_t mRequiredSize(xui32 keyLen, xui32 numBucket, xui32 maxEperB);
    // The same, also storing the dimensions into this head.
    xsize_t mGetRequiredSize(xui32 keyLen, xui32 numBucket, xui32 maxEperB);

    Boolean mInitBase(xsize_t initSize, xsize_t* usedSize, xui32 keyLen, GenKeyMethodChoice method,
                      xui32 numBucket, xui32 maxEperB);
    Boolean mInit(xsize_t initSize, xsize_t* usedSize, xui32 keyLen, GenKeyMethodChoice method,
                  xui32 numBucket, xui32 maxEperB);
    Boolean mInit(key_t* semkey, xsize_t initSize, xsize_t* usedSize, xui32 keyLen,
                  GenKeyMethodChoice method, xui32 numBucket, xui32 maxEperB);

    T* mInsert(const void* key, xui32 keySize, const T* base, xui32* userIdx = nullptr,
               xui32* rIdx = nullptr, Entry* preEnt = nullptr);
    Boolean mLookup(const void* key, xui32 keySize, T** base, xui32* userIdx = nullptr,
                    xui32* rIdx = nullptr, Boolean errNotify = uFalse);
    Boolean mUpdate(const void* key, xui32 keySize, const T* base, xui32* userIdx = nullptr,
                    xui32* rIdx = nullptr);
    Boolean mDelete(const void* key, xui32 keySize) { return mDeleteAny(key, keySize, false); }
    Boolean mDelete_new(const void* key, xui32 keySize) { return mDeleteAny(key, keySize, true); }
    void mClean();

    Boolean mGetIdleEntry(Entry** ent);
    Boolean mFreeEntry(Entry* ent) { return mFreeAny(ent, false); }
    Boolean mFreeEntry_new(Entry* ent) { return mFreeAny(ent, true); }
    void mGetEntryPtr(Entry** ent) {
        if (ent != nullptr)
            *ent = mHeadOK() ? mEntry(0) : nullptr;
    }

    void mRewind(const void* key, xui32 keySize);
    Boolean mNext(void** key, xui32* keySize, T** base, xui32* userIdx = nullptr);
    Boolean mNext(Entry** ent);

    // Visits every entry on the bucket chains, bucket by bucket, reading
    // only: neither the shared iteration cursor nor any entry is written.
    // visit(keySlot, storedKeySize, record) returns false to stop. At most E
    // entries are visited in all, so a chain that loops still ends. uFalse
    // when the head does not describe a usable table.
    template <class F> Boolean mWalkChains(F visit);

    T* mGetGenBasePtrByIdx(xui32 idx);
    Boolean mGetKeyByIdx(xui32 idx, void** key, xui32* keySize);

    xui32 mPrint(xc8* buff, xui32 buffLen, xui32 indent);

    // The largest region this process has mapped for the instance; a head
    // that claims more is refused. 0: no bound beyond the head's own sizes.
    static void mSetRegionLimit(xsize_t limit) { sRegionLimit = limit; }

    // The head, as it lies at the start of the region.
    GenShmMat mShmMat;
    GenMutex mMutex;
    GenSem mSem;
    xui32 mMaxEleNum; // E
    xui32 mHoldNum;
    xi32 mLastUsedKey; // -1 when none
    xsize_t mUsedSize;
    xptrdiff_t mKeyList;
    xptrdiff_t mKeyStr;
    xptrdiff_t mKeyBEntry;
    xptrdiff_t mKeyEntry;
    xui32 mKeyLen;
    xui32 mKeyAllignLen;
    GenKeyMethodChoice mMethodChoice;
    xui32 mNumBuckets; // P
    xui32 mMaxEntPerBucket;
    xui32 mReserved;
    xptrdiff_t mFirst; // the bucket heads as look-ups use them
    xi32 mIterEntry;
    Boolean mIsOnKey;
    xui32 mPosOfBucket;
    xui32 mPosOfEntry;

  private:
    static inline xsize_t sRegionLimit = 0;

    static xsize_t align8(xsize_t n) { return (n + 7) & ~(xsize_t)7; }
    xc8* base8() { return reinterpret_cast<xc8*>(this); }
    Entry* mEntry(xui32 i) {
        return reinterpret_cast<Entry*>(base8() + mKeyEntry + (xsize_t)i * sizeof(Entry));
    }
    EntryList* mItem(xui32 i) {
        return reinterpret_cast<EntryList*>(base8() + mKeyList + (xsize_t)i * sizeof(EntryList));
    }
    xc8* mSlot(xui32 i) { return base8() + mKeyStr + (xsize_t)i * mKeyAllignLen; }
    xi32* mBucket(xui32 b) { return reinterpret_cast<xi32*>(base8() + mFirst) + b; }
    bool mIdxOK(xi32 i) const { return i >= 0 && (xui32)i < mMaxEleNum; }

    bool mHeadOK();
    bool mKeyOK(const void* key, xui32 keySize);
    xui32 mBucketOf(const void* key, xui32 keySize) {
        return genKeyFnOfChoice(mMethodChoice)(const_cast<void*>(key), keySize, mNumBuckets) %
               mNumBuckets;
    }
    bool mSameKey(xui32 i, const void* key, xui32 keySize) {
        Entry* e = mEntry(i);
        return e->mKeySize == keySize && memcmp(mSlot(i), key, keySize) == 0;
    }
    // The entry of key in its bucket's chain, or -1; prev gets the entry
    // before it (-1 when it heads the chain).
    xi32 mFindInChain(const void* key, xui32 keySize, xi32* prev);
    xi32 mTakeIdle();
    GenShmLock mShmLock() {
        return GenShmLock(mMutex, mSem, GenShmLock::Texts{"", "no lock set up"});
    }
    // The writers' lock; a holder that died inside is repaired first.
    Boolean mLock();
    Boolean mUnlock();
    // After a holder died inside: taken entries that no chain reaches, and
    // free ones a chain still reaches, are made free; mHoldNum counts the
    // rest. Returns the notice's text in why.
    void mRepairLocked(xc8* why, xsize_t whyLen);
    Boolean mDeleteAny(const void* key, xui32 keySize, bool endLink);
    Boolean mFreeAny(Entry* ent, bool endLink);
    void mRewindToBucketFrom(xui32 b);
};

#define GEN_SHM_HASH_DECLARE(Name, T)                                                              \
    struct Name##Names {                                                                           \
        static constexpr const xc8* kHash = #Name;                                                 \
        static constexpr const xc8* kEntry = #Name "Entry";                                        \
        static constexpr const xc8* kList = #Name "EntryList";                                     \
        static constexpr const xc8* kObj = #T;                                                     \
    };                                                                                             \
    typedef GenShmHash<T, Name##Names> Name;                                                       \
    typedef GenShmHashEntry<T, Name##Names> Name##Entry;                                           \
    typedef GenShmHashEntryList<T, Name##Names> Name##EntryList;                                   \
    static_assert(std::is_standard_layout<Name>::value && sizeof(Name) == 216,                     \
                  "shared hash head is a 216-byte segment format");                                \
    static_assert(offsetof(Name, mMaxEleNum) == 116 && offsetof(Name, mHoldNum) == 120 &&          \
                      offsetof(Name, mLastUsedKey) == 124 && offsetof(Name, mUsedSize) == 128 &&   \
                      offsetof(Name, mKeyList) == 136 && offsetof(Name, mKeyStr) == 144 &&         \
                      offsetof(Name, mKeyBEntry) == 152 && offsetof(Name, mKeyEntry) == 160 &&     \
                      offsetof(Name, mKeyLen) == 168 && offsetof(Name, mKeyAllignLen) == 172 &&    \
                      offsetof(Name, mMethodChoice) == 176 &&                                      \
                      offsetof(Name, mNumBuckets) == 180 &&                                        \
                      offsetof(Name, mMaxEntPerBucket) == 184 && offsetof(Name, mFirst) == 192 &&  \
                      offsetof(Name, mIterEntry) == 200 && offsetof(Name, mIsOnKey) == 204 &&      \
                      offsetof(Name, mPosOfBucket) == 208 && offsetof(Name, mPosOfEntry) == 212,   \
                  "shared hash head is a segment format");                                         \
    static_assert(sizeof(Name##EntryList) == 8 && offsetof(Name##EntryList, mIdx) == 4,            \
                  "key-list item is a segment format");                                            \
    static_assert(std::is_standard_layout<Name##Entry>::value &&                                   \
                      std::is_trivially_copyable<Name##Entry>::value &&                            \
                      offsetof(Name##Entry, mKey) == 8 && offsetof(Name##Entry, mKeySize) == 16 && \
                      offsetof(Name##Entry, mObj) == 20 &&                                         \
                      offsetof(Name##Entry, mCdr) == 20 + sizeof(T) &&                             \
                      offsetof(Name##Entry, mIdx) == 24 + sizeof(T) &&                             \
                      offsetof(Name##Entry, mUserIdx) == 28 + sizeof(T),                           \
                  "hash entry is a segment format")

// ------------------------------------------------------------ implementation

template <class T, class N> GenShmHash<T, N>::GenShmHash() {
    mSem.mKey = 0;
    mSem.mId = 0;
    mSem.mIsValid = uFalse;
    if (!mShmLock().mUseMutex())
        genErrSet("mMutex.mInit() Fail");
}

template <class T, class N> GenShmHash<T, N>::GenShmHash(key_t semKey) {
    mMutex.mIsValid = uFalse;
    (void)mShmLock().mUseSem(semKey);
}

template <class T, class N>
xsize_t GenShmHash<T, N>::mRequiredSize(xui32 keyLen, xui32 numBucket, xui32 maxEperB) {
    const xui64 p = genUtilGetPrimNum(numBucket);
    const xui64 e = p * maxEperB;
    if (keyLen == 0 || e == 0 || e > 0x7FFFFFFFu)
        return 0;
    return align8(kHeadSize) + align8(8 * e) + align8(e * align8(keyLen)) + align8(4 * p) +
           align8(e * sizeof(Entry));
}

template <class T, class N>
xsize_t GenShmHash<T, N>::mGetRequiredSize(xui32 keyLen, xui32 numBucket, xui32 maxEperB) {
    mKeyLen = keyLen;
    mKeyAllignLen = (xui32)align8(keyLen);
    mNumBuckets = genUtilGetPrimNum(numBucket);
    mMaxEntPerBucket = maxEperB;
    mMaxEleNum = mNumBuckets * maxEperB;
    return mRequiredSize(keyLen, numBucket, maxEperB);
}

template <class T, class N> bool GenShmHash<T, N>::mHeadOK() {
    if (mNumBuckets == 0 || mMaxEleNum == 0) {
        genErrSet("<GenShmHash> not formatted: buckets(%u) entries(%u)", mNumBuckets, mMaxEleNum);
        return false;
    }
    const xui64 p = mNumBuckets, e = mMaxEleNum, k = mKeyLen;
    const xui64 list = kHeadSize, str = list + align8(8 * e);
    const xui64 bent = str + align8(e * align8(k)), ent = bent + align8(4 * p);
    const xui64 used = ent + align8(e * sizeof(Entry));
    if (e > 0x7FFFFFFFu || k == 0 || mKeyAllignLen != align8(k) || (xui64)mKeyList != list ||
        (xui64)mKeyStr != str || (xui64)mKeyBEntry != bent || (xui64)mKeyEntry != ent ||
        mFirst != mKeyBEntry || mUsedSize != used || mHoldNum > mMaxEleNum ||
        (sRegionLimit != 0 && used > sRegionLimit)) {
        genErrSet("<GenShmHash> inconsistent head: buckets(%u) entries(%u) keyLen(%u) "
                  "usedSize(%lu) hold(%u)",
                  mNumBuckets, mMaxEleNum, mKeyLen, (unsigned long)mUsedSize, mHoldNum);
        return false;
    }
    return true;
}

template <class T, class N> bool GenShmHash<T, N>::mKeyOK(const void* key, xui32 keySize) {
    if (key == nullptr) {
        genErrSet("<GenShmHash> Invalid NULL key");
        return false;
    }
    if (keySize > mKeyLen) {
        genErrSet("<GenShmHash> key len(%u) > mKeyLen(%u)", keySize, mKeyLen);
        return false;
    }
    return true;
}

template <class T, class N>
Boolean GenShmHash<T, N>::mInitBase(xsize_t initSize, xsize_t* usedSize, xui32 keyLen,
                                    GenKeyMethodChoice method, xui32 numBucket, xui32 maxEperB) {
    memset(static_cast<void*>(this), 0, initSize);
    // A region that cannot even hold the head takes none of its fields.
    if (initSize < kHeadSize) {
        genErrSet("<GenShmHash::mInit> initSize(%lu) < mUsedSize(%lu)", (unsigned long)initSize,
                  (unsigned long)mRequiredSize(keyLen, numBucket, maxEperB));
        return uFalse;
    }
    const xsize_t need = mGetRequiredSize(keyLen, numBucket, maxEperB);
    if (need == 0) {
        genErrSet("<GenShmHash::mInit> bad dimensions keyLen(%u) buckets(%u) perBucket(%u)", keyLen,
                  numBucket, maxEperB);
        return uFalse;
    }
    if (method == genKeyMethodChoiceUnDetermined) {
        if (keyLen > 4)
            method =
                keyLen < 16 ? genKeyMethodChoiceDefBelow16Byte : genKeyMethodChoiceDefOver16Byte;
        else
            method =
                mNumBuckets > 256 ? genKeyMethodChoiceDefBelow16Byte : genKeyMethodChoiceLightKey;
    }
    mMethodChoice = method;
    mLastUsedKey = -1;
    mUsedSize = need;
    if (initSize < mUsedSize) {
        genErrSet("<GenShmHash::mInit> initSize(%lu) < mUsedSize(%lu)", (unsigned long)initSize,
                  (unsigned long)mUsedSize);
        return uFalse;
    }
    // The dimensions are set above; the allocator's init rewrites only its
    // own 56 bytes.
    if (!mShmMat.mInit(base8(), mUsedSize)) {
        genErrSet("<GenShmHash::mInit> pMat->mInit() fail");
        return uFalse;
    }
    const xui64 e = mMaxEleNum;
    if (mShmMat.mNextPtr(base8(), kHeadSize) == nullptr)
        return uFalse;
    xc8* list = (xc8*)mShmMat.mNextPtr(base8(), 8 * e);
    xc8* str = list ? (xc8*)mShmMat.mNextPtr(base8(), e * mKeyAllignLen) : nullptr;
    xc8* bent = str ? (xc8*)mShmMat.mNextPtr(base8(), 4 * (xui64)mNumBuckets) : nullptr;
    xc8* ent = bent ? (xc8*)mShmMat.mNextPtr(base8(), e * sizeof(Entry)) : nullptr;
    if (ent == nullptr)
        return uFalse;
    mKeyList = list - base8();
    mKeyStr = str - base8();
    mKeyBEntry = bent - base8();
    mKeyEntry = ent - base8();
    for (xui32 i = 0; i < mMaxEleNum; ++i) {
        mItem(i)->mIsUsed = uFalse;
        mItem(i)->mIdx = (xi32)i;
        mEntry(i)->mIdx = (xi32)i;
        mEntry(i)->mCdr = -1;
    }
    mFirst = mKeyBEntry;
    for (xui32 b = 0; b < mNumBuckets; ++b)
        *mBucket(b) = -1;
    mIterEntry = *mBucket(0);
    mIsOnKey = uFalse;
    mPosOfBucket = 0;
    mHoldNum = 0;
    if (usedSize != nullptr)
        *usedSize = mUsedSize;
    return uTrue;
}

template <class T, class N>
Boolean GenShmHash<T, N>::mInit(xsize_t initSize, xsize_t* usedSize, xui32 keyLen,
                                GenKeyMethodChoice method, xui32 numBucket, xui32 maxEperB) {
    if (!mInitBase(initSize, usedSize, keyLen, method, numBucket, maxEperB))
        return uFalse;
    if (!mShmLock().mUseMutex()) {
        genErrSet("mMutex.mInit() Fail");
        return uFalse;
    }
    return uTrue;
}

template <class T, class N>
Boolean GenShmHash<T, N>::mInit(key_t* semkey, xsize_t initSize, xsize_t* usedSize, xui32 keyLen,
                                GenKeyMethodChoice method, xui32 numBucket, xui32 maxEperB) {
    if (semkey == nullptr) {
        genErrSet("<GenShmHash::mInit> Invalid NULL semkey");
        return uFalse;
    }
    if (!mInitBase(initSize, usedSize, keyLen, method, numBucket, maxEperB))
        return uFalse;
    mMutex.mIsValid = uFalse;
    return mShmLock().mUseSem(*semkey);
}

template <class T, class N> Boolean GenShmHash<T, N>::mLock() {
    GenShmLock lock = mShmLock();
    Boolean died = uFalse;
    if (!lock.mLock(&died))
        return uFalse;
    if (died) {
        xc8 why[320];
        mRepairLocked(why, sizeof(why));
        lock.mNoteRepair("<%s> lock recovered from a holder that died inside: table(%p) %s",
                         N::kHash, static_cast<void*>(this), why);
    }
    return uTrue;
}

template <class T, class N> Boolean GenShmHash<T, N>::mUnlock() {
    return mShmLock().mUnlock();
}

// A writer takes an entry's key-list item before it links the entry and
// unlinks an entry before it frees it, so a holder that died inside leaves
// at worst a taken entry that no chain reaches, a count that is off, or
// (inside mClean) free entries still on their chains.
template <class T, class N> void GenShmHash<T, N>::mRepairLocked(xc8* why, xsize_t whyLen) {
    if (!mHeadOK()) {
        snprintf(why, whyLen, "head not usable, nothing repaired (%.200s)", errorData.string);
        return;
    }
    const xui32 e = mMaxEleNum;
    std::unique_ptr<bool[]> reached(new (std::nothrow) bool[e]());
    if (!reached) {
        snprintf(why, whyLen, "no memory for %u entries, nothing repaired", e);
        return;
    }
    xui32 held = 0, unlinked = 0, idled = 0;
    for (xui32 b = 0; b < mNumBuckets; ++b) {
        xi32* link = mBucket(b);
        for (xui32 steps = 0; mIdxOK(*link) && steps < e; ++steps) {
            const xui32 i = (xui32)*link;
            if (reached[i]) // a loop; walks bound it by E steps
                break;
            if (!mItem(i)->mIsUsed) {
                *link = mEntry(i)->mCdr;
                ++unlinked;
                continue;
            }
            reached[i] = true;
            ++held;
            link = &mEntry(i)->mCdr;
        }
    }
    for (xui32 i = 0; i < e; ++i) {
        if (reached[i] || !mItem(i)->mIsUsed)
            continue;
        mEntry(i)->mIsUsed = uFalse;
        mItem(i)->mIsUsed = uFalse;
        memset(mSlot(i), 0, mKeyLen);
        ++idled;
    }
    snprintf(why, whyLen,
             "%u taken entries no chain reached made free, %u free entries unlinked, "
             "mHoldNum %u->%u",
             idled, unlinked, mHoldNum, held);
    mHoldNum = held;
    if (held == 0)
        mLastUsedKey = -1;
}

template <class T, class N>
xi32 GenShmHash<T, N>::mFindInChain(const void* key, xui32 keySize, xi32* prev) {
    xi32 before = -1;
    xi32 cur = *mBucket(mBucketOf(key, keySize));
    for (xui32 steps = 0; mIdxOK(cur) && steps < mMaxEleNum; ++steps) {
        if (mSameKey((xui32)cur, key, keySize)) {
            if (prev != nullptr)
                *prev = before;
            return cur;
        }
        before = cur;
        cur = mEntry((xui32)cur)->mCdr;
    }
    return -1;
}

template <class T, class N> xi32 GenShmHash<T, N>::mTakeIdle() {
    const xui32 e = mMaxEleNum;
    xui32 found = e;
    if (!mIdxOK(mLastUsedKey)) {
        for (xui32 i = 0; i < e && found == e; ++i)
            if (!mItem(i)->mIsUsed)
                found = i;
    } else {
        const xui32 last = (xui32)mLastUsedKey;
        for (xui32 i = last + 1; i < e && found == e; ++i)
            if (!mItem(i)->mIsUsed)
                found = i;
        for (xui32 i = 0; i < last && found == e; ++i)
            if (!mItem(i)->mIsUsed)
                found = i;
    }
    if (found == e) {
        genErrSet("<GenShmHash::mGetIdleEntry> no idle entry");
        return -1;
    }
    mItem(found)->mIsUsed = uTrue;
    mLastUsedKey = (xi32)found;
    return (xi32)found;
}

template <class T, class N>
T* GenShmHash<T, N>::mInsert(const void* key, xui32 keySize, const T* base, xui32* userIdx,
                             xui32* rIdx, Entry* preEnt) {
    (void)preEnt;
    if (!mHeadOK() || !mKeyOK(key, keySize))
        return nullptr;
    if (base == nullptr) {
        genErrSet("Invalid NULL base ptr");
        return nullptr;
    }
    if (mHoldNum >= mMaxEleNum) {
        genErrSet("No emptry room (%d)/(%d)", mHoldNum, mMaxEleNum);
        return nullptr;
    }
    if (mFindInChain(key, keySize, nullptr) >= 0) {
        genErrSet("Already data exist key len(%d)(%s)", keySize,
                  genUtilGetHexDump(static_cast<const xuc8*>(key), keySize, uTrue));
        return nullptr;
    }
    if (!mLock())
        return nullptr;
    const xi32 idx = mTakeIdle();
    if (idx < 0) {
        xc8 why[1024];
        memcpy(why, errorData.string, sizeof(why));
        if (mUnlock())
            memcpy(errorData.string, why, sizeof(why));
        return nullptr;
    }
    const xui32 b = mBucketOf(key, keySize);
    Entry* e = mEntry((xui32)idx);
    e->mInit(key, keySize, base, *mBucket(b), mSlot((xui32)idx));
    *mBucket(b) = idx;
    if (userIdx != nullptr)
        *userIdx = e->mUserIdx;
    if (rIdx != nullptr)
        *rIdx = (xui32)idx;
    ++mHoldNum;
    if (!mUnlock())
        return nullptr;
    return &e->mObj;
}

template <class T, class N>
Boolean GenShmHash<T, N>::mLookup(const void* key, xui32 keySize, T** base, xui32* userIdx,
                                  xui32* rIdx, Boolean errNotify) {
    if (!mHeadOK() || !mKeyOK(key, keySize))
        return uFalse;
    const xi32 idx = mFindInChain(key, keySize, nullptr);
    if (idx < 0) {
        if (errNotify)
            genErrSet("No Data for key(%s)",
                      genUtilGetHexDump(static_cast<const xuc8*>(key), keySize, uFalse));
        return uFalse;
    }
    Entry* e = mEntry((xui32)idx);
    if (base != nullptr)
        *base = &e->mObj;
    if (userIdx != nullptr)
        *userIdx = e->mUserIdx;
    if (rIdx != nullptr)
        *rIdx = (xui32)idx;
    return uTrue;
}

template <class T, class N>
Boolean GenShmHash<T, N>::mUpdate(const void* key, xui32 keySize, const T* base, xui32* userIdx,
                                  xui32* rIdx) {
    if (!mHeadOK() || !mKeyOK(key, keySize))
        return uFalse;
    if (base == nullptr) {
        genErrSet("Invalid NULL base ptr");
        return uFalse;
    }
    const xi32 idx = mFindInChain(key, keySize, nullptr);
    if (idx < 0) {
        genErrSet("No Data for key(%s)",
                  genUtilGetHexDump(static_cast<const xuc8*>(key), keySize, uFalse));
        return uFalse;
    }
    Entry* e = mEntry((xui32)idx);
    if (userIdx != nullptr)
        *userIdx = e->mUserIdx;
    if (rIdx != nullptr)
        *rIdx = (xui32)idx;
    if (!mLock())
        return uFalse;
    memcpy(static_cast<void*>(&e->mObj), base, sizeof(T));
    return mUnlock();
}

template <class T, class N>
Boolean GenShmHash<T, N>::mDeleteAny(const void* key, xui32 keySize, bool endLink) {
    if (!mHeadOK() || !mKeyOK(key, keySize))
        return uFalse;
    if (!mLock())
        return uFalse;
    xi32 prev = -1;
    const xi32 idx = mFindInChain(key, keySize, &prev);
    if (idx < 0) {
        mUnlock();
        return uFalse;
    }
    Entry* e = mEntry((xui32)idx);
    if (prev < 0)
        *mBucket(mBucketOf(key, keySize)) = e->mCdr;
    else
        mEntry((xui32)prev)->mCdr = e->mCdr;
    e->mIsUsed = uFalse;
    if (endLink)
        e->mCdr = -1;
    mItem((xui32)idx)->mIsUsed = uFalse;
    memset(mSlot((xui32)idx), 0, mKeyLen);
    if (mHoldNum > 0)
        --mHoldNum;
    if (mHoldNum == 0)
        mLastUsedKey = -1;
    if (!mUnlock())
        return uFalse;
    return uTrue;
}

template <class T, class N> void GenShmHash<T, N>::mClean() {
    if (!mHeadOK() || !mLock())
        return;
    for (xui32 i = 0; i < mMaxEleNum; ++i) {
        mItem(i)->mIsUsed = uFalse;
        memset(mSlot(i), 0, mKeyLen);
    }
    for (xui32 b = 0; b < mNumBuckets; ++b)
        *mBucket(b) = -1;
    mIterEntry = -1;
    mHoldNum = 0;
    mLastUsedKey = -1;
    mUnlock();
}

template <class T, class N> Boolean GenShmHash<T, N>::mGetIdleEntry(Entry** ent) {
    if (ent == nullptr) {
        genErrSet("Invalid NULL Input for mGetIdleEntry()");
        return uFalse;
    }
    *ent = nullptr;
    if (!mHeadOK())
        return uFalse;
    const xi32 idx = mTakeIdle();
    if (idx < 0)
        return uFalse;
    *ent = mEntry((xui32)idx);
    return uTrue;
}

template <class T, class N> Boolean GenShmHash<T, N>::mFreeAny(Entry* ent, bool endLink) {
    if (ent == nullptr || !mHeadOK())
        return uTrue;
    // The index from the entry's place, not from its stored mIdx.
    const xc8* first = reinterpret_cast<const xc8*>(mEntry(0));
    const xc8* at = reinterpret_cast<const xc8*>(ent);
    if (at < first || (xsize_t)(at - first) % sizeof(Entry) != 0 ||
        (xsize_t)(at - first) / sizeof(Entry) >= mMaxEleNum)
        return uTrue;
    const xui32 idx = (xui32)((xsize_t)(at - first) / sizeof(Entry));
    ent->mIsUsed = uFalse;
    if (endLink)
        ent->mCdr = -1;
    mItem(idx)->mIsUsed = uFalse;
    memset(mSlot(idx), 0, mKeyLen);
    return uTrue;
}

template <class T, class N> void GenShmHash<T, N>::mRewindToBucketFrom(xui32 b) {
    for (; b < mNumBuckets; ++b) {
        const xi32 h = *mBucket(b);
        if (mIdxOK(h)) {
            mPosOfBucket = b;
            mIterEntry = h;
            return;
        }
    }
    mIterEntry = -1;
}

template <class T, class N> void GenShmHash<T, N>::mRewind(const void* key, xui32 keySize) {
    if (!mHeadOK())
        return;
    if (key != nullptr && !mKeyOK(key, keySize)) {
        mIterEntry = -1; // nothing to hand out for a refused key
        return;
    }
    mPosOfEntry = 0;
    if (key != nullptr) {
        mIsOnKey = uTrue;
        mPosOfBucket = mBucketOf(key, keySize);
        mIterEntry = *mBucket(mPosOfBucket);
        return;
    }
    mIsOnKey = uFalse;
    mPosOfBucket = 0;
    mRewindToBucketFrom(0);
}

template <class T, class N>
Boolean GenShmHash<T, N>::mNext(void** key, xui32* keySize, T** base, xui32* userIdx) {
    if (base != nullptr)
        *base = nullptr;
    if (!mHeadOK() || !mIdxOK(mIterEntry))
        return uFalse;
    const xui32 idx = (xui32)mIterEntry;
    Entry* e = mEntry(idx);
    e->mKey = mSlot(idx);
    if (base != nullptr)
        *base = &e->mObj;
    if (key != nullptr)
        *key = e->mKey;
    if (keySize != nullptr)
        *keySize = e->mKeySize;
    if (userIdx != nullptr)
        *userIdx = e->mUserIdx;
    const xi32 next = e->mCdr;
    if (mIdxOK(next))
        mIterEntry = next;
    else if (mIsOnKey || mPosOfBucket >= mNumBuckets)
        mIterEntry = -1;
    else
        mRewindToBucketFrom(mPosOfBucket + 1);
    return uTrue;
}

template <class T, class N> Boolean GenShmHash<T, N>::mNext(Entry** ent) {
    if (ent == nullptr)
        return uFalse;
    *ent = nullptr;
    if (!mHeadOK() || mPosOfEntry >= mMaxEleNum)
        return uFalse;
    Entry* e = mEntry(mPosOfEntry);
    e->mKey = mSlot(mPosOfEntry);
    ++mPosOfEntry;
    *ent = e;
    return uTrue;
}

template <class T, class N> template <class F> Boolean GenShmHash<T, N>::mWalkChains(F visit) {
    if (!mHeadOK())
        return uFalse;
    xui32 steps = 0;
    for (xui32 b = 0; b < mNumBuckets; ++b) {
        for (xi32 cur = *mBucket(b); mIdxOK(cur) && steps < mMaxEleNum; ++steps) {
            Entry* e = mEntry((xui32)cur);
            if (!visit(static_cast<const xc8*>(mSlot((xui32)cur)), e->mKeySize,
                       static_cast<const T*>(&e->mObj)))
                return uTrue;
            cur = e->mCdr;
        }
    }
    return uTrue;
}

template <class T, class N> T* GenShmHash<T, N>::mGetGenBasePtrByIdx(xui32 idx) {
    if (!mHeadOK() || idx >= mMaxEleNum || !mItem(idx)->mIsUsed)
        return nullptr;
    return &mEntry(idx)->mObj;
}

template <class T, class N>
Boolean GenShmHash<T, N>::mGetKeyByIdx(xui32 idx, void** key, xui32* keySize) {
    if (!mHeadOK() || idx >= mMaxEleNum || !mItem(idx)->mIsUsed)
        return uFalse;
    // A stored size beyond the slot would send the caller past it.
    if (mEntry(idx)->mKeySize > mKeyLen)
        return uFalse;
    if (key != nullptr)
        *key = mSlot(idx);
    if (keySize != nullptr)
        *keySize = mEntry(idx)->mKeySize;
    return uTrue;
}

template <class T, class N> xui32 GenShmHash<T, N>::mPrint(xc8* buff, xui32 buffLen, xui32 indent) {
    using genShmArrayPrint::line;
    if (buff == nullptr) {
        genErrSet("<%s::mPrint> buff is NULL", N::kHash);
        return 0;
    }
    xui32 len = 0;
    const xui32 in = indent + 1;
#define GSH_U32(f) line(buff, buffLen, len, in, #f, #f " = 0x%X(%d)\n", (xui32)f, (xi32)f)
#define GSH_SZ(f)                                                                                  \
    line(buff, buffLen, len, in, #f, #f " = 0x%lX(%lu)\n", (unsigned long)f, (unsigned long)f)
#define GSH_B(f) line(buff, buffLen, len, in, #f, #f " = %s\n", boolStr(f))
    const bool ok = line(buff, buffLen, len, indent, N::kHash, "<%s> Size[%lu]\n", N::kHash,
                         (unsigned long)kHeadSize) &&
                    GSH_U32(mMaxEleNum) && GSH_U32(mHoldNum) && GSH_U32(mLastUsedKey) &&
                    GSH_SZ(mUsedSize) && GSH_SZ(mKeyList) && GSH_SZ(mKeyStr) &&
                    GSH_SZ(mKeyBEntry) && GSH_SZ(mKeyEntry) && GSH_U32(mKeyLen) &&
                    GSH_U32(mMethodChoice) && GSH_U32(mNumBuckets) && GSH_U32(mMaxEntPerBucket) &&
                    GSH_SZ(mFirst) && GSH_U32(mIterEntry) && GSH_B(mIsOnKey) &&
                    GSH_U32(mPosOfBucket) && GSH_U32(mPosOfEntry);
    return ok ? len : 0;
}

template <class T, class N>
xui32 GenShmHashEntry<T, N>::mPrint(xc8* buff, xui32 buffLen, xui32 indent) {
    using genShmArrayPrint::line;
    if (buff == nullptr) {
        genErrSet("<%s::mPrint> buff is NULL", N::kEntry);
        return 0;
    }
    xui32 len = 0;
    const xui32 in = indent + 1;
    const bool ok =
        line(buff, buffLen, len, indent, N::kEntry, "<%s> Size[%lu]\n", N::kEntry,
             (unsigned long)sizeof(*this)) &&
        GSH_B(mIsUsed) &&
        line(buff, buffLen, len, in, "mKey", "mKey = %p\n", static_cast<void*>(mKey)) &&
        GSH_U32(mKeySize) &&
        line(buff, buffLen, len, in, "mObj", "(%s)mObj Hex Dump Size = %4d\n", N::kObj,
             (int)sizeof(T)) &&
        line(buff, buffLen, len, 0, "mObj", "%s\n",
             genUtilGetHexDump(reinterpret_cast<const xuc8*>(&mObj), sizeof(T), uFalse)) &&
        GSH_U32(mCdr) && GSH_U32(mIdx) && GSH_U32(mUserIdx);
    return ok ? len : 0;
}

template <class T, class N>
xui32 GenShmHashEntryList<T, N>::mPrint(xc8* buff, xui32 buffLen, xui32 indent) {
    using genShmArrayPrint::line;
    if (buff == nullptr) {
        genErrSet("<%s::mPrint> buff is NULL", N::kList);
        return 0;
    }
    xui32 len = 0;
    const xui32 in = indent + 1;
    const bool ok = line(buff, buffLen, len, indent, N::kList, "<%s> Size[%lu]\n", N::kList,
                         (unsigned long)sizeof(*this)) &&
                    GSH_U32(mIdx) && GSH_B(mIsUsed);
    return ok ? len : 0;
}
#undef GSH_U32
#undef GSH_SZ
#undef GSH_B

#endif
