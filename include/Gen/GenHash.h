// Process-local chained hash tables of the foundation library, used from one
// thread. Two kinds:
//   GenHash<T>    byte keys of at most a fixed length, copied into the table;
//                 elements by value; one simple iteration kept in the table.
//   GenUPHash<T>, GenUOHash<T>, GenSPHash<T>, GenSOHash<T>: chained tables by
//                 unsigned (U) or text (S) key, holding element pointers (P)
//                 or element copies (O). The bucket array grows by a fixed
//                 step when the average chain would pass a limit; a key may
//                 be held several times unless refused at insertion; the
//                 table's one iteration survives deletion of the entry it
//                 stands on.
// The bucket of a key comes from a GenKeyMethodFn. Failures that have a
// reason write it into errorData.string and return uFalse; nothing logs.
//
// Each family is written once as a template; an instance is declared with
// GEN_HASH_DECLARE(Name, T) (table `Name`, entry `NameEntry`) or
// GEN_UPHASH_DECLARE / GEN_UOHASH_DECLARE / GEN_SPHASH_DECLARE /
// GEN_SOHASH_DECLARE(Name, T) (table `Name`, entry `NameEntry`, iterator
// state `NameIterState`).
#ifndef VORM_GENHASH_H
#define VORM_GENHASH_H

#include "GenElem.h"
#include "GenKeyFn.h"
#include "GenType.h"
#include "GenUtil.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

// ---------------------------------------------------------------------------
// GenHash: byte-key table
// ---------------------------------------------------------------------------

template <class T> class GenHashEntry {
  public:
    // The caller must pass a non-null base, and a non-null key when keyLen is above 0. A failed
    // key allocation leaves mKey null without any report, so the creator has to test it. mObj is
    // value-initialised first because copyIn() for GenString frees the text the destination held
    // before.
    GenHashEntry(const void* key, xui32 keyLen, T* base, GenHashEntry* next)
        : mKeyLen(keyLen), mKey(new (std::nothrow) xuc8[keyLen + 1]), mObj(), mCdr(next) {
        if (mKey != nullptr) {
            if (keyLen > 0)
                memcpy(mKey, key, keyLen);
            // The extra byte ends the key with a zero, so a text key can be read as a C string. It
            // is not counted in mKeyLen and takes no part in comparisons.
            mKey[keyLen] = 0;
        }
        GenElemCopy<T>::copyIn(&mObj, base);
    }
    ~GenHashEntry() { delete[] mKey; }
    GenHashEntry(const GenHashEntry&) = delete;
    GenHashEntry& operator=(const GenHashEntry&) = delete;

    // Length of this entry's own key, which may be shorter than the table's mKeyLen.
    xui32 mKeyLen;
    xuc8* mKey;
    T mObj;
    GenHashEntry* mCdr;
};

