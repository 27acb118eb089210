// Keyed tables: elements kept under byte keys of up to a fixed length. A
// prime number of buckets, each a small array of entry slots; an entry holds
// its own copy of the key, one element by value and a caller's pointer. A
// lookup hashes the key to one bucket and scans it. Two kinds of growth,
// each switched on at construction: a full bucket gains slots, and a full
// table (or a full bucket that may not gain slots) moves to a larger prime
// number of buckets, re-inserting every entry ("regrow"). Entry and element
// addresses handed out stay valid until their entry is removed or the
// table regrows.
// Failures write their reason into errorData.string (overwriting it) and
// return an empty pointer or uFalse; nothing logs. Several texts keep the
// generator's words ("name2(GenPId,Entry)"): callers match on them.
//
// The family is written once as a template; an instance is declared with
// GEN_PID_DECLARE(Name, T), giving the table `Name`, its bucket
// `NameBEntry` and its entry `NameEntry`.
#ifndef VORM_GENPID_H
#define VORM_GENPID_H

#include "GenKeyFn.h"
#include "GenType.h"
#include "GenUtil.h"

#include <cstring>
#include <new>

template <class T> class GenPId;
template <class T> class GenPIdBEntry;

template <class T> class GenPIdEntry {
  public:
    GenPIdEntry()
        : mIsUsed(0), mKeySize(0), mKey(nullptr), mBase(), mUserPtr(nullptr), mPtrLen(0),
          mMyBEntry(nullptr) {}
    // The key buffer is zero-filled; a failed allocation leaves mKey empty
    // for the bucket to see.
    GenPIdEntry(xui16 keySize, GenPIdBEntry<T>* bentry)
        : mIsUsed(0), mKeySize(0), mKey(new (std::nothrow) xuc8[keySize > 0 ? keySize : 1]()),
          mBase(), mUserPtr(nullptr), mPtrLen(0), mMyBEntry(bentry) {}
    ~GenPIdEntry() { delete[] mKey; }
    GenPIdEntry(const GenPIdEntry&) = delete;
    GenPIdEntry& operator=(const GenPIdEntry&) = delete;

    Boolean mSet(void* key, xui16 keySize, T* base, void* ptr) {
        mPreSet(key, keySize, ptr);
        mBase = *base;
        return uTrue;
    }
    Boolean mPreSet(void* key, xui16 keySize, void* ptr) {
        // The key buffer has the table's key size: a longer key is cut.
        if (mMyBEntry != nullptr && mMyBEntry->mGPId != nullptr &&
            keySize > mMyBEntry->mGPId->mMaxKeySize)
            keySize = mMyBEntry->mGPId->mMaxKeySize;
        mIsUsed = 1;
        mKeySize = keySize;
        if (keySize > 0)
            memcpy(mKey, key, keySize);
        mUserPtr = ptr;
        return uTrue;
    }
    // The element is left as it is.
    Boolean mReset(xui16) {
        mIsUsed = 0;
        mKeySize = 0;
        mUserPtr = nullptr;
        return uTrue;
    }

    xui8 mIsUsed;
    xui16 mKeySize;
    xuc8* mKey;
    T mBase;
    void* mUserPtr;
    xui32 mPtrLen;
    GenPIdBEntry<T>* mMyBEntry;
};

