// The two-level shared-memory hash family, written once and instantiated for
// the six record types of the data house (see GenShmHash2.h).
//
// Shared words that lock-free readers of other processes follow (bucket
// heads, entry links, used flags, key lengths, the hold count and the
// completion mark) are read and written with the __atomic builtins: a writer
// publishes with release stores, a reader follows links with acquire loads.
//
// A writer's change notice (mNotify, after the lock is released) calls the
// function the table was bound with: the data house binds the
// synchronisation client's gssAppSync to its location, wildcard and
// BCM-call tables (DhEntity.cpp), which is how their changes reach ZOZU.
#include "GenShmHash2.h"

#include "GenKeyFn.h"
#include "GenShm.h"
#include "GenShmArray.h"
#include "GenShmIdleIndex.h"
#include "GenShmLock.h"
#include "GenUtil.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>

namespace {

const xsize_t kTblHeadSize = sizeof(GenTableInfo);    // 264
const xsize_t kRegHeadSize = sizeof(GenShmHash2Head); // 184
const xui32 kNone = 0xFFFFFFFFu;
// The flags an insert reads while the index is built in slices before it
// builds the rest at once (mScanBuilding).
const xui32 kBuildingScan = 4096;
const xui32 kAttachAll = 0xffff;

inline xsize_t a8(xsize_t n) {
    return (n + 7) & ~(xsize_t)7;
}

template <class V> inline V ldAcq(const V* p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <class V> inline V ldRlx(const V* p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}
template <class V> inline void stRel(V* p, V v) {
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}
template <class V> inline void stRlx(V* p, V v) {
    __atomic_store_n(p, v, __ATOMIC_RELAXED);
}

// Region size for these parameters; E is the 32-bit product of the format.
inline xsize_t regionSize(xui32 keyLen, xui32 P, xui32 E, xsize_t entrySize) {
    return kRegHeadSize + 16 * (xsize_t)P + 8 * (xsize_t)E +
           (xsize_t)E * (a8(keyLen) + a8(entrySize));
}

// Method 0 is chosen by the region's maximum key length and bucket count.
inline GenKeyMethodChoice chooseMethod(GenKeyMethodChoice m, xui32 keyLen, xui32 P) {
    if (m != genKeyMethodChoiceUnDetermined)
        return m;
    if (keyLen > 4)
        return keyLen < 16 ? genKeyMethodChoiceDefBelow16Byte : genKeyMethodChoiceDefOver16Byte;
    return P > 256 ? genKeyMethodChoiceDefBelow16Byte : genKeyMethodChoiceLightKey;
}

// The longest text a print line can take: each conversion at its widest, a
// %s at strMax characters.
xui32 widest(const xc8* fmt, xui32 strMax) {
    xui32 n = 0;
    for (const xc8* p = fmt; *p != 0; ++p) {
        if (*p != '%') {
            ++n;
            continue;
        }
        ++p;
        xui32 width = 0;
        while (*p >= '0' && *p <= '9')
            width = width * 10 + (xui32)(*p++ - '0');
        bool isLong = false;
        while (*p == 'l') {
            isLong = true;
            ++p;
        }
        xui32 w = 0;
        switch (*p) {
        case 'X':
        case 'x':
            w = isLong ? 16 : 8;
            break;
        case 'u':
            w = isLong ? 20 : 10;
            break;
        case 'd':
            w = isLong ? 20 : 11;
            break;
        case 'p':
            w = 18;
            break;
        case 's':
            w = strMax;
            break;
        case '%':
            w = 1;
            break;
        default:
            if (*p == 0)
                return n;
            break;
        }
        n += w > width ? w : width;
    }
    return n;
}

// Appends one line after indent x 5 blanks when the text so far, the blanks
// and the line at its longest fit into buffLen with the terminating zero;
// otherwise records the stop text (only while errorData is empty) and
// reports the failure.
bool line(xc8* buff, xui32 buffLen, xui32& len, xui32 indent, const xc8* field, xui32 strMax,
          const xc8* fmt, ...) __attribute__((format(printf, 7, 8)));
bool line(xc8* buff, xui32 buffLen, xui32& len, xui32 indent, const xc8* field, xui32 strMax,
          const xc8* fmt, ...) {
    const xui64 room = (xui64)len + (xui64)indent * 5 + widest(fmt, strMax) + 1;
    xc8 tmp[2560];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(tmp, sizeof(tmp), fmt, ap);
    va_end(ap);
    if (room > buffLen || n < 0 || (size_t)n >= sizeof(tmp)) {
        genErrSetFirst("<mPrint> Exceed buffLen(%d) at %s", buffLen, field);
        return false;
    }
    memset(buff + len, ' ', indent * 5);
    memcpy(buff + len + indent * 5, tmp, (size_t)n + 1);
    len += indent * 5 + (xui32)n;
    return true;
}

// The region's lock, with the texts of this family (the reason for a region
// with no lock set up is strerror(EINVAL)).
inline GenShmLock regionLock(GenShmHash2Head* h) {
    return GenShmLock(h->mMutex, h->mSem, GenShmLock::Texts{"mHead->", "Invalid argument"});
}

// Writes the head line "<name> Size[size]\n" after indent x 5 blanks at the
// start of buff when it fits with its terminating zero; else writes nothing.
// Gives its length, or 0.
xui32 headLine(xc8* buff, xui32 buffLen, xui32 indent, const xc8* name, int size) {
    const int n = snprintf(nullptr, 0, "<%s> Size[%d]\n", name, size);
    const xui64 need = (xui64)indent * 5 + (xui64)(n < 0 ? 0 : n);
    if (n < 0 || need >= buffLen)
        return 0;
    memset(buff, ' ', (size_t)indent * 5);
    snprintf(buff + (size_t)indent * 5, buffLen - (size_t)indent * 5, "<%s> Size[%d]\n", name,
             size);
    return (xui32)need;
}

} // namespace

#define GEO_OR(ret)                                                                                \
    do {                                                                                           \
        if (mGeoReady != uTrue && !mBindGeo())                                                     \
            return ret;                                                                            \
    } while (0)

// ------------------------------------------------------------------ entry

template <class T, class N> void GenShmHash2Entry<T, N>::mInit(void* key, xui32 keyLen, xi32 next) {
    stRlx(&mIsUsed, uTrue);
    memcpy(mGetKeyPtr(), key, keyLen);
    stRlx(&mKeySize, keyLen);
    stRel(&mNextID, next);
}

template <class T, class N>
void GenShmHash2Entry<T, N>::mInit(void* key, xui32 keyLen, T* base, xi32 next) {
    stRlx(&mIsUsed, uTrue);
    memcpy(mGetKeyPtr(), key, keyLen);
    memcpy(static_cast<void*>(&mObj), base, sizeof(T));
    stRlx(&mKeySize, keyLen);
    stRel(&mNextID, next);
}

template <class T, class N>
xui32 GenShmHash2Entry<T, N>::mPrint(xc8* buff, xui32 buffLen, xui32 indent) {
    if (buff == nullptr) {
        genErrSet("<%s::mPrint> buff is NULL", N::kEntry);
        return 0;
    }
    xui32 len = headLine(buff, buffLen, indent, N::kEntry, (int)sizeof(*this));
    if (len == 0)
        return 0;
    const xui32 in = indent + 1;
    const xc8* dump = genUtilGetHexDump(reinterpret_cast<const xuc8*>(&mObj), sizeof(T), uFalse);
    if (!line(buff, buffLen, len, in, "mIsUsed", 6, "mIsUsed = %s\n", boolStr(mIsUsed)) ||
        !line(buff, buffLen, len, in, "mKeyOffset", 0, "mKeyOffset = 0x%lX(%lu)\n",
              (unsigned long)mKeyOffset, (unsigned long)mKeyOffset) ||
        !line(buff, buffLen, len, in, "mKeySize", 0, "mKeySize = 0x%X(%d)\n", mKeySize, mKeySize) ||
        !line(buff, buffLen, len, in, "mObj", (xui32)strlen(N::kObj),
              "(%s)mObj Hex Dump Size = %4d\n", N::kObj, (int)sizeof(T)) ||
        !line(buff, buffLen, len, 0, "mObj", (xui32)strlen(dump), "%s\n", dump) ||
        !line(buff, buffLen, len, in, "mNextID", 0, "mNextID = 0x%X(%d)\n", mNextID, mNextID) ||
        !line(buff, buffLen, len, in, "mID", 0, "mID = 0x%X(%d)\n", mID, mID) ||
        !line(buff, buffLen, len, in, "mUserIdx", 0, "mUserIdx = 0x%X(%d)\n", mUserIdx, mUserIdx))
        return 0;
    return len;
}

// ------------------------------------------------------------------- view

template <class T, class N> GenShmHash2View<T, N>::GenShmHash2View(xc8* shmAddr, key_t semKey) {
    memset(static_cast<void*>(this), 0, sizeof(*this));
    mHead = reinterpret_cast<GenShmHash2Head*>(shmAddr);
    mShmStart = shmAddr;
    mSemKey = semKey;
    mIsValid = uTrue;
}

template <class T, class N> GenShmHash2View<T, N>::~GenShmHash2View() {
    delete mIdle;
    if (mHead == nullptr || mIsLockOwner != uTrue)
        return;
    regionLock(mHead).mTearDown();
}

template <class T, class N>
xsize_t GenShmHash2View<T, N>::mGetRequiredSize(xui32 keyLen, xui32 numBucket, xui32 maxEperB) {
    const xui32 P = genUtilGetPrimNum(numBucket);
    return regionSize(keyLen, P, maxEperB * P, sizeof(Entry));
}

template <class T, class N> Boolean GenShmHash2View<T, N>::mBindGeo() {
    mGeoReady = uFalse;
    const GenShmHash2Head* h = mHead;
    if (h == nullptr) {
        genErrSet("<GenShmHash::mBindGeo> region is NULL");
        return uFalse;
    }
    const xui32 P = h->mMaxBucketNum, E = h->mMaxEleNum, K = h->mKeyLen;
    const xsize_t S = sizeof(Entry), esz = a8(K) + S;
    const xsize_t bucketsAt = kRegHeadSize + 8 * (xsize_t)P;
    const xsize_t entriesAt = kRegHeadSize + 16 * (xsize_t)P + 8 * (xsize_t)E;
    bool ok = P >= 1 && h->mMaxEntPerBucket * P == E && h->mObjSize == sizeof(T) &&
              h->mEntrySize == esz && h->mBucketOffset == (xptrdiff_t)kRegHeadSize &&
              h->mEntryOffset == (xptrdiff_t)(kRegHeadSize + 16 * (xsize_t)P) &&
              h->mShmMat.mBuffSize == regionSize(K, P, E, S);
    // Every offset the segment holds must be the one the layout gives; the
    // region is then addressed directly, without trusting those words again.
    if (ok) {
        const xptrdiff_t* bo = reinterpret_cast<const xptrdiff_t*>(mShmStart + kRegHeadSize);
        for (xui32 b = 0; ok && b < P; ++b)
            ok = bo[b] == (xptrdiff_t)(bucketsAt + 8 * (xsize_t)b);
        const xptrdiff_t* eo = reinterpret_cast<const xptrdiff_t*>(mShmStart + h->mEntryOffset);
        for (xui32 i = 0; ok && i < E; ++i) {
            const xsize_t at = entriesAt + (xsize_t)i * esz;
            ok = eo[i] == (xptrdiff_t)at &&
                 reinterpret_cast<const Entry*>(mShmStart + at)->mKeyOffset == (xptrdiff_t)S;
        }
    }
    if (!ok) {
        genErrSet("<GenShmHash::mBindGeo> region(%p) of %s does not match its head",
                  static_cast<void*>(mShmStart), N::kTable);
        return uFalse;
    }
    mGeoP = P;
    mGeoE = E;
    mGeoKeyLen = K;
    mGeoEntrySize = (xui32)esz;
    mGeoMethod = h->mMethodChoice;
    mGeoModMul = ~(xui64)0 / P + 1;
    mGeoBuckets = reinterpret_cast<GenShmHashBucket*>(mShmStart + bucketsAt);
    mGeoEntries = mShmStart + entriesAt;
    mGeoReady = uTrue;
    return uTrue;
}

template <class T, class N>
Boolean GenShmHash2View<T, N>::mLayout(xsize_t shmSize, xui32 keyLen, GenKeyMethodChoice method,
                                       xui32 numBucket, xui32 maxEperB) {
    mGeoReady = uFalse;
    const xsize_t req = mGetRequiredSize(keyLen, numBucket, maxEperB);
    if (req != shmSize) {
        genErrSet("The inputed size is different from the calculated size(%lu != %lu)keyLen(%d) "
                  "numBucket(%d) maxEperB(%d)",
                  (unsigned long)shmSize, (unsigned long)req, keyLen, numBucket, maxEperB);
        return uFalse;
    }
    memset(mShmStart, 0, shmSize);
    GenShmHash2Head* h = mHead;
    if (mSemKey != 0) {
        if (!regionLock(h).mUseSem(mSemKey))
            return uFalse;
    } else if (!regionLock(h).mUseMutex()) {
        genErrSet("mMutex.mInit() Fail. err(%s)", strerror(errno));
        return uFalse;
    }
    mIsLockOwner = uTrue;
    if (!h->mShmMat.mInit(mShmStart, shmSize))
        return uFalse;
    const xui32 P = genUtilGetPrimNum(numBucket);
    const xui32 E = maxEperB * P;
    h->mKeyLen = keyLen;
    h->mMaxBucketNum = P;
    h->mMethodChoice = chooseMethod(method, keyLen, P);
    h->mMaxEntPerBucket = maxEperB;
    h->mMaxEleNum = E;

    GenShmMat* mat = &h->mShmMat;
    if (mat->mNextPtr(mShmStart, kRegHeadSize) == nullptr)
        return uFalse;
    xc8* bo = static_cast<xc8*>(mat->mNextPtr(mShmStart, 8 * (xsize_t)P));
    if (bo == nullptr)
        return uFalse;
    h->mBucketOffset = bo - mShmStart;
    for (xui32 b = 0; b < P; ++b) {
        xc8* bk = static_cast<xc8*>(mat->mNextPtr(mShmStart, sizeof(GenShmHashBucket)));
        if (bk == nullptr)
            return uFalse;
        reinterpret_cast<GenShmHashBucket*>(bk)->mNextID = kNone;
        reinterpret_cast<xptrdiff_t*>(bo)[b] = bk - mShmStart;
    }
    xc8* eo = static_cast<xc8*>(mat->mNextPtr(mShmStart, 8 * (xsize_t)E));
    if (eo == nullptr)
        return uFalse;
    h->mEntryOffset = eo - mShmStart;
    for (xui32 i = 0; i < E; ++i) {
        xc8* en = static_cast<xc8*>(mat->mNextPtr(mShmStart, sizeof(Entry)));
        if (en == nullptr)
            return uFalse;
        xc8* ka = static_cast<xc8*>(mat->mNextPtr(mShmStart, keyLen));
        if (ka == nullptr)
            return uFalse;
        reinterpret_cast<xptrdiff_t*>(eo)[i] = en - mShmStart;
        Entry* e = reinterpret_cast<Entry*>(en);
        e->mKeyOffset = ka - en;
        e->mID = (xi32)i;
        e->mKeySize = 0;
        e->mIsUsed = uFalse;
        e->mNextID = -1;
        e->mUserIdx = 0;
    }
    h->mLastUsedKey = kNone;
    h->mEntrySize = (xui32)(a8(keyLen) + sizeof(Entry));
    h->mObjSize = sizeof(T);
    h->mNeedRebuild = uFalse;
    return mBindGeo();
}

template <class T, class N>
Boolean GenShmHash2View<T, N>::mInit(xsize_t shmSize, void* userArg, xsize_t* usedSize,
                                     xui32 keyLen, GenKeyMethodChoice method, xui32 numBucket,
                                     xui32 maxEperB, GenShmChgdNotifyFn shmChgNtfyFn, xi32 tblId,
                                     xui32 vClusterId, void* syncUserPtr, Boolean) {
    mIsValid = uFalse;
    if (!mLayout(shmSize, keyLen, method, numBucket, maxEperB))
        return uFalse;
    if (usedSize != nullptr)
        *usedSize = shmSize;
    mHead->mTblId = (xui32)tblId;
    mHead->mClustId = vClusterId;
    mShmChgNtfyFn = shmChgNtfyFn;
    mSyncUserPtr = syncUserPtr;
    mShmChgInfo.mTblId = (xui32)tblId;
    mShmChgInfo.mClustId = vClusterId;
    mUserArg = userArg;
    mIsValid = uTrue;
    return uTrue;
}

template <class T, class N>
Boolean GenShmHash2View<T, N>::mInitBase(xsize_t shmSize, xsize_t* usedSize, xui32 keyLen,
                                         GenKeyMethodChoice method, xui32 numBucket,
                                         xui32 maxEperB) {
    if (!mLayout(shmSize, keyLen, method, numBucket, maxEperB))
        return uFalse;
    if (usedSize != nullptr)
        *usedSize = shmSize;
    return uTrue;
}

template <class T, class N>
void GenShmHash2View<T, N>::mChgNtfyUser(GenShmChgdNotifyFn shmChgNtfyFn, void* syncUserPtr,
                                         void* userArg) {
    mSyncUserPtr = syncUserPtr;
    mShmChgNtfyFn = shmChgNtfyFn;
    mShmChgInfo.mTblId = mHead->mTblId;
    mShmChgInfo.mClustId = mHead->mClustId;
    if (userArg != nullptr)
        mUserArg = userArg;
}

// After a holder died inside the region's lock. A writer fills an entry
// before it links it and unlinks an entry before it clears it, and a clean
// or rebuild empties the bucket heads first, so the holder left at worst used
// entries that no chain reaches and a count that is off. Those entries are
// cleared the way a delete clears them (lock-free readers may stand on one);
// no change notice is sent: nothing a user asked for changed. With a rebuild
// pending the chains are not the truth yet: the rebuild relinks and counts.
template <class T, class N>
__attribute__((noinline, cold)) static void repairRegionLocked(GenShmHash2View<T, N>* v,
                                                               GenShmLock& lock) {
    GenShmHash2Head* h = v->mHead;
    const xc8* table = N::kTable;
    if (v->mGeoReady != uTrue && !v->mBindGeo()) {
        lock.mNoteRepair("<%s> lock recovered from a holder that died inside: table(%u) "
                         "cluster(%u) region(%p) not checked: %.200s",
                         table, h->mTblId, h->mClustId, static_cast<void*>(h), errorData.string);
        return;
    }
    if (h->mNeedRebuild == uTrue) {
        lock.mNoteRepair("<%s> lock recovered from a holder that died inside: table(%u) "
                         "cluster(%u) region(%p) left to the pending rebuild",
                         table, h->mTblId, h->mClustId, static_cast<void*>(h));
        return;
    }
    const xui32 E = v->mGeoE;
    std::unique_ptr<bool[]> reached(new (std::nothrow) bool[E]());
    if (!reached) {
        lock.mNoteRepair("<%s> lock recovered from a holder that died inside: table(%u) "
                         "cluster(%u) region(%p) not checked: no memory for %u entries",
                         table, h->mTblId, h->mClustId, static_cast<void*>(h), E);
        return;
    }
    xui32 held = 0;
    for (xui32 b = 0; b < v->mGeoP; ++b) {
        xui32 cur = v->mGeoBuckets[b].mNextID;
        for (xui32 budget = E; cur < E && budget > 0 && !reached[cur]; --budget) {
            reached[cur] = true;
            if (v->mEnt(cur)->mIsUsed == uTrue)
                ++held;
            cur = (xui32)v->mEnt(cur)->mNextID;
        }
    }
    xui32 idled = 0;
    for (xui32 i = 0; i < E; ++i) {
        auto* e = v->mEnt(i);
        if (reached[i] || e->mIsUsed != uTrue)
            continue;
        stRlx(&e->mIsUsed, uFalse);
        stRel(&e->mKeySize, (xui32)0);
        stRel(&e->mNextID, (xi32)-1);
        ++idled;
    }
    const xui32 before = h->mHoldNum;
    stRlx(&h->mHoldNum, held);
    if (held == 0)
        h->mLastUsedKey = kNone;
    lock.mNoteRepair("<%s> lock recovered from a holder that died inside: table(%u) cluster(%u) "
                     "region(%p) %u used entries no chain reached made idle, mHoldNum %u->%u",
                     table, h->mTblId, h->mClustId, static_cast<void*>(h), idled, before, held);
}

// The writers take and release the lock inline, and each writer's entry
// point is compiled into one body (GEN_SHM_HASH2_WRITER): in a region of
// hundreds of megabytes that a writer reaches at random, a further function
// on its path (the lock's own, the chain search, the entry's fill) was
// measured to cost more than the lock itself, as if each call waited for a
// translation that the random reads had pushed out.
template <class T, class N> Boolean GenShmHash2View<T, N>::mTakeLock() {
    GenShmLock lock = regionLock(mHead);
    Boolean died = uFalse;
    if (!lock.mLock(&died))
        return uFalse;
    if (__builtin_expect(died == uTrue, 0)) {
        repairRegionLocked(this, lock);
        // The dead holder's change, and the repair, are unknown to the index.
        if (mIdle != nullptr)
            mIdle->mTrust = GenShmIdleIndex::kStale;
    }
    return uTrue;
}

template <class T, class N> Boolean GenShmHash2View<T, N>::mReleaseLock() {
    return regionLock(mHead).mUnlock();
}

template <class T, class N> Boolean GenShmHash2View<T, N>::mMutexLock() {
    return mTakeLock();
}

template <class T, class N> Boolean GenShmHash2View<T, N>::mMutexUnlock() {
    return mReleaseLock();
}

template <class T, class N>
xui32 GenShmHash2View<T, N>::mBucketOfOther(const void* key, xui32 keySize) const {
    void* k = const_cast<void*>(key);
    if (mGeoMethod == genKeyMethodChoiceLightKey)
        return genKeyFnLight(k, keySize, mGeoP);
    return genKeyFnDefBelow16Byte(k, keySize, mGeoP);
}

// A link that leaves the region, or a chain longer than the region holds
// (a loop), ends a search with its text.
void genShmHash2ChainFault(xui32 cur, xui32 E, xui32 bucket) {
    if (cur >= E)
        genErrSet("invalid resource index(%u) > max(%u)", cur, E);
    else
        genErrSet("chain of bucket(%u) runs past max(%u)", bucket, E);
}

// Under the lock: no other writer changes the chain while it is searched.
template <class T, class N>
xi32 GenShmHash2View<T, N>::mSearchLocked(const void* key, xui32 keySize, xui32 bucket, xi32* prev,
                                          Boolean* guard) {
    *guard = uFalse;
    *prev = -1;
    const xui32 E = mGeoE;
    xc8* const ents = mGeoEntries;
    const xsize_t esz = mGeoEntrySize;
    xui32 cur = mGeoBuckets[bucket].mNextID;
    for (xui32 budget = E; cur != kNone; --budget) {
        if (__builtin_expect(cur >= E || budget == 0, 0)) {
            genShmHash2ChainFault(cur, E, bucket);
            *guard = uTrue;
            return -1;
        }
        Entry* e = reinterpret_cast<Entry*>(ents + cur * esz);
        if (e->mKeySize == keySize &&
            genshmhash2::keyEq(reinterpret_cast<xc8*>(e) + sizeof(Entry), key, keySize))
            return (xi32)cur;
        *prev = (xi32)cur;
        cur = (xui32)e->mNextID;
    }
    return -1;
}

template <class T, class N> void GenShmHash2View<T, N>::mNotify(GenShmOp op, xui32 idx) {
    mShmChgInfo.mOp = op;
    mShmChgInfo.mIndex = idx;
    if (mShmChgNtfyFn != nullptr)
        mShmChgNtfyFn(mSyncUserPtr, &mShmChgInfo);
}

// Where the circular search starts: the entry after the last one taken, or
// entry 0 when none was taken or the region became empty.
template <class T, class N> xui32 GenShmHash2View<T, N>::mIdleStart() {
    const xui32 last = mHead->mLastUsedKey;
    return (last == kNone || last >= mGeoE - 1) ? 0 : last + 1;
}

// Circular search over the whole region, the last entry taken included, so
// that a region with one idle entry is never reported full.
template <class T, class N> xui32 GenShmHash2View<T, N>::mScanIdle(xui32 start) {
    for (xui32 k = 0; k < mGeoE; ++k) {
        xui32 i = start + k;
        if (i >= mGeoE)
            i -= mGeoE;
        if (ldRlx(&mEnt(i)->mIsUsed) == uFalse)
            return i;
    }
    return kNone;
}

// While the index is built in slices: the circle's first kBuildingScan
// entries, which in a region filled in order nearly always hold an idle
// one; beyond them the rest of the index is built at once and answers, so
// that no insert reads more flags than one rebuild.
template <class T, class N> xui32 GenShmHash2View<T, N>::mScanBuilding(xui32 start) {
    const xui32 n = mGeoE < kBuildingScan ? mGeoE : kBuildingScan;
    for (xui32 k = 0; k < n; ++k) {
        xui32 i = start + k;
        if (i >= mGeoE)
            i -= mGeoE;
        if (ldRlx(&mEnt(i)->mIsUsed) == uFalse)
            return i;
    }
    if (n == mGeoE)
        return kNone;
    mIdleRebuildLocked();
    const xui32 i = mIndexIdle(start);
    if (i == kNone || ldRlx(&mEnt(i)->mIsUsed) == uFalse)
        return i;
    mIdle->mTrust = GenShmIdleIndex::kForeign;
    return mScanIdle(start);
}

// The same circle through the index.
template <class T, class N> xui32 GenShmHash2View<T, N>::mIndexIdle(xui32 start) {
    const xui32 i = mIdle->mFirstFrom(start);
    return i != kNone || start == 0 ? i : mIdle->mFirstFrom(0);
}

template <class T, class N> void GenShmHash2View<T, N>::mIdleRebuildLocked() {
    GenShmIdleIndex* x = mIdle;
    x->mRebuild([this](xui32 i) { return ldRlx(&mEnt(i)->mIsUsed) == uFalse; });
    x->mTrust = GenShmIdleIndex::kReady;
    x->mSinceBuild = 0;
    mIdleNoteLocked();
}

template <class T, class N> Boolean GenShmHash2View<T, N>::mIdleTrustLocked(bool forInsert) {
    GenShmIdleIndex* x = mIdle;
    if (x == nullptr)
        return uFalse;
    const GenShmHash2Head* h = mHead;
    if ((x->mTrust == GenShmIdleIndex::kReady || x->mTrust == GenShmIdleIndex::kBuilding) &&
        (h->mHoldNum != x->mHold || h->mLastUsedKey != x->mLast))
        x->mTrust = GenShmIdleIndex::kForeign;
    // An empty region's entries are all idle: no pass over their flags (a
    // load into a fresh segment would otherwise read every entry before its
    // first insert). A used flag the count missed is met where an entry is
    // taken, since every taker reads the flag and distrusts the index then.
    if ((x->mTrust == GenShmIdleIndex::kStale || x->mTrust == GenShmIdleIndex::kBuilding) &&
        ldRlx(&h->mHoldNum) == 0) {
        x->mAllIdle();
        x->mTrust = GenShmIdleIndex::kReady;
        x->mSinceBuild = 0;
        mIdleNoteLocked();
    }
    if (!forInsert)
        return x->mTrust == GenShmIdleIndex::kReady ? uTrue : uFalse;
    // A rebuild reads every used flag: after another writer it waits for
    // E / 16 inserts since the last one, so that two writers taking turns
    // cost this process at most 16 flag reads per insert besides the scan.
    // One being built in slices is left to them (mScanBuilding).
    if (__builtin_expect(x->mTrust != GenShmIdleIndex::kReady, 0) &&
        x->mTrust != GenShmIdleIndex::kBuilding &&
        (x->mTrust == GenShmIdleIndex::kStale || x->mSinceBuild >= mGeoE / 16))
        mIdleRebuildLocked();
    if (x->mSinceBuild < mGeoE)
        ++x->mSinceBuild;
    return x->mTrust == GenShmIdleIndex::kReady ? uTrue : uFalse;
}

template <class T, class N> void GenShmHash2View<T, N>::mIdleNoteLocked() {
    mIdle->mHold = mHead->mHoldNum;
    mIdle->mLast = mHead->mLastUsedKey;
}

template <class T, class N> Boolean GenShmHash2View<T, N>::mGetIdleEntry(Entry** ent) {
    GEO_OR(uFalse);
    const xui32 start = mIdleStart();
    xui32 i = kNone;
    if (mIdleTrustLocked(false)) {
        i = mIndexIdle(start);
        if (i != kNone && ldRlx(&mEnt(i)->mIsUsed) != uFalse) {
            mIdle->mTrust = GenShmIdleIndex::kForeign;
            i = kNone;
        }
    }
    if (i == kNone)
        i = mScanIdle(start);
    if (i == kNone) {
        genErrSet("<GenShmHash::mGetIdleEntry> no idle entry");
        return uFalse;
    }
    mHead->mLastUsedKey = i;
    if (mIdle != nullptr &&
        (mIdle->mTrust == GenShmIdleIndex::kReady || mIdle->mTrust == GenShmIdleIndex::kBuilding))
        mIdle->mLast = i;
    if (ent != nullptr)
        *ent = mEnt(i);
    return uTrue;
}

// The entry added under the lock (mInsertAs).
template <class T, class N>
T* GenShmHash2View<T, N>::mAddLocked(void* key, xui32 keySize, xui32 bucket, T* base,
                                     xui32* userIdx, xui32* rIdx, bool absent) {
    GenShmHash2Head* h = mHead;
    const Boolean indexed = mIdleTrustLocked(true);
    const xui32 hold = h->mHoldNum;
    if (hold >= mGeoE) {
        genErrSet("No emptry room (%d)/(%d)", hold, mGeoE);
        return nullptr;
    }
    const xui32 start = mIdleStart();
    xui32 idx = indexed ? mIndexIdle(start) : start;
    if (!absent) {
        xi32 prev;
        Boolean guard;
        if (mSearchLocked(key, keySize, bucket, &prev, &guard) >= 0) {
            genErrSet("Already data exist key len(%d)(%s)", keySize,
                      genUtilGetHexDump(static_cast<const xuc8*>(key), keySize, uTrue));
            return nullptr;
        }
        if (guard)
            return nullptr;
    }
    // Without the index, the entry after the last one taken is the one the
    // circular search looks at first, and in a region filled in order it is
    // idle. An entry the index offers that is used after all was taken by
    // another writer: the index is distrusted and the region scanned.
    if (idx == kNone || ldRlx(&mEnt(idx)->mIsUsed) != uFalse) {
        if (indexed && idx != kNone)
            mIdle->mTrust = GenShmIdleIndex::kForeign;
        idx = mIdle != nullptr && mIdle->mTrust == GenShmIdleIndex::kBuilding ? mScanBuilding(start)
                                                                              : mScanIdle(start);
        if (idx == kNone) {
            genErrSet("<GenShmHash::mGetIdleEntry> no idle entry");
            return nullptr;
        }
    }
    Entry* e = mLinkLocked(idx, key, keySize, bucket, base, hold);
    if (userIdx != nullptr)
        *userIdx = e->mUserIdx;
    if (rIdx != nullptr)
        *rIdx = idx;
    return &e->mObj;
}

template <class T, class N>
typename GenShmHash2View<T, N>::Entry*
GenShmHash2View<T, N>::mLinkLocked(xui32 idx, void* key, xui32 keySize, xui32 bucket, T* base,
                                   xui32 hold) {
    GenShmHash2Head* h = mHead;
    h->mLastUsedKey = idx;
    Entry* e = mEnt(idx);
    // Fill first; the release store of the bucket head publishes it.
    stRlx(&e->mIsUsed, uTrue);
    genshmhash2::keyCopy(reinterpret_cast<xc8*>(e) + sizeof(Entry), key, keySize);
    if (base != nullptr)
        memcpy(static_cast<void*>(&e->mObj), base, sizeof(T));
    stRlx(&e->mKeySize, keySize);
    stRlx(&e->mNextID, (xi32)mGeoBuckets[bucket].mNextID);
    stRel(&mGeoBuckets[bucket].mNextID, idx);
    stRlx(&h->mHoldNum, hold + 1);
    if (mIdle != nullptr && mIdle->mTrust == GenShmIdleIndex::kReady) {
        mIdle->mSetUsed(idx);
        mIdleNoteLocked();
    } else if (mIdle != nullptr && mIdle->mTrust == GenShmIdleIndex::kBuilding) {
        if (idx < mIdle->mBuilt())
            mIdle->mSetUsed(idx);
        mIdleNoteLocked();
    }
    return e;
}

// The placement under the lock (mPlaceAt). First, as in every writer, the
// head is compared with what this process left there: another writer's
// change makes the index distrusted before this placement is noted in it.
template <class T, class N>
GenShmPlace GenShmHash2View<T, N>::mPlaceLocked(xui32 idx, void* key, xui32 keySize, xui32 bucket,
                                                T* base, bool absent, xui32* rIdx) {
    mIdleTrustLocked(false);
    const xui32 hold = mHead->mHoldNum;
    // The key's own entry, or its key anywhere, is looked for before the
    // room: a full region still says where it holds a key.
    xi32 at = -1;
    const Entry* e = mEnt(idx);
    if (ldRlx(&e->mIsUsed) != uFalse) {
        if (e->mKeySize != keySize ||
            !genshmhash2::keyEq(reinterpret_cast<const xc8*>(e) + sizeof(Entry), key, keySize)) {
            genErrSet("entry(%u) is in use by another key", idx);
            return genShmPlace_Taken;
        }
        at = (xi32)idx;
    } else if (!absent) {
        xi32 prev;
        Boolean guard;
        at = mSearchLocked(key, keySize, bucket, &prev, &guard);
        if (guard)
            return genShmPlace_Refused;
    }
    if (at >= 0) {
        genErrSet("Already data exist key len(%d)(%s)", keySize,
                  genUtilGetHexDump(static_cast<const xuc8*>(key), keySize, uTrue));
        if (rIdx != nullptr)
            *rIdx = (xui32)at;
        return genShmPlace_Present;
    }
    if (hold >= mGeoE) {
        genErrSet("No emptry room (%d)/(%d)", hold, mGeoE);
        return genShmPlace_Refused;
    }
    mLinkLocked(idx, key, keySize, bucket, base, hold);
    if (rIdx != nullptr)
        *rIdx = idx;
    return genShmPlace_Done;
}

// Failure texts, kept out of the hot paths.
bool genShmHash2KeyRefused(const void* key, xui32 keySize, xui32 keyLen) {
    if (keySize > keyLen) {
        genErrSet("too long key len(%d)/(%d)", keySize, keyLen);
        return true;
    }
    if (key == nullptr && keySize != 0) {
        genErrSet("Invalid NULL key");
        return true;
    }
    return false;
}

void genShmHash2NoData(const void* key, xui32 keySize) {
    genErrSet("No Data for key(%s)",
              genUtilGetHexDump(static_cast<const xuc8*>(key), keySize, uFalse));
}

#define KEY_TEST(ret)                                                                              \
    do {                                                                                           \
        if (__builtin_expect(keySize > mGeoKeyLen || key == nullptr, 0) &&                         \
            genShmHash2KeyRefused(key, keySize, mGeoKeyLen))                                       \
            return ret;                                                                            \
    } while (0)

// The insert entry points' one course. kAddCopy (mInsert) copies base into
// the entry of a key not there yet; kAddAbsent (mInsertAbsent) links it
// without searching the chain for the key and hands its index out only once
// the lock is released; kAddReserve (mPreInsert) copies nothing and hands
// the entry's record out in *placed. The bucket is the key's alone: hashed
// before the lock, to hold it less, and its head fetched while the lock is
// taken.
template <class T, class N>
T* GenShmHash2View<T, N>::mInsertAs(AddKind kind, void* key, xui32 keySize, T* base, T** placed,
                                    xui32* userIdx, xui32* rIdx) {
    GEO_OR(nullptr);
    KEY_TEST(nullptr);
    if (kind != kAddReserve && base == nullptr) {
        genErrSet("Invalid NULL base ptr");
        return nullptr;
    }
    mShmChgInfo.mIndex = kNone;
    const xui32 bucket = mBucketOf(key, keySize);
    __builtin_prefetch(&mGeoBuckets[bucket]);
    if (!mTakeLock())
        return nullptr;
    xui32 idx = 0;
    T* obj = mAddLocked(key, keySize, bucket, base, userIdx, &idx, kind == kAddAbsent);
    // The entry stays added when only the release fails: its index is
    // handed out all the same, as update and delete do.
    if (kind != kAddAbsent && obj != nullptr && rIdx != nullptr)
        *rIdx = idx;
    if (!mReleaseLock() || obj == nullptr)
        return nullptr;
    if (kind == kAddAbsent && rIdx != nullptr)
        *rIdx = idx;
    if (placed != nullptr)
        *placed = obj;
    mNotify(genShmOp_Set, idx);
    return obj;
}

template <class T, class N>
T* GenShmHash2View<T, N>::mInsert(void* key, xui32 keySize, T* base, xui32* userIdx, xui32* rIdx) {
    return mInsertAs(kAddCopy, key, keySize, base, nullptr, userIdx, rIdx);
}

template <class T, class N>
T* GenShmHash2View<T, N>::mInsertAbsent(void* key, xui32 keySize, T* base, xui32* userIdx,
                                        xui32* rIdx) {
    return mInsertAs(kAddAbsent, key, keySize, base, nullptr, userIdx, rIdx);
}

template <class T, class N>
T* GenShmHash2View<T, N>::mPreInsert(void* key, xui32 keySize, T** base, xui32* userIdx,
                                     xui32* rIdx) {
    return mInsertAs(kAddReserve, key, keySize, nullptr, base, userIdx, rIdx);
}

// The entry's index is checked before the lock: the region never changes size.
template <class T, class N>
GenShmPlace GenShmHash2View<T, N>::mPlaceAt(xui32 idx, void* key, xui32 keySize, T* base,
                                            bool absent, xui32* rIdx) {
    GEO_OR(genShmPlace_Refused);
    KEY_TEST(genShmPlace_Refused);
    if (base == nullptr) {
        genErrSet("Invalid NULL base ptr");
        return genShmPlace_Refused;
    }
    if (idx >= mGeoE) {
        genErrSet("invalid resource index(%u) > max(%u)", idx, mGeoE);
        return genShmPlace_Refused;
    }
    mShmChgInfo.mIndex = kNone;
    const xui32 bucket = mBucketOf(key, keySize);
    __builtin_prefetch(&mGeoBuckets[bucket]);
    __builtin_prefetch(mEnt(idx));
    if (!mTakeLock())
        return genShmPlace_Refused;
    const GenShmPlace out = mPlaceLocked(idx, key, keySize, bucket, base, absent, rIdx);
    if (!mReleaseLock())
        return genShmPlace_Refused;
    if (out == genShmPlace_Done)
        mNotify(genShmOp_Set, idx);
    return out;
}

template <class T, class N>
Boolean GenShmHash2View<T, N>::mUpdate(void* key, xui32 keySize, T* base, xui32* userIdx,
                                       xui32* rIdx) {
    GEO_OR(uFalse);
    KEY_TEST(uFalse);
    if (base == nullptr) {
        genErrSet("Invalid NULL base ptr");
        return uFalse;
    }
    mShmChgInfo.mIndex = kNone;
    const xui32 bucket = mBucketOf(key, keySize);
    if (!mTakeLock())
        return uFalse;
    xi32 prev;
    Boolean guard;
    const xi32 idx = mSearchLocked(key, keySize, bucket, &prev, &guard);
    if (idx < 0) {
        genShmHash2NoData(key, keySize);
        mReleaseLock();
        return uFalse;
    }
    Entry* e = mEnt((xui32)idx);
    if (userIdx != nullptr)
        *userIdx = e->mUserIdx;
    memcpy(static_cast<void*>(&e->mObj), base, sizeof(T));
    if (rIdx != nullptr)
        *rIdx = (xui32)idx;
    if (!mReleaseLock())
        return uFalse;
    mNotify(genShmOp_Update, (xui32)idx);
    return uTrue;
}

template <class T, class N>
Boolean GenShmHash2View<T, N>::mDelete(void* key, xui32 keySize, xui32* rIdx) {
    return mDeleteIf(key, keySize, nullptr, nullptr, rIdx);
}

template <class T, class N>
Boolean GenShmHash2View<T, N>::mDeleteIf(void* key, xui32 keySize, Boolean (*accept)(T*, void*),
                                         void* arg, xui32* rIdx) {
    GEO_OR(uFalse);
    mShmChgInfo.mIndex = kNone;
    KEY_TEST(uFalse);
    const xui32 bucket = mBucketOf(key, keySize);
    __builtin_prefetch(&mGeoBuckets[bucket]);
    if (!mTakeLock())
        return uFalse;
    mIdleTrustLocked(false);
    xi32 prev;
    Boolean guard;
    const xi32 idx = mSearchLocked(key, keySize, bucket, &prev, &guard);
    if (guard) {
        mReleaseLock();
        return uFalse;
    }
    if (idx < 0) {
        mReleaseLock();
        genErrSet("<GenShmHash::mDelete>key(%s) keysz(%d) is NOT found.",
                  genUtilGetHexDump(static_cast<const xuc8*>(key), keySize, uTrue), keySize);
        return uFalse;
    }
    Entry* e = mEnt((xui32)idx);
    if (accept != nullptr && accept(&e->mObj, arg) != uTrue) {
        mReleaseLock();
        genErrSet("<GenShmHash::mDelete>key(%s) keysz(%d) is refused.",
                  genUtilGetHexDump(static_cast<const xuc8*>(key), keySize, uTrue), keySize);
        return uFalse;
    }
    // One store makes the entry unreachable; only then is it cleared.
    const xi32 next = e->mNextID;
    if (prev < 0)
        stRel(&mGeoBuckets[bucket].mNextID, (xui32)next);
    else
        stRel(&mEnt((xui32)prev)->mNextID, next);
    stRlx(&e->mIsUsed, uFalse);
    stRel(&e->mKeySize, (xui32)0);
    stRel(&e->mNextID, (xi32)-1);
    GenShmHash2Head* h = mHead;
    const xui32 hold = h->mHoldNum;
    if (hold > 0)
        stRlx(&h->mHoldNum, hold - 1);
    if (hold <= 1)
        h->mLastUsedKey = kNone;
    if (mIdle != nullptr && mIdle->mTrust == GenShmIdleIndex::kReady) {
        mIdle->mSetIdle((xui32)idx);
        mIdleNoteLocked();
    } else if (mIdle != nullptr && mIdle->mTrust == GenShmIdleIndex::kBuilding) {
        if ((xui32)idx < mIdle->mBuilt())
            mIdle->mSetIdle((xui32)idx);
        mIdleNoteLocked();
    }
    if (rIdx != nullptr)
        *rIdx = (xui32)idx;
    if (!mReleaseLock())
        return uFalse;
    mNotify(genShmOp_Reset, (xui32)idx);
    return uTrue;
}

template <class T, class N> Boolean GenShmHash2View<T, N>::mSync(void* key, xui32 keySize) {
    GEO_OR(uFalse);
    KEY_TEST(uFalse);
    Boolean guard;
    const xi32 idx = mSearchFree(key, keySize, &guard);
    if (idx < 0) {
        genShmHash2NoData(key, keySize);
        return uFalse;
    }
    mNotify(genShmOp_Update, (xui32)idx);
    return uTrue;
}

template <class T, class N> Boolean GenShmHash2View<T, N>::mSyncByRIdx(xui32 rIdx) {
    GEO_OR(uFalse);
    if (rIdx >= mGeoE) {
        genErrSet("Invalid Resource Index(%u) > max(%u)", rIdx, mGeoE);
        return uFalse;
    }
    mNotify(genShmOp_Update, rIdx);
    return uTrue;
}

template <class T, class N> void GenShmHash2View<T, N>::mRewind(void* key, xui32 keySize) {
    mIterEntry = -1;
    mPosOfEntry = 0;
    mWalkCnt = 0;
    if (mGeoReady != uTrue && !mBindGeo())
        return;
    if (key != nullptr) {
        mIsOnKey = uTrue;
        mPosOfBucket = mBucketOf(key, keySize);
        mIterEntry = (xi32)ldAcq(&mGeoBuckets[mPosOfBucket].mNextID);
        return;
    }
    mIsOnKey = uFalse;
    mPosOfBucket = 0;
    for (xui32 b = 0; b < mGeoP; ++b) {
        const xui32 head = ldAcq(&mGeoBuckets[b].mNextID);
        if (head != kNone) {
            mPosOfBucket = b;
            mIterEntry = (xi32)head;
            return;
        }
    }
}

template <class T, class N>
Boolean GenShmHash2View<T, N>::mNext(void** key, xui32* keySize, T** base, xui32* userIdx,
                                     xui32* rIdx) {
    if (mIterEntry == -1) {
        if (base != nullptr)
            *base = nullptr;
        return uFalse;
    }
    GEO_OR(uFalse);
    const xui32 cur = (xui32)mIterEntry;
    if (cur >= mGeoE) {
        genErrSet("invalid resource index(%u) > max(%u)", cur, mGeoE);
        return uFalse;
    }
    // A walk returns each used entry once; more than the region holds means
    // a looped chain.
    if (mWalkCnt >= mGeoE) {
        genErrSet("chain of bucket(%u) runs past max(%u)", mPosOfBucket, mGeoE);
        return uFalse;
    }
    Entry* e = mEnt(cur);
    if (ldRlx(&e->mIsUsed) != uTrue) {
        genErrSet("mNext : entID(%u) is not used", cur);
        return uFalse;
    }
    // A key length beyond the key area would send the caller past it.
    const xui32 ks = ldAcq(&e->mKeySize);
    if (ks > mGeoKeyLen) {
        genErrSet("mNext : entID(%u) key size(%u) > max(%u)", cur, ks, mGeoKeyLen);
        return uFalse;
    }
    if (key != nullptr)
        *key = reinterpret_cast<xc8*>(e) + sizeof(Entry);
    if (base != nullptr)
        *base = &e->mObj;
    if (keySize != nullptr)
        *keySize = ks;
    if (userIdx != nullptr)
        *userIdx = e->mUserIdx;
    if (rIdx != nullptr)
        *rIdx = cur;
    ++mWalkCnt;
    mIterEntry = ldAcq(&e->mNextID);
    if (mIterEntry == -1 && mIsOnKey != uTrue) {
        for (xui32 b = mPosOfBucket + 1; b < mGeoP; ++b) {
            const xui32 head = ldAcq(&mGeoBuckets[b].mNextID);
            if (head != kNone) {
                mPosOfBucket = b;
                mIterEntry = (xi32)head;
                break;
            }
        }
    }
    return uTrue;
}

template <class T, class N> Boolean GenShmHash2View<T, N>::mNext(Entry** ent) {
    GEO_OR(uFalse);
    if (mPosOfEntry >= mGeoE) {
        if (ent != nullptr)
            *ent = nullptr;
        return uFalse;
    }
    if (ent != nullptr)
        *ent = mEnt(mPosOfEntry);
    ++mPosOfEntry;
    return uTrue;
}

template <class T, class N>
typename GenShmHash2View<T, N>::Entry* GenShmHash2View<T, N>::mGetEntry(xui32 rIdx) {
    GEO_OR(nullptr);
    if (rIdx >= mGeoE) {
        genErrSet("invalid resource index(%u) > max(%u)", rIdx, mGeoE);
        return nullptr;
    }
    return mEnt(rIdx);
}

template <class T, class N> GenShmHashBucket* GenShmHash2View<T, N>::mGetBucket(xui32 bId) {
    GEO_OR(nullptr);
    if (bId >= mGeoP) {
        genErrSet("invalid bucket index(%u) > max(%u)", bId, mGeoP);
        return nullptr;
    }
    return &mGeoBuckets[bId];
}

template <class T, class N> T* GenShmHash2View<T, N>::mGetGenBasePtrByIdx(xui32 idx) {
    GEO_OR(nullptr);
    if (idx >= mGeoE)
        return nullptr;
    Entry* e = mEnt(idx);
    return ldRlx(&e->mIsUsed) == uTrue ? &e->mObj : nullptr;
}

template <class T, class N>
Boolean GenShmHash2View<T, N>::mGetKeyByIdx(xui32 idx, void** key, xui32* keySize) {
    GEO_OR(uFalse);
    if (idx >= mGeoE)
        return uFalse;
    Entry* e = mEnt(idx);
    const xui32 ks = ldAcq(&e->mKeySize);
    if (ldRlx(&e->mIsUsed) != uTrue || ks > mGeoKeyLen)
        return uFalse;
    if (key != nullptr)
        *key = reinterpret_cast<xc8*>(e) + sizeof(Entry);
    if (keySize != nullptr)
        *keySize = ks;
    return uTrue;
}

template <class T, class N> void GenShmHash2View<T, N>::mClean() {
    (void)mCleanChk();
}

template <class T, class N> Boolean GenShmHash2View<T, N>::mCleanChk() {
    GEO_OR(uFalse);
    mShmChgInfo.mIndex = kNone;
    if (!mTakeLock())
        return uFalse;
    for (xui32 b = 0; b < mGeoP; ++b)
        stRel(&mGeoBuckets[b].mNextID, kNone);
    for (xui32 i = 0; i < mGeoE; ++i) {
        Entry* e = mEnt(i);
        stRlx(&e->mIsUsed, uFalse);
        stRel(&e->mNextID, (xi32)-1);
        stRel(&e->mKeySize, (xui32)0);
    }
    stRlx(&mHead->mHoldNum, (xui32)0);
    // Every entry is idle now, whoever wrote the region before.
    if (mIdle != nullptr) {
        mIdle->mAllIdle();
        mIdle->mTrust = GenShmIdleIndex::kReady;
        mIdle->mSinceBuild = 0;
        mIdleNoteLocked();
    }
    if (!mReleaseLock())
        return uFalse;
    mNotify(genShmOp_Clean, kNone);
    return uTrue;
}

template <class T, class N> Boolean GenShmHash2View<T, N>::mRebuild() {
    GEO_OR(uFalse);
    GenShmHash2Head* h = mHead;
    if (ldRlx(&h->mNeedRebuild) != uTrue)
        return uTrue;
    if (!mTakeLock())
        return uFalse;
    if (h->mNeedRebuild == uTrue) {
        for (xui32 b = 0; b < mGeoP; ++b)
            stRel(&mGeoBuckets[b].mNextID, kNone);
        xui32 hold = 0;
        for (xui32 i = 0; i < mGeoE; ++i) {
            Entry* e = mEnt(i);
            stRel(&e->mNextID, (xi32)-1);
            if (e->mIsUsed != uTrue)
                continue;
            if (e->mKeySize > mGeoKeyLen) {
                // A key length the region cannot hold: the entry is dropped
                // rather than hashed past its key area.
                stRlx(&e->mIsUsed, uFalse);
                stRel(&e->mKeySize, (xui32)0);
                continue;
            }
            const xui32 b = mBucketOf(reinterpret_cast<xc8*>(e) + sizeof(Entry), e->mKeySize);
            ++hold;
            stRlx(&e->mNextID, (xi32)mGeoBuckets[b].mNextID);
            stRel(&mGeoBuckets[b].mNextID, i);
        }
        stRlx(&h->mHoldNum, hold);
        stRlx(&h->mNeedRebuild, uFalse);
        // Entries whose key length the region cannot hold became idle.
        if (mIdle != nullptr)
            mIdle->mTrust = GenShmIdleIndex::kStale;
    }
    return mReleaseLock();
}

template <class T, class N> void GenShmHash2View<T, N>::mIdleIndexRenew() {
    GEO_OR();
    if (mIdle == nullptr || mIdle->mSize() != mGeoE) {
        delete mIdle;
        mIdle = GenShmIdleIndex::sMake(mGeoE);
        if (mIdle == nullptr)
            return;
    }
    mIdle->mTrust = GenShmIdleIndex::kStale;
}

template <class T, class N> Boolean GenShmHash2View<T, N>::mIdleIndexBuild(xui32 entries) {
    GEO_OR(uFalse);
    GenShmIdleIndex* x = mIdle;
    if (x == nullptr)
        return uFalse;
    // A build that another writer's change cut short: distrusted, but not
    // yet rebuilt by the inserts.
    const bool cut = x->mTrust == GenShmIdleIndex::kForeign && x->mBuilt() < x->mSize();
    if (x->mTrust != GenShmIdleIndex::kStale && x->mTrust != GenShmIdleIndex::kBuilding && !cut)
        return uFalse;
    if (!mTakeLock())
        return uTrue;
    // Another writer's change since the last slice cuts the build short:
    // the inserts scan meanwhile, as after any. The next call begins it
    // again, not this one, which says the build is over: a writer that goes
    // on writing costs a slice every other call, at the pace of calls for a
    // table that is not being built.
    mIdleTrustLocked(false);
    if (x->mTrust == GenShmIdleIndex::kStale || (cut && x->mTrust == GenShmIdleIndex::kForeign)) {
        x->mBuildBegin();
        x->mTrust = GenShmIdleIndex::kBuilding;
    }
    if (x->mTrust == GenShmIdleIndex::kBuilding) {
        if (x->mBuildSome(entries,
                          [this](xui32 i) { return ldRlx(&mEnt(i)->mIsUsed) == uFalse; })) {
            x->mTrust = GenShmIdleIndex::kReady;
            x->mSinceBuild = 0;
        }
        mIdleNoteLocked();
    }
    const Boolean more = x->mTrust == GenShmIdleIndex::kBuilding ? uTrue : uFalse;
    mReleaseLock();
    return more;
}

template <class T, class N> void GenShmHash2View<T, N>::mIdleIndexDrop() {
    delete mIdle;
    mIdle = nullptr;
}

template <class T, class N> GenShmIdleState GenShmHash2View<T, N>::mIdleIndexState() const {
    if (mIdle == nullptr)
        return genShmIdle_Off;
    switch (mIdle->mTrust) {
    case GenShmIdleIndex::kReady:
        return genShmIdle_Ready;
    case GenShmIdleIndex::kForeign:
        return genShmIdle_Foreign;
    case GenShmIdleIndex::kBuilding:
        return genShmIdle_Building;
    default:
        return genShmIdle_Stale;
    }
}

template <class T, class N> xui32 GenShmHash2View<T, N>::mGetHoldEleNum() {
    return ldRlx(&mHead->mHoldNum);
}

template <class T, class N> xui32 GenShmHash2View<T, N>::mGetMaxEleNum() {
    return mHead->mMaxEleNum;
}

template <class T, class N>
xui32 GenShmHash2View<T, N>::mPrint(xc8* buff, xui32 buffLen, xui32 indent) {
    if (buff == nullptr) {
        genErrSet("<%s::mPrint> buff is NULL", N::kView);
        return 0;
    }
    xui32 len =
        headLine(buff, buffLen, indent, N::kView, (int)offsetof(GenShmHash2View, mGeoReady));
    if (len == 0)
        return 0;
    const xui32 in = indent + 1;
    const GenShmHash2Head* h = mHead;
    if (!line(buff, buffLen, len, in, "mHead->mMaxEleNum", 0, "mHead->mMaxEleNum = 0x%X(%d)\n",
              h->mMaxEleNum, h->mMaxEleNum) ||
        !line(buff, buffLen, len, in, "mHead->mHoldNum", 0, "mHead->mHoldNum = 0x%X(%d)\n",
              h->mHoldNum, h->mHoldNum) ||
        !line(buff, buffLen, len, in, "mHead->mLastUsedKey", 0, "mHead->mLastUsedKey = 0x%X(%d)\n",
              h->mLastUsedKey, h->mLastUsedKey) ||
        !line(buff, buffLen, len, in, "mHead->mKeyLen", 0, "mHead->mKeyLen = 0x%X(%d)\n",
              h->mKeyLen, h->mKeyLen) ||
        !line(buff, buffLen, len, in, "mHead->mMethodChoice", 0,
              "mHead->mMethodChoice = 0x%X(%d)\n", (xui32)h->mMethodChoice,
              (xi32)h->mMethodChoice) ||
        !line(buff, buffLen, len, in, "mHead->mMaxBucketNum", 0,
              "mHead->mMaxBucketNum = 0x%X(%d)\n", h->mMaxBucketNum, h->mMaxBucketNum) ||
        !line(buff, buffLen, len, in, "mHead->mMaxEntPerBucket", 0,
              "mHead->mMaxEntPerBucket = 0x%X(%d)\n", h->mMaxEntPerBucket, h->mMaxEntPerBucket) ||
        !line(buff, buffLen, len, in, "mHead->mEntryOffset", 0,
              "mHead->mEntryOffset = 0x%lX(%lu)\n", (unsigned long)h->mEntryOffset,
              (unsigned long)h->mEntryOffset) ||
        !line(buff, buffLen, len, in, "mHead->mBucketOffset", 0,
              "mHead->mBucketOffset = 0x%lX(%lu)\n", (unsigned long)h->mBucketOffset,
              (unsigned long)h->mBucketOffset) ||
        !line(buff, buffLen, len, in, "mIsOnKey", 6, "mIsOnKey = %s\n", boolStr(mIsOnKey)) ||
        !line(buff, buffLen, len, in, "mPosOfBucket", 0, "mPosOfBucket = 0x%X(%d)\n", mPosOfBucket,
              mPosOfBucket) ||
        !line(buff, buffLen, len, in, "mPosOfEntry", 0, "mPosOfEntry = 0x%X(%d)\n", mPosOfEntry,
              mPosOfEntry) ||
        !line(buff, buffLen, len, in, "mShmChgNtfyFn", 0,
              "mShmChgNtfyFn = GenShmChgdNotifyFn[%p]\n", reinterpret_cast<void*>(mShmChgNtfyFn)) ||
        !line(buff, buffLen, len, in, "mSyncUserPtr", 0, "mSyncUserPtr = %p\n", mSyncUserPtr) ||
        !line(buff, buffLen, len, in, "mHead", 0, "mHead = %p\n", static_cast<void*>(mHead)) ||
        !line(buff, buffLen, len, in, "mShmStart", 0, "mShmStart = %p\n",
              static_cast<void*>(mShmStart)) ||
        !line(buff, buffLen, len, in, "mSemKey", 0, "mSemKey = 0x%X(%d)\n", (unsigned)mSemKey,
              (int)mSemKey) ||
        !line(buff, buffLen, len, in, "mUserArg", 0, "mUserArg = %p\n", mUserArg) ||
        !line(buff, buffLen, len, in, "mIsValid", 6, "mIsValid = %s\n", boolStr(mIsValid)))
        return 0;
    return len;
}

// ------------------------------------------------------------------ table

template <class T, class N> GenShmHash2<T, N>::GenShmHash2(xc8* shmAddr, key_t semKey) {
    mHead = reinterpret_cast<GenTableInfo*>(shmAddr);
    mShmStart = shmAddr;
    mSemKey = semKey;
    for (View*& v : mShmVC)
        v = nullptr;
    mIsShmOwner = uFalse;
    mIdleWanted = uFalse;
}

// Reads nothing of the segment unless this object owns it, so it is safe
// after a non-owner has detached.
template <class T, class N> GenShmHash2<T, N>::~GenShmHash2() {
    for (View*& v : mShmVC) {
        if (v == nullptr)
            continue;
        v->mIsLockOwner = mIsShmOwner;
        delete v;
        v = nullptr;
    }
}

template <class T, class N> void GenShmHash2<T, N>::mSetShmOwner(Boolean isOwner) {
    mIsShmOwner = isOwner == uTrue ? uTrue : uFalse;
}

template <class T, class N>
xsize_t GenShmHash2<T, N>::mGetRequiredSize(xui32 vClusterCnt, xui32 keyLen, xui32 numBucket,
                                            xui32 maxEperB) {
    return a8(kTblHeadSize) +
           (xsize_t)vClusterCnt * View::mGetRequiredSize(keyLen, numBucket, maxEperB);
}

template <class T, class N>
Boolean GenShmHash2<T, N>::mInit(xsize_t initSize, xui32 keyLen, GenKeyMethodChoice method,
                                 xui32 numBucket, xui32 maxEperB, void* userArg, xsize_t* usedSize,
                                 GenShmChgdNotifyFn shmChgNtfyFn, xi32 tblId, xui32 vClusterCnt,
                                 xui32* vClusterIdList, void* syncUserPtr, Boolean useNtfyFn) {
    const xsize_t regSize = View::mGetRequiredSize(keyLen, numBucket, maxEperB);
    // initSize is all the room the caller has: nothing is written past it,
    // neither the head nor a region that would not end within it.
    const xsize_t need = kTblHeadSize + (xsize_t)vClusterCnt * regSize;
    if (initSize < kTblHeadSize) {
        genErrSet("<%s>mInit fail. initSize(%lu) != vcOffset(%lu) \n", "mInit",
                  (unsigned long)initSize, (unsigned long)need);
        return uFalse;
    }
    memset(static_cast<void*>(mHead), 0, kTblHeadSize);
    mHead->mTblId = (xui32)tblId;
    mHead->mShmType = genShmType_Hash;
    stRel(&mHead->mIsComplete, uFalse);
    mIsShmOwner = uTrue;
    if (vClusterCnt > 0 && vClusterIdList == nullptr) {
        genErrSet("<%s> Invalid NULL vClusterIdList", "mInit");
        return uFalse;
    }
    xsize_t offset = kTblHeadSize;
    for (xui32 idx = 0; idx < vClusterCnt; ++idx) {
        if (idx >= MAX_VCLUSTER_PER_TBL) {
            genErrSet(
                "<GenTableInfo::mSetVClusterInfo> idx(%d) is exceed(MAX_VCLUSTER_PER_TBL(%d)).",
                idx, MAX_VCLUSTER_PER_TBL);
            return uFalse;
        }
        if (regSize > initSize - offset) {
            genErrSet("<%s>mInit fail. initSize(%lu) != vcOffset(%lu) \n", "mInit",
                      (unsigned long)initSize, (unsigned long)need);
            return uFalse;
        }
        VClusterInfo* slot = &mHead->mVClusterInfo[idx];
        if (slot->mVClusterId != 0) {
            genErrSet("<GenTableInfo::mSetVClusterInfo> Already exist set. idx=%d \n", idx);
            return uFalse;
        }
        slot->mVClusterId = vClusterIdList[idx];
        slot->mOffset = (xptrdiff_t)offset;
        mHead->mVClusterCnt++;
        slot->mSize = regSize;
        if (mShmVC[idx] != nullptr) {
            mShmVC[idx]->mIsLockOwner = uFalse;
            delete mShmVC[idx];
        }
        mShmVC[idx] = new (std::nothrow) View(mShmStart + offset, mSemKey);
        if (mShmVC[idx] == nullptr) {
            genErrSet("<%s> Hash[vc=%d] fail.\n", "mInit", vClusterIdList[idx]);
            return uFalse;
        }
        if (!mShmVC[idx]->mInit(regSize, userArg, nullptr, keyLen, method, numBucket, maxEperB,
                                shmChgNtfyFn, tblId, vClusterIdList[idx], syncUserPtr, useNtfyFn))
            return uFalse;
        if (mIdleWanted == uTrue)
            mShmVC[idx]->mIdleIndexRenew();
        offset += regSize;
    }
    if (offset != initSize) {
        genErrSet("<%s>mInit fail. initSize(%lu) != vcOffset(%lu) \n", "mInit",
                  (unsigned long)initSize, (unsigned long)offset);
        return uFalse;
    }
    if (usedSize != nullptr)
        *usedSize = offset;
    stRel(&mHead->mIsComplete, uTrue);
    return uTrue;
}

template <class T, class N> Boolean GenShmHash2<T, N>::mChkInitCompleted(xi32 tblId) {
    if (ldAcq(&mHead->mIsComplete) != uTrue) {
        genErrSet("<%s> mInit is NOT Completed", "mChkInitCompleted");
        return uFalse;
    }
    if (tblId != -1 && (xui32)tblId != mHead->mTblId) {
        genErrSet("<%s> Inputed tblId(%d) is invalid.(MyID:%d)", "mChkInitCompleted", tblId,
                  (xi32)mHead->mTblId);
        return uFalse;
    }
    return uTrue;
}

// A view per region of a table laid out elsewhere. The slots must follow
// each other from the table head on, and each region must match its head.
template <class T, class N> Boolean GenShmHash2<T, N>::mAttachViews() {
    const xui32 cnt = mHead->mVClusterCnt;
    if (cnt > MAX_VCLUSTER_PER_TBL) {
        genErrSet("<GenTableInfo::mSetVClusterInfo> idx(%d) is exceed(MAX_VCLUSTER_PER_TBL(%d)).",
                  cnt, MAX_VCLUSTER_PER_TBL);
        return uFalse;
    }
    xsize_t expect = kTblHeadSize;
    for (xui32 i = 0; i < cnt; ++i) {
        const VClusterInfo* slot = &mHead->mVClusterInfo[i];
        if (mShmVC[i] != nullptr) {
            mShmVC[i]->mIsLockOwner = uFalse;
            delete mShmVC[i];
            mShmVC[i] = nullptr;
        }
        if (slot->mOffset != (xptrdiff_t)expect) {
            genErrSet("<%s> Hash[vc=%d] fail.\n", "mChgNtfyUser", slot->mVClusterId);
            return uFalse;
        }
        View* v = new (std::nothrow) View(mShmStart + slot->mOffset, mSemKey);
        if (v == nullptr) {
            genErrSet("<%s> Hash[vc=%d] fail.\n", "mChgNtfyUser", slot->mVClusterId);
            return uFalse;
        }
        if (!v->mBindGeo() || v->mHead->mShmMat.mBuffSize != slot->mSize) {
            if (v->mGeoReady == uTrue)
                genErrSet("<%s> Hash[vc=%d] fail.\n", "mChgNtfyUser", slot->mVClusterId);
            delete v;
            return uFalse;
        }
        mShmVC[i] = v;
        if (mIdleWanted == uTrue)
            v->mIdleIndexRenew();
        expect += slot->mSize;
    }
    return uTrue;
}

template <class T, class N>
Boolean GenShmHash2<T, N>::mChgNtfyUser(xi32 tblId, GenShmChgdNotifyFn shmChgNtfyFn,
                                        void* syncUserPtr, xui32 vClusterId, void* userArg) {
    if (!mChkInitCompleted(tblId))
        return uFalse;
    if (vClusterId != kAttachAll)
        return mChgNtfyUser(vClusterId, shmChgNtfyFn, syncUserPtr, userArg);
    if (!mAttachViews())
        return uFalse;
    for (xui32 i = 0; i < mHead->mVClusterCnt; ++i)
        mShmVC[i]->mChgNtfyUser(shmChgNtfyFn, syncUserPtr, userArg);
    return uTrue;
}

template <class T, class N>
Boolean GenShmHash2<T, N>::mChgNtfyUser(xui32 vClusterId, GenShmChgdNotifyFn shmChgNtfyFn,
                                        void* syncUserPtr, void* userArg) {
    View* v = mViewOf(vClusterId, "mChgNtfyUser");
    if (v == nullptr)
        return uFalse;
    v->mChgNtfyUser(shmChgNtfyFn, syncUserPtr, userArg);
    return uTrue;
}

template <class T, class N>
Boolean GenShmHash2<T, N>::sInitObj(GenShmHash2** ppNewObj, GenShmSyncInfo* syncInfo) {
    if (ppNewObj == nullptr || syncInfo == nullptr || syncInfo->mShmPtr == nullptr) {
        genErrSet("<%s> Invalid NULL input", "sInitObj");
        return uFalse;
    }
    GenShmSyncInfo* si = syncInfo;
    GenShmHash2* obj = new (std::nothrow) GenShmHash2(si->mShmPtr + si->mTblOffset, 0);
    if (obj == nullptr) {
        genErrSet("<%s> Hash[vc=%d] fail.\n", "sInitObj", 0);
        *ppNewObj = nullptr;
        return uFalse;
    }
    Boolean rc;
    if (si->mIsCreated == uTrue) {
        rc = obj->mInit(si->mTblSize, si->mHashKeyLen, si->mHashKeyMetChoice, si->mHashNumBucket,
                        si->mHashMaxEperB, si->mUserArg, nullptr, si->mShmChgNtfyFn,
                        (xi32)si->mTblId, si->mClustCnt, si->mClustIds, si->mGssEntity, uTrue);
    } else {
        for (xui32 tries = 0; !obj->mChkInitCompleted((xi32)si->mTblId) && tries < si->mMaxRetryCnt;
             ++tries)
            usleep(1000);
        rc = obj->mChgNtfyUser((xi32)si->mTblId, si->mShmChgNtfyFn, si->mGssEntity, kAttachAll,
                               nullptr);
    }
    // A descriptor without a registration function registers nothing.
    if (rc == uTrue && si->mShmAddTblFn != nullptr)
        rc = si->mShmAddTblFn(si->mGssEntity, si->mShmKey, si->mShmSize, si->mTblOffset);
    *ppNewObj = obj;
    return rc;
}

template <class T, class N>
typename GenShmHash2<T, N>::View* GenShmHash2<T, N>::mViewOf(xui32 vClusterId, const xc8* caller) {
    xui32 cnt = mHead->mVClusterCnt;
    if (cnt > MAX_VCLUSTER_PER_TBL)
        cnt = MAX_VCLUSTER_PER_TBL;
    for (xui32 i = 0; i < cnt; ++i) {
        if (mHead->mVClusterInfo[i].mVClusterId == vClusterId) {
            if (mShmVC[i] != nullptr)
                return mShmVC[i];
            break;
        }
    }
    genErrSet("%s> mGetVClusterIdx(%d) fail.", caller, vClusterId);
    return nullptr;
}

#define VIEW_OR(name, ret)                                                                         \
    View* v = mFindView(vClusterId);                                                               \
    if (v == nullptr && (v = mViewOf(vClusterId, name)) == nullptr)                                \
    return ret

template <class T, class N> Boolean GenShmHash2<T, N>::mMutexLock(xui32 vClusterId) {
    VIEW_OR("mMutexLock", uFalse);
    return v->mMutexLock();
}

template <class T, class N> Boolean GenShmHash2<T, N>::mMutexUnlock(xui32 vClusterId) {
    VIEW_OR("mMutexUnlock", uFalse);
    return v->mMutexUnlock();
}

template <class T, class N>
T* GenShmHash2<T, N>::mInsert(xui32 vClusterId, void* key, xui32 keySize, T* base, xui32* userIdx,
                              xui32* rIdx) {
    VIEW_OR("mInsert", nullptr);
    return v->mInsert(key, keySize, base, userIdx, rIdx);
}

template <class T, class N>
T* GenShmHash2<T, N>::mInsertAbsent(xui32 vClusterId, void* key, xui32 keySize, T* base,
                                    xui32* userIdx, xui32* rIdx) {
    VIEW_OR("mInsertAbsent", nullptr);
    return v->mInsertAbsent(key, keySize, base, userIdx, rIdx);
}

template <class T, class N>
T* GenShmHash2<T, N>::mPreInsert(xui32 vClusterId, void* key, xui32 keySize, T** base,
                                 xui32* userIdx, xui32* rIdx) {
    VIEW_OR("mPreInsert", nullptr);
    return v->mPreInsert(key, keySize, base, userIdx, rIdx);
}

template <class T, class N>
GenShmPlace GenShmHash2<T, N>::mPlaceAt(xui32 vClusterId, xui32 idx, void* key, xui32 keySize,
                                        T* base, bool absent, xui32* rIdx) {
    VIEW_OR("mPlaceAt", genShmPlace_Refused);
    return v->mPlaceAt(idx, key, keySize, base, absent, rIdx);
}

template <class T, class N>
Boolean GenShmHash2<T, N>::mUpdate(xui32 vClusterId, void* key, xui32 keySize, T* base,
                                   xui32* userIdx, xui32* rIdx) {
    VIEW_OR("mUpdate", uFalse);
    return v->mUpdate(key, keySize, base, userIdx, rIdx);
}

template <class T, class N>
Boolean GenShmHash2<T, N>::mDelete(xui32 vClusterId, void* key, xui32 keySize, xui32* rIdx) {
    VIEW_OR("mDelete", uFalse);
    return v->mDelete(key, keySize, rIdx);
}

template <class T, class N>
Boolean GenShmHash2<T, N>::mSync(xui32 vClusterId, void* key, xui32 keySize) {
    VIEW_OR("mSync", uFalse);
    return v->mSync(key, keySize);
}

template <class T, class N> Boolean GenShmHash2<T, N>::mSyncByRIdx(xui32 vClusterId, xui32 rIdx) {
    VIEW_OR("mSyncByRIdx", uFalse);
    return v->mSyncByRIdx(rIdx);
}

template <class T, class N>
Boolean GenShmHash2<T, N>::mRewind(xui32 vClusterId, void* key, xui32 keySize) {
    VIEW_OR("mRewind", uFalse);
    v->mRewind(key, keySize);
    return uTrue;
}

template <class T, class N>
Boolean GenShmHash2<T, N>::mNext(xui32 vClusterId, xc8** ppKey, xui32* pKeySize, T** ppBase,
                                 xui32* userIdx, xui32* rIdx) {
    VIEW_OR("mNext", uFalse);
    return v->mNext(reinterpret_cast<void**>(ppKey), pKeySize, ppBase, userIdx, rIdx);
}

template <class T, class N> T* GenShmHash2<T, N>::mGetGenBasePtrByIdx(xui32 vClusterId, xui32 idx) {
    VIEW_OR("mGetGenBasePtrByIdx", nullptr);
    return v->mGetGenBasePtrByIdx(idx);
}

template <class T, class N>
Boolean GenShmHash2<T, N>::mGetKeyByIdx(xui32 vClusterId, xui32 idx, void** key, xui32* keySize) {
    VIEW_OR("mGetKeyByIdx", uFalse);
    return v->mGetKeyByIdx(idx, key, keySize);
}

template <class T, class N>
Boolean GenShmHash2<T, N>::mDeleteIf(xui32 vClusterId, void* key, xui32 keySize,
                                     Boolean (*accept)(T*, void*), void* arg, xui32* rIdx) {
    VIEW_OR("mDelete", uFalse);
    return v->mDeleteIf(key, keySize, accept, arg, rIdx);
}

template <class T, class N> Boolean GenShmHash2<T, N>::mClean(xui32 vClusterId) {
    VIEW_OR("mClean", uFalse);
    return v->mCleanChk();
}

template <class T, class N> Boolean GenShmHash2<T, N>::mRebuild(xui32 vClusterId) {
    VIEW_OR("mRebuild", uFalse);
    return v->mRebuild();
}

template <class T, class N> void GenShmHash2<T, N>::mIdleIndexRenew() {
    mIdleWanted = uTrue;
    for (View* v : mShmVC)
        if (v != nullptr)
            v->mIdleIndexRenew();
}

template <class T, class N> Boolean GenShmHash2<T, N>::mIdleIndexBuild(xui32 entries) {
    Boolean more = uFalse;
    for (View* v : mShmVC)
        if (v != nullptr && v->mIdleIndexBuild(entries) == uTrue)
            more = uTrue;
    return more;
}

template <class T, class N> void GenShmHash2<T, N>::mIdleIndexDrop() {
    mIdleWanted = uFalse;
    for (View* v : mShmVC)
        if (v != nullptr)
            v->mIdleIndexDrop();
}

template <class T, class N> xui32 GenShmHash2<T, N>::mGetHoldEleNum(xui32 vClusterId) {
    VIEW_OR("mGetHoldEleNum", 0);
    return v->mGetHoldEleNum();
}

template <class T, class N> xui32 GenShmHash2<T, N>::mGetMaxEleNum() {
    return mShmVC[0] != nullptr ? mShmVC[0]->mGetMaxEleNum() : 0;
}

template <class T, class N>
xui32 GenShmHash2<T, N>::mPrint(xc8* buff, xui32 buffLen, xui32 indent) {
    if (buff == nullptr) {
        genErrSet("<%s> buff is NULL", "mPrint");
        return 0;
    }
    xui32 len = 0;
    if (buffLen > 0)
        buff[0] = 0;
    for (View* v : mShmVC) {
        if (v == nullptr || len >= buffLen)
            continue;
        len += v->mPrint(buff + len, buffLen - len, indent);
    }
    if (len < buffLen)
        buff[len] = 0;
    return len;
}

#define GEN_SHM_HASH2_INSTANTIATE(Name, T)                                                         \
    template struct GenShmHash2Entry<T, Name##Names>;                                              \
    template class GenShmHash2View<T, Name##Names>;                                                \
    template class GenShmHash2<T, Name##Names>;                                                    \
    static_assert(offsetof(Name##_2_, mGeoReady) == 80, "the view's own fields come first")

GEN_SHM_HASH2_INSTANTIATE(SldTrspHash, SldTrspSvr);
GEN_SHM_HASH2_INSTANTIATE(SldTcmHash, SldTcm);
GEN_SHM_HASH2_INSTANTIATE(SldUidHash, SldPrcAddr);
GEN_SHM_HASH2_INSTANTIATE(SldUidWcHash, SldWcData);
GEN_SHM_HASH2_INSTANTIATE(SldWhiteHash, xc8);
GEN_SHM_HASH2_INSTANTIATE(SldBcmCallHash, SldBcmCall);