// Entries are allocated one by one and only relinked by growth, so a pointer to an entry or its
// element stays valid until that entry is deleted or the table is freed. New entries go to the
// front of their chain.
template <class T> class GenHash {
  public:
    typedef GenHashEntry<T> Entry;

    GenHash(xui32 keyLen, GenKeyMethodFn method, xui32 numBucket, xui32 maxEperB, xui32 growNum) {
        mInit(keyLen, method, numBucket, maxEperB, growNum);
    }
    ~GenHash() { mFree(); }
    GenHash(const GenHash&) = delete;
    GenHash& operator=(const GenHash&) = delete;

    // Sets up a table in memory that holds no live table. A bucket count of
    // 0 would leave the key function nothing to divide by: it gets 128.
    void mInit(xui32 keyLen, GenKeyMethodFn method, xui32 numBucket, xui32 maxEperB,
               xui32 growNum) {
        // Without this, bucketOf() could also end in a modulo by zero.
        if (numBucket == 0)
            numBucket = 128;
        mKeyLen = keyLen;
        mMethodFn = method;
        // The default function is picked from the key length and the initial bucket count. For
        // example, 4-byte keys with 128 buckets get genKeyFnLight, and with 256 buckets
        // genKeyFnDefBelow16Byte. grow() does not repeat the choice.
        if (mMethodFn == nullptr) {
            if (keyLen <= 4)
                mMethodFn = numBucket < 256 ? genKeyFnLight : genKeyFnDefBelow16Byte;
            else if (keyLen <= 16)
                mMethodFn = genKeyFnDefBelow16Byte;
            else
                mMethodFn = genKeyFnDefOver16Byte;
        }
        mNumBuckets = numBucket;
        // Taken as given, with no default for 0: a limit of 0 makes every insertion call grow(),
        // and a mGrowNum of 0 makes grow() rebuild the array at the same size.
        mMaxEntPerBucket = maxEperB;
        mGrowNum = growNum;
        // A failed allocation is not reported here. It leaves mFirst null, which mInsert() refuses
        // with an error text and mLookup() answers with uFalse.
        mFirst = newBuckets(numBucket);
        mIterEntry = nullptr;
        mIsOnKey = uFalse;
        mPosOfBucket = 0;
        mNumHoldData = 0;
    }
    // Releases every entry and the bucket array; the table needs mInit
    // before further use. Safe to call twice (the destructor calls it too).
    void mFree() {
        if (mFirst != nullptr) {
            for (xui32 b = 0; b < mNumBuckets; b++) {
                Entry* e = mFirst[b];
                while (e != nullptr) {
                    Entry* n = e->mCdr;
                    delete e;
                    e = n;
                }
            }
            delete[] mFirst;
            // The null pointer is what makes a second call skip the release and makes the other
            // methods treat the table as having no array.
            mFirst = nullptr;
        }
        mIterEntry = nullptr;
        mNumHoldData = 0;
    }

    Boolean mInsert(void* key, T* base, Boolean isCompVal) {
        return mInsert(key, mKeyLen, base, isCompVal);
    }
    // Takes a key of up to mKeyLen bytes. With isCompVal uTrue an equal key is refused; otherwise
    // duplicates are accepted and the new one is placed ahead of those already in the chain. On
    // failure the table keeps its entries, though it may already have grown.
    Boolean mInsert(void* key, xui32 keyLen, T* base, Boolean isCompVal) {
        if (keyLen > mKeyLen) {
            genErrSet("too long key len(%d)/(%d)", keyLen, mKeyLen);
            return uFalse;
        }
        if (key == nullptr || base == nullptr) {
            genErrSet("Invalid NULL Input for GenHash::mInsert()");
            return uFalse;
        }
        if (mFirst == nullptr) {
            genErrSet("GenHash has no bucket array, mInit() first");
            return uFalse;
        }
        // Growth must come before bucketOf(), whose result depends on the bucket count. With 128
        // buckets and a limit of 4, the 513th insertion grows the table, since 512 + 1 > 512. The
        // 64-bit product cannot wrap.
        if ((xui64)mNumHoldData + 1 > (xui64)mNumBuckets * mMaxEntPerBucket)
            grow();
        xui32 b = bucketOf(key, keyLen);
        if (isCompVal == uTrue && find(b, key, keyLen) != nullptr) {
            genErrSet("same key has already registered");
            return uFalse;
        }
        // Passing the current head as the successor links the entry in front, but the chain does
        // not see it until mFirst[b] is set below, so a failed entry can simply be deleted.
        Entry* e = new (std::nothrow) Entry(key, keyLen, base, mFirst[b]);
        if (e == nullptr || e->mKey == nullptr) {
            delete e;
            genErrSet("new GenHashEntry(%d) Fail", keyLen);
            return uFalse;
        }
        mFirst[b] = e;
        mNumHoldData++;
        return uTrue;
    }
    Boolean mLookup(void* key, T** base) { return mLookup(key, mKeyLen, base); }
    // On success base points at the element inside the table, not at a copy, so changes through it
    // change the held element. On failure *base is left untouched, and only an overlong key sets
    // an error text.
    Boolean mLookup(void* key, xui32 keyLen, T** base) {
        if (keyLen > mKeyLen) {
            genErrSet("too long keyLen (%d)/(%d)", keyLen, mKeyLen);
            return uFalse;
        }
        if (mFirst == nullptr || key == nullptr || base == nullptr)
            return uFalse;
        Entry* e = find(bucketOf(key, keyLen), key, keyLen);
        if (e == nullptr)
            return uFalse;
        *base = &e->mObj;
        return uTrue;
    }
    Boolean mDelete(void* key) { return mDelete(key, mKeyLen); }
    // Removes only the first match in the chain, so a key held several times needs one call per
    // entry. The length must match too: a key inserted with a shorter length is not found through
    // the overload that assumes mKeyLen.
    Boolean mDelete(void* key, xui32 keyLen) {
        if (keyLen > mKeyLen) {
            genErrSet("too long keyLen (%d)/(%d)", keyLen, mKeyLen);
            return uFalse;
        }
        if (mFirst != nullptr && key != nullptr) {
            xui32 b = bucketOf(key, keyLen);
            Entry* prev = nullptr;
            for (Entry* e = mFirst[b]; e != nullptr; prev = e, e = e->mCdr) {
                if (!same(e, key, keyLen))
                    continue;
                if (prev == nullptr)
                    mFirst[b] = e->mCdr;
                else
                    prev->mCdr = e->mCdr;
                // The iteration must not be left on a released entry.
                if (mIterEntry == e)
                    mIterEntry = stepFrom(e);
                // The entry is freed only after stepFrom() has read its mCdr, which unlinking left
                // intact.
                delete e;
                mNumHoldData--;
                return uTrue;
            }
        }
        genErrSet("not in the hash entry");
        return uFalse;
    }
    // A null key starts a walk over the whole table. Any other key must have mKeyLen readable
    // bytes and selects its bucket: mNext() then yields that whole chain without comparing keys,
    // so the caller has to check each entry.
    void mRewind(void* key) {
        mIterEntry = nullptr;
        mPosOfBucket = 0;
        if (key == nullptr) {
            mIsOnKey = uFalse;
            if (mFirst == nullptr)
                return;
            for (xui32 b = 0; b < mNumBuckets; b++) {
                if (mFirst[b] != nullptr) {
                    mIterEntry = mFirst[b];
                    mPosOfBucket = b;
                    return;
                }
            }
            return;
        }
        mIsOnKey = uTrue;
        if (mFirst == nullptr)
            return;
        mPosOfBucket = bucketOf(key, mKeyLen);
        mIterEntry = mFirst[mPosOfBucket];
    }
    // Yields the entry prepared by the previous step and at once moves on to its successor. The
    // caller may therefore delete the entry just received without disturbing the walk. At the end
    // *ent is set to null.
    Boolean mNext(Entry** ent) {
        *ent = mIterEntry;
        if (mIterEntry == nullptr)
            return uFalse;
        mIterEntry = stepFrom(mIterEntry);
        return uTrue;
    }

    xui32 mKeyLen;
    GenKeyMethodFn mMethodFn;
    xui32 mNumBuckets;
    xui32 mMaxEntPerBucket;
    xui32 mGrowNum;
    Entry** mFirst;
    // The entry mNext() will yield next, not the one it yielded last; null when the walk is over.
    Entry* mIterEntry;
    Boolean mIsOnKey;
    // Bucket of mIterEntry, from which stepFrom() continues its search for a non-empty chain.
    xui32 mPosOfBucket;
    xui32 mNumHoldData;

  private:
    static Entry** newBuckets(xui32 n) {
        Entry** a = new (std::nothrow) Entry*[n];
        if (a != nullptr)
            for (xui32 i = 0; i < n; i++)
                a[i] = nullptr;
        return a;
    }
    // A caller's key function is trusted to stay below the count; an index
    // past it is folded back rather than written out of bounds.
    xui32 bucketOf(void* key, xui32 keyLen) const {
        // The fold-back needs mNumBuckets to be above zero, which mInit() ensures.
        xui32 b = mMethodFn(key, keyLen, mNumBuckets);
        return b < mNumBuckets ? b : b % mNumBuckets;
    }
    static bool same(const Entry* e, const void* key, xui32 keyLen) {
        // Comparing lengths first keeps memcmp inside both keys and keeps a key apart from a
        // longer one that starts with the same bytes. Two keys of length 0 are equal.
        return e->mKeyLen == keyLen && (keyLen == 0 || memcmp(e->mKey, key, keyLen) == 0);
    }
    Entry* find(xui32 b, const void* key, xui32 keyLen) const {
        for (Entry* e = mFirst[b]; e != nullptr; e = e->mCdr)
            if (same(e, key, keyLen))
                return e;
        return nullptr;
    }
    // The entry the iteration yields after e.
    Entry* stepFrom(Entry* e) {
        // A walk on a key ends with its chain. A full walk goes on to later buckets, and finding
        // one also updates mPosOfBucket, so this must be called only for the entry the iteration
        // stands on.
        if (e->mCdr != nullptr || mIsOnKey == uTrue)
            return e->mCdr;
        for (xui32 b = mPosOfBucket + 1; b < mNumBuckets; b++) {
            if (mFirst[b] != nullptr) {
                mPosOfBucket = b;
                return mFirst[b];
            }
        }
        return nullptr;
    }
    // The iteration fields are left as they are: an iteration that spans a
    // growth may skip or repeat entries, but never stands on a freed one.
    void grow() {
        // The sum is formed in 64 bits and capped, so a large step cannot wrap to a small bucket
        // count.
        xui64 want = (xui64)mNumBuckets + mGrowNum;
        xui32 n = want > 0xFFFFFFFFull ? 0xFFFFFFFFu : (xui32)want;
        Entry** nf = newBuckets(n);
        if (nf == nullptr)
            return; // keep the old array; the chains just grow longer
        Entry** old = mFirst;
        xui32 oldN = mNumBuckets;
        // Array and count are switched before relinking because bucketOf() divides by mNumBuckets
        // and must yield indexes into the new array.
        mFirst = nf;
        mNumBuckets = n;
        for (xui32 b = 0; b < oldN; b++) {
            Entry* e = old[b];
            while (e != nullptr) {
                // The successor is saved before mCdr is overwritten. Pushing to the front reverses
                // entries that land in the same new chain: A, B becomes B, A.
                Entry* next = e->mCdr;
                xui32 h = bucketOf(e->mKey, e->mKeyLen);
                e->mCdr = mFirst[h];
                mFirst[h] = e;
                e = next;
            }
        }
        delete[] old;
    }
};