template <class T> class GenPIdBEntry {
  public:
    typedef GenPIdEntry<T> Entry;

    GenPIdBEntry(xui32 maxBENum, xui16 keySize, xc8* lable, GenUserPtrNewFn userPtrNewFn,
                 void* userArg, GenPId<T>* gpid, xui32 bidx)
        : mGPId(gpid), mMaxBEntry(0), mHoldBEntry(0), mMyBIdx(bidx), mCurrent(0), mLable(lable),
          mUserArg(userArg), mUserPtrNewFn(userPtrNewFn), mIsValid(uFalse), mEntry(nullptr) {
        if (gpid == nullptr) {
            genErrSet("Invalid NULL GenPId for name2(GenPId,BEntry)::name2(GenPId,BEntry)");
            return;
        }
        if (maxBENum > 0xFFFF) {
            genErrSet("Exceed xui16 limit mMaxBEntry(%d)  growNum(%d) for bidx(%d)", 0, maxBENum,
                      bidx);
            return;
        }
        Entry** arr = nullptr;
        if (!newSlots(0, maxBENum, keySize, &arr))
            return;
        mEntry = arr;
        mMaxBEntry = (xui16)maxBENum;
        mIsValid = uTrue;
    }
    ~GenPIdBEntry() {
        if (mEntry == nullptr)
            return;
        for (xui32 i = 0; i < mMaxBEntry; i++)
            delete mEntry[i];
        delete[] mEntry;
    }
    GenPIdBEntry(const GenPIdBEntry&) = delete;
    GenPIdBEntry& operator=(const GenPIdBEntry&) = delete;

    T* mSet(void* key, xui16 keySize, xui32 growNum, T* base, void* ptr, Entry** pentry) {
        if (key == nullptr || base == nullptr) {
            genErrSet("Invalid NULL Input for GenPIdBEntry::mSet()");
            return nullptr;
        }
        keySize = keyCut(keySize);
        Entry* e = place(key, keySize, growNum);
        if (e == nullptr)
            return nullptr;
        e->mSet(key, keySize, base, ptr);
        return taken(e, pentry);
    }
    T* mPreSet(void* key, xui16 keySize, xui32 growNum, void* ptr, Entry** pentry) {
        if (key == nullptr) {
            genErrSet("Invalid NULL Input for GenPIdBEntry::mPreSet()");
            return nullptr;
        }
        keySize = keyCut(keySize);
        Entry* e = place(key, keySize, growNum);
        if (e == nullptr)
            return nullptr;
        e->mPreSet(key, keySize, ptr);
        return taken(e, pentry);
    }
    Boolean mReset(void* key, xui16 keySize) {
        Entry* e = nullptr;
        if (mFindEntry(key, keySize, &e) != uTrue)
            return uFalse;
        e->mReset(keySize);
        mHoldBEntry--;
        return uTrue;
    }
    Boolean mFind(void* key, xui16 keySize, T** base) {
        if (base == nullptr || key == nullptr) {
            genErrSet("Invalid NULL Input for BEntry::mFind()");
            return uFalse;
        }
        Entry* e = nullptr;
        if (mFindEntry(key, keySize, &e) != uTrue)
            return uFalse;
        *base = &e->mBase;
        return uTrue;
    }
    Boolean mFindEntry(void* key, xui16 keySize, Entry** entry) {
        if (entry == nullptr || key == nullptr) {
            genErrSet("Invalid NULL pointer");
            return uFalse;
        }
        keySize = keyCut(keySize);
        xi32 freeSeen = 0;
        for (xui32 i = 0; i < mMaxBEntry; i++) {
            Entry* e = mEntry[i];
            if (e->mIsUsed == 0) {
                freeSeen++;
                continue;
            }
            if (e->mKeySize == keySize && (keySize == 0 || memcmp(e->mKey, key, keySize) == 0)) {
                *entry = e;
                return uTrue;
            }
        }
        genErrSet("GenPIdBEntry::mFindEntry() Fail (%d), test_isUsed = %d", mMaxBEntry, freeSeen);
        return uFalse;
    }
    Boolean mRewind() {
        mCurrent = 0;
        return uTrue;
    }
    // Positions the cursor on the first entry whose first keySize key bytes
    // equal the key (the stored length is not compared).
    Boolean mRewindKey(void* key, xui16 keySize) {
        if (key == nullptr || keySize == 0) {
            genErrSet("Invalid Null Input");
            return uFalse;
        }
        keySize = keyCut(keySize);
        for (xui32 i = 0; i < mMaxBEntry; i++) {
            Entry* e = mEntry[i];
            if (e->mIsUsed != 0 && memcmp(e->mKey, key, keySize) == 0) {
                mCurrent = i;
                return uTrue;
            }
        }
        return uFalse;
    }
    // The next entry in use from the cursor; *goNext tells that it was the
    // bucket's last slot. uFalse, without a text, when nothing is left.
    Boolean mNext(T** base, Boolean* goNext, Entry** entry) {
        if (base == nullptr || goNext == nullptr) {
            genErrSet("Invalid Null Input for GenPIdBEntry::mNext()");
            return uFalse;
        }
        *goNext = uFalse;
        for (; mCurrent < mMaxBEntry; mCurrent++) {
            Entry* e = mEntry[mCurrent];
            if (e->mIsUsed == 0)
                continue;
            *base = &e->mBase;
            if (entry != nullptr)
                *entry = e;
            mCurrent++;
            if (mCurrent == mMaxBEntry)
                *goNext = uTrue;
            return uTrue;
        }
        return uFalse;
    }

    GenPId<T>* mGPId;
    xui16 mMaxBEntry;
    xui16 mHoldBEntry;
    xui32 mMyBIdx;
    xui32 mCurrent;
    xc8* mLable;
    void* mUserArg;
    GenUserPtrNewFn mUserPtrNewFn;
    Boolean mIsValid;
    Entry** mEntry;

  private:
    friend class GenPId<T>;

    // Every slot's key buffer has the table's key size, so a longer key is
    // cut to it here as the table does.
    xui16 keyCut(xui16 keySize) const {
        return mGPId != nullptr && keySize > mGPId->mMaxKeySize ? mGPId->mMaxKeySize : keySize;
    }

    // Builds a slot array of `total` pointers holding the `keep` old slots
    // and fresh slots after them; nothing changes on failure.
    bool newSlots(xui32 keep, xui32 total, xui16 keySize, Entry*** out) {
        Entry** arr = new (std::nothrow) Entry*[total > 0 ? total : 1];
        if (arr == nullptr) {
            genErrSet("new name2(GenPId,Entry) * [%d] Fail", total);
            return false;
        }
        for (xui32 i = 0; i < keep; i++)
            arr[i] = mEntry[i];
        for (xui32 i = keep; i < total; i++) {
            Entry* e = new (std::nothrow) Entry(keySize, this);
            if (e == nullptr || e->mKey == nullptr) {
                delete e;
                for (xui32 j = keep; j < i; j++)
                    delete arr[j];
                delete[] arr;
                genErrSet("new name2(GenPId,Entry)(%d) Fail", keySize);
                return false;
            }
            arr[i] = e;
            if (mUserPtrNewFn != nullptr)
                mUserPtrNewFn(e, mUserArg);
        }
        *out = arr;
        return true;
    }
    Boolean mGetEmptyEntry(Entry** entry) {
        if (entry == nullptr) {
            genErrSet("Invalid NULL pointer");
            return uFalse;
        }
        for (xui32 i = 0; i < mMaxBEntry; i++) {
            if (mEntry[i]->mIsUsed == 0) {
                *entry = mEntry[i];
                return uTrue;
            }
        }
        genErrSet("GenPIdBEntry::mMaxBEntry=(%d)", mMaxBEntry);
        return uFalse;
    }
    Boolean mGrowBEntry(xui16 keySize, xui32 growNum);

    // Grows a full bucket, refuses a key already held, and gives the first
    // free slot.
    Entry* place(void* key, xui16 keySize, xui32 growNum) {
        if (mHoldBEntry >= mMaxBEntry && growNum > 0 && mGrowBEntry(keySize, growNum) != uTrue)
            return nullptr;
        for (xui32 i = 0; i < mMaxBEntry; i++) {
            Entry* e = mEntry[i];
            if (e->mIsUsed != 0 && e->mKeySize == keySize &&
                (keySize == 0 || memcmp(e->mKey, key, keySize) == 0)) {
                genErrSet("same key already registered");
                return nullptr;
            }
        }
        // A full bucket that was not to grow.
        if (mMaxBEntry > 0 && mHoldBEntry >= mMaxBEntry) {
            genErrSet("Exceed mHoldBEntry(%d) for bidx(%d)", mHoldBEntry, mMyBIdx);
            return nullptr;
        }
        Entry* e = nullptr;
        return mGetEmptyEntry(&e) == uTrue ? e : nullptr;
    }
    T* taken(Entry* e, Entry** pentry) {
        mHoldBEntry++;
        if (pentry != nullptr)
            *pentry = e;
        return &e->mBase;
    }
};