// ---------------------------------------------------------------------------
// Chained families: key kinds
// ---------------------------------------------------------------------------

// Unsigned 32-bit keys, hashed over their 4 bytes in host order.
struct GenHashUKey {
    typedef unsigned int K;
    static xui32 hash(GenKeyMethodFn fn, K key, xui32 n) { return fn(&key, 4, n); }
    static Boolean equal(K a, K b) { return a == b ? uTrue : uFalse; }
    // Cannot fail, so mKeyOk is always true in tables with unsigned keys.
    static bool copy(K* dst, K src) {
        *dst = src;
        return true;
    }
    static void release(K) {}
};

// Zero-terminated text keys; the table and the iterator keep their own
// copies. An empty pointer hashes as the empty text and equals only itself.
struct GenHashSKey {
    typedef char* K;
    // The empty pointer and the empty text share a bucket, since both hash with length 0; equal()
    // is what keeps them apart there.
    static xui32 hash(GenKeyMethodFn fn, K key, xui32 n) {
        static char empty[1] = {0};
        return key == nullptr ? fn(empty, 0, n) : fn(key, (xui32)strlen(key), n);
    }
    // The pointer test comes first to settle two empty pointers, so strcmp only ever sees two real
    // texts.
    static Boolean equal(K a, K b) {
        if (a == b)
            return uTrue;
        if (a == nullptr || b == nullptr)
            return uFalse;
        return strcmp(a, b) == 0 ? uTrue : uFalse;
    }
    // Overwrites *dst without releasing what it held. Returns false only when malloc fails, and
    // *dst is then null, so releasing it remains harmless.
    static bool copy(K* dst, K src) {
        if (src == nullptr) {
            *dst = nullptr;
            return true;
        }
        size_t n = strlen(src) + 1;
        *dst = static_cast<char*>(malloc(n));
        if (*dst == nullptr)
            return false;
        memcpy(*dst, src, n);
        return true;
    }
    // Pairs with the malloc in copy(); free accepts the null of an empty key.
    static void release(K key) { free(key); }
};