template <class T> class GenPId {
  public:
    typedef GenPIdEntry<T> Entry;
    typedef GenPIdBEntry<T> BEntry;

    GenPId(xui32 maxBNum, xui32 maxBENum, xui16 keySize, xc8* lable, xi32 growBNum, xi32 growBENum,
           GenUserPtrNewFn userPtrNewFn, void* userArg, GenKeyMethodFn method,
           GenUserGrowNotifyFn growNotifyFn, GenPIdGrowEachNotifyFn growEachNotifyFn)
        : mGrowBucketNum(0), mMaxBucketNum(0), mMaxEntryNum(0), mHoldEntry(0), mCurrent(0),
          mGrowBEntryNum(0), mMaxKeySize(keySize), mMaxBEntryNum(0), mBaseOffset(0),
          mOldMaxEntryNum(0), mMaxBEntryBIdx(0), mRealMaxBEntryNum(0), mBCanGrow(uFalse),
          mBECanGrow(uFalse), mIsValid(uFalse), mUserArg(userArg), mUserPtrNewFn(userPtrNewFn),
          mMethodFn(method), mGrowNotifyFn(nullptr), mGrowEachNotifyFn(nullptr), mBEntry(nullptr) {
        mLable[0] = 0;
        if (keySize == 0) {
            genErrSet("Invalid (%d) keySize", keySize);
            return;
        }
        mMaxBucketNum = genUtilGetPrimNum(maxBNum == 0 ? 128 : maxBNum);
        mMaxBEntryNum = maxBENum == 0 ? 4 : maxBENum;
        mRealMaxBEntryNum = mMaxBEntryNum;
        mMaxEntryNum = mMaxBucketNum * mMaxBEntryNum;
        if (growBNum != 0) {
            mBCanGrow = uTrue;
            mGrowBucketNum = growBNum < 0 ? mMaxBucketNum : (xui32)growBNum;
        }
        if (growBENum != 0) {
            mBECanGrow = uTrue;
            mGrowBEntryNum = growBENum < 0 ? mMaxBEntryNum : (xui32)growBENum;
        }
        if (mMethodFn == nullptr)
            mMethodFn = keySize <= 16 ? genKeyFnDefBelow16Byte : genKeyFnDefOver16Byte;
        if (lable != nullptr) {
            strncpy(mLable, lable, sizeof(mLable) - 1); // a longer name is cut
            mLable[sizeof(mLable) - 1] = 0;
        }
        mBEntry = newBuckets(mMaxBucketNum);
        if (mBEntry == nullptr)
            return;
        Entry* first = mBEntry[0]->mEntry[0];
        mBaseOffset =
            (xui32)(reinterpret_cast<xc8*>(&first->mBase) - reinterpret_cast<xc8*>(first));
        mGrowNotifyFn = growNotifyFn;
        mGrowEachNotifyFn = growEachNotifyFn;
        mIsValid = uTrue;
    }
    ~GenPId() { freeBuckets(mBEntry, mMaxBucketNum); }
    GenPId(const GenPId&) = delete;
    GenPId& operator=(const GenPId&) = delete;

    T* mSet(void* key, xui16 keySize, T* base, void* ptr, Entry** entry) {
        return set(key, keySize, base, false, ptr, entry);
    }
    T* mSet(void* key, T* base, void* uPtr, Entry** entry) {
        return set(key, mMaxKeySize, base, false, uPtr, entry);
    }
    T* mPreSet(void* key, xui16 keySize, void* ptr, Entry** entry) {
        return set(key, keySize, nullptr, true, ptr, entry);
    }
    T* mPreSet(void* key, void* uPtr, Entry** entry) {
        return set(key, mMaxKeySize, nullptr, true, uPtr, entry);
    }

    Boolean mFind(void* key, xui16 keySize, T** base) {
        BEntry* b = lookupBucket(key, keySize);
        if (b == nullptr)
            return uFalse;
        return b->mFind(key, cut(keySize), base);
    }
    Boolean mFind(void* key, T** base) { return mFind(key, mMaxKeySize, base); }
    Boolean mFindEntry(void* key, xui16 keySize, Entry** entry) {
        BEntry* b = lookupBucket(key, keySize);
        if (b == nullptr)
            return uFalse;
        return b->mFindEntry(key, cut(keySize), entry);
    }
    Boolean mFindEntry(void* key, Entry** entry) { return mFindEntry(key, mMaxKeySize, entry); }

    Boolean mReset(void* key, xui16 keySize) {
        BEntry* b = lookupBucket(key, keySize);
        if (b == nullptr || b->mReset(key, cut(keySize)) != uTrue)
            return uFalse;
        mHoldEntry--;
        return uTrue;
    }
    Boolean mReset(void* key) { return mReset(key, mMaxKeySize); }
    Boolean mReset(Entry* entry) {
        if (entry == nullptr) {
            genErrSet("Invalid NULL for GenPId::mReset");
            return uFalse;
        }
        // Only a used slot of one of this table's buckets is freed.
        BEntry* b = entry->mMyBEntry;
        if (b == nullptr || b->mGPId != this || b->mMyBIdx >= mMaxBucketNum ||
            mBEntry[b->mMyBIdx] != b || entry->mIsUsed == 0) {
            genErrSet("Not used entry for GenPId::mReset");
            return uFalse;
        }
        entry->mReset(entry->mKeySize);
        b->mHoldBEntry--;
        mHoldEntry--;
        return uTrue;
    }
    Boolean mReset(T* base) {
        if (base == nullptr) {
            genErrSet("Invalid NULL for GenPId::mReset");
            return uFalse;
        }
        return mReset(reinterpret_cast<Entry*>(reinterpret_cast<xc8*>(base) - mBaseOffset));
    }

    Boolean mRewind() {
        mCurrent = 0;
        for (xui32 i = 0; i < mMaxBucketNum && mBEntry != nullptr; i++)
            mBEntry[i]->mRewind();
        return uTrue;
    }
    // The length is cut to the key size here too, so the scan never reads
    // past a slot's key buffer.
    Boolean mRewindKey(void* key, xui16 keySize) {
        keySize = cut(keySize);
        BEntry* b = nullptr;
        if (key == nullptr || keySize == 0) {
            genErrSet("Invalid Null Input");
        } else if (mIsValid == uTrue && mFindBEntry(key, keySize, &b) == uTrue &&
                   b->mRewindKey(key, keySize) == uTrue) {
            mCurrent = b->mMyBIdx;
            return uTrue;
        }
        genErrSet("bentry->mRewindKey() Fail");
        return uFalse;
    }
    Boolean mNext(T** base, Entry** entry) {
        if (base == nullptr) {
            genErrSet("Invalid NULL Input for GenPId::mNext()");
            return uFalse;
        }
        while (mBEntry != nullptr && mCurrent < mMaxBucketNum) {
            Boolean goNext = uFalse;
            if (mBEntry[mCurrent]->mNext(base, &goNext, entry) == uTrue) {
                if (goNext == uTrue)
                    mCurrent++;
                return uTrue;
            }
            mCurrent++;
        }
        return uFalse;
    }
    Boolean mClean() {
        mRewind();
        for (; mBEntry != nullptr && mCurrent < mMaxBucketNum; mCurrent++) {
            BEntry* b = mBEntry[mCurrent];
            for (xui32 i = 0; i < b->mMaxBEntry; i++) {
                Entry* e = b->mEntry[i];
                if (e->mIsUsed == 0)
                    continue;
                e->mReset(e->mKeySize);
                b->mHoldBEntry--;
                mHoldEntry--;
            }
            b->mCurrent = b->mMaxBEntry;
        }
        return uTrue;
    }
    xui32 mGetHoldEntryNum() { return mHoldEntry; }
    xui32 mGetMaxEntryPerBucket() { return mRealMaxBEntryNum; }
    Boolean mChangeGrowBucketNum(xui32 growNum) {
        mGrowBucketNum = growNum;
        return uTrue;
    }
    Boolean mChangeGrowBEntryNum(xui32 growNum) {
        mGrowBEntryNum = growNum;
        return uTrue;
    }

    xui32 mGrowBucketNum;
    xui32 mMaxBucketNum;
    xui32 mMaxEntryNum;
    xui32 mHoldEntry;
    xui32 mCurrent;
    xc8 mLable[256];
    xui32 mGrowBEntryNum;
    xui16 mMaxKeySize;
    xui32 mMaxBEntryNum;
    xui32 mBaseOffset;
    xui32 mOldMaxEntryNum;
    xui32 mMaxBEntryBIdx;
    xui32 mRealMaxBEntryNum;
    Boolean mBCanGrow;
    Boolean mBECanGrow;
    Boolean mIsValid;
    void* mUserArg;
    GenUserPtrNewFn mUserPtrNewFn;
    GenKeyMethodFn mMethodFn;
    GenUserGrowNotifyFn mGrowNotifyFn;
    GenPIdGrowEachNotifyFn mGrowEachNotifyFn;
    BEntry** mBEntry;

  private:
    friend class GenPIdBEntry<T>;

    xui16 cut(xui16 keySize) const { return keySize > mMaxKeySize ? mMaxKeySize : keySize; }

    Boolean mFindBEntry(void* key, xui16 keySize, BEntry** bentry) {
        xui32 idx = mMethodFn(key, keySize, mMaxBucketNum);
        if (idx >= mMaxBucketNum || bentry == nullptr)
            return uFalse;
        *bentry = mBEntry[idx];
        return uTrue;
    }
    // The bucket of a key for the lookups and removals; an empty key (or a
    // table that never became valid) fails as a lookup of nothing does.
    BEntry* lookupBucket(void* key, xui16 keySize) {
        if (key == nullptr || mIsValid != uTrue) {
            genErrSet("Invalid NULL pointer");
            return nullptr;
        }
        BEntry* b = nullptr;
        if (mFindBEntry(key, cut(keySize), &b) != uTrue) {
            genErrSet("Invalid NULL from mFindBEntry()");
            return nullptr;
        }
        return b;
    }

    BEntry** newBuckets(xui32 n) {
        BEntry** arr = new (std::nothrow) BEntry*[n];
        if (arr == nullptr) {
            genErrSet("new name2(GenPId,BEntry)*[%d] Fail", n);
            return nullptr;
        }
        for (xui32 i = 0; i < n; i++)
            arr[i] = nullptr;
        for (xui32 i = 0; i < n; i++) {
            arr[i] = new (std::nothrow)
                BEntry(mMaxBEntryNum, mMaxKeySize, mLable, mUserPtrNewFn, mUserArg, this, i);
            if (arr[i] == nullptr || arr[i]->mIsValid != uTrue) {
                // A bucket that could not build its slots has said why.
                if (arr[i] == nullptr)
                    genErrSet("mBEntry[%d] = new name2(GenPId,BEntry)(%d,%d) Fail", i,
                              mMaxBEntryNum, mMaxKeySize);
                freeBuckets(arr, i + 1);
                return nullptr;
            }
        }
        return arr;
    }
    static void freeBuckets(BEntry** arr, xui32 n) {
        if (arr == nullptr)
            return;
        for (xui32 i = 0; i < n; i++)
            delete arr[i];
        delete[] arr;
    }

    T* set(void* key, xui16 keySize, T* base, bool pre, void* ptr, Entry** entry) {
        if (key == nullptr || (!pre && base == nullptr)) {
            genErrSet("Invalid NULL Input for GenPId::mSet()");
            return nullptr;
        }
        if (mIsValid != uTrue) {
            genErrSet("Invalid GenPId, mIsValid(%d)", mIsValid);
            return nullptr;
        }
        keySize = cut(keySize);
        if (mHoldEntry >= mMaxEntryNum) {
            if (mBCanGrow != uTrue) {
                genErrSet("should grow (%d)(%d) but mBCanGrow(%d)", mHoldEntry, mMaxEntryNum,
                          mBCanGrow);
                return nullptr;
            }
            if (regrow() != uTrue)
                return nullptr;
        }
        BEntry* b = nullptr;
        if (mFindBEntry(key, keySize, &b) != uTrue) {
            genErrSet("Invalid NULL from mFindBEntry()");
            return nullptr;
        }
        if (b->mHoldBEntry >= b->mMaxBEntry && mBECanGrow != uTrue) {
            if (mBCanGrow != uTrue) {
                genErrSet(
                    "should grow Bucket(%d)/(%d) BEntry(%d)(%d) but mBCanGrow(%d) mBECanGrow(%d)",
                    mHoldEntry, mMaxEntryNum, b->mHoldBEntry, b->mMaxBEntry, mBCanGrow, mBECanGrow);
                return nullptr;
            }
            if (regrow() != uTrue)
                return nullptr;
            if (mFindBEntry(key, keySize, &b) != uTrue) {
                genErrSet("Invalid NULL from mFindBEntry()");
                return nullptr;
            }
            if (b->mHoldBEntry >= b->mMaxBEntry) {
                genErrSet("Cannot Grow after grow for BEntry(%d)/(%d) mBECanGrow(%d)",
                          b->mHoldBEntry, b->mMaxBEntry, mBECanGrow);
                return nullptr;
            }
        }
        xui32 step = mBECanGrow == uTrue ? mGrowBEntryNum : 0;
        T* r = pre ? b->mPreSet(key, keySize, step, ptr, entry)
                   : b->mSet(key, keySize, step, base, ptr, entry);
        if (r != nullptr)
            mHoldEntry++;
        return r;
    }

    // Moves every entry into a larger prime number of fresh buckets. The old
    // buckets are kept until every entry has moved: when a move fails, the
    // table returns to them whole (the grow-each notification then reports
    // each entry moved so far back at its old place), so no entry is lost.
    Boolean regrow() {
        BEntry** old = mBEntry;
        xui32 oldN = mMaxBucketNum;
        xui32 sMax = mMaxEntryNum, sHold = mHoldEntry, sIdx = mMaxBEntryBIdx,
              sReal = mRealMaxBEntryNum, sOld = mOldMaxEntryNum;
        xui64 want = (xui64)oldN + mGrowBucketNum;
        xui32 newN = genUtilGetPrimNum(want > 0xFFFFFFFFull ? 0xFFFFFFFFu : (xui32)want);
        BEntry** arr = newBuckets(newN);
        if (arr == nullptr)
            return uFalse;
        mBEntry = arr;
        mMaxBucketNum = newN;
        mMaxBEntryBIdx = 0;
        mRealMaxBEntryNum = mMaxBEntryNum;
        mOldMaxEntryNum = sMax;
        mMaxEntryNum = newN * mMaxBEntryNum;
        mHoldEntry = 0;
        for (xui32 bi = 0; bi < oldN; bi++) {
            BEntry* ob = old[bi];
            for (xui32 si = 0; si < ob->mMaxBEntry; si++) {
                Entry* e = ob->mEntry[si];
                if (e->mIsUsed == 0)
                    continue;
                Entry* ne = nullptr;
                T* nb = set(e->mKey, e->mKeySize, &e->mBase, false, e->mUserPtr, &ne);
                if (nb == nullptr) {
                    freeBuckets(mBEntry, mMaxBucketNum);
                    mBEntry = old;
                    mMaxBucketNum = oldN;
                    mMaxEntryNum = sMax;
                    mHoldEntry = sHold;
                    mMaxBEntryBIdx = sIdx;
                    mRealMaxBEntryNum = sReal;
                    mOldMaxEntryNum = sOld;
                    notifyBack(bi, si);
                    return uFalse;
                }
                if (mGrowEachNotifyFn != nullptr)
                    mGrowEachNotifyFn(this, nb, ne);
            }
        }
        freeBuckets(old, oldN);
        if (mGrowNotifyFn != nullptr)
            mGrowNotifyFn(this, (xi32)sMax);
        return uTrue;
    }
    // After a failed regrow: the entries before (bi, si) were reported at
    // new places that are gone again.
    void notifyBack(xui32 bi, xui32 si) {
        if (mGrowEachNotifyFn == nullptr)
            return;
        for (xui32 b = 0; b <= bi && b < mMaxBucketNum; b++) {
            BEntry* ob = mBEntry[b];
            xui32 end = b == bi ? si : ob->mMaxBEntry;
            for (xui32 s = 0; s < end; s++)
                if (ob->mEntry[s]->mIsUsed != 0)
                    mGrowEachNotifyFn(this, &ob->mEntry[s]->mBase, ob->mEntry[s]);
        }
    }
};