// IterBefore means rewound with nothing yielded yet, IterDuring means the iterator stands on an
// entry, and IterAfter lasts until the next rewind.
enum GEN_ITER_STATE : xi32 { IterBefore = 0, IterDuring = 1, IterAfter = 2 };

template <class KP, class T, bool ByPtr> class GenCHash;

// The entry has no destructor of its own for the key: the table releases it in destroy(). With
// ByPtr the entry holds just the pointer, so deleting the entry leaves the element alive.
template <class KP, class T, bool ByPtr> class GenCHashEntry {
  public:
    typedef typename KP::K K;
    typedef std::conditional_t<ByPtr, T*, T> Obj;

    // Copies a text key (a failed copy leaves key empty for the table to
    // see) and, in by-value families, the element.
    GenCHashEntry(K k, Obj* base, GenCHashEntry* next) : key(), obj(), chain(next) {
        mKeyOk = KP::copy(&key, k);
        if constexpr (ByPtr)
            obj = *base;
        else
            GenElemCopy<T>::copyIn(&obj, base);
    }
    GenCHashEntry(const GenCHashEntry&) = delete;
    GenCHashEntry& operator=(const GenCHashEntry&) = delete;

    K key;
    Obj obj;
    GenCHashEntry* chain;
    // Tells a failed key copy from a legitimately empty text key, since key is null in both cases.
    bool mKeyOk;
};

// Unlike GenHash, the iterator stands on the entry yielded last and moves only when the next one
// is asked for. That is why deletion has to go through avoid().
template <class KP, class T, bool ByPtr> class GenCHashIterState {
  public:
    typedef typename KP::K K;
    typedef GenCHash<KP, T, ByPtr> Table;
    typedef GenCHashEntry<KP, T, ByPtr> Entry;

    // Bucket -1 lets a full walk start its search at bucket 0. parent is null until the table's
    // rewind() sets it, and advance() must not run before that.
    GenCHashIterState()
        : parent(nullptr), state(IterBefore), onKey(uFalse), bucket(-1), key(),
          thereAlready(uFalse), entry(nullptr) {}

    // Moves to the next entry to yield; force moves even off an entry that
    // a deletion has already put in place.
    Boolean advance(Boolean force) {
        if (parent->numEntries == 0 || state == IterAfter) {
            finish();
            return uFalse;
        }
        // After a deletion avoid() has already moved entry to one not yet yielded, so a normal
        // call hands it out as it is. Moving again would skip it.
        if (thereAlready == uTrue && force != uTrue) {
            thereAlready = uFalse;
            return uTrue;
        }
        // A walk on a key stays in one chain and passes over entries whose key merely shares the
        // bucket. rewindKey() sets bucket before the first call and goes straight to IterAfter
        // when there are no buckets, so the index is valid here.
        if (onKey == uTrue) {
            Entry* e;
            if (state == IterBefore) {
                state = IterDuring;
                e = parent->first[bucket];
            } else {
                e = entry != nullptr ? entry->chain : nullptr;
            }
            while (e != nullptr && KP::equal(e->key, key) != uTrue)
                e = e->chain;
            entry = e;
            if (e == nullptr) {
                finish();
                return uFalse;
            }
            return uTrue;
        }
        if (state == IterBefore) {
            state = IterDuring;
            entry = nullptr;
        }
        if (entry != nullptr && entry->chain != nullptr) {
            entry = entry->chain;
            return uTrue;
        }
        // The search uses signed 64-bit numbers so that the starting -1 compares correctly with
        // the unsigned bucket count.
        for (xi64 b = (xi64)bucket + 1; b < (xi64)parent->numBuckets; b++) {
            if (parent->first[b] != nullptr) {
                bucket = (xi32)b;
                entry = parent->first[b];
                return uTrue;
            }
        }
        bucket = (xi32)parent->numBuckets;
        finish();
        return uFalse;
    }
    // Called for an entry being deleted (already unlinked, not yet freed):
    // an iteration standing on it moves on to its successor, which the next
    // `next` yields without moving again.
    void avoid(Entry* e) {
        if (state != IterDuring || entry != e)
            return;
        if (parent->numEntries == 0) {
            finish();
            return;
        }
        // Take chain A, B, C with A yielded last. Deleting A moves entry to B and sets
        // thereAlready, so the next call yields B. If B is deleted first, the forced move ignores
        // thereAlready and goes on to C.
        advance(uTrue);
        if (state == IterDuring)
            thereAlready = uTrue;
    }

    Table* parent;
    GEN_ITER_STATE state;
    Boolean onKey;
    xi32 bucket;
    // The iterator's own copy of the key being walked, released by the table's rewind() or
    // destructor.
    K key;
    Boolean thereAlready;
    Entry* entry;

  private:
    void finish() {
        state = IterAfter;
        entry = nullptr;
        thereAlready = uFalse;
    }
};