template <class T> Boolean GenPIdBEntry<T>::mGrowBEntry(xui16 keySize, xui32 growNum) {
    if ((xui64)mMaxBEntry + growNum > 0xFFFF) {
        genErrSet("Exceed xui16 limit mMaxBEntry(%d)  growNum(%d) for bidx(%d)", mMaxBEntry,
                  growNum, mMyBIdx);
        return uFalse;
    }
    xui32 total = mMaxBEntry + growNum;
    // New slots get key buffers of the table's key size, as at construction,
    // not of the length of the key that happened to fill the bucket.
    xui16 bufSize = mGPId != nullptr ? mGPId->mMaxKeySize : keySize;
    Entry** arr = nullptr;
    if (!newSlots(mMaxBEntry, total, bufSize, &arr))
        return uFalse;
    delete[] mEntry;
    mEntry = arr;
    mMaxBEntry = (xui16)total;
    if (mGPId == nullptr)
        return uTrue;
    if (total > mGPId->mRealMaxBEntryNum) {
        mGPId->mRealMaxBEntryNum = total;
        mGPId->mMaxBEntryBIdx = mMyBIdx;
    }
    xui32 oldTotal = mGPId->mMaxEntryNum;
    mGPId->mOldMaxEntryNum = oldTotal;
    mGPId->mMaxEntryNum += growNum;
    if (mGPId->mGrowNotifyFn != nullptr)
        mGPId->mGrowNotifyFn(mGPId, (xi32)oldTotal);
    return uTrue;
}

#define GEN_PID_DECLARE(Name, T)                                                                   \
    typedef GenPId<T> Name;                                                                        \
    typedef GenPIdBEntry<T> Name##BEntry;                                                          \
    typedef GenPIdEntry<T> Name##Entry

// The library's model instance.
GEN_PID_DECLARE(GenUIntPId, GenUInt);

#endif