// The table owns its entries and text keys. In pointer families it also owns the elements still
// held at destruction, so those must come from new; deletePtrOnly() and freePtrOnly() hand them
// back to the caller instead.
template <class KP, class T, bool ByPtr> class GenCHash {
  public:
    typedef typename KP::K K;
    typedef GenCHashEntry<KP, T, ByPtr> Entry;
    typedef GenCHashIterState<KP, T, ByPtr> IterState;
    typedef std::conditional_t<ByPtr, T*, T> Obj;
    typedef Boolean (*CompFn)(Obj*, Obj*);

    GenCHash(xui32 n = 0, xui32 maxEperB = 0, xui32 growNum = 0, GenKeyMethodFn method = nullptr) {
        init(n, maxEperB, growNum, method);
    }
    ~GenCHash() {
        // By-value families pass false, since their elements are destroyed together with the
        // entries.
        releaseEntries(ByPtr);
        delete[] first;
        first = last = nullptr;
        KP::release(iterState.key);
        iterState.key = K();
    }
    GenCHash(const GenCHash&) = delete;
    GenCHash& operator=(const GenCHash&) = delete;

    // For memory that holds no live table.
    void init(xui32 n, xui32 maxEperB, xui32 growNum, GenKeyMethodFn method) {
        // Zero selects a default for each setting: 128 buckets, 4 entries per bucket on average
        // and a growth step of 127.
        numBuckets = n == 0 ? 128 : n;
        numEntries = 0;
        maxEntriesPerBucket = maxEperB == 0 ? 4 : maxEperB;
        mGrowNum = growNum == 0 ? 127 : growNum;
        mMethodFn = method != nullptr ? method
                                      : (numBuckets < 256 ? genKeyFnLight : genKeyFnDefBelow16Byte);
        // Must come before initTable(), whose rewind() releases iterState.key and would otherwise
        // free whatever the raw memory held.
        iterState.key = K();
        initTable();
    }
    // Replaces first without releasing it and leaves numEntries alone, so it is meant for a table
    // that holds no array.
    void initTable() {
        first = newBuckets(numBuckets);
        if (first == nullptr)
            numBuckets = 0; // nothing to hash into; insert refuses
        last = first + numBuckets;
        setBits();
        rewind();
    }

    Boolean insert(K key, Obj* base, Boolean compVal) {
        if (base == nullptr)
            return uFalse;
        // Comes before the test for zero buckets because it gives a table whose array could not be
        // allocated another try: 0 + 1 > 0 calls grow(). It may also end a running iteration, even
        // if the insertion is then refused.
        preInsert();
        if (numBuckets == 0)
            return uFalse;
        xui32 b = keyHash(key);
        if (compVal == uTrue)
            for (Entry* e = first[b]; e != nullptr; e = e->chain)
                if (KP::equal(e->key, key) == uTrue)
                    return uFalse;
        Entry* e = new (std::nothrow) Entry(key, base, first[b]);
        if (e == nullptr)
            return uFalse;
        // Only the entry is deleted. In pointer families the element remains the caller's after
        // any failed insertion.
        if (!e->mKeyOk) {
            delete e;
            return uFalse;
        }
        first[b] = e;
        numEntries++;
        return uTrue;
    }
    // Gives the held pointer in pointer families, and the address of the element inside the entry
    // in by-value ones, valid until that entry is deleted. *base is untouched when nothing is
    // found.
    Boolean lookup(K key, T** base) {
        if (numBuckets == 0)
            return uFalse;
        for (Entry* e = first[keyHash(key)]; e != nullptr; e = e->chain) {
            if (KP::equal(e->key, key) == uTrue) {
                *base = objOf(e);
                return uTrue;
            }
        }
        return uFalse;
    }
    Boolean deletePtr(K key, T** base, Boolean compVal, CompFn compFunc) {
        // Members of a class template are instantiated only when used, so this assertion fires
        // only if a by-value table actually calls the method.
        static_assert(ByPtr, "pointer families only");
        return remove(key, base, compVal, compFunc, true);
    }
    // Unlinks the first match but leaves the element alive and in the caller's hands. base is only
    // read, for the comparison under compVal; the removed pointer is not returned through it.
    Boolean deletePtrOnly(K key, T** base, Boolean compVal, CompFn compFunc) {
        static_assert(ByPtr, "pointer families only");
        return remove(key, base, compVal, compFunc, false);
    }
    // base is input for the comparison, not a place that receives the removed element. Unlike the
    // pointer variants, a miss sets an error text.
    Boolean deleteObj(K key, T* base, Boolean compVal, CompFn compFunc) {
        static_assert(!ByPtr, "by-value families only");
        if (remove(key, base, compVal, compFunc, false) == uTrue)
            return uTrue;
        genErrSet("No Data exist for the key");
        return uFalse;
    }
    // Deletes the elements as well as the entries. The bucket array stays, so the table can be
    // filled again at its present size.
    void freePtr() {
        static_assert(ByPtr, "pointer families only");
        empty(true);
    }
    void freePtrOnly() {
        static_assert(ByPtr, "pointer families only");
        empty(false);
    }
    void freeMember() {
        static_assert(!ByPtr, "by-value families only");
        empty(false);
    }

    void rewind() {
        KP::release(iterState.key);
        iterState.parent = this;
        iterState.state = IterBefore;
        iterState.onKey = uFalse;
        iterState.bucket = -1;
        iterState.key = K();
        iterState.thereAlready = uFalse;
        iterState.entry = nullptr;
    }
    // The rewind releases the previous key copy before the new key is read, so key must not be the
    // iterator's own copy. A failed copy leaves the iteration finished, and next() yields nothing.
    void rewindKey(K key) {
        rewind();
        iterState.onKey = uTrue;
        iterState.bucket = numBuckets == 0 ? -1 : (xi32)keyHash(key);
        if (!KP::copy(&iterState.key, key) || numBuckets == 0)
            iterState.state = IterAfter;
    }
    // For text keys *kp receives the table's own pointer, not a copy: the caller must not free it,
    // and it ends with its entry. kp may be null, base may not.
    Boolean next(K* kp, T** base) {
        if (iterState.advance(uFalse) != uTrue)
            return uFalse;
        if (kp != nullptr)
            *kp = iterState.entry->key;
        *base = objOf(iterState.entry);
        return uTrue;
    }

    void grow() {
        xui64 want = (xui64)numBuckets + mGrowNum;
        xui32 n = want > 0xFFFFFFFFull ? 0xFFFFFFFFu : (xui32)want;
        Entry** nf = newBuckets(n);
        if (nf == nullptr)
            return; // keep the old array; the chains just grow longer
        Entry** old = first;
        xui32 oldN = numBuckets;
        first = nf;
        numBuckets = n;
        last = first + numBuckets;
        setBits();
        // Relinking changes every chain, so an iteration in progress is dropped. The next call of
        // next() starts a walk over the whole table, even if the dropped one was on a key.
        rewind();
        for (xui32 b = 0; b < oldN; b++) {
            Entry* e = old[b];
            while (e != nullptr) {
                Entry* nx = e->chain;
                // Needs first and numBuckets already switched, since keyHash() reduces to the
                // current count.
                xui32 h = keyHash(e->key);
                e->chain = first[h];
                first[h] = e;
                e = nx;
            }
        }
        delete[] old;
    }
    void preInsert() {
        // With the defaults the limit is 128 * 4 = 512, so the 513th insertion grows the table to
        // 128 + 127 = 255 buckets, which then hold up to 1020 entries.
        if ((xui64)numEntries + 1 > (xui64)numBuckets * maxEntriesPerBucket)
            grow();
    }
    // Walks every chain and reports through genErrSet(), replacing the previous error text
    // although nothing failed. The mean covers non-empty chains only and is rounded down: lengths
    // 0, 3 and 6 give zero 1, mean 4, max 6, and one chain each under <5 and <9.
    void checkBuckets() {
        xui32 nb = 0, zero = 0, nonEmpty = 0, max = 0, sum = 0, c5 = 0, c9 = 0, c13 = 0, c17 = 0,
              over = 0;
        for (Entry** p = first; p != last; ++p) {
            nb++;
            xui32 len = 0;
            for (Entry* e = *p; e != nullptr; e = e->chain)
                len++;
            if (len == 0) {
                zero++;
                continue;
            }
            nonEmpty++;
            sum += len;
            if (len > max)
                max = len;
            if (len < 5)
                c5++;
            else if (len < 9)
                c9++;
            else if (len < 13)
                c13++;
            else if (len < 17)
                c17++;
            else
                over++;
        }
        genErrSet("bkt%d Hold:%d zero:%d mean:%d max:%d <5:%d <9:%d <13:%d <17:%d >=17:%d", nb,
                  numEntries, zero, nonEmpty == 0 ? 0 : sum / nonEmpty, max, c5, c9, c13, c17,
                  over);
    }
    xui32 keyHash(K key) {
        // A caller's key function past the count is folded back rather
        // than indexing out of bounds.
        xui32 b = KP::hash(mMethodFn, key, numBuckets);
        return b < numBuckets ? b : b % numBuckets;
    }
    static Boolean keyEqual(K key1, K key2) { return KP::equal(key1, key2); }
    static void keyAssign(K* key1, K key2) { *key1 = key2; }
    // For text keys this makes a new allocation that keyDelete() must release, whereas keyAssign()
    // shares the pointer. The old value of *key1 is not released, and a failed copy leaves it
    // empty.
    static void keyMAssign(K* key1, K key2) {
        if (!KP::copy(key1, key2))
            *key1 = K();
    }
    static void keyDelete(K key) { KP::release(key); }

    xui32 numBuckets;
    xui32 numEntries;
    xui32 maxEntriesPerBucket;
    xui32 nBits;
    xui32 mask;
    xui32 mGrowNum;
    GenKeyMethodFn mMethodFn;
    Entry** first;
    // One past the last bucket, the end mark for walks over the array. It must be recomputed
    // whenever first or numBuckets changes; without an array both pointers are null and such walks
    // do nothing.
    Entry** last;
    IterState iterState;

  private:
    static Entry** newBuckets(xui32 n) {
        Entry** a = new (std::nothrow) Entry*[n > 0 ? n : 1];
        if (a != nullptr)
            for (xui32 i = 0; i < n; i++)
                a[i] = nullptr;
        return a;
    }
    void setBits() {
        // Finds the smallest power of two, at least 2, that is not below numBuckets: 128 gives
        // nBits 7 and mask 127, 255 gives 8 and 255. The 64-bit power can reach 2^32 for the
        // largest counts, where 32 bits would wrap to 0 and loop forever.
        xui64 power = 2;
        nBits = 1;
        while (power < numBuckets) {
            power *= 2;
            nBits++;
        }
        mask = (xui32)(power - 1);
    }
    static T* objOf(Entry* e) {
        if constexpr (ByPtr)
            return e->obj;
        else
            return &e->obj;
    }
    // The entry must already be unlinked, and the key is released here because deleting the entry
    // does not do it.
    void destroy(Entry* e, bool destroyElem) {
        KP::release(e->key);
        if constexpr (ByPtr) {
            if (destroyElem)
                delete e->obj;
        }
        delete e;
    }
    bool matches(Entry* e, K key, Obj* base, Boolean compVal, CompFn compFunc) {
        if (KP::equal(e->key, key) != uTrue)
            return false;
        // Without compVal the key alone decides. With it, compFunc receives the caller's value
        // first and the held one second; in pointer families both arguments are pointers to
        // element pointers.
        if (compVal != uTrue)
            return true;
        if (base == nullptr)
            return false;
        if (compFunc != nullptr)
            return compFunc(base, &e->obj) == uTrue;
        // Without a compFunc, pointer families compare addresses, not contents. By-value families
        // compare all bytes of T, including padding and the addresses in pointer members, so such
        // types need a compFunc to match by content.
        if constexpr (ByPtr)
            return *base == e->obj;
        else
            return memcmp(static_cast<const void*>(base), static_cast<const void*>(&e->obj),
                          sizeof(T)) == 0;
    }
    Boolean remove(K key, Obj* base, Boolean compVal, CompFn compFunc, bool destroyElem) {
        if (numBuckets == 0)
            return uFalse;
        xui32 b = keyHash(key);
        Entry* prev = nullptr;
        for (Entry* e = first[b]; e != nullptr; prev = e, e = e->chain) {
            if (!matches(e, key, base, compVal, compFunc))
                continue;
            if (prev == nullptr)
                first[b] = e->chain;
            else
                prev->chain = e->chain;
            // Runs between unlinking and freeing: the iterator can still follow e->chain to the
            // successor, but can no longer reach e through the table. numEntries still counts e at
            // this point.
            iterState.avoid(e);
            destroy(e, destroyElem);
            numEntries--;
            return uTrue;
        }
        return uFalse;
    }
    // Each slot is cleared so the array can be reused. The iterator is not touched and may point
    // at a freed entry afterwards, so the caller has to reset or discard it.
    void releaseEntries(bool destroyElem) {
        for (Entry** p = first; p != last; ++p) {
            Entry* e = *p;
            while (e != nullptr) {
                Entry* n = e->chain;
                destroy(e, destroyElem);
                e = n;
            }
            *p = nullptr;
        }
        numEntries = 0;
    }
    // Empties the table and ends an iteration in progress (one not yet
    // started stays ready).
    void empty(bool destroyElem) {
        releaseEntries(destroyElem);
        // A walk on a key that has not started keeps its bucket and key, and will find entries
        // inserted after the emptying.
        if (iterState.state != IterBefore)
            iterState.state = IterAfter;
        iterState.entry = nullptr;
        iterState.thereAlready = uFalse;
    }
};

template <class T> using GenUPHash = GenCHash<GenHashUKey, T, true>;
template <class T> using GenUOHash = GenCHash<GenHashUKey, T, false>;
template <class T> using GenSPHash = GenCHash<GenHashSKey, T, true>;
template <class T> using GenSOHash = GenCHash<GenHashSKey, T, false>;

#define GEN_HASH_DECLARE(Name, T)                                                                  \
    typedef GenHash<T> Name;                                                                       \
    typedef GenHashEntry<T> Name##Entry
// The last typedef has no semicolon, so each use of the macro must supply one. The declared names
// are plain aliases: two declarations with the same arguments name the same type.
#define GEN_CHASH_DECLARE_(Name, KP, T, ByPtr)                                                     \
    typedef GenCHash<KP, T, ByPtr> Name;                                                           \
    typedef GenCHashEntry<KP, T, ByPtr> Name##Entry;                                               \
    typedef GenCHashIterState<KP, T, ByPtr> Name##IterState
#define GEN_UPHASH_DECLARE(Name, T) GEN_CHASH_DECLARE_(Name, GenHashUKey, T, true)
#define GEN_UOHASH_DECLARE(Name, T) GEN_CHASH_DECLARE_(Name, GenHashUKey, T, false)
#define GEN_SPHASH_DECLARE(Name, T) GEN_CHASH_DECLARE_(Name, GenHashSKey, T, true)
#define GEN_SOHASH_DECLARE(Name, T) GEN_CHASH_DECLARE_(Name, GenHashSKey, T, false)

// The library's sample instances.
GEN_HASH_DECLARE(GenUIntHash, GenUInt);
GEN_UPHASH_DECLARE(GenUIntUPHash, GenUInt);
GEN_UPHASH_DECLARE(GenStringUPHash, GenString);
GEN_UOHASH_DECLARE(GenUIntUOHash, GenUInt);
GEN_UOHASH_DECLARE(GenStrUOHash, GenStr);
GEN_SPHASH_DECLARE(GenUIntSPHash, GenUInt);
GEN_SPHASH_DECLARE(GenStringSPHash, GenString);
GEN_SOHASH_DECLARE(GenUIntSOHash, GenUInt);
GEN_SOHASH_DECLARE(GenStrSOHash, GenStr);

#endif
